/*
 * Checks two ways of finding the subcommand in command words: reading past a program's own
 * options, and splitting or shortening the program's file name. The first test runs a table of
 * command lines through readSubcommands, then the second gives programWords single names. The
 * cases share no state, so rows can be added in whatever order.
 */
#include "utils/bash/bash_subcommands.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

using Words = std::vector<std::string>;

// Where a program reads its subcommand: values of its own options are skipped, an option no
// table knows may or may not have taken the next word, and a word in a value's place is no
// subcommand.
TEST(BashSubcommands, ReadsTheSubcommandAfterTheProgramsOwnOptions)
{
    // An empty `read` means the rule must not match. With "--zz x push" the unknown option may
    // have taken "x", so "push" can be the subcommand; with "--zz a b push" it takes at most "a",
    // which leaves "a" or "b" and never "push".
    const struct {
        Words argv;
        Words sub;
        std::optional<Words> read;
    } rows[] = {
        {{"git", "-C", ".", "push", "origin"}, {"push"}, Words{"git", "push", "origin"}},
        {{"git", "-C", "push", "status"}, {"push"}, std::nullopt},
        {{"git", "-c", "a.b=push", "status"}, {"push"}, std::nullopt},
        {{"git", "--exec-path", "push"}, {"push"}, Words{"git", "push"}},
        {{"git", "--exec-path=/x", "push", "-f"}, {"push"}, Words{"git", "push", "-f"}},
        {{"git", "--git-dir", "d", "--no-pager", "push"}, {"push"}, Words{"git", "push"}},
        {{"git", "--zz", "x", "push"}, {"push"}, Words{"git", "push"}},
        {{"git", "--zz", "a", "b", "push"}, {"push"}, std::nullopt},
        {{"git", "commit", "-m", "push"}, {"push"}, std::nullopt},
        {{"git", "--", "push"}, {"push"}, Words{"git", "push"}},
        {{"gh", "pr", "-R", "o/r", "merge", "1"}, {"pr", "merge"}, Words{"gh", "pr", "merge", "1"}},
        {{"gh", "--repo=o/r", "pr", "merge"}, {"pr", "merge"}, Words{"gh", "pr", "merge"}},
        {{"gh", "pr", "list", "merge"}, {"pr", "merge"}, std::nullopt},
        {{"npm", "publ"}, {"publish"}, Words{"npm", "publish"}},
        {{"npm", "p"}, {"publish"}, std::nullopt},
        {{"pip", "publ"}, {"publish"}, std::nullopt},
        {{"npm", "--registry", "http://127.0.0.1:9", "publish"}, {"publish"}, Words{"npm", "publish"}},
        {{"cargo", "+nightly", "publish"}, {"publish"}, Words{"cargo", "publish"}},
        {{"cargo", "-Zflag", "publish"}, {"publish"}, Words{"cargo", "publish"}},
        {{"cargo", "-Z", "flag", "publish"}, {"publish"}, Words{"cargo", "publish"}},
        {{"pip", "-qv", "install", "x"}, {"install"}, Words{"pip", "install", "x"}},
        {{"pip3", "--proxy", "p", "install"}, {"install"}, Words{"pip3", "install"}},
        {{"rm", "-f", "/etc"}, {"/etc"}, Words{"rm", "/etc"}},
        {{"make", "-j4", "check", "install"}, {"install"}, Words{"make", "install"}},
        {{"git", "-c", "help.autocorrect=1", "psuh"}, {"push"}, Words{"git", "push"}},
        {{"git", "psuh"}, {"push"}, std::nullopt},
    };
    // The result carries "pu" as the rule spells it, not the "push" of the command.
    EXPECT_EQ(readSubcommands({"git", "-C", ".", "push"}, {"pu"}, true), (Words{"git", "pu"}));
    // Just the last rule word may be a start: "pu" must here equal a whole word, and "pull" does
    // not.
    EXPECT_EQ(readSubcommands({"git", "-C", ".", "pull"}, {"pu", "x"}, true), std::nullopt);
    for (const auto& row : rows) {
        // Joined words name the failing row, since EXPECT_EQ carries on with the rest.
        std::string where;
        for (const std::string& w : row.argv)
            where += w + " ";
        EXPECT_EQ(readSubcommands(row.argv, row.sub), row.read) << where;
    }
}

TEST(BashSubcommands, ProgramFilesStandForTheirSubcommand)
{
    EXPECT_EQ(programWords({"git-push", "-f"}), (Words{"git", "push", "-f"}));
    EXPECT_EQ(programWords({"git", "push"}), (Words{"git", "push"}));
    // No dash follows "git", so this is a program of its own.
    EXPECT_EQ(programWords({"gitk"}), (Words{"gitk"}));
    EXPECT_EQ(programWords({"pip3.11", "install"}), (Words{"pip", "install"}));
    // A letter after "pip" is no version number, so the name stays whole.
    EXPECT_EQ(programWords({"pipx", "install"}), (Words{"pipx", "install"}));
}

} // namespace
