#pragma once

#include "services/subagent/local_agent_runner.h"
#include "utils/async/abort_signal.h"
#include "utils/hooks/hook_dispatcher.h"

#include <QtCore/QElapsedTimer>

namespace tallisk {

// A cancellation seen inside a run; run turns it into SubagentAbortedException.
class SubagentRunAborted : public Error {
public:
    SubagentRunAborted() : Error(ErrorKind::cancelled, QStringLiteral("Subagent run aborted")) {}
};

// Runs work into out: whoever completes out first wins, later answers are dropped.
template <typename T>
Task<void> deliverInto(Task<T> work, Completer<T> out)
{
    try {
        out.complete(co_await std::move(work));
    } catch (...) {
        out.completeError(std::current_exception());
    }
}

// The first completion of out; done runs whichever way it ends.
template <typename T>
Task<T> firstOf(Completer<T> out, std::function<void()> done)
{
    const SharedFuture<T> winner = out.future();
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value = co_await winner;
    } catch (...) {
        failure = std::current_exception();
    }
    done();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*value);
}

// What every hook of a subagent is dispatched with: its own hooks for the event and the run's
// stop, so that stopping the subagent ends the hook processes it started.
inline HookDispatchOptions subagentHookOptions(const std::shared_ptr<AbortSignal>& signal, HookConfigList own)
{
    HookDispatchOptions options;
    options.extraSessionHooks = std::move(own);
    if (signal)
        options.signal = *signal;
    return options;
}

struct LocalAgentRunner::RunState {
    QString agentId;
    QStringList toolNames;
    QString prompt;
    QString systemPrompt;
    LocalAgentRunOptions o;
    QList<MessagePtr> history;
    QSet<QString> alwaysAllow;
    QSet<QString> allowedNames;
    QStringList registeredExtra;
    std::optional<Json> schemas;
    // The tools the run may call; none: every tool of the registry.
    std::optional<QSet<QString>> callable;
    QElapsedTimer stopwatch;
    std::optional<qint64> stoppedAt;
    ProgressTracker tracker;
    QString sidechain;
    int turn = 0;
    std::optional<QString> lastText;
    std::optional<Json> lastUsage;
    bool replyAppended = false;
    bool stopBlocked = false;
    QString status = QStringLiteral("completed");
    std::optional<QString> error;
    bool detached = false;
    // The background signal's watcher and the model call it may overtake.
    struct RaceSlot {
        bool fired = false;
        std::optional<Completer<LlmResponse>> current;
    };
    std::shared_ptr<RaceSlot> race;

    bool aborted() const { return (o.signal && o.signal->isAborted()) || (o.isAborted && o.isAborted()); }
    void stopStopwatch()
    {
        if (!stoppedAt)
            stoppedAt = stopwatch.elapsed();
    }
    qint64 elapsedMs() const { return stoppedAt ? *stoppedAt : stopwatch.elapsed(); }
};

} // namespace tallisk
