#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/explorer/cc_explorer_fs_ops.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/cc_workspace_services.h"

#include <QtCore/QTemporaryDir>

namespace tallisk::test {
namespace {

using WorkspaceServicesTest = CodingFixture;

TEST_F(WorkspaceServicesTest, FollowTheActiveProjectAndKeepTabsWhereTheirFilesAre)
{
    OpenTabsNotifier& tabs = restoredTabs();
    QTemporaryDir outside;
    const QString outsideFile = outside.filePath("notes.txt");
    tabs.openTab(fileTab(outsideFile), true);
    QObject owner;
    attachWorkspaceServices(*container, &owner);
    FileWatcherService& watcher = FileWatcherService::instance();
    ASSERT_TRUE(waitUntil([&] { return watcher.watchedRoot() == projectA.path(); }));
    EXPECT_TRUE(watcher.extraFolders().contains(outside.path()));

    // An undone move takes the open tab back along with the file.
    const QString from = writeFile("a.txt");
    tabs.openTab(fileTab(from), true);
    const QString to = runTask(moveEntry(from, projectA.path(), {"b.txt"}));
    tabs.moveFile(from, to);
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    undo.push(ExplorerOps::rename(from, to));
    EXPECT_TRUE(runTask(undo.undo()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(from));
    EXPECT_EQ(tabs.value().tabs.last().filePath, from);

    // An undo that fails leaves the tab where its file is: a file that took the old place is
    // not adopted by the tab (a save there would overwrite it).
    QDir().mkpath(QDir(projectA.path()).filePath("lib"));
    const QString moved = runTask(moveEntry(from, QDir(projectA.path()).filePath("lib")));
    tabs.moveFile(from, moved);
    undo.push(ExplorerOps::move(from, moved));
    const QString newcomer = writeFile("a.txt", "someone else's\n");
    const QStringList failed = runTask(undo.undo());
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].contains("Destination already exists")) << failed[0].toStdString();
    EXPECT_EQ(tabs.value().tabs.last().filePath, moved);
    EXPECT_TRUE(QFileInfo::exists(moved));
    QFile kept(newcomer);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "someone else's\n");

    // Each project has its own history: nothing done in the first is undone from the second.
    ASSERT_TRUE(undo.canUndo() || undo.canRedo());
    switchProject("proj-b", projectB.path());
    ASSERT_TRUE(waitUntil([&] { return watcher.watchedRoot() == projectB.path(); }));
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
    switchProject("proj-a", projectA.path());
    ASSERT_TRUE(waitUntil([&] { return watcher.watchedRoot() == projectA.path(); }));
    EXPECT_TRUE(undo.canUndo()); // the undo that failed is still to run
    watcher.stopWatching();
}

} // namespace
} // namespace tallisk::test
