#pragma once

#include "services/subagent/local_agent_runner.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QElapsedTimer>

namespace tallisk {

// A cancellation seen inside a run; run turns it into SubagentAbortedException.
class SubagentRunAborted : public Error {
public:
    SubagentRunAborted() : Error(ErrorKind::cancelled, QStringLiteral("Subagent run aborted")) {}
};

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
