#pragma once

#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Background task outputs written before each conversation had a folder of its own lie in the
// user's shared "tasks" folder, which records no conversation. Such a file is a conversation's
// own only where that conversation's transcript holds the application's record of it (the
// background-start tool result or the task notification naming it; a path pasted into a message
// proves nothing), or where it is a subagent's link into the conversation's own sidechain folder.

// Those files of the conversation, judged from its transcript's lines and the files as they are
// now (reads the disk).
QStringList findOldTaskOutputs(const QString& userId, const QString& projectId, const QString& conversationId,
                               const QList<MessagePtr>& transcript);
// Reads the conversation's transcript on a worker and remembers what findOldTaskOutputs finds
// there for conversationOldTaskOutputs and provenOldTaskOutput.
Task<void> learnOldTaskOutputs(QString userId, QString projectId, QString conversationId, QString transcriptText);
// The old outputs learnt for the conversation; empty before it was resumed.
QStringList conversationOldTaskOutputs(const QString& userId, const QString& conversationId);
// The old output of taskId learnt for the conversation, while it still is the file that was
// proven (not replaced by a link leading elsewhere). Reads the disk; any thread.
std::optional<QString> provenOldTaskOutput(const QString& userId, const QString& conversationId, const QString& taskId);
void forgetOldTaskOutputsForTests();

} // namespace tallisk
