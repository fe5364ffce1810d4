#pragma once

#include "types/message.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

// One subagent run as a tool or hook asks for it: the task, the tools it may use and the system
// prompt in; the runner gives back the final text.
struct SubagentRunRequest {
    QString agentId;
    QStringList toolNames;
    QString prompt;
    QString systemPrompt;
    int maxTurns = 50;
    std::optional<QString> model;
    QStringList extraAlwaysAllowTools;
    // Sent when the subagent answers without calling a tool; none lets it stop.
    std::function<std::optional<QString>()> continuationPrompt;
    // Stops the run; none: it runs to its end.
    std::optional<AbortSignal> signal;
    // The conversation so far, when the subagent continues from it.
    QList<MessagePtr> forkContextMessages;
    // Called when the run ends on an answer of its own; a run cut at maxTurns never calls it.
    std::function<void()> onAnswered;
};

} // namespace tallisk
