/*
 * Pins which texts a Bash command yields for rule matching and which decision those texts lead to.
 * The first tests feed tables of commands to the stripping and candidate functions and compare
 * whole results, so order and duplicates count too. The matching test then puts a layered rule set
 * over the same machinery, where deny forms reach further than allow forms. The last test runs the
 * path from candidates to decision on a very large command. The tests share no state, and each row
 * stands alone.
 */
#include "utils/permissions/bash_rule_candidates.h"

#include "utils/permissions/bundled_rules.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

using Texts = std::vector<std::string>;

TEST(BashRuleCandidates, CommandAsMeant)
{
    const struct {
        // The whole text comes first, stripped of wrappers, then the segments in order, with
        // repeats dropped: "timeout 30 npm test && git status" gives the line without timeout,
        // then "npm test", then "git status". In "echo 2 > f" the 2 goes with the redirection,
        // even with a space between them, which leaves "echo".
        const char* command;
        Texts candidates;
    } cases[] = {
        {"FOO=1 npm test", {"FOO=1 npm test"}},
        {"NODE_ENV=test npm test", {"npm test", "NODE_ENV=test npm test"}},
        {"timeout 30 npm test && git status", {"npm test && git status", "npm test", "git status"}},
        {"FOO=1", {"FOO=1"}},
        {"# comment\nnpm test", {"npm test"}},
        {"echo hi > out.txt", {"echo hi > out.txt", "echo hi"}},
        {"ls -l > out.txt 2>&1", {"ls -l > out.txt 2>&1", "ls -l"}},
        {"echo 2 > f", {"echo 2 > f", "echo"}},
        {"git commit -m \"two words\"", {"git commit -m \"two words\"", "git commit -m two words"}},
        {"NODE_ENV=test timeout 30 nohup npm test", {"npm test", "NODE_ENV=test timeout 30 nohup npm test", "timeout 30 nohup npm test"}},
        {"timeout 5 FOO=1 cmd", {"FOO=1 cmd"}},
        {"timeout 5 TZ=UTC cmd", {"TZ=UTC cmd", "cmd"}},
        {"echo 'open", {"echo 'open"}},
        {"", {}},
        // Assignments that change what runs stay in every candidate.
        {"GIT_SSH_COMMAND=evil git fetch", {"GIT_SSH_COMMAND=evil git fetch"}},
        {"PAGER=sh git log", {"PAGER=sh git log"}},
        {"LD_PRELOAD=/tmp/x.so ls", {"LD_PRELOAD=/tmp/x.so ls"}},
        {"PATH=/tmp/evil:$PATH npm test", {"PATH=/tmp/evil:$PATH npm test"}},
        {"NODE_OPTIONS=--require=/tmp/x.js npm test", {"NODE_OPTIONS=--require=/tmp/x.js npm test"}},
        {"BASH_ENV=/tmp/rc bash -c ls", {"BASH_ENV=/tmp/rc bash -c ls"}},
        {"PYTHONPATH=/tmp pytest", {"PYTHONPATH=/tmp pytest"}},
        {"npm_config_script_shell=/tmp/sh npm test", {"npm_config_script_shell=/tmp/sh npm test"}},
        {"FOO=1 EDITOR=vim git commit", {"FOO=1 EDITOR=vim git commit"}},
        {"PYTHONUNBUFFERED=1 pytest", {"pytest", "PYTHONUNBUFFERED=1 pytest"}},
    };
    // Vector equality makes a changed order or an extra candidate fail, and the streamed command
    // names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(bashRuleCandidates(c.command), c.candidates) << c.command;
}

TEST(BashRuleCandidates, WrappersFromArgv)
{
    const struct {
        // Stripping repeats until no wrapper leads, so nohup, timeout 10 and nice -n 5 all go and
        // leave "make". A wrapper whose options or duration are not understood ("--other", "10x")
        // keeps its words untouched, while a timeout with a duration but no command leaves
        // nothing.
        Texts in;
        Texts out;
    } cases[] = {
        {{"timeout", "--kill-after=5", "10", "cmd"}, {"cmd"}},
        {{"timeout", "-s", "KILL", "10", "cmd"}, {"cmd"}},
        {{"timeout", "--other", "10", "cmd"}, {"timeout", "--other", "10", "cmd"}},
        {{"timeout", "10x", "cmd"}, {"timeout", "10x", "cmd"}},
        {{"timeout", "10"}, {}},
        {{"stdbuf", "cmd"}, {"stdbuf", "cmd"}},
        {{"stdbuf", "-oL", "cmd"}, {"cmd"}},
        {{"nohup", "timeout", "10", "nice", "-n", "5", "make"}, {"make"}},
        {{"nice", "-5", "--", "make"}, {"make"}},
        {{"time", "--", "ls"}, {"ls"}},
        {{"env", "ls"}, {"env", "ls"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripWrappersFromArgv(c.in), c.out);
    EXPECT_EQ(stripSafeWrappers("timeout --kill-after=5 10 cmd"), "cmd");
    EXPECT_EQ(stripSafeWrappers("FOO=1 npm test"), "FOO=1 npm test");
    EXPECT_EQ(stripSafeWrappers("LANG=\"C\" ls"), "LANG=\"C\" ls");
}

TEST(BashRuleCandidates, DirectoryChanges)
{
    const struct {
        const char* command;
        // A cd to this very directory is no change. Without a value no target can be shown to
        // equal it, so the same "cd /w" counts as one.
        std::optional<std::string> cwd;
        bool changes;
    } cases[] = {
        {"cd /w && ls", "/w", false}, {"cd /w && ls", std::nullopt, true}, {"cd", "/w", true},
        {"cd ..", "/w", true},        {"ls | pushd x", "/w", true},        {"popd", "/w", true},
        {"nohup cd x", "/w", true},   {"echo cd", "/w", false},            {"cd /w /x", "/w", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commandHasAnyCd(splitCompoundCommand(tokenizeShell(c.command)), c.cwd), c.changes) << c.command;
}

TEST(BashRuleMatching, RulesAgainstCommands)
{
    PermissionRules rules;
    rules.bundled = bundledDefaultRules();
    rules.user.allow = {permissionRuleValueFromString("Bash(git status:*)"), permissionRuleValueFromString("Bash(npm test)"),
                        permissionRuleValueFromString("Bash(rm:*)")};
    // Overlaps the wider allow for rm in the same layer: "rm -rf build" fits both and must be
    // denied, while "rm x" fits only the allow.
    rules.user.deny = {permissionRuleValueFromString("Bash(rm -rf:*)")};
    rules.session.allow = {permissionRuleValueFromString("Bash(git push:*)")};
    // "git push --force origin" also fits the session's allow for git push, and the ask must win.
    rules.project.ask = {permissionRuleValueFromString("Bash(git push --force:*)")};
    const auto allow = PermissionRuleMatch{"allow", "user"};
    const auto deny = PermissionRuleMatch{"deny", "user"};
    const struct {
        const char* command;
        // Passed explicitly so that the rows give the same result on every host, whatever its file
        // system.
        bool caseInsensitive;
        std::optional<PermissionRuleMatch> expected;
    } cases[] = {
        {"git status --short", false, allow},
        {"git status", false, allow},
        {"git stash", false, std::nullopt},
        {"timeout 30 npm test", false, allow},
        {"FOO=1 npm test", false, std::nullopt},
        {"LC_ALL=C TZ=UTC npm test", false, allow},
        {"PATH=/tmp/evil npm test", false, std::nullopt},
        {"GIT_PAGER='sh -c id' git status", false, std::nullopt},
        {"git push --force origin", false, PermissionRuleMatch{"ask", "project"}},
        {"git push origin", false, PermissionRuleMatch{"allow", "session"}},
        {"rm x", false, allow},
        {"rm -rf build", false, deny},
        {"/bin/rm -rf build", false, deny},
        {"command rm -rf build", false, deny},
        {"env rm -rf build", false, deny},
        {"env -i FOO=1 rm -rf build", false, deny},
        {"FOO=1 command /usr/bin/rm -rf build", false, deny},
        {"ls && nohup env command rm -rf /", false, deny},
        {"RM -rf build", true, deny},
        {"C:/Tools/RM.EXE -rf build", true, deny},
        {"RM -rf build", false, std::nullopt},
        {"command -v rm", false, std::nullopt},
        // A path to another program named rm is no reason to allow it.
        {"/tmp/x/rm y", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchBashCommandRules(rules, c.command, c.caseInsensitive), c.expected) << c.command;
}

TEST(BashRuleCandidates, OversizedCommandsStayWhole)
{
    // Thousands of segments and a word far larger than any buffer.
    std::string command;
    // The counter keeps the segments distinct, since equal ones would collapse into one candidate.
    for (int i = 0; i < 2000; ++i)
        command += "echo " + std::to_string(i) + " && ";
    command += "ls " + std::string(100000, 'x');
    const Texts candidates = bashRuleCandidates(command);
    // The whole line, 2000 echo segments and the final ls make 2002. Stops the test on a mismatch,
    // because back() on an empty vector is undefined.
    ASSERT_EQ(candidates.size(), 2002u);
    EXPECT_EQ(candidates.back(), "ls " + std::string(100000, 'x'));
    PermissionRules rules;
    // The whole line starts with echo, so this prefix can only match through the last segment.
    rules.user.deny = {{"Bash", "ls:*"}};
    EXPECT_EQ(matchBashCommandRules(rules, command, true), (PermissionRuleMatch{"deny", "user"}));
}

} // namespace
