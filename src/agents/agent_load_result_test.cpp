/*
 * Checks which definition wins when several sources declare the same agent type, and how the
 * result is displayed. The fixture points the app data and the managed settings at temporary
 * folders, writes agent files there and supplies built-in and plugin agents through callbacks.
 * Results of loadAgentDefinitions are then passed to resolveAgentOverrides, so loading and display
 * are tested on the same lists.
 */
#include "agents/agent_load_result.h"

#include "agents/agent_display.h"
#include "agents/subagent_definitions.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Gives each test its own folders for user, project and managed agents. The sandbox state and the
// environment variable belong to the process, so both are set up before a test and cleared after
// it.
class AgentPrecedenceTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QTemporaryDir managed;

    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        qputenv("QV_MANAGED_SETTINGS_PATH", managed.path().toUtf8());
    }
    void TearDown() override
    {
        // Left set, it would point later tests in this process at a folder that is deleted with
        // the fixture.
        qunsetenv("QV_MANAGED_SETTINGS_PATH");
        FileToolsSandbox::resetForTests();
    }

    // File name and agent name are the same here, which is why "mine" is later displayed as
    // "agents/mine.md".
    static void writeAgent(const QString& folder, const QString& name, const QString& description)
    {
        test::writeSkillFile(folder + u'/' + name + QStringLiteral(".md"),
                             (QStringLiteral("---\nname: ") + name + QStringLiteral("\ndescription: ") + description
                              + QStringLiteral("\n---\nbody"))
                                 .toUtf8());
    }

    AgentLoadSources sources(QString userId, QString projectId = {})
    {
        AgentLoadSources s;
        s.userId = std::move(userId);
        s.activeProjectId = std::move(projectId);
        // With the flag off there are four built-ins; the sizes 4 and 5 expected below count on
        // that.
        s.builtIns = [] { return builtInSubagentDefinitions(false); };
        // Ignores the user id, so "shared" comes from the plugin for whichever account is signed
        // in.
        s.pluginAgents = [](const QString&) {
            SubagentDefinition d;
            d.agentType = QStringLiteral("shared");
            d.description = QStringLiteral("from plugin");
            d.source = SubagentSource::plugin;
            return QList<SubagentDefinition>{d};
        };
        return s;
    }

    // Searches the active list, so an empty result means that no active definition has this type.
    static QString descriptionOf(const AgentLoadResult& r, const QString& type)
    {
        for (const SubagentDefinition& d : r.active)
            if (d.agentType == type)
                return d.description;
        return {};
    }
};

TEST_F(AgentPrecedenceTest, ManagedOverProjectOverUserOverPluginOverBuiltIn)
{
    // Three types overlap: "shared" in plugin, user and project, "mine" in user and managed,
    // "Explore" in built-in and project. Each pair of neighbours in the precedence is thus covered
    // directly or through a third source.
    const QString user = FileToolsSandbox::userAgentsPath(QStringLiteral("42"));
    const QString project = FileToolsSandbox::projectAgentsPath(QStringLiteral("42"), QStringLiteral("p1"));
    const QString policy = managed.path() + QStringLiteral("/.dovivo/agents");
    writeAgent(user, QStringLiteral("shared"), QStringLiteral("from user"));
    writeAgent(project, QStringLiteral("shared"), QStringLiteral("from project"));
    writeAgent(project, QStringLiteral("Explore"), QStringLiteral("project explorer"));
    writeAgent(user, QStringLiteral("mine"), QStringLiteral("user only"));
    writeAgent(policy, QStringLiteral("mine"), QStringLiteral("managed"));

    const AgentLoadResult r = loadAgentDefinitions(sources(QStringLiteral("42"), QStringLiteral("p1")));
    EXPECT_EQ(descriptionOf(r, QStringLiteral("shared")), QStringLiteral("from project"));
    EXPECT_EQ(descriptionOf(r, QStringLiteral("mine")), QStringLiteral("managed"));
    EXPECT_EQ(descriptionOf(r, QStringLiteral("Explore")), QStringLiteral("project explorer"));
    // The replacement keeps the built-in's place.
    EXPECT_EQ(r.active.at(2).agentType, QStringLiteral("Explore"));
    EXPECT_EQ(r.active.at(2).source, SubagentSource::project);

    // The groups come in the order user, project, policy, plugin, built-in, which the indexes
    // below rely on.
    const auto groups = resolveAgentOverrides(r.all, r.active);
    ASSERT_EQ(groups.size(), 5);
    EXPECT_EQ(groups[0].source, SubagentSource::user);
    // The user group holds "mine" and "shared", sorted by type. Both lost, but to different
    // sources: "mine" to the managed file and "shared" to the project.
    ASSERT_EQ(groups[0].entries.size(), 2);
    EXPECT_EQ(groups[0].entries[0].definition.agentType, QStringLiteral("mine"));
    EXPECT_EQ(groups[0].entries[0].overriddenBy, SubagentSource::policy);
    EXPECT_EQ(groups[0].entries[1].overriddenBy, SubagentSource::project);
    EXPECT_EQ(groups[1].source, SubagentSource::project);
    // Entry 0 is the project's "Explore". It is the active one, so it carries no mark, while the
    // built-in of that name does.
    EXPECT_FALSE(groups[1].entries[0].overriddenBy.has_value());
    const auto& builtIns = groups[4].entries;
    const auto explore = std::find_if(builtIns.begin(), builtIns.end(),
                                      [](const AgentDisplayEntry& e) { return e.definition.agentType == QLatin1String("Explore"); });
    ASSERT_NE(explore, builtIns.end());
    EXPECT_EQ(explore->overriddenBy, SubagentSource::project);
    EXPECT_EQ(agentFilePathDisplay(groups[0].entries[0].definition), QStringLiteral("agents/mine.md"));

    // Signed out: built-ins and managed agents only.
    const AgentLoadResult out = loadAgentDefinitions(sources(QString(), QStringLiteral("p1")));
    EXPECT_EQ(descriptionOf(out, QStringLiteral("shared")), QString());
    EXPECT_EQ(descriptionOf(out, QStringLiteral("mine")), QStringLiteral("managed"));
    // Four built-ins plus the managed "mine".
    EXPECT_EQ(out.active.size(), 5);

    // Restricted to plugins: the user's and the project's files stay out.
    AgentLoadSources restricted = sources(QStringLiteral("42"), QStringLiteral("p1"));
    restricted.restrictedToPlugins = true;
    const AgentLoadResult r2 = loadAgentDefinitions(restricted);
    EXPECT_EQ(descriptionOf(r2, QStringLiteral("shared")), QStringLiteral("from plugin"));
    EXPECT_EQ(descriptionOf(r2, QStringLiteral("mine")), QStringLiteral("managed"));
    // The project file is left out, so "Explore" has its built-in description again.
    EXPECT_NE(descriptionOf(r2, QStringLiteral("Explore")), QStringLiteral("project explorer"));
}

TEST_F(AgentPrecedenceTest, ASourceThatThrowsAddsNothing)
{
    AgentLoadSources s = sources(QStringLiteral("42"));
    // The throw happens inside the callback, which loadAgentDefinitions runs under its own catch.
    s.pluginAgents = [](const QString&) -> QList<SubagentDefinition> { throw std::runtime_error("plugin folder gone"); };
    const AgentLoadResult r = loadAgentDefinitions(s);
    // No "shared" from the plugin and no files on disk, so the four built-ins remain.
    EXPECT_EQ(r.active.size(), 4);
}

TEST(AgentDisplay, Texts)
{
    EXPECT_EQ(agentModelDisplay(std::nullopt), QStringLiteral("Inherit (default)"));
    // An empty model reads like an absent one, whereas the word "inherit" written out gets a label
    // without "(default)".
    EXPECT_EQ(agentModelDisplay(QString()), QStringLiteral("Inherit (default)"));
    EXPECT_EQ(agentModelDisplay(QStringLiteral("inherit")), QStringLiteral("Inherit"));
    EXPECT_EQ(agentModelDisplay(QStringLiteral("m-1")), QStringLiteral("m-1"));
    SubagentDefinition plugin;
    plugin.agentType = QStringLiteral("tools:reviewer");
    plugin.source = SubagentSource::plugin;
    EXPECT_EQ(agentFilePathDisplay(plugin), QStringLiteral("Plugin: tools"));
    EXPECT_EQ(agentSourceLabel(SubagentSource::policy), QStringLiteral("Managed"));
}

} // namespace
} // namespace tallisk
