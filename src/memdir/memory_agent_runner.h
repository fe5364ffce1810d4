#pragma once

#include "types/message.h"
#include "utils/async/task.h"
#include "utils/hooks/turn_cancel_token.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

// One background memory agent run (extraction or consolidation): its own engine, the memory
// tools only, and the given prompts. The composition root binds the engine.
struct MemoryAgentRun {
    QString systemPrompt;
    QString userPrompt;
    // None: no iteration limit.
    std::optional<int> maxTurns;
    // The conversation the agent reads before the user prompt; empty for a fresh start.
    QList<MessagePtr> history;
    std::optional<TurnCancelToken> cancelToken;
    // After each assistant message its trimmed text and number of tool calls; after each Write,
    // Edit or Delete that succeeded, its file_path.
    std::function<void(const QString& text, int toolUseCount, const QStringList& writtenPaths)> onProgress;
};

using MemoryAgentRunner = std::function<Task<void>(MemoryAgentRun run)>;

// The Write and Edit file paths of an assistant message's tool calls (non-empty ones only).
QStringList memoryWritePathsOf(const Message& message);
// The file_path of a Delete call; empty for any other call.
QString memoryDeletePathOf(const ToolUseBlock& call);

} // namespace tallisk
