#pragma once

#include "types/attachment.h"
#include "types/message.h"

#include <QtCore/QList>

#include <functional>
#include <utility>

namespace tallisk {

// (turns since the last reminder, turns since the last task tool use).
std::pair<int, int> taskReminderTurnCounts(const QList<MessagePtr>& messages);
// Due after 10 turns without a task tool and without a reminder; tasks is asked only then.
AttachmentPtr maybeBuildTaskReminderAttachment(const QList<MessagePtr>& messages,
                                               const std::function<QList<TaskSummary>()>& tasks, bool enabled);
QString buildTaskReminderText(const QList<TaskSummary>& tasks);

} // namespace tallisk
