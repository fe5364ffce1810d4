/*
 * Checks that naming the commands of a bash line finds the command behind quoting, launchers,
 * shell strings and simple variables, and that brace expansion makes the words bash would make.
 * The tables pair an input with the words expected of it, and the input is printed on failure.
 * Long or deeply nested lines must come back bounded, with the program reported as unknown where
 * reading stops.
 */
#include "utils/bash/bash_named_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tallisk;

namespace {

using Words = std::vector<std::string>;

TEST(BashBraceExpansion, WordsBashWouldMake)
{
    const struct {
        const char* word;
        Words words;
    } cases[] = {
        {"{rm,a.txt}", {"rm", "a.txt"}},
        {"r{m,}", {"rm", "r"}},
        {"a{1..3}", {"a1", "a2", "a3"}},
        {"{c..a}", {"c", "b", "a"}},
        {"{1..10..4}", {"1", "5", "9"}},
        {"{a,{b,c}}d", {"ad", "bd", "cd"}},
        {"x{a}", {"x{a}"}},
        {"{a", {"{a"}},
        {"}{a,b}", {"}a", "}b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expandBraces(c.word), c.words) << c.word;
}

// Matches a whole word list, program and arguments in order, so a command found with extra or
// missing words does not count.
bool names(const BashNamedCommands& named, const Words& argv)
{
    return std::find(named.commands.begin(), named.commands.end(), argv) != named.commands.end();
}

// Hostile lines end in bounded time and, where the walk gives up, say that the program is unknown.
TEST(BashNamedCommands, BoundedOnHostileLines)
{
    // Forty pairs would make 2^40 words. The default limit of 256 stops this, and the trailing x
    // brings the first command to at most 257.
    std::string bomb;
    for (int i = 0; i < 40; ++i)
        bomb += "{a,b}";
    const BashNamedCommands expanded = nameBashCommands(bomb + " x");
    ASSERT_FALSE(expanded.commands.empty());
    EXPECT_LE(expanded.commands.front().size(), 257u);

    // Each round puts the line inside one more bash -c string, rewriting each inner quote as '\''
    // so that it survives the new quoting.
    std::string nested = "rm a.txt";
    for (int i = 0; i < 12; ++i) {
        std::string quoted = "'";
        for (char c : nested)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        nested = "bash -c " + quoted + "'";
    }
    EXPECT_TRUE(nameBashCommands(nested).runtimeCommandWord);

    std::string many;
    for (int i = 0; i < 600; ++i)
        many += "true; ";
    EXPECT_TRUE(nameBashCommands(many + "rm a.txt").runtimeCommandWord);

    const BashNamedCommands plain = nameBashCommands("ls -la | grep x && echo done");
    EXPECT_FALSE(plain.runtimeCommandWord);
    EXPECT_TRUE(names(plain, {"grep", "x"}));
}

TEST(BashNamedCommands, WhatWrappersAndStringsRun)
{
    const struct {
        const char* line;
        Words argv;
    } cases[] = {
        {"$'\\x72m' -f a", {"rm", "-f", "a"}},
        {"sudo -u root -- env A=1 nice -n 5 rm a", {"rm", "a"}},
        {"xargs -n 1 -I {} rm {}", {"rm", "{}"}},
        {"bash -lc 'cd x && rm a'", {"rm", "a"}},
        {"X=rm; $X a", {"rm", "a"}},
        {"X='rm -f'; $X a", {"rm", "-f", "a"}},
        {"sh <<< \"rm a\"", {"rm", "a"}},
    };
    for (const auto& c : cases) {
        const BashNamedCommands named = nameBashCommands(c.line);
        EXPECT_TRUE(names(named, c.argv)) << c.line;
        EXPECT_FALSE(named.runtimeCommandWord) << c.line;
    }
    for (const char* line : {"\"$X\" a", "$(echo rm) a", "bash -c \"$X\"", "r? a", "for c in rm; do $c a; done"})
        EXPECT_TRUE(nameBashCommands(line).runtimeCommandWord) << line;
}

} // namespace
