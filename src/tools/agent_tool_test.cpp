#include "tools/agent_tool.h"

#include "agents/subagent_definitions.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/tool_call.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "tools/task_output_tools.h"
#include "utils/async/completer.h"

#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A tool of a given name that is read-only or writes.
class StubTool : public DataOnlyAiTool {
public:
    StubTool(QString name, bool readOnly) : name_(std::move(name)), readOnly_(readOnly) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return readOnly_; }

protected:
    Task<Json> executeData(Json) override { co_return Json::object(); }

private:
    QString name_;
    bool readOnly_;
};

class AgentToolTest : public ::testing::Test {
protected:
    AgentToolTest()
    {
        FileToolsSandbox::warmAppDataRoot();
        tools->registerTool(std::make_shared<StubTool>("Read", true));
        tools->registerTool(std::make_shared<StubTool>("Grep", true));
        tools->registerTool(std::make_shared<StubTool>("Write", false));
        AgentToolDeps deps;
        deps.definitions = [] { return buildDefaultSubagentRegistry(); };
        deps.tasks = [this] { return tasks; };
        deps.tools = [this] { return tools; };
        deps.userId = [] { return QStringLiteral("u1"); };
        deps.permissionContext = [this] { return context; };
        deps.run = [this](SubagentRunRequest r) -> Task<QString> {
            requests << r;
            if (gate)
                co_await gate->future();
            if (fail)
                throw std::runtime_error("model went away");
            co_return QStringLiteral("Found 3 call sites.");
        };
        agent = std::make_shared<AgentTool>(deps);
        registry.registerTool(agent);
        registry.registerTool(std::make_shared<TaskOutputTool>([this] { return tasks; }, [] { return QStringLiteral("u1"); },
                                                               agentToolTaskFields));
    }
    ~AgentToolTest() override { FileToolsSandbox::resetForTests(); }

    Json call(const QString& tool, const Json& input) { return test::callTool(registry, tool, input); }

    test::TempAppRoot appRoot;
    std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>(QStringLiteral("s1"));
    std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
    QvPermissionContext context;
    QList<SubagentRunRequest> requests;
    std::shared_ptr<Completer<void>> gate;
    bool fail = false;
    std::shared_ptr<AgentTool> agent;
    ToolRegistry registry;
};

TEST_F(AgentToolTest, ForegroundRunAnswersWithTheSubagentText)
{
    const Json r = call("Agent", Json{{"description", " find callers "}, {"prompt", " Find every caller "}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const Json& d = r["data"];
    EXPECT_EQ(d["status"], "completed");
    EXPECT_EQ(d["agent_type"], "general-purpose");
    EXPECT_EQ(d["content"][0]["text"], "Found 3 call sites.");
    EXPECT_TRUE(jsonString(d["content"][1], "text").startsWith("agentId: " + jsonString(d, "agent_id")));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].prompt, "Find every caller");
    EXPECT_EQ(tasks->get(jsonString(d, "agent_id"))->status, TaskStatus::completed);

    fail = true;
    EXPECT_FALSE(call("Agent", Json{{"description", "x"}, {"prompt", "y"}}).value("ok", true));
}

TEST_F(AgentToolTest, BackgroundRunIsReadBackAlsoAfterEviction)
{
    gate = std::make_shared<Completer<void>>();
    const Json launched = call("Agent", Json{{"description", "scan"}, {"prompt", "Scan"}, {"run_in_background", true}});
    ASSERT_EQ(launched["data"]["status"], "async_launched") << launched.dump();
    const QString id = jsonString(launched["data"], "agentId");
    EXPECT_EQ(launched["data"]["canReadOutputFile"], true);
    EXPECT_EQ(call("TaskOutput", Json{{"task_id", id}, {"block", false}})["data"]["retrieval_status"], "timeout");

    QTimer::singleShot(200, [this] { gate->complete(); });
    const Json waited = call("TaskOutput", Json{{"task_id", id}, {"timeout", 5000}})["data"];
    EXPECT_EQ(waited["retrieval_status"], "success");
    EXPECT_EQ(waited["task"]["result"], "Found 3 call sites.");
    EXPECT_EQ(waited["task"]["prompt"], "Scan");

    tasks->evictTask(id);
    ASSERT_FALSE(tasks->get(id));
    const Json disk = call("TaskOutput", Json{{"task_id", id}})["data"];
    EXPECT_EQ(disk["task"]["task_type"], "local_agent");
    EXPECT_EQ(disk["task"]["result"], "Found 3 call sites.");
}

TEST_F(AgentToolTest, ValidationRulesAndReadOnlyFollowTheSubagentsTools)
{
    struct Case {
        Json input;
        const char* message;
    };
    context.rules.session.deny.push_back(PermissionRule{"Agent", "Explore"});
    const Case cases[] = {
        {Json{{"description", " "}, {"prompt", "p"}}, "`description` is required (3-5 words)."},
        {Json{{"description", "d"}, {"prompt", ""}}, "`prompt` is required — describe what the subagent should do."},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "Explore"}}, "Agent type 'Explore' has been denied by permission rules."},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "nope"}}, "subagent_type 'nope' not found. Available: "},
    };
    for (const Case& c : cases) {
        const ToolValidation v = test::runTask(agent->validateInput(c.input));
        EXPECT_TRUE(v.message.value_or(QString()).startsWith(QString::fromUtf8(c.message))) << v.message.value_or(QString()).toStdString();
    }
    EXPECT_TRUE(test::runTask(agent->validateInput(Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", ""}})).isValid);

    // general-purpose gets every tool, Write included.
    EXPECT_FALSE(agent->isReadOnlyCall(Json{{"description", "d"}, {"prompt", "p"}}));
    tools->unregisterTool("Write");
    EXPECT_TRUE(agent->isReadOnlyCall(Json{{"description", "d"}, {"prompt", "p"}}));
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(agent->checkPermissionsWithContext(Json::object(), true, PermissionMode::plan)));
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(agent->checkPermissionsWithContext(Json::object(), false, PermissionMode::plan)));
}

} // namespace
