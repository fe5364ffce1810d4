/*
 * Checks which allow rules count as dangerous and what stripping does to a context. The first test
 * runs rule texts through the three predicates together, since a rule is dangerous as soon as one
 * of them says so. The second strips a context with rules in several layers, then strips the
 * result again to see that the record of removed rules survives.
 */
#include "utils/permissions/auto_mode_permissions.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

PermissionRule rule(const char* text) { return permissionRuleValueFromString(text); }

TEST(AutoModePermissions, DangerousAllowRules)
{
    // Covers the wildcard spellings, upper case, and the .exe forms known only to the PowerShell
    // check.
    for (const char* text : {"Bash", "Bash(*)", "Bash(python:*)", "Bash(python3 *)", "Bash(npm run:*)", "Bash(node -e *)",
                             "Bash(pwsh:*)", "Bash(powershell *)", "Bash(cmd:*)", "Bash(wsl:*)", "Bash(CMD *)",
                             "PowerShell(python.exe:*)", "PowerShell(npm.exe run *)", "PowerShell(Invoke-Expression)",
                             "Agent", "Agent(explorer)", "Task(x)"}) {
        const PermissionRule r = rule(text);
        EXPECT_TRUE(isDangerousBashPermission(r.toolName, r.ruleContent) ||
                    isDangerousPowerShellPermission(r.toolName, r.ruleContent) || isDangerousTaskPermission(r.toolName))
            << text;
    }
    // "cmake --build:*" begins like "cmd" but is another program, and "python script.py" has no
    // wildcard.
    for (const char* text : {"Bash(python script.py)", "Bash(npm test)", "Bash(git status:*)", "Bash(cmake --build:*)",
                             "Read", "PowerShell(Get-ChildItem)"}) {
        const PermissionRule r = rule(text);
        EXPECT_FALSE(isDangerousBashPermission(r.toolName, r.ruleContent) ||
                     isDangerousPowerShellPermission(r.toolName, r.ruleContent) || isDangerousTaskPermission(r.toolName))
            << text;
    }
}

TEST(AutoModePermissions, StripsOnlyTheConversationsOwnLayers)
{
    QvPermissionContext x;
    // The python rule appears twice on purpose: both copies must go, and both must turn up in the
    // record.
    x.rules.user.allow = {rule("Bash(python:*)"), rule("Bash(npm test)"), rule("Bash(python:*)")};
    x.rules.session.allow = {rule("Agent")};
    // As dangerous as the others, but policy is not a layer that may be stripped, so it has to
    // stay.
    x.rules.policy.allow = {rule("Bash")};
    x.rules.user.deny = {rule("Bash(python:*)")};
    const QvPermissionContext s = stripDangerousPermissionsForAutoMode(x);
    EXPECT_EQ(s.rules.user.allow, (std::vector<PermissionRule>{rule("Bash(npm test)")}));
    EXPECT_TRUE(s.rules.session.allow.empty());
    EXPECT_EQ(s.rules.policy.allow, x.rules.policy.allow);
    EXPECT_EQ(s.rules.user.deny, x.rules.user.deny);
    ASSERT_TRUE(s.strippedDangerousRules);
    EXPECT_EQ(s.strippedDangerousRules->user.allow.size(), 2u);
    EXPECT_EQ(s.strippedDangerousRules->session.allow, (std::vector<PermissionRule>{rule("Agent")}));
    EXPECT_TRUE(s.strippedDangerousRules->policy.isEmpty());

    // Entering auto mode again with nothing left to strip keeps what was stripped before.
    QvPermissionContext::Changes noPolicy;
    PermissionRules left = s.rules;
    // The policy rule for Bash would still be found, so it is cleared to reach the case where the
    // search comes back empty.
    left.policy = {};
    noPolicy.rules = left;
    const QvPermissionContext again = stripDangerousPermissionsForAutoMode(s.copyWith(noPolicy));
    EXPECT_EQ(again.strippedDangerousRules, s.strippedDangerousRules);
}

} // namespace
