/*
 * Decides when the model should be nudged about its task tools, and words that nudge. The two
 * counts are worked out afresh from the message history on each call, so a reminder holds back the
 * next one only once its attachment is in that history. The builder returns null when no reminder
 * is due, and the text function renders the task list separately.
 */
#include "query_engine/task_reminder.h"

#include <variant>

namespace tallisk {

namespace {
constexpr int kTurnsBetweenReminders = 10;
}

// Walks from the newest message back and stops once both a reminder and a task tool use are found.
// If one is not found, its count covers the whole history, so ten turns with neither give {10,
// 10}.
std::pair<int, int> taskReminderTurnCounts(const QList<MessagePtr>& messages)
{
    int sinceReminder = 0, sinceTaskUse = 0;
    bool reminderSeen = false, taskUseSeen = false;
    for (auto it = messages.crbegin(); it != messages.crend() && !(reminderSeen && taskUseSeen); ++it) {
        const Message& m = **it;
        if (m.kind() == MessageKind::assistant) {
            const auto& a = static_cast<const AssistantMessage&>(m);
            bool isTurn = false, usedTaskTool = false;
            for (const ContentBlock& b : a.contentBlocks) {
                if (std::holds_alternative<TextBlock>(b))
                    isTurn = true;
                if (const auto* use = std::get_if<ToolUseBlock>(&b)) {
                    isTurn = true;
                    usedTaskTool |= use->toolName == u"TaskCreate" || use->toolName == u"TaskUpdate";
                }
            }
            // Assistant messages holding neither text nor a tool use are not turns and leave both
            // counts alone.
            if (!isTurn)
                continue;
            if (!taskUseSeen && usedTaskTool)
                taskUseSeen = true;
            // The flag is set just above, so the turn that used the tool is not counted itself: a
            // use followed by three turns gives 3.
            if (!taskUseSeen)
                ++sinceTaskUse;
            if (!reminderSeen)
                ++sinceReminder;
        } else if (m.kind() == MessageKind::attachment && !reminderSeen) {
            const auto& att = static_cast<const AttachmentMessage&>(m);
            if (att.attachment && att.attachment->type() == u"task_reminder")
                reminderSeen = true;
        }
    }
    return {sinceReminder, sinceTaskUse};
}

AttachmentPtr maybeBuildTaskReminderAttachment(const QList<MessagePtr>& messages,
                                               const std::function<QList<TaskSummary>()>& tasks, bool enabled)
{
    if (!enabled)
        return nullptr;
    const auto [sinceReminder, sinceTaskUse] = taskReminderTurnCounts(messages);
    // Both counts must reach the limit; 12 turns since a task tool but 9 since a reminder still
    // yields nothing.
    if (sinceTaskUse < kTurnsBetweenReminders || sinceReminder < kTurnsBetweenReminders)
        return nullptr;
    return std::make_shared<TaskReminderAttachment>(tasks ? tasks() : QList<TaskSummary>{});
}

QString buildTaskReminderText(const QList<TaskSummary>& tasks)
{
    QString text = QStringLiteral(
        "The task tools haven't been used recently. If you're working on tasks that would benefit from tracking "
        "progress, consider using TaskCreate to add new tasks and TaskUpdate to update task status (set to "
        "in_progress when starting, completed when done). Also consider cleaning up the task list if it has become "
        "stale. Only use these if relevant to the current work. This is just a gentle reminder - ignore if not "
        "applicable. Make sure that you NEVER mention this reminder to the user\n");
    if (tasks.isEmpty())
        return text;
    QStringList lines;
    // A task renders as, for example, "#1. [pending] Ship".
    for (const TaskSummary& t : tasks)
        lines.append(u'#' + t.id + QStringLiteral(". [") + t.status + QStringLiteral("] ") + t.subject);
    return text + QStringLiteral("\n\nHere are the existing tasks:\n\n") + lines.join(u'\n');
}

} // namespace tallisk
