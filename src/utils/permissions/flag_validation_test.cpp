/*
 * Pins down the flag walk, the check of single flag values and the search for UNC and WebDAV forms
 * through tables of inputs and expected answers. A walk case names an allowlist key and a whole
 * command; the helper splits both at blanks, so the word count of the key tells the walk where the
 * arguments start. The cases share no state, and a failure prints the key or command it came from.
 */
#include "utils/permissions/flag_validation.h"

#include "utils/permissions/git_read_only_commands.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Splits at each single blank with no quote handling, so cases must not rely on quoting, and two
// blanks in a row give an empty word.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    // The bound includes text.size(), so the last word is kept and an empty text gives one empty
    // word. "git log" (7 characters) yields "git" from 0 and "log" from 4; from is then 8 and the
    // loop ends.
    while (from <= text.size()) {
        const size_t blank = std::min(text.find(' ', from), text.size());
        out.push_back(text.substr(from, blank - from));
        from = blank + 1;
    }
    return out;
}

// Cases come in near pairs that differ in one rule: "-A3" passes but "-rA 3" does not, since a
// bundle may not hold a flag that needs a value. After "--", sort accepts any word while base64
// still refuses an unknown flag, so the entry decides what "--" means.
TEST(ValidateFlags, WalksArgumentsAgainstTheEntry)
{
    const struct {
        const char* key;
        const char* command; // the key's words, then the arguments
        bool accepted;
    } cases[] = {
        {"grep", "grep -rn foo", true},
        {"grep", "grep -A 3 foo", true},
        {"grep", "grep -A3 foo", true},
        {"grep", "grep -m10 foo", true},
        {"grep", "grep --max-count=5 foo", true},
        {"grep", "grep -A x foo", false},
        {"grep", "grep foo -A", false},
        {"grep", "grep -e -foo", false},
        {"grep", "grep --regexp=-foo", false},
        {"grep", "grep --count=1 foo", false},
        {"grep", "grep -rA 3 foo", false},
        {"grep", "grep -Ax foo", false},
        {"grep", "grep - -.hidden", true},
        {"git log", "git log -5", true},
        {"git log", "git log -n 5", true},
        {"git log", "git log -5x", false},
        {"git branch", "git branch --sort=-committerdate", true},
        {"git branch", "git branch --sort -committerdate", false},
        {"sort", "sort -o out", false},
        {"sort", "sort -k 2", true},
        {"sort", "sort -- --anything -o", true},
        {"base64", "base64 -- -x", false},
        {"base64", "base64 -- -d", true},
        {"rg", "rg -- -pattern", true},
    };
    for (const auto& c : cases) {
        // Git keys are looked up here too, so this also shows that the general allowlist holds the
        // git entries.
        const ExternalCommandConfig* config = commandAllowlist().find(c.key);
        ASSERT_NE(config, nullptr) << c.key;
        const auto w = words(c.command);
        // One for "grep", two for "git log": the walk must start behind the subcommand, or "log"
        // would be judged as an argument.
        const size_t start = words(c.key).size();
        EXPECT_EQ(validateFlags(w, start, *config, w.front()), c.accepted) << c.command;
    }
    // Without the command name, git's "-5" is just an unknown short flag.
    const auto w = words("git log -5");
    EXPECT_FALSE(validateFlags(w, 2, *gitReadOnlyCommands().find("git log")));
}

TEST(ValidateFlags, ArgumentTypes)
{
    // A flag of type none takes no value, so even a plausible one fails. A number is digits only:
    // "042" passes, a sign or an empty text does not.
    EXPECT_FALSE(validateFlagArgument("1", FlagArgType::none));
    EXPECT_TRUE(validateFlagArgument("042", FlagArgType::number));
    EXPECT_FALSE(validateFlagArgument("-1", FlagArgType::number));
    EXPECT_FALSE(validateFlagArgument("", FlagArgType::number));
    EXPECT_TRUE(validateFlagArgument("", FlagArgType::string));
    // One character, not one byte: "é" takes two bytes in UTF-8 and still counts as a single one.
    EXPECT_TRUE(validateFlagArgument("é", FlagArgType::charValue));
    EXPECT_FALSE(validateFlagArgument("ab", FlagArgType::charValue));
    EXPECT_TRUE(validateFlagArgument("{}", FlagArgType::braces));
    EXPECT_TRUE(validateFlagArgument("EOF", FlagArgType::eof));
    EXPECT_EQ(flagArgTypeText(FlagArgType::charValue), "FlagArgType.char");
}

// The "//" of a URL scheme must not count, yet a "//evil/share" later in the same command must.
// Mixed slashes and a bare host without a share count as well.
TEST(UncPaths, ShareAndWebDavFormsAnywhereInTheText)
{
    const struct {
        const char* command;
        bool unc;
    } cases[] = {
        {R"(cat \\server\share\f)", true},
        {R"(type \\server@ssl\x)", true},
        {R"(type \\server@8443\x)", true},
        {"ls //server/share", true},
        {"ls //server", true},
        {"curl https://example.com/x", false},
        {"curl https://example.com/a //evil/share", true},
        {R"(dir C:\Users)", false},
        {"open DAVWWWROOT", true},
        {"x host@SSL@443", true},
        {"x host@443@ssl", true},
        {R"(ls /\\server)", true},
        {R"(ls \\/server)", true},
        {R"(\\10.0.0.1\c$)", true},
        {"echo a/b/c", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsVulnerableUncPath(c.command), c.unc) << c.command;
}

} // namespace
