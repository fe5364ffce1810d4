#pragma once

#include "types/message.h"

#include <QtCore/QList>

namespace tallisk {

// The messages a compaction adds, in the order every caller splices them after the history.
struct CompactionResult {
    MessagePtr boundaryMessage;
    MessagePtr summaryMessage;
    QList<MessagePtr> messagesToKeep; // moved from their old places
    MessagePtr skillsMessage;
    QList<MessagePtr> attachments;
    QList<MessagePtr> hookResults;
};

// A model error that means the request was too long for the model's context.
bool isPromptTooLongError(const std::exception_ptr& error);

} // namespace tallisk
