/*
 * Runs the sed checks over tables of commands and compares each result with the expected one. One
 * table goes through the allowlist in both of its modes, another through the reading of an
 * in-place edit as a file path. Between them, expression extraction, file detection and the danger
 * check are called directly, so a failure there can be told from one in the allowlist that
 * combines several rules.
 */
#include "utils/permissions/sed_validation.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

using Argv = std::vector<std::string>;

// The two modes are not nested: "-n 5p file" passes only without file writes and "s/a/b/g f" only
// with them, while "s/a/b/g" on standard input passes in both.
TEST(SedAllowlist, PrintingAndSubstitutionWithAndWithoutFileWrites)
{
    // Near neighbours pin the limits: "1,3p;7p" passes but "1p;" with its empty last command does
    // not, and "-i" passes with file writes where "-i.bak" fails in both modes.
    const struct {
        Argv argv;
        bool readOnly;
        bool withFileWrites;
    } cases[] = {
        {{"sed", "-n", "5p", "file"}, true, false},
        {{"sed", "-n", "1,3p;7p", "f"}, true, false},
        {{"sed", "-nE", "2p", "f"}, true, false},
        {{"sed", "--quiet", "$p", "f"}, false, false},
        {{"sed", "5p", "f"}, false, false},
        {{"sed", "-n", "-e", "5p", "f"}, false, false},
        {{"sed", "-n", "1p;", "f"}, false, false},
        {{"sed", "s/a/b/g"}, true, true},
        {{"sed", "s/a/b/g", "f"}, false, true},
        {{"sed", "-i", "s/a/b/", "f"}, false, true},
        {{"sed", "-i.bak", "s/a/b/", "f"}, false, false},
        {{"sed", "s/a/b/w out"}, false, false},
        {{"sed", "s/a/b/e"}, false, false},
        {{"sed", "s/a/b/2g"}, true, true},
        {{"sed", "s#a#b#"}, false, false},
        {{"sed", "s/a;b/c/"}, false, false},
        {{"sed", "s/a/b/;e"}, false, false},
        {{"sed", "-e", "1p", "-e", "2p", "-n", "f"}, false, false},
        {{"sed", "--expression=1p", "-n", "f"}, false, false},
        {{"sed", "-n", "-ew", "1p"}, false, false},
        {{"sed", "-n", "x", "-wE"}, false, false},
        {{"sed", "-n", "1!p", "f"}, false, false},
        {{"sed", "-n", "0~2p", "f"}, false, false},
        {{"sed", "s/é/e/"}, false, false},
        {{"sed", "s/a/b/", "--", "f"}, false, true},
        {{"sed"}, false, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& w : c.argv)
            text += w + " ";
        EXPECT_EQ(sedCommandIsAllowedByAllowlist(c.argv), c.readOnly) << text;
        EXPECT_EQ(sedCommandIsAllowedByAllowlist(c.argv, true), c.withFileWrites) << text << "(file writes)";
    }
}

TEST(SedAllowlist, ExpressionsAndDangerousOperations)
{
    // Once -e gives the script, the bare word f is no expression; without -e, as two lines down,
    // the first bare word is the script and the rest are files.
    EXPECT_EQ(extractSedExpressions({"-e", "1p", "-e", "2p", "-n", "f"}), (Argv{"1p", "2p"}));
    EXPECT_EQ(extractSedExpressions({"--expression=1p", "-n", "f"}), (Argv{"1p"}));
    EXPECT_EQ(extractSedExpressions({"-n", "1p", "f", "g"}), (Argv{"1p"}));
    try {
        extractSedExpressions({"-ew", "x"});
        FAIL() << "no exception";
    } catch (const SedValidationException& e) {
        EXPECT_EQ(e.toString(), "SedValidationException: dangerous flag combination");
    }
    EXPECT_TRUE(sedHasFileArgs({"s/a/b/", "f"}));
    EXPECT_TRUE(sedHasFileArgs({"-e", "1p", "f"}));
    EXPECT_FALSE(sedHasFileArgs({"-n", "1p"}));

    for (const char* dangerous : {"w out", "1w out", "$w x", "/re/w x", "1,5w x", "e ls", "1e", "s/a/b/w f",
                                  "y/abc/xyz/;w", "s|a|b|e", "1,+3p", "{p}", "#n", "s\\a\\b\\"})
        EXPECT_TRUE(containsDangerousOperations(dangerous)) << dangerous;
    // Not being dangerous is not enough to be allowed: "s#a#b#" counts as harmless here, yet the
    // allowlist table refuses it.
    for (const char* safe : {"", "p", "1,5p", "s/a/b/g", "s#a#b#", "s/x/y/2"})
        EXPECT_FALSE(containsDangerousOperations(safe)) << safe;
}

TEST(SedEditCommand, OnlyOneInPlaceSubstitutionOfOneFile)
{
    // After C++ unescaping the fourth script is s/a\/b/c/, whose escaped slash stays inside the
    // pattern; s/x/y/z/ has a real extra delimiter and gives nothing.
    const struct {
        const char* command;
        std::optional<std::string> file;
    } cases[] = {
        {"sed -i 's/x/y/g' src/a.txt", "src/a.txt"},
        {"sed -i '' 's/x/y/' f", "f"},
        {"sed -i.bak -E 's/x/y/' 'my file.txt'", "my file.txt"},
        {"sed --in-place --expression='s/a\\/b/c/' f", "f"},
        {"sed 's/x/y/' f", std::nullopt},
        {"sed -i 's/x/y/' *.txt", std::nullopt},
        {"sed -i 's/x/y/' a b", std::nullopt},
        {"sed -i 's/x/y/z/' f", std::nullopt},
        {"sed -i 's/x/y/w' f", std::nullopt},
        {"sed -i '5d' f", std::nullopt},
        {"sed -i 's/x/y/", std::nullopt},
        {"sedx -i 's/x/y/' f", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto info = parseSedEditCommand(c.command);
        EXPECT_EQ(info ? std::optional<std::string>(info->filePath) : std::nullopt, c.file) << c.command;
    }
}

} // namespace
