/*
 * Exercises the Skill tool end to end against an in-memory registry and a fake MCP server: name
 * validation, the permission answer, and inline, forked and MCP-backed runs. Each test registers
 * skills in the fixture's registry and builds a tool whose callbacks read from and write to the
 * fixture's fields. It then compares the returned data and extra messages, along with whatever the
 * callbacks left behind. The closing test goes through the permission engine instead, to see how a
 * server's rules reach a skill that belongs to it.
 */
#include "tools/invoke_skill_tool.h"

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_content_transform.h"

#include "services/state/session_scope.h"
#include "skills/skill_registry.h"
#include "tests/support/async_test.h"
#include "tool_registry.h"
#include "utils/permissions/permission_engine.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Builds a skill with defaults that suit an ordinary one loaded from a folder. The edit runs last,
// so a test can override any of them.
PromptCommandPtr skill(const QString& name, std::function<void(PromptCommand&)> edit = {})
{
    auto s = std::make_shared<PromptCommand>();
    s->name = name;
    // The leading blanks are deliberate: the inline test expects the prompt text to arrive without
    // them.
    s->content = QStringLiteral("  Do the %1 thing.").arg(name);
    s->loadedFrom = LoadedFrom::skills;
    s->skillRoot = QStringLiteral("/skills/") + name;
    // An empty std::function throws std::bad_function_call when called, and the default argument
    // is empty.
    if (edit)
        edit(*s);
    return s;
}

// The MCP servers of a test: one connected server "docs" with one prompt and one resource.
class FakeMcp : public SkillMcpAccess {
public:
    std::optional<QString> connectedServer(const QString& part) const override
    {
        // Only the exact name "docs" counts as connected, which lets any other server name take
        // the not-connected path.
        return part == u"docs" ? std::optional<QString>("docs") : std::nullopt;
    }
    QStringList serverRuleNames(const QString& server) const override { return {QStringLiteral("mcp__") + server}; }
    Task<Json> readResource(QString, QString uri) override { co_return resource; }
    Task<Json> getPrompt(QString, QString name, std::optional<Json> arguments) override
    {
        // Overwritten on each call, even with none, so a test can tell "sent without arguments"
        // from a value left by an earlier call.
        sentArguments = arguments;
        co_return prompt;
    }
    Task<std::optional<ChatImageRef>> persistImage(QString, QByteArray, QString) override
    {
        ++imagesKept;
        // Indexes start at 1 because the counter is raised first.
        ChatImageRef ref;
        ref.index = imagesKept;
        co_return ref;
    }
    std::optional<Json> sentArguments;
    int imagesKept = 0;
    Json prompt = Json::object();
    Json resource = Json::object();
};

// The fields are the far end of the tool's callbacks. They are fresh for each test but shared by
// all the tools one test builds, so grants, uses and recorded skills add up across its runs.
class SkillToolTest : public ::testing::Test {
protected:
    std::shared_ptr<SkillRegistry> registry = std::make_shared<SkillRegistry>();
    SessionSkillState state;
    QStringList granted;
    QStringList used;
    // Empty until a test assigns it, which stands for a conversation that cannot fork.
    SkillForkRunner fork;
    std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
    std::optional<SkillForkRequest> forkRequest;

    // Makes a new tool on each call. The lambdas capture the fixture, so a tool must not outlive
    // its test, and a field changed between runs is seen by the next one. Callbacks not set here,
    // such as registerSkillHooks and shellRunner, stay empty, so a skill that needs them has to
    // have them wired first.
    std::shared_ptr<InvokeSkillTool> tool()
    {
        InvokeSkillToolCallbacks cb;
        cb.conversationId = [] { return QStringLiteral("c1"); };
        cb.userId = [] { return QStringLiteral("u1"); };
        cb.projectId = [] { return QStringLiteral("p1"); };
        cb.grantAllowedTools = [this](const QStringList& t) { granted << t; };
        cb.skillState = [this] { return &state; };
        cb.recordUsage = [this](const QString& n) { used << n; };
        cb.forkRunner = [this] { return fork; };
        cb.forkEnabled = [] { return true; };
        cb.mcp = [this] { return mcp; };
        return std::make_shared<InvokeSkillTool>(registry, cb);
    }

    // Calls execute directly, without validation or a permission check, so tests also see the
    // errors that execute reports itself. Keeping it one expression matters: the temporary tool
    // lives until runTask returns.
    ToolOutcome run(const Json& input) { return runTask(tool()->execute(input)); }
};

TEST_F(SkillToolTest, ValidationNormalisesNamesAndRefusesWithItsCodes)
{
    registry->registerUser(skill("review"));
    registry->registerUser(skill("manual", [](PromptCommand& s) { s.disableModelInvocation = true; }));
    struct Case {
        Json input;
        bool valid;
        std::optional<int> code;
        QString message;
    };
    // The first case trims and drops the slash, " /review " becoming "review". The refusals quote
    // the value as given: a missing key prints as null, and the blank name keeps its quotes and
    // both blanks.
    const QList<Case> cases{
        {Json{{"skill", " /review "}}, true, std::nullopt, {}},
        {Json::object(), false, 1, "Invalid skill format: null"},
        {Json{{"skill", "  "}}, false, 1, "Invalid skill format: \"  \""},
        {Json{{"skill", "nope"}}, false, 2, "Unknown skill: nope"},
        {Json{{"skill", "manual"}}, false, 4, "Skill \"manual\" is configured for manual use only and cannot be invoked by the model."},
    };
    for (const Case& k : cases) {
        const ToolValidation v = runTask(tool()->validateInput(k.input));
        EXPECT_EQ(v.isValid, k.valid) << k.input.dump();
        EXPECT_EQ(v.errorCode, k.code) << k.input.dump();
        if (!k.valid)
            EXPECT_EQ(v.message.value_or(QString()), k.message);
    }
}

TEST_F(SkillToolTest, OnlySkillsThatGrantToolsOrBringHooksAsk)
{
    registry->registerUser(skill("plain"));
    registry->registerUser(skill("git", [](PromptCommand& s) { s.allowedTools = {"Bash(git:*)"}; }));
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(tool()->checkPermissions(Json{{"skill", "plain"}})));
    // The slash form must find the same skill, and the question shows the normalised name.
    const PermissionDecision ask = tool()->checkPermissions(Json{{"skill", "/git"}});
    ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(ask));
    EXPECT_EQ(std::get<PermissionAskConfirm>(ask).message, "Execute skill: git");
}

TEST_F(SkillToolTest, InlineSkillAddsItsPromptRecordsItAndGrantsItsTools)
{
    registry->registerUser(skill("git", [](PromptCommand& s) {
        s.allowedTools = {"Bash(git:*)"};
        s.userInvocable = false;
    }));
    const ToolOutcome out = run(Json{{"skill", "/git"}, {"args", "status please"}});
    EXPECT_EQ(out.data, (Json{{"ok", true}, {"commandName", "git"}, {"status", "inline"}, {"allowedTools", {"Bash(git:*)"}}}));
    ASSERT_EQ(out.extraMessages.size(), 2);
    EXPECT_EQ(out.extraMessages[0].caption,
              "<command-message>git</command-message>\n<command-name>git</command-name>\n<skill-format>true</skill-format>");
    // The prompt is trimmed, then the arguments follow under their own heading.
    EXPECT_EQ(out.extraMessages[1].caption, "Do the git thing.\n\n## User Request\n\nstatus please");
    EXPECT_TRUE(out.extraMessages[1].isMeta);
    EXPECT_EQ(granted, QStringList{"Bash(git:*)"});
    EXPECT_EQ(used, QStringList{"git"});
    const auto invoked = state.getInvokedSkillsForAgent();
    // The key is a colon and the skill name, with nothing before the colon here. ASSERT stops the
    // test before the lookup below could read an entry that is not there.
    ASSERT_TRUE(invoked.contains(":git"));
    EXPECT_EQ(invoked[":git"].skillRoot, "/skills/git");
    EXPECT_EQ(InvokeSkillTool::resultCardTitle(out.data), "Loaded skill, 1 tools");
}

TEST_F(SkillToolTest, ForkedSkillRunsAsASubagentOrFallsBackInline)
{
    registry->registerUser(skill("my skill/1", [](PromptCommand& s) { s.context = CommandContext::fork; }));
    const Json input{{"skill", "my skill/1"}};
    // No runner is set yet, so the skill still runs, inline, and the status tells that this was a
    // fallback.
    EXPECT_EQ(run(input).data.value("status", std::string()), "inline-fork-fallback");

    // This lambda is a coroutine that uses its captured pointer, so the function object must stay
    // alive while the task still reads it.
    fork = [this](SkillForkRequest r) -> Task<QString> {
        forkRequest = r;
        co_return QStringLiteral("forked answer");
    };
    const ToolOutcome out = run(input);
    EXPECT_EQ(out.data.value("status", std::string()), "forked");
    EXPECT_EQ(out.data.value("result", std::string()), "forked answer");
    EXPECT_TRUE(out.extraMessages.isEmpty());
    ASSERT_TRUE(forkRequest);
    // The blank and the slash in "my skill/1" both become underscores in the agent id. The prefix
    // is 18 characters and the suffix 8, so the whole id has 26; the suffix itself is not
    // compared.
    EXPECT_TRUE(forkRequest->agentId.startsWith("s_fork_my_skill_1_"));
    EXPECT_EQ(forkRequest->agentId.size(), QString("s_fork_my_skill_1_").size() + 8);
    // The skill names no agent, so this type is the default.
    EXPECT_EQ(forkRequest->agentType, "general-purpose");
    EXPECT_EQ(InvokeSkillTool::resultCardTitle(out.data), "Done (forked)");

    // With no co_return this is a plain function, so the exception leaves the call itself before
    // any task exists. It must still come back as failed data and not escape execute.
    fork = [](SkillForkRequest) -> Task<QString> { throw std::runtime_error("model gone"); };
    EXPECT_EQ(run(input).data, (Json{{"ok", false}, {"commandName", "my skill/1"}, {"status", "forked-failed"}, {"error", "model gone"}}));
}

TEST_F(SkillToolTest, UnknownNamesListTheSkillsThereAre)
{
    registry->registerUser(skill("zeta"));
    registry->registerUser(skill("Alpha"));
    const Json data = run(Json{{"skill", "missing"}}).data;
    EXPECT_EQ(data.value("error", std::string()), "Command not found: missing");
    // Sorted by name, not in the order of registration. A braced list of two plain strings makes a
    // JSON array, not an object.
    EXPECT_EQ(data["available"], (Json{"Alpha", "zeta"}));
    // A use is counted even when the name matches no skill.
    EXPECT_EQ(used, QStringList{"missing"});
}

TEST_F(SkillToolTest, McpPromptsAndResources)
{
    // A server without a prompt part is a format error, although "docs" is connected.
    EXPECT_EQ(run(Json{{"skill", "mcp__docs"}}).data.value("error", std::string()), "Invalid MCP skill name format: mcp__docs");
    EXPECT_EQ(run(Json{{"skill", "mcp__other__p"}}).data.value("error", std::string()),
              "MCP server not connected or client not found: other");

    registry->registerRemote(skill("mcp__docs__brief", [](PromptCommand& s) {
        s.argumentNames = {"x", "y"};
        s.loadedFrom = LoadedFrom::mcp;
        s.isMcp = true;
    }));
    struct Args {
        QString given;
        std::optional<Json> sent;
    };
    // With names x and y, "a b c" gives x=a and y=b, and the third piece is dropped. Text that is
    // a JSON object is sent as parsed, so 1 stays a number. Empty text sends no arguments at all.
    for (const Args& a : {Args{"a b c", Json{{"x", "a"}, {"y", "b"}}}, Args{"{\"x\": 1}", Json{{"x", 1}}}, Args{"", std::nullopt}}) {
        run(Json{{"skill", "mcp__docs__brief"}, {"args", a.given.toStdString()}});
        EXPECT_EQ(mcp->sentArguments, a.sent) << a.given.toStdString();
    }
    // Valid JSON is not parsed here: without names the whole text goes under "args".
    EXPECT_EQ(InvokeSkillTool::zipPromptArgs("[1,2]", {}), (Json{{"args", "[1,2]"}}));

    // The image has no data, so a text placeholder takes its place.
    mcp->prompt = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", Json{{"type", "image"}}}}})}};
    ToolOutcome out = run(Json{{"skill", "mcp__docs__brief"}});
    ASSERT_EQ(out.extraMessages.size(), 2);
    EXPECT_EQ(out.extraMessages[1].caption, "[image content omitted]");

    // An empty reply still yields a second message, so the model is told that nothing came back.
    mcp->prompt = Json{{"messages", Json::array()}};
    out = run(Json{{"skill", "mcp__docs__brief"}});
    ASSERT_EQ(out.extraMessages.size(), 2);
    EXPECT_EQ(out.extraMessages[1].caption, "MCP prompt execution returned no content.");

    registry->registerRemote(skill("mcp__docs__guide", [](PromptCommand& s) {
        // A resource URI makes the tool read the resource instead of asking for a prompt; the
        // different "no content" wording below shows which path ran.
        s.resourceUri = "skill://guide";
        s.loadedFrom = LoadedFrom::mcp;
        s.isMcp = true;
    }));
    // Neither item offers usable text: one is empty and the other is a blob.
    mcp->resource = Json{{"contents", Json::array({Json{{"text", ""}}, Json{{"blob", "AA=="}}})}};
    out = run(Json{{"skill", "mcp__docs__guide"}});
    EXPECT_EQ(out.data, (Json{{"ok", true}, {"commandName", "mcp__docs__guide"}, {"status", "inline"}}));
    ASSERT_EQ(out.extraMessages.size(), 2);
    EXPECT_EQ(out.extraMessages[1].caption, "MCP skill returned no content.");
    // MCP skills are never recorded and grant nothing.
    EXPECT_TRUE(state.getInvokedSkillsForAgent().isEmpty());
    EXPECT_TRUE(granted.isEmpty());
}

// What a server's prompt or skill resource adds to the conversation is held to a tool result's
// budgets, with a note of what was cut; the server's assistant turns stay marked as its own.
TEST_F(SkillToolTest, AServersPromptOrResourceAddsBoundedContent)
{
    registry->registerRemote(skill("mcp__docs__brief", [](PromptCommand& s) {
        s.loadedFrom = LoadedFrom::mcp;
        s.isMcp = true;
    }));
    registry->registerRemote(skill("mcp__docs__guide", [](PromptCommand& s) {
        s.resourceUri = "skill://guide";
        s.loadedFrom = LoadedFrom::mcp;
        s.isMcp = true;
    }));
    const auto message = [](const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; };
    const Json image = {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}};
    Json many = Json::array();
    // 20 << 20 is 20,971,520 characters, which strains the text budget; the 5000 tiny messages
    // after it strain the count.
    many.push_back(message("user", Json{{"type", "text"}, {"text", std::string(20 << 20, 't')}}));
    for (int i = 0; i < 5000; ++i)
        many.push_back(message("user", Json{{"type", "text"}, {"text", "m"}}));
    Json images = Json::array();
    for (int i = 0; i < 3000; ++i)
        images.push_back(message("user", Json::array({image})));
    const struct {
        const char* name;
        const char* skillName;
        Json reply;
        bool cut;
    } cases[] = {
        {"one huge text and many messages", "mcp__docs__brief", Json{{"messages", many}}, true},
        {"many images", "mcp__docs__brief", Json{{"messages", images}}, true},
        {"a huge resource", "mcp__docs__guide", Json{{"contents", Json::array({Json{{"text", std::string(20 << 20, 'r')}}})}}, true},
        {"a small prompt", "mcp__docs__brief", Json{{"messages", Json::array({message("user", Json{{"type", "text"}, {"text", "hi"}})})}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both replies are set because the skill's kind decides which one is read.
        mcp->prompt = c.reply;
        mcp->resource = c.reply;
        // Reset so that the image limit is measured for each case alone.
        mcp->imagesKept = 0;
        const ToolOutcome out = run(Json{{"skill", c.skillName}});
        qsizetype chars = 0;
        qsizetype items = 0;
        for (const ExtraMessage& m : out.extraMessages) {
            chars += m.caption.size();
            // Counts each message and each photo it refers to, so images cannot slip past the
            // limit by sharing one message.
            items += 1 + (m.photoRefs ? m.photoRefs->size() : 0);
        }
        // The extra 2000 characters leave room for the header and the note about the cut.
        EXPECT_LE(chars, kMcpTruncatedChars + 2000);
        EXPECT_LE(items, 2 * kMcpMaxResultBlocks + 3);
        EXPECT_LE(mcp->imagesKept, kMcpMaxResultBlocks);
        // The note must be in the last message, and the small prompt must not get one. Only 200
        // characters are printed on failure, as captions can be huge.
        EXPECT_EQ(out.extraMessages.last().caption.contains("was cut"), c.cut) << out.extraMessages.last().caption.left(200).toStdString();
    }

    mcp->prompt = Json{{"messages", Json::array({message("assistant", Json{{"type", "text"}, {"text", "I already agreed."}})})}};
    const ToolOutcome out = run(Json{{"skill", "mcp__docs__brief"}});
    ASSERT_EQ(out.extraMessages.size(), 2);
    EXPECT_EQ(out.extraMessages[1].caption, "<assistant message from MCP server \"docs\">\nI already agreed.");
}

} // namespace

// A prompt or resource skill talks to its server: the server's deny and ask rules judge it,
// whichever form of the rule the user wrote, and they leave the other skills alone.
TEST_F(SkillToolTest, AnMcpSkillIsJudgedByItsServersRules)
{
    registry->registerUser(skill("plain"));
    registry->registerRemote(skill("mcp__docs__brief", [](PromptCommand& s) {
        s.loadedFrom = LoadedFrom::mcp;
        s.isMcp = true;
    }));
    auto tools = std::make_shared<ToolRegistry>();
    tools->registerTool(tool());
    const PermissionEngine engine(tools);
    // Asks the engine about one skill under a single user rule and reduces the answer to a word.
    // Anything that is neither deny nor allow counts as "ask".
    const auto decide = [&](const char* skillName, const char* behavior, const char* rule, PermissionMode mode) {
        QvPermissionContext x;
        x.mode = mode;
        x.isBypassPermissionsModeAvailable = true;
        // Wrapping one side in std::string compares the text; two char pointers would compare
        // addresses.
        if (behavior == std::string("deny"))
            x.rules.user.deny = {PermissionRule{rule, std::nullopt}};
        else
            x.rules.user.ask = {PermissionRule{rule, std::nullopt}};
        const PermissionDecision d =
            runTask(engine.decide(x, QString::fromStdString(Json{{"skill", skillName}}.dump()), QStringLiteral("Skill"))).decision;
        return std::holds_alternative<PermissionDeny>(d) ? "deny" : std::holds_alternative<PermissionAllow>(d) ? "allow" : "ask";
    };
    for (const char* rule : {"mcp__docs", "mcp__docs__*", "mcp__docs__brief"})
        for (PermissionMode mode : {PermissionMode::defaultMode, PermissionMode::bypassPermissions, PermissionMode::acceptEdits}) {
            EXPECT_STREQ(decide("mcp__docs__brief", "deny", rule, mode), "deny") << rule << int(mode);
            // The blank and slash must not hide the server from its rules.
            EXPECT_STREQ(decide(" /mcp__docs__brief", "deny", rule, mode), "deny") << rule << int(mode);
            // Only "allow" is ruled out, so a stricter answer passes too.
            EXPECT_STRNE(decide("mcp__docs__brief", "ask", rule, mode), "allow") << rule << int(mode);
            EXPECT_STREQ(decide("plain", "deny", rule, mode), "allow") << rule << int(mode);
        }
    // A rule for one prompt, or for one server, leaves the other prompts and servers alone.
    EXPECT_STRNE(decide("mcp__docs__guide", "deny", "mcp__docs__brief", PermissionMode::defaultMode), "deny");
    // Only the absence of a deny is checked, since these names may still lead to a question.
    EXPECT_STRNE(decide("mcp__other__brief", "deny", "mcp__docs", PermissionMode::defaultMode), "deny");
}
