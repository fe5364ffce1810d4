/*
 * Schedules the tool calls of one reply and turns each outcome into a result map. addTool appends
 * a record to tracked_ and tryStart launches what may run; run then waits for the call's result,
 * its error or the turn's abort. Each ending goes through followUp, which aborts queued siblings
 * after a destructive failure, hands out finished results in call order, starts the next calls and
 * releases drain. Callbacks and calls that finish at once can re-enter these methods, so statuses
 * are set before control leaves the class.
 */
#include "services/tools/streaming_tool_executor.h"

#include "services/diagnostics/diagnostics.h"
#include "utils/async/completer.h"
#include "utils/exception_text.h"
#include "utils/tool_results/tool_result_text.h"

#include <vector>

namespace tallisk {

namespace {

// Wraps a map made by the executor itself; the other fields of DispatchResult keep their defaults.
DispatchResult executorResultOf(Json map)
{
    DispatchResult r;
    r.result = std::move(map);
    return r;
}

// The outcome of one running call: the first of its result, its error and the turn's abort.
struct Race {
    // Whoever finds this incomplete stores its outcome first and completes it second, so the
    // waiter in run sees exactly one outcome and latecomers change nothing.
    Completer<void> settled;
    std::optional<DispatchResult> result;
    std::exception_ptr error;
    bool interrupted = false;
};

// Shares ownership of the race because an aborted run can finish while this call is still going.
Task<void> runInto(std::shared_ptr<Race> race, Task<DispatchResult> task)
{
    try {
        DispatchResult r = co_await std::move(task);
        if (!race->settled.isCompleted()) {
            race->result = std::move(r);
            race->settled.complete();
        }
    } catch (...) {
        // A call that was interrupted keeps its "Interrupted" result; its late error goes nowhere.
        if (!race->settled.isCompleted()) {
            race->error = std::current_exception();
            race->settled.complete();
        }
    }
}

} // namespace

// The two callbacks and dispatchStateOf may be empty, as they are tested before use. An empty
// runTool throws when called, which gives each call that starts an ExecutorInternalError result.
StreamingToolExecutor::StreamingToolExecutor(std::optional<AbortSignal> signal, DispatchStateOf dispatchStateOf, RunTool runTool,
                                             ResultCallback onToolCompleted, ResultCallback onToolResult)
    : signal_(std::move(signal)),
      dispatchStateOf_(std::move(dispatchStateOf)),
      runTool_(std::move(runTool)),
      onToolCompleted_(std::move(onToolCompleted)),
      onToolResult_(std::move(onToolResult))
{
}

// Prefers the state stored when the call ended. A call aborted while queued never started, so
// dispatchStateOf_ is not asked about it.
QString StreamingToolExecutor::dispatchStateFor(const TrackedTool& t) const
{
    if (t.dispatchState)
        return *t.dispatchState;
    if (!t.started)
        return QStringLiteral("not_dispatched");
    return currentDispatchState(t);
}

// A throwing callback yields "unknown", so a diagnostic field cannot break the call it describes.
QString StreamingToolExecutor::currentDispatchState(const TrackedTool& t) const
{
    try {
        return dispatchStateOf_ ? dispatchStateOf_(t.call) : QStringLiteral("not_dispatched");
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Walks the calls in order and starts queued ones until one has to wait. With safe 1, safe 2,
// unsafe 3 and safe 4, calls 1 and 2 start and 3 ends the walk, so 4 waits as well although it is
// safe.
void StreamingToolExecutor::tryStart()
{
    // A call that completes at once re-enters here; the outer walk starts over instead.
    if (starting_) {
        startAgain_ = true;
        return;
    }
    starting_ = true;
    do {
        startAgain_ = false;
        for (const auto& t : tracked_) {
            if (t->status != ToolStatus::queued)
                continue;
            bool anyRunning = false;
            bool allSafe = true;
            // Counted afresh for each candidate, because this same walk may just have started a
            // call.
            for (const auto& r : tracked_)
                if (r->status == ToolStatus::executing) {
                    anyRunning = true;
                    allSafe = allSafe && r->isConcurrencySafe;
                }
            // A later call never overtakes an earlier one.
            if (anyRunning && !(t->isConcurrencySafe && allSafe))
                break;
            // Set before spawning: the call may run to its end inside spawn, and nested calls must
            // not see it as queued and start it twice.
            t->status = ToolStatus::executing;
            scope_.spawn([this, t] { return run(t); }, "tool executor");
            if (startAgain_)
                break;
        }
    } while (startAgain_);
    starting_ = false;
}

// Takes one call from start to result. The record is shared, so it stays valid while tracked_
// grows.
Task<void> StreamingToolExecutor::run(std::shared_ptr<TrackedTool> t)
{
    // After a cancel, queued calls still come through here. Each gets its result without runTool_
    // being called, and followUp then brings up the next one.
    if (cancelled()) {
        completeInterrupted(*t);
        co_return;
    }
    t->started = true;
    auto race = std::make_shared<Race>();
    const QString name = t->call.name;
    Diagnostics::withContext(Json{{"tool", name}, {"tool_call_id", t->call.id}, {"phase", diagnosticToolPhase(name)}}, [&] {
        Task<DispatchResult> task;
        // runTool_ can throw before it returns a task. Settling the race with that error sends it
        // down the same path as a call that throws later.
        try {
            task = runTool_(t->call);
        } catch (...) {
            race->error = std::current_exception();
            race->settled.complete();
            return;
        }
        // Not awaited itself: run waits on the race, so an abort can end the wait while the call
        // goes on.
        spawnDetached(runInto(race, std::move(task)), "tool executor call");
    });
    AbortListenerId listener = 0;
    // A call that has already settled needs no listener; the id then stays 0 and nothing is
    // removed below.
    if (signal_ && !race->settled.isCompleted())
        listener = signal_->addAbortListener([race] {
            if (!race->settled.isCompleted()) {
                race->interrupted = true;
                race->settled.complete();
            }
        });
    co_await race->settled.future();
    if (signal_ && listener)
        signal_->removeAbortListener(listener);

    if (race->interrupted) {
        completeInterrupted(*t);
        co_return;
    }
    // Stored now, because handOut may report this call much later, when an earlier one has
    // finished.
    t->dispatchState = currentDispatchState(*t);
    if (race->result) {
        t->result = std::move(*race->result);
        t->status = ToolStatus::completed;
        // Fires in order of completion, whereas onToolResult_ fires in call order. Interrupted and
        // throwing calls do not reach it.
        if (onToolCompleted_)
            onToolCompleted_(t->call, *t->result);
        // Only an explicit false counts as a failure; a result without a verdict leaves the
        // siblings alone.
        if (t->isDestructive && toolResultOk(t->result->result) == false)
            siblingFailed_ = true;
    } else {
        const QString message = exceptionText(race->error);
        Diagnostics::record(QStringLiteral("tool.executor_error"),
                            Json{{"tool", name}, {"phase", diagnosticToolPhase(name)}, {"dispatch_state", *t->dispatchState},
                                 {"tool_call_id", t->call.id}},
                            race->error);
        // The exception becomes an ordinary result, so the batch goes on and drain can still
        // complete.
        t->result = executorResultOf(Json{{"ok", false}, {"error", "ExecutorInternalError"}, {"message", message}});
        t->status = ToolStatus::completed;
        if (t->isDestructive)
            siblingFailed_ = true;
    }
    followUp();
}

// Leaves the dispatch state truthful: "not_dispatched" for a call that never began, otherwise what
// the callback says now.
void StreamingToolExecutor::completeInterrupted(TrackedTool& t)
{
    t.dispatchState = dispatchStateFor(t);
    t.result = executorResultOf(interruptedResult());
    t.status = ToolStatus::completed;
    followUp();
}

// The order matters. Aborting first gives queued calls results that handOut can deliver and leaves
// tryStart nothing to launch; checkDrain comes last, so results go out before drain's waiter is
// released.
void StreamingToolExecutor::followUp()
{
    if (siblingFailed_)
        abortQueued();
    handOut();
    tryStart();
    checkDrain();
}

// Calls already executing are left alone and keep their own result.
void StreamingToolExecutor::abortQueued()
{
    for (const auto& t : tracked_)
        if (t->status == ToolStatus::queued) {
            t->result = executorResultOf(siblingAbortResult());
            t->status = ToolStatus::completed;
        }
}

// Skips what was already handed out and stops at the first unfinished call. If 2 is done while 1
// still runs, nothing leaves; once 1 ends, both go out, 1 first.
void StreamingToolExecutor::handOut()
{
    for (const auto& t : tracked_) {
        if (t->status == ToolStatus::yielded)
            continue;
        if (t->status != ToolStatus::completed)
            break;
        const Json& r = t->result->result;
        Json fields{{"tool", t->call.name},
                    {"phase", diagnosticToolPhase(t->call.name)},
                    {"tool_call_id", t->call.id},
                    {"dispatch_state", dispatchStateFor(*t)},
                    {"terminal_class", terminalClass(r)},
                    {"is_cancelled", jsonString(r, "error") == u"Interrupted"}};
        if (jsonOptString(r, "permissionSource"))
            fields["source"] = jsonString(r, "permissionSource");
        Diagnostics::record(QStringLiteral("tool.result"), fields);
        // A failure is recorded a second time with its texts, which the tool.result event leaves
        // out.
        if (toolResultOk(r) == false) {
            for (const char* key : {"error", "message", "stack"})
                if (jsonOptString(r, key))
                    fields[key] = jsonString(r, key);
            Diagnostics::record(QStringLiteral("tool.result_failure"), fields);
        }
        // Yielded first: a callback that cancels the turn re-enters the executor.
        t->status = ToolStatus::yielded;
        if (onToolResult_)
            onToolResult_(t->call, *t->result);
    }
}

// Does nothing until drain has been called, and completes drained_ once at most. With no calls
// added there is nothing to wait for and it completes straight away.
void StreamingToolExecutor::checkDrain()
{
    if (!draining_ || drained_.isCompleted())
        return;
    for (const auto& t : tracked_)
        if (t->status == ToolStatus::queued || t->status == ToolStatus::executing)
            return;
    drained_.complete();
}

// May run the call to its end before returning. After a destructive failure the new call gets its
// abort result here, yet handOut still keeps it behind earlier unfinished calls.
void StreamingToolExecutor::addTool(const ToolCall& call, bool isConcurrencySafe, bool isDestructive)
{
    auto t = std::make_shared<TrackedTool>();
    t->call = call;
    t->isConcurrencySafe = isConcurrencySafe;
    t->isDestructive = isDestructive;
    tracked_.push_back(t);
    if (siblingFailed_) {
        t->result = executorResultOf(siblingAbortResult());
        t->status = ToolStatus::completed;
        handOut();
        return;
    }
    tryStart();
}

Task<void> StreamingToolExecutor::drain()
{
    // Must precede checkDrain, which ignores a batch nobody is draining; without it a batch that
    // had already finished would never complete drained_.
    draining_ = true;
    checkDrain();
    co_await drained_.future();
}

Json StreamingToolExecutor::siblingAbortResult()
{
    return Json{{"ok", false},
                {"error", "AbortedBySiblingFailure"},
                {"message", "A destructive sibling tool in this turn failed; queued sibling tools were aborted. Retry individually if needed."}};
}

Json StreamingToolExecutor::interruptedResult()
{
    return Json{{"ok", false}, {"error", "Interrupted"}, {"message", "[Request interrupted by user for tool use]"}};
}

// The named errors are tested before the ok flag: such maps can carry ok false too and would
// otherwise all count as "tool_failure".
QString StreamingToolExecutor::terminalClass(const Json& result)
{
    const QString error = jsonString(result, "error");
    if (error == u"Interrupted")
        return QStringLiteral("cancelled");
    if (error == u"AbortedBySiblingFailure")
        return QStringLiteral("aborted_by_sibling_failure");
    if (error == u"PermissionDenied")
        return QStringLiteral("permission_denied");
    if (error == u"HookDenied")
        return QStringLiteral("hook_denied");
    if (error == u"HookStoppedContinuation")
        return QStringLiteral("hook_stopped_continuation");
    if (error == u"ExecutorInternalError")
        return QStringLiteral("executor_exception");
    const auto ok = toolResultOk(result);
    if (ok == false)
        return QStringLiteral("tool_failure");
    if (ok == true)
        return QStringLiteral("tool_success");
    return QStringLiteral("unclassified_result");
}

} // namespace tallisk
