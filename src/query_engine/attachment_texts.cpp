/*
 * Turns an environment snapshot into the attachments that go with a prompt, and turns attachments
 * back into the text sent to the API. Builders with nothing to report return null, and
 * buildPromptAttachments gathers the results in a fixed order and drops the nulls. MCP
 * instructions go out as deltas whose baseline is recomputed from the message history, so the
 * returned attachments must end up in that history for the next delta to be right. The only state
 * held here is the work environment callback. Browser state takes a separate path: it is replaced
 * in the message list for each request.
 */
#include "query_engine/attachment_texts.h"

#include "query_engine/plan_mode_texts.h"
#include "query_engine/task_reminder.h"
#include "tools/tool_names.h"
#include "utils/token_budget.h"

#include <QtCore/QLocale>
#include <QtCore/QMap>
#include <QtCore/QSet>

namespace tallisk {

namespace {

// The function-local static is constructed on first use, so a source can be installed even during
// static initialisation elsewhere. Returning a reference lets the setter and buildWorkEnvironment
// share one object.
std::function<std::optional<QString>()>& workEnvironmentSource()
{
    static std::function<std::optional<QString>()> source;
    return source;
}

AttachmentPtr text(const QString& type, const QString& content)
{
    return std::make_shared<TextAttachment>(type, content);
}

} // namespace

// Replaces any earlier source. Passing an empty function turns the work environment attachment
// off.
void setWorkEnvironmentTextSource(std::function<std::optional<QString>()> source)
{
    workEnvironmentSource() = std::move(source);
}

AttachmentPtr buildDevEnvironment(const EnvSnapshot& s)
{
    // This flag gates the whole attachment, including the MCP, platform and shell lines below.
    if (!s.showsDevEnvironment)
        return nullptr;
    QStringList lines = {
        QStringLiteral("# Environment (this turn)"),
        QStringLiteral("- Working directory: ") + s.workingDirectory,
        QStringLiteral("- Is directory a git repo: ") + (s.isGitRepo ? QStringLiteral("Yes") : QStringLiteral("No")),
    };
    if (!s.additionalWorkingDirectories.isEmpty()) {
        lines.append(QStringLiteral("- Additional working directories:"));
        for (const QString& dir : s.additionalWorkingDirectories)
            lines.append(QStringLiteral("  - ") + dir);
    }
    if (!s.mcpStdioServers.isEmpty())
        lines.append(QStringLiteral("- MCP stdio servers (") + s.mcpStdioServers.join(QStringLiteral(", "))
                     + QStringLiteral(") run with this working directory — relative-path file outputs of their tools "
                                      "(screenshots, saved files) land under it."));
    // Only presence is tested here and for the three optionals below, so a field set to an empty
    // string still prints its label.
    if (s.projectInstructionsDirectory)
        lines.append(QStringLiteral("- Project instructions directory: ") + *s.projectInstructionsDirectory
                     + QStringLiteral("\n  (holds project-specific files: INSTRUCTIONS.md, rules/, skills/, commands/, "
                                      "and local workspace state)"));
    if (s.platform)
        lines.append(QStringLiteral("- Platform: ") + *s.platform);
    if (s.shell)
        lines.append(QStringLiteral("- Shell: ") + *s.shell);
    if (s.osVersion)
        lines.append(QStringLiteral("- OS Version: ") + *s.osVersion);
    return text(QStringLiteral("dev_environment"), lines.join(u'\n'));
}

AttachmentPtr buildWorkEnvironment()
{
    const auto& source = workEnvironmentSource();
    // Calling an empty std::function throws, hence the test first. The source runs on every build,
    // so its text is as fresh as the turn.
    const std::optional<QString> content = source ? source() : std::nullopt;
    // Trimming serves the blank test only; the content is sent with its original whitespace.
    if (!content || content->trimmed().isEmpty())
        return nullptr;
    return text(QStringLiteral("work_environment"), *content);
}

// Replays earlier deltas to learn which servers the conversation already knows, then compares that
// with the current blocks. For example, if history added a and b and later removed b, and the
// blocks are now b and c, the result adds b and c and removes a. The comparison is by name alone,
// so changed instructions under an announced name produce no delta.
std::optional<McpInstructionsDelta> getMcpInstructionsDelta(const QList<McpInstructionBlock>& blocks,
                                                            const QList<MessagePtr>& history)
{
    QSet<QString> announced;
    for (const MessagePtr& m : history) {
        if (m->kind() != MessageKind::attachment)
            continue;
        // The kind check above is what makes the static_cast valid. The dynamic_cast yields null
        // both for other attachment types and for a message without an attachment.
        const auto* delta = dynamic_cast<const McpInstructionsDeltaAttachment*>(
            static_cast<const AttachmentMessage&>(*m).attachment.get());
        if (!delta)
            continue;
        // History must run oldest first, because the last mention of a name decides whether it
        // counts as announced.
        for (const QString& n : delta->addedNames)
            announced.insert(n);
        for (const QString& n : delta->removedNames)
            announced.remove(n);
    }
    QMap<QString, QString> current; // sorted by name; a later block replaces an earlier one
    for (const McpInstructionBlock& b : blocks)
        current.insert(b.serverName, QStringLiteral("## ") + b.serverName + u'\n' + b.instructions);
    McpInstructionsDelta delta;
    for (auto it = current.cbegin(); it != current.cend(); ++it)
        if (!announced.contains(it.key())) {
            // Names and blocks are appended in pairs, so equal indexes in the two lists refer to
            // the same server.
            delta.addedNames.append(it.key());
            delta.addedBlocks.append(it.value());
        }
    for (const QString& name : announced)
        if (!current.contains(name))
            delta.removedNames.append(name);
    // QSet iterates in no defined order; sorting keeps the text the same for the same set of
    // names. The added names are already sorted by the map.
    delta.removedNames.sort();
    // With no change there is no attachment at all, so unchanged turns do not repeat the
    // instructions.
    if (delta.addedNames.isEmpty() && delta.removedNames.isEmpty())
        return std::nullopt;
    return delta;
}

// If earlier delta messages are dropped from s.messages, their servers count as unannounced and
// are introduced again in full.
AttachmentPtr buildMcpInstructions(const EnvSnapshot& s)
{
    auto delta = getMcpInstructionsDelta(s.mcpInstructions, s.messages);
    if (!delta)
        return nullptr;
    return std::make_shared<McpInstructionsDeltaAttachment>(delta->addedNames, delta->addedBlocks, delta->removedNames);
}

// The added blocks already carry their own "## name" headings. Either part may be missing, and two
// empty lists give an empty string.
QString buildMcpInstructionsDeltaText(const QStringList& addedBlocks, const QStringList& removedNames)
{
    QStringList parts;
    if (!addedBlocks.isEmpty())
        parts.append(QStringLiteral("# MCP Server Instructions\n\nThe following MCP servers have provided instructions "
                                    "for how to use their tools and resources:\n\n")
                     + addedBlocks.join(QStringLiteral("\n\n")));
    if (!removedNames.isEmpty())
        parts.append(QStringLiteral("The following MCP servers have disconnected. Their instructions above no longer "
                                    "apply:\n")
                     + removedNames.join(u'\n'));
    return parts.join(QStringLiteral("\n\n"));
}

// Unlike the instructions, failures are not compared with history: the full list is sent again on
// each build while any remain.
AttachmentPtr buildMcpFailures(const EnvSnapshot& s)
{
    if (s.mcpFailures.isEmpty())
        return nullptr;
    QStringList lines;
    for (const McpFailureBlock& f : s.mcpFailures)
        lines.append(QStringLiteral("- ") + f.serverName + QStringLiteral(": ") + f.problem);
    return text(QStringLiteral("mcp_failures"),
                QStringLiteral("# MCP Server Connection Issues\n\nThe following configured MCP servers are not "
                               "connected. Their tools are unavailable until the issue is resolved:\n\n")
                    + lines.join(u'\n'));
}

AttachmentPtr buildMcpPendingApprovals(const EnvSnapshot& s)
{
    if (s.mcpPendingApprovals.isEmpty())
        return nullptr;
    QStringList lines;
    for (const QString& name : s.mcpPendingApprovals)
        lines.append(QStringLiteral("- ") + name);
    return text(QStringLiteral("mcp_pending_approvals"),
                QStringLiteral("# MCP Servers Awaiting Approval\n\nThe following project-shared MCP servers have not "
                               "been approved by the user yet. Their tools are unavailable — do not call them. The "
                               "user can approve them in Settings → MCP:\n\n")
                    + lines.join(u'\n'));
}

AttachmentPtr buildInventorySummary(const EnvSnapshot& s)
{
    if (!s.inventorySummary || s.inventorySummary->isEmpty())
        return nullptr;
    return text(QStringLiteral("inventory"),
                QStringLiteral("# User Inventory (this turn)\n") + *s.inventorySummary
                    + QStringLiteral("\nCall `query_inventory` before suggesting any purchase — the user may\nalready "
                                     "own a suitable pesticide / fertilizer / container / tool /\nsubstrate. Filter by "
                                     "`targets`/`category`/`keyword` as appropriate."));
}

// Only the exact string "zh_CN" selects Chinese names; any other value falls back to US English.
// The layout is the same for both: 2024-03-05 gives "Tuesday, March 5, 2024" in English. Years
// below 1000 are padded to four digits.
QString formatLongDate(const QDate& date, const QString& locale)
{
    const QLocale loc(locale == u"zh_CN" ? QLocale(QLocale::Chinese, QLocale::China)
                                         : QLocale(QLocale::English, QLocale::UnitedStates));
    return loc.dayName(date.dayOfWeek(), QLocale::LongFormat) + QStringLiteral(", ")
        + loc.monthName(date.month(), QLocale::LongFormat) + u' ' + QString::number(date.day()) + QStringLiteral(", ")
        + QString::number(date.year()).rightJustified(4, u'0');
}

// Never returns null, so the prompt attachments always contain at least this one.
AttachmentPtr buildRuntimeContext(const EnvSnapshot& s)
{
    // The date and the zone abbreviation both come from s.now, so they describe the same clock.
    const QDate today = s.now.date();
    QString content = QStringLiteral("# Runtime Context\n- Today's date: **") + today.toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral("**  (") + formatLongDate(today, s.dateLocale) + QStringLiteral(")\n- Time zone: ")
        + s.now.timeZoneAbbreviation() + u'\n';
    if (s.deviceLine)
        content += QStringLiteral("- Device: ") + *s.deviceLine + u'\n';
    if (s.modelName)
        content += QStringLiteral("- Model: ") + *s.modelName + u'\n';
    // A missing and an empty address are both shown as anonymous.
    if (s.userEmail && !s.userEmail->isEmpty())
        content += QStringLiteral("- User: `") + *s.userEmail + u'`';
    else
        content += QStringLiteral("- User: (anonymous)");
    return text(QStringLiteral("runtime_context"), content);
}

AttachmentPtr buildStalenessHint(const EnvSnapshot& s)
{
    if (s.changedDataTables.isEmpty())
        return nullptr;
    return text(QStringLiteral("staleness_hint"),
                QStringLiteral("- Data changed since your last turn: ") + s.changedDataTables.join(QStringLiteral(", ")));
}

QList<AttachmentPtr> buildPromptAttachments(const EnvSnapshot& s, bool includeMcp)
{
    QList<AttachmentPtr> all = {buildDevEnvironment(s), buildWorkEnvironment()};
    // Leaving MCP out loses nothing: no delta enters the history, so the servers are still
    // unannounced at the next build that includes it.
    if (includeMcp)
        all += {buildMcpInstructions(s), buildMcpFailures(s), buildMcpPendingApprovals(s)};
    all += {buildInventorySummary(s), buildRuntimeContext(s), buildStalenessHint(s)};
    // Removes the builders' null results while keeping the order of the rest, so callers need no
    // null checks.
    all.removeAll(nullptr);
    return all;
}

// The budget applies to the turn figure only. Presence is what counts, so a budget of zero is
// still printed.
QString buildOutputTokenUsageText(qint64 turnTokens, qint64 sessionTokens, std::optional<qint64> budget)
{
    QString turn = formatTokenCount(turnTokens);
    if (budget)
        turn += QStringLiteral(" / ") + formatTokenCount(*budget);
    return QStringLiteral("Output tokens — turn: ") + turn + QStringLiteral(" · session: ") + formatTokenCount(sessionTokens);
}

// Tries the concrete types in turn and returns nullopt for one it does not know, which differs
// from a known attachment with empty text. A type derived from another one listed here would have
// to be tested before its base, since dynamic_cast also matches bases.
std::optional<QString> normalizeAttachmentForApi(const Attachment& a)
{
    // Only the sparse reminder gets the short text, which does not depend on planExists; every
    // other reminder type gets the full instructions.
    if (const auto* p = dynamic_cast<const PlanModeAttachment*>(&a))
        return p->reminderType == PlanReminderType::sparse ? buildPlanModeSparseInstructions(p->planFilePath)
                                                           : buildPlanModeFullInstructions(p->planExists, p->planFilePath);
    if (const auto* p = dynamic_cast<const PlanModeReentryAttachment*>(&a))
        return buildPlanModeReentryInstructions(p->planFilePath);
    if (const auto* p = dynamic_cast<const PlanModeExitAttachment*>(&a))
        return buildPlanModeExitInstructions(p->planExists, p->planFilePath);
    if (const auto* p = dynamic_cast<const LspDiagnosticsAttachment*>(&a))
        return p->content;
    if (const auto* p = dynamic_cast<const NestedMemoryAttachment*>(&a))
        return p->content;
    if (const auto* p = dynamic_cast<const McpInstructionsDeltaAttachment*>(&a))
        return buildMcpInstructionsDeltaText(p->addedBlocks, p->removedNames);
    if (const auto* p = dynamic_cast<const OutputTokenUsageAttachment*>(&a))
        return buildOutputTokenUsageText(p->turn, p->session, p->budget);
    if (const auto* p = dynamic_cast<const TaskReminderAttachment*>(&a))
        return buildTaskReminderText(p->tasks);
    if (const auto* p = dynamic_cast<const TextAttachment*>(&a))
        return p->content;
    return std::nullopt;
}

// Returns a new list with the old browser state messages removed and at most one fresh one at the
// end; the input list is left alone. Removal happens first and unconditionally, so outdated state
// disappears even when nothing replaces it.
QList<MessagePtr> projectBrowserStateForRequest(const QList<MessagePtr>& messages,
                                                const std::function<std::optional<QString>()>& browserState,
                                                const QStringList& visibleToolNames)
{
    QList<MessagePtr> out;
    out.reserve(messages.size() + 1);
    for (const MessagePtr& m : messages) {
        if (m->kind() == MessageKind::attachment) {
            const auto& att = static_cast<const AttachmentMessage&>(*m);
            if (att.attachment && att.attachment->type() == u"browser_state")
                continue;
        }
        out.append(m);
    }
    QStringList visible;
    // Walking the browser tool list rather than the visible one fixes the order of the names and
    // filters out unrelated tools.
    for (const QString& name : ToolNames::browserToolNames())
        if (visibleToolNames.contains(name))
            visible.append(name);
    // With no browser tool visible the callback is not even called, since the model could not act
    // on the state.
    if (visible.isEmpty() || !browserState)
        return out;
    const std::optional<QString> state = browserState();
    if (!state || state->trimmed().isEmpty())
        return out;
    // The type string must match the one tested in the loop above, or a later pass over this list
    // would keep the old state beside the new.
    out.append(std::make_shared<AttachmentMessage>(text(
        QStringLiteral("browser_state"),
        *state + QStringLiteral("\nTools for this instance: ") + visible.join(QStringLiteral(", ")) + u'.')));
    return out;
}

} // namespace tallisk
