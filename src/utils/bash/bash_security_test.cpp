/*
 * Turns the result of the security parse into one line of text and compares it with a written-out
 * expectation. The table tests hand their rows to expectAll, which parses every command afresh
 * through analysed and formats it with summary. The text is compared whole, so a changed refusal
 * message, code, word or order of commands fails the row. Length limits, source text, quoting, the
 * entry point that takes a ready tree and the parser's abort are checked outside the tables.
 */
#include "utils/bash/bash_security.h"

#include "utils/bash/bash_parser.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// "argv…; env=…; >target" per command, joined by " / ", or "refused: reason [code]".
std::string summary(const BashSecurityParse& parse)
{
    // The other two alternatives are ruled out first, so the std::get below cannot throw. The code
    // is added only when present: the text pre-checks carry none, and their rows end after the
    // reason.
    if (const auto* refused = std::get_if<BashParseTooComplex>(&parse))
        return "refused: " + refused->reason + (refused->code ? " [" + *refused->code + "]" : "");
    if (std::holds_alternative<BashParseUnavailable>(parse))
        return "unavailable";
    std::string out;
    for (const BashSimpleCommand& c : std::get<BashParseSimple>(parse).commands) {
        // The separator goes by the text gathered so far, not by the command's position.
        if (!out.empty())
            out += " / ";
        // Here too the space depends on the text so far, so an empty word in the middle shows as
        // two spaces: echo '' a becomes "echo  a". Word boundaries are otherwise lost: rm with the
        // single word "a b" prints like rm with two words.
        std::string words;
        for (const std::string& w : c.argv)
            words += (words.empty() ? "" : " ") + w;
        out += words;
        for (const BashEnvVar& v : c.envVars)
            out += " {" + v.name + "=" + v.value + "}";
        // A command without words starts with this space, which is why the row for > out.txt
        // expects " >out.txt".
        for (const BashRedirect& r : c.redirects)
            out += " " + r.op + r.target;
    }
    // Blank input and a lone x=1 are accepted but hold no command; "(none)" keeps them apart from
    // a refusal.
    return out.empty() ? "(none)" : out;
}

std::string analysed(const std::string& command) { return summary(parseBashForSecurity(command)); }

struct SecurityCase {
    std::string command;
    std::string expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the command
// is printed to tell which row failed.
void expectAll(std::initializer_list<SecurityCase> cases)
{
    for (const SecurityCase& c : cases)
        EXPECT_EQ(analysed(c.command), c.expected) << c.command;
}

TEST(BashSecurity, PreChecks)
{
    // These rows meet the checks on raw text, whose refusals have no code. The last two pin the
    // other side: a brace together with quotes is accepted when the whole word stands in single
    // quotes.
    expectAll({
        {"", "(none)"},
        {"  \t\n", "(none)"},
        {"echo a\rb", "refused: Contains control characters"},
        {"echo a\tb\nls", "echo a b / ls"},
        {"echo a\xC2\xA0" "b", "refused: Contains Unicode whitespace"},
        {"echo a\xE3\x80\x80" "b", "refused: Contains Unicode whitespace"},
        {"echo 名前", "echo 名前"},
        {"echo a\\ b", "refused: Contains backslash-escaped whitespace"},
        {"echo a \\\nb", "echo a b"},
        // bash joins a continuation glued to a word; the tree does not.
        {"ec\\\nho hi", "refused: Contains backslash-escaped whitespace"},
        {"echo a\\\\\\\nb", "refused: Contains backslash-escaped whitespace"},
        {"cd ~[foo]", "refused: Contains zsh ~[ dynamic directory syntax"},
        {"echo =ls", "refused: Contains zsh =cmd equals expansion"},
        {"x=1", "(none)"},
        {"echo {a,'b'}", "refused: Contains brace with quote character (expansion obfuscation)"},
        {"echo '{\"a\": 1}'", "echo {\"a\": 1}"},
        {"awk '{print \"x\"}'", "awk {print \"x\"}"},
    });
    // The limit is inclusive: 10000 units are analysed, 10001 are not.
    EXPECT_EQ(analysed(std::string(10000, 'a')), std::string(10000, 'a'));
    EXPECT_EQ(analysed(std::string(10001, 'a')), "unavailable");
    // The limit counts UTF-16 code units, as the caller's text does, not bytes.
    std::string wide;
    // 3400 characters of three bytes make 10200 bytes, but with "echo " only 3405 UTF-16 units. A
    // limit counted in bytes would already reject this line.
    for (int i = 0; i < 3400; ++i)
        wide += "\xE5\x90\x8D";
    EXPECT_FALSE(std::holds_alternative<BashParseUnavailable>(parseBashForSecurity("echo " + wide)));
    // Brings the total to 9996 characters; the five of "echo " make it 10001 units, one over the
    // limit.
    for (int i = 0; i < 6596; ++i)
        wide += "\xE5\x90\x8D";
    EXPECT_TRUE(std::holds_alternative<BashParseUnavailable>(parseBashForSecurity("echo " + wide)));
}

TEST(BashSecurity, Walker)
{
    // Many rows come in pairs that differ in one detail. After x=1 && the value is known and $x
    // becomes 1, while after x=1 | or x=1 || it is not and the line is refused. An unquoted $X
    // holding "a b" would be split by bash and is refused; quoted, it stays one word. Redirects
    // carry no descriptor number, so 2>/dev/null appears as >/dev/null. The closing ]] is not
    // among the words.
    expectAll({
        {"FOO=bar; echo $FOO", "echo bar"},
        {"A=1 B=2", "refused: Unhandled node type: variable_assignments [variable_assignments]"},
        {"echo $FOO", "refused: Contains simple_expansion [simple_expansion]"},
        {"echo \"$HOME/x\"", "echo __TRACKED_VAR__/x"},
        {"echo \"$HOME\"", "refused: Unhandled node type: string [string]"},
        {"echo \"$HOME $PWD\"", "echo __TRACKED_VAR__ __TRACKED_VAR__"},
        {"X=\"a b\"; rm $X", "refused: Contains simple_expansion [simple_expansion]"},
        {"X=\"a b\"; rm \"$X\"", "rm a b"},
        {"x=1 && echo $x", "echo 1"},
        {"x=1 | echo $x", "refused: Contains simple_expansion [simple_expansion]"},
        {"x=1 || echo $x", "refused: Contains simple_expansion [simple_expansion]"},
        {"for f in a b; do rm $f; done", "refused: Contains simple_expansion [simple_expansion]"},
        {"for f in a b; do rm \"$f\"; done", "refused: Unhandled node type: string [string]"},
        {"for f in a b; do rm \"./$f\"; done", "rm ./__TRACKED_VAR__"},
        {"for IFS in a; do echo; done", "refused: IFS as loop variable bypasses assignment validation [for_statement]"},
        {"x=lit; if read x; then echo ok; fi",
            "refused: 'read x' in condition may not execute (||/pipeline/subshell); cannot prove it overwrites tracked "
            "literal 'lit' [if_statement]"},
        {"if read x; then echo \"./$x\"; fi", "read x / echo ./__TRACKED_VAR__"},
        {"declare -a arr", "refused: declare flag -a changes assignment semantics (nameref/integer/array) [declaration_command]"},
        {"local -n ref=x", "refused: declare flag -n changes assignment semantics (nameref/integer/array) [declaration_command]"},
        {"declare -r x=1; echo $x", "declare -r x=1 / echo 1"},
        {"declare 'a[0]=1'",
            "refused: declare positional 'a[0]=1' contains array subscript — bash evaluates $(cmd) in subscripts "
            "[declaration_command]"},
        {"cat <<EOF\nx\nEOF", "refused: Heredoc with unquoted delimiter undergoes shell expansion [heredoc_redirect]"},
        {"cat <<'EOF'\n$x\nEOF", "cat"},
        {"cat <<\"EOF\"\nx\nEOF", "cat"},
        {"cat <<\\EOF\nx\nEOF", "cat"},
        {"cat <<E'OF' > out.txt\nx\nEOF", "cat >out.txt"},
        {"cat <<'EOF' # note\nx\nEOF", "cat"},
        {"echo \"$(cat <<'EOF'\nline\nEOF\n)\"", "cat / echo line"},
        {"echo \"$(cat <<'EOF'\none\ntwo\nEOF\n)\"", "cat / echo "},
        {"echo \"$(cat <<'EOF'\n/proc/1/environ\nEOF\n)\"", "refused: Contains command_substitution [command_substitution]"},
        {"echo $((1+2))", "echo $((1+2))"},
        {"echo $((x+2))", "refused: Arithmetic expansion references variable or non-literal: x [arithmetic_expansion]"},
        {"echo {a,b}", "refused: Brace expansion [concatenation]"},
        {"echo a{1..3}", "refused: Brace expansion [concatenation]"},
        {"> out.txt", " >out.txt"},
        {"while read l; do echo \"$l\"; done < file", "refused: Contains while_statement [while_statement]"},
        {"unset x 2>/dev/null", "unset x >/dev/null"},
        {"export A=1 > f", "export A=1 >f"},
        {"X=a; echo '' $X", "echo  a"},
        {"echo \"$(pwd)x\"", "pwd / echo __CMDSUB_OUTPUT__x"},
        {"ls | grep x && echo \"a b\" > out 2>&1", "ls / grep x / echo a b >out >&1"},
        {"(cd sub && make) ; ! true", "cd sub / make / true"},
        {"[[ -f a && $((1)) -eq 1 ]]", "[[ -f a && $((1)) -eq 1"},
        {"IFS=: ; ls", "refused: IFS assignment changes word-splitting — cannot model statically [variable_assignment]"},
        {"PS4='+ ${BASH_SOURCE}:' ls", "ls {PS4=+ ${BASH_SOURCE}:}"},
        {"PS4='$(id)' ls", "refused: PS4 value outside safe charset — only ${VAR} refs and [A-Za-z0-9 _+:.=/[]-] allowed [variable_assignment]"},
        {"X=~/a ls", "refused: Tilde in assignment value — bash may expand at assignment time [variable_assignment]"},
        {"echo `id`", "refused: Contains command_substitution [command_substitution]"},
        {"echo ${x}", "refused: Contains expansion [expansion]"},
        {"diff <(ls a) <(ls b)", "refused: Contains process_substitution [process_substitution]"},
        {"echo $'a'", "refused: Contains ansi_c_string [ansi_c_string]"},
        {"f() { ls; }", "refused: Contains function_definition [function_definition]"},
        {"case x in a) ls;; esac", "refused: Contains case_statement [case_statement]"},
        {"{ ls; } > f", "refused: Contains compound_statement [compound_statement]"},
        {"echo hi >| out", "echo hi >|out"},
    });
}

// Commands inside quoted substitutions run like any other: they are reported, before the command
// that holds them, wherever the quoted word stands.
TEST(BashSecurity, QuotedSubstitutionsAreWalked)
{
    // The expected order is the order of execution, innermost first: in the nested row whoami
    // comes before the inner echo, and that before the outer one. The here-string row shows that
    // its substitution is reported although the here-string itself is not listed as a redirect.
    expectAll({
        {"echo \"`id`\"", "id / echo __CMDSUB_OUTPUT__"},
        {"x=\"$(whoami)\"; echo \"$x/y\"", "whoami / echo __TRACKED_VAR__/y"},
        {"X=\"$(date)\" ls", "date / ls {X=__CMDSUB_OUTPUT__}"},
        {"cat <<< \"$(id -u)\"", "id -u / cat"},
        {"ls --color=\"$(tput colors)\"", "tput colors / ls --color=__CMDSUB_OUTPUT__"},
        {"echo \"$(echo \"$(whoami)\")\" > f", "whoami / echo __CMDSUB_OUTPUT__ / echo __CMDSUB_OUTPUT__ >f"},
        {"[ \"$(id -u)\" = 0 ] && echo root", "id -u / [[ __CMDSUB_OUTPUT__ = 0 / echo root"},
        {"echo \"$(rm x > y)\"", "rm x >y / echo __CMDSUB_OUTPUT__"},
    });
}

// Each of these is text that bash runs or reads in a way the tree does not show; the line is
// refused rather than trusted.
TEST(BashSecurity, RefusesWhatTheTreeDoesNotShow)
{
    // Only the refusal is checked, not its reason. ASSERT ends the test at the first command that
    // gets through, and prints what it was taken for.
    for (const char* command : {"echo \"unterminated", "echo ${", "echo $(( ", "echo a >", "if then fi",
             "if true; then fi", "if x; fi", "while x; done", "for a in b; do done", "( )", "echo 'open",
             "echo $(ls", "echo $'a\\'", "cat <<'EOF'; ls\nx\nEOF", ") ls", "then ls", "echo `ls", "[ a = b -a ]"}) {
        const BashSecurityParse parse = parseBashForSecurity(command);
        ASSERT_TRUE(std::holds_alternative<BashParseTooComplex>(parse)) << command << " => " << summary(parse);
    }
    // The test operators -a and -o keep the parser in step: the command after the test is seen.
    EXPECT_EQ(analysed("[ -n \"./$HOME\" -a -d \"./$PWD\" ] && rm -rf x"),
        "[[ -n ./__TRACKED_VAR__ -a -d ./__TRACKED_VAR__ / rm -rf x");
    // A delimiter with mixed quoting ends where bash ends it; the command after it is seen.
    EXPECT_EQ(analysed("cat <<E\\OF\nrm body\nEOF\nrm -rf after"), "cat / rm -rf after");
    // Here the heredoc hangs on a loop, and the loop is already refused for its own type.
    EXPECT_EQ(analysed("while true; do ls; done <<'EOF'\nrm body\nEOF\nrm after"),
        "refused: Contains while_statement [while_statement]");
}

TEST(BashSecurity, TextOfCommands)
{
    const auto parse = parseBashForSecurity("X=a; echo '' $X; ls  -la;\necho \"it's\"");
    // Refers into parse, which has to stay alive. If the line were refused, std::get would throw
    // and fail the test.
    const auto& commands = std::get<BashParseSimple>(parse).commands;
    // ASSERT, because the indexing below needs all three. The assignment X=a yields no command, so
    // the echo is at index 0.
    ASSERT_EQ(commands.size(), 3u);
    // A command with a replaced variable gets its text rebuilt from argv, with quotes where
    // needed. The other two keep their source text, down to the double space in "ls  -la".
    EXPECT_EQ(commands[0].text, "echo '' a");
    EXPECT_EQ(commands[1].text, "ls  -la");
    EXPECT_EQ(commands[2].text, "echo \"it's\"");
    // A single quote cannot stand inside single quotes, so the quotes are closed, an escaped quote
    // is put in and they are opened again.
    EXPECT_EQ(shellEscapeArg("it's"), "'it'\\''s'");
    EXPECT_EQ(shellEscapeArg(""), "''");
    EXPECT_EQ(shellEscapeArg("plain-word"), "plain-word");
}

TEST(BashSecurity, FromAstAndAbort)
{
    const std::string command = "ls -la";
    const auto tree = parseBashSource(command);
    // The tree is dereferenced next, and a null one must stop the test here.
    ASSERT_TRUE(tree);
    EXPECT_EQ(summary(parseBashForSecurityFromAst(command, tree->root())), "ls -la");
    // Deep nesting ends the parse: the refusal names the abort.
    std::string deep;
    // 2000 openings are 4000 characters, well below the length limit, so the result comes from the
    // parser giving up and not from the length check.
    for (int i = 0; i < 2000; ++i)
        deep += "$(";
    EXPECT_EQ(analysed(deep), "refused: Parser aborted (timeout or resource limit) — possible adversarial input [PARSE_ABORT]");
}

} // namespace
} // namespace tallisk
