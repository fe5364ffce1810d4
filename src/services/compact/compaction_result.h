#pragma once

#include "types/message.h"

#include <QtCore/QList>

#include <optional>

namespace tallisk {

// The messages a compaction adds, in the order every caller splices them after the history:
// boundary, summary, kept messages, skills entry, attachments, hook messages.
struct CompactionResult {
    MessagePtr boundaryMessage;
    MessagePtr summaryMessage;
    qint64 preTokens = 0;
    qint64 messagesSummarized = 0;
    QList<MessagePtr> messagesToKeep; // moved from their old places; empty from the full compaction
    MessagePtr skillsMessage;
    QList<MessagePtr> attachments;
    QList<MessagePtr> hookResults;
    std::optional<QString> hookDisplayText; // one line per hook run; none when no hook ran
};

// A model error that means the request was too long for the model's context.
bool isPromptTooLongError(const std::exception_ptr& error);

} // namespace tallisk
