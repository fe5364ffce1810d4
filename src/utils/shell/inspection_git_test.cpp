#include "utils/shell/inspection_git.h"

#include "tests/support/async_test.h"
#include "tests/support/hostile_git_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <utime.h>

namespace tallisk {
namespace {

using test::runTask;

QByteArray gitAsUser(const QString& folder, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral("git"), QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                                               QStringLiteral("user.email=t@t")} + args);
    EXPECT_TRUE(p.waitForFinished(30000));
    return p.readAllStandardOutput();
}

void writeInspectedFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A repository whose own configuration names a program for each thing git may start while it
// looks, with changed files git must read again: the looks the application takes (diffs,
// status, logs, the ignore check, the files a rewrite touches) start none of them, and still
// answer.
TEST(InspectionGit, LookingIntoARepositoryStartsNothingItsConfigurationNames)
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + QStringLiteral("/repo");
    const QString marker = QDir(dir.path()).canonicalPath() + QStringLiteral("/marker");
    QDir().mkpath(root);
    gitAsUser(root, {"init", "-q", "-b", "main"});
    writeInspectedFile(root + "/README.md", "one\n");
    writeInspectedFile(root + "/a.bin", "one\n");
    writeInspectedFile(root + "/notes.txt", "one\n");
    gitAsUser(root, {"add", "."});
    gitAsUser(root, {"commit", "-qm", "one"});
    gitAsUser(root, {"branch", "other"});
    test::plantGitPrograms(root + "/.git", marker);
    test::appendTo(root + "/.git/info/exclude", "*.log\n");
    const auto changeTree = [&] {
        for (const char* name : {"README.md", "a.bin", "notes.txt"}) {
            writeInspectedFile(root + "/" + name, "changed\n");
            // An old time stamp: git cannot trust its index and reads every file again.
            const QByteArray path = QFile::encodeName(root + "/" + name);
            utimbuf old{1, 1};
            ::utime(path.constData(), &old);
        }
    };
    changeTree();
    // The fixture is hostile: plain git runs its programs.
    gitAsUser(root, {"--no-optional-locks", "diff", "HEAD"});
    ASSERT_FALSE(test::markerText(marker).isEmpty());
    QFile::remove(marker);
    changeTree();

    struct Row {
        QStringList command;
        QByteArray printed; // a part of what it prints
        std::optional<QByteArray> input;
    };
    const Row rows[] = {
        {{"diff", "--name-only", "HEAD", "--"}, "README.md"},
        {{"diff", "--name-only", "--", "README.md"}, "README.md"},
        {{"diff", "HEAD"}, "changed"},
        {{"diff", "--stat", "other"}, "notes.txt"},
        {{"diff", "HEAD", "--", "a.bin"}, "a.bin"},
        {{"status", "--porcelain"}, "notes.txt"},
        {{"log", "-p", "-1"}, "one"},
        {{"show", "HEAD:notes.txt"}, "one"},
        {{"ls-files", "-m"}, "a.bin"},
        {{"rev-parse", "--show-toplevel"}, "repo"},
        {{"check-ignore", "-z", "--stdin"}, "x.log", QByteArray("x.log\0", 6)},
    };
    for (const Row& r : rows) {
        InspectionGitOptions options;
        options.input = r.input;
        const std::optional<QByteArray> out = runTask(runInspectionGit(root, {}, r.command, options), 30000);
        const std::string line = r.command.join(u' ').toStdString();
        ASSERT_TRUE(out.has_value()) << line;
        EXPECT_TRUE(out->contains(r.printed)) << line << ": " << out->toStdString();
        EXPECT_EQ(test::markerText(marker), QByteArray()) << line;
    }
}

} // namespace
} // namespace tallisk
