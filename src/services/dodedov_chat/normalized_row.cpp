/*
 * Turns a chat's message history into the flat list of rows a view shows. normalizeMessages pairs
 * tool calls with their results and shell prompts with their output, builds rows in message order,
 * then passes them through groupIterations, which folds runs of thinking and tool calls, and
 * tagTurnEnds, which marks where turns finish. Verbose mode skips those last two steps. Row keys
 * of the form uuid:block link the stages, since tagTurnEnds reads a row's owning message back out
 * of its key. groupSummary later words the header of a folded group, and filterUnresolvedToolUses
 * reuses the same call-to-result pairing on raw messages.
 */
#include "services/dodedov_chat/normalized_row.h"

#include "services/dodedov_chat/tool_category.h"
#include "tools/tool_names.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/js_regexp.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QSet>

#include <cmath>

namespace tallisk {

namespace {

// Names match exactly, case included. A tool listed here joins a group whatever its state, running
// or failed, because isGroupableToolRow looks at nothing but the name.
const QSet<QString>& readOnlyGroupable()
{
    static const QSet<QString> kNames = {
        "Grep", "Glob", "Read", "WebFetch", "LSP", "orchard_query_trees", "orchard_query_growth_history",
        "orchard_query_care_logs", "orchard_summarize", "orchard_list_species", "orchard_list_cultivars",
        "orchard_search_recipes", "orchard_get_recipe", "orchard_list_my_recipes", "orchard_list_tree_selections",
        "orchard_list_my_bundles", "cooking_query_recipes", "cooking_get_recipe", "g_episode_query", "g_inventory_query",
        "g_schedule_list", "read_mcp_resource", "list_mcp_resources", "TaskOutput", "CronList", "snip_tool", "Skill",
    };
    return kNames;
}

// These calls neither join a group nor end one: groupIterations holds them back and places them
// after the group that is open.
bool isTaskTool(const QString& name)
{
    return name == QLatin1String("TaskCreate") || name == QLatin1String("TaskUpdate") || name == QLatin1String("TaskGet") ||
           name == QLatin1String("TaskList");
}

// The pointer aims into the row's own block, so it must not be used once the row has been moved
// from.
const ToolUseBlock* toolUseOf(const NormalizedRow& row)
{
    return row.block ? std::get_if<ToolUseBlock>(&*row.block) : nullptr;
}

// A call whose answer says it never ran: the user rejected it, a hook or a rule refused it.
bool wasRefused(const NormalizedRow& row)
{
    const auto* u = row.result ? messageAs<UserMessage>(row.result->message) : nullptr;
    if (!u)
        return false;
    // The structured result is preferred. The message text is parsed as JSON when that result is
    // absent or not an object, so a refusal stored only as text is still found.
    std::optional<Json> map = u->toolUseResult;
    if (!map || !map->is_object())
        map = tryParseJson(u->text.toUtf8());
    // A missing "ok" reads as null, which differs from false, so such a result counts as a call
    // that ran. A failure with an error outside the set below counts as run too.
    if (!map || !map->is_object() || map->value("ok", Json()) != Json(false))
        return false;
    static const QSet<QString> refusals{QStringLiteral("PermissionDenied"), QStringLiteral("HookDenied"), QStringLiteral("AskDenied"),
                                        QStringLiteral("UserCancelled")};
    return refusals.contains(jsonString(*map, "error"));
}

bool isThinkingRow(const NormalizedRow& row) { return row.block && std::holds_alternative<ThinkingBlock>(*row.block); }
bool isTextRow(const NormalizedRow& row) { return row.block && std::holds_alternative<TextBlock>(*row.block); }

// Tells a prompt that opens a new turn from tool results, meta messages and prompts queued during
// a turn. Both the thinking counter and the turn texts are cut at these.
bool isPlainPrompt(const UserMessage& u) { return !u.toolCallId && !u.isMeta && !u.isQueuedPrompt; }

// A browser call is folded only once it has finished without a sign of trouble. Otherwise it gets
// a row of its own, which also closes the open group, so the user sees it.
bool canGroupBrowserTool(const NormalizedRow& row, const ToolUseBlock& use)
{
    if (use.isRunning || use.needsPermission || !row.result)
        return false;
    const auto* user = messageAs<UserMessage>(row.result->message);
    if (!user || user->isError)
        return false;
    std::optional<Json> r = user->toolUseResult;
    // The text is parsed only when there is no structured result at all. If neither gives an
    // object, the field checks are skipped and just the text scan below decides.
    if (!r) {
        std::optional<Json> parsed = tryParseJson(user->text.toUtf8());
        if (parsed && parsed->is_object())
            r = std::move(parsed);
    }
    QString summaryText = user->text;
    if (r && r->is_object()) {
        if (r->contains("ok") && (*r)["ok"] == false)
            return false;
        // Results may come wrapped, so the fields are looked up in the inner "data" object when
        // there is one. For {"ok":true,"data":{"failed":2}} the outer "ok" passes, then failed 2 >
        // 0 keeps the call out of a group.
        Json data = r->contains("data") && (*r)["data"].is_object() ? (*r)["data"] : *r;
        const auto nonNull = [&](const char* k) { return data.contains(k) && !data[k].is_null(); };
        if (nonNull("error") || nonNull("deferredResultId") || nonNull("dialog"))
            return false;
        if (data.contains("timedOut") && data["timedOut"] == true)
            return false;
        if (data.contains("matched") && data["matched"] == false)
            return false;
        if (data.contains("failed") && data["failed"].is_number() && data["failed"].get<double>() > 0)
            return false;
        // A summary replaces the message text for the scan below. One that is not a string is
        // scanned as its JSON text.
        if (data.contains("summary") && !data["summary"].is_null())
            summaryText = data["summary"].is_string() ? QString::fromStdString(data["summary"].get<std::string>())
                                                      : toJsonText(data["summary"]);
    }
    if (summaryText.contains(QLatin1String("<tool_use_error>")))
        return false;
    // The "m" flag lets ^ match at the start of each line, so a trouble line is found even when it
    // follows ordinary output.
    static const JsRegExp kTrouble =
        JsRegExp::compile(QStringLiteral("^(?:Page error:|Action error:|Active .+ dialog|Navigation is still loading)"),
                          QStringLiteral("m"));
    return !kTrouble.matchFrom(summaryText, 0);
}

// Memory writes and deletes are recognised from name and arguments together and are tested first,
// so they group even though their tools are not in the read-only set. Bash groups in any state,
// while browser tools depend on their result.
bool isGroupableToolRow(const NormalizedRow& row, const ToolUseBlock& use)
{
    const QString& name = use.toolName;
    if (isMemoryWriteOrEdit(name, use.arguments) || isMemoryDelete(name, use.arguments))
        return true;
    if (name == QLatin1String("Bash"))
        return true;
    if (ToolNames::isBrowserToolName(name))
        return canGroupBrowserTool(row, use);
    return readOnlyGroupable().contains(name);
}

// The key is a thinking block's number within its turn, counted from 1, on the same scale as
// NormalizedRow::thinkingIndex. That shared scale lets groupIterations look up a row's duration.
IterationDurations durationsFromHistory(const QList<MessagePtr>& messages)
{
    IterationDurations out;
    int counter = 0;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const MessagePtr& m = messages[i];
        if (const auto* u = messageAs<UserMessage>(m)) {
            if (isPlainPrompt(*u))
                counter = 0;
            continue;
        }
        const auto* a = messageAs<AssistantMessage>(m);
        if (!a)
            continue;
        for (const ContentBlock& b : a->contentBlocks) {
            if (!std::holds_alternative<ThinkingBlock>(b))
                continue;
            ++counter;
            if (out.contains(counter))
                continue;
            // A recorded duration wins. Without one, the gap to the next message's timestamp
            // stands in: 2,500,000 microseconds become 2500 ms. Gaps under 1 ms, including
            // negative ones from timestamps out of order, are not stored.
            if (a->iterationDurationMs) {
                out.insert(counter, *a->iterationDurationMs);
            } else if (i + 1 < messages.size()) {
                const qint64 ms = (messages[i + 1]->timestamp.microsSinceEpoch() - a->timestamp.microsSinceEpoch()) / 1000;
                if (ms >= 1)
                    out.insert(counter, ms);
            }
        }
    }
    return out;
}

// Collects a run of thinking rows and groupable calls in group, while rows that do not interrupt
// the run wait in deferred. Text, user messages and other tool calls end the run through flush.
QList<NormalizedRow> groupIterations(QList<NormalizedRow> rows, const IterationDurations& durations)
{
    QList<NormalizedRow> out;
    std::vector<NormalizedRow> group;
    bool running = false;
    QList<NormalizedRow> deferred;
    const auto flush = [&] {
        if (group.empty())
            return;
        int thinking = 0;
        bool anyTool = false;
        for (const NormalizedRow& r : group) {
            thinking += isThinkingRow(r) ? 1 : 0;
            anyTool = anyTool || toolUseOf(r);
        }
        // One tool call is enough to make a group, but a lone thinking block stays a plain row. In
        // the else branch the group therefore holds exactly one row, and front() is all of it.
        if (anyTool || thinking > 1) {
            NormalizedRow g;
            // The key comes from the first member, so it stays the same while further rows join
            // the group between two calls.
            g.key = QStringLiteral("group-") + group.front().key;
            g.isGroup = true;
            g.thinkingIndex = group.front().thinkingIndex;
            qint64 sum = 0;
            for (const NormalizedRow& r : group)
                if (isThinkingRow(r) && r.thinkingIndex)
                    sum += durations.value(*r.thinkingIndex, 0);
            // A sum of zero means no duration is known. The field stays unset, and groupSummary
            // then leaves out the "Thought for" part.
            if (sum != 0)
                g.groupDurationMs = sum;
            g.groupRunning = running;
            // The members are moved out here, so whatever is read from group, such as the key and
            // the sum, has to be read earlier.
            g.groupRows = std::move(group);
            out.push_back(std::move(g));
            for (NormalizedRow& d : deferred)
                out.push_back(std::move(d));
        } else {
            for (NormalizedRow& d : deferred)
                out.push_back(std::move(d));
            out.push_back(std::move(group.front()));
        }
        // All three are reset together. A leftover running flag would make the next group look
        // active, and leftover deferred rows, already moved from, would be emitted again.
        group.clear();
        deferred.clear();
        running = false;
    };
    // With no open group there is nothing to wait for, so the row goes straight out and keeps its
    // place.
    const auto deferOrEmit = [&](NormalizedRow&& r) {
        if (!group.empty())
            deferred.push_back(std::move(r));
        else
            out.push_back(std::move(r));
    };
    out.reserve(rows.size());
    for (NormalizedRow& row : rows) {
        if (isThinkingRow(row)) {
            group.push_back(std::move(row));
            continue;
        }
        if (const ToolUseBlock* use = toolUseOf(row)) {
            if (isGroupableToolRow(row, *use)) {
                // The flag is read before the row is moved, because use points into that row. One
                // running call marks the whole group as running.
                running = running || use->isRunning;
                group.push_back(std::move(row));
            } else if (isTaskTool(use->toolName)) {
                deferOrEmit(std::move(row));
            } else {
                flush();
                out.push_back(std::move(row));
            }
            continue;
        }
        // Text and user messages are boundaries: folding across them would pull later steps ahead
        // of what was said in between.
        if (isTextRow(row) || (row.message && row.message->kind() == MessageKind::user)) {
            flush();
            out.push_back(std::move(row));
            continue;
        }
        // What is left, such as system rows, must not split a run of steps, so it is shown after
        // the group.
        deferOrEmit(std::move(row));
    }
    flush();
    return out;
}

// Figures for one turn, stored under the uuid of the turn's last assistant message.
struct TurnFacts {
    std::optional<qint64> durationMs;
    QString text;
    std::optional<qint64> budgetTokens;
    std::optional<qint64> budgetLimit;
    std::optional<qint64> budgetNudges;
};

// Works in two passes: the messages give each turn's text and figures, then the rows are walked to
// find the last one belonging to an assistant message before a boundary. That row receives the
// figures.
QList<NormalizedRow> tagTurnEnds(QList<NormalizedRow> rows, const QList<MessagePtr>& messages, bool busy)
{
    if (rows.isEmpty())
        return rows;
    QHash<QString, TurnFacts> facts;
    QSet<QString> assistantIds;
    {
        QStringList texts;
        const AssistantMessage* last = nullptr;
        const auto close = [&] {
            if (last) {
                TurnFacts f;
                if (last->turnDurationMs)
                    f.durationMs = *last->turnDurationMs;
                // The texts of all assistant messages in the turn are joined with a blank line, so
                // "A" and "B" from two replies become one text with both.
                f.text = texts.join(QStringLiteral("\n\n"));
                // Tokens and limit are taken only as a pair. Missing nudges then count as 0, so a
                // set nudge value implies that the other two are set.
                if (last->budgetTokens && last->budgetLimit) {
                    f.budgetTokens = last->budgetTokens;
                    f.budgetLimit = last->budgetLimit;
                    f.budgetNudges = last->budgetNudges.value_or(0);
                }
                facts.insert(last->uuid, f);
            }
            texts.clear();
            last = nullptr;
        };
        for (const MessagePtr& m : messages) {
            if (const auto* a = messageAs<AssistantMessage>(m)) {
                assistantIds.insert(a->uuid);
                for (const ContentBlock& b : a->contentBlocks)
                    if (const auto* t = std::get_if<TextBlock>(&b))
                        texts << t->text;
                last = a;
            } else if (const auto* u = messageAs<UserMessage>(m); u && isPlainPrompt(*u)) {
                close();
            }
        }
        // The last turn has no prompt after it to close it, so it is closed here.
        close();
    }
    qsizetype pending = -1;
    QString pendingUuid;
    const auto flush = [&] {
        if (pending < 0)
            return;
        // A uuid without an entry gives default facts: the row is still marked as a turn end, but
        // carries no duration or budget.
        const TurnFacts f = facts.value(pendingUuid);
        NormalizedRow::TurnEnd end;
        end.turnText = f.text;
        end.turnDurationMs = f.durationMs;
        end.budgetTokens = f.budgetTokens;
        end.budgetLimit = f.budgetLimit;
        end.budgetNudges = f.budgetNudges;
        rows[pending] = std::move(rows[pending]).copyWith(end);
        pending = -1;
    };
    // Cuts at the last colon to undo the key built in normalizeMessages: "abc:3" gives "abc".
    // Callers check for a colon first.
    const auto ownerOf = [](const QString& key) { return key.left(key.lastIndexOf(QLatin1Char(':'))); };
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const NormalizedRow& row = rows[i];
        if (row.message && (row.message->kind() == MessageKind::user || row.message->kind() == MessageKind::system)) {
            flush();
            continue;
        }
        // Avatar rows also have a colon in their key but hold no block, so they never become the
        // end of a turn.
        if (row.block && !row.message && row.key.contains(QLatin1Char(':'))) {
            const QString owner = ownerOf(row.key);
            if (assistantIds.contains(owner)) {
                pending = i;
                pendingUuid = owner;
            }
            continue;
        }
        // A group's own key starts with "group-", so its owner is taken from its first member.
        if (row.isGroup && !row.groupRows.empty() && row.groupRows.front().key.contains(QLatin1Char(':'))) {
            const QString owner = ownerOf(row.groupRows.front().key);
            if (assistantIds.contains(owner)) {
                pending = i;
                pendingUuid = owner;
            }
        }
    }
    // While a reply is still being produced, the last turn may grow, so its end is left unmarked.
    // Earlier turns were already flushed by the rows that follow them.
    if (!busy)
        flush();
    return rows;
}

} // namespace

// The copy is a temporary, so the call picks the && overload below and does not recurse.
NormalizedRow NormalizedRow::copyWith(const TurnEnd& end) const&
{
    return NormalizedRow(*this).copyWith(end);
}

// Unset fields of end leave the row's values as they are, so this can add or replace figures but
// not clear them. The row is marked as a turn end even when end is empty.
NormalizedRow NormalizedRow::copyWith(const TurnEnd& end) &&
{
    NormalizedRow r = std::move(*this);
    if (end.budgetLimit)
        r.budgetLimit = end.budgetLimit;
    if (end.budgetNudges)
        r.budgetNudges = end.budgetNudges;
    if (end.budgetTokens)
        r.budgetTokens = end.budgetTokens;
    if (end.turnText)
        r.turnText = end.turnText;
    if (end.turnDurationMs)
        r.turnDurationMs = end.turnDurationMs;
    r.isTurnEnd = true;
    return r;
}

// Builds the header from the thinking time, the calls that ran by category, the refused calls and
// those awaiting approval, in that order. A row that is not a group gives an empty string.
QString NormalizedRow::groupSummary() const
{
    if (!isGroup)
        return QString();
    QString thinking;
    if (groupDurationMs) {
        const qint64 m = *groupDurationMs;
        // Rounds to whole seconds but shows at least 1: 400 ms gives 1, 1499 gives 1, 1500 gives 2
        // and 2600 gives 3.
        const qint64 s = m >= 1500 ? qint64(std::llround(double(m) / 1000.0)) : 1;
        thinking = I(QStringLiteral("Thought for {seconds}s"), {{QStringLiteral("seconds"), s}});
    }
    QList<ToolCategory> order;
    QHash<int, int> counts;
    // Remembers the order in which categories first get a count, since QHash has no order of its
    // own and the labels should not jump around.
    const auto setCount = [&](ToolCategory c, int value) {
        if (!counts.contains(int(c)))
            order.push_back(c);
        counts[int(c)] = value;
    };
    // Sets of paths, so reading the same file several times counts once.
    QSet<QString> readPaths;
    QSet<QString> memoryPaths;
    // Refused calls never ran: they are told apart, after the ones that did.
    QList<ToolCategory> rejectedOrder;
    QHash<int, int> rejected;
    int awaiting = 0;
    for (const NormalizedRow& r : groupRows) {
        const ToolUseBlock* use = toolUseOf(r);
        if (!use)
            continue;
        const ToolCategory c = toolCategory(use->toolName, use->arguments);
        if (c == ToolCategory::meta)
            continue;
        // A call whose permission card waits has not run and is not running.
        if (use->needsPermission && !r.result) {
            ++awaiting;
            continue;
        }
        if (wasRefused(r)) {
            if (!rejected.contains(int(c)))
                rejectedOrder.push_back(c);
            rejected[int(c)] += 1;
            continue;
        }
        if (c == ToolCategory::read || c == ToolCategory::memoryRead) {
            QString p = jsonString(use->arguments, "file_path");
            if (p.isEmpty())
                p = jsonString(use->arguments, "path");
            if (!p.isEmpty()) {
                (c == ToolCategory::read ? readPaths : memoryPaths).insert(p);
                continue;
            }
        }
        setCount(c, counts.value(int(c), 0) + 1);
    }
    // Distinct paths are added to the reads that named no path: a.cpp twice, b.cpp once and one
    // read without a path give 2 + 1 = 3. Because this runs after the loop, a category first
    // counted here is listed after the others.
    if (!readPaths.isEmpty())
        setCount(ToolCategory::read, counts.value(int(ToolCategory::read), 0) + int(readPaths.size()));
    if (!memoryPaths.isEmpty())
        setCount(ToolCategory::memoryRead, int(memoryPaths.size()));
    QStringList labels;
    int total = 0;
    for (ToolCategory c : order) {
        total += counts.value(int(c));
        const QString label = categoryToolLabel(counts.value(int(c)), c, groupRunning);
        if (!label.isEmpty())
            labels << label;
    }
    for (ToolCategory c : rejectedOrder) {
        total += rejected.value(int(c));
        const QString label = rejectedToolLabel(rejected.value(int(c)), c);
        if (!label.isEmpty())
            labels << label;
    }
    if (awaiting > 0) {
        total += awaiting;
        labels << (awaiting == 1 ? I(QStringLiteral("1 awaiting your approval"))
                                 : I(QStringLiteral("{count} awaiting your approval"), {{QStringLiteral("count"), awaiting}}));
    }
    const QString separator = I(QStringLiteral(", "), {}, QStringLiteral("list separator"));
    QString tools = IJoined(labels, separator);
    // If no category produced a label, the plain total still tells that tools were used.
    if (tools.isEmpty() && total > 0)
        tools = ICount(total, QStringLiteral("1 tool"), QStringLiteral("{count} tools"));
    if (!thinking.isEmpty() && !tools.isEmpty())
        return thinking + separator + tools;
    if (!thinking.isEmpty())
        return thinking;
    if (!tools.isEmpty())
        return tools;
    // Reached when no duration is known and no call was counted, for example when the group's
    // tools are all in the meta category.
    return I(QStringLiteral("Thinking"));
}

namespace {

// A tool use's place in the conversation: its message and its block.
qint64 blockPosition(qsizetype message, qsizetype block) { return (qint64(message) << 20) | qint64(block); }

// Each tool result with the use it answers: the earliest use of its id before it that no earlier
// result answered. Ids are the model's and repeat (servers that number calls per reply), so a
// result never answers a use of another reply that shares its id.
QHash<qint64, qsizetype> pairToolResults(const QList<MessagePtr>& messages)
{
    // Uses still waiting for an answer, by id and in conversation order.
    QHash<QString, QList<qint64>> open;
    QHash<qint64, qsizetype> pairs;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (const auto* a = messageAs<AssistantMessage>(messages[i])) {
            for (qsizetype k = 0; k < a->contentBlocks.size(); ++k)
                if (const auto* use = std::get_if<ToolUseBlock>(&a->contentBlocks[k]))
                    open[use->toolCallId].append(blockPosition(i, k));
        } else if (const auto* u = messageAs<UserMessage>(messages[i]); u && u->toolCallId) {
            const auto it = open.find(*u->toolCallId);
            // Taking the use out of the queue keeps a later result from claiming it again. With id
            // X used in messages 1 and 3 and answered in 2 and 4, the pairs are 1 to 2 and 3 to 4.
            // A result with no waiting use is left unpaired.
            if (it != open.end() && !it->isEmpty())
                pairs.insert(it->takeFirst(), i);
        }
    }
    return pairs;
}

} // namespace

// Verbose mode returns the rows ungrouped, quiet mode keeps only the text blocks of replies.
// iterationDurations may be null; its entries override those worked out from the history.
QList<NormalizedRow> normalizeMessages(bool busy, const QList<MessagePtr>& messages, ChatDisplayMode mode,
                                       const IterationDurations* iterationDurations)
{
    const bool verbose = mode == ChatDisplayMode::verbose;
    const bool quiet = mode == ChatDisplayMode::quiet;

    QHash<qint64, std::shared_ptr<const NormalizedRow>> results;
    const QHash<qint64, qsizetype> pairs = pairToolResults(messages);
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        const MessagePtr& m = messages[it.value()];
        auto row = std::make_shared<NormalizedRow>();
        row->key = m->uuid + QStringLiteral(":result");
        row->message = m;
        results.insert(it.key(), std::move(row));
    }

    // Maps a shell prompt's message index to its output text, so both appear in one row. consumed
    // holds the indexes of those output messages, which then get no row of their own.
    QHash<qsizetype, QString> bashOutputs;
    QSet<qsizetype> consumed;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const auto* u = messageAs<UserMessage>(messages[i]);
        if (!u || u->toolCallId || u->isMeta || !u->text.startsWith(QLatin1String("<bash-input>")))
            continue;
        qsizetype j = i + 1;
        // Meta messages may stand between the prompt and its output and are stepped over. Anything
        // else that is not an output leaves the prompt without one.
        while (j < messages.size()) {
            const auto* next = messageAs<UserMessage>(messages[j]);
            if (!next || !next->isMeta)
                break;
            ++j;
        }
        if (j >= messages.size())
            continue;
        const auto* out = messageAs<UserMessage>(messages[j]);
        if (!out || out->toolCallId)
            continue;
        static const char* const kOutputs[] = {"<bash-stdout>", "<bash-stderr>", "<local-command-stdout>", "<local-command-stderr>"};
        for (const char* prefix : kOutputs) {
            if (out->text.startsWith(QLatin1String(prefix))) {
                bashOutputs.insert(i, out->text);
                consumed.insert(j);
                break;
            }
        }
    }

    QList<NormalizedRow> rows;
    bool avatarShown = false;
    std::optional<QString> persona;
    std::optional<QString> turnUserId;
    int thinkingCount = 0;
    bool hasBlocks = false;
    bool hasText = false;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const MessagePtr& m = messages[i];
        switch (m->kind()) {
        case MessageKind::assistant: {
            const auto& a = static_cast<const AssistantMessage&>(*m);
            // Stays -1 unless the reply was interrupted and has text, and -1 matches no block
            // index. Only the last text block carries the mark, so it shows once per reply.
            qsizetype lastText = -1;
            // The engine's mark on a reply cut short by the user's Stop.
            if (a.finishReason == QLatin1String("interrupted"))
                for (qsizetype k = 0; k < a.contentBlocks.size(); ++k)
                    if (std::holds_alternative<TextBlock>(a.contentBlocks[k]))
                        lastText = k;
            for (qsizetype k = 0; k < a.contentBlocks.size(); ++k) {
                const ContentBlock& b = a.contentBlocks[k];
                const bool text = std::holds_alternative<TextBlock>(b);
                // Noted before the quiet filter, so the waiting row below judges by what arrived.
                hasText = hasText || text;
                hasBlocks = true;
                if (quiet && !text)
                    continue;
                // The avatar row is added just before the turn's first shown block, so a turn with
                // nothing to show yet has none. Blocks ahead of the first shown prompt get none
                // either, as turnUserId is still unset.
                if (!avatarShown && turnUserId) {
                    NormalizedRow avatar;
                    avatar.key = *turnUserId + QStringLiteral(":turn-avatar");
                    avatar.isTurnAvatar = true;
                    avatar.personaId = persona;
                    rows.push_back(std::move(avatar));
                    avatarShown = true;
                }
                if (std::holds_alternative<ThinkingBlock>(b))
                    ++thinkingCount;
                NormalizedRow row;
                // tagTurnEnds recovers the message uuid from this key, so its format must change
                // in both places together.
                row.key = a.uuid + QLatin1Char(':') + QString::number(k);
                row.block = b;
                row.thinkingIndex = thinkingCount;
                row.interrupted = k == lastText;
                // An unanswered call gets a null result, which canGroupBrowserTool and
                // groupSummary test for.
                if (std::holds_alternative<ToolUseBlock>(b))
                    row.result = results.value(blockPosition(i, k));
                rows.push_back(std::move(row));
            }
            break;
        }
        case MessageKind::user: {
            const auto& u = static_cast<const UserMessage&>(*m);
            if (u.toolCallId || u.isMeta || (u.isVisibleInTranscriptOnly && !verbose) || consumed.contains(i))
                break;
            NormalizedRow row;
            row.key = u.uuid;
            row.message = m;
            if (bashOutputs.contains(i))
                row.bashOutput = bashOutputs.value(i);
            rows.push_back(std::move(row));
            // A queued prompt gets its row but does not start a turn: avatar, persona and thinking
            // count carry on from the prompt before it.
            if (!u.isQueuedPrompt) {
                avatarShown = false;
                hasBlocks = false;
                hasText = false;
                thinkingCount = 0;
                persona = u.personaId;
                turnUserId = u.uuid;
            }
            break;
        }
        case MessageKind::system:
        case MessageKind::unknown:
            if (!m->isVisibleInTranscriptOnly || verbose) {
                NormalizedRow row;
                row.key = m->uuid;
                row.message = m;
                rows.push_back(std::move(row));
            }
            break;
        case MessageKind::attachment: break;
        }
    }
    // Stands in until the current turn has something to show: any block normally, but text in
    // quiet mode, where thinking and tool calls stay hidden.
    if (busy && (quiet ? !hasText : !hasBlocks)) {
        NormalizedRow waiting;
        waiting.key = QStringLiteral("waiting");
        waiting.isWaiting = true;
        rows.push_back(std::move(waiting));
    }
    if (verbose)
        return rows;
    IterationDurations durations = durationsFromHistory(messages);
    if (iterationDurations)
        for (auto it = iterationDurations->begin(); it != iterationDurations->end(); ++it)
            durations.insert(it.key(), it.value());
    // Grouping has to come first. Turn ends are marked by row index, and a mark set earlier could
    // end up on a row folded inside a group.
    return tagTurnEnds(groupIterations(std::move(rows), durations), messages, busy);
}

// Drops an assistant message, text included, when it has tool calls and none of them was answered.
// If at least one was answered, the message stays whole, with its unanswered calls.
QList<MessagePtr> filterUnresolvedToolUses(const QList<MessagePtr>& messages)
{
    const QHash<qint64, qsizetype> answered = pairToolResults(messages);
    bool allAnswered = true;
    for (qsizetype i = 0; i < messages.size() && allAnswered; ++i) {
        const auto* a = messageAs<AssistantMessage>(messages[i]);
        if (!a)
            continue;
        for (qsizetype k = 0; k < a->contentBlocks.size(); ++k)
            if (std::holds_alternative<ToolUseBlock>(a->contentBlocks[k]) && !answered.contains(blockPosition(i, k)))
                allAnswered = false;
    }
    // Nothing is pending, so the list is returned as it is without building a new one.
    if (allAnswered)
        return messages;
    QList<MessagePtr> out;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (const auto* a = messageAs<AssistantMessage>(messages[i])) {
            bool anyUse = false;
            bool anyAnswered = false;
            for (qsizetype k = 0; k < a->contentBlocks.size(); ++k)
                if (std::holds_alternative<ToolUseBlock>(a->contentBlocks[k])) {
                    anyUse = true;
                    anyAnswered = anyAnswered || answered.contains(blockPosition(i, k));
                }
            // Messages without tool calls pass this test, as anyUse stays false.
            if (anyUse && !anyAnswered)
                continue;
        }
        out.push_back(messages[i]);
    }
    return out;
}

} // namespace tallisk
