/*
 * Checks project resolution, mode gating, layer assembly and the two plain mappings for platform
 * and setting name. The fixture-based tests change settings, hooks or feature flags first, then
 * build a fresh context for conversation "c1" and compare its fields. Order matters: settings are
 * changed before settingsTick is set, and a scope is invalidated before it is given a new mode.
 * The last two tests call their functions directly and need no container.
 */
#include "app/state/permission_context_providers.h"

#include "app/state/session_scope_providers.h"
#include "feature_flags.h"
#include "services/state/session_scope.h"
#include "tests/support/conversation_fixture.h"
#include "utils/permissions/permission_rule.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class PermissionContextTest : public ConversationFixture {
protected:
    void TearDown() override
    {
        // Flag overrides are not part of the container, so they are cleared here to keep one
        // test's values from reaching the next.
        resetFeatureFlagsForTests();
        ConversationFixture::TearDown();
    }
    std::shared_ptr<SessionScope> scope() { return container->read(sessionScopeProvider("c1")); }
    // Builds anew on every call, so a test can change a source and call again to see the effect.
    QvPermissionContext context(const ResolvedProject& project = sandboxProject("default-sandbox"))
    {
        return buildSessionPermissionContext(*container, "c1", project);
    }
};

TEST_F(PermissionContextTest, ConversationsWithoutAProjectUseTheSandboxAndTheEmptyIdTheActiveProject)
{
    // An active project is set on purpose: "c1" must still land in the sandbox, which shows that
    // only the empty id consults it.
    sources->activeProjectId = [] { return QStringLiteral("p-active"); };
    EXPECT_EQ(runTask(resolveConversationProject(*container, "c1")).id(), "default-sandbox");
    EXPECT_EQ(runTask(resolveConversationProject(*container, "")).id(), "p-active");
}

TEST_F(PermissionContextTest, BypassStaysOnlyWhileEveryLayerAllowsIt)
{
    struct Case {
        bool flag;
        bool disabledInSettings;
        bool madeAvailable;
        PermissionMode expected;
    };
    // The first three rows each break one condition and leave the other two met, so each gate is
    // proved on its own. The last row meets all three and is the only one that keeps bypass.
    const QList<Case> cases{
        {false, false, true, PermissionMode::defaultMode},
        {true, true, true, PermissionMode::defaultMode},
        {true, false, false, PermissionMode::defaultMode},
        {true, false, true, PermissionMode::bypassPermissions},
    };
    for (const Case& k : cases) {
        // Drops the scope of the previous row, so the mode and availability set below start from a
        // fresh session.
        container->invalidate(sessionScopeProvider("c1"));
        setFeatureFlagLocalOverride("bypass_permissions_mode", k.flag);
        settings.permissions.disableBypassPermissionsMode =
            k.disabledInSettings ? std::optional(BypassPermissionsModeDisabled::disable) : std::nullopt;
        // Adding one gives a value that differs from the previous pass, after the settings have
        // been changed.
        settingsTick.set(settingsTick.value() + 1);
        scope()->initializePermissionMode(PermissionMode::bypassPermissions, false, k.madeAvailable);
        EXPECT_EQ(context().mode, k.expected) << k.flag << k.disabledInSettings << k.madeAvailable;
    }
}

TEST_F(PermissionContextTest, PlanModeArmsTheClassifierOnlyWithTheFlagAndTheOptIn)
{
    for (const bool flag : {false, true}) {
        for (const bool optIn : {false, true}) {
            container->invalidate(sessionScopeProvider("c1"));
            setFeatureFlagLocalOverride("auto_mode", flag);
            settings.permissions.autoModeOptIn = optIn;
            settingsTick.set(settingsTick.value() + 1);
            // Plan arms the classifier only if the scope also reports auto mode as active, so the
            // one expected true, with flag and opt-in both on, depends on this call.
            scope()->initializePermissionMode(PermissionMode::plan, true, false);
            const QvPermissionContext ctx = context();
            // The mode must remain plan in all four combinations; only the arming varies.
            EXPECT_EQ(ctx.mode, PermissionMode::plan);
            EXPECT_EQ(ctx.autoModeActive, flag && optIn) << flag << optIn;
        }
    }
}

TEST_F(PermissionContextTest, LayersDirectoriesAndGrantsComeFromTheirSources)
{
    settings.permissions.allow = {permissionRuleValueFromString("Read")};
    settingsTick.set(1);
    PermissionsSettings projectLayer;
    projectLayer.deny = {permissionRuleValueFromString("Bash(rm:*)")};
    // Answers for "p1" alone, so the project layer checked below can only come from the id of the
    // project passed in.
    sources->projectPermissions = [projectLayer](const QString& id) -> std::optional<PermissionsSettings> {
        return id == u"p1" ? std::optional(projectLayer) : std::nullopt;
    };
    scope()->sessionRules->apply(AddRulesUpdate{SessionSource{}, "ask", {permissionRuleValueFromString("Write")}});
    scope()->addSessionDirectories({"/extra/session"});
    // One known and one unknown name, to show that the unknown one is dropped and "bash" is stored
    // as "Bash".
    grantAlwaysAllowedTools(*container, "c1", {"bash", "nothing-like-a-tool"});

    ResolvedProject project = sandboxProject("p1");
    project.local.additionalWorkingDirectories = {"/extra/project"};
    QvPermissionContext ctx = context(project);
    EXPECT_EQ(ctx.rules.user.allow, settings.permissions.allow);
    EXPECT_EQ(ctx.rules.project.deny, projectLayer.deny);
    EXPECT_EQ(ctx.rules.session.ask.size(), 1u);
    EXPECT_FALSE(ctx.rules.bundled.isEmpty());
    EXPECT_EQ(ctx.alwaysAllowTools, QSet<QString>{"Bash"});
    EXPECT_EQ(ctx.userId, "u1");
    EXPECT_EQ(ctx.projectId, "p1");
    // No project root: the account's folder, then the project's and the session's directories.
    const QStringList dirs = ctx.workingDirectories.roots();
    // An assert, because the slice after it relies on there being three entries. The first is left
    // out of the comparison, which covers only the two added directories and their order.
    ASSERT_EQ(dirs.size(), 3);
    EXPECT_EQ(dirs.mid(1), (QStringList{"/extra/project", "/extra/session"}));
    // Stops the test before index 0 is read from an empty list.
    ASSERT_EQ(ctx.scratchpadDirectories.roots().size(), 1);
    EXPECT_TRUE(ctx.scratchpadDirectories.roots()[0].endsWith("user_u1/projects/p1/scratchpad"));
    EXPECT_TRUE(ctx.workingDirectory.isEmpty());

    // Signs the user out. The id provider has to be invalidated too, so that the next build reads
    // the id again; the user id and the scratchpad must then both be gone.
    userId.reset();
    container->invalidate(currentUserIdProvider);
    ctx = context(project);
    EXPECT_FALSE(ctx.userId);
    EXPECT_TRUE(ctx.scratchpadDirectories.roots().isEmpty());
}

TEST(PlatformLayer, OnlyPhonesAndTabletsDenyTheShell)
{
    for (const HostPlatform p : {HostPlatform::android, HostPlatform::iOS, HostPlatform::linux, HostPlatform::macOS, HostPlatform::windows}) {
        CapabilityContext cap;
        cap.platform = p;
        const PermissionRuleSet layer = platformLayerFor(cap);
        // Worked out separately from the code under test: android and iOS expect one deny entry,
        // the three desktop systems none.
        const bool mobile = p == HostPlatform::android || p == HostPlatform::iOS;
        EXPECT_EQ(layer.deny.size(), mobile ? 1u : 0u);
        EXPECT_TRUE(layer.allow.empty() && layer.ask.empty());
    }
}

TEST(PermissionModeSetting, NamesParseAndEverythingElseIsTheDefault)
{
    // The last two rows guard the fallback: "autoMode" is the enumerator's name, not the setting's
    // word, and an empty string is an unset value.
    const QList<std::pair<QString, PermissionMode>> cases{{"acceptEdits", PermissionMode::acceptEdits},
                                                          {"bypassPermissions", PermissionMode::bypassPermissions},
                                                          {"dontAsk", PermissionMode::dontAsk},
                                                          {"auto", PermissionMode::autoMode},
                                                          {"plan", PermissionMode::plan},
                                                          {"autoMode", PermissionMode::defaultMode},
                                                          {"", PermissionMode::defaultMode}};
    for (const auto& [name, mode] : cases)
        EXPECT_EQ(parsePermissionModeSetting(name), mode) << name.toStdString();
}

} // namespace
