/*
 * Turns the result maps of the agent-side tools into chat cards. Each builder first unwraps the
 * map with dataOf, then picks a form from the fields it finds: a one-line summary, a list of
 * styled lines, or an output segment. Where a field is missing, a builder falls back to a fixed
 * text or returns no card. Rejection cards are built without looking at the call's input, and the
 * one for a plan takes its text from the plan file.
 */
#include "app/state/tool_cards/agent_tool_cards.h"

#include "tools/plan_mode_tools.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

// Cards receive the result map of a call; success data sits under "data".
const Json& dataOf(const Json& r)
{
    // Static because the function returns a reference, which must outlive the call. In the other
    // cases the reference points into the argument, so the caller has to keep the result map alive
    // while using it. Each path yields an object, which the value() lookups further down rely on.
    static const Json empty = Json::object();
    if (r.contains("data") && r["data"].is_object())
        return r["data"];
    return r.is_object() ? r : empty;
}

ToolResultLine line(QString text, ToolResultLineKind kind = ToolResultLineKind::body, bool markdown = false,
                    std::optional<QString> path = std::nullopt)
{
    ToolResultLine l;
    l.text = std::move(text);
    l.kind = kind;
    l.markdown = markdown;
    l.path = std::move(path);
    return l;
}

ToolCardResult withLines(QList<ToolResultLine> lines)
{
    ToolCardResult r;
    r.lines = std::move(lines);
    return r;
}

QString shortCommand(const QString& command)
{
    QString out = command;
    const QStringList lines = command.split(QLatin1Char('\n'));
    // Two limits apply in turn: at most two lines, then at most 160 UTF-16 units. "make\nmake
    // test\nmake install" becomes "make\nmake test", which is far below 160 and is not cut again.
    if (lines.size() > 2)
        out = lines.mid(0, 2).join(QLatin1Char('\n'));
    if (out.size() > 160)
        out = out.left(160);
    return out.trimmed();
}

} // namespace

std::optional<ToolCardResult> TaskOutputToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = dataOf(resultMap);
    // A null task counts as no task, since it is present in the map but is not an object.
    if (!d.contains("task") || !d["task"].is_object())
        return ToolCardResult::noTaskOutput();
    const Json& task = d["task"];
    // Handled before the retrieval status is looked at, so a shell task shows whatever output it
    // has even when the wait for it timed out.
    if (jsonString(task, "task_type") == u"local_bash") {
        ToolCardResult r;
        QString out = jsonString(task, "output");
        // Strips the end only, because leading spaces on the first line may be indentation that
        // belongs to the output. An output of "  \n" shrinks to nothing and gets the placeholder.
        while (!out.isEmpty() && out.back().isSpace())
            out.chop(1);
        r.segments = QList<ToolResultSegment>{out.trimmed().isEmpty() ? ToolResultSegment{ToolResultSegment::Kind::info, I(QStringLiteral("(No output)"))}
                                                                      : ToolResultSegment{ToolResultSegment::Kind::output, out}};
        return r;
    }
    const QString status = jsonString(d, "retrieval_status");
    // Both a timed-out wait and a task still marked as running read as "still running". Any other
    // status that is not success reads as "not ready".
    if (status != u"success")
        return ToolCardResult::withSummary(status == u"timeout" || jsonString(task, "status") == u"running" ? I(QString::fromUtf8("Task is still running…"))
                                                                                                              : I(QStringLiteral("Task not ready")));
    const QString result = jsonString(task, "result");
    const QString description = jsonString(task, "description");
    if (!result.isEmpty()) {
        // Lines are counted by splitting at newlines, so "a\nb" with the description "scan" gives
        // "scan (2 lines)". The full text goes into the expandable detail.
        ToolCardResult r = ToolCardResult::withSummary(ICount(result.split(QLatin1Char('\n')).size(), QStringLiteral("{description} (1 line)"),
                                                              QStringLiteral("{description} ({count} lines)"), {{QStringLiteral("description"), description}}));
        r.detail = result;
        r.expandable = true;
        return r;
    }
    // A successful retrieval with an empty result still gets a card, named after the task if it
    // has a description.
    return ToolCardResult::withSummary(description.isEmpty() ? I(QStringLiteral("Done")) : description);
}

std::optional<ToolCardResult> TaskStopToolCard::buildToolResultCard(const Json& resultMap, bool verbose) const
{
    const Json& d = dataOf(resultMap);
    // A missing "success" field yields null here, which is not equal to true, so it counts as a
    // failure.
    if (d.value("success", Json()) != true)
        return ToolCardResult::withSummary(I(QStringLiteral("Task not found: {id}"), {{QStringLiteral("id"), jsonString(d, "task_id")}}));
    const QString command = jsonString(d, "command");
    const QString shown = verbose ? command : shortCommand(command);
    // The ellipsis depends on comparing the two texts, so it appears when shortCommand changed
    // something. In verbose mode both are the same and nothing is appended.
    return ToolCardResult::withSummary(I(QString::fromUtf8("{command} · stopped"),
                                         {{QStringLiteral("command"), shown == command ? shown : shown + QString::fromUtf8("…")}}));
}

std::optional<ToolCardResult> EnterPlanModeToolCard::buildToolResultCard(const Json&, bool) const
{
    return withLines({line(I(QStringLiteral("● Entered plan mode")), ToolResultLineKind::title), line(I(QStringLiteral("The AI is exploring the code and designing an implementation.")))});
}

std::optional<ToolCardResult> EnterPlanModeToolCard::buildToolUseRejectedMessage(const Json&, bool) const
{
    ToolCardResult r = withLines({line(I(QStringLiteral("● The user declined plan mode")))});
    r.isRejected = true;
    return r;
}

std::optional<ToolCardResult> ExitPlanModeToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = dataOf(resultMap);
    // The type is checked first so that a null plan ends up as empty text and takes the short
    // "left plan mode" card.
    const QString plan = d.value("plan", Json()).is_string() ? jsonString(d, "plan") : QString();
    if (plan.trimmed().isEmpty())
        return withLines({line(I(QStringLiteral("● Left plan mode")), ToolResultLineKind::title)});
    QList<ToolResultLine> lines{line(I(QStringLiteral("● The user approved the plan")), ToolResultLineKind::title)};
    const QString path = jsonString(d, "plan_file_path");
    // The path line sits between title and plan and is dropped when there is no path, so the plan
    // is the third line with a path and the second without.
    if (!path.isEmpty())
        lines << line(I(QStringLiteral("Plan saved to:")), ToolResultLineKind::body, false, path);
    lines << line(plan, ToolResultLineKind::body, true);
    return withLines(lines);
}

std::optional<ToolCardResult> ExitPlanModeToolCard::buildToolUseRejectedMessage(const Json&, bool) const
{
    // The getter may be empty, and calling an empty std::function throws, hence the test. The file
    // is read while the card is built, so it shows the plan as it is on disk at that moment.
    const std::optional<QString> plan = planFilePath_ ? readPlanFile(planFilePath_()) : std::nullopt;
    ToolCardResult r = withLines({line(I(QStringLiteral("● The user rejected the plan")), ToolResultLineKind::title),
                                  line(plan && !plan->isEmpty() ? *plan : I(QStringLiteral("(no plan content)")), ToolResultLineKind::body, true)});
    r.isRejected = true;
    return r;
}

std::optional<ToolCardResult> AskUserQuestionToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = dataOf(resultMap);
    // Without answers there is nothing to list, so no card is returned instead of a bare title.
    if (!d.contains("answers") || !d["answers"].is_object() || d["answers"].empty())
        return std::nullopt;
    QList<ToolResultLine> lines{line(I(QString::fromUtf8("● User answered the questions:")), ToolResultLineKind::title)};
    // One line per question, with the key as the question: {"DB?": "SQLite"} gives "· DB? →
    // SQLite". An answer that is not a string leaves the part after the arrow blank, because
    // get<std::string>() would throw on it.
    for (auto it = d["answers"].begin(); it != d["answers"].end(); ++it)
        lines << line(QString::fromUtf8("· ") + QString::fromStdString(it.key()) + QString::fromUtf8(" → ") +
                      (it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString()));
    return withLines(lines);
}

std::optional<ToolCardResult> CronToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = dataOf(resultMap);
    // One class serves several cron tools and tells them apart by name. Any name other than the
    // create and delete ones falls through to the job count at the end.
    if (toolName_ == u"CronCreate") {
        const I18nArgs args{{QStringLiteral("id"), jsonString(d, "id")}, {QStringLiteral("schedule"), jsonString(d, "humanSchedule")}};
        // A missing "durable" field counts as false, so the card then says session-only.
        return ToolCardResult::withSummary(d.value("durable", false) ? I(QStringLiteral("Scheduled {id} ({schedule}), persists across restarts"), args)
                                                                     : I(QStringLiteral("Scheduled {id} ({schedule}) (session-only)"), args));
    }
    if (toolName_ == u"CronDelete")
        return ToolCardResult::withSummary(I(QStringLiteral("Cancelled {id}"), {{QStringLiteral("id"), jsonString(d, "id")}}));
    // The type is checked before the size, as size() on an object would count its fields. A
    // missing or malformed list therefore reads as no jobs.
    const qsizetype n = d.contains("jobs") && d["jobs"].is_array() ? qsizetype(d["jobs"].size()) : 0;
    if (n == 0)
        return ToolCardResult::withSummary(I(QStringLiteral("(No scheduled jobs)")));
    return ToolCardResult::withSummary(ICount(n, QStringLiteral("Found 1 job"), QStringLiteral("Found {count} jobs")));
}

std::optional<ToolCardResult> SessionSearchToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const qint64 n = jsonInt(dataOf(resultMap), "num_matches", 0);
    return ToolCardResult::withSummary(ICount(n, QStringLiteral("Recalled 1 past message"), QStringLiteral("Recalled {count} past messages")));
}

std::optional<ToolCardResult> AgentToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = dataOf(resultMap);
    // A launched agent is still at work, so its card names the id. Any other status is shown as
    // finished.
    if (jsonString(d, "status") == u"async_launched")
        return ToolCardResult::withSummary(I(QStringLiteral("Agent launched: {id}"), {{QStringLiteral("id"), jsonString(d, "agentId")}}));
    return ToolCardResult::withSummary(I(QStringLiteral("Agent finished")));
}

} // namespace tallisk
