/*
 * Feeds literal bash lines to the path check and pins the verdict, the wording, the suggestions
 * and the reason that come back. The posix lines go through one helper that sets HOME and builds a
 * context around /repo with two deny rules, so only the line and the permission mode vary. A table
 * covers verdicts and messages, a second test looks closely at a few answers, and a third repeats
 * the root removal with Windows paths. The last test works without a context: it takes arguments
 * that are already split and checks which of them count as paths.
 */
#include "utils/permissions/bash_path_validation.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

constexpr auto pathPass = BashPathVerdict::passthrough;
constexpr auto pathAsk = BashPathVerdict::ask;
constexpr auto pathDeny = BashPathVerdict::deny;

// The verdicts are compared as these words, so a mismatch can be read straight from the test
// output. Whatever is neither passthrough nor ask comes out as "deny", so a new enum value needs
// its own branch here.
const char* verdictName(BashPathVerdict v)
{
    return v == pathPass ? "passthrough" : v == pathAsk ? "ask" : "deny";
}

// The deny rules keep the same /repo text whatever `repo` and `style` are passed, so they match
// the folder only for the default arguments.
QvPermissionContext repoContext(PermissionMode mode, PathStyle style = PathStyle::posix,
                                const QString& repo = QStringLiteral("/repo"))
{
    QvPermissionContext c;
    c.mode = mode;
    c.workingDirectories = WorkingDirSet({repo}, style);
    c.workingDirectory = repo;
    // One rule per tool, so that reading and writing are denied separately: "cat
    // /repo/secret/k.txt" hits the first, and "echo x > /repo/locked/a" hits the second even in
    // acceptEdits mode. Both places lie inside the working directory, which shows that a deny rule
    // wins over the folder being allowed.
    c.rules.user.deny = {{"Read", "/repo/secret/**"}, {"Edit", "/repo/locked/**"}};
    return c;
}

BashPathResult check(const std::string& command, PermissionMode mode = PermissionMode::defaultMode)
{
    // Expected paths with "~" must not depend on who runs the tests: "~/notes.txt" has to become
    // "/home/ann/notes.txt". The variable belongs to the whole process and stays set after the
    // call.
    qputenv("HOME", "/home/ann");
    return checkPathConstraints(command, QStringLiteral("/repo"), repoContext(mode));
}

// Shared end of the messages for paths outside the working directory. It starts with a space
// because rows append it right after "from" or "in", and it is a QString because two plain
// literals cannot be joined with +.
const QString blockedTail = QStringLiteral(" the allowed working directories for this session: '/repo'.");

// Rows are best read against each other. "rm -rf somefolder" asks in the default mode while "rm
// -rf build" passes in acceptEdits, yet "rm -rf /" asks even there. "git log /elsewhere" passes
// while "git diff --no-index a /elsewhere/b" asks, because only the second form takes its operands
// as plain files.
TEST(BashPathConstraints, VerdictsAndMessages)
{
    const struct {
        const char* command;
        // Part of the expectation, not just setup: the same "sed -i 's/a/b/' f.txt" asks in
        // defaultMode and passes in acceptEdits.
        PermissionMode mode;
        BashPathVerdict verdict;
        QString message; // checked when not empty
    } cases[] = {
        {"echo hi > /dev/null", PermissionMode::defaultMode, pathPass, {}},
        {"echo hi > out.txt", PermissionMode::acceptEdits, pathPass, {}},
        {"cd sub && echo x > f.txt", PermissionMode::acceptEdits, pathAsk,
         "Commands that change directories and write via output redirection require explicit approval to ensure "
         "paths are evaluated correctly."},
        {"cd sub && cat a.txt", PermissionMode::defaultMode, pathPass, {}},
        // Inside the working directories the place is allowed: the message names the rule that asks.
        {"cd /repo && echo x > f.txt", PermissionMode::defaultMode, pathAsk,
         "Output redirection to '/repo/f.txt' changes a file inside the allowed working directories. In this permission "
         "mode changes to files ask before they run, unless edits are accepted for this session."},
        {"rm -rf somefolder", PermissionMode::defaultMode, pathAsk,
         "rm -r would delete '/repo/somefolder' and everything in it. In this permission mode a recursive delete asks "
         "before it runs, even inside the allowed working directories."},
        {"rm -f --recursive a", PermissionMode::defaultMode, pathAsk,
         "rm -r would delete '/repo/a' and everything in it. In this permission mode a recursive delete asks before it "
         "runs, even inside the allowed working directories."},
        {"rm -f a", PermissionMode::defaultMode, pathAsk,
         "rm would change '/repo/a', which is inside the allowed working directories. In this permission mode changes "
         "to files ask before they run, unless edits are accepted for this session."},
        {"rm -rf /elsewhere/x", PermissionMode::acceptEdits, pathAsk,
         "rm in '/elsewhere/x' was blocked. For security, the app may only remove files from" + blockedTail},
        {"cd sub && rm a", PermissionMode::acceptEdits, pathAsk,
         "Commands that change directories and perform write operations require explicit approval to ensure paths "
         "are evaluated correctly."},
        {"cat <(ls)", PermissionMode::defaultMode, pathAsk,
         "Process substitution (>(...) or <(...)) can execute arbitrary commands and requires manual approval"},
        {"echo x > $OUT", PermissionMode::defaultMode, pathAsk, "Shell expansion syntax in paths requires manual approval"},
        {"echo 'x", PermissionMode::defaultMode, pathAsk,
         "Command could not be parsed for path validation — manual approval required"},
        {"rm -rf build", PermissionMode::acceptEdits, pathPass, {}},
        {"rm -rf /", PermissionMode::acceptEdits, pathAsk,
         "Dangerous rm operation detected: '/'\n\nThis command would remove a critical system directory. This requires "
         "explicit approval and cannot be auto-allowed by permission rules."},
        {"rm -rf *", PermissionMode::acceptEdits, pathAsk, {}},
        {"rmdir ~", PermissionMode::acceptEdits, pathAsk, {}},
        {"mv -f a b", PermissionMode::acceptEdits, pathAsk,
         "mv with flags requires manual approval to ensure path safety. For security, commands like "
         "--target-directory=PATH can bypass path validation."},
        {"cat /repo/secret/k.txt", PermissionMode::defaultMode, pathDeny,
         "read to '/repo/secret/k.txt' was blocked by a user deny rule."},
        {"echo x > /repo/locked/a", PermissionMode::acceptEdits, pathDeny, {}},
        {"awk '{print $1}' f", PermissionMode::defaultMode, pathPass, {}},
        {"awk -v x=1 '{print $1}' n=2 /elsewhere/f", PermissionMode::defaultMode, pathAsk, {}},
        {"sed -i 's/a/b/' f.txt", PermissionMode::defaultMode, pathAsk,
         "sed command requires approval (contains potentially dangerous operations)"},
        {"sed -i 's/a/b/' f.txt", PermissionMode::acceptEdits, pathPass, {}},
        {"sed -n 1p /elsewhere/f", PermissionMode::acceptEdits, pathAsk,
         "sed in '/elsewhere/f' was blocked. For security, the app may only edit files in" + blockedTail},
        {"jq . data.json", PermissionMode::defaultMode, pathPass, {}},
        {"jq . /elsewhere/d.json", PermissionMode::defaultMode, pathAsk, {}},
        {"grep -r foo", PermissionMode::defaultMode, pathPass, {}},
        {"grep foo /elsewhere/x", PermissionMode::defaultMode, pathAsk,
         "grep in '/elsewhere/x' was blocked. For security, the app may only search for patterns in files from"
             + blockedTail},
        {"rg -e foo -g '*.c' /elsewhere", PermissionMode::defaultMode, pathAsk, {}},
        {"find . -newer /elsewhere/t -name x", PermissionMode::defaultMode, pathAsk, {}},
        {"timeout 5 cat /elsewhere/x", PermissionMode::defaultMode, pathAsk, {}},
        {"git diff --no-index a /elsewhere/b", PermissionMode::defaultMode, pathAsk, {}},
        {"git log /elsewhere", PermissionMode::defaultMode, pathPass, {}},
        {"tr -d x /elsewhere/f", PermissionMode::defaultMode, pathAsk, {}},
        {"tr a b", PermissionMode::defaultMode, pathPass, {}},
        {"python3 /elsewhere/x.py", PermissionMode::defaultMode, pathPass, {}},
        {"jq --rawfile k /elsewhere/secret .", PermissionMode::defaultMode, pathAsk, {}},
        {"cat 数据/文件.txt && ls src", PermissionMode::defaultMode, pathPass, {}},
    };
    for (const auto& c : cases) {
        const BashPathResult r = check(c.command, c.mode);
        // A failed row does not stop the loop, so one run reports them all. The message is printed
        // too, since several checks can answer "ask" and only the text tells which one did.
        EXPECT_STREQ(verdictName(r.verdict), verdictName(c.verdict)) << c.command << ": " << r.message.toStdString();
        if (!c.message.isEmpty()) {
            EXPECT_EQ(r.message, c.message) << c.command;
        }
        // The user's screen draws these asks from their catalog templates; the model reads the English.
        if (r.verdict == pathAsk && !c.message.isEmpty())
            EXPECT_TRUE(r.shown) << c.command;
        // Runs for rows without an expected message as well: whenever there is a text for the
        // screen, its English must equal what the model reads, or the two would be told different
        // things.
        if (r.shown)
            EXPECT_EQ(r.shown->english(), r.message) << c.command;
    }
}

// Suggestions are compared as whole vectors, so their order and number count as much as their
// content.
TEST(BashPathConstraints, SuggestionsMakeTheNextSuchCommandPass)
{
    const BashPathResult redirect = check("echo hi > /elsewhere/out.txt");
    EXPECT_EQ(redirect.verdict, pathAsk);
    EXPECT_EQ(redirect.blockedPath, "/elsewhere/out.txt");
    // A write outside the folder needs both changes. With only the folder added, the default mode
    // still asks about changes inside it; with only the mode switched, the place is still outside.
    // The folder offered is the parent of the target, "/elsewhere" for "/elsewhere/out.txt".
    EXPECT_EQ(redirect.suggestions,
              (std::vector<PermissionUpdate>{AddSessionDirectoriesUpdate{{"/elsewhere"}},
                                             SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits}}));
    // Already editing: only the folder is offered.
    EXPECT_EQ(check("echo hi > /elsewhere/out.txt", PermissionMode::acceptEdits).suggestions.size(), 1u);

    const BashPathResult read = check("cat ~/notes.txt");
    EXPECT_EQ(read.verdict, pathAsk);
    EXPECT_EQ(read.blockedPath, "/home/ann/notes.txt");
    EXPECT_EQ(read.suggestions, (std::vector<PermissionUpdate>{AddRulesUpdate{
                                    SessionSource{}, "allow", {PermissionRule{"Read", "/home/ann/**"}}}}));

    // The message names the source 'a' and not the destination 'b': moving a file away is a change
    // to it as well.
    const BashPathResult move = check("mv a b");
    EXPECT_EQ(move.message, "mv would change '/repo/a', which is inside the allowed working directories. In this permission mode "
                            "changes to files ask before they run, unless edits are accepted for this session.");
    EXPECT_EQ(move.suggestions,
              (std::vector<PermissionUpdate>{AddSessionDirectoriesUpdate{{"/repo"}},
                                             SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits}}));

    // The removal of the root must come without suggestions, since accepting one could let the
    // next such command through. The table checks the same line in acceptEdits; here it runs in
    // the default mode.
    const BashPathResult removal = check("rm -rf /");
    EXPECT_TRUE(removal.suggestions.empty());
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(removal.decisionReason.has_value());
    EXPECT_EQ(removal.decisionReason->type, "other");
    EXPECT_EQ(removal.decisionReason->reason, "Dangerous removal operation");

    // A denial carries the type of reason that produced it, "rule", and offers no way around that
    // rule.
    const BashPathResult denied = check("cat /repo/secret/k.txt");
    ASSERT_TRUE(denied.decisionReason.has_value());
    EXPECT_EQ(denied.decisionReason->type, "rule");
    EXPECT_TRUE(denied.suggestions.empty());
}

TEST(BashPathConstraints, WindowsRemovalOfTheDriveRoot)
{
    // Built by hand because check() is tied to /repo and posix paths.
    const QvPermissionContext c = repoContext(PermissionMode::acceptEdits, PathStyle::windows, "C:\\repo");
    const BashPathResult r = checkPathConstraints("rm -rf /", "C:\\repo", c);
    EXPECT_EQ(r.verdict, pathAsk);
    // The "/" of the command is reported as a single backslash, the root in Windows form. Only the
    // start is compared, up to the blank line after the first sentence.
    EXPECT_TRUE(r.message.startsWith("Dangerous rm operation detected: '\\'\n\n")) << r.message.toStdString();
    // The single quotes keep the backslash: bash would otherwise take it as an escape, and the
    // path would no longer be the drive root.
    EXPECT_EQ(checkPathConstraints("rm -rf 'C:\\'", "C:\\repo", c).verdict, pathAsk);
}

// An empty path list and no list at all mean different things. "git show a" is a known command
// without file operands and gives {}, while "python3" is not in the table and gives nullopt.
TEST(BashPathExtraction, PathArgumentsOfTheCommandTable)
{
    using Args = std::vector<std::string>;
    // The row for a bare "cd" expects the home folder, and this test does not pass through
    // check(), so it has to set HOME itself to work when run alone.
    qputenv("HOME", "/home/ann");
    // In {"-e", "p", "-A", "2", "src", "lib"} grep gets its pattern from -e and -A consumes the 2,
    // so both remaining words are paths. "grep p" has none, while "grep -R p" and "rg p" fall back
    // to ".". For head only words with a dash are dropped, so "-n 5 f" yields "5" and "f". For
    // find, the operands before the first test count, plus the values of tests such as -samefile.
    const struct {
        const char* command;
        Args args;
        Args paths;
    } cases[] = {
        {"cd", {}, {"/home/ann"}},
        {"cd", {"My", "Dir"}, {"My Dir"}},
        {"ls", {"-la"}, {"."}},
        {"head", {"-n", "5", "f"}, {"5", "f"}},
        {"cat", {"-A", "--", "-weird", "b"}, {"-weird", "b"}},
        {"find", {"-L", "src", "lib", "-name", "x", "-samefile", "t"}, {"src", "lib", "t"}},
        {"find", {"-type", "f"}, {"."}},
        {"find", {".", "-newermt", "d", "--", "z"}, {".", "d", "z"}},
        {"tr", {"a-z", "A-Z", "f"}, {"f"}},
        {"tr", {"-cd", "x", "f"}, {"f"}},
        {"grep", {"-e", "p", "-A", "2", "src", "lib"}, {"src", "lib"}},
        {"grep", {"--include=*.c", "p", "src"}, {"src"}},
        {"grep", {"-R", "p"}, {"."}},
        {"grep", {"p"}, {}},
        {"rg", {"p"}, {"."}},
        {"rg", {"-t", "cpp", "p", "--", "-dir"}, {"-dir"}},
        {"jq", {"--arg", "k", "v", ".x", "a.json"}, {"a.json"}},
        {"jq", {"--rawfile", "k", "/etc/shadow", "."}, {"/etc/shadow"}},
        {"jq", {"-f", "prog.jq", "a.json"}, {"prog.jq", "a.json"}},
        {"grep", {"-f", "/elsewhere/pats", "src"}, {"/elsewhere/pats", "src"}},
        {"grep", {"--file=/elsewhere/pats", "x"}, {"/elsewhere/pats", "x"}},
        {"sed", {"-n", "1p", "a", "b"}, {"a", "b"}},
        {"sed", {"-f", "script.sed", "a"}, {"script.sed", "a"}},
        {"sed", {"-e", "1p", "a"}, {"a"}},
        {"git", {"diff", "--no-index", "--stat", "a", "b", "c"}, {"a", "b"}},
        {"git", {"show", "a"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractBashCommandPaths(c.command, c.args), c.paths) << c.command;
    EXPECT_FALSE(extractBashCommandPaths("python3", {"x"}).has_value());
    EXPECT_EQ(bashCommandOperation("touch"), FileOperationType::create);
    // The operation is looked up by name alone, without arguments. That is why "sed -n 1p
    // /elsewhere/f" in the first table is told where files may be edited, although it only prints.
    EXPECT_EQ(bashCommandOperation("sed"), FileOperationType::write);
    EXPECT_EQ(bashCommandOperation("git"), FileOperationType::read);
}

} // namespace
