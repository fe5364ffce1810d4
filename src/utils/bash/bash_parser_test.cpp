/*
 * Pins down the syntax trees that parseBashSource gives for short bash commands, including the
 * byte span of each node. Most tables go through expectTrees, which renders the whole tree with
 * parsed and dump, so punctuation and keywords count as much as named nodes. The later table uses
 * named, which leaves the anonymous tokens out. The other tests read node texts and offsets
 * directly, or only ask whether a tree came back at all, for broken input and for input past the
 * work limits. Each check parses its own source and nothing is shared, so the tests can run in any
 * order.
 */
#include "utils/bash/bash_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tallisk {
namespace {

// Every node, named or not: (kind start-end children…), anonymous kinds in quotes.
void dump(const TsNode& node, std::string& out)
{
    // Writes a parent before its children, depth first, into one growing string. A leaf for bytes
    // 5 to 6 comes out as (word 5-6), and the end offset is exclusive, so 7-7 is a node without
    // any text.
    out += '(';
    // The quotes keep a token such as "if" or "=" apart from a named kind. The double quote token
    // itself therefore prints as three quotes in a row, which is what the string nodes below
    // contain.
    if (isNamedKind(node.type))
        out += node.type;
    else
        out += '"' + std::string(node.type) + '"';
    out += ' ' + std::to_string(node.startByte) + '-' + std::to_string(node.endByte);
    for (const TsNode* child : node.children) {
        out += ' ';
        dump(*child, out);
    }
    out += ')';
}

// Gives the word null when there is no tree. That cannot be mistaken for a rendered tree, which
// starts with an opening parenthesis, so a failed parse shows up as a plain mismatch.
std::string parsed(const std::string& source)
{
    // The tree owns the nodes that dump walks, so it stays alive until the text has been built.
    const auto tree = parseBashSource(source);
    if (!tree)
        return "null";
    std::string out;
    dump(tree->root(), out);
    return out;
}

// Holds plain pointers, meant for string literals, which live as long as the program. A source is
// turned into a std::string up to its first zero byte, so input with embedded zero bytes cannot be
// tested this way.
struct Case {
    const char* source;
    const char* tree;
};

void expectTrees(std::initializer_list<Case> cases)
{
    // A mismatch is recorded without leaving the loop, so one wrong row does not hide the rows
    // after it. The source is printed because the rows carry no other label.
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.source), c.tree) << c.source;
}

// The program node starts at the first byte that is not blank, not at 0, but it does run to the
// end of the source. In the fourth row the command covers 4-10 while the program covers 4-12, with
// the last two line breaks included.
TEST(BashParser, ProgramFrame)
{
    // Blank input gives a program of no width at its end, 3-3 for three blanks. A stray closer or
    // keyword becomes an ERROR node. A ;; depends on its place: at the start it is ERROR 0-2, but
    // between two commands it leaves no node, so bytes 7-9 of the seventh row belong to the
    // program alone.
    expectTrees({
        {"", "(program 0-0)"},
        {"   ", "(program 3-3)"},
        {"\n\n", "(program 2-2)"},
        {"\n\n  echo a\n\n", "(program 4-12 (command 4-10 (command_name 4-8 (word 4-8)) (word 9-10)))"},
        {")", "(program 0-1 (ERROR 0-1))"},
        {"then", "(program 0-4 (ERROR 0-4))"},
        {"echo a ;; echo b",
            "(program 0-16 (command 0-6 (command_name 0-4 (word 0-4)) (word 5-6)) (command 10-16 "
            "(command_name 10-14 (word 10-14)) (word 15-16)))"},
        {";; echo b", "(program 0-9 (ERROR 0-2) (command 3-9 (command_name 3-7 (word 3-7)) (word 8-9)))"},
    });
}

// Offsets count bytes, not characters: é takes two and the emoji four. "echo é" has six characters
// but ends at 7, and the emoji fills 6-10 between its quotes.
TEST(BashParser, OffsetsAreUtf8Bytes)
{
    expectTrees({
        {"echo é", "(program 0-7 (command 0-7 (command_name 0-4 (word 0-4)) (word 5-7)))"},
        {"echo \"😀\" x",
            "(program 0-13 (command 0-13 (command_name 0-4 (word 0-4)) (string 5-11 (\"\"\" 5-6) "
            "(string_content 6-10) (\"\"\" 10-11)) (word 12-13)))"},
    });
    const auto tree = parseBashSource("echo é");
    ASSERT_TRUE(tree);
    // The first child of the root is the command, whose children are its name and then its
    // arguments. Comparing the text shows that it is cut at the same byte offsets; a cut counted
    // in characters would split é or miss it.
    EXPECT_EQ(tree->root().children[0]->children[1]->text, "é");
}

// Covers how statements are joined and which construct a trailing redirect attaches to. Separators
// such as ; and & are children of the program, while &&, | and |& sit inside the list or pipeline
// node.
TEST(BashParser, StatementsListsAndPipelines)
{
    // A missing right operand gets no placeholder: the list for "a &&" just ends with its operator
    // at 4. A missing closer does get a node: in "(a; b" the \")\" is put at 1-1, right behind the
    // opener, and the subshell ends there too, although its commands reach to 5. Code that walks
    // such a tree must not expect a parent's span to cover its children.
    expectTrees({
        {"a; b & c",
            "(program 0-8 (command 0-1 (command_name 0-1 (word 0-1))) (\";\" 1-2) (command 3-4 "
            "(command_name 3-4 (word 3-4))) (\"&\" 5-6) (command 7-8 (command_name 7-8 (word 7-8))))"},
        {"a &&", "(program 0-4 (list 0-4 (command 0-1 (command_name 0-1 (word 0-1))) (\"&&\" 2-4)))"},
        {"a | b |& c",
            "(program 0-10 (pipeline 0-10 (command 0-1 (command_name 0-1 (word 0-1))) (\"|\" 2-3) "
            "(command 4-5 (command_name 4-5 (word 4-5))) (\"|&\" 6-8) (command 9-10 (command_name 9-10 "
            "(word 9-10)))))"},
        // A redirect after the last command applies to the whole list.
        {"a && b 2>err",
            "(program 0-12 (redirected_statement 0-12 (list 0-6 (command 0-1 (command_name 0-1 (word 0-1))) "
            "(\"&&\" 2-4) (command 5-6 (command_name 5-6 (word 5-6)))) (file_redirect 7-12 "
            "(file_descriptor 7-8) (\">\" 8-9) (word 9-12))))"},
        {"! a > out",
            "(program 0-9 (redirected_statement 0-9 (negated_command 0-3 (\"!\" 0-1) (command 2-3 "
            "(command_name 2-3 (word 2-3)))) (file_redirect 4-9 (\">\" 4-5) (word 6-9))))"},
        {"(a; b",
            "(program 0-5 (subshell 0-1 (\"(\" 0-1) (command 1-2 (command_name 1-2 (word 1-2))) (\";\" 2-3) "
            "(command 4-5 (command_name 4-5 (word 4-5))) (\")\" 1-1)))"},
        {"[ a > b ]",
            "(program 0-9 (test_command 0-9 (\"[\" 0-1) (binary_expression 2-7 (word 2-3) (\">\" 4-5) "
            "(word 6-7)) (\"]\" 8-9)))"},
        // Not a test expression: the content is a command and its redirect is visible.
        {"[ a b > out ]",
            "(program 0-13 (test_command 0-13 (\"[\" 0-1) (redirected_statement 2-11 (command 2-5 "
            "(command_name 2-3 (word 2-3)) (word 4-5)) (file_redirect 6-11 (\">\" 6-7) (word 8-11))) "
            "(\"]\" 12-13)))"},
    });
}

// Covers what counts as a command, an assignment or a plain argument. The kind of a word depends
// on its spelling and place: -5 is a number but --5 is a word, and after export a bare B is a
// variable name while 9z, which starts with a digit, is a word.
TEST(BashParser, SimpleCommandsAndAssignments)
{
    // The number of assignments and what follows them decide the outer node. One alone stands
    // directly under the program, two are grouped in variable_assignments, and one followed by a
    // redirect sits in a command. A word after a redirect target joins the redirect, so b in "echo
    // a > out b" is a child of file_redirect and not an argument of echo. In "x = 5" the detached
    // = becomes an ERROR, yet 5 is still kept as an argument.
    expectTrees({
        {"FOO=1 BAR=2",
            "(program 0-11 (variable_assignments 0-11 (variable_assignment 0-5 (variable_name 0-3) "
            "(\"=\" 3-4) (number 4-5)) (variable_assignment 6-11 (variable_name 6-9) (\"=\" 9-10) "
            "(number 10-11))))"},
        {"FOO=1 >out",
            "(program 0-10 (command 0-10 (variable_assignment 0-5 (variable_name 0-3) (\"=\" 3-4) "
            "(number 4-5)) (file_redirect 6-10 (\">\" 6-7) (word 7-10))))"},
        {">out", "(program 0-4 (redirected_statement 0-4 (file_redirect 0-4 (\">\" 0-1) (word 1-4))))"},
        {"echo a > out b",
            "(program 0-14 (redirected_statement 0-14 (command 0-6 (command_name 0-4 (word 0-4)) "
            "(word 5-6)) (file_redirect 7-14 (\">\" 7-8) (word 9-12) (word 13-14))))"},
        {"f() { echo; } > log",
            "(program 0-19 (function_definition 0-19 (word 0-1) (\"(\" 1-2) (\")\" 2-3) "
            "(compound_statement 4-13 (\"{\" 4-5) (command 6-10 (command_name 6-10 (word 6-10))) "
            "(\";\" 10-11) (\"}\" 12-13)) (file_redirect 14-19 (\">\" 14-15) (word 16-19))))"},
        {"x = 5",
            "(program 0-5 (command 0-5 (command_name 0-1 (word 0-1)) (ERROR 2-3 (word 2-3)) (number 4-5)))"},
        {"echo foo(bar)",
            "(program 0-13 (command 0-13 (command_name 0-4 (word 0-4)) (ERROR 5-8 (word 5-8)) "
            "(subshell 8-13 (\"(\" 8-9) (command 9-12 (command_name 9-12 (word 9-12))) (\")\" 12-13))))"},
        {"a[i+1]=x",
            "(program 0-8 (variable_assignment 0-8 (subscript 0-6 (variable_name 0-1) (\"[\" 1-2) "
            "(word 2-5) (\"]\" 5-6)) (\"=\" 6-7) (word 7-8)))"},
        {"a[$k]=x",
            "(program 0-7 (variable_assignment 0-7 (subscript 0-5 (variable_name 0-1) (\"[\" 1-2) "
            "(simple_expansion 2-4 (\"$\" 2-3) (variable_name 3-4)) (\"]\" 4-5)) (\"=\" 5-6) (word 6-7)))"},
        {"a==b", "(program 0-4 (command 0-4 (command_name 0-4 (word 0-4))))"},
        {"arr=(1",
            "(program 0-6 (variable_assignment 0-5 (variable_name 0-3) (\"=\" 3-4) (array 4-5 "
            "(\"(\" 4-5) (number 5-6) (\")\" 5-5))))"},
        {"unset -v FOO \"$BAR\"",
            "(program 0-19 (unset_command 0-19 (\"unset\" 0-5) (word 6-8) (variable_name 9-12) "
            "(string 13-19 (\"\"\" 13-14) (simple_expansion 14-18 (\"$\" 14-15) (variable_name 15-18)) "
            "(\"\"\" 18-19))))"},
        {"{a,b}c",
            "(program 0-6 (command 0-6 (command_name 0-6 (concatenation 0-6 (word 0-1) (word 1-4) "
            "(word 4-5) (word 5-6)))))"},
        {"echo $\"x\"",
            "(program 0-9 (command 0-9 (command_name 0-4 (word 0-4)) (concatenation 5-9 (\"$\" 5-6) "
            "(string 6-9 (\"\"\" 6-7) (string_content 7-8) (\"\"\" 8-9)))))"},
        {"echo $`date`",
            "(program 0-12 (command 0-12 (command_name 0-4 (word 0-4)) (command_substitution 6-12 "
            "(\"`\" 6-7) (command 7-11 (command_name 7-11 (word 7-11))) (\"`\" 11-12))))"},
        {"16#${x}",
            "(program 0-7 (command 0-7 (command_name 0-7 (number 0-7 (expansion 3-7 (\"${\" 3-5) "
            "(variable_name 5-6) (\"}\" 6-7))))))"},
        {"2x 12 -5 --5",
            "(program 0-12 (command 0-12 (command_name 0-2 (word 0-2)) (number 3-5) (number 6-8) "
            "(word 9-12)))"},
        {"echo a\\ b", "(program 0-9 (command 0-9 (command_name 0-4 (word 0-4)) (word 5-9)))"},
        {"export A=1 B -x 9z",
            "(program 0-18 (declaration_command 0-18 (\"export\" 0-6) (variable_assignment 7-10 "
            "(variable_name 7-8) (\"=\" 8-9) (number 9-10)) (variable_name 11-12) (word 13-15) "
            "(word 16-18)))"},
    });
}

// A heredoc's body starts on a later line than its redirect, so the rest of the first line has to
// be read before the body. That rest is kept inside heredoc_redirect, as a pipeline after | or as
// an ERROR node after a semicolon.
TEST(BashParser, RedirectsAndHeredocs)
{
    // A body includes its last line break: in the two-delimiter row it is 12-14 for "a" and the
    // break, and the terminator is 14-15. The second body, from 16 to 19, gets no node, but it is
    // still skipped, so rm starts at 20 as a new command. A quoted delimiter makes the body one
    // leaf, with $x unread. In an unquoted body the text before the first expansion has no node;
    // heredoc_content appears only after it, here from 14. Only <<- lets a tab stand before the
    // terminator; with << the tabbed line stays in the body.
    expectTrees({
        {"2>&1",
            "(program 0-4 (redirected_statement 0-4 (file_redirect 0-4 (file_descriptor 0-1) (\">&\" 1-3) "
            "(number 3-4))))"},
        {"cat <<EOF | grep x",
            "(program 0-18 (redirected_statement 0-18 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-18 (\"<<\" 4-6) (heredoc_start 6-9) (pipeline 12-18 (command 12-18 "
            "(command_name 12-16 (word 12-16)) (word 17-18))) (heredoc_body 18-18) (heredoc_end 18-18))))"},
        {"cat <<EOF; echo hi",
            "(program 0-18 (redirected_statement 0-18 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-18 (\"<<\" 4-6) (heredoc_start 6-9) (ERROR 9-18) (heredoc_body 18-18) "
            "(heredoc_end 18-18))))"},
        // Both bodies are read; the first redirect gets the first body; the next line is a command.
        {"cat <<A <<B\na\nA\nb\nB\nrm x",
            "(program 0-24 (redirected_statement 0-15 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-15 (\"<<\" 4-6) (heredoc_start 6-7) (ERROR 8-11) (heredoc_body 12-14) "
            "(heredoc_end 14-15))) (command 20-24 (command_name 20-22 (word 20-22)) (word 23-24)))"},
        {"cat <<'EOF'\n$x\nEOF",
            "(program 0-18 (redirected_statement 0-18 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-18 (\"<<\" 4-6) (heredoc_start 6-11) (heredoc_body 12-15) "
            "(heredoc_end 15-18))))"},
        {"cat <<EOF\na $x b $(y) c\nEOF",
            "(program 0-27 (redirected_statement 0-27 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-27 (\"<<\" 4-6) (heredoc_start 6-9) (heredoc_body 10-24 "
            "(simple_expansion 12-14 (\"$\" 12-13) (variable_name 13-14)) (heredoc_content 14-17) "
            "(command_substitution 17-21 (\"$(\" 17-19) (command 19-20 (command_name 19-20 (word 19-20))) "
            "(\")\" 20-21)) (heredoc_content 21-24)) (heredoc_end 24-27))))"},
        {"cat <<-EOF\n\tEOF\nx",
            "(program 0-17 (redirected_statement 0-15 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-15 (\"<<-\" 4-7) (heredoc_start 7-10) (heredoc_body 11-11) "
            "(heredoc_end 12-15))) (command 16-17 (command_name 16-17 (word 16-17))))"},
        {"cat <<EOF\n\tEOF\nx",
            "(program 0-16 (redirected_statement 0-16 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-16 (\"<<\" 4-6) (heredoc_start 6-9) (heredoc_body 10-16) "
            "(heredoc_end 16-16))))"},
        // A loop's heredoc keeps no body nodes, and the line after the body is the next statement.
        {"while read l; do :; done <<EOF\n\nEOF\nrm x",
            "(program 0-40 (redirected_statement 0-35 (while_statement 0-24 (\"while\" 0-5) (command 6-12 "
            "(command_name 6-10 (word 6-10)) (word 11-12)) (\";\" 12-13) (do_group 14-24 (\"do\" 14-16) "
            "(command 17-18 (command_name 17-18 (word 17-18))) (\";\" 18-19) (\"done\" 20-24))) "
            "(heredoc_redirect 25-35 (\"<<\" 25-27) (heredoc_start 27-30) (heredoc_body 31-32) (heredoc_end 32-35))) (command 36-40 "
            "(command_name 36-38 (word 36-38)) (word 39-40)))"},
        // A command on the heredoc line reads both bodies; the line after them is a command again.
        {"cat <<A | cat <<B\na\nA\nb\nB\nrm -rf x",
            "(program 0-34 (redirected_statement 0-26 (command 0-3 (command_name 0-3 (word 0-3))) "
            "(heredoc_redirect 4-26 (\"<<\" 4-6) (heredoc_start 6-7) (pipeline 10-21 (redirected_statement "
            "10-21 (command 10-13 (command_name 10-13 (word 10-13))) (heredoc_redirect 14-21 (\"<<\" 14-16) "
            "(heredoc_start 16-17) (heredoc_body 18-20) (heredoc_end 20-21)))))) (command 26-34 "
            "(command_name 26-28 (word 26-28)) (word 29-32) (word 33-34)))"},
        {"{ x; } <<< s",
            "(program 0-12 (compound_statement 0-6 (\"{\" 0-1) (command 2-3 (command_name 2-3 (word 2-3))) "
            "(\";\" 3-4) (\"}\" 5-6)) (redirected_statement 7-12 (herestring_redirect 7-12 (\"<<<\" 7-10) "
            "(word 11-12))))"},
    });
}

// Covers the dollar forms, alone and inside quotes and braces. Not every byte inside the braces
// has a node: the colons of ${s:1:2} and the letter after @ show only as gaps between the spans,
// so text must be taken from offsets and not rebuilt from the leaves.
TEST(BashParser, Expansions)
{
    // A positional parameter takes one digit, so $12 is $1 followed by the number 2. An underscore
    // starts a name only if more name characters follow: $_x is a variable, while $_/ is the
    // special variable and a word. In ${##} the first # is the operator and the second is the
    // parameter. The pieces of a replacement, as in $(cmd)x, are listed side by side under the
    // expansion without a concatenation around them. Inside quotes a lone $ splits the content in
    // two, and a string of blanks has no content node.
    expectTrees({
        {"$", "(program 0-1 (command 0-1 (command_name 0-1 (\"$\" 0-1))))"},
        {"echo $_x $_/",
            "(program 0-12 (command 0-12 (command_name 0-4 (word 0-4)) (simple_expansion 5-8 (\"$\" 5-6) "
            "(variable_name 6-8)) (concatenation 9-12 (simple_expansion 9-11 (\"$\" 9-10) "
            "(special_variable_name 10-11)) (word 11-12))))"},
        {"$12",
            "(program 0-3 (command 0-3 (command_name 0-3 (concatenation 0-3 (simple_expansion 0-2 "
            "(\"$\" 0-1) (variable_name 1-2)) (number 2-3)))))"},
        {"$(< file)",
            "(program 0-9 (command 0-9 (command_name 0-9 (command_substitution 0-9 (\"$(\" 0-2) "
            "(file_redirect 2-8 (\"<\" 2-3) (word 4-8)) (\")\" 8-9)))))"},
        {"${#!}", "(program 0-5 (command 0-5 (command_name 0-5 (expansion 0-5 (\"${\" 0-2) (\"}\" 4-5)))))"},
        {"${##}",
            "(program 0-5 (command 0-5 (command_name 0-5 (expansion 0-5 (\"${\" 0-2) (\"#\" 2-3) "
            "(special_variable_name 3-4) (\"}\" 4-5)))))"},
        {"${name@Q}",
            "(program 0-9 (command 0-9 (command_name 0-9 (expansion 0-9 (\"${\" 0-2) (variable_name 2-6) "
            "(\"@\" 6-7) (\"}\" 8-9)))))"},
        {"${s:1:2}",
            "(program 0-8 (command 0-8 (command_name 0-8 (expansion 0-8 (\"${\" 0-2) (variable_name 2-3) "
            "(number 4-5) (number 6-7) (\"}\" 7-8)))))"},
        {"${s: -1}",
            "(program 0-8 (command 0-8 (command_name 0-8 (expansion 0-8 (\"${\" 0-2) (variable_name 2-3) "
            "(number 5-7) (\"}\" 7-8)))))"},
        {"${v:- $x}",
            "(program 0-9 (command 0-9 (command_name 0-9 (expansion 0-9 (\"${\" 0-2) (variable_name 2-3) "
            "(\":-\" 3-5) (simple_expansion 6-8 (\"$\" 6-7) (variable_name 7-8)) (\"}\" 8-9)))))"},
        {"${v:=(a b)}",
            "(program 0-11 (command 0-11 (command_name 0-11 (expansion 0-11 (\"${\" 0-2) (variable_name 2-3) "
            "(\":=\" 3-5) (array 5-10 (\"(\" 5-6) (word 6-7) (word 8-9) (\")\" 9-10)) (\"}\" 10-11)))))"},
        {"${v/#foo/bar}",
            "(program 0-13 (command 0-13 (command_name 0-13 (expansion 0-13 (\"${\" 0-2) (variable_name 2-3) "
            "(\"/\" 3-4) (\"#\" 4-5) (regex 5-8) (\"/\" 8-9) (word 9-12) (\"}\" 12-13)))))"},
        {"${v/a/$(cmd)x}",
            "(program 0-14 (command 0-14 (command_name 0-14 (expansion 0-14 (\"${\" 0-2) (variable_name 2-3) "
            "(\"/\" 3-4) (regex 4-5) (\"/\" 5-6) (command_substitution 6-12 (\"$(\" 6-8) (command 8-11 "
            "(command_name 8-11 (word 8-11))) (\")\" 11-12)) (word 12-13) (\"}\" 13-14)))))"},
        {"${v#\"a\"*}",
            "(program 0-9 (command 0-9 (command_name 0-9 (expansion 0-9 (\"${\" 0-2) (variable_name 2-3) "
            "(\"#\" 3-4) (string 4-7 (\"\"\" 4-5) (string_content 5-6) (\"\"\" 6-7)) (regex 7-8) "
            "(\"}\" 8-9)))))"},
        {"\"a $ b\"",
            "(program 0-7 (command 0-7 (command_name 0-7 (string 0-7 (\"\"\" 0-1) (string_content 1-3) "
            "(\"$\" 3-4) (string_content 4-6) (\"\"\" 6-7)))))"},
        {"\"  \"", "(program 0-4 (command 0-4 (command_name 0-4 (string 0-4 (\"\"\" 0-1) (\"\"\" 3-4)))))"},
        {"\"$[1]\"",
            "(program 0-6 (command 0-6 (command_name 0-6 (string 0-6 (\"\"\" 0-1) (\"$\" 1-2) "
            "(string_content 2-5) (\"\"\" 5-6)))))"},
        {"`a; b`",
            "(program 0-6 (command 0-6 (command_name 0-6 (command_substitution 0-6 (\"`\" 0-1) (command 1-2 "
            "(command_name 1-2 (word 1-2))) (\";\" 2-3) (command 4-5 (command_name 4-5 (word 4-5))) "
            "(\"`\" 5-6)))))"},
        {"<(ls",
            "(program 0-4 (command 0-4 (command_name 0-4 (process_substitution 0-4 (\"<(\" 0-2) (command 2-4 "
            "(command_name 2-4 (word 2-4))) (\")\" 4-4)))))"},
        {"echo \"x", "(program 0-7 (command 0-7 (command_name 0-4 (word 0-4)) (string 5-7 (\"\"\" 5-6) "
                     "(string_content 6-7) (\"\"\" 7-7))))"},
    });
}

// Covers grouping in arithmetic, and how the same text is read differently by context. Names are
// variable_name nodes directly inside $(( )), but word nodes in the subscript of ${arr[i+1]} and
// in the condition and step of a for loop.
TEST(BashParser, Arithmetic)
{
    // Equal operators group to the left, so 1-2-3 is (1-2)-3, which is -4 and not 2. The power
    // operator groups to the right: 2**3**2 is 2**9, or 512, where the other grouping would give
    // 64. The conditional is the loosest here, so "a = 1" as a whole becomes its condition. A
    // minus is a unary expression in $((-5)) but part of the number in ${arr[-1]}. An operator
    // without a right operand leaves no node, so "1 +" keeps only the 1.
    expectTrees({
        {"$((1-2-3))",
            "(program 0-10 (command 0-10 (command_name 0-10 (arithmetic_expansion 0-10 (\"$((\" 0-3) "
            "(binary_expression 3-8 (binary_expression 3-6 (number 3-4) (\"-\" 4-5) (number 5-6)) "
            "(\"-\" 6-7) (number 7-8)) (\"))\" 8-10)))))"},
        {"$((2**3**2))",
            "(program 0-12 (command 0-12 (command_name 0-12 (arithmetic_expansion 0-12 (\"$((\" 0-3) "
            "(binary_expression 3-10 (number 3-4) (\"**\" 4-6) (binary_expression 6-10 (number 6-7) "
            "(\"**\" 7-9) (number 9-10))) (\"))\" 10-12)))))"},
        {"$((a = 1 ? 2 : 3))",
            "(program 0-18 (command 0-18 (command_name 0-18 (arithmetic_expansion 0-18 (\"$((\" 0-3) "
            "(ternary_expression 3-16 (binary_expression 3-8 (variable_name 3-4) (\"=\" 5-6) (number 7-8)) "
            "(\"?\" 9-10) (number 11-12) (\":\" 13-14) (number 15-16)) (\"))\" 16-18)))))"},
        {"$((-5))",
            "(program 0-7 (command 0-7 (command_name 0-7 (arithmetic_expansion 0-7 (\"$((\" 0-3) "
            "(unary_expression 3-5 (\"-\" 3-4) (number 4-5)) (\"))\" 5-7)))))"},
        {"${arr[-1]}",
            "(program 0-10 (command 0-10 (command_name 0-10 (expansion 0-10 (\"${\" 0-2) (subscript 2-9 "
            "(variable_name 2-5) (\"[\" 5-6) (number 6-8) (\"]\" 8-9)) (\"}\" 9-10)))))"},
        {"$((64#a@b_c))",
            "(program 0-13 (command 0-13 (command_name 0-13 (arithmetic_expansion 0-13 (\"$((\" 0-3) "
            "(number 3-11) (\"))\" 11-13)))))"},
        {"$((1 +))",
            "(program 0-8 (command 0-8 (command_name 0-8 (arithmetic_expansion 0-8 (\"$((\" 0-3) "
            "(number 3-4) (\"))\" 6-8)))))"},
        {"$((a[]))",
            "(program 0-8 (command 0-8 (command_name 0-8 (arithmetic_expansion 0-8 (\"$((\" 0-3) "
            "(subscript 3-6 (variable_name 3-4) (\"[\" 4-5) (\"$\" 5-6) (\"]\" 6-6)) (\"))\" 6-8)))))"},
        {"$((1,2))",
            "(program 0-8 (command 0-8 (command_name 0-8 (arithmetic_expansion 0-8 (\"$((\" 0-3) "
            "(number 3-4) (number 5-6) (\"))\" 6-8)))))"},
        {"${arr[i+1]}",
            "(program 0-11 (command 0-11 (command_name 0-11 (expansion 0-11 (\"${\" 0-2) (subscript 2-10 "
            "(variable_name 2-5) (\"[\" 5-6) (binary_expression 6-9 (word 6-7) (\"+\" 7-8) (number 8-9)) "
            "(\"]\" 9-10)) (\"}\" 10-11)))))"},
        {"for ((i = 0; i < 3; i++)); do :; done",
            "(program 0-37 (c_style_for_statement 0-37 (\"for\" 0-3) (\"((\" 4-6) (variable_assignment 6-11 "
            "(variable_name 6-7) (\"=\" 8-9) (number 10-11)) (\";\" 11-12) (binary_expression 13-18 "
            "(word 13-14) (\"<\" 15-16) (number 17-18)) (\";\" 18-19) (postfix_expression 20-23 "
            "(word 20-21) (\"++\" 21-23)) (\"))\" 23-25) (\";\" 25-26) (do_group 27-37 (\"do\" 27-29) "
            "(command 30-31 (command_name 30-31 (word 30-31))) (\";\" 31-32) (\"done\" 33-37))))"},
    });
}

// Covers the inside of [[ ]], where the operator decides how its right side is read. After == it
// is one extglob_pattern, and after = or =~ it is a regex.
TEST(BashParser, TestExpressions)
{
    // The right side of == may hold blanks: "x y" is a single pattern, 8-11. In the =~ row the
    // quoted part gets no string node and stays inside the regex leaf, 9-13. The && groups before
    // ||, and ! takes only the test next to it, so the fourth row reads as ((-f x) && (! -d y)) ||
    // z. An && without a right operand vanishes, leaving just the word, while an unclosed
    // parenthesis gets a closer of no width at 7.
    expectTrees({
        {"[[ a == x y ]]",
            "(program 0-14 (test_command 0-14 (\"[[\" 0-2) (binary_expression 3-11 (word 3-4) "
            "(\"==\" 5-7) (extglob_pattern 8-11)) (\"]]\" 12-14)))"},
        {"[[ $s =~ \"x\"y ]]",
            "(program 0-16 (test_command 0-16 (\"[[\" 0-2) (binary_expression 3-13 (simple_expansion 3-5 "
            "(\"$\" 3-4) (variable_name 4-5)) (\"=~\" 6-8) (regex 9-13)) (\"]]\" 14-16)))"},
        {"[[ a = b ]]",
            "(program 0-11 (test_command 0-11 (\"[[\" 0-2) (binary_expression 3-8 (word 3-4) (\"=\" 5-6) "
            "(regex 7-8)) (\"]]\" 9-11)))"},
        {"[[ -f x && ! -d y || z ]]",
            "(program 0-25 (test_command 0-25 (\"[[\" 0-2) (binary_expression 3-22 (binary_expression 3-17 "
            "(unary_expression 3-7 (test_operator 3-5) (word 6-7)) (\"&&\" 8-10) (unary_expression 11-17 "
            "(\"!\" 11-12) (unary_expression 13-17 (test_operator 13-15) (word 16-17)))) (\"||\" 18-20) "
            "(word 21-22)) (\"]]\" 23-25)))"},
        {"[[ a && ]]", "(program 0-10 (test_command 0-10 (\"[[\" 0-2) (word 3-4) (\"]]\" 8-10)))"},
        {"[[ ( a ]]",
            "(program 0-9 (test_command 0-9 (\"[[\" 0-2) (parenthesized_expression 3-7 (\"(\" 3-4) "
            "(word 5-6) (\")\" 7-7)) (\"]]\" 7-9)))"},
    });
}

// Covers loops, conditionals, case items and functions. Their keywords and semicolons are
// anonymous children in source order, so a visitor that wants the condition or the body has to go
// by the keywords between them.
TEST(BashParser, CompoundCommands)
{
    // A redirect behind fi wraps the whole if in a redirected_statement, whereas one behind a
    // function body becomes a child of the function_definition itself. A bare "for" still gets its
    // variable name, with no width, at 3. A | splits case patterns only outside an extended
    // pattern: a|\"b\"c gives two of them, but @(a|b) is a single one, 10-16. The counting loop
    // takes a brace block as well as a do group for its body.
    expectTrees({
        {"if x; then y; fi < in",
            "(program 0-21 (redirected_statement 0-21 (if_statement 0-16 (\"if\" 0-2) (command 3-4 "
            "(command_name 3-4 (word 3-4))) (\";\" 4-5) (\"then\" 6-10) (command 11-12 (command_name 11-12 "
            "(word 11-12))) (\";\" 12-13) (\"fi\" 14-16)) (file_redirect 17-21 (\"<\" 17-18) (word 19-21))))"},
        {"for i; do x; done",
            "(program 0-17 (for_statement 0-17 (\"for\" 0-3) (variable_name 4-5) (\";\" 5-6) (do_group 7-17 "
            "(\"do\" 7-9) (command 10-11 (command_name 10-11 (word 10-11))) (\";\" 11-12) (\"done\" 13-17))))"},
        {"for", "(program 0-3 (for_statement 0-3 (\"for\" 0-3) (variable_name 3-3)))"},
        {"for ((i=0; i<3; i++)) { x; }",
            "(program 0-28 (c_style_for_statement 0-28 (\"for\" 0-3) (\"((\" 4-6) (variable_assignment 6-9 "
            "(variable_name 6-7) (\"=\" 7-8) (number 8-9)) (\";\" 9-10) (binary_expression 11-14 (word 11-12) "
            "(\"<\" 12-13) (number 13-14)) (\";\" 14-15) (postfix_expression 16-19 (word 16-17) (\"++\" 17-19)) "
            "(\"))\" 19-21) (compound_statement 22-28 (\"{\" 22-23) (command 24-25 (command_name 24-25 "
            "(word 24-25))) (\";\" 25-26) (\"}\" 27-28))))"},
        // An option-like pattern with no statements stays a word.
        {"case $1 in -v) ;; esac",
            "(program 0-22 (case_statement 0-22 (\"case\" 0-4) (simple_expansion 5-7 (\"$\" 5-6) "
            "(variable_name 6-7)) (\"in\" 8-10) (case_item 11-17 (word 11-13) (\")\" 13-14) (\";;\" 15-17)) "
            "(\"esac\" 18-22)))"},
        {"case $1 in -v) x;; esac",
            "(program 0-23 (case_statement 0-23 (\"case\" 0-4) (simple_expansion 5-7 (\"$\" 5-6) "
            "(variable_name 6-7)) (\"in\" 8-10) (case_item 11-18 (extglob_pattern 11-13) (\")\" 13-14) "
            "(command 15-16 (command_name 15-16 (word 15-16))) (\";;\" 16-18)) (\"esac\" 19-23)))"},
        {"case x in @(a|b)) y;; esac",
            "(program 0-26 (case_statement 0-26 (\"case\" 0-4) (word 5-6) (\"in\" 7-9) (case_item 10-21 "
            "(extglob_pattern 10-16) (\")\" 16-17) (command 18-19 (command_name 18-19 (word 18-19))) "
            "(\";;\" 19-21)) (\"esac\" 22-26)))"},
        {"case x in a|\"b\"c) y;; esac",
            "(program 0-26 (case_statement 0-26 (\"case\" 0-4) (word 5-6) (\"in\" 7-9) (case_item 10-21 "
            "(word 10-11) (\"|\" 11-12) (concatenation 12-16 (string 12-15 (\"\"\" 12-13) (string_content 13-14) "
            "(\"\"\" 14-15)) (word 15-16)) (\")\" 16-17) (command 18-19 (command_name 18-19 (word 18-19))) "
            "(\";;\" 19-21)) (\"esac\" 22-26)))"},
        {"function f { x; } > out",
            "(program 0-23 (function_definition 0-23 (\"function\" 0-8) (word 9-10) (compound_statement 11-17 "
            "(\"{\" 11-12) (command 13-14 (command_name 13-14 (word 13-14))) (\";\" 14-15) (\"}\" 16-17)) "
            "(file_redirect 18-23 (\">\" 18-19) (word 20-23))))"},
    });
}

// Covers openers without their closers, keywords without the rest of their construct and a lone
// backslash. Only the presence of a tree is asked for, so how these inputs are repaired may change
// without touching this test.
TEST(BashParser, MalformedInputStillGivesATree)
{
    // parsed gives the word null only when the parser returned no tree, which for such short input
    // would mean that a syntax error was treated as a failed parse.
    for (const char* source : {"echo ${", "echo $(", "x=$((", "[[", "cat <<EOF", "case", "if", "'abc",
             "\"", "`", "$((", "${a[", "((", "for ((", "a |", "f() {", "\\"})
        EXPECT_NE(parsed(source), "null") << source;
}

TEST(BashParser, BudgetAndNestingGiveNoTree)
{
    // Each word is at least one node: 60000 arguments are past the node budget.
    std::string wide = "echo";
    // The count has to stay above kBashMaxNodes, now 50000; raising that limit past 60000 calls
    // for a longer command here.
    for (int i = 0; i < 60000; ++i)
        wide += " a";
    // The time limit gives the same null as the node limit, so this check does not tell which of
    // the two was reached.
    EXPECT_EQ(parseBashSource(wide), nullptr);

    // Nesting far deeper than any real command must end in no tree, not a stack overflow.
    for (const char* open : {"$(", "(", "\"$(", "${x:-", "$((", "[[ (", "`", "{ "}) {
        // Repeats only the opener, 20000 times against a kBashMaxDepth of 400. The openers lead
        // into different recursive productions, so a new production that nests needs the depth
        // check too and a row of its own here.
        std::string deep;
        for (int i = 0; i < 20000; ++i)
            deep += open;
        // Reaching this comparison is half of the test, since a stack overflow would end the whole
        // process instead of failing one check. Raising the depth limit therefore has to take the
        // stack used by each level into account.
        EXPECT_EQ(parseBashSource(deep), nullptr) << open;
    }

    // A long but shallow command is fine.
    std::string longCommand = "echo";
    // About 5000 nodes, a tenth of the node limit, and all on one level, so the depth limit plays
    // no part.
    for (int i = 0; i < 5000; ++i)
        longCommand += " a";
    // The parse also has to finish within kBashMaxMillis, 50 milliseconds of real time, so a very
    // slow or heavily loaded machine could fail here without any change to the parser.
    EXPECT_NE(parseBashSource(longCommand), nullptr);
}

// Guards against trying a command name one way and then reading it again another way. Two reads
// per level would double the work each time, and thirty levels would come to 2 to the power of 30,
// over a billion, against a limit of 50000 nodes.
TEST(BashParser, NestedSubstitutionsInCommandNamesStayWithinBudget)
{
    // Each level is read once, so thirty levels are far from the node budget.
    std::string command = "x";
    // Wraps from the inside out: x, then $(x), then $($(x)). The result has 30 levels in only 91
    // bytes, far below the depth limit of 400.
    for (int i = 0; i < 30; ++i)
        command = "$(" + command + ")";
    const auto tree = parseBashSource(command);
    ASSERT_TRUE(tree);
    // The outermost substitution stands where a command name is expected, so the root's child must
    // be a command; this confirms that the nesting was read in the place the test is about.
    EXPECT_EQ(tree->root().children[0]->type, "command");
}

// The length is above 65536 on purpose. An offset kept in 16 bits would turn 70000 into 4464 and
// point into the leading blanks.
TEST(BashParser, SourcesPastSixtyFourKilobytesKeepTheirOffsets)
{
    // Positions are plain 64-bit byte offsets, so a long source cannot wrap a packed index.
    std::string source(70000, ' ');
    // The command comes after all the blanks, so its expected start is exactly their number.
    source += "echo hi";
    const auto tree = parseBashSource(source);
    ASSERT_TRUE(tree);
    // Refers to a node owned by the tree, which therefore has to outlive the checks below.
    const TsNode& command = *tree->root().children[0];
    EXPECT_EQ(command.startByte, 70000u);
    // The text is checked besides the offset, since both must still point at the same bytes this
    // far into the source.
    EXPECT_EQ(command.text, "echo hi");
}

} // namespace
} // namespace tallisk

namespace tallisk {
namespace {

// Like parsed, but rendered by toSExpression, which leaves out anonymous tokens such as &&, ; and
// the quotes. In the expected trees such a token shows only as a gap, as between 22 and 26 in the
// first row below.
std::string named(const std::string& source)
{
    const auto tree = parseBashSource(source);
    return tree ? toSExpression(tree->root()) : "null";
}

// Each of these once hid or lost text that bash runs or reads: a command past the test, a body
// or terminator, words after the delimiter, or a substitution inside a leaf.
TEST(BashParser, KeepsEveryCommandBashRuns)
{
    // What matters in these rows is that each command, body and substitution has a node of its
    // own. In the first row -n takes everything up to the ] as its operand, 2-20, and rm is still
    // a separate command at 26. In the second, = groups before -a, so the comparison 2-7 is the
    // left side of 2-12. The <<X in the comment row lies inside the comment and opens no second
    // heredoc. In the subscript and ${ } rows, id appears as a command in a command_substitution
    // and is not swallowed by a word or pattern.
    const Case cases[] = {
        {"[ -n \"$A\" -a -d \"$B\" ] && rm -rf x",
            "(program 0-34 (list 0-34 (test_command 0-22 (unary_expression 2-20 (test_operator 2-4) "
            "(binary_expression 5-20 (string 5-9 (simple_expansion 6-8 (variable_name 7-8))) (test_operator 10-12) "
            "(unary_expression 13-20 (test_operator 13-15) (string 16-20 (simple_expansion 17-19 (variable_name "
            "18-19))))))) (command 26-34 (command_name 26-28 (word 26-28)) (word 29-32) (word 33-34))))"},
        {"[ x = y -a z ] && echo ran",
            "(program 0-26 (list 0-26 (test_command 0-14 (binary_expression 2-12 (binary_expression 2-7 (word 2-3) "
            "(word 6-7)) (test_operator 8-10) (word 11-12))) (command 18-26 (command_name 18-22 (word 18-22)) (word "
            "23-26))))"},
        {"[ a -o b ]",
            "(program 0-10 (test_command 0-10 (binary_expression 2-8 (word 2-3) (test_operator 4-6) (word 7-8))))"},
        {"while true; do echo; done <<EOF\nbody\nEOF\necho after",
            "(program 0-51 (redirected_statement 0-40 (while_statement 0-25 (command 6-10 (command_name 6-10 (word "
            "6-10))) (do_group 12-25 (command 15-19 (command_name 15-19 (word 15-19))))) (heredoc_redirect 26-40 "
            "(heredoc_start 28-31) (heredoc_body 32-37) (heredoc_end 37-40))) (command 41-51 (command_name 41-45 "
            "(word 41-45)) (word 46-51)))"},
        {"cat <<EOF # note <<X\nEOF",
            "(program 0-24 (redirected_statement 0-24 (command 0-3 (command_name 0-3 (word 0-3))) (heredoc_redirect "
            "4-24 (heredoc_start 6-9) (comment 10-20) (heredoc_body 21-21) (heredoc_end 21-24))))"},
        {"a[$(id)]=1",
            "(program 0-10 (variable_assignment 0-10 (subscript 0-8 (variable_name 0-1) (command_substitution 2-7 "
            "(command 4-6 (command_name 4-6 (word 4-6))))) (number 9-10)))"},
        {"echo ${x/$(id)/y}",
            "(program 0-17 (command 0-17 (command_name 0-4 (word 0-4)) (expansion 5-17 (variable_name 7-8) "
            "(command_substitution 9-14 (command 11-13 (command_name 11-13 (word 11-13)))) (word 15-16))))"},
        {"echo ${x#$(id)}",
            "(program 0-15 (command 0-15 (command_name 0-4 (word 0-4)) (expansion 5-15 (variable_name 7-8) "
            "(command_substitution 9-14 (command 11-13 (command_name 11-13 (word 11-13)))))))"},
        {"echo ${x%`id`}",
            "(program 0-14 (command 0-14 (command_name 0-4 (word 0-4)) (expansion 5-14 (variable_name 7-8) "
            "(command_substitution 9-13 (command 10-12 (command_name 10-12 (word 10-12)))))))"},
    };
    // Loops by itself because expectTrees renders with parsed, whose output would contain the
    // anonymous tokens that these trees leave out.
    for (const Case& c : cases)
        EXPECT_EQ(named(c.source), c.tree) << c.source;
}

// bash ends a heredoc at the line equal to its whole delimiter word after quote removal; the
// lines after it are commands again.
TEST(BashParser, MixedQuotingDelimitersEndWhereBashEndsThem)
{
    // Each spelling becomes EOF once its quotes and backslashes are removed, wherever in the word
    // they stand.
    for (const char* delimiter : {"E\\OF", "'E'OF", "\"EO\"F", "E\"OF\"", "\\EOF", "'EOF'"}) {
        // The third line is the terminator. If the delimiter were compared with its quotes still
        // on, or cut short at the first quote, no line would match and the body would swallow
        // "echo after" up to the end of the source.
        const std::string source = std::string("cat <<") + delimiter + "\nrm x\nEOF\necho after";
        const auto tree = parseBashSource(source);
        ASSERT_TRUE(tree) << source;
        const TsNode& root = tree->root();
        // Two children mean that the heredoc ended and a second statement began. The check is
        // fatal because the lines below index both of them.
        ASSERT_EQ(root.children.size(), 2u) << toSExpression(root);
        EXPECT_EQ(root.children[1]->text, "echo after") << source;
        // The first statement is the redirected command, and its redirect is the last child,
        // behind the command itself.
        const TsNode& heredoc = *root.children[0]->children.back();
        ASSERT_EQ(heredoc.type, "heredoc_redirect");
        // The last child of the redirect is the terminator, whose text is the line as it stands in
        // the source and not the quoted word after <<.
        EXPECT_EQ(heredoc.children.back()->text, "EOF") << source;
        // The body comes right before the terminator and keeps its final line break. Counting from
        // the end avoids depending on what else the redirect holds before it.
        EXPECT_EQ(heredoc.children[heredoc.children.size() - 2]->text, "rm x\n") << source;
    }
}

} // namespace
} // namespace tallisk
