/*
 * Checks the bash text judgements against small tables of commands, covering accepted spellings,
 * near misses and text that does not tokenize. The commands are only passed as strings and never
 * run. A failing table row prints its command.
 */
#include "utils/permissions/bash_mode_validation.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BashModeValidation, AcceptEditsTakesFileSystemCommandsOnly)
{
    const struct {
        const char* command;
        bool edit;
    } cases[] = {
        {"mkdir -p a && touch a/b", true},
        {"cp a b; mv b c | rm -f d", true},
        {"sed -i 's/a/b/' f", true},
        {"(mkdir x)", true},
        {"mkdir a && ls", false},
        {"Mkdir a", false},
        {"", false},
        {"# just a note", false},
        {"mkdir 'unterminated", false},
    };
    for (const auto& c : cases) {
        const auto answer = checkPermissionModeForBash(c.command, PermissionMode::acceptEdits);
        // The edit flag stands for having an answer at all: a command that is not covered yields
        // nullopt, so has_value is compared before the value is read.
        EXPECT_EQ(answer.has_value(), c.edit) << c.command;
        if (answer) {
            EXPECT_TRUE(*answer);
        }
        EXPECT_FALSE(checkPermissionModeForBash(c.command, PermissionMode::defaultMode).has_value()) << c.command;
    }
}

TEST(BashModeValidation, GitAndCdBehindWrappers)
{
    for (const char* git : {"git status", "git", "timeout 10 git fetch", "xargs -n 1 git add", "timeout 5 git 'x",
                            "nohup git log"})
        EXPECT_TRUE(isNormalizedGitCommand(git)) << git;
    // "gitk" shares only a prefix with git, and "(git status)" opens with an operator instead of a
    // word.
    for (const char* other : {"gitk", "ls git", "(git status)", "xargs ls"})
        EXPECT_FALSE(isNormalizedGitCommand(other)) << other;
    for (const char* cd : {"cd", "pushd dir", "popd", "nohup cd x", "cd 'unterminated"})
        EXPECT_TRUE(isNormalizedCdCommand(cd)) << cd;
    for (const char* other : {"cdx", "echo cd", ""})
        EXPECT_FALSE(isNormalizedCdCommand(other)) << other;

    EXPECT_TRUE(commandHasAnyCdFromString("ls && cd src", std::nullopt));
    EXPECT_FALSE(commandHasAnyCdFromString("cd /repo && ls", std::string("/repo")));
    EXPECT_FALSE(commandHasAnyCdFromString("cat <<EOF\ncd x\nEOF", std::nullopt));
    // Unlike isNormalizedCdCommand, which falls back to a pattern, this check sees no segments in
    // text with an unclosed quote and answers false.
    EXPECT_FALSE(commandHasAnyCdFromString("cd 'x", std::nullopt));
}

TEST(BashModeValidation, CommentLabel)
{
    // Only the first line is read, so a comment below "ls" gives no label, and "##" has no text
    // after its marks.
    const struct {
        const char* command;
        std::optional<std::string> label;
    } cases[] = {
        {"# build the docs\nmake docs", "build the docs"},
        {"  ##   标签 ok  \nls", "标签 ok"},
        {"#!/bin/sh\nls", std::nullopt},
        {"##", std::nullopt},
        {"ls\n# second line", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractBashCommentLabel(c.command), c.label) << c.command;
}

} // namespace
