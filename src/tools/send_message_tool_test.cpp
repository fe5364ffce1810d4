/*
 * Runs the message tool against a real TaskRegistry that holds a local agent still open to
 * messages, a finished one and a shell task. The name resolver knows one name, and the resume
 * source returns null, so the finished agent takes the unavailable branch and no runner is
 * started. The rest covers argument errors and the text helpers.
 */
#include "tools/send_message_tool.h"

#include "agents/subagent_definitions.h"
#include "tasks/local_agent/agent_resume.h"
#include "tasks/local_agent/local_agent_lifecycle.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(SendMessageTool, QueuesToRunningAgentsAndExplainsWhatItCannotReach)
{
    TaskRegistry tasks(QStringLiteral("conv-1"));
    const SubagentDefinition gp = *buildDefaultSubagentRegistry().find(QStringLiteral("general-purpose"));
    // Registered directly and not completed, which is enough to receive messages: the tool asks
    // only that the status is not terminal.
    auto pending = newLocalAgentTaskState(gp, QStringLiteral("d"), true, {}, {}, QStringLiteral("a-pending"));
    tasks.registerTask(pending);
    auto done = newLocalAgentTaskState(gp, QStringLiteral("d"), true, {}, {}, QStringLiteral("a-done"));
    registerAsyncAgent(&tasks, done);
    completeAgentTask(&tasks, AgentToolResult{}, QStringLiteral("a-done"));
    // Being completed, this task would reach the resume branch if its type were not tested first;
    // to_not_found below shows that order.
    auto shell = std::make_shared<TaskStateBase>(QStringLiteral("s"), QStringLiteral("b-shell"), QString(), std::nullopt, TaskType::localBash);
    shell->status = TaskStatus::completed;
    tasks.registerTask(shell);

    // The registry is captured by reference, so it has to outlive the tool.
    SendMessageTool tool({[&] { return &tasks; },
                          [](const QString& name) { return name == u"helper" ? std::optional<QString>(QStringLiteral("a-pending")) : std::nullopt; },
                          [](const QString&) { return std::shared_ptr<const AgentResumeDeps>(); }});
    const auto send = [&](Json input) { return test::runTask(tool.execute(std::move(input))).data; };

    const Json queued = send(Json{{"to", "helper"}, {"message", "héllo 👋"}, {"summary", "greet"}});
    // The length counts UTF-16 units: five letters, a space and two units for the emoji make 8.
    EXPECT_EQ(queued, (Json{{"success", true}, {"to", "helper"}, {"agentId", "a-pending"}, {"summary", "greet"}, {"message_length", 8}}));
    EXPECT_EQ(pending->pendingMessages, QStringList{QStringLiteral("héllo 👋")});
    EXPECT_TRUE(send(Json{{"to", "a-pending"}, {"message", "x"}})["summary"].is_null());

    // An id that exists but belongs to a shell task gets the same answer as one nobody registered.
    EXPECT_EQ(send(Json{{"to", "b-shell"}, {"message", "x"}}).value("error", ""), "to_not_found");
    EXPECT_EQ(send(Json{{"to", "nobody"}, {"message", "x"}}).value("error", ""), "to_not_found");
    const Json finished = send(Json{{"to", "a-done"}, {"message", "x"}});
    EXPECT_EQ(finished.value("error", ""), "resume_unavailable");
    EXPECT_EQ(finished.value("status", ""), "completed");
    EXPECT_EQ(SendMessageTool::resultCardTitle(finished), QStringLiteral("Failed"));
    EXPECT_EQ(SendMessageTool::resultCardTitle(queued), QStringLiteral("Sent"));

    // Missing arguments are argument errors, not result maps.
    const auto missing = test::failureOf<ToolArgumentError>(tool.execute(Json{{"message", "x"}}));
    // Asserted, not expected, because the next line dereferences it.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), QStringLiteral("`to` is required"));
    const auto empty = test::failureOf<ToolArgumentError>(tool.execute(Json{{"to", "helper"}, {"message", ""}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message(), QStringLiteral("`message` is required"));

    // One character past the limit, the shortest summary that gets cut.
    const QString summary41 = QString(41, QLatin1Char('s'));
    EXPECT_EQ(tool.renderToolUseMessage(Json{{"to", "helper"}, {"summary", summary41.toStdString()}}, false),
              QStringLiteral("to: helper, msg: ") + QString(40, QLatin1Char('s')) + QStringLiteral("…"));
    EXPECT_EQ(tool.renderToolUseMessage(Json::object(), false), QString());
    EXPECT_EQ(tool.toAutoClassifierInput(Json{{"to", "helper"}, {"message", "go"}}), QStringLiteral("to helper: go"));
    // Without a message there is nullopt, not a sentence with an empty end.
    EXPECT_EQ(tool.toAutoClassifierInput(Json{{"to", "helper"}}), std::nullopt);
}

} // namespace
} // namespace tallisk
