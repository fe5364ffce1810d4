/*
 * Checks the environment snapshot and its MCP blocks with hand-made server states, personas and a
 * temporary project folder. The MCP test needs no container, while the snapshot tests use the
 * conversation fixture and change its sources before building. The last test covers the rule for
 * which paths count as project instructions.
 */
#include "app/state/conversation/env_snapshot_builder.h"

#include "app/state/memory_hooks.h"
#include "app/state/persona_providers.h"
#include "tests/support/conversation_fixture.h"

#include <QtCore/QDir>

using namespace tallisk;
using namespace tallisk::test;

namespace {

using Status = McpServerState::Status;

TEST(McpBlocks, ConnectedServersGiveInstructionsAndFailingOnesAReason)
{
    // Exactly as long as the limit allows. With one more character it must be cut back to this
    // text plus the marker.
    const QString exact(kMcpInstructionsMaxChars, u'a');
    // "waiting" and "off" have both instructions and a command, so they would show up in the lists
    // if their status were not looked at. "down" has an empty error and "locked" has none, and
    // both need the fixed reason.
    const QList<McpServerState> servers{
        {"exact", Status::connected, exact, std::nullopt, false},
        {"long", Status::connected, exact + u'b', std::nullopt, true},
        {"quiet", Status::connected, QString(), std::nullopt, true},
        {"down", Status::failed, std::nullopt, QString(), false},
        {"locked", Status::needsAuth, std::nullopt, std::nullopt, false},
        {"refused", Status::failed, std::nullopt, QString("ECONNREFUSED"), false},
        {"waiting", Status::pending, QString("hi"), std::nullopt, true},
        {"off", Status::disabled, QString("hi"), std::nullopt, true},
    };
    const McpBlocks b = buildMcpBlocks(servers);
    ASSERT_EQ(b.instructions.size(), 2);
    EXPECT_EQ(b.instructions[0].instructions, exact);
    EXPECT_EQ(b.instructions[1].instructions, exact + QStringLiteral("… [truncated]"));
    // "quiet" is here although its empty instructions gave no block. "exact" has no command and is
    // left out.
    EXPECT_EQ(b.stdioServers, (QStringList{"long", "quiet"}));
    ASSERT_EQ(b.failures.size(), 3);
    EXPECT_EQ(b.failures[0].problem, "failed to connect");
    EXPECT_EQ(b.failures[1].problem, "requires authentication");
    EXPECT_EQ(b.failures[2].problem, "ECONNREFUSED");
}

class EnvSnapshotTest : public ConversationFixture {};

TEST_F(EnvSnapshotTest, ThePersonaDecidesTheEnvironmentAndTheInventoryLine)
{
    // Just the "cooking" domain has "inventory", and it stands beside another capability, so the
    // test needs a search in the list and not a match on its whole content.
    sources->domainCapabilities = [](const QString& d) {
        return d == u"cooking" ? QStringList{"inventory", "schedule"} : QStringList();
    };
    sources->inventorySummaryLine = [] { return std::optional<QString>("3 items"); };
    sources->mcpPendingApprovals = [] { return QStringList{"zeta", "alpha"}; };
    ResolvedProject project = sandboxProject("p1");
    project.local.rootPath = root.path() + "/repo";
    // An empty ".git" folder is enough, since the snapshot checks that it exists and does not look
    // inside.
    QDir().mkpath(*project.local.rootPath + "/.git");
    struct Case {
        QString persona;
        bool dev;
        bool inventory;
    };
    // No persona here has both traits, so a mix-up of the two flags would fail one of the cases.
    for (const Case& k : {Case{"general", false, false}, Case{"dev", true, false}, Case{"cooking", false, true}}) {
        container->read(dodedovChatSessionActivePersonaIdProvider("c1"))->select(k.persona);
        const EnvSnapshot s = buildEnvSnapshot(*container, "c1", project, {});
        EXPECT_EQ(s.showsDevEnvironment, k.dev) << k.persona.toStdString();
        EXPECT_EQ(s.inventorySummary.has_value(), k.inventory) << k.persona.toStdString();
        EXPECT_TRUE(s.isGitRepo);
        EXPECT_EQ(s.mcpPendingApprovals, (QStringList{"alpha", "zeta"}));
        EXPECT_FALSE(s.modelName); // no endpoint yet
    }
    // A second conversation gets the endpoint, which shows that the model name is looked up by the
    // conversation's id.
    giveEndpoint("c2", server);
    EXPECT_EQ(buildEnvSnapshot(*container, "c2", project, {}).modelName, "scripted-model");
}

TEST(ProjectInstructionPaths, OnlyTheInstructionsFileAndMarkdownRules)
{
    // The instructions file counts at the top level only, and a rule needs both the "rules" folder
    // and the ".md" ending. Either kind of slash is accepted.
    const QList<std::pair<QString, bool>> cases{{"INSTRUCTIONS.md", true}, {"rules/style.md", true}, {"rules\\win.md", true},
                                                {"README.md", false},      {"rules/notes.txt", false}, {"sub/INSTRUCTIONS.md", false}};
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(isProjectInstructionPath(path), expected) << path.toStdString();
}

} // namespace
