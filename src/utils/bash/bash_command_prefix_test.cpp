/*
 * Checks rule suggestions and prefix seeds as plain text in and text out. A small helper runs a
 * command through bashSuggestionForCommand with a simple read-only check, asserts the fixed parts
 * of the update and hands back the rule contents, so the table of cases lists just those. The
 * other tests call the helper functions directly and compare the seed with and without a given
 * rule content.
 */
#include "utils/bash/bash_command_prefix.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using V = std::vector<std::string>;

// Read-only for the test: what starts with "ls", "cat" or "git status".
bool readOnly(std::string_view c) { return c.starts_with("ls") || c.starts_with("cat ") || c.starts_with("git status"); }

V suggested(const std::string& command)
{
    const auto updates = bashSuggestionForCommand(command, "p1", readOnly);
    EXPECT_EQ(updates.size(), 1u);
    const auto& update = std::get<AddRulesUpdate>(updates.front());
    EXPECT_EQ(update.behavior, "allow");
    EXPECT_EQ(std::get<LocalSource>(update.destination).projectId, "p1");
    V out;
    for (const PermissionRule& r : update.rules) {
        EXPECT_EQ(r.toolName, "Bash");
        // A rule without content becomes a visible text, so it fails the comparison with its
        // command instead of throwing from an empty optional.
        out.push_back(r.ruleContent.value_or("<none>"));
    }
    return out;
}

TEST(BashCommandPrefix, Suggestions)
{
    // Contents are compared in order, so the table also fixes the order of the parts, the merging
    // of duplicates (npm test twice gives one rule) and the cap: six parts a1 to a6 give the first
    // five. When the parts are all read-only, as in ls && cat a, the whole command comes back as
    // one exact rule.
    const std::pair<std::string, V> cases[] = {
        {"git commit -m \"fix\"", V{"git commit:*"}},
        {"npm run-script build", V{"npm run-script:*"}},
        {"ls -la", V{"ls -la"}},
        {"make", V{"make"}},
        {"NODE_ENV=test npm test", V{"npm test:*"}},
        {"FOO=1 npm test", V{"FOO=1 npm test"}},
        {"cd app\nmake", V{"cd app:*"}},
        {"grep foo <<< text", V{"grep foo:*"}},
        {"echo \"unterminated && rm x", V{"echo \"unterminated && rm x"}},
        {"ls && rm -rf build", V{"rm -rf build"}},
        {"git add . && git commit -m x && git push origin main", V{"git add:*", "git commit:*", "git push:*"}},
        {"npm test; npm test", V{"npm test:*"}},
        {"a1 x; a2 x; a3 x; a4 x; a5 x; a6 x", V{"a1 x:*", "a2 x:*", "a3 x:*", "a4 x:*", "a5 x:*"}},
        {"ls && cat a", V{"ls && cat a"}},
        {"git commit -F - <<'EOF'\nmsg && rm -rf /\nEOF", V{"git commit:*"}},
        // A program fed on stdin is allowed for exactly that input, never as a bare prefix.
        {"python3 - <<EOF\nimport os\nEOF", V{"python3 - <<EOF\nimport os\nEOF"}},
        {"cat <<'EOF' > notes.txt\nhi | there\nEOF", V{"cat <<'EOF' > notes.txt\nhi | there\nEOF"}},
        {"bash <<EOF\nrm -rf x\nEOF", V{"bash <<EOF\nrm -rf x\nEOF"}},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(suggested(command), expected) << command;
}

TEST(BashCommandPrefix, Helpers)
{
    // The words are joined again with single spaces and LANG is passed over. The capital in Status
    // and the double dash in run--x do not fit a subcommand, so the next two give nothing.
    EXPECT_EQ(getSimpleCommandPrefix("  LANG=C  git   status -s"), "git status");
    EXPECT_EQ(getSimpleCommandPrefix("git Status"), std::nullopt);
    EXPECT_EQ(getSimpleCommandPrefix("npm run--x"), std::nullopt);
    EXPECT_EQ(extractPrefixBeforeHeredoc("<<EOF"), std::nullopt);
    EXPECT_EQ(extractPrefixBeforeHeredoc("git commit -F - <<EOF"), "git commit");
    EXPECT_EQ(extractPrefixBeforeHeredoc("python3 - <<EOF"), std::nullopt);
    EXPECT_EQ(extractPrefixBeforeHeredoc("grep x <<< y"), std::nullopt);
    const auto exact = std::get<AddRulesUpdate>(bashSuggestionForExact("ls", "p").front());
    // The text is compared byte for byte, so the order of the keys counts, and the project id p
    // must not show up in it.
    EXPECT_EQ(toJsonText(exact.toJson()),
        R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"localSettings"})");
    EXPECT_EQ(std::get<AddRulesUpdate>(bashSuggestionForPrefix("git log", "p").front()).rules.front().ruleContent,
        "git log:*");
}

TEST(BashCommandPrefix, Seed)
{
    // The pairs with and without a rule content show the order of choice: cd x && make has no
    // prefix of its own, so the content wins if given and the command itself is the last resort.
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {"git status --short", std::nullopt, "git status:*"},
        {"ls -la", std::nullopt, "ls:*"},
        {"NODE_ENV=test npm run build", std::nullopt, "npm run:*"},
        {"FOO=1 npm test", std::nullopt, "FOO=1 npm test"},
        {"bash -c x", std::nullopt, "bash -c x"},
        {"./run.sh", std::nullopt, "./run.sh"},
        {"cd x && make", "cd x:*", "cd x:*"},
        {"cd x && make", std::nullopt, "cd x && make"},
        {"", std::nullopt, ""},
        {"echo 'open", "echo:*", "echo:*"},
        {"echo 'open", std::nullopt, "echo 'open"},
        {"python3 - <<EOF\nx\nEOF", std::nullopt, "python3 - <<EOF\nx\nEOF"},
        {"git commit -F - <<EOF\nx && y\nEOF", std::nullopt, "git commit:*"},
        {"python3 <<< 'print(1)'", std::nullopt, "python3 <<< 'print(1)'"},
        {"grep foo <<< text", std::nullopt, "grep foo:*"},
    };
    for (const auto& [command, content, expected] : cases)
        EXPECT_EQ(computePrefixSeed(command, content), expected) << command;
    // A prefix for sudo would cover whatever it runs. GOOS is passed over to reach go, while X is
    // not, and then nothing is returned.
    EXPECT_EQ(getFirstWordPrefix("sudo ls"), std::nullopt);
    EXPECT_EQ(getFirstWordPrefix("GOOS=linux go build"), "go");
    EXPECT_EQ(getFirstWordPrefix("X=1 go build"), std::nullopt);
}

} // namespace
} // namespace tallisk
