/*
 * Feeds hand-written result maps to the agent tool cards and compares the resulting summaries,
 * lines and segments with the expected text. Each card is called directly, with no container or
 * running tool behind it. The expected strings are the English source texts, so a change of
 * wording in a card has to be made here as well.
 */
#include "app/state/tool_cards/agent_tool_cards.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Wraps data the way a successful call reports it, so the cards have to unwrap it first.
Json ok(Json data) { return Json{{"ok", true}, {"data", std::move(data)}}; }

TEST(AgentToolCards, TaskOutputAndStopSummaries)
{
    const TaskOutputToolCard output;
    // The "task" key exists but holds null, which must lead to the same card as a missing task.
    EXPECT_EQ(output.buildToolResultCard(ok(Json{{"retrieval_status", "not_ready"}, {"task", nullptr}}), false)->summary, "No task output available");
    // Whitespace alone counts as no output, and shows up as an info segment instead of an output
    // one.
    const auto shell = output.buildToolResultCard(ok(Json{{"retrieval_status", "success"}, {"task", Json{{"task_type", "local_bash"}, {"output", "  \n"}}}}), false);
    ASSERT_TRUE(shell->segments);
    EXPECT_EQ(shell->segments->at(0), (ToolResultSegment{ToolResultSegment::Kind::info, "(No output)"}));
    const auto agent = output.buildToolResultCard(
        ok(Json{{"retrieval_status", "success"}, {"task", Json{{"task_type", "local_agent"}, {"description", "scan"}, {"result", "a\nb"}}}}), false);
    EXPECT_EQ(agent->summary, "scan (2 lines)");
    // This task has no status of its own, so the timeout alone must produce the text.
    EXPECT_EQ(output.buildToolResultCard(ok(Json{{"retrieval_status", "timeout"}, {"task", Json{{"task_type", "local_agent"}}}}), false)->summary,
              QString::fromUtf8("Task is still running…"));

    const TaskStopToolCard stop;
    // Three lines, one more than the short form keeps. The first check therefore expects an
    // ellipsis and the verbose one the whole command.
    const Json stopped = ok(Json{{"success", true}, {"command", "make\nmake test\nmake install"}});
    EXPECT_EQ(stop.buildToolResultCard(stopped, false)->summary, QString::fromUtf8("make\nmake test… · stopped"));
    EXPECT_EQ(stop.buildToolResultCard(stopped, true)->summary, QString::fromUtf8("make\nmake test\nmake install · stopped"));
    EXPECT_EQ(stop.buildToolResultCard(ok(Json{{"success", false}, {"error", "notRunning"}, {"task_id", "b1"}}), false)->summary, "Task not found: b1");
}

TEST(AgentToolCards, PlanQuestionCronRecallAndAgent)
{
    const ExitPlanModeToolCard exit;
    const auto approved = exit.buildToolResultCard(ok(Json{{"plan", "# P"}, {"plan_file_path", "/s/plans/c1.md"}}), false);
    ASSERT_TRUE(approved->lines);
    ASSERT_EQ(approved->lines->size(), 3);
    EXPECT_EQ(approved->lines->at(1).path, "/s/plans/c1.md");
    EXPECT_TRUE(approved->lines->at(2).markdown);
    // A null plan leaves just the title line.
    EXPECT_EQ(exit.buildToolResultCard(ok(Json{{"plan", nullptr}}), false)->lines->size(), 1);
    // The card was built without a path getter, so the second line is the placeholder.
    EXPECT_EQ(exit.buildToolUseRejectedMessage(Json::object(), false)->lines->at(1).text, QStringLiteral("(no plan content)"));

    EXPECT_FALSE(AskUserQuestionToolCard().buildToolResultCard(ok(Json{{"answers", Json::object()}}), false));
    EXPECT_EQ(AskUserQuestionToolCard().buildToolResultCard(ok(Json{{"answers", Json{{"DB?", "SQLite"}}}}), false)->lines->at(1).text,
              QString::fromUtf8("· DB? → SQLite"));
    EXPECT_EQ(CronToolCard("CronCreate").buildToolResultCard(ok(Json{{"id", "0a1b2c3d"}, {"humanSchedule", "every 5 minutes"}, {"durable", false}}), false)->summary,
              "Scheduled 0a1b2c3d (every 5 minutes) (session-only)");
    // Just the number of entries matters, so a plain 1 can stand for a job.
    EXPECT_EQ(CronToolCard("CronList").buildToolResultCard(ok(Json{{"jobs", Json::array({1})}}), false)->summary, "Found 1 job");
    EXPECT_EQ(SessionSearchToolCard().buildToolResultCard(ok(Json{{"num_matches", 1}}), false)->summary, "Recalled 1 past message");
    EXPECT_EQ(AgentToolCard().buildToolResultCard(ok(Json{{"status", "async_launched"}, {"agentId", "a1"}}), false)->summary, "Agent launched: a1");
}

} // namespace
