#pragma once

#include "types/message.h"

#include <QtCore/QList>

namespace tallisk {

// The index just after the newest compact boundary; 0 when there is none.
qsizetype compactCutoffIndex(const QList<MessagePtr>& messages);
// What the model may see: after the newest compact boundary, without system entries,
// unknown entries and synthetic API-error replies.
QList<MessagePtr> filterLlmView(const QList<MessagePtr>& messages);
// What the chat shows: everything but system entries, compact boundaries excepted.
QList<MessagePtr> filterTranscriptView(const QList<MessagePtr>& messages);
// A reply the engine made up for an API error (model id "<synthetic>").
bool isSyntheticApiErrorMessage(const MessagePtr& message);

} // namespace tallisk
