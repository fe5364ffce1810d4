/*
 * Checks the tokenizer and the two splitters against tables of commands and their expected
 * results. Tokens are compared in printed form, which shows kind and text together and gives
 * readable failures. The splitter tests mark where the two differ: one works on tokens and drops
 * comments, the other cuts the raw text and keeps it as written. A last test runs long input
 * through both the tokenizer and the text splitter.
 */
#include "utils/bash/shell_tokens.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

std::string printed(const std::vector<ShellToken>& tokens)
{
    std::string out;
    for (const ShellToken& t : tokens)
        out += (out.empty() ? "" : " ") + t.toString();
    return out;
}

// A parse error is printed in place of the tokens, so good and bad commands can share one table.
std::string tokenized(const std::string& command)
{
    try {
        return printed(tokenizeShell(command));
    } catch (const ShellParseException& e) {
        return e.toString();
    }
}

TEST(ShellTokens, Tokenize)
{
    // The texts are C++ literals, so one level of backslashes goes before the shell text is read:
    // "\\#x" is the command \#x, where the escape keeps "#" from starting a comment.
    const std::pair<const char*, const char*> cases[] = {
        {"ls -la | grep foo && echo \"a b\"",
            "ShellWord(ls) ShellWord(-la) ShellOp(|) ShellWord(grep) ShellWord(foo) ShellOp(&&) ShellWord(echo) "
            "ShellWord(a b)"},
        {"echo *.txt \"*.txt\" '*'x \\*", "ShellWord(echo) ShellGlob(*.txt) ShellWord(*.txt) ShellWord(*x) ShellGlob(*)"},
        {"echo ''", "ShellWord(echo) ShellWord()"},
        {"a#b a #b", "ShellWord(a#b) ShellWord(a) ShellComment(b)"},
        {"\\#x", "ShellWord(#x)"},
        {"cmd 2>&1", "ShellWord(cmd) ShellWord(2) ShellOp(>&) ShellWord(1)"},
        {"cat <<< x; a &>> log; b >| f; c ;;& d", "ShellWord(cat) ShellOp(<<<) ShellWord(x) ShellOp(;) ShellWord(a) "
            "ShellOp(&>>) ShellWord(log) ShellOp(;) ShellWord(b) ShellOp(>|) ShellWord(f) ShellOp(;) ShellWord(c) "
            "ShellOp(;;) ShellOp(&) ShellWord(d)"},
        {"a\nb", "ShellWord(a) ShellOp(;) ShellWord(b)"},
        {"a;\nb", "ShellWord(a) ShellOp(;) ShellWord(b)"},
        {"\na", "ShellWord(a)"},
        {"a |\nb", "ShellWord(a) ShellOp(|) ShellWord(b)"},
        {"# note\nls", "ShellComment( note) ShellOp(;) ShellWord(ls)"},
        {"echo 'it'\"'\"'s'", "ShellWord(echo) ShellWord(it's)"},
        {"echo \"\\$x \\n \\\\ \\\"\"", "ShellWord(echo) ShellWord($x \\n \\ \")"},
        {"a\"b c\"d", "ShellWord(ab cd)"},
        {"a\\\nb \"c\\\nd\"", "ShellWord(ab) ShellWord(cd)"},
        {"echo ünï cödé\t名前", "ShellWord(echo) ShellWord(ünï) ShellWord(cödé) ShellWord(名前)"},
        {"x\\", "ShellWord(x\\)"},
        {"echo 'abc", "ShellParseException: unterminated single quote"},
        {"echo \"abc", "ShellParseException: unterminated double quote"},
        {"echo \"abc\\", "ShellParseException: unterminated double quote"},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(tokenized(command), expected) << command;
}

TEST(ShellTokens, SplitTokens)
{
    // The line break after the comment becomes ";", which ends "ls". ";;" is no separator, so
    // "a;;b" stays one part, and the "&&" inside the parentheses does not cut either.
    const auto parts = splitCompoundCommand(tokenizeShell("(cd x && make); ls # done\na;;b | c |& d"));
    std::vector<std::string> printedParts;
    for (const auto& p : parts)
        printedParts.push_back(printed(p));
    EXPECT_EQ(printedParts, (std::vector<std::string>{
                                "ShellOp(() ShellWord(cd) ShellWord(x) ShellOp(&&) ShellWord(make) ShellOp())",
                                "ShellWord(ls)", "ShellWord(a) ShellOp(;;) ShellWord(b)", "ShellWord(c)", "ShellWord(d)"}));
    // An unbalanced ")" leaves the depth at 0; an unclosed "(" keeps separators from splitting.
    EXPECT_EQ(splitCompoundCommand(tokenizeShell(") a; b")).size(), 2u);
    EXPECT_EQ(splitCompoundCommand(tokenizeShell("( a; b")).size(), 1u);
    EXPECT_TRUE(splitCompoundCommand({}).empty());
}

TEST(ShellTokens, SplitText)
{
    using V = std::vector<std::string>;
    // In "echo \\; x" the shell sees an escaped semicolon, so nothing is cut. " ; && " has just
    // blanks around its separators, and blank pieces are left out.
    const std::pair<const char*, V> cases[] = {
        {"echo \"a;b\"; ls", V{"echo \"a;b\"", "ls"}},
        {"ls 2>&1 | wc", V{"ls 2>&1", "wc"}},
        {"echo \\; x", V{"echo \\; x"}},
        {"a\nb", V{"a\nb"}},
        {"a;;b", V{"a;;b"}},
        {"(cd x && make) || echo 'x|y' & wait", V{"(cd x && make)", "echo 'x|y'", "wait"}},
        {"# a; b", V{"# a", "b"}},
        {" ; && ", V{}},
    };
    for (const auto& [command, expected] : cases)
        EXPECT_EQ(splitCompoundCommandQuoted(command), expected) << command;
    // In the last text the double quote stands inside an open single quote and opens nothing, so
    // the single quote is the one left unclosed.
    for (const char* bad : {"echo \"x", "echo 'x", "echo 'x\" ; y"}) {
        try {
            splitCompoundCommandQuoted(bad);
            // Reached when nothing was thrown; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const ShellParseException& e) {
            EXPECT_EQ(e.kind(), ErrorKind::parse);
            EXPECT_TRUE(std::string(e.what()).starts_with("unterminated")) << bad;
        }
    }
}

// A long word and a long run of operators stay one pass: no quadratic buffers, nothing dropped.
TEST(ShellTokens, LongInput)
{
    const std::string word(200000, 'a');
    // At 400003 characters the line is over the 4096 the cache takes, so it goes straight to the
    // scanner.
    const auto tokens = tokenizeShell(word + " | " + word);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].text.size(), word.size());
    std::string ops;
    for (int i = 0; i < 10000; ++i)
        ops += "a && ";
    // The text ends with a separator and a space; that blank rest gives no piece, so the count is
    // 10000 and not 10001.
    EXPECT_EQ(splitCompoundCommandQuoted(ops).size(), 10000u);
}

} // namespace
} // namespace tallisk
