/*
 * Runs the building of a conversation's tool registry against stubbed sources and a scripted model
 * server, then checks what the built registry offers. The fixture's sources, settings and
 * signed-in user are changed first and build() is called afterwards. Several tests compare tool
 * pointers, not names, because a stub can carry the name of a real tool. The later tests take a
 * finished registry further: into a subagent's copy, an agent run context and a
 * ConversationToolSet used on its own.
 */
#include "app/state/conversation/conversation_tool_registry.h"

#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "tests/support/conversation_fixture.h"
#include "skills/skill_registry.h"
#include "tool.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A tool of another subsystem, known by its name only.
class RegistryTool : public DataOnlyAiTool {
public:
    explicit RegistryTool(QString name) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }

protected:
    Task<Json> executeData(Json) override { co_return Json{{"ok", true}}; }

private:
    QString name_;
};

// Makes a new object for each name, repeated names included, so a list can hold two different
// tools called the same and tests can tell old from new by pointer.
QList<std::shared_ptr<AiTool>> named(const QStringList& names)
{
    QList<std::shared_ptr<AiTool>> out;
    for (const QString& n : names)
        out << std::make_shared<RegistryTool>(n);
    return out;
}

class ConversationToolRegistryTest : public ConversationFixture {
protected:
    // Waits for the provider's first data value. A failed build comes out as an exception from
    // this call, which the test without a user depends on.
    std::shared_ptr<ToolRegistry> build(const QString& id = QStringLiteral("c1"))
    {
        return runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    }
};

TEST_F(ConversationToolRegistryTest, DumpFollowsTheOrderAndMcpToolsFollowTheServersWithoutTakingOtherTools)
{
    // This stub answers to any name, so a core tool missing from the result was left out by the
    // registry and not by its source.
    sources->coreTool = [](const QString& name, const CoreToolContext&) -> std::shared_ptr<AiTool> {
        return std::make_shared<RegistryTool>(name);
    };
    // "Grep" is offered here as well as by the core stub. The expected list has it once, in second
    // place among the domain tools, and not again beside "Glob".
    sources->domainTools = [](const QString& domain, const QString&, const QStringList&) {
        return domain == u"general" ? named({"g_notes", "Grep"}) : QList<std::shared_ptr<AiTool>>();
    };
    // "Bash" as an MCP tool name collides with the core tool and must never displace it.
    sources->mcpTools->set(named({"mcp__a__x", "Bash", "mcp__a__x"}));

    std::shared_ptr<ToolRegistry> registry = build();
    // The order is part of what is checked: domain tools first, then core tools, then MCP tools.
    // "mcp__a__x" was given twice and shows up once, at the end.
    const QStringList expected{"g_notes", "Grep", "Skill", "AskUserQuestion", "EnterPlanMode", "ExitPlanMode", "list_mcp_resources",
                               "read_mcp_resource", "TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "CronCreate", "CronDelete",
                               "CronList", "Agent", "TaskOutput", "TaskStop", "SendMessage", "session_search_tool", "Glob", "Read",
                               "Write", "Edit", "Delete", "switch_project_tool", "update_user_settings", "install_plugin", "Bash",
                               "PowerShell", "WebFetch", "snip_tool", "mcp__a__x"};
    EXPECT_EQ(registry->toolNames(), expected);
    // A name check could not tell the two apart, since the MCP stub is called "Bash" too. The cast
    // succeeds just for the real BashTool.
    EXPECT_NE(dynamic_cast<BashTool*>(registry->lookup("Bash").get()), nullptr);

    // The held registry changes in place: gone servers' tools leave, new ones come last.
    sources->mcpTools->set(named({"mcp__b__y"}));
    // No rebuild happens between set() and these checks: the registry pointer taken before the
    // change is the one that must show it.
    EXPECT_FALSE(registry->lookup("mcp__a__x"));
    EXPECT_EQ(registry->toolNames().last(), "mcp__b__y");
    sources->mcpTools->set({});
    EXPECT_FALSE(registry->lookup("mcp__b__y"));
    // "Bash" was on the first MCP list, so clearing by name alone would take the core tool away
    // with the MCP ones. It has to outlast both changes of the list.
    EXPECT_NE(dynamic_cast<BashTool*>(registry->lookup("Bash").get()), nullptr);
    EXPECT_TRUE(registry->lookup("Grep"));
}

TEST_F(ConversationToolRegistryTest, ToolSearchAndLspNeedTheWorkbenchAndTheSwitch)
{
    sources->coreTool = [](const QString& name, const CoreToolContext&) -> std::shared_ptr<AiTool> {
        return std::make_shared<RegistryTool>(name);
    };
    struct Case {
        QString persona;
        bool lsp;
        bool offered;
    };
    // The first two cases each meet one condition and miss the other, so neither the persona nor
    // the switch is enough alone. Only the third meets both.
    for (const Case& k : {Case{"general", true, false}, Case{"dev", false, false}, Case{"dev", true, true}}) {
        settings.lspEnabled = k.lsp;
        // The tick gets a new value in each round, so that the build below works from the switch
        // just set and not from the round before.
        settingsTick.set(settingsTick.value() + 1);
        container->read(dodedovChatSessionActivePersonaIdProvider(QStringLiteral("c1")))->select(k.persona);
        std::shared_ptr<ToolRegistry> registry = build();
        EXPECT_EQ(bool(registry->lookup("ToolSearch")), k.offered) << k.persona.toStdString() << k.lsp;
        EXPECT_EQ(bool(registry->lookup("LSP")), k.offered);
    }
}

TEST_F(ConversationToolRegistryTest, NobodySignedInFailsTheBuild)
{
    // The user has to be gone before build() runs, because the build itself is what must fail.
    userId.reset();
    try {
        build();
        // FAIL returns from the test and throws nothing, so the catch below sees just what build()
        // threw.
        FAIL() << "built without a user";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), kNoUserForToolsMessage);
    }
}

TEST_F(ConversationToolRegistryTest, ASubagentCopyReadsForItselfAndKeepsNoFileHistory)
{
    std::shared_ptr<ToolRegistry> parent = build();
    const QString dir = FileToolsSandbox::projectDirPathSync("u1", "default-sandbox");
    QDir().mkpath(dir);
    const QString path = dir + "/notes.md";
    {
        // The inner block closes the file, and so writes it out, before a tool reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("alpha\n");
    }
    // Sends the input as JSON text through the registry's own dispatch, so the tools' checks on
    // earlier reads take part.
    auto call = [](ToolRegistry& r, const char* tool, const Json& input) {
        return runTask(r.dispatch(nullptr, QString::fromStdString(input.dump()), tool, "t1"), 20000).result;
    };
    const Json edit{{"file_path", path.toStdString()}, {"old_string", "alpha"}, {"new_string", "beta"}};
    // A missing "ok" counts as a failure here. Where a refusal is expected below, the default is
    // true instead, so a result without the field fails the test in both directions.
    ASSERT_EQ(call(*parent, "Read", Json{{"file_path", path.toStdString()}}).value("ok", false), true);

    std::shared_ptr<ToolRegistry> copy = isolateFileToolState(*parent);
    EXPECT_EQ(copy->toolNames(), parent->toolNames());
    // The copy replaces the file tools and shares the others: "Bash" is the same object in both
    // registries.
    EXPECT_EQ(copy->lookup("Bash"), parent->lookup("Bash"));
    // The parent has read the file but the copy has not, so the copy's edit is refused. After its
    // own Read, the same edit goes through.
    EXPECT_EQ(call(*copy, "Edit", edit).value("ok", true), false);
    ASSERT_EQ(call(*copy, "Read", Json{{"file_path", path.toStdString()}}).value("ok", false), true);
    EXPECT_EQ(call(*copy, "Edit", edit).value("ok", false), true);

    std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider(QStringLiteral("c1")));
    // The parent's read is still on record in the conversation's scope after the copy has read and
    // edited the same file.
    EXPECT_TRUE(scope->readFileState->get(path));
}

TEST_F(ConversationToolRegistryTest, TheFetchSummaryAsksTheConversationsModel)
{
    giveEndpoint("c1", server);
    // "c9" has a settled answer that holds no endpoint, which is different from one still loading.
    container->overrideWith(chatEndpointProvider("c9"), [](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(std::nullopt));
    });
    // The reply must be queued before the summariser runs, as the call below waits for it.
    server.enqueue(ModelTurn::reply({ModelStep::text({"A short summary."})}));
    EXPECT_EQ(runTask(webFetchSummariser(*container, "c1")("Summarise the page", nullptr)), "A short summary.");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].body.contains("Summarise the page"));
    try {
        runTask(webFetchSummariser(*container, "c9")("x", nullptr));
        FAIL() << "answered without a client";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), kNoSummariserClientMessage);
    }
}

TEST_F(ConversationToolRegistryTest, TheAgentToolNeedsAConversationAUserAndAModel)
{
    std::shared_ptr<ToolRegistry> tools = build();
    // The factory takes a function that returns the registry, not the registry itself.
    auto registry = [tools] { return tools; };
    const ResolvedProject project = sandboxProject("default-sandbox");
    container->overrideWith(chatEndpointProvider("c1"), [](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::loading());
    });
    // The factory call only makes a function. The checks run when that function is called, hence
    // the second pair of brackets.
    const auto failsWith = [&](const QString& id, const char* message) {
        try {
            agentRunContextFactory(*container, id, registry, project)();
            ADD_FAILURE() << "built for " << id.toStdString();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    failsWith("", kAgentNeedsConversationMessage);
    // A model endpoint that is still loading counts as none.
    failsWith("c1", kAgentNeedsClientMessage);
    giveEndpoint("c2", server);
    const SubagentRunContext run = agentRunContextFactory(*container, "c2", registry, project)();
    // The run gets an isolated copy of the parent's registry: the same names, a "Read" of its own,
    // and the shared "Bash".
    EXPECT_EQ(run.toolRegistry->toolNames(), tools->toolNames());
    EXPECT_NE(run.toolRegistry->lookup("Read"), tools->lookup("Read"));
    EXPECT_EQ(run.toolRegistry->lookup("Bash"), tools->lookup("Bash"));
}

TEST(AgentSkillListing, OnlySubagentsThatMayUseSkillsHearOfThem)
{
    SkillRegistry skills;
    auto s = std::make_shared<PromptCommand>();
    s->name = "greet";
    s->description = "Greets in French";
    s->loadedFrom = LoadedFrom::skills;
    skills.registerUser(s);
    // The tool list decides: without "Skill" in it the listing is empty, although the skill is
    // registered.
    EXPECT_TRUE(agentSkillListing(skills, {"Read", "Bash"}, CompositeMode::single, {"general"}).isEmpty());
    const QList<MessagePtr> listing = agentSkillListing(skills, {"Read", "Skill"}, CompositeMode::single, {"general"});
    ASSERT_EQ(listing.size(), 1);
    EXPECT_TRUE(listing[0]->content().value_or(QString()).contains("- greet: Greets in French"));
}

TEST(ConversationToolSet, DumpNamesEveryToolInOrder)
{
    ConversationToolSet set(std::make_shared<ToolRegistry>());
    // The first tool of a name wins, and the second is turned down with false instead of replacing
    // it.
    EXPECT_TRUE(set.safeRegister(std::make_shared<RegistryTool>("Read")));
    EXPECT_FALSE(set.safeRegister(std::make_shared<RegistryTool>("Read")));
    set.resyncMcpTools(named({"mcp__s__t"}));
    EXPECT_EQ(set.toolDump(), "[TOOL_DUMP] total=2: Read, mcp__s__t");
}

// A server that changed its tool (list_changed, a reconnect) has the new one in a conversation
// already open; the same tool again stays as it is.
TEST(ConversationToolSet, AChangedMcpToolReplacesTheOldOne)
{
    auto registry = std::make_shared<ToolRegistry>();
    ConversationToolSet set(registry);
    const QList<std::shared_ptr<AiTool>> first = named({"mcp__s__t", "mcp__s__u"});
    set.resyncMcpTools(first);
    // One new object under an old name, and one object passed again unchanged. Comparing pointers
    // below shows that the first was swapped and the second left alone.
    const QList<std::shared_ptr<AiTool>> changed{std::make_shared<RegistryTool>("mcp__s__t"), first[1]};
    set.resyncMcpTools(changed);
    EXPECT_EQ(registry->lookup("mcp__s__t"), changed[0]);
    EXPECT_EQ(registry->lookup("mcp__s__u"), first[1]);
    // Two tools, not three: the changed one took the place of the old one.
    EXPECT_EQ(registry->toolCount(), 2);
}

} // namespace
