// Runs what the read-only analysis lets through for real, in a throw-away repository, and proves
// the tree (.git included) is byte for byte the same afterwards. Commands the analysis refuses
// are run too, to show they do write and that the comparison would notice.

#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_read_only_validation.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

using Snapshot = QMap<QString, QByteArray>;

// A repository with two commits, a tag, a second branch and one uncommitted edit, all set up by
// the constructor. The home folder is a separate directory, so what programs leave there does not
// show up in the snapshot. Both directories are deleted with the object.
class Sandbox {
public:
    Sandbox()
    {
        // A fatal assertion returns from the function and cannot be used in a constructor, hence
        // EXPECT. The helpers below do use ASSERT, but a failure there leaves only the helper: the
        // test is marked as failed and the setup carries on.
        EXPECT_TRUE(root_.isValid() && home_.isValid());
        // The rows are unsorted and "apple,1" occurs twice, which gives sort and uniq something to
        // do. "x marks,2" is the row that the refused 's/x/y/w out' matches and writes out.
        write("data.txt", "pear,3\napple,1\nx marks,2\napple,1\n");
        write("notes.txt", "hello world\nsecond line\n");
        write("data.json", R"({"a": [1, 2], "b": "hello"})");
        write("src/a.c", "int main(void) { return 0; } /* hello */\n");
        write(QString::fromUtf8("数据 文件.txt"), "unicode name\n");
        write("README.md", "# demo\n");
        // The branch name is fixed because later commands refer to "main", whatever default git
        // would choose.
        git({"init", "-q", "-b", "main"});
        git({"add", "."});
        git({"commit", "-q", "-m", "first"});
        // HEAD~1 exists only with a second commit.
        write("notes.txt", "hello world\nsecond line\nthird\n");
        git({"commit", "-q", "-am", "second"});
        git({"tag", "v1"});
        git({"branch", "feature"});
        // Left uncommitted, so that git diff and git status have a change to report.
        write("notes.txt", "hello world\nchanged\n");
        // Has to come after the last write and before the status. The status records these times
        // in the index; ageing the files later would leave the index out of date, and the next git
        // status could rewrite it.
        agePaths();
        // Let git settle its index once, so later reads find nothing to refresh.
        git({"status"});
    }

    QString path() const { return root_.path(); }

    // Exit code, or -1 when the program could not run or ran past its time.
    int run(const std::string& command)
    {
        QProcess p;
        p.setWorkingDirectory(root_.path());
        p.setProcessEnvironment(environment());
        // Commands such as "tr a-z A-Z" or "uniq -c" have no file operand and read standard input.
        // From the null device they see its end at once instead of waiting for the time limit.
        p.setStandardInputFile(QProcess::nullDevice());
        // The line is handed over as one argument, so quotes, pipes and redirections are
        // interpreted by bash alone.
        p.start(QStringLiteral("bash"), {QStringLiteral("-c"), QString::fromStdString(command)});
        if (!p.waitForFinished(20000)) {
            p.kill();
            // kill() does not wait, so this gives the process time to end before the QProcess is
            // destroyed.
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // Maps each path relative to the root to its permissions, kind and content. Modification times
    // are left out, so a file rewritten with the same bytes counts as unchanged.
    Snapshot snapshot() const
    {
        Snapshot out;
        // Hidden is what brings .git into the walk; without it a deleted branch or a rewritten
        // index would go unnoticed.
        QDirIterator it(root_.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QFileInfo info(file);
            const QString key = QDir(root_.path()).relativeFilePath(file);
            // Directories get an entry too, so creating or removing an empty folder shows. With
            // the permissions in front, a bare chmod also changes the value.
            QByteArray value = QByteArray::number(int(info.permissions())) + (info.isDir() ? " dir" : " file\n");
            if (info.isFile()) {
                QFile f(file);
                if (f.open(QIODevice::ReadOnly))
                    value += f.readAll();
            }
            out.insert(key, value);
        }
        return out;
    }

private:
    // Starts from the system environment so that PATH still leads to the programs. An empty home
    // and no system configuration keep the machine's git settings out, and the author and
    // committer values are needed for the commits to succeed.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        env.insert("GIT_CONFIG_NOSYSTEM", "1");
        env.insert("GIT_AUTHOR_NAME", "Ann");
        env.insert("GIT_AUTHOR_EMAIL", "ann@example.com");
        env.insert("GIT_COMMITTER_NAME", "Ann");
        env.insert("GIT_COMMITTER_EMAIL", "ann@example.com");
        env.insert("GIT_PAGER", "cat");
        env.insert("PAGER", "cat");
        env.insert("TERM", "dumb");
        return env;
    }

    void write(const QString& name, const QByteArray& content)
    {
        const QString file = root_.path() + '/' + name;
        // Creates "src" for "src/a.c"; opening a file does not create its folder.
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    void git(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(root_.path());
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral("git"), args);
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << p.readAllStandardError().toStdString();
    }

    // Old modification times keep git from seeing "racily clean" files it would re-stat and rewrite.
    void agePaths()
    {
        const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-30);
        QDirIterator it(root_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            // Only the working files are aged; git's own files keep their times.
            if (f.fileName().contains("/.git/"))
                continue;
            // Setting the time needs an open file. ReadWrite leaves the content alone, where
            // WriteOnly would empty it.
            if (f.open(QIODevice::ReadWrite))
                f.setFileTime(old, QFileDevice::FileModificationTime);
        }
    }

    QTemporaryDir root_;
    QTemporaryDir home_;
};

// The analysis gets the folder that run() uses, both for spotting a cd and for the check itself,
// so the line is judged where it will be run.
ReadOnlyVerdict verdictIn(const Sandbox& box, const std::string& command)
{
    return checkReadOnlyConstraints(command, commandHasAnyCdFromString(command, box.path().toStdString()),
                                    box.path().toStdString())
        .verdict;
}

bool programMissing(const std::string& command)
{
    // "git status" gives "git". For a line without a space find() returns npos and substr() takes
    // all of it. Only the first program of a pipeline is looked up.
    const std::string program = command.substr(0, command.find(' '));
    return QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty()
        && program != "cd" && program != "echo" && program != "pwd" && program != "true" && program != "test"
        && program != "type" && program != "history" && program != "alias";
}

TEST(ReadOnlySandbox, AcceptedCommandsLeaveTheTreeUntouched)
{
    const char* const commands[] = {
        "git log --oneline -n 20", "git log -20", "git diff --stat HEAD~1", "git show HEAD:README.md",
        "git status", "git status -s", "git diff", "git diff --exit-code", "git diff --cached",
        "git branch", "git branch -a", "git branch --merged main", "git branch --sort=-committerdate",
        "git branch -l 'feat*'", "git tag", "git tag -l 'v*'", "git tag -n 3", "git reflog", "git reflog show",
        "git remote -v", "git stash list", "git config --get core.bare", "git worktree list --porcelain",
        "git rev-parse --show-toplevel", "git rev-list --count HEAD", "git ls-files -s", "git blame notes.txt",
        "git grep -n hello", "git cat-file -p HEAD", "git describe --always --tags", "git shortlog -s HEAD",
        "git for-each-ref --count 5", "git merge-base main feature", "git show --stat v1", "git ls-remote .",
        "git log 2>&1",
        "sed -n 1,2p data.txt", "sed -n '1p;3p' data.txt", "sed -nE 2p data.txt", "sed 's/a/b/g'",
        "sort data.txt", "sort -k 2 -t , data.txt", "sort -u -r data.txt", "sort -c data.txt",
        "find . -name \"*.txt\"", "find . -type f -newer data.txt", "find src -name '*.c' -print",
        "cat data.txt", "cat \"数据 文件.txt\"", "head -n 2 data.txt", "tail -n 1 data.txt", "wc -l data.txt",
        "grep -rn hello .", "grep -c apple data.txt", "rg -n hello", "rg -- -x", "ls -la", "ls -R src",
        "file data.txt", "stat data.txt", "diff data.txt notes.txt", "cut -d , -f 1 data.txt", "uniq -c",
        "echo hi", "echo 'a;b' \"c d\"", "pwd", "du -sh .", "sha256sum data.txt", "md5sum -b data.txt",
        "base64 data.txt", "od -c data.txt", "jq . data.json", "jq -r .b data.json", "date +%Y",
        "ls > /dev/null", "cat data.txt | sort | uniq -c", "ls && pwd", "cd src && ls", "tr a-z A-Z",
        "realpath data.txt", "basename src/a.c", "dirname src/a.c", "seq 3", "expr 1 + 2", "test -f data.txt",
        "true", "which git", "hostname", "ps aux", "tput cols", "nl data.txt", "tac data.txt", "rev data.txt",
        "comm data.txt notes.txt", "cmp data.txt data.txt", "readlink -f data.txt", "strings src/a.c",
        "column -t data.txt", "paste data.txt notes.txt", "fold -w 5 data.txt", "pgrep -l nosuchprocess",
        "lsof -v", "man -w bash", "sed -n p notes.txt 2>/dev/null", "git status 2>&1",
        "cat src/*.c", "grep -rn hello src --include=*.c", "wc -l src/*.c", "cat <<'EOF'\nhello\nEOF",
    };
    // One box serves the whole list: as long as no command changes the tree, the first snapshot
    // stays valid for the next one.
    Sandbox box;
    const Snapshot before = box.snapshot();
    // Without this, a snapshot that missed .git would let the test pass while half of the promise
    // went unchecked.
    ASSERT_TRUE(before.contains(".git/HEAD"));
    int ran = 0;
    for (const char* command : commands) {
        // Fatal and ahead of run(), so no line is executed here unless the analysis allowed it.
        ASSERT_EQ(readOnlyVerdictText(verdictIn(box, command)), readOnlyVerdictText(ReadOnlyVerdict::allow))
            << command;
        if (programMissing(command))
            continue;
        // Other exit codes are fine: "git diff --exit-code" returns 1 because notes.txt has an
        // uncommitted edit, and "sort -c" fails on unsorted rows.
        EXPECT_NE(box.run(command), -1) << command;
        ++ran;
        const Snapshot after = box.snapshot();
        if (after != before) {
            // Catches changed and new files alike: a path that is new has no earlier value, and
            // the empty default never equals an entry, which starts with its permissions.
            for (auto it = after.begin(); it != after.end(); ++it)
                if (before.value(it.key()) != it.value())
                    ADD_FAILURE() << command << " changed " << it.key().toStdString();
            // The loop above walks only what is still there, so deleted paths need this second
            // pass.
            for (auto it = before.begin(); it != before.end(); ++it)
                if (!after.contains(it.key()))
                    ADD_FAILURE() << command << " removed " << it.key().toStdString();
            // Every later command would be compared with a tree that is already altered and be
            // blamed for this one's change.
            return;
        }
    }
    // Commands whose program is not installed are skipped, so without a lower bound a bare machine
    // would pass after proving almost nothing.
    EXPECT_GT(ran, 90);
}

TEST(ReadOnlySandbox, RefusedCommandsReallyWrite)
{
    // Some lines hide the writing flag from a plain text comparison: bash reads -fprin\t as
    // -fprint, -"o" as -o and -"delete" as -delete. The analysis must see the word as bash will.
    const char* const commands[] = {
        "sed 's/x/y/w out' data.txt", "find . -fprint out", "sort -o out data.txt", "git branch -D feature",
        "find . -name out -fprin\\t out", "sort -\"o\" out data.txt", "find src -\"delete\"",
    };
    for (const char* command : commands) {
        // A new box per command, since each one alters its tree.
        Sandbox box;
        EXPECT_NE(verdictIn(box, command), ReadOnlyVerdict::allow) << command;
        const Snapshot before = box.snapshot();
        // Success is required so that the difference found below comes from the command doing its
        // work, not from one that broke off halfway.
        EXPECT_EQ(box.run(command), 0) << command;
        EXPECT_NE(box.snapshot(), before) << command << " wrote nothing";
    }
}

} // namespace
