/*
 * Checks which output targets are read from a command, both from raw text and from tokens the
 * caller already holds. A table pairs each command with one expected string, which a helper prints
 * from the extraction result, so entries, their order and the dangerous flag are compared in one
 * step. The token test looks at the result's fields directly.
 */
#include "utils/bash/redirects.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Prints each entry as its operator directly followed by its target, with a space between entries,
// then " !" when the flag is set. So ">deep !" is one entry plus the flag, and " !" alone is the
// flag with no entry.
std::string redirectTargets(const std::string& command)
{
    const RedirectExtraction r = extractOutputRedirections(command);
    std::string out;
    for (const OutputRedirection& e : r.redirections)
        out += (out.empty() ? "" : " ") + e.op + e.target;
    return out + (r.hasDangerousRedirection ? " !" : "");
}

TEST(Redirects, OutputTargets)
{
    const std::pair<const char*, const char*> cases[] = {
        {"echo hi > out.txt", ">out.txt"},
        {"echo hi >> log", ">>log"},
        {"cmd 2> err.log", ">err.log"},
        {"cmd 2>&1; cmd >&2", ""},
        {"cmd &> all.log", ">all.log"},
        {"cmd &>> all.log", ">>all.log"},
        {"echo x > \"$HOME/f\"", " !"},
        {"echo x > *.txt", " !"},
        {"echo x > ~/f", " !"},
        {"(cd x && make) > build.log", ">build.log"},
        {"echo \"abc", " !"},
        {"cat < in.txt", ""},
        {"echo hi >! f", ">f"},
        {"echo hi >!f", " !"},
        {"echo \"a > b\" > 'c d'", ">c d"},
        {"cat <<'EOF' > notes.txt\n> not-a-target\nEOF", ">notes.txt"},
        // ">|" writes like ">", and so do redirections inside command substitutions.
        {"echo hi >| clobbered", ">clobbered"},
        {"echo hi 2>| err", ">err"},
        {"echo $(cat a > b)", ">b"},
        {"echo \"$(cat a > inner.txt)\" > outer.txt", ">inner.txt >outer.txt"},
        {"x=\"`echo y >> tick.log`\"", ">>tick.log"},
        // The light tokenizer ends the outer quotes at the inner ones: the target is still seen,
        // and the unbalanced substitution marks the line.
        {"echo \"$(echo \"$(date > deep)\")\"", ">deep !"},
        {"echo \"$(cat a > $HOME/x)\"", " !"},
        {"echo \"$(unclosed\"", " !"},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(redirectTargets(command), expected) << command;
}

TEST(Redirects, FromTokens)
{
    // The glob after ">>" sets the flag but adds no entry, so just the ">" entry is left.
    const RedirectExtraction r = extractOutputRedirectionsFromTokens(
        {shellWord("echo"), shellOp(">"), shellWord("a"), shellOp("|"), shellWord("tee"), shellOp(">>"), shellGlob("*.log")});
    ASSERT_EQ(r.redirections.size(), 1u);
    EXPECT_EQ(r.redirections[0], (OutputRedirection{">", "a"}));
    EXPECT_TRUE(r.hasDangerousRedirection);
}

} // namespace
} // namespace tallisk
