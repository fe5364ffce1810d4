/*
 * Pins what the read-only check answers for bash command lines, along with its path helpers and
 * the order of the flag tables. Whole lines go through judge, which works out the cd flag from the
 * same text and folder that it then passes on, so a row exercises both steps together. The folder
 * matters because git is refused where the layout looks like a bare repository. For that reason
 * the verdict table and the layout test each run in a fresh temporary directory. The remaining
 * tests call the helpers and tables directly.
 */
#include "utils/permissions/bash_read_only_validation.h"

#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/git_read_only_commands.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

constexpr auto allow = ReadOnlyVerdict::allow;
// Expected just for the rows with network-path spellings, quoted or escaped ones included. The
// other refusals in the table, cd with git among them, expect passthrough.
constexpr auto ask = ReadOnlyVerdict::ask;
constexpr auto pass = ReadOnlyVerdict::passthrough;

// The cd flag must come from the same command and folder as the check itself. With a constant
// false here, the rows that combine cd and git would no longer test the trap they are meant for.
ReadOnlyResult judge(const std::string& command, const std::string& cwd)
{
    return checkReadOnlyConstraints(command, commandHasAnyCdFromString(command, cwd), cwd);
}

// Verdicts of whole command lines in an ordinary folder.
TEST(BashReadOnly, CommandTable)
{
    // An empty folder has no hooks, objects or refs at its top, so the plain git rows are judged
    // by their words alone. The object must outlive the loop, since its destructor removes the
    // folder.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string cwd = dir.path().toStdString();
    // Many rows are near pairs that differ in one detail: "ps -e" is allowed but "ps e" is not.
    // Backslashes are halved by C++ first, so "-delet\\e" reaches the check as -delet\e, which
    // bash would hand to find as -delete. When adding a row, count both layers of escaping.
    const struct {
        const char* command;
        ReadOnlyVerdict verdict;
    } cases[] = {
        // git subcommands and their flags
        {"git log --oneline -n 20", allow},
        {"git log -20", allow},
        {"git diff --stat HEAD~1", allow},
        {"git show HEAD:README.md", allow},
        {"git diff --exit-code", allow},
        {"git diff --output=x", pass},
        {"git -c core.pager=less log", pass},
        {"git status", allow},
        {"git reflog", allow},
        {"git reflog show", allow},
        {"git reflog --all", allow},
        {"git reflog expire --all", pass},
        {"git reflog delete HEAD@{1}", pass},
        {"git remote", allow},
        {"git remote -v", allow},
        {"git remote add origin x", pass},
        {"git remote show origin", allow},
        {"git remote show origin upstream", pass},
        {"git remote show", pass},
        {"git tag", allow},
        {"git tag -l 'rel*'", allow},
        {"git tag --list", allow},
        {"git tag -n 3", allow},
        {"git tag release-2", pass},
        {"git branch", allow},
        {"git branch -a", allow},
        {"git branch --merged main", allow},
        {"git branch --sort=-committerdate", allow},
        {"git branch feature", pass},
        {"git branch --contains main feature", pass},
        {"git branch -l feat", allow},
        {"git branch -D feature", pass},
        {"git stash list", allow},
        {"git stash show -p", allow},
        {"git stash", pass},
        {"git stash drop", pass},
        {"git config --get user.name", allow},
        {"git config user.name x", pass},
        {"git worktree list --porcelain", allow},
        {"git worktree add x", pass},
        {"git ls-remote origin", allow},
        {"git ls-remote https://example.com/r.git", pass},
        {"git ls-remote git@host:r", pass},
        {"git log 2>&1", allow},
        // other allowlist entries
        {"sort -o out.txt data.txt", pass},
        {"sort --output=out.txt", pass},
        {"sort -k 2 -t , data.txt", allow},
        {"sed -i s/a/b/ f", pass},
        {"sed -n 1,5p f", allow},
        {"ps aux", allow},
        {"ps -e", allow},
        {"ps auxe", pass},
        {"ps e", pass},
        {"date +%Y-%m-%d", allow},
        {"date -d yesterday +%s", allow},
        {"date 0101120026", pass},
        {"tput cols", allow},
        {"tput -T xterm cols", allow},
        {"tput reset", pass},
        {"tput -- clear", pass},
        {"tput -S", pass},
        {"lsof +m", pass},
        {"lsof +m/tmp/m", pass},
        {"lsof -i :8080", allow},
        {"pyright --watch", pass},
        {"pyright -- --watch", pass},
        {"base64 -- -d", allow},
        {"rg -- -pattern", allow},
        {"hostname", allow},
        {"hostname -f", allow},
        {"hostname box1", pass},
        {"fd -x rm", pass},
        {"fd --exec rm", pass},
        {"grep -rn TODO src 2>&1", allow},
        {"grep -e foo `x`", pass},
        {"docker logs --tail 5 web", allow},
        // patterns and the text filters
        {"ls -la 2>/dev/null", allow},
        {"cat notes.txt > /dev/null", allow},
        {"cat notes.txt > out.txt", pass},
        {"echo $HOME", pass},
        {"echo \"$HOME\"", pass},
        {"echo '$HOME'", allow},
        {"echo \"数据 文件\" 'a;b'", allow},
        {"ls *.txt", pass},
        {"find . -name \"*.txt\" -type f", allow},
        {"find . -delete", pass},
        {"find . -exec rm {} \\;", pass},
        {"find . -fprint out", pass},
        {"uniq -c", allow},
        {"uniq in.txt out.txt", pass},
        {"xargs cat", pass},
        {"jq . data.json", allow},
        {"jq -n env", pass},
        {"jq --rawfile a /etc/passwd .", pass},
        {"pwd", allow},
        {"cd src", allow},
        {"ls ; pwd", allow},
        {"ls ; rm x", pass},
        {"", allow},
        // words as the program receives them, not as written
        {"find . -delet\\e", pass},
        {"find src -\"delete\"", pass},
        {"find . -'exec'dir x", pass},
        {"find . -fpri\\nt out", pass},
        {"jq -\\f prog.jq data.json", pass},
        {"jq '.' --raw\\file a b", pass},
        {"sort -\"o\" out.txt in.txt", pass},
        {"git \\-c core.pager=less log", pass},
        // line-level refusals
        {R"(cat \\server\share\f)", ask},
        {"ls //server/share", ask},
        {"ls /\\/server/share", ask},
        {"cat Dav'WWW'Root", ask},
        {"cat x@\"SSL\"@443", ask},
        {"ls /'/'server", ask},
        {"cd sub && git status", pass},
        {"echo x > HEAD && git status", pass},
        {"echo x > ./hooks/post-checkout; git log", pass},
        {"touch objects/x && git log", pass},
        {"touch \"a'\" HEAD && git log", pass},
        {"echo 'unterminated", pass},
        // every command bash runs, on each line and inside substitutions, is judged alone
        {"ls\nrm x", pass},
        {"echo hi\nchmod 777 a.txt", pass},
        {"ls \\\n-la", allow},
        {"jq \"$(touch x)\" data.json", pass},
        {"echo \"`touch x`\"", pass},
        {"X=\"$(cd sub && git status)\"", pass},
        {"echo \"$(cat <<'EOF'\nhi\nEOF\n)\"", allow},
        {"cat <<'EOF'\nhello\nEOF", allow},
        {"cat <<EOF\n$(rm x)\nEOF", pass},
        // a glob with a literal head names files, never options
        {"cat src/*.c", allow},
        {"grep -rn foo src --include=*.c", allow},
        {"cat *", pass},
        {"cat src/*/../../x", pass},
        {"grep -r foo .*", pass},
        {"grep -r foo src/.?*", pass},
        {"X=.; find $X *", pass},
    };
    // A non-fatal check lets the remaining rows run after a mismatch. Comparing the verdicts as
    // text makes the failure show their names, and the streamed command tells which row it was.
    for (const auto& c : cases)
        EXPECT_EQ(readOnlyVerdictText(judge(c.command, cwd).verdict), readOnlyVerdictText(c.verdict)) << c.command;
}

// Several different refusals share the passthrough verdict, so the message is what shows which
// rule answered.
TEST(BashReadOnly, MessagesSayWhyNothingWasAllowed)
{
    EXPECT_EQ(judge("ls ; rm x", "/").message, "Command is not read-only, requires further permission checks");
    // An open quote leaves no reliable word boundaries, so the line is refused as unparsable and
    // not judged by its first word.
    EXPECT_EQ(judge("echo 'unterminated", "/").message, "Command cannot be parsed, requires further permission checks");
    EXPECT_EQ(judge("ls //server/share", "/").message,
              "Command contains Windows UNC path that could be vulnerable to WebDAV attacks");
    EXPECT_EQ(judge("cd sub && git status", "/").message,
              "Compound commands with cd and git require permission checks for enhanced security");
    // A HEAD file written into the working folder is part of a bare repository's layout, and the
    // git command after it on the same line would already see it.
    EXPECT_EQ(judge("echo x > HEAD && git status", "/").message,
              "Compound commands that create git internal files and run git require permission checks for enhanced "
              "security");
    // A stray quote in one word must not hide the planted HEAD after it.
    EXPECT_EQ(judge("touch \"a'\" HEAD && git log", "/").message,
              judge("echo x > HEAD && git status", "/").message);
    EXPECT_EQ(judge("pwd", "/").message, "");
}

// Past the length the security walk takes on, nothing is known to only read.
TEST(BashReadOnly, OversizedCommandsGetAnAnswer)
{
    // The loop adds 20000 tests and brings the line to 248896 characters, far more than the walk
    // accepts.
    std::string find = "find .";
    for (int i = 0; i < 20000; ++i)
        find += " -name x" + std::to_string(i);
    // Harmless and deleting forms get the same answer: length alone is enough to lose the
    // allowance, so nothing hidden at the tail can slip through as read-only.
    EXPECT_EQ(judge(find, "/").verdict, pass);
    EXPECT_EQ(judge(find + " -delete", "/").verdict, pass);
    std::string chain = "ls";
    for (int i = 0; i < 5000; ++i)
        chain += " && cat f" + std::to_string(i);
    EXPECT_EQ(judge(chain, "/").verdict, pass);
    EXPECT_EQ(judge(chain + " | sort -o out", "/").verdict, pass);
    // Starts at 2 characters and adds 7 per round. The last round begins at 9991, because 9991 + 8
    // is 9999, and ends at 9998. This long chain of reading commands must still be allowed, which
    // keeps the length limit from being set too low.
    std::string longest = "ls";
    while (longest.size() + 8 <= 10000)
        longest += " && pwd";
    EXPECT_EQ(judge(longest, "/").verdict, allow);
}

TEST(BashReadOnly, BareRepositoryLayoutStopsGit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string cwd = dir.path().toStdString();
    EXPECT_FALSE(isCurrentDirectoryBareGitRepo(cwd));
    // One of the telltale folders is enough; the layout need not be complete.
    ASSERT_TRUE(QDir(dir.path()).mkdir("refs"));
    EXPECT_TRUE(isCurrentDirectoryBareGitRepo(cwd));
    const ReadOnlyResult r = judge("git status", cwd);
    EXPECT_EQ(r.verdict, pass);
    EXPECT_EQ(r.message, "Git commands in directories with bare repository structure require permission checks for "
                         "enhanced security");
    // The layout holds back git only; a plain listing in the same folder stays allowed.
    EXPECT_EQ(judge("ls", cwd).verdict, allow);

    // A working tree's own .git/HEAD makes it an ordinary checkout.
    ASSERT_TRUE(QDir(dir.path()).mkpath(".git"));
    // The file is left empty, so its presence is what counts here. The refs folder is still there,
    // which shows that .git/HEAD outweighs it.
    QFile head(dir.path() + "/.git/HEAD");
    ASSERT_TRUE(head.open(QIODevice::WriteOnly));
    head.close();
    EXPECT_EQ(judge("git status", cwd).verdict, allow);
}

TEST(BashReadOnly, GitInternalPathsAndWritePaths)
{
    // A leading "./" or "/" does not hide a name, and anything below refs or hooks counts as well.
    for (const char* p : {"HEAD", "./HEAD", "/refs/heads/x", "objects", "hooks/pre-commit"})
        EXPECT_TRUE(isGitInternalPath(p)) << p;
    // Names must match as whole components at the top: "refsx" and "HEAD.txt" merely share a
    // beginning, and "src/objects" lies deeper.
    for (const char* p : {".git/HEAD", "HEAD.txt", "src/objects", "refsx"})
        EXPECT_FALSE(isGitInternalPath(p)) << p;
    EXPECT_EQ(extractWritePathsFromSubcommand("touch a b"), (std::vector<std::string>{"a", "b"}));
    // The option is dropped, so only the folder to be created is reported.
    EXPECT_EQ(extractWritePathsFromSubcommand("mkdir -p refs/heads"), (std::vector<std::string>{"refs/heads"}));
    EXPECT_TRUE(extractWritePathsFromSubcommand("cat HEAD").empty());
    // Text that cannot be parsed yields no paths. An empty result therefore does not prove that
    // nothing is written.
    EXPECT_TRUE(extractWritePathsFromSubcommand("touch 'x").empty());
    // The program is found behind a wrapper such as timeout, and "g\it" is read as bash reads it,
    // while gitk is a different word.
    EXPECT_TRUE(commandHasAnyGit("timeout 10 git fetch"));
    EXPECT_TRUE(commandHasAnyGit("ls && g\\it status"));
    EXPECT_FALSE(commandHasAnyGit("gitk"));
}

TEST(BashReadOnly, UnquotedExpansion)
{
    // Double quotes stop a glob but not a variable, so "*.c" in them is false and "$1" is true.
    // False is not a verdict on the line: "${x}" and an open "$(" also give false, so a caller
    // cannot take it to mean that no run-time value is present.
    const struct {
        const char* text;
        bool expansion;
    } cases[] = {
        {"echo $HOME", true}, {"echo \"$1\"", true},  {"echo '$HOME'", false}, {"echo \\$HOME", false},
        {"echo $", false},    {"echo ${x}", false},   {"ls *.c", true},        {"ls '*.c'", false},
        {"ls \"*.c\"", false}, {"ls a[1]", true},     {"echo $(", false},      {"echo \"a\"$?", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsUnquotedExpansion(c.text), c.expansion) << c.text;
}

TEST(ReadOnlyTables, KeysInTheirOrder)
{
    const auto& all = commandAllowlist().entries();
    // Fatal on purpose, because the fixed indexes below reach 47 and a shorter table would be read
    // past its end. Adding or removing an entry means updating this count and any index after it.
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all.front().first, "git diff");
    EXPECT_EQ(all[23].first, "git branch");
    EXPECT_EQ(all[24].first, "file");
    EXPECT_EQ(all[33].first, "rg");
    EXPECT_EQ(all[47].first, "pyright");
    EXPECT_EQ(all.back().first, "docker inspect");
    const auto& git = gitReadOnlyCommands().entries();
    const auto at = [&](const char* key) {
        // Gives a key's position, or the table's size when the key is absent.
        return std::find_if(git.begin(), git.end(), [&](const auto& e) { return e.first == key; }) - git.begin();
    };
    // The longer key has to come first: a scan that takes the first key a command starts with
    // would otherwise settle on "git remote" for "git remote show origin".
    EXPECT_LT(at("git remote show"), at("git remote"));
    EXPECT_FALSE(commandAllowlist().find("base64")->stopAtDoubleDash);
    // An operand to hostname sets the machine's name, so checking flags is not enough: "hostname
    // -f" is allowed and "hostname box1" is not.
    EXPECT_TRUE(commandAllowlist().find("hostname")->commandPattern.has_value());
}

} // namespace
