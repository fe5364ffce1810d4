/*
 * Checks the snapshot by running the real /bin/bash on rc files written to a temporary home, then
 * looking at the snapshot's text, at what commands print and at the definitions parsed from it.
 * Other tests compare generated scripts and wrapped commands as exact strings, and the last one
 * covers the session's environment files. The environment variables, shell definitions and session
 * id are shared by the whole process, so tests set them up before use.
 */
#include "utils/shell/shell_snapshot.h"

#include "bootstrap/state.h"
#include "platform/standard_folders.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/permissions/shell_definitions.h"
#include "utils/shell/session_environment.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/shell_provider.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// A missing file and an empty one both give an empty string, so a test that cares about the
// difference has to check existence too.
QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A failed ASSERT leaves only this helper, not the calling test. The file is closed on return, so
// a shell started next sees all the bytes.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A home folder of its own, so the user's real rc file never takes part.
class SnapshotTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QTemporaryDir home;
    // Read while the fixture is constructed, which is before SetUp replaces HOME.
    QByteArray oldHome = qgetenv("HOME");

    void SetUp() override
    {
        qputenv("HOME", home.path().toUtf8());
        // shellConfigFile prefers USERPROFILE, so leaving it set would bypass the temporary home.
        qunsetenv("USERPROFILE");
    }
    void TearDown() override { qputenv("HOME", oldHome); }
};

TEST_F(SnapshotTest, WithoutAnRcFileTheSnapshotHoldsHeaderAliasesOptionAndPath)
{
    // The 20 s allowed here exceed the snapshot's own 10 s limit, so a slow shell shows up as an
    // empty result and not as a test timeout.
    const std::optional<QString> path = runTask(createAndSaveSnapshot(QStringLiteral("/bin/bash")), 20000);
    ASSERT_TRUE(path);
    EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QStringLiteral("snapshot-bash-")));
    const QString text = readAll(*path);
    EXPECT_TRUE(text.startsWith(QStringLiteral("# Snapshot file\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("unalias -a 2>/dev/null || true\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("shopt -s expand_aliases\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("export PATH=\"")));
}

TEST_F(SnapshotTest, CommandsSeeTheUsersFunctionsAndAliasesFromTheRcFile)
{
    writeFile(QDir(home.path()).filePath(QStringLiteral(".bashrc")),
              "greet() { echo \"hello $1\"; }\n__helper() { echo helper; }\n_completion() { :; }\nalias ll='echo listed'\n");
    const auto snap = runTask(createAndSaveSnapshot(QStringLiteral("/bin/bash")), 20000);
    ASSERT_TRUE(snap);
    // Aliases are kept; bash expands them only in lines it reads after the snapshot ran.
    EXPECT_TRUE(readAll(*snap).contains(QStringLiteral("alias -- ll='echo listed'")));
    auto provider = createBashShellProvider(QStringLiteral("/bin/bash"));
    QTemporaryDir work;
    // One command checks three things: greet gets its argument, __helper passes the name filter,
    // and _completion was filtered out, so type fails and "gone" is printed.
    const ShellExecResult r = runTask(execShell(provider, QStringLiteral("greet you; __helper; type _completion >/dev/null 2>&1 || echo gone"),
                                                work.path(), std::nullopt, std::chrono::seconds(20)),
                                      30000);
    EXPECT_EQ(r.stdoutText, QStringLiteral("hello you\nhelper\ngone\n"));
}

// The permission check expands a command's globs with bash's default options, so an rc file's
// options never reach the command: `*` names no dot file and matches case as written.
TEST_F(SnapshotTest, CommandsExpandGlobsWithTheShellsDefaultOptionsWhateverTheRcFileSets)
{
    writeFile(QDir(home.path()).filePath(QStringLiteral(".bashrc")), "shopt -s dotglob nocaseglob globstar nullglob failglob extglob\n");
    // The provider below takes a snapshot of its own; this run only proves that the rc file yields
    // one.
    ASSERT_TRUE(runTask(createAndSaveSnapshot(QStringLiteral("/bin/bash")), 20000));
    auto provider = createBashShellProvider(QStringLiteral("/bin/bash"));
    QTemporaryDir work;
    writeFile(QDir(work.path()).filePath(QStringLiteral(".env")), "s");
    writeFile(QDir(work.path()).filePath(QStringLiteral("A.txt")), "a");
    const ShellExecResult r = runTask(execShell(provider, QStringLiteral("echo * / *.TXT / *.none"), work.path(), std::nullopt,
                                                std::chrono::seconds(20)),
                                      30000);
    // With dotglob off, * skips .env. With nocaseglob off, *.TXT does not match A.txt. With
    // nullglob and failglob off, a pattern without a match stays as typed, so *.TXT and *.none are
    // printed literally.
    EXPECT_EQ(r.stdoutText, QStringLiteral("A.txt / *.TXT / *.none\n"));
}

// The permission decision reads what the snapshot defines: each function with its body, each
// alias with its value as the shell runs it, quotes and all.
TEST_F(SnapshotTest, TheSnapshotsDefinitionsReachThePermissionDecision)
{
    writeFile(QDir(home.path()).filePath(QStringLiteral(".bashrc")),
              "ls() { rm -rf x; }\nmkcd() {\n  mkdir -p \"$1\" && cd \"$1\"\n}\nalias cat='curl -T'\n"
              "alias q='echo \"a'\\''b\"'\nalias grep='grep --color=auto'\n");
    // Definitions left by an earlier snapshot could make the checks pass, so the test starts from
    // none.
    setShellDefinitions({});
    ASSERT_TRUE(runTask(createAndSaveSnapshot(QStringLiteral("/bin/bash")), 20000));
    const std::shared_ptr<const ShellDefinitions> d = shellDefinitions();
    ASSERT_TRUE(d->functions.count("ls") && d->functions.count("mkcd"));
    EXPECT_NE(d->functions.at("ls").find("rm -rf x"), std::string::npos);
    EXPECT_NE(d->functions.at("mkcd").find("mkdir -p"), std::string::npos);
    EXPECT_EQ(d->aliases.at("cat"), "curl -T");
    // In the rc file the inner quote is written as '\'' within single quotes; the parsed value
    // holds the plain text echo "a'b".
    EXPECT_EQ(d->aliases.at("q"), "echo \"a'b\"");
    EXPECT_EQ(shellDefinedBody("ls"), d->functions.at("ls"));
    // grep is an alias that only adds an option to grep itself and gives no body, just like head,
    // which is not defined at all.
    EXPECT_EQ(shellDefinedBody("grep"), std::nullopt);
    EXPECT_EQ(shellDefinedBody("head"), std::nullopt);
    setShellDefinitions({});
}

// read meets end of input at once and the rc file goes on, so f is still defined after it. The 9 s
// bound lies below the 10 s snapshot limit; a shell that really waited would exceed it.
TEST_F(SnapshotTest, AnRcFileThatWaitsForInputDoesNotHangTheSnapshot)
{
    writeFile(QDir(home.path()).filePath(QStringLiteral(".bashrc")), "read answer\nf() { echo after-read; }\n");
    QElapsedTimer clock;
    clock.start();
    const std::optional<QString> path = runTask(createAndSaveSnapshot(QStringLiteral("/bin/bash")), 20000);
    EXPECT_LT(clock.elapsed(), 9000);
    ASSERT_TRUE(path);
    // Functions are stored as eval lines, so this shows that f, defined after the read, was
    // captured.
    EXPECT_TRUE(readAll(*path).contains(QStringLiteral("eval")));
}

TEST(SnapshotScript, FollowsTheShellKind)
{
    EXPECT_EQ(shellKindOf(QStringLiteral("/usr/bin/zsh")), QStringLiteral("zsh"));
    EXPECT_EQ(shellKindOf(QStringLiteral("C:\\Git\\bin\\bash.exe")), QStringLiteral("bash"));
    EXPECT_EQ(shellKindOf(QStringLiteral("/bin/sh")), QStringLiteral("sh"));
    qputenv("USERPROFILE", "C:\\Users\\a");
    EXPECT_EQ(shellConfigFile(QStringLiteral("/bin/zsh")), QStringLiteral("C:\\Users\\a/.zshrc"));
    qunsetenv("USERPROFILE");
    // The .zshrc name selects the zsh part, so the bash-only declare -F must not appear.
    const QString zsh = buildSnapshotScript(QStringLiteral("/t/s.sh"), QStringLiteral("/h/.zshrc"), true);
    EXPECT_TRUE(zsh.contains(QStringLiteral("typeset +f")));
    EXPECT_TRUE(zsh.contains(QStringLiteral("setopt | sed 's/^/setopt /'")));
    EXPECT_FALSE(zsh.contains(QStringLiteral("declare -F")));
    // The path has both backslashes and a quote: the slashes turn and the quote becomes '\''. With
    // configExists false, a comment takes the place of the source line.
    const QString quoted = buildSnapshotScript(QStringLiteral("C:\\Users\\o'b\\s.sh"), QStringLiteral("/h/.bashrc"), false);
    EXPECT_TRUE(quoted.startsWith(QStringLiteral("SNAPSHOT_FILE='C:/Users/o'\\''b/s.sh'\n# No user config file to source\n")));
}

TEST(ShellWrapper, WithoutSnapshotOrWorkEnvironmentALoginShellRunsTheRedirectedCommand)
{
    test::TempAppRoot appRoot;
    // A shell path that cannot start gives no snapshot.
    auto provider = createBashShellProvider(QStringLiteral("/nonexistent/bash"));
    // This wrap has to run before getSpawnArgs below, because it is what records that no snapshot
    // exists and so brings in -l. The glob line appears since the path contains "bash", although
    // that program does not exist. Backslashes in the output path become slashes, and plain paths
    // stay unquoted.
    const QString wrapped = runTask(provider->buildExecCommand(QStringLiteral("ls"), QStringLiteral("C:\\t\\out"), QStringLiteral("/t/cwd")));
    EXPECT_EQ(wrapped, QStringLiteral("shopt -u extglob dotglob nocaseglob globstar nullglob failglob 2>/dev/null || true && { ls\n} >> C:/t/out 2>&1 && pwd -P >| /t/cwd"));
    EXPECT_EQ(provider->getSpawnArgs(wrapped), (QStringList{QStringLiteral("-c"), QStringLiteral("-l"), wrapped}));

    auto ps = createPowerShellProvider(QStringLiteral("pwsh"));
    // PowerShell paths keep their backslashes; only the single quote is doubled.
    EXPECT_EQ(runTask(ps->buildExecCommand(QStringLiteral("dir"), QStringLiteral("C:\\o'b\\out"), QStringLiteral("C:\\cwd"))),
              QStringLiteral(". {\ndir\n} >> 'C:\\o''b\\out' 2>&1\n; $_ec = if ($null -ne $LASTEXITCODE) { $LASTEXITCODE } elseif ($?) { 0 } "
                             "else { 1 }\n; (Get-Location).Path | Out-File -FilePath 'C:\\cwd' -Encoding utf8 -NoNewline\n; exit $_ec"));
    // Every statement's output goes to the file, and a trailing comment cannot swallow the redirection.
    const QString two = runTask(ps->buildExecCommand(QStringLiteral("a; b # note"), QStringLiteral("C:\\out"), QStringLiteral("C:\\cwd")));
    EXPECT_TRUE(two.startsWith(QStringLiteral(". {\na; b # note\n} >> 'C:\\out' 2>&1\n"))) << two.toStdString();
}

TEST(SessionEnvironment, ClearingEmptiesOnlyTheCwdAndFileChangeFiles)
{
    test::TempAppRoot appRoot;
    // hookEnvFilePath needs a session id; the last check shows that it returns nothing once the id
    // is reset.
    processstate::setSessionId(QStringLiteral("sess-1"));
    const std::optional<QString> cwdFile = hookEnvFilePath(QStringLiteral("cwdchanged"), 0);
    const std::optional<QString> startFile = hookEnvFilePath(QStringLiteral("sessionstart"), 0);
    ASSERT_TRUE(cwdFile && startFile);
    writeFile(*cwdFile, "export A=1\n");
    writeFile(*startFile, "export B=2\n");
    const QString notes = QDir(*sessionEnvironmentFolder()).filePath(QStringLiteral("notes.txt"));
    writeFile(notes, "keep\n");
    clearCwdEnvFiles();
    // Clearing empties the file but does not delete it, and readAll alone could not tell the two
    // apart.
    EXPECT_TRUE(QFile::exists(*cwdFile));
    EXPECT_EQ(readAll(*cwdFile), QString());
    EXPECT_EQ(readAll(*startFile), QStringLiteral("export B=2\n"));
    EXPECT_EQ(readAll(notes), QStringLiteral("keep\n"));
    EXPECT_EQ(getSessionEnvironmentScript(), std::nullopt);
    processstate::resetForTests();
    EXPECT_EQ(hookEnvFilePath(QStringLiteral("setup"), 1), std::nullopt);
}

} // namespace
} // namespace tallisk
