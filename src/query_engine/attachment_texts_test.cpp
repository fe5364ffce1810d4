/*
 * Snapshots, message histories and attachments are built by hand here, run through the text
 * builders, and the results compared with literal strings. Most checks end in one shared helper
 * that turns an attachment into the text the model reads. The tests on server instructions and
 * task reminders instead grow one history step by step, so their statements depend on the order
 * they run in. The date test takes its expected values from a Node process, which must be
 * installed where the tests run.
 */
#include "query_engine/attachment_texts.h"

#include "query_engine/plan_mode_texts.h"
#include "query_engine/task_reminder.h"

#include <QtCore/QProcess>
#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QString textOf(const AttachmentPtr& a)
{
    return a ? normalizeAttachmentForApi(*a).value_or("<none>") : QStringLiteral("<null>");
}

MessagePtr attachmentMessage(AttachmentPtr a) { return std::make_shared<AttachmentMessage>(std::move(a)); }

// Fills enough fields for seven attachments to appear at once. A value changed here also changes
// the literals in the first test.
EnvSnapshot fullSnapshot()
{
    EnvSnapshot s;
    // A fixed moment and zone replace the default of the current time, since the date, weekday and
    // zone abbreviation all show up in the expected text.
    s.now = QDateTime(QDate(2026, 3, 1), QTime(9, 30), QTimeZone("Asia/Shanghai"));
    s.userEmail = "ada@example.com";
    s.modelName = "model-x";
    s.inventorySummary = "3 fertilizers, 1 pruner";
    s.showsDevEnvironment = true;
    s.mcpStdioServers = {"files", "shots"};
    s.workingDirectory = "C:\\work\\项目 one";
    s.isGitRepo = true;
    s.projectInstructionsDirectory = "C:\\app\\projects\\p1";
    s.additionalWorkingDirectories = {"D:\\data"};
    s.platform = "windows";
    s.shell = "C:\\Windows\\cmd.exe";
    s.osVersion = "10.0.22631";
    s.changedDataTables = {"trees", "care_logs"};
    s.mcpFailures = {{"db", "requires authentication"}};
    s.mcpPendingApprovals = {"shared-a"};
    // Listed against name order on purpose: the expected text has alpha before zeta, which shows
    // that the builder sorts by name.
    s.mcpInstructions = {{"zeta", "Use z."}, {"alpha", "Use a."}};
    s.deviceLine = "Ada PC (id 1a2b3c4d), windows";
    return s;
}

TEST(AttachmentTexts, FullSnapshotGivesEveryTextInOrder)
{
    const QList<AttachmentPtr> all = buildPromptAttachments(fullSnapshot(), true);
    QStringList types;
    for (const AttachmentPtr& a : all)
        types.append(a->type());
    // Comparing the whole list catches a missing, extra or moved attachment. The indices 0 to 6
    // used below rely on this order.
    EXPECT_EQ(types, QStringList({"dev_environment", "mcp_instructions_delta", "mcp_failures", "mcp_pending_approvals",
                                  "inventory", "runtime_context", "staleness_hint"}));

    EXPECT_EQ(textOf(all[0]),
              "# Environment (this turn)\n"
              "- Working directory: C:\\work\\项目 one\n"
              "- Is directory a git repo: Yes\n"
              "- Additional working directories:\n"
              "  - D:\\data\n"
              "- MCP stdio servers (files, shots) run with this working directory — relative-path file outputs of "
              "their tools (screenshots, saved files) land under it.\n"
              "- Project instructions directory: C:\\app\\projects\\p1\n"
              "  (holds project-specific files: INSTRUCTIONS.md, rules/, skills/, commands/, and local workspace state)\n"
              "- Platform: windows\n"
              "- Shell: C:\\Windows\\cmd.exe\n"
              "- OS Version: 10.0.22631");
    EXPECT_EQ(textOf(all[1]),
              "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to use their "
              "tools and resources:\n\n## alpha\nUse a.\n\n## zeta\nUse z.");
    EXPECT_EQ(textOf(all[2]),
              "# MCP Server Connection Issues\n\nThe following configured MCP servers are not connected. Their tools "
              "are unavailable until the issue is resolved:\n\n- db: requires authentication");
    // Only the end of the text is compared, so the wording that leads up to the settings hint can
    // change without breaking this check.
    EXPECT_TRUE(textOf(all[3]).endsWith("Settings → MCP:\n\n- shared-a"));
    EXPECT_EQ(textOf(all[4]),
              "# User Inventory (this turn)\n3 fertilizers, 1 pruner\nCall `query_inventory` before suggesting any "
              "purchase — the user may\nalready own a suitable pesticide / fertilizer / container / tool /\nsubstrate. "
              "Filter by `targets`/`category`/`keyword` as appropriate.");
    // Both date forms come from the same moment: 2026-03-01 is a Sunday. CST is the abbreviation
    // of the snapshot's zone, not of the machine that runs the test.
    EXPECT_EQ(textOf(all[5]),
              "# Runtime Context\n- Today's date: **2026-03-01**  (Sunday, March 1, 2026)\n- Time zone: CST\n"
              "- Device: Ada PC (id 1a2b3c4d), windows\n- Model: model-x\n- User: `ada@example.com`");
    EXPECT_EQ(textOf(all[6]), "- Data changed since your last turn: trees, care_logs");

    // Without MCP attachments the MCP texts are left out; a bare snapshot gives only the runtime context.
    EXPECT_EQ(buildPromptAttachments(fullSnapshot(), false).size(), 4);
    EnvSnapshot bare;
    bare.now = QDateTime(QDate(2026, 12, 15), QTime(8, 0), QTimeZone("Asia/Shanghai"));
    // The locale changes only the weekday and month names. The pattern around them stays, so
    // December 15 reads "十二月 15, 2026" rather than in the usual Chinese order.
    bare.dateLocale = "zh_CN";
    // Set but empty, unlike the unset optionals around it: the user line is still written, with
    // "(anonymous)" in place of an address.
    bare.userEmail = "";
    const QList<AttachmentPtr> few = buildPromptAttachments(bare, true);
    // This check has to stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(few.size(), 1);
    EXPECT_EQ(textOf(few[0]),
              "# Runtime Context\n- Today's date: **2026-12-15**  (星期二, 十二月 15, 2026)\n- Time zone: CST\n"
              "- User: (anonymous)");

    // Only the flag and the directory are set. Unset optionals drop their lines, while the git
    // line stays and reads "No" because its field is a plain bool.
    EnvSnapshot dev;
    dev.showsDevEnvironment = true;
    dev.workingDirectory = "/w";
    EXPECT_EQ(textOf(buildDevEnvironment(dev)), "# Environment (this turn)\n- Working directory: /w\n- Is directory a git repo: No");
    // The directory is still set here, so the null result shows that the flag alone can switch the
    // attachment off.
    dev.showsDevEnvironment = false;
    EXPECT_EQ(buildDevEnvironment(dev), nullptr);
}

TEST(AttachmentTexts, LongDatesMatchNodeIntl)
{
    // The dates include the first day of a year, the last day of a common February, a leap day and
    // one-digit days, which must appear without a leading zero.
    const QList<QDate> dates = {QDate(2026, 1, 1), QDate(2026, 2, 28), QDate(2024, 2, 29), QDate(2026, 5, 4),
                                QDate(2026, 9, 13), QDate(2026, 12, 15), QDate(2030, 7, 6)};
    QStringList isoDates;
    for (const QDate& d : dates)
        isoDates.append(d.toString(Qt::ISODate));
    // Noon UTC formatted in UTC keeps the host's time zone from shifting the weekday. Weekday and
    // month are formatted separately and joined by hand, because a full Intl date would follow
    // each locale's own order. With "-e" there is no script path in argv, so the dates start at
    // index 1.
    const QString script = QStringLiteral(
        "for (const loc of ['en-US','zh-CN']) for (const s of process.argv.slice(1)) {"
        " const d = new Date(s + 'T12:00:00Z');"
        " const f = o => new Intl.DateTimeFormat(loc, Object.assign({timeZone: 'UTC'}, o)).format(d);"
        " console.log(f({weekday:'long'}) + ', ' + f({month:'long'}) + ' ' + d.getUTCDate() + ', ' + d.getUTCFullYear()); }");
    QProcess node;
    node.start("node", QStringList{"-e", script} + isoDates);
    // A Node that can't be started makes the wait return false, so the test fails here instead of
    // comparing missing output.
    ASSERT_TRUE(node.waitForFinished(20000));
    // The output ends with a newline. Without skipping empty parts the split would give 15 entries
    // for 14 printed lines.
    const QStringList lines = QString::fromUtf8(node.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), dates.size() * 2);
    for (int i = 0; i < dates.size(); ++i) {
        EXPECT_EQ(formatLongDate(dates[i], "en_US"), lines[i]);
        EXPECT_EQ(formatLongDate(dates[i], "zh_CN"), lines[dates.size() + i]);
    }
}

TEST(AttachmentTexts, McpInstructionsAreAnnouncedOncePerPresence)
{
    // Server "a" appears twice. The expected result names it once and carries the later text,
    // "new".
    const QList<McpInstructionBlock> blocks = {{"a", "old"}, {"b", "B"}, {"a", "new"}};
    auto first = getMcpInstructionsDelta(blocks, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->addedNames, QStringList({"a", "b"}));
    EXPECT_EQ(first->addedBlocks, QStringList({"## a\nnew", "## b\nB"}));

    // What was already announced is read back from the delta attachments in the history, so the
    // first delta has to be stored there before the same blocks give no delta.
    QList<MessagePtr> history = {attachmentMessage(
        std::make_shared<McpInstructionsDeltaAttachment>(first->addedNames, first->addedBlocks, QStringList{}))};
    EXPECT_FALSE(getMcpInstructionsDelta(blocks, history));

    // "a" was announced but is no longer among the blocks, so it is reported as removed. "b" is
    // both announced and present and is left out.
    auto dropped = getMcpInstructionsDelta({{"b", "B"}}, history);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->addedNames.isEmpty());
    EXPECT_EQ(dropped->removedNames, QStringList({"a"}));
    EXPECT_EQ(buildMcpInstructionsDeltaText(dropped->addedBlocks, dropped->removedNames),
              "The following MCP servers have disconnected. Their instructions above no longer apply:\na");

    // Once the removal is recorded, only "b" still counts as announced (a and b, minus a). The
    // return of "a" is therefore announced again, without repeating "b".
    history.append(attachmentMessage(std::make_shared<McpInstructionsDeltaAttachment>(QStringList{}, QStringList{}, QStringList{"a"})));
    auto back = getMcpInstructionsDelta(blocks, history);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addedNames, QStringList({"a"}));
}

TEST(AttachmentTexts, NormalizedTextsPerKind)
{
    // Each row pairs an attachment with its exact text. In the token rows, a budget adds " /
    // 500,000" after the turn count and its absence drops that part, while a turn count of 0 is
    // still printed. The task row expects the text for an empty list followed by one line per
    // task.
    const QList<std::pair<AttachmentPtr, QString>> cases = {
        {std::make_shared<OutputTokenUsageAttachment>(0, 1234567, 500000), "Output tokens — turn: 0 / 500,000 · session: 1,234,567"},
        {std::make_shared<OutputTokenUsageAttachment>(2500, 2500), "Output tokens — turn: 2,500 · session: 2,500"},
        {std::make_shared<LspDiagnosticsAttachment>("diag"), "diag"},
        {std::make_shared<NestedMemoryAttachment>("rule"), "rule"},
        {std::make_shared<TextAttachment>("x", "free"), "free"},
        {std::make_shared<PlanModeAttachment>(PlanReminderType::sparse, "/p.md", true), buildPlanModeSparseInstructions("/p.md")},
        {std::make_shared<PlanModeAttachment>(PlanReminderType::full, "/p.md", false), buildPlanModeFullInstructions(false, "/p.md")},
        {std::make_shared<PlanModeReentryAttachment>("/p.md"), buildPlanModeReentryInstructions("/p.md")},
        {std::make_shared<PlanModeExitAttachment>("/p.md", false),
         "## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and take actions."},
        {std::make_shared<PlanModeExitAttachment>("/p.md", true),
         "## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and take actions. The plan "
         "file is located at /p.md if you need to reference it."},
        {std::make_shared<TaskReminderAttachment>(QList<TaskSummary>{{"3", "in_progress", "Write tests"}}),
         buildTaskReminderText({}) + "\n\nHere are the existing tasks:\n\n#3. [in_progress] Write tests"},
    };
    // The type is added to the failure output because the loop would otherwise not tell which row
    // failed.
    for (const auto& [a, expected] : cases)
        EXPECT_EQ(textOf(a), expected) << a->type().toStdString();
}

TEST(AttachmentTexts, PlanModeTextsNameTheRightTool)
{
    // The first argument says whether the plan file exists. It decides the tool the text names:
    // Write to create the file, Edit to change it.
    const QString none = buildPlanModeFullInstructions(false, "/plans/p.md");
    EXPECT_TRUE(none.contains("No plan file exists yet. You should create your plan at /plans/p.md using the Write tool."));
    EXPECT_TRUE(none.contains("launch up to 3 Explore agents IN PARALLEL", Qt::CaseInsensitive));
    EXPECT_TRUE(none.contains("You can launch up to 1 agent(s) in parallel."));
    EXPECT_TRUE(none.contains("### Phase 5: Call ExitPlanMode"));
    const QString exists = buildPlanModeFullInstructions(true, "/plans/p.md");
    EXPECT_TRUE(exists.contains("A plan file already exists at /plans/p.md. You can read it and make incremental edits using the Edit tool."));
    EXPECT_TRUE(buildPlanModeSubAgentInstructions(true, "/x").contains("using the Edit tool if you need to."));
    EXPECT_TRUE(buildPlanModeSubAgentInstructions(false, "/x").contains("using the Write tool if you need to."));
    EXPECT_TRUE(buildPlanModeSubAgentInstructions(false, "/x").contains("(for example, to make edits)"));
    EXPECT_TRUE(buildPlanModeReentryInstructions("/x").endsWith("Do not assume the existing plan is relevant without evaluating it first."));
}

TEST(AttachmentTexts, BrowserStateIsProjectedLastAndOnce)
{
    const MessagePtr user = std::make_shared<UserMessage>("hi");
    // A state left from an earlier request. It is recognised by its type "browser_state", as the
    // message itself is an ordinary attachment message.
    const MessagePtr oldState = attachmentMessage(std::make_shared<TextAttachment>("browser_state", "old"));
    const QList<MessagePtr> history = {user, oldState};
    // The inner lambda captures the string by value, so the returned source stays valid after the
    // outer call ends.
    const auto source = [](QString s) { return [s] { return std::optional<QString>(s); }; };

    // Of the three visible tools the text lists the two browser ones, sorted by name, and leaves
    // out "Read".
    QList<MessagePtr> out = projectBrowserStateForRequest(history, source("Tab 1: example"), {"Read", "browser_tabs", "browser_click"});
    ASSERT_EQ(out.size(), 2);
    // This compares pointers: the user message itself is passed on, not a copy of it.
    EXPECT_EQ(out[0], user);
    EXPECT_EQ(textOf(static_cast<const AttachmentMessage&>(*out[1]).attachment),
              "Tab 1: example\nTools for this instance: browser_click, browser_tabs.");
    EXPECT_EQ(history.size(), 2);

    // Blank state text, no visible browser tool and a null source each add nothing, yet the old
    // state is still removed, leaving just the user message.
    EXPECT_EQ(projectBrowserStateForRequest(history, source("  \n"), {"browser_tabs"}), QList<MessagePtr>{user});
    EXPECT_EQ(projectBrowserStateForRequest(history, source("state"), {"Read"}), QList<MessagePtr>{user});
    EXPECT_EQ(projectBrowserStateForRequest(history, nullptr, {"browser_tabs"}), QList<MessagePtr>{user});
}

// One assistant message that counts as a turn: plain text by default, or a single call of the
// given tool.
MessagePtr turn(const QString& tool = {})
{
    if (tool.isEmpty())
        return std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"ok"}});
    return std::make_shared<AssistantMessage>(QList<ContentBlock>{ToolUseBlock{"c1", tool}});
}

TEST(TaskReminder, DueAfterTenQuietTurns)
{
    // Counts how often the task list is fetched, to show that it isn't read while no reminder is
    // due.
    int asked = 0;
    const auto tasks = [&] { ++asked; return QList<TaskSummary>{}; };
    QList<MessagePtr> history;
    // Nine turns plus a reply that only holds thinking still count as nine, one short of the ten
    // needed. The next turn makes the reminder due.
    for (int i = 0; i < 9; ++i)
        history.append(turn());
    history.append(std::make_shared<AssistantMessage>(QList<ContentBlock>{ThinkingBlock{"hmm"}})); // not a turn
    EXPECT_EQ(maybeBuildTaskReminderAttachment(history, tasks, true), nullptr);
    EXPECT_EQ(asked, 0);
    history.append(turn());
    AttachmentPtr reminder = maybeBuildTaskReminderAttachment(history, tasks, true);
    ASSERT_NE(reminder, nullptr);
    EXPECT_EQ(textOf(reminder), buildTaskReminderText({}));
    EXPECT_TRUE(buildTaskReminderText({}).endsWith("Make sure that you NEVER mention this reminder to the user\n"));
    EXPECT_EQ(maybeBuildTaskReminderAttachment(history, tasks, false), nullptr);

    // The reminder restarts the first count but not the second: nine turns since the reminder, and
    // 10 + 9 = 19 without a task tool call. Nine is too few, so another turn is needed before the
    // next reminder.
    history.append(attachmentMessage(reminder));
    for (int i = 0; i < 9; ++i)
        history.append(turn());
    EXPECT_EQ(taskReminderTurnCounts(history), std::make_pair(9, 19));
    EXPECT_EQ(maybeBuildTaskReminderAttachment(history, tasks, true), nullptr);
    history.append(turn());
    EXPECT_NE(maybeBuildTaskReminderAttachment(history, tasks, true), nullptr);

    // A task tool call resets the second count, and the turn that makes the call isn't counted
    // itself.
    history.append(turn("TaskUpdate"));
    EXPECT_EQ(taskReminderTurnCounts(history).second, 0);
}

} // namespace
