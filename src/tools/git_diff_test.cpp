/*
 * Checks fetchSingleFileGitDiff from the outside, with repositories in temporary folders and, in
 * one test, with a shell script named git. That first test changes PATH for the whole process so
 * that the script is found, and puts it back after the run. The others share a fixture that makes
 * a fresh repository and runs the real git in it. A table of changes goes through both git diff
 * and the function, and the hunks and line counts are compared. Two more tests cover files that
 * HEAD lacks and a blob that stayed on a remote.
 */
#include "tools/git_diff.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace tallisk;

namespace {

// Makes missing parent folders first, so a caller may name a path in a folder that does not exist
// yet. Old content is dropped, and empty bytes leave an empty file. A failed ASSERT_TRUE returns
// from this helper alone; the calling test goes on.
void writeBytes(const QString& file, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as empty bytes. The callers rely on this: a missing pid file
// becomes 0 through toInt, and a missing stat entry has no ')'.
QByteArray readBytes(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool processGone(int pid)
{
    // Signal 0 delivers nothing and just tests whether the pid exists. A zombie still passes this
    // test, so its state is read from /proc next.
    if (::kill(pid, 0) != 0)
        return true;
    const QByteArray stat = readBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    // The stat line reads "pid (name) state ...", and the name may hold spaces and parentheses
    // itself, so the search runs from the end: in "42 (a) b) Z 1" the letter two places after the
    // last ')' is Z.
    const qsizetype close = stat.lastIndexOf(')');
    // No ')' means that the entry vanished between the kill and the read, which counts as gone.
    return close < 0 || stat.mid(close + 2, 1) == "Z";
}

// A git that never answers is stopped at its limit with every process it started, and the diff
// is simply absent.
TEST(GitDiffLimitTest, AHangingGitIsKilledWithItsChildrenAndGivesNoDiff)
{
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin");
    // The script writes both pids before it hangs. $! is the background sleep; exec then replaces
    // the shell under the same pid, so $$ names the process that hangs as git.
    const QString gitPid = dir.filePath("git.pid");
    const QString childPid = dir.filePath("child.pid");
    // Like a filter or fsmonitor that git started and waits for.
    writeBytes(QDir(bin).filePath("git"), "#!/bin/sh\nsleep 30 &\necho $! > '" + childPid.toUtf8() + "'\necho $$ > '"
                                              + gitPid.toUtf8() + "'\nexec sleep 30\n");
    // Without the execute bit the search along PATH would pass over the script and find the real
    // git.
    QFile::setPermissions(QDir(bin).filePath("git"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString file = dir.filePath("a.txt");
    writeBytes(file, "x\n");
    const QByteArray path = qgetenv("PATH");
    // The script's folder comes first and the old PATH stays behind it, since the script itself
    // needs sleep. The old value is restored right after the run, ahead of the ASSERT lines that
    // can leave the test early.
    qputenv("PATH", bin.toUtf8() + ':' + path);
    QElapsedTimer timer;
    timer.start();
    const auto diff = test::runTask(fetchSingleFileGitDiff(file), 8000);
    qputenv("PATH", path);
    EXPECT_FALSE(diff);
    // A quick failure, such as a script that did not start, would also give no diff. The elapsed
    // time shows that the limit of 3 seconds ended the run.
    EXPECT_GE(timer.elapsed(), 2500);
    const int git = readBytes(gitPid).trimmed().toInt();
    const int child = readBytes(childPid).trimmed().toInt();
    // Both pids must be positive before use: kill with pid 0 addresses the test's own process
    // group.
    ASSERT_GT(git, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processGone(git)) << "git still runs";
    EXPECT_TRUE(test::waitUntil([&] { return processGone(child); })) << "git's child still runs";
    ::kill(child, SIGKILL);
}

class GitDiffAgreementTest : public ::testing::Test {
protected:
    // Runs git in the fixture's repository and returns its standard output. A timeout or a
    // non-zero exit marks the test as failed but does not stop it, because ASSERT macros cannot be
    // used in a function that returns a value.
    QByteArray git(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start("git", args);
        EXPECT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    }
    void SetUp() override
    {
        git({"init", "-q"});
        // Commits need an identity; setting it in the repository lets them work on a machine where
        // git has none.
        git({"config", "user.email", "t@example.invalid"});
        git({"config", "user.name", "t"});
    }
    QTemporaryDir dir;
};

// The diff is computed here from the committed blob; it reads as git's own for the same change:
// the same hunks and headings, missing final line breaks, line-end conversion and binary marks.
TEST_F(GitDiffAgreementTest, PatchesMatchGitsOwnDiff)
{
    QByteArray body;
    for (int i = 1; i <= 30; ++i)
        body += "    line " + QByteArray::number(i) + "\n";
    const QByteArray twoFunctions = "int first()\n" + body + "int second()\n" + body;
    // "void " is 5 bytes, the x run 73 and the gap 2, so a cut at 80 falls right before "tail" and
    // leaves two trailing blanks to deal with.
    const QByteArray longHeading = "void " + QByteArray(73, 'x') + "  tail(int a)\n";
    const struct {
        const char* name;
        QByteArray committed;
        QByteArray working;
        const char* attributes = "";
        const char* autocrlf = nullptr;
    } cases[] = {
        {"middle line", body, QByteArray(body).replace("line 15\n", "fifteen\n")},
        {"headings of two hunks", twoFunctions,
         QByteArray(twoFunctions).replace("line 12\n", "twelve\n").replace("line 29\n", "x\n")},
        {"heading cut at 80 bytes", longHeading + body, longHeading + QByteArray(body).replace("line 9\n", "nine\n")},
        {"top and bottom", "a\nb\nc\n", "z\na\nb\nc\nd\n"},
        {"last line loses its break", "a\nb\n", "a\nb"},
        {"last line gains its break", "a\nb", "a\nb\n"},
        {"unchanged last line without a break", "a\nb\nc", "x\nb\nc"},
        {"emptied", "a\nb\n", ""},
        {"filled", "", "x\ny\n"},
        {"blank lines", "\n\n\n", "\n\nx\n\n"},
        {"CRLF with autocrlf", "a\nb\nc\n", "a\r\nB\r\nc\r\n", "", "true"},
        {"CRLF with text", "a\nb\nc\n", "a\r\nB\r\nc\r\n", "*.txt text\n"},
        {"CRLF with eol", "a\nb\nc\n", "a\r\nB\r\nc\r\n", "*.txt eol=crlf\n"},
        {"CRLF kept with -text", "a\nb\nc\n", "a\r\nB\r\nc\r\n", "*.txt -text\n", "true"},
        {"CRLF kept without conversion", "a\nb\nc\n", "a\r\nB\r\nc\r\n", "", "false"},
        {"marked binary", "a\n", "b\n", "*.txt binary\n"},
        {"zero byte", "a\n", QByteArray("b\0\n", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath("f.txt");
        QFile::remove(file);
        writeBytes(dir.filePath(".gitattributes"), c.attributes);
        // Set explicitly for each case, so that neither the case before nor the user's own git
        // settings decide the line ends.
        git({"config", "core.autocrlf", c.autocrlf ? c.autocrlf : "false"});
        writeBytes(file, c.committed);
        git({"add", "-A"});
        // --allow-empty keeps the commit from failing when a case's committed files equal those of
        // the commit before.
        git({"commit", "-q", "--allow-empty", "-m", c.name});
        writeBytes(file, c.working);

        const QString raw = QString::fromUtf8(git({"diff", "HEAD", "--", "f.txt"}));
        const auto diff = test::runTask(fetchSingleFileGitDiff(file));
        if (raw.contains("Binary files")) {
            EXPECT_FALSE(diff) << diff->patch.toStdString();
            continue;
        }
        QStringList hunks = raw.split(u'\n');
        // Drops the file header ahead of the first hunk. Its "---" and "+++" lines would otherwise
        // be counted below as a deletion and an addition.
        while (!hunks.isEmpty() && !hunks.front().startsWith("@@"))
            hunks.removeFirst();
        // trimmed removes the final line break and also a last context line that is blank: the
        // "blank lines" case ends at "+x".
        const QString expected = hunks.join(u'\n').trimmed();
        ASSERT_FALSE(expected.isEmpty());
        ASSERT_TRUE(diff);
        EXPECT_EQ(diff->filename, "f.txt");
        EXPECT_EQ(diff->status, "modified");
        EXPECT_EQ(diff->patch, expected);
        int additions = 0;
        int deletions = 0;
        for (const QString& line : hunks) {
            additions += line.startsWith(u'+');
            deletions += line.startsWith(u'-');
        }
        EXPECT_EQ(diff->additions, additions);
        EXPECT_EQ(diff->deletions, deletions);
    }
}

// A file in the index but not yet in HEAD is all new; with no commit at all there is no diff.
TEST_F(GitDiffAgreementTest, IndexOnlyFilesAndUnbornHeads)
{
    const QString file = dir.filePath("n.txt");
    writeBytes(file, "a\nb\n");
    git({"add", "n.txt"});
    EXPECT_FALSE(test::runTask(fetchSingleFileGitDiff(file)));

    writeBytes(dir.filePath("other.txt"), "o\n");
    git({"add", "other.txt"});
    // The path after "--" limits the commit to other.txt, so n.txt stays in the index and out of
    // HEAD.
    git({"commit", "-qm", "first", "--", "other.txt"});
    const auto diff = test::runTask(fetchSingleFileGitDiff(file));
    ASSERT_TRUE(diff);
    EXPECT_EQ(*diff, (ToolUseDiff{"n.txt", "modified", 2, 0, "@@ -0,0 +1,2 @@\n+a\n+b"}));
}

// A partial clone fetches a missing blob from its promisor remote, whose address can name a
// command; the diff contacts no remote and shows nothing it cannot read.
TEST_F(GitDiffAgreementTest, APromisorRemoteIsNeverContacted)
{
    const QString source = dir.filePath("source");
    const QString clone = dir.filePath("clone");
    const QString marker = dir.filePath("ran-marker");
    QDir().mkpath(source);
    const auto gitIn = [&](const QString& folder, const QStringList& args) { git(QStringList{"-C", folder} + args); };
    gitIn(source, {"init", "-q"});
    gitIn(source, {"config", "uploadpack.allowFilter", "true"});
    writeBytes(QDir(source).filePath("c.txt"), "one\ntwo\n");
    gitIn(source, {"add", "c.txt"});
    // The identity from SetUp belongs to the fixture's repository, so this separate one gets it on
    // the command line.
    gitIn(source, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "first"});
    writeBytes(QDir(source).filePath("c.txt"), "changed\n");
    gitIn(source, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qam", "second"});
    git({"clone", "-q", "--filter=blob:none", "file://" + source, clone});
    // HEAD now names a blob the clone never fetched.
    gitIn(clone, {"reset", "-q", "--soft", "HEAD~1"});
    // In an ext address "% " stands for a space inside an argument, so a contact with this remote
    // would run touch and leave the marker file.
    gitIn(clone, {"config", "remote.origin.url", "ext::sh -c touch% " + marker});
    // Git refuses ext addresses by default. With them allowed, a missing marker shows that the
    // diff made no contact, not that git blocked it.
    gitIn(clone, {"config", "protocol.ext.allow", "always"});

    EXPECT_FALSE(test::runTask(fetchSingleFileGitDiff(QDir(clone).filePath("c.txt"))));
    EXPECT_FALSE(QFileInfo::exists(marker));
}

} // namespace
