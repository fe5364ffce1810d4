/*
 * Checks the plan reminder cadence, the order of the attachments for one model call, and the token
 * budget helpers. The cadence test feeds its own output back into the history as the turn loop
 * would, since that is where the builder finds its earlier reminders. The other tests use
 * callbacks over local state, so changing that state between calls changes what the same builder
 * returns.
 */
#include "query_engine/turn_context.h"

#include "query_engine/turn_token_budget.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Reduces attachments to their type names so that order can be compared as a list; plan reminders
// also show whether they are full or sparse.
QStringList types(const QList<AttachmentPtr>& list)
{
    QStringList out;
    for (const AttachmentPtr& a : list) {
        QString t = a->type();
        if (const auto* p = dynamic_cast<const PlanModeAttachment*>(a.get()))
            t += p->reminderType == PlanReminderType::full ? ":full" : ":sparse";
        out.append(t);
    }
    return out;
}

// Holds the state that the builder's callbacks read and clear. The callbacks capture this
// fixture's address, so it must stay in place while a builder made from it is in use.
struct PlanFixture {
    bool planMode = true;
    TurnContextBuilder::PlanModeFlags flags;
    QList<MessagePtr> history;

    TurnContextBuilder builder()
    {
        TurnContextBuilder::Options o;
        o.isPlanMode = [this] { return planMode; };
        o.planFilePath = [] { return std::optional<QString>("/plans/p.md"); };
        o.planFileExists = [](const QString&) { return true; };
        o.planModeFlags = [this] { return flags; };
        o.clearPlanModeExitFlag = [this] { flags.needsPlanModeExitAttachment = false; };
        o.clearHasExitedPlanMode = [this] { flags.hasExitedPlanMode = false; };
        return TurnContextBuilder(o);
    }
    // One iteration: what the loop would append, then the user's next prompt.
    QStringList iterate()
    {
        // A new builder on each iteration shows that the cadence depends only on the history and
        // the flags. The attachments go in before the prompt, so that prompt counts towards the
        // next reminder.
        const QList<AttachmentPtr> got = builder().buildPlanModeAttachments(history);
        for (const AttachmentPtr& a : got)
            history.append(std::make_shared<AttachmentMessage>(a));
        history.append(std::make_shared<UserMessage>("next"));
        return types(got);
    }
};

TEST(TurnContext, PlanRemindersFollowTheirCadence)
{
    PlanFixture f;
    QStringList seen;
    for (int i = 0; i < 26; ++i)
        seen.append(f.iterate().join(u'+'));
    // One reminder every five prompts; the first and then every fifth one is full.
    QStringList expected;
    // Reminders fall on iterations 0, 5, 10, 15, 20 and 25. The first and the sixth are full, the
    // four between are sparse.
    for (int i = 0; i < 26; ++i)
        expected.append(i % 5 ? QString() : (i % 25 == 0 ? "plan_mode:full" : "plan_mode:sparse"));
    EXPECT_EQ(seen, expected);

    // Leaving plan mode: one exit notice; the flag is cleared even when still in plan mode.
    f.flags.needsPlanModeExitAttachment = true;
    // Only two prompts follow the reminder of iteration 25, so nothing is due and the empty result
    // is down to plan mode still being on.
    f.history.append(std::make_shared<UserMessage>("x"));
    EXPECT_TRUE(f.builder().buildPlanModeAttachments(f.history).isEmpty());
    EXPECT_FALSE(f.flags.needsPlanModeExitAttachment);
    f.planMode = false;
    f.flags.needsPlanModeExitAttachment = true;
    EXPECT_EQ(f.iterate(), QStringList({"plan_mode_exit"}));
    // The first call cleared the flag, so the exit notice is not repeated.
    EXPECT_TRUE(f.iterate().isEmpty());

    // Coming back: re-entry first, and the count starts over after the exit notice.
    f.planMode = true;
    f.flags.hasExitedPlanMode = true;
    // The search for the last reminder passes over the exit notice and reaches the one from
    // iteration 25. Four prompts follow that one already, one too few; five more make nine.
    for (int i = 0; i < 5; ++i)
        f.history.append(std::make_shared<UserMessage>("more"));
    EXPECT_EQ(f.iterate(), QStringList({"plan_mode_reentry", "plan_mode:full"}));
    EXPECT_FALSE(f.flags.hasExitedPlanMode);
}

// Fixes the order of the attachments and the conditions that drop some of them. No plan mode
// callback is set, so no plan attachment appears.
TEST(TurnContext, AttachmentsOfAnIterationInOrder)
{
    TurnTokenBudget budget;
    budget.snapshotForTurn(500000, 1000);
    int diagnosticsAsked = 0;
    TurnContextBuilder::Options o;
    o.envSnapshotBuilder = [](const QList<MessagePtr>& history) {
        EnvSnapshot s;
        s.messages = history;
        s.workingDirectory = "/w";
        s.showsDevEnvironment = true;
        return s;
    };
    // Captured by reference in hasTool, so inserting Bash later takes effect without a new
    // builder.
    QSet<QString> tools = {"TaskUpdate"};
    o.hasTool = [&](const QString& n) { return tools.contains(n); };
    o.taskListProvider = [] { return QList<TaskSummary>{{"1", "pending", "Ship"}}; };
    o.outputTokenUsage = [&] { return budget.usageAttachment(1200); };
    o.lspDiagnostics = [&](QString) -> Task<QString> {
        ++diagnosticsAsked;
        co_return QStringLiteral("a.cpp:1: error");
    };
    o.conditionalRules = [](QString) -> Task<QStringList> { co_return QStringList{"rule one", "rule two"}; };
    TurnContextBuilder builder(o);

    QList<MessagePtr> history;
    // Ten text turns without a reminder or task tool use just reach the reminder threshold.
    for (int i = 0; i < 10; ++i)
        history.append(std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"t"}}));
    QList<AttachmentPtr> got = runTask(builder.buildAttachments(history));
    EXPECT_EQ(types(got), QStringList({"dev_environment", "runtime_context", "task_reminder", "output_token_usage",
                                       "nested_memory", "nested_memory"}));
    EXPECT_EQ(diagnosticsAsked, 0); // no Bash tool
    // The turn's share is 1,200 minus the 1,000 recorded at its start.
    EXPECT_EQ(normalizeAttachmentForApi(*got[3]), "Output tokens — turn: 200 / 500,000 · session: 1,200");

    tools.insert("Bash");
    budget.clear();
    got = runTask(builder.buildAttachments({}));
    // An empty history has no turns, so the task reminder goes; the cleared budget removes the
    // usage, and Bash brings in the diagnostics.
    EXPECT_EQ(types(got), QStringList({"dev_environment", "runtime_context", "diagnostics", "nested_memory", "nested_memory"}));
}

TEST(TurnContext, TokenBudgetParsingAndDecisions)
{
    // A number needs a unit, a plus sign directly after a letter does not count, and the first of
    // two targets wins.
    const QList<std::pair<QString, std::optional<qint64>>> prompts = {
        {"+500k fix the tests", 500000},   {"  +2M", 2000000},
        {"keep going +1.5m!", 1500000},    {"please use 2B tokens on this", 2000000000},
        {"spend 10k token", 10000},        {"+500 no unit", std::nullopt},
        {"a+5k", std::nullopt},            {"+1m then use 500k tokens", 1000000},
        {"数字 +3k", 3000},                 {"", std::nullopt},
    };
    for (const auto& [text, expected] : prompts)
        EXPECT_EQ(parseTokenBudget(text), expected) << text.toStdString();
    const QString both = "+1m then use 500k tokens";
    // The ranges are half-open: "+1m" takes up indexes 0 to 2 and gives {0, 3}.
    EXPECT_EQ(findTokenBudgetPositions(both), (QList<std::pair<qsizetype, qsizetype>>{{0, 3}, {9, 24}}));
    EXPECT_EQ(findTokenBudgetPositions("  +5k"), (QList<std::pair<qsizetype, qsizetype>>{{2, 5}}));

    BudgetTracker t;
    // 89,999 is shown as 90% after rounding, yet it is still below the 90,000 at which the turn
    // stops.
    TokenBudgetCheck c = checkTokenBudget(t, 100000, 89999);
    EXPECT_TRUE(c.shouldContinue());
    EXPECT_EQ(c.message, "Stopped at 90% of token target (89,999 / 100,000). Keep working — do not summarize.");
    c = checkTokenBudget(t, 100000, 90000);
    EXPECT_FALSE(c.shouldContinue());
    ASSERT_TRUE(c.completion);
    EXPECT_EQ(c.completion->continuationCount, 1);
    BudgetTracker fresh;
    // A completion is reported only after a continuation; a fresh tracker already past the limit
    // stops without one.
    EXPECT_FALSE(checkTokenBudget(fresh, 100000, 95000).completion);
    EXPECT_FALSE(checkTokenBudget(fresh, 0, 5).shouldContinue());
    EXPECT_FALSE(checkTokenBudget(fresh, std::nullopt, 5).shouldContinue());

    // Three continuations, then two small gains in a row: diminishing returns far below 90 %.
    BudgetTracker slow;
    for (qint64 tokens : {1000, 5000, 9000})
        EXPECT_TRUE(checkTokenBudget(slow, 1000000, tokens).shouldContinue());
    EXPECT_TRUE(checkTokenBudget(slow, 1000000, 9100).shouldContinue()); // last gain was still large
    // The gains are 4,000, then 100, then 100, so this is the second small one in a row.
    c = checkTokenBudget(slow, 1000000, 9200);
    ASSERT_TRUE(c.completion);
    EXPECT_TRUE(c.completion->diminishingReturns);

    // A target stays for later turns, a new one replaces it, and it can be cleared.
    TurnTokenBudget budget;
    budget.snapshotForTurn(50000, 0);
    // No new target keeps 50,000 but moves the turn's start to 100, hence 160 - 100 = 60 below.
    budget.snapshotForTurn(std::nullopt, 100);
    EXPECT_EQ(budget.currentTurnTokenBudget(), 50000);
    EXPECT_EQ(budget.turnOutputTokens(160), 60);
    const auto decision = budget.check(60);
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->nudge);
    EXPECT_EQ(decision->logLine, "  token budget continuation #1: 0% (60 / 50000)");
    budget.snapshotForTurn(0, 200);
    EXPECT_EQ(budget.currentTurnTokenBudget(), std::nullopt);
    EXPECT_FALSE(budget.check(10));
    budget.snapshotForTurn(7000, 0);
    budget.clear();
    EXPECT_EQ(budget.usageAttachment(10), nullptr);
}

} // namespace
