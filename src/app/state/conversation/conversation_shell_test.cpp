/*
 * Covers the permission check, the choice of executor and the eviction of a conversation. The
 * permission test is a table run directly against checkPromptShellPermission, with no conversation
 * behind it. The other two use the fixture's container, and the eviction test runs a real bash
 * hook, whose captured input shows what SessionEnd hooks are sent.
 */
#include "app/state/conversation/conversation_shell.h"

#include "app/state/hook_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "tests/support/conversation_fixture.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/permissions/permission_rule.h"
#include "utils/shell/shell_mode.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Parses rule texts with the same function checkPromptShellPermission uses for the allowed-tools
// entries, so a text such as "Bash(ls:*)" means the same in every column of the table.
std::vector<PermissionRule> rules(const QStringList& texts)
{
    std::vector<PermissionRule> out;
    for (const QString& t : texts)
        out.push_back(permissionRuleValueFromString(t.toStdString()));
    return out;
}

TEST(PromptShellPermission, AllowedToolsSettleAsksButNeverADeny)
{
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<BashTool>([] { return std::optional<ResolvedProject>(); }, [] { return QStringLiteral("u1"); }));
    struct Case {
        QStringList allowed;
        QStringList deny;
        QStringList allow;
        QString command;
        bool runs;
    };
    // Each row gives entries, deny rules, allow rules, command and expected result. For example,
    // "touch notes.txt | tee copy.txt" is refused under Bash(touch:*) alone because nothing covers
    // tee; the row after it adds Bash(tee:*) and its two-part line runs.
    const QList<Case> cases{
        // The rules would ask: a matching entry lets it run, no entry refuses without a prompt.
        {{"Bash(touch:*)"}, {}, {}, "touch notes.txt", true},
        {{}, {}, {}, "touch notes.txt", false},
        {{"Bash(git status)"}, {}, {}, "touch notes.txt", false},
        // A rule allow needs no entry.
        {{}, {}, {"Bash(touch:*)"}, "touch notes.txt", true},
        // A denied command stays denied whatever the skill lists.
        {{"Bash(touch:*)"}, {"Bash(touch:*)"}, {}, "touch notes.txt", false},
        {{"Bash"}, {"Bash(rm:*)"}, {}, "rm notes.txt", false},
        // An entry covers a line as an allow rule covers it: every part, not a prefix of the text.
        {{"Bash(ls:*)"}, {}, {}, "ls && rm -rf build", false},
        {{"Bash(ls:*)"}, {}, {}, "ls; touch notes.txt", false},
        {{"Bash(ls:*)"}, {}, {}, "ls $(touch notes.txt)", false},
        {{"Bash(touch:*)"}, {}, {}, "touch notes.txt | tee copy.txt", false},
        {{"Bash(touch:*)", "Bash(tee:*)"}, {}, {}, "touch notes.txt && tee copy.txt < /dev/null", true},
        // An entry covers no option that writes, loads or runs, nor one its program's list lacks.
        {{"Bash(tar -tf:*)"}, {}, {}, "tar -tf x.tar --index-file=notes.txt", false},
        {{"Bash(tar -tf:*)"}, {}, {}, "tar -tf x.tar --frob", false},
        {{"Bash(tar -tf:*)"}, {}, {}, "tar -tf x.tar -v", true},
    };
    for (const Case& k : cases) {
        QvPermissionContext ctx;
        // The row's rules go into the user layer, while the function under test adds the entries
        // to the session layer, so a row can set one layer against the other.
        ctx.rules.user.deny = rules(k.deny);
        ctx.rules.user.allow = rules(k.allow);
        const bool runs = runTask(checkPromptShellPermission(k.allowed, k.command, ctx, registry, FrontmatterShell::bash));
        // All rows share one test and a failed EXPECT does not stop the loop, so the message names
        // the row by its inputs.
        EXPECT_EQ(runs, k.runs) << k.allowed.join(",").toStdString() << " / " << k.deny.join(",").toStdString() << " / "
                                << k.command.toStdString();
    }
}

class ConversationShellTest : public ConversationFixture {};

TEST_F(ConversationShellTest, PowerShellWithoutItsSwitchRunsBash)
{
    // Clears any value inherited from the environment the tests run in, which could otherwise
    // switch PowerShell on.
    qunsetenv("QV_USE_POWERSHELL_TOOL");
    auto executor = shellModeExecutorFor(*container, FrontmatterShell::powershell, sandboxProject("default-sandbox"), "c1");
    EXPECT_NE(dynamic_cast<BashTool*>(executor.get()), nullptr);
}

TEST_F(ConversationShellTest, EvictionForgetsTheConversationAndRunsSessionEndHooks)
{
    QTemporaryDir dir;
    const QString out = dir.filePath("session-end.json");
    const QString script = dir.filePath("hook.sh");
    {
        // The enclosing block ends the QFile's life, which flushes and closes the script before
        // bash reads it.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The hook copies its standard input to the out file, where the test later finds the JSON
        // it was sent.
        f.write(QByteArray("cat > '") + out.toUtf8() + "'\n");
    }
    (void)container->read(hookDispatcherProvider);
    HookRegistry* hooks = container->read(hookRegistryProvider);
    const Json config{{"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", QString("bash '" + script + "'").toStdString()}}})}}})}};
    hooks->updateUserHooks("c1", hooksSettingsFromJson(config));
    // Holding the old scope keeps it alive after the eviction, so isDisposed can still be asked
    // and a new scope cannot reuse its address, which would spoil the comparison below.
    std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider("c1"));
    // Two names are granted, but only Read is expected back after the eviction; NoSuchTool must
    // not appear.
    grantAlwaysAllowedTools(*container, "c1", {"Read", "NoSuchTool"});

    evictConversationScope(*container, "c1");

    EXPECT_TRUE(scope->isDisposed());
    EXPECT_NE(container->read(sessionScopeProvider("c1")), scope);
    EXPECT_TRUE(hooks->allUserHooks("c1").isEmpty());
    // What the user granted outlives the conversation's objects.
    EXPECT_EQ(container->read(alwaysAllowToolsProvider("c1"))->value(), QSet<QString>{"Read"});
    // Eviction does not wait for its hooks, so the test polls for up to ten seconds. ASSERT stops
    // it here if nothing arrives, before an empty file is parsed.
    ASSERT_TRUE(waitUntil([&] { return QFile(out).size() > 0; }, 10000));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json input = Json::parse(f.readAll().toStdString());
    EXPECT_EQ(input.value("hook_event_name", std::string()), "SessionEnd");
    EXPECT_EQ(input.value("reason", std::string()), "clear");
    EXPECT_EQ(input.value("session_id", std::string()), "c1");
}

} // namespace
