/*
 * Feeds small hand-built chat histories to normalizeMessages and filterUnresolvedToolUses and
 * compares the outcome with short expected values. Row layouts are flattened by describe into one
 * string per history, so a wrong order, grouping or turn end shows up as a plain text difference.
 * Group titles go through local summaryOf helpers, which normalize a history and return the title
 * of the first group they meet. The number given to a message builder also fixes its id, so
 * expected row keys can be spelled with uuidFor. Histories are built inside each test, and no
 * state passes from one test to another.
 */
#include "services/dodedov_chat/normalized_row.h"

#include "tests/support/chat_history_builders.h"

#include <QtCore/QStringList>

#include <functional>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace tallisk::test;

// The order of the checks matters: flags come first, and block comes before message, since a row
// holding both would otherwise read as user or system. A group describes its members by recursion,
// giving for example group[think tool:Read].
QString describe(const NormalizedRow& row)
{
    QString s;
    if (row.isTurnAvatar)
        s = "avatar";
    else if (row.isWaiting)
        s = "waiting";
    else if (row.isGroup) {
        QStringList inner;
        for (const NormalizedRow& r : row.groupRows)
            inner << describe(r);
        s = "group[" + inner.join(' ') + "]";
    } else if (row.block) {
        if (std::holds_alternative<TextBlock>(*row.block))
            s = "text";
        else if (std::holds_alternative<ThinkingBlock>(*row.block))
            s = "think";
        else if (const auto* use = std::get_if<ToolUseBlock>(&*row.block))
            s = "tool:" + use->toolName;
    } else if (row.message) {
        s = row.message->kind() == MessageKind::user ? "user" : "system";
        if (row.bashOutput)
            s += "+out";
    }
    // The turn-end mark goes on whatever kind was found, so a turn that closes on a group reads
    // group[tool:Grep tool:Edit]!.
    return row.isTurnEnd ? s + "!" : s;
}

QString describe(const QList<NormalizedRow>& rows)
{
    QStringList parts;
    for (const NormalizedRow& r : rows)
        parts << describe(r);
    return parts.join(' ');
}

ToolUseBlock running(ToolUseBlock b)
{
    b.isRunning = true;
    return b;
}

MessagePtr queued(int n, QString text)
{
    auto m = user(n, std::move(text));
    m->isQueuedPrompt = true;
    return m;
}

// Sets the flag on the message itself, not on a copy, so pass a message that nothing else uses.
// The cast is needed because a MessagePtr gives only const access.
MessagePtr transcriptOnly(MessagePtr m)
{
    std::const_pointer_cast<Message>(m)->isVisibleInTranscriptOnly = true;
    return m;
}

// The field rows holds the describe text expected for messages under this busy flag and mode.
struct RowCase {
    const char* name;
    bool busy;
    ChatDisplayMode mode;
    QList<MessagePtr> messages;
    const char* rows;
};

// The readTurn history shows the modes side by side. Normal mode folds the thinking and the Read
// call into a group, and the tool result gets no row of its own; quiet mode leaves only the avatar
// and the text. While busy is true the last text has no turn-end mark, because the turn may still
// grow.
TEST(DisplayRows, HistoriesBecomeRowsInEachMode)
{
    using M = ChatDisplayMode;
    const auto readTurn = [] {
        return QList<MessagePtr>{user(1, "q"), assistant(2, {ThinkingBlock{"hm"}, toolUse("r", "Read", {{"file_path", "/a"}})}),
                                 toolResult(3, "r", "data"), assistant(4, {TextBlock{"answer"}})};
    };
    // Some expectations rest on small details. A turn end falls on the last row even if that is a
    // group or a tool, but the verbose case expects none. TaskUpdate sits between Grep and Read in
    // the reply, yet its row comes after the group that joins the two. The browser_click call
    // leaves the group because its result text reports an action error, and browser_type because
    // it still runs. A meta entry between shell input and its output does not part them, and a
    // transcript-only meta entry stays hidden even in verbose mode.
    const RowCase cases[] = {
        {"a finished turn", false, M::normal, readTurn(), "user avatar group[think tool:Read] text!"},
        {"the same turn while busy", true, M::normal, readTurn(), "user avatar group[think tool:Read] text"},
        {"a turn with nothing yet", true, M::normal, {user(1, "q")}, "user waiting"},
        {"quiet mode waits for text", true, M::quiet,
         {user(1, "q"), assistant(2, {ThinkingBlock{"hm"}, toolUse("g", "Grep")})}, "user waiting"},
        {"quiet mode shows only text", false, M::quiet, readTurn(), "user avatar text!"},
        {"one thinking block is no group", false, M::normal, {user(1, "q"), assistant(2, {ThinkingBlock{"hm"}, TextBlock{"a"}})},
         "user avatar think text!"},
        {"bash groups, an ordinary edit stands alone", false, M::normal,
         {user(1, "q"),
          assistant(2, {toolUse("g1", "Grep"), toolUse("b", "Bash", {{"command", "ls"}}), toolUse("g2", "Grep"),
                        toolUse("e", "Edit", {{"file_path", "/src/a.cpp"}}), TextBlock{"done"}})},
         "user avatar group[tool:Grep tool:Bash tool:Grep] tool:Edit text!"},
        {"a memory note edit groups", false, M::normal,
         {user(1, "q"), assistant(2, {toolUse("g", "Grep"), toolUse("e", "Edit", {{"file_path", "memory/likes.md"}})})},
         "user avatar group[tool:Grep tool:Edit]!"},
        {"a failed or running browser action stands alone", false, M::normal,
         {user(1, "q"),
          assistant(2, {toolUse("s", "browser_snapshot"), toolUse("c", "browser_click"), running(toolUse("t", "browser_type"))}),
          toolResult(3, "s", R"({"ok":true,"data":{"summary":"Page title: x"}})"),
          toolResult(4, "c", "Clicked.\nAction error: element detached")},
         "user avatar group[tool:browser_snapshot] tool:browser_click tool:browser_type!"},
        {"task tools wait after the group", false, M::normal,
         {user(1, "q"), assistant(2, {toolUse("g", "Grep"), toolUse("u", "TaskUpdate"), toolUse("r", "Read")})},
         "user avatar group[tool:Grep tool:Read] tool:TaskUpdate!"},
        {"shell input takes its output", false, M::normal,
         {user(1, "<bash-input>ls</bash-input>"), meta(2, "caveat"), user(3, "<bash-stdout>a.txt</bash-stdout><bash-stderr></bash-stderr>")},
         "user+out"},
        {"a queued prompt opens no new turn", false, M::normal,
         {user(1, "q"), assistant(2, {TextBlock{"a"}}), queued(3, "more"), assistant(4, {TextBlock{"b"}})},
         "user avatar text! user text!"},
        {"transcript-only entries show in verbose mode only", false, M::verbose,
         {user(1, "q"), transcriptOnly(meta(2, "hidden")), transcriptOnly(user(3, "shown")),
          assistant(4, {ThinkingBlock{"x"}, toolUse("g", "Grep")})},
         "user user avatar think tool:Grep"},
        {"and not otherwise", false, M::normal, {user(1, "q"), transcriptOnly(user(3, "kept out"))}, "user"},
    };
    for (const RowCase& c : cases) {
        // Names the case in a failure message, as the compared strings alone would not tell which
        // history produced them.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(normalizeMessages(c.busy, c.messages, c.mode)), c.rows);
    }
}

TEST(DisplayRows, TurnEndsCarryTheTurn)
{
    // The turn is spread over two assistant messages with a tool result between them, so the turn
    // end has to gather text from both.
    auto first = assistant(2, {TextBlock{"one"}, toolUse("r", "Read")});
    auto last = assistant(4, {TextBlock{"two"}});
    // Duration and budget are set on the closing message only; budgetNudges is left alone here,
    // and the turn end is still expected to report 0, not an empty value.
    last->turnDurationMs = 4200;
    last->budgetTokens = 900;
    last->budgetLimit = 1000;
    const QList<NormalizedRow> rows =
        normalizeMessages(false, {user(1, "q"), first, toolResult(3, "r", "x"), last, user(5, "next")}, ChatDisplayMode::normal);
    // Must be an ASSERT: the lines below index rows up to 4 and would read past the end if fewer
    // came back.
    ASSERT_EQ(describe(rows), "user avatar text group[tool:Read] text! user");
    const NormalizedRow& end = rows[4];
    // The texts of the turn are joined by a blank line, and the Read call between them adds
    // nothing.
    EXPECT_EQ(end.turnText, "one\n\ntwo");
    EXPECT_EQ(end.turnDurationMs, 4200);
    EXPECT_EQ(end.budgetTokens, 900);
    EXPECT_EQ(end.budgetLimit, 1000);
    EXPECT_EQ(end.budgetNudges, 0);
    // The avatar is keyed by the user message that opened the turn, not by the reply.
    EXPECT_EQ(rows[1].key, uuidFor(1) + ":turn-avatar");
    EXPECT_EQ(rows[2].key, uuidFor(2) + ":0");
    // A block row's key is its message id and block index, and a group takes the key of its first
    // member. Read is block 1 of message 2, after the text at index 0, hence the ending :1.
    EXPECT_EQ(rows[3].key, "group-" + uuidFor(2) + ":1");
    // Guards the dereference below; the answer from message 3 hangs on the call's row inside the
    // group.
    ASSERT_TRUE(rows[3].groupRows[0].result);
    EXPECT_EQ(rows[3].groupRows[0].result->key, uuidFor(3) + ":result");
}

TEST(DisplayRows, GroupSummaries)
{
    // Puts the blocks into one finished reply. Times can come in two ways: durations maps thinking
    // ordinals to milliseconds, while iterationMs is stored on the message itself.
    const auto summaryOf = [](QList<ContentBlock> blocks, const IterationDurations* durations = nullptr,
                              std::optional<qint64> iterationMs = std::nullopt) {
        auto a = assistant(2, std::move(blocks));
        a->iterationDurationMs = iterationMs;
        const QList<NormalizedRow> rows = normalizeMessages(false, {user(1, "q"), a}, ChatDisplayMode::normal, durations);
        for (const NormalizedRow& r : rows)
            if (r.isGroup)
                return r.groupSummary();
        // Returned when nothing was grouped, so the comparison fails with a readable text.
        return QStringLiteral("(no group)");
    };
    // Ordinals start at 1. The three sums sit around the rounding points: 700 + 900 = 1600 gives
    // 2s, 700 + 799 = 1499 gives 1s, and 1250 + 1250 = 2500 gives 3s, so a half rounds up and the
    // sum is rounded, not its parts.
    const IterationDurations d16 = {{1, 700}, {2, 900}};
    const IterationDurations d1499 = {{1, 700}, {2, 799}};
    const IterationDurations d2500 = {{1, 1250}, {2, 1250}};
    const ContentBlock think = ThinkingBlock{"t"};
    // Two blocks are used because a single thinking block makes no group and would have no title.
    EXPECT_EQ(summaryOf({think, think}, &d16), "Thought for 2s");
    EXPECT_EQ(summaryOf({think, think}, &d1499), "Thought for 1s");
    EXPECT_EQ(summaryOf({think, think}, &d2500), "Thought for 3s");
    // Both thinking blocks of one message record its iteration time.
    EXPECT_EQ(summaryOf({think, think}, nullptr, 1000), "Thought for 2s");
    // Reads are counted by distinct file: the three calls name /x, one of them under path instead
    // of file_path, and count once.
    EXPECT_EQ(summaryOf({toolUse("g", "Grep"), toolUse("a", "Read", {{"file_path", "/x"}}), toolUse("b", "Read", {{"file_path", "/x"}}),
                         toolUse("c", "Read", {{"path", "/x"}})}),
              "searched for 1 pattern, read 1 file");
    // A Read without a path counts as a file of its own, so it adds to /y and makes 2. The phrases
    // follow the order in which each kind first appears, here reading before searching.
    EXPECT_EQ(summaryOf({toolUse("r", "Read"), toolUse("g", "Grep"), toolUse("a", "Read", {{"file_path", "/y"}})}),
              "read 2 files, searched for 1 pattern");
    // Only ordinal 1 is present, so 700 ms becomes 1s and the 900 ms are not used. Skill adds no
    // phrase, and a Read below a memory folder counts as a recalled memory, not as a file.
    EXPECT_EQ(summaryOf({think, toolUse("s", "Skill"), toolUse("b", "Bash", {{"command", "npm test"}}),
                         toolUse("m", "Read", {{"file_path", "projects/p1/memory/a.md"}})},
                        &d16),
              "Thought for 1s, ran 1 bash command, recalled 1 memory");
    // With nothing but calls that add no phrase, the title falls back to one word instead of being
    // empty.
    EXPECT_EQ(summaryOf({toolUse("s", "Skill"), toolUse("n", "snip_tool")}), "Thinking");
    // A shell command that greps counts as a search, even with a pipe behind it, and a running
    // call turns the title to the present tense.
    ToolUseBlock live = toolUse("b", "Bash", {{"command", "grep -r x . | head"}});
    live.isRunning = true;
    EXPECT_EQ(summaryOf({live}), "Searching for 1 pattern");
}

// A refused call never ran: the summary says it was rejected instead of counting it as run.
TEST(DisplayRows, GroupSummariesTellRejectedCallsApart)
{
    // Builds the result of a failed call. The error code in toolUseResult is what the cases vary;
    // isError is true for all of them, so it cannot tell a refusal from a failure.
    const auto refusal = [](int n, const char* id, const char* error) {
        auto m = toolResult(n, QString::fromLatin1(id), QStringLiteral("refused"), QStringLiteral("Bash"));
        m->isError = true;
        m->toolUseResult = Json{{"ok", false}, {"error", error}, {"message", "no"}, {"permissionSource", "human"}};
        return m;
    };
    // Stops at the first group, so in the reused id case it is the first turn's title that is
    // checked, the one a wrongly matched refusal would change.
    const auto summaryOf = [](const QList<MessagePtr>& messages) {
        for (const NormalizedRow& r : normalizeMessages(false, messages, ChatDisplayMode::normal))
            if (r.isGroup)
                return r.groupSummary();
        return QStringLiteral("(no group)");
    };
    const Json rm{{"command", "rm -rf somefolder"}};
    const Json test{{"command", "npm test"}};
    struct Case {
        const char* name;
        QList<MessagePtr> messages;
        const char* summary;
    };
    // PermissionDenied and HookDenied both count as rejected, while ExecutionError counts as run,
    // since the command did start. What ran is named before what was rejected, even if the
    // refusals came first. For an id used twice in one reply, results pair with calls in order:
    // the first x takes the ok, the second the refusal.
    const Case cases[] = {
        {"rejected", {user(1, "q"), assistant(2, {toolUse("a", "Bash", rm)}), refusal(3, "a", "PermissionDenied")}, "rejected 1 bash command"},
        {"hook and user",
         {user(1, "q"), assistant(2, {toolUse("a", "Bash", rm), toolUse("b", "Bash", rm), toolUse("c", "Bash", test)}),
          refusal(3, "a", "HookDenied"), refusal(4, "b", "PermissionDenied"), toolResult(5, "c", "ok", "Bash")},
         "ran 1 bash command, rejected 2 bash commands"},
        {"a failure ran", {user(1, "q"), assistant(2, {toolUse("a", "Bash", rm)}), refusal(3, "a", "ExecutionError")}, "ran 1 bash command"},
        // Servers that number calls per reply reuse ids: a later refusal of "call_0" is not the
        // answer to this turn's call of the same id.
        {"an id reused by a later turn",
         {user(1, "q"), assistant(2, {toolUse("call_0", "Bash", test)}), toolResult(3, "call_0", "ok", "Bash"), user(4, "again"),
          assistant(5, {toolUse("call_0", "Bash", rm)}), refusal(6, "call_0", "PermissionDenied")},
         "ran 1 bash command"},
        {"an id twice in one reply",
         {user(1, "q"), assistant(2, {toolUse("x", "Bash", test), toolUse("x", "Bash", rm)}), toolResult(3, "x", "ok", "Bash"),
          refusal(4, "x", "PermissionDenied")},
         "ran 1 bash command, rejected 1 bash command"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summaryOf(c.messages), QString::fromLatin1(c.summary)) << c.name;
}

// While a permission card waits its call has not run: the running row never says it runs.
TEST(DisplayRows, ACallWaitingForApprovalIsNotShownAsRunning)
{
    const auto summaryOf = [](QList<ContentBlock> blocks) {
        for (const NormalizedRow& r : normalizeMessages(true, {user(1, "q"), assistant(2, std::move(blocks))}, ChatDisplayMode::normal))
            if (r.isGroup)
                return r.groupSummary();
        return QStringLiteral("(no group)");
    };
    // Neither asking nor second has isRunning set; needsPermission alone must bring up the
    // approval wording. The copy gets its own id so that the two count as separate calls.
    ToolUseBlock asking = toolUse("b", "Bash", {{"command", "rm -rf somefolder"}});
    asking.needsPermission = true;
    ToolUseBlock second = asking;
    second.toolCallId = QStringLiteral("c");
    ToolUseBlock other = running(toolUse("g", "Grep"));
    EXPECT_EQ(summaryOf({asking}), "1 awaiting your approval");
    // Waiting calls are totalled apart from the running search and do not appear as bash commands.
    EXPECT_EQ(summaryOf({other, asking, second}), "Searching for 1 pattern, 2 awaiting your approval");
    asking.needsPermission = false;
    EXPECT_EQ(summaryOf({running(asking)}), "Running 1 bash command") << "once allowed, it runs";
}

// A reply the user stopped is marked on its last text, and only there.
TEST(DisplayRows, AStoppedReplyIsMarkedOnItsLastText)
{
    // A text stands on each side of the tool call, so marking the first text, or both, would be
    // noticed.
    auto stopped = assistant(2, {TextBlock{"first part"}, toolUse("g", "Grep"), TextBlock{"second part"}});
    stopped->finishReason = QStringLiteral("interrupted");
    const auto finished = assistant(4, {TextBlock{"whole answer"}});
    QStringList marked;
    // A std::function because the visitor calls itself for group members; a mark that ended up
    // inside a group is found too. On a block that is not text, std::get throws and the test
    // fails.
    std::function<void(const NormalizedRow&)> visit = [&](const NormalizedRow& r) {
        if (r.interrupted && r.block)
            marked << std::get<TextBlock>(*r.block).text;
        for (const NormalizedRow& g : r.groupRows)
            visit(g);
    };
    for (const NormalizedRow& r : normalizeMessages(false, {user(1, "q"), stopped, user(3, "again"), finished}, ChatDisplayMode::normal))
        visit(r);
    EXPECT_EQ(marked, QStringList{"second part"});
}

TEST(DisplayRows, UnansweredToolCallsAreLeftOutWhenLoaded)
{
    const QList<MessagePtr> answered = {user(1, "q"), assistant(2, {toolUse("a", "Read")}), toolResult(3, "a", "r")};
    // Messages compare by pointer, so this also demands that the very same objects come back, not
    // equal copies.
    EXPECT_EQ(filterUnresolvedToolUses(answered), answered);
    // One answered call out of two is enough to keep the whole message. The next one has no
    // answered call and goes together with its text, while a reply without tool calls stays.
    const MessagePtr partly = assistant(4, {TextBlock{"x"}, toolUse("b", "Read"), toolUse("c", "Read")});
    const MessagePtr never = assistant(6, {TextBlock{"lost"}, toolUse("d", "Grep")});
    const MessagePtr plain = assistant(7, {TextBlock{"text"}});
    QList<MessagePtr> history = answered;
    history << partly << toolResult(5, "b", "r") << never << plain;
    QList<MessagePtr> expected = answered;
    // Index 4 of history is the result for call b: three answered messages, then partly at 3.
    expected << partly << history[4] << plain;
    EXPECT_EQ(filterUnresolvedToolUses(history), expected);

    // A later call that reuses an answered id does not answer it for the earlier one, nor the
    // other way round.
    const MessagePtr reused = assistant(9, {TextBlock{"again"}, toolUse("a", "Read")});
    // Call a was answered at index 2, before the reply at index 4 used the id again, so that reply
    // counts as unanswered and is the one message missing from kept.
    QList<MessagePtr> again = answered;
    again << user(8, "more") << reused;
    QList<MessagePtr> kept = answered;
    kept << again[3];
    EXPECT_EQ(filterUnresolvedToolUses(again), kept);
}

} // namespace
} // namespace tallisk
