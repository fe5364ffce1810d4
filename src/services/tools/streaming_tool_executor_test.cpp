/*
 * Scripts tool calls with set delays and outcomes, runs them through a real executor and compares
 * one ordered log of events. Calls write "start" and "end", the two callbacks write "completed"
 * and "result", so the log shows overlap, waiting and hand-out order at once. The tests cover
 * scheduling, sibling aborts, throwing calls, cancellation, and adding a call after a failure.
 */
#include "services/tools/streaming_tool_executor.h"

#include "tests/support/async_test.h"
#include "utils/async/timeout.h"

#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::runTask;

// GoogleTest finds this by argument-dependent lookup, so it has to stand in QString's own
// namespace, the global one, to make failed log comparisons readable.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// How one scripted call behaves.
struct Plan {
    // The cases fill these fields by position, so their order must not change.
    bool safe = true;
    bool destructive = false;
    int ms = 0;
    bool fails = false;
    // Wins over fails: the call throws before it builds a result.
    bool throws = false;
};

// The log is shared by the calls and the callbacks; its order is what the tests assert.
struct Batch {
    QStringList log;

    // Takes its arguments by value, so the coroutine owns them across the sleep.
    Task<DispatchResult> call(ToolCall c, Plan plan)
    {
        log << QStringLiteral("start ") + c.id;
        co_await sleepFor(plan.ms);
        log << QStringLiteral("end ") + c.id;
        if (plan.throws)
            throw std::runtime_error("pipeline broke");
        DispatchResult r;
        r.result = plan.fails ? Json{{"ok", false}, {"error", "ExecutionError"}, {"message", "failed"}} : Json{{"ok", true}, {"data", c.id}};
        co_return r;
    }

    // Runs the calls through one executor; the log gets "result <id> <error or ok>" in hand-out order.
    void execute(const QList<std::pair<QString, Plan>>& calls, std::optional<AbortSignal> signal = std::nullopt, int cancelAfterMs = -1)
    {
        // Keyed by id, so the ids within one batch must be distinct.
        QHash<QString, Plan> plans;
        for (const auto& [id, plan] : calls)
            plans.insert(id, plan);
        StreamingToolExecutor executor(
            signal, [](const ToolCall&) { return QStringLiteral("dispatch_entered"); },
            [this, plans](const ToolCall& c) { return call(c, plans.value(c.id)); },
            [this](const ToolCall& c, const DispatchResult&) { log << QStringLiteral("completed ") + c.id; },
            [this](const ToolCall& c, const DispatchResult& r) {
                log << QStringLiteral("result ") + c.id + u' ' +
                           (r.result.value("ok", false) ? QStringLiteral("ok") : QString::fromStdString(r.result.value("error", std::string())));
            });
        // Armed before the calls are added, but it fires only once runTask lets the event loop
        // run. The lambda aborts through its own copy of the signal, which acts on the same state
        // as the executor's copy.
        if (signal && cancelAfterMs >= 0)
            QTimer::singleShot(cancelAfterMs, [signal]() mutable { signal->abort(); });
        for (const auto& [id, plan] : calls)
            executor.addTool(ToolCall{id, QStringLiteral("T")}, plan.safe, plan.destructive);
        runTask(executor.drain());
    }
};

Plan safe(int ms) { return Plan{true, false, ms}; }
Plan unsafe(int ms) { return Plan{false, false, ms}; }

} // namespace

TEST(StreamingToolExecutor, SafeCallsOverlapAndResultsLeaveInCallOrder)
{
    struct Case {
        const char* name;
        QList<std::pair<QString, Plan>> calls;
        QStringList log;
    };
    // In the first case call 2 ends after 10 ms, but its result waits for call 1 at 60 ms; 3 needs
    // both gone, and 4 waits behind 3 although it is safe. In the last case the throwing call has
    // no "completed" line, because that callback is only for returned results.
    const Case cases[] = {
        {"safe, safe, unsafe, safe",
         {{"1", safe(60)}, {"2", safe(10)}, {"3", unsafe(10)}, {"4", safe(0)}},
         {"start 1", "start 2", "end 2", "completed 2", "end 1", "completed 1", "result 1 ok", "result 2 ok", "start 3", "end 3",
          "completed 3", "result 3 ok", "start 4", "end 4", "completed 4", "result 4 ok"}},
        {"unsafe, safe: the safe call waits",
         {{"1", unsafe(20)}, {"2", safe(0)}},
         {"start 1", "end 1", "completed 1", "result 1 ok", "start 2", "end 2", "completed 2", "result 2 ok"}},
        {"a non-destructive failure aborts nothing",
         {{"1", Plan{false, false, 0, true}}, {"2", unsafe(0)}},
         {"start 1", "end 1", "completed 1", "result 1 ExecutionError", "start 2", "end 2", "completed 2", "result 2 ok"}},
        {"a destructive failure aborts the queued calls; the running one keeps its result",
         {{"1", safe(40)}, {"2", Plan{true, true, 0, true}}, {"3", unsafe(0)}, {"4", safe(0)}},
         {"start 1", "start 2", "end 2", "completed 2", "end 1", "completed 1", "result 1 ok", "result 2 ExecutionError",
          "result 3 AbortedBySiblingFailure", "result 4 AbortedBySiblingFailure"}},
        {"a throwing pipeline becomes an internal error",
         {{"1", Plan{false, true, 0, false, true}}, {"2", unsafe(0)}},
         {"start 1", "end 1", "result 1 ExecutorInternalError", "result 2 AbortedBySiblingFailure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Batch run;
        run.execute(c.calls);
        EXPECT_EQ(run.log, c.log);
    }
}

TEST(StreamingToolExecutor, ACancelInterruptsRunningAndQueuedCallsAtOnce)
{
    Batch run;
    AbortSignal signal;
    QElapsedTimer watch;
    watch.start();
    // The calls would sleep for 5000 ms, so ending within 2000 shows that the abort cuts the wait
    // short. There are no "end" lines because both are still asleep, and no "start 3" because it
    // was still queued.
    run.execute({{"1", safe(5000)}, {"2", safe(5000)}, {"3", unsafe(0)}}, signal, 30);
    EXPECT_LT(watch.elapsed(), 2000);
    EXPECT_EQ(run.log, (QStringList{"start 1", "start 2", "result 1 Interrupted", "result 2 Interrupted", "result 3 Interrupted"}));

    // Already cancelled: nothing starts.
    Batch late;
    AbortSignal cancelled;
    // Aborted before any call is added, so the check at the head of run catches it and nothing is
    // logged as started.
    cancelled.abort();
    late.execute({{"1", safe(0)}}, cancelled);
    EXPECT_EQ(late.log, QStringList{"result 1 Interrupted"});
}

TEST(StreamingToolExecutor, DrainOfAFinishedBatchCompletesAtOnceAndLateAddsAfterAFailureNeverRun)
{
    Batch run;
    // The state callback and the completion callback are left empty on purpose; hence the log has
    // no "completed" line.
    StreamingToolExecutor executor(
        std::nullopt, {}, [&run](const ToolCall& c) { return run.call(c, Plan{false, true, 0, true}); }, {},
        [&run](const ToolCall& c, const DispatchResult& r) {
            run.log << QStringLiteral("result ") + c.id + u' ' + QString::fromStdString(r.result.value("error", std::string("ok")));
        });
    executor.addTool(ToolCall{QStringLiteral("1"), QStringLiteral("T")}, false, true);
    // Three lines are start, end and result, so the failure has been handled before the next call
    // is added.
    ASSERT_TRUE(tallisk::test::waitUntil([&] { return run.log.size() == 3; }));
    executor.addTool(ToolCall{QStringLiteral("2"), QStringLiteral("T")}, true, false);
    // Both calls already have results, so drain has nothing left to wait for.
    runTask(executor.drain(), 1000);
    EXPECT_EQ(run.log, (QStringList{"start 1", "end 1", "result 1 ExecutionError", "result 2 AbortedBySiblingFailure"}));
}
