#pragma once

#include "services/compact/compaction_result.h"
#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class HookDispatcher;
class HookRegistry;

struct SessionMemoryCompactConfig {
    qint64 minTokens = 10000;
    int minTextBlockMessages = 5;
    qint64 maxTokens = 40000;
};

// The cheap compaction: the conversation's session notes become the summary and a tail of recent
// messages is kept verbatim. No model call. None when the notes are missing or only the template,
// when the notes' last covered message is gone, when the result would still reach the threshold,
// or on any other error; only a session memory path that cannot be formed throws.
Task<std::optional<CompactionResult>> trySessionMemoryCompaction(std::shared_ptr<const HookDispatcher> dispatcher,
                                                                 std::shared_ptr<const HookRegistry> registry,
                                                                 QList<MessagePtr> messages, QString projectId, QString sessionId,
                                                                 QString trigger, std::optional<QString> transcriptPath = std::nullopt,
                                                                 std::optional<qint64> autoCompactThreshold = std::nullopt,
                                                                 std::shared_ptr<AbortSignal> signal = nullptr);

// Where the kept tail starts, given the index of the last message the notes cover (none: the end).
qsizetype calculateMessagesToKeepIndex(const QList<MessagePtr>& messages, std::optional<qsizetype> lastSummarizedIndex);
// Moves start back so that no kept tool result loses its tool call.
qsizetype adjustIndexToPreserveApiInvariants(const QList<MessagePtr>& messages, qsizetype start);

} // namespace tallisk
