/*
 * Pins the exact wording of the findings of checkBashSemantics by feeding it hand-built commands,
 * so no shell parsing takes part. Tables pair an argument vector with the expected text, and a
 * small helper turns an absent finding into "pass" so that both outcomes compare as plain strings.
 * One test covers looking through wrappers to the command they start, the other covers the
 * findings themselves, in arguments, environment values and redirect targets. Rewording a finding
 * in the checker means changing the matching rows here.
 */
#include "utils/bash/bash_semantics.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Runs the check on a list holding a single command. The environment and redirects default to
// empty so that table rows need nothing but an argument vector. The result carries the reason
// alone: runsValue is not looked at, so a change to it goes unnoticed by these tests.
std::string checked(std::vector<std::string> argv, std::vector<BashEnvVar> env = {}, std::vector<BashRedirect> redirects = {})
{
    const BashSemanticCheck check = checkBashSemantics({BashSimpleCommand{std::move(argv), std::move(env), std::move(redirects), ""}});
    return check.reason.value_or("pass");
}

using V = std::vector<std::string>;

// Uses eval as a probe: its finding appears only when the options and operands of the wrapper were
// counted correctly, since a miscount would take some other word for the wrapped command.
TEST(BashSemantics, WrappersAreUnwrapped)
{
    // In "timeout -s KILL 10s eval", -s takes KILL, 10s is the duration and eval is what runs. In
    // "-k5 -v --foreground 2 eval" the first option carries its value, so 2 is the duration.
    // Options whose reach is unknown must yield a finding rather than a guess, as with --kill or
    // env -S. A wrapper with nothing to run passes, and so does stdbuf without any option. The
    // last row shows that the name left after unwrapping is itself checked.
    const std::pair<V, std::string> cases[] = {
        {V{"timeout", "5", "eval", "x"}, "'eval' evaluates arguments as shell code"},
        {V{"timeout", "-s", "KILL", "10s", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"timeout", "--signal=TERM", "1.5m", "make"}, "pass"},
        {V{"timeout", "-k5", "-v", "--foreground", "2", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"timeout", "--kill", "5", "ls"}, "timeout with --kill flag cannot be statically analyzed"},
        {V{"timeout", "abc", "ls"}, "timeout duration 'abc' cannot be statically analyzed"},
        {V{"timeout"}, "pass"},
        {V{"nice", "-n", "10", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"nice", "-10", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"nice", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"nice", "$(x)"}, "nice argument '$(x)' contains expansion — cannot statically determine wrapped command"},
        {V{"env", "FOO=1", "-i", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"env", "-u"}, "env with -u flag cannot be statically analyzed"},
        {V{"env", "-S", "ls"}, "env with -S flag cannot be statically analyzed"},
        {V{"env", "FOO=1"}, "pass"},
        {V{"stdbuf", "-oL", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"stdbuf", "-o", "L", "--error=0", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"stdbuf", "eval"}, "pass"},
        {V{"stdbuf", "-x", "grep"}, "stdbuf with -x flag cannot be statically analyzed"},
        {V{"time", "nohup", "time", "eval"}, "'eval' evaluates arguments as shell code"},
        {V{"nohup", "then", "x"}, "Shell keyword 'then' as command name — tree-sitter mis-parse"},
    };
    // The message names the first two words of the failing row, because the expected text alone is
    // shared by many rows. Taking front() requires each row to hold at least one word.
    for (const auto& [argv, expected] : cases)
        EXPECT_EQ(checked(argv), expected) << argv.front() << " " << (argv.size() > 1 ? argv[1] : "");
}

// Covers the checks on the command itself, then those on its environment and redirects, and last
// the order of findings across several commands.
TEST(BashSemantics, Findings)
{
    // Many rows come in pairs that differ in one detail. "-vx" fuses the plain name x to printf's
    // -v and passes, while "-va[0]" fuses a subscript and is reported. In "read -rp prompt[1]
    // name" the bracketed word is the value of -p, not a variable name, so it passes, whereas
    // "read a[0]" does not. The command, fc and compgen builtins pass in forms that merely look up
    // or list.
    const std::pair<V, std::string> cases[] = {
        {V{""}, "Empty command name — argv[0] may not reflect what bash runs"},
        {V{"__TRACKED_VAR__/bin/tool", "x"}, "Command name is runtime-determined (placeholder argv[0])"},
        {V{"-rf"}, "Command appears to be an incomplete fragment"},
        {V{"printf", "-v", "a[$(id)]", "x"},
            "'printf -v' operand contains array subscript — bash evaluates $(cmd) in subscripts"},
        {V{"printf", "-vx"}, "pass"},
        {V{"printf", "-va[0]"}, "'printf -v' (fused) operand contains array subscript — bash evaluates $(cmd) in subscripts"},
        {V{"test", "-xv", "a[1]"},
            "'test -v' (combined in '-xv') operand contains array subscript — bash evaluates $(cmd) in subscripts"},
        {V{"read", "-r", "-p", "prompt", "name"}, "pass"},
        {V{"read", "-rp", "prompt[1]", "name"}, "pass"},
        {V{"read", "a[0]"}, "'read' positional NAME 'a[0]' contains array subscript — bash evaluates $(cmd) in subscripts"},
        {V{"unset", "-v", "a[0]"}, "'unset -v' operand contains array subscript — bash evaluates $(cmd) in subscripts"},
        {V{"[[", "1", "-eq", "arr[1]"},
            "'[[ ... -eq ... ]]' operand contains array subscript — bash arithmetically evaluates $(cmd) in subscripts"},
        {V{"eval", "ls"}, "'eval' evaluates arguments as shell code"},
        {V{".", "x"}, "'.' evaluates arguments as shell code"},
        {V{"let", "x=1"}, "'let' evaluates arguments as shell code"},
        {V{"command", "-v", "git"}, "pass"},
        {V{"command", "ls"}, "'command' evaluates arguments as shell code"},
        {V{"fc", "-l"}, "pass"},
        {V{"fc", "-e", "vi"}, "'fc' evaluates arguments as shell code"},
        {V{"compgen", "-A", "file"}, "pass"},
        {V{"compgen", "-W", "a b"}, "'compgen' evaluates arguments as shell code"},
        {V{"jq", "-f", "prog.jq"}, "jq command contains dangerous flags that could execute code or read arbitrary files"},
        {V{"jq", "--rawfile", "a", "f"}, "jq command contains dangerous flags that could execute code or read arbitrary files"},
        {V{"jq", ".x | system (\"id\")"}, "jq command contains system() function which executes arbitrary commands"},
        {V{"jq", "-r", ".x"}, "pass"},
        {V{"zmodload", "zsh/system"}, "Zsh builtin 'zmodload' can bypass security checks"},
        {V{"cat", "/proc/self/environ"}, "Accesses /proc/*/environ which may expose secrets"},
        {V{"echo", "a\n  # hidden"}, "Newline followed by # inside a quoted argument can hide arguments from path validation"},
        {V{"ls", "-la"}, "pass"},
    };
    // An empty argument vector cannot be a row here because front() would be undefined on it; that
    // case is checked separately below.
    for (const auto& [argv, expected] : cases)
        EXPECT_EQ(checked(argv), expected) << argv.front() << " " << (argv.size() > 1 ? argv[1] : "");
    // The words of echo are harmless here, so the finding can come only from the redirect target.
    EXPECT_EQ(checked({"echo"}, {}, {{">", "/proc/1/environ"}}), "Accesses /proc/*/environ which may expose secrets");
    EXPECT_EQ(checked({"ls"}, {{"A", "x\n#y"}}),
        "Newline followed by # inside an env var value can hide arguments from path validation");
    // The space between the line feed and "#" matters: blanks before the "#" must not hide it.
    EXPECT_EQ(checked({"ls"}, {}, {{">", "f\n #"}}),
        "Newline followed by # inside a redirect target can hide arguments from path validation");
    // A bare redirection has no command name; the first finding among several commands wins.
    EXPECT_EQ(checked({}, {}, {{">", "out"}}), "pass");
    // The harmless ls comes first, so the check has to go on past a passing command and then keep
    // eval's finding rather than one for source.
    const BashSemanticCheck first = checkBashSemantics(
        {BashSimpleCommand{{"ls"}, {}, {}, ""}, BashSimpleCommand{{"eval", "x"}, {}, {}, ""}, BashSimpleCommand{{"source", "y"}, {}, {}, ""}});
    // An absent reason compares unequal to the text, so a missing finding fails the test without
    // reading an empty optional.
    EXPECT_EQ(first.reason, "'eval' evaluates arguments as shell code");
}

} // namespace
} // namespace tallisk
