/*
 * Runs the workspace listing against real temporary trees: the built-in walk, the ripgrep listing,
 * and the cached load that shares scans between callers. The walk is a plain function call, while
 * the other two are tasks that runTask drives to their end. The tests that call ripgrep directly
 * first require the rg program. The load test works on the process-wide index, so it compares scan
 * counts with a starting value and takes its own clock out again before it ends.
 */
#include "app/coding/explorer/cc_workspace_files.h"
#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// Makes the parent folders first, because QFile does not create them. A failed ASSERT in a helper
// leaves only the helper, so the calling test records the failure and goes on.
void touch(const QString& root, const QString& rel, const QByteArray& bytes = {})
{
    const QString path = QDir(root).filePath(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(WorkspaceFilesTest, TheWalkHonoursTheRootIgnoreFile)
{
    // Both lists are samples: a tree path that is in neither is not checked for that case.
    struct Case {
        QByteArray gitignore;
        QStringList listed;
        QStringList hidden;
    };
    const QStringList tree{"keep.log", "x.log", "a/x.txt", "a/b/x.txt", "docs/d.md", "src/docs/d.md", "src/build", "lib/build/o.o",
                           "node_modules/m.js", ".git/HEAD", "Pods/p", "ok[1].txt", "okx.txt", "sub/.gitignore", ".qv_project_id", "sub/.qv_project_id"};
    // The project marker is the application's own, never a file the user opens.
    const QStringList alwaysHidden{"node_modules/m.js", ".git/HEAD", "Pods/p", "lib/build/o.o", ".qv_project_id", "sub/.qv_project_id"};
    const QList<Case> cases{
        {"*.log\n!keep.log\n", {"a/x.txt"}, {"keep.log", "x.log"}}, // the first matching rule decides
        {"!keep.log\n*.log\n", {"keep.log"}, {"x.log"}},
        {"build/\n", {"src/build"}, {}},
        {"/docs\n", {"src/docs/d.md"}, {"docs/d.md"}},
        {"a/*.txt\n", {"okx.txt"}, {"a/x.txt", "a/b/x.txt"}},
        {"# comment\n\n ok[1].txt \n", {"okx.txt", "sub/.gitignore"}, {"ok[1].txt"}},
        {"?.log\n*o**k*x*\n", {"keep.log", "docs/d.md"}, {"x.log", "okx.txt", "ok[1].txt"}},
        // Stars that a backtracking matcher takes ages over, and that match nothing here.
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n", {"keep.log", "a/b/x.txt", "docs/d.md"}, {}},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps one rule file from affecting the next.
        QTemporaryDir dir;
        for (const QString& f : tree)
            touch(dir.path(), f);
        touch(dir.path(), ".gitignore", c.gitignore);
        const auto [paths, truncated] = scanWorkspaceSync(dir.path());
        EXPECT_FALSE(truncated);
        EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
        for (const QString& l : c.listed)
            EXPECT_TRUE(paths.contains(l)) << c.gitignore.constData() << " lists " << l.toStdString();
        for (const QString& h : c.hidden + alwaysHidden)
            EXPECT_FALSE(paths.contains(h)) << c.gitignore.constData() << " hides " << h.toStdString();
    }
}

TEST(WorkspaceFilesTest, ListingsStopAtTheLimitFromBothScanners)
{
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"rg"}));
    QTemporaryDir dir;
    // 25 folders of 1000 files make 25000, which is 5000 above kMaxFiles, so both scanners have to
    // cut their list and say so.
    for (int i = 0; i < 25; ++i) {
        const QString folder = dir.filePath(QStringLiteral("d%1").arg(i, 2, 10, QChar('0')));
        QDir().mkpath(folder);
        // The temporary QFile closes at the end of the statement, so the loop never holds more
        // than one file open.
        for (int j = 0; j < 1000; ++j)
            QFile(QStringLiteral("%1/f%2").arg(folder).arg(j)).open(QIODevice::WriteOnly);
    }
    const auto [paths, truncated] = scanWorkspaceSync(dir.path());
    EXPECT_EQ(paths.size(), WorkspaceFileIndex::kMaxFiles);
    EXPECT_TRUE(truncated);
    const std::optional<WorkspaceFiles> rg =
        runTask(WorkspaceFileIndex::scanWithRipgrep(dir.path(), QStandardPaths::findExecutable("rg")), 60000);
    ASSERT_TRUE(rg);
    EXPECT_EQ(rg->paths.size(), WorkspaceFileIndex::kMaxFiles);
    EXPECT_TRUE(rg->truncated);
}

TEST(WorkspaceFilesTest, RipgrepListsUtf8NamesAndAnEmptyTree)
{
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"rg"}));
    const QString rgPath = QStandardPaths::findExecutable("rg");
    QTemporaryDir dir;
    touch(dir.path(), "中文/说明.md");
    touch(dir.path(), ".hidden/h.txt");
    touch(dir.path(), "node_modules/x.js");
    touch(dir.path(), "build/out.o");
    touch(dir.path(), ".git/HEAD"); // ripgrep reads ignore files in repositories only
    touch(dir.path(), ".gitignore", "ignored.txt\n");
    touch(dir.path(), "ignored.txt");
    touch(dir.path(), ".qv_project_id", "p-1");
    touch(dir.path(), "中文/.qv_project_id", "p-2");
    const std::optional<WorkspaceFiles> listed = runTask(WorkspaceFileIndex::scanWithRipgrep(dir.path(), rgPath));
    ASSERT_TRUE(listed);
    // The whole list is compared, which checks the order and the absences at once: hidden files
    // are listed, but the ignored file, the excluded folders and both marker files are not.
    EXPECT_EQ(listed->paths, (QStringList{".gitignore", ".hidden/h.txt", "中文/说明.md"}));
    EXPECT_EQ(listed->absolutePathOf("中文/说明.md"), dir.filePath("中文/说明.md"));

    QTemporaryDir empty;
    const std::optional<WorkspaceFiles> none = runTask(WorkspaceFileIndex::scanWithRipgrep(empty.path(), rgPath));
    ASSERT_TRUE(none); // exit code 1: nothing to list, no fallback
    EXPECT_TRUE(none->paths.isEmpty());
    // A program that cannot start gives no value at all, unlike the empty list above, so a caller
    // can tell "nothing there" from "could not list".
    EXPECT_FALSE(runTask(WorkspaceFileIndex::scanWithRipgrep(dir.path(), dir.filePath("no-such-rg"))));
}

TEST(WorkspaceFilesTest, LoadsShareOneScanStayFreshAndMergeOpenFiles)
{
    QTemporaryDir dir;
    touch(dir.path(), "a.txt");
    // Listings leave out node_modules, so this file can only appear in a result through the keep
    // paths.
    touch(dir.path(), "node_modules/open.js");
    ManualClock clock(QDateTime::currentDateTimeUtc());
    WorkspaceFileIndex& index = WorkspaceFileIndex::instance();
    index.setClock(&clock);
    // The index is shared by the whole process and may have scanned before, so only the difference
    // counts.
    const int before = index.scansStarted();
    // Both loads are requested before either is waited for, and one scan must serve both although
    // their keep paths differ.
    Task<WorkspaceFiles> first = index.load(dir.path());
    Task<WorkspaceFiles> second = index.load(dir.path(), {dir.filePath("node_modules/open.js"), "/elsewhere/x.txt"});
    const WorkspaceFiles a = runTask(std::move(first));
    const WorkspaceFiles b = runTask(std::move(second));
    EXPECT_EQ(index.scansStarted(), before + 1);
    EXPECT_TRUE(a.paths.contains("a.txt"));
    // The first caller passed no keep paths, so the file merged for the second must not show up in
    // the shared listing.
    EXPECT_FALSE(a.paths.contains("node_modules/open.js"));
    EXPECT_TRUE(b.paths.contains("node_modules/open.js"));
    // A keep path outside the root is dropped.
    EXPECT_FALSE(b.paths.contains("/elsewhere/x.txt"));

    touch(dir.path(), "b.txt");
    EXPECT_FALSE(runTask(index.load(dir.path())).paths.contains("b.txt")); // still fresh
    // The manual clock has not moved since the scan, so the listing is now exactly 30000 ms old.
    // That age already counts as stale, and the next load scans again and finds b.txt.
    clock.advanceMs(WorkspaceFileIndex::kFreshMs);
    EXPECT_TRUE(runTask(index.load(dir.path())).paths.contains("b.txt"));
    EXPECT_EQ(runTask(index.load(QString())), WorkspaceFiles{});
    EXPECT_EQ(runTask(index.load(dir.filePath("missing"))).paths, QStringList{});
    // The clock is a local of this test and the index outlives it, so the pointer must not stay
    // behind.
    index.setClock(nullptr);
}

} // namespace
} // namespace tallisk
