/*
 * Collects the attachments for one model call from optional callbacks and the message history. The
 * order in which they are appended is the order the caller receives, with plan mode last. Reminder
 * cadence is not stored in the builder: it is read back from attachments in the history, so the
 * caller has to append what it gets before asking again. The plan mode flags live behind
 * callbacks, and are cleared here once they are used.
 */
#include "query_engine/turn_context.h"

#include "query_engine/task_reminder.h"

#include <QtCore/QFileInfo>

namespace tallisk {

namespace {
constexpr int kHumanTurnsBetweenPlanReminders = 5;
constexpr int kFullPlanReminderEvery = 5;

QString attachmentType(const Message& m)
{
    if (m.kind() != MessageKind::attachment)
        return {};
    const auto& a = static_cast<const AttachmentMessage&>(m);
    return a.attachment ? a.attachment->type() : QString();
}
} // namespace

// Tool results and tool deliveries also have the user kind, so the kind alone is not enough. The
// plan reminder cadence counts only messages that pass here.
bool isRealPrompt(const Message& message)
{
    if (message.kind() != MessageKind::user || message.isMeta)
        return false;
    const auto& u = static_cast<const UserMessage&>(message);
    return !u.toolCallId && !u.isToolDelivery;
}

// The history is taken by value because the coroutine can suspend below, and plan mode still reads
// it afterwards.
Task<QList<AttachmentPtr>> TurnContextBuilder::buildAttachments(QList<MessagePtr> history)
{
    EnvSnapshot snapshot;
    if (options_.envSnapshotBuilder)
        snapshot = options_.envSnapshotBuilder(history);
    else
        snapshot.messages = history;
    QList<AttachmentPtr> out = buildPromptAttachments(snapshot, !options_.suppressMcpAttachments);

    // A missing callback counts as the tool being absent, which turns off both the task reminder
    // and the diagnostics.
    const auto hasTool = [this](const QString& name) { return options_.hasTool && options_.hasTool(name); };
    if (options_.taskListProvider)
        if (AttachmentPtr r = maybeBuildTaskReminderAttachment(history, options_.taskListProvider,
                                                               hasTool(QStringLiteral("TaskUpdate"))))
            out.append(r);
    if (options_.outputTokenUsage)
        if (AttachmentPtr usage = options_.outputTokenUsage())
            out.append(usage);
    if (options_.lspDiagnostics && !snapshot.workingDirectory.isEmpty() && hasTool(QStringLiteral("Bash"))) {
        const QString diagnostics = co_await options_.lspDiagnostics(snapshot.workingDirectory);
        if (!diagnostics.isEmpty())
            out.append(std::make_shared<LspDiagnosticsAttachment>(diagnostics));
    }
    // Unlike diagnostics, rules are asked for even when the working directory is empty.
    if (options_.conditionalRules) {
        const QStringList rules = co_await options_.conditionalRules(snapshot.workingDirectory);
        for (const QString& rule : rules)
            out.append(std::make_shared<NestedMemoryAttachment>(rule));
    }
    out += buildPlanModeAttachments(history);
    co_return out;
}

QList<AttachmentPtr> TurnContextBuilder::buildPlanModeAttachments(const QList<MessagePtr>& history)
{
    QList<AttachmentPtr> out;
    const bool planMode = options_.isPlanMode && options_.isPlanMode();
    const std::optional<QString> path = options_.planFilePath ? options_.planFilePath() : std::nullopt;
    const auto exists = [this](const QString& p) {
        return options_.planFileExists ? options_.planFileExists(p) : QFileInfo::exists(p);
    };
    // This is a copy, so the clear callbacks below do not change the values tested later in this
    // call.
    const PlanModeFlags flags = options_.planModeFlags ? options_.planModeFlags() : PlanModeFlags{};
    if (flags.needsPlanModeExitAttachment) {
        // Cleared even while plan mode is still on: the reminder is for one exit only.
        if (options_.clearPlanModeExitFlag)
            options_.clearPlanModeExitFlag();
        if (!planMode && path)
            out.append(std::make_shared<PlanModeExitAttachment>(*path, exists(*path)));
    }
    if (!planMode || !path)
        return out;

    const bool planExists = exists(*path);
    int humanTurns = 0;
    bool foundReminder = false;
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        const QString type = attachmentType(*history[i]);
        if (type == u"plan_mode" || type == u"plan_mode_reentry") {
            foundReminder = true;
            break;
        }
        if (isRealPrompt(*history[i]))
            ++humanTurns;
    }
    // With no earlier reminder one is due at once; otherwise four real prompts since the last are
    // too few and the fifth lets it through.
    if (foundReminder && humanTurns < kHumanTurnsBetweenPlanReminders)
        return out;

    // Re-entry comes before the regular reminder of the same call. Without a plan file the flag
    // stays set, so the notice can still come later.
    if (flags.hasExitedPlanMode && planExists) {
        out.append(std::make_shared<PlanModeReentryAttachment>(*path));
        if (options_.clearHasExitedPlanMode)
            options_.clearHasExitedPlanMode();
    }
    // Counts the plan_mode attachments since the last exit notice; re-entry notices do not count.
    int sinceExit = 0;
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        const QString type = attachmentType(*history[i]);
        if (type == u"plan_mode_exit")
            break;
        if (type == u"plan_mode")
            ++sinceExit;
    }
    // The new reminder is number n: 1 is full, 2 to 5 are sparse, and 6 is full again because 6 %
    // 5 is 1.
    const int n = sinceExit + 1;
    out.append(std::make_shared<PlanModeAttachment>(
        n % kFullPlanReminderEvery == 1 ? PlanReminderType::full : PlanReminderType::sparse, *path, planExists));
    return out;
}

} // namespace tallisk
