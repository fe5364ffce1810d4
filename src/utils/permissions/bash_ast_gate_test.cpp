/*
 * Checks checkBashAstGate through its result variant: a pass, or a terminal verdict with
 * behaviour, message and layer. Each test builds its own PermissionRules, so no state carries
 * over. The cases go from simple commands that pass, through an overlong one, to eval lines where
 * exact rules or deny rules decide.
 */
#include "utils/permissions/bash_ast_gate.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

PermissionRule bashRule(const char* content) { return PermissionRule{"Bash", std::string(content)}; }

// The pointer refers into the result passed in, so the tests keep each result in a named variable;
// with a temporary it would dangle.
const BashAstGateTerminal* terminal(const BashAstGateResult& r) { return std::get_if<BashAstGateTerminal>(&r); }

TEST(BashAstGate, PassesSimpleCommandsWithoutLookingAtRules)
{
    PermissionRules rules;
    // This rule matches the command exactly, yet the gate still passes: rules are not consulted
    // for a simple command.
    rules.user.deny.push_back(bashRule("ls -la"));
    EXPECT_TRUE(std::holds_alternative<BashAstGatePassed>(checkBashAstGate("ls -la", rules)));
    EXPECT_TRUE(std::holds_alternative<BashAstGatePassed>(checkBashAstGate("", rules)));
}

TEST(BashAstGate, OverlongCommands)
{
    const std::string command = "echo " + std::string(9996, 'a');
    ASSERT_EQ(command.size(), 10001u);
    const BashAstGateResult askResult = checkBashAstGate(command, {});
    const auto* ask = terminal(askResult);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->behavior, "ask");
    EXPECT_EQ(ask->message, "Command exceeds the length limit for safety analysis");
    EXPECT_FALSE(ask->layer);

    PermissionRules rules;
    // A rule without content covers the whole tool, so it denies even a command too long to
    // analyse.
    rules.policy.deny.push_back(PermissionRule{"Bash", std::nullopt});
    const BashAstGateResult denyResult = checkBashAstGate(command, rules);
    const auto* deny = terminal(denyResult);
    ASSERT_TRUE(deny);
    EXPECT_EQ(deny->behavior, "deny");
    EXPECT_EQ(deny->layer, "policy");
    EXPECT_EQ(deny->message, "A policy permission rule denies this command.");
}

TEST(BashAstGate, ExactRulesDecideForCommandsTooComplexToAnalyse)
{
    // eval hides what it runs, so the parse refuses or the semantic check flags it.
    const std::string command = "eval \"$X\"";
    PermissionRules rules;
    rules.session.allow.push_back(bashRule("eval \"$X\""));
    // The added outer spaces show that exact matching ignores surrounding white space.
    const BashAstGateResult allowResult = checkBashAstGate("  " + command + " ", rules);
    const auto* allow = terminal(allowResult);
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->behavior, "allow");
    EXPECT_EQ(allow->message, "Exact-command allow rule (session)");
    EXPECT_EQ(allow->rule, bashRule("eval \"$X\""));

    // The session allow rule is still in place here, so this also proves that deny beats allow.
    rules.bundled.deny.push_back(PermissionRule{"*", command});
    const BashAstGateResult denyResult = checkBashAstGate(command, rules);
    const auto* deny = terminal(denyResult);
    ASSERT_TRUE(deny);
    EXPECT_EQ(deny->behavior, "deny");
    EXPECT_EQ(deny->message, "A bundled permission rule denies this exact command.");

    PermissionRules prefixOnly;
    // A prefix allow rule is not an exact one, so the verdict stays an ask.
    prefixOnly.user.allow.push_back(bashRule("eval:*"));
    const BashAstGateResult askResult = checkBashAstGate(command, prefixOnly);
    const auto* ask = terminal(askResult);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->behavior, "ask");
    EXPECT_FALSE(ask->layer);
}

TEST(BashAstGate, DenyRuleOfALaterSubcommandStillDenies)
{
    PermissionRules rules;
    rules.project.deny.push_back(bashRule("rm:*"));
    const BashAstGateResult denyResult = checkBashAstGate("eval \"$X\" && rm -rf build", rules);
    const auto* deny = terminal(denyResult);
    ASSERT_TRUE(deny);
    EXPECT_EQ(deny->behavior, "deny");
    EXPECT_EQ(deny->layer, "project");
}

} // namespace
