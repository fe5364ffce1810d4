#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/cc_explorer_fs_ops.h"
#include "app/coding/cc_explorer_undo.h"
#include "app/coding/cc_file_watcher_provider.h"
#include "app/coding/cc_workspace_services.h"

#include <QtCore/QTemporaryDir>

namespace tallisk::test {
namespace {

using WorkspaceServicesTest = CodingFixture;

TEST_F(WorkspaceServicesTest, FollowTheActiveProject)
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

    switchProject("proj-b", projectB.path());
    ASSERT_TRUE(waitUntil([&] { return watcher.watchedRoot() == projectB.path(); }));
    // The history survives the switch: redoing there still moves the first project's file.
    EXPECT_FALSE(undo.canUndo());
    ASSERT_TRUE(undo.canRedo());
    EXPECT_TRUE(runTask(undo.redo()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(to));
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_TRUE(undo.canUndo());
    watcher.stopWatching();
}

} // namespace
} // namespace tallisk::test
