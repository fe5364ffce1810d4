/*
 * Exercises the coding panel as a user would: real files in temporary folders, a real window,
 * taps, dialogs, drags and the file watcher, with results read from disk, the tabs, the undo
 * manager and toasts. CodingPanelTest builds the window and panel and offers helpers that act and
 * then wait for the tree, the editor or a dialog. ExplorerDropTest adds screen positions for
 * drops. Since listings, saves and undo steps finish later on the event loop, a check comes after
 * a runTask or a waitUntil wherever the result is not immediate. A few plain tests cover the path
 * rules, the folder scan and the divider's arithmetic without a panel.
 */
#include "app/coding/cc_coding_panel.h"
#include "app/app_layout_manager.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "keybindings/app_edit_intent.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/cc_coding_workspace_view.h"
#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/editor/cc_typing_during_save_test_support.h"
#include "app/coding/cc_unsaved_text_journal.h"
#include "app/coding/explorer/cc_explorer_tree.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/choice_sheet.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"
#include "app/state/project_providers.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/projects_controller.h"

#include <QtCore/QDirIterator>
#include <QtCore/QMimeData>
#include <QtGui/QDragEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QTreeWidget>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Folders get a trailing slash, so one list comparison checks order, names and kind together.
QStringList names(const QList<ExplorerItem>& items)
{
    QStringList out;
    for (const ExplorerItem& i : items)
        out << i.name.unshownText() + (i.isDir ? QStringLiteral("/") : QString());
    return out;
}

// Makes the missing parent folders first. A failed ASSERT leaves only this helper, not the calling
// test, though the test is still marked as failed.
void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

TEST(ExplorerScanTest, HidesDotEntriesPackagesAndDanglingLinksAndSortsByCodeUnit)
{
    QTemporaryDir dir;
    for (const char* name : {"b.txt", "A.txt", ".env", "Src/x", "lib/y", ".git/HEAD", "node_modules/p/index.js"})
        touch(dir.filePath(QString::fromLatin1(name)));
    // One link with no target and one to a folder: the first must not be listed, the second must
    // count as a folder.
    QFile::link(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("dangling")));
    QFile::link(dir.filePath(QStringLiteral("lib")), dir.filePath(QStringLiteral("linked")));
    // Folders come before files, and each group is ordered by code unit, so the capital in Src
    // puts it before lib and A.txt comes before b.txt. The dot entries, node_modules and the
    // dangling link are missing from the list.
    EXPECT_EQ(names(scanExplorerFolder(dir.path(), 1)),
              (QStringList{QStringLiteral("Src/"), QStringLiteral("lib/"), QStringLiteral("linked/"), QStringLiteral("A.txt"),
                           QStringLiteral("b.txt")}));
    // The same folder gives nothing with 12 as the second argument, and a folder that does not
    // exist gives an empty list rather than an error.
    EXPECT_TRUE(scanExplorerFolder(dir.path(), 12).isEmpty());
    EXPECT_TRUE(scanExplorerFolder(dir.filePath(QStringLiteral("absent")), 1).isEmpty());
}

// Each test gets a window of its own with a panel inside, built on the base fixture's container
// and its two project folders. The window owns the panel, so a test may delete and replace the
// panel, and TearDown removes what is left by resetting the window while the container still
// exists.
class CodingPanelTest : public test::CodingFixture {
protected:
    std::unique_ptr<QWidget> win = test::makeWindow(1100, 700);
    CcCodingPanel* panel = nullptr;

    void SetUp() override
    {
        test::allowWebViewsInTests();
        CodingFixture::SetUp();
        // The workspace is attached and the saved tabs are restored before the panel is built, so
        // the panel starts on a settled tab state. The wait at the end lets the first listing
        // finish, so no test starts in the middle of it.
        attachCodingWorkspace(*container, win.get());
        runTask(restoredTabs().ensureRestored());
        panel = new CcCodingPanel(*container, win.get());
        panel->setGeometry(win->rect());
        panel->show();
        ASSERT_TRUE(waitUntil([&] { return !panel->explorer()->isLoading(); }));
    }
    void TearDown() override { win.reset(); }

    // Changes a copy and sets it back as a whole, so the panel hears of the change through the
    // provider just as in the program.
    void setLayout(const std::function<void(AppLayoutSnapshot&)>& change)
    {
        auto& snapshot = container->read(appLayoutSnapshotProvider);
        AppLayoutSnapshot next = snapshot.value();
        change(next);
        snapshot.set(next);
    }
    QTreeWidget* rows() const { return panel->explorer()->view(); }
    QTreeWidgetItem* row(const QString& path) const { return panel->explorer()->itemFor(path); }
    // Runs act and waits until the tree has applied a listing of folder.
    bool listedAfter(const QString& folder, const std::function<void()>& act)
    {
        // Connected before act runs, so a quick listing is not missed. The flag stays true once
        // set, because listings of other folders may follow the wanted one before the wait looks
        // at it.
        bool listed = false;
        const QMetaObject::Connection c = QObject::connect(panel->explorer(), &CcExplorerTree::folderListed, panel,
                                                           [&](const QString& path) { listed = listed || path == folder; });
        act();
        // A listing of a hundred thousand files takes seconds on a loaded machine; the wait
        // ends as soon as it is applied.
        const bool ok = waitUntil([&] { return listed; }, 60000);
        // The lambda refers to the local flag, so the connection must not outlive this call.
        QObject::disconnect(c);
        return ok;
    }
    // Taps a closed folder's row open and waits for its rows.
    void openFolder(const QString& path)
    {
        // The row has to be closed beforehand: a tap on an open folder closes it, and the wait
        // would then run out.
        ASSERT_NE(row(path), nullptr) << path.toStdString();
        ASSERT_TRUE(listedAfter(path, [&] { panel->explorer()->tapRow(row(path)); })) << path.toStdString();
    }
    // Lists the whole tree again and waits until every open folder is listed.
    void reloadListed()
    {
        bool loaded = false;
        const QMetaObject::Connection c = QObject::connect(panel->explorer(), &CcExplorerTree::loaded, panel, [&] { loaded = true; });
        panel->explorer()->reload();
        ASSERT_TRUE(waitUntil([&] { return loaded; }, 60000));
        QObject::disconnect(c);
    }
    QString inA(const QString& name) const { return QDir(projectA.path()).filePath(name); }

    // Opens the file in the editor and types into it, until its tab shows unsaved text.
    TabItem openTyped(const QString& file)
    {
        const TabItem tab = test::fileTab(file);
        tabs().openTab(tab, true);
        CcFileEditorHost* host = nullptr;
        // One host serves the text tabs, so finding it is not enough: it must have a ready
        // controller and already show this file, or the keys would go into another document.
        EXPECT_TRUE(waitUntil([&] {
            host = panel->findChild<CcFileEditorHost*>();
            return host && host->controller() && host->controller()->isReady() && host->currentPath() == file;
        }, 60000, 0));
        if (!host)
            return tab;
        // One expression that focuses the editor, types through its keyboard trigger and ends in
        // true, so a plain value comes back.
        runTask(host->controller()->evaluate(QStringLiteral("(qv.editor.focus(), qv.editor.trigger('keyboard', 'type', {text: 'typed '}), true)")), 60000, 0);
        EXPECT_TRUE(waitUntil([&] {
            // Looked up on each try, since the tab's position can change or the tab can be absent
            // for a while.
            const int at = tabs().value().indexOfId(tab.id);
            return at >= 0 && tabs().value().tabs[at].isDirty;
        }, 60000, 0));
        return tab;
    }
    // The close guard's question about unsaved text answered with choice, counted in asked.
    void answerDirtyTabs(int& asked, DirtyTabChoice& choice)
    {
        DirtyTabHandlers handlers = tabs().dirtyTabHandlers();
        handlers.ask = [&asked, &choice](TabItem, bool) -> Task<DirtyTabChoice> {
            ++asked;
            co_return choice;
        };
        tabs().setDirtyTabHandlers(handlers);
    }

    // Answers the dialog a menu action opens with text, then waits for the action.
    void answer(Task<void> action, const QString& text)
    {
        AppDialogRoute* route = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (route = win->findChild<AppDialogRoute*>()) != nullptr; }));
        auto* edit = route->findChild<QLineEdit*>();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
        runTask(std::move(action));
        // Deletes the closed dialog now. Otherwise the next findChild could return this one
        // instead of the dialog just opened.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(CodingPanelTest, TreeOpensFilesAsPreviewAndADoubleTapPins)
{
    const QString a = writeFile(QStringLiteral("src/a.txt"));
    // The file was written after the first listing, so the tree is listed again rather than left
    // to wait for the watcher.
    reloadListed();
    ASSERT_NE(row(projectA.path()), nullptr);
    EXPECT_EQ(rows()->topLevelItemCount(), 1);
    openFolder(projectA.path());
    openFolder(QFileInfo(a).absolutePath());
    ASSERT_NE(row(a), nullptr);

    panel->explorer()->tapRow(row(a));
    ASSERT_EQ(tabs().value().tabs.size(), 1);
    EXPECT_TRUE(tabs().value().previewTabId.has_value());
    EXPECT_TRUE(row(a)->isSelected()); // the active file's row is marked

    // The taps fall at 0, 400 and 500 ms on the fixture's clock. The second comes 400 ms after the
    // first and only taps again; the third comes 100 ms after the second, within the 300 ms, and
    // pins the tab.
    clock.advanceMs(400);
    panel->explorer()->tapRow(row(a));
    EXPECT_TRUE(tabs().value().previewTabId.has_value()) << "taps 400 ms apart leave the preview";
    clock.advanceMs(100);
    panel->explorer()->tapRow(row(a));
    EXPECT_FALSE(tabs().value().previewTabId.has_value()) << "a second tap within 300 ms pins";
}

TEST_F(CodingPanelTest, OpenFoldersComeBackPerProjectAndCollapseAllIsKept)
{
    const QString deep = writeFile(QStringLiteral("src/inner/deep.txt"));
    touch(QDir(projectB.path()).filePath(QStringLiteral("other/o.txt")));
    // Opened from the top down, because a folder's row exists only once its parent has been
    // listed.
    openFolder(projectA.path());
    openFolder(inA(QStringLiteral("src")));
    openFolder(inA(QStringLiteral("src/inner")));
    ASSERT_NE(row(deep), nullptr);

    switchProject(QStringLiteral("proj-b"), projectB.path());
    ASSERT_TRUE(waitUntil([&] { return !panel->explorer()->isLoading() && row(projectB.path()); }));
    // Project A's rows are gone, and project B's root starts closed: open folders are kept for
    // each project separately.
    EXPECT_EQ(row(deep), nullptr);
    EXPECT_FALSE(row(projectB.path())->isExpanded());

    switchProject(QStringLiteral("proj-a"), projectA.path());
    ASSERT_TRUE(waitUntil([&] { return row(deep) != nullptr; })) << "project A's open folders are read back";

    panel->explorer()->collapseAll();
    // A new panel has to read the closed state from what was saved, since the old tree and its
    // rows are gone.
    delete panel;
    panel = new CcCodingPanel(*container, win.get());
    ASSERT_TRUE(waitUntil([&] { return !panel->explorer()->isLoading() && row(projectA.path()); }));
    EXPECT_FALSE(row(projectA.path())->isExpanded());
}

TEST_F(CodingPanelTest, ContentFollowsTheActiveTabAndViewersStayMounted)
{
    auto* area = panel->editorArea();
    EXPECT_EQ(area->currentContent()->objectName(), QStringLiteral("codingEmptyState"));
    const QString png = writeFile(QStringLiteral("pic.png"), QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    const QString md = writeFile(QStringLiteral("notes.md"), "# Title\n");
    openFileInEditor(*container, png);
    ASSERT_TRUE(waitUntil([&] { return tabs().value().tabs.size() == 1; }));
    const TabItem image = tabs().value().tabs.at(0);
    // A QPointer turns null when its widget is destroyed, so it tells a view that is only hidden
    // from one that was made anew or deleted.
    QPointer<QWidget> imageView = area->tabContent(image.widgetKey());
    ASSERT_NE(imageView, nullptr);
    EXPECT_EQ(area->currentContent(), imageView.data());
    EXPECT_EQ(area->editorHost(), nullptr) << "no text tab, no code editor";

    // Opening the second tab must only hide the image view. Switching back then has to show the
    // very same widget.
    tabs().openTab(EditorResolver::resolveFile(md, Json::object()), true);
    EXPECT_NE(area->currentContent(), imageView.data());
    ASSERT_NE(imageView, nullptr);
    EXPECT_FALSE(imageView->isVisible());
    tabs().switchToTab(0);
    EXPECT_EQ(area->currentContent(), imageView.data());
    EXPECT_TRUE(imageView->isVisible());

    tabs().closeTabById(image.id);
    // The view is deleted through the event queue, so the pending deletes are run before the
    // pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(imageView, nullptr) << "a closed tab's view goes";
}

TEST_F(CodingPanelTest, HidingTheExplorerKeepsTheTree)
{
    writeFile(QStringLiteral("src/a.txt"));
    openFolder(projectA.path());
    // The same item pointer after hiding and showing proves that the rows were kept and not
    // rebuilt; a lookup by path alone would pass either way.
    QTreeWidgetItem* before = row(inA(QStringLiteral("src")));
    ASSERT_NE(before, nullptr);
    setLayout([](AppLayoutSnapshot& s) { s.explorerHidden = true; });
    EXPECT_FALSE(panel->explorerColumn()->isVisible());
    setLayout([](AppLayoutSnapshot& s) { s.explorerHidden = false; });
    EXPECT_TRUE(panel->explorerColumn()->isVisible());
    EXPECT_EQ(row(inA(QStringLiteral("src"))), before);
}

TEST_F(CodingPanelTest, TheToolbarButtonsShowOnlyWhileThePointerIsOverTheBar)
{
    auto* bar = panel->findChild<QWidget*>(QStringLiteral("explorerToolbar"));
    auto* refresh = panel->findChild<QToolButton*>(QStringLiteral("explorerRefresh"));
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(refresh, nullptr);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(refresh->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->opacity(), 0.0);
    // Sent straight to the bar, so the result does not depend on where the real pointer is. The
    // opacity changes over time, hence the waits for 1.0 and 0.0.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(bar, &enter);
    EXPECT_TRUE(QTest::qWaitFor([&] { return effect->opacity() == 1.0; }, 5000));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bar, &leave);
    EXPECT_TRUE(QTest::qWaitFor([&] { return effect->opacity() == 0.0; }, 5000));
    // Invisible, the buttons still take a tap.
    EXPECT_TRUE(refresh->isVisible());
    EXPECT_TRUE(refresh->isEnabled());
}

TEST_F(CodingPanelTest, RenameRefusesEscapingAndTakenNamesAndUndoRestores)
{
    const QString a = writeFile(QStringLiteral("a.txt"), "A");
    writeFile(QStringLiteral("b.txt"), "B");
    openFolder(projectA.path());
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    // One name leads out of the folder, one is taken, one names a subfolder. Each must leave a.txt
    // in place and record nothing to undo.
    for (const QString& bad : {QStringLiteral("../out.txt"), QStringLiteral("b.txt"), QStringLiteral("sub/x.txt")}) {
        SCOPED_TRACE(bad.toStdString());
        answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), bad);
        EXPECT_TRUE(QFileInfo::exists(a));
        EXPECT_FALSE(undo.canUndo());
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(projectA.path()).filePath(QStringLiteral("../out.txt"))));
    QFile b(inA(QStringLiteral("b.txt")));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    // The refused rename onto b.txt must not have replaced its contents.
    EXPECT_EQ(b.readAll(), "B");

    answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), QStringLiteral("c.txt"));
    EXPECT_TRUE(QFileInfo::exists(inA(QStringLiteral("c.txt"))));
    ASSERT_TRUE(undo.canUndo());
    // undo() returns the failures as a list of texts, so an empty list means that each step went
    // through.
    EXPECT_TRUE(runTask(undo.undo()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(a));
    ASSERT_TRUE(waitUntil([&] { return row(a) != nullptr; }));
}

TEST_F(CodingPanelTest, AfterTheSystemDropsChangeEventsTheTreeIsListedAgain)
{
    // The flood lands in a folder that is not listed, so its own reports refresh nothing shown.
    QDir().mkpath(inA(QStringLiteral("closed/flood")));
    QDir().mkpath(inA(QStringLiteral("quiet")));
    // Watched from the start, so no report of their making refreshes the tree later.
    FileWatcherService::instance().stopWatching();
    FileWatcherService::instance().startWatching(projectA.path());
    if (!row(projectA.path())->isExpanded())
        openFolder(projectA.path());
    ASSERT_TRUE(row(inA(QStringLiteral("closed"))) && row(inA(QStringLiteral("quiet"))));
    ASSERT_FALSE(row(inA(QStringLiteral("closed")))->isExpanded());
    openFolder(inA(QStringLiteral("quiet")));
    ASSERT_TRUE(row(inA(QStringLiteral("quiet")))->isExpanded());

    // More changes than the system's queue holds, made while nobody reads it: the file made
    // after them is never reported on its own.
    int rescans = 0;
    QObject::connect(&FileWatcherService::instance(), &FileWatcherService::rescanNeeded, panel, [&] { ++rescans; });
    QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limitFile.open(QIODevice::ReadOnly));
    const int limit = limitFile.readAll().trimmed().toInt();
    ASSERT_GT(limit, 0);
    // Runs to limit inclusive, so it makes limit + 1 files. With at least one report for each, the
    // queue overflows; with a limit of 16384 that is 16385 files. Nothing turns the event loop
    // here, so no report is read meanwhile.
    for (int i = 0; i <= limit; ++i) {
        QFile f(inA(QStringLiteral("closed/flood/f%1").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    touch(inA(QStringLiteral("quiet/late.txt")));
    // The full queue is read in slices, so the loop keeps turning through it.
    ASSERT_TRUE(waitUntil([&] { return row(inA(QStringLiteral("quiet/late.txt"))) != nullptr; }, 30000));
    EXPECT_EQ(rescans, 1) << "the queue overflowed once";
    EXPECT_TRUE(row(inA(QStringLiteral("quiet")))->isExpanded()) << "open folders stay open";
}

TEST_F(CodingPanelTest, AFolderOfAHundredThousandFilesIsListedOffTheLoopAndKeepsItsPlaceWhenListedAgain)
{
    constexpr int kFiles = 100000;
    const QString big = inA(QStringLiteral("big"));
    // Six digits with leading zeros make the order by name the same as the order by number: file 7
    // is f000007.txt and sorts before f050000.txt.
    const auto file = [&](int i) { return QDir(big).filePath(QStringLiteral("f%1.txt").arg(i, 6, 10, QLatin1Char('0'))); };
    // Made while nobody watches: the flood of reports is not what is tested here.
    FileWatcherService::instance().stopWatching();
    // A subfolder beside the files, opened later on, to check that open folders inside a large one
    // survive a new listing.
    touch(QDir(big).filePath(QStringLiteral("sub/inner.txt")));
    for (int i = 0; i < kFiles; ++i) {
        QFile f(file(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    FileWatcherService::instance().startWatching(projectA.path());
    if (!row(projectA.path())->isExpanded())
        openFolder(projectA.path());

    // Covers the work from the first opening to the end of the test, and is asked for its verdict
    // in the last line.
    test::EventLoopChecker checker;
    openFolder(big);
    // The 100,000 files and the folder sub.
    ASSERT_EQ(row(big)->childCount(), kFiles + 1);
    ASSERT_NE(row(file(kFiles - 1)), nullptr);
    openFolder(QDir(big).filePath(QStringLiteral("sub")));
    QTreeWidgetItem* middle = row(file(50000));
    ASSERT_NE(middle, nullptr);
    rows()->scrollToItem(middle, QAbstractItemView::PositionAtTop);
    // NoUpdate makes the row current without changing the selection, so the current row can be
    // checked by itself after the new listing.
    rows()->setCurrentItem(middle, 0, QItemSelectionModel::NoUpdate);
    ASSERT_TRUE(waitUntil([&] { return rows()->itemAt(0, 0) == middle; }));

    // Listed again while it changes: the first listing is overtaken and never applied, the
    // second one shows the change and every row that stayed is the same row.
    int bigListings = 0;
    // Counts only the listings of the large folder, because its subfolder and the project root
    // report theirs on the same signal.
    QObject::connect(panel->explorer(), &CcExplorerTree::folderListed, panel, [&](const QString& path) { bigListings += path == big ? 1 : 0; });
    panel->explorer()->reload();
    // File 7 lies above the row at the top of the view, so its removal would move the view by a
    // row if the position were kept as a number.
    QFile::remove(file(7));
    // Sorts right behind f050000.txt, because the dot comes before the letter a. One file gone and
    // one added leave the count at 100,001.
    touch(QDir(big).filePath(QStringLiteral("f050000a.txt")));
    reloadListed();
    // Two reloads were asked for and one listing was applied, the second.
    EXPECT_EQ(bigListings, 1);
    EXPECT_EQ(row(file(7)), nullptr);
    ASSERT_NE(row(QDir(big).filePath(QStringLiteral("f050000a.txt"))), nullptr);
    EXPECT_EQ(row(big)->childCount(), kFiles + 1);
    EXPECT_EQ(row(file(50000)), middle) << "a kept row is never made again";
    EXPECT_EQ(rows()->currentItem(), middle);
    EXPECT_TRUE(row(QDir(big).filePath(QStringLiteral("sub")))->isExpanded());
    EXPECT_NE(row(QDir(big).filePath(QStringLiteral("sub/inner.txt"))), nullptr);
    ASSERT_TRUE(waitUntil([&] { return rows()->itemAt(0, 0) != nullptr; }));
    EXPECT_EQ(rows()->itemAt(0, 0), middle) << "the view stays where it was";

    // Closed and opened again: its rows stay until the new listing replaces them.
    panel->explorer()->tapRow(row(big));
    openFolder(big);
    EXPECT_EQ(row(file(50000)), middle);
    checker.verify("listing a folder of 100,000 files");
}

// A large folder's rows go in a turn at a time: every listing it reports is whole, and a project
// switched while they go in takes them with it.
TEST_F(CodingPanelTest, AFolderWhoseRowsGoInOverSeveralTurnsIsReportedWholeAndGoesWithItsProject)
{
    // One more than two full turns, so the rows need a third turn: with 1,000 rows a turn it would
    // be 2,001 files, going in as 1,000, 1,000 and 1.
    const int files = 2 * CcExplorerTree::kRowsPerTurn + 1;
    const QString many = inA(QStringLiteral("many"));
    const auto file = [&](int i) { return QDir(many).filePath(QStringLiteral("f%1.txt").arg(i, 6, 10, QLatin1Char('0'))); };
    FileWatcherService::instance().stopWatching();
    QDir().mkpath(many);
    for (int i = 0; i < files; ++i) {
        QFile f(file(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    touch(QDir(projectB.path()).filePath(QStringLiteral("b.txt")));
    if (!row(projectA.path())->isExpanded())
        openFolder(projectA.path());
    QList<int> reported;
    // Notes how many rows the folder has at the moment of each report. A report after the first
    // turn would add a smaller number to the list, and a repeated one would add a second entry.
    QObject::connect(panel->explorer(), &CcExplorerTree::folderListed, panel, [&](const QString& path) {
        if (path == many)
            reported << row(many)->childCount();
    });
    openFolder(many);
    EXPECT_EQ(reported, QList<int>{files});
    // A set of the rows' texts: were a row put in twice at the edge between two turns, the set
    // would be smaller than the number of files.
    QSet<QString> paths;
    for (int i = 0; i < row(many)->childCount(); ++i)
        paths.insert(row(many)->child(i)->text(0));
    EXPECT_EQ(paths.size(), files);
    EXPECT_NE(row(file(files - 1)), nullptr);

    // Listed afresh when the project comes back, and the project switched while its rows go in.
    switchProject(QStringLiteral("proj-b"), projectB.path());
    ASSERT_TRUE(waitUntil([&] { return !panel->explorer()->isLoading() && row(projectB.path()); }, 60000));
    switchProject(QStringLiteral("proj-a"), projectA.path());
    ASSERT_TRUE(waitUntil([&] { return row(many) != nullptr; }, 60000));
    // Depending on what was restored, the folder may be open already; a tap would then close it.
    if (!row(many)->isExpanded())
        panel->explorer()->tapRow(row(many));
    // Catches the moment when some rows are in and others are still to come, which is when the
    // project has to be switched. The upper bound leaves out a folder that is already full.
    ASSERT_TRUE(waitUntil([&] {
        const int n = row(many) ? row(many)->childCount() : 0;
        return n > 1 && n < files;
    }, 60000));
    switchProject(QStringLiteral("proj-b"), projectB.path());
    ASSERT_TRUE(waitUntil([&] { return !panel->explorer()->isLoading() && row(projectB.path()); }, 60000));
    // Rows still waiting for their turn must not turn up in project B's tree, whose only top row
    // is its own folder.
    EXPECT_EQ(row(many), nullptr);
    EXPECT_EQ(panel->explorer()->view()->topLevelItemCount(), 1);
}

// Deleting a file or a folder from the tree takes their tabs along: unsaved text in one is asked
// about first; Cancel keeps the file and the text, Save puts the text in what the trash keeps.
TEST_F(CodingPanelTest, DeletingAFileOrFolderWithUnsavedTextAsksFirst)
{
    // One way to answer the question, with what must be left on disk and in the tabs afterwards.
    struct Case {
        const char* name;
        bool folder;
        DirtyTabChoice choice;
        bool deleted;
        QByteArray restored; // the file's bytes after an undo of the delete
    };
    // Cancel keeps everything. Don't save brings back the bytes from disk on undo, while Save
    // brings back the typed text, which shows that the save ran before the file went to the trash.
    const Case cases[] = {
        {"file, cancel", false, DirtyTabChoice::cancel, false, {}},
        {"file, don't save", false, DirtyTabChoice::discard, true, "alpha\n"},
        {"folder, save", true, DirtyTabChoice::save, true, "typed alpha\n"},
    };
    int asked = 0;
    DirtyTabChoice choice = DirtyTabChoice::cancel;
    answerDirtyTabs(asked, choice);
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each round uses a folder of its own, d0 to d2, so nothing left by one case can affect
        // the next.
        const QString file = writeFile(QStringLiteral("d%1/a.txt").arg(i), "alpha\n");
        const TabItem tab = openTyped(file);
        asked = 0;
        choice = c.choice;
        runTask(panel->explorer()->runMenuAction(QStringLiteral("delete"), c.folder ? QFileInfo(file).absolutePath() : file), 60000, 0);
        // One question even when a whole folder is deleted, as it holds a single unsaved tab.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(QFileInfo::exists(file), !c.deleted);
        const int at = tabs().value().indexOfId(tab.id);
        EXPECT_EQ(at >= 0, !c.deleted);
        // After Cancel the text is still unsaved in its tab and the file still has its old bytes,
        // so nothing was saved on the way. The tab is closed here so that the next case starts
        // without it.
        if (!c.deleted) {
            EXPECT_TRUE(tabs().value().tabs[at].isDirty);
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), "alpha\n");
            tabs().closeTabById(tab.id);
            continue;
        }
        ASSERT_TRUE(undo.canUndo());
        EXPECT_TRUE(runTask(undo.undo()).isEmpty());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.restored);
    }
}

// Save at the delete's question, then keys typed while that save writes: the file or folder
// goes, and its tab stays open and unsaved with the new keys, which the journal keeps.
TEST_F(CodingPanelTest, KeysTypedWhileTheDeletesSaveWritesKeepTheTab)
{
    int asked = 0;
    DirtyTabChoice choice = DirtyTabChoice::save;
    answerDirtyTabs(asked, choice);
    // The same course for the file itself and for the folder around it, as both have to notice the
    // later keys.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const QString file = writeFile(QStringLiteral("late%1/a.txt").arg(int(folder)), "alpha\n");
        const TabItem tab = openTyped(file);
        CcFileEditorHost* host = panel->findChild<CcFileEditorHost*>();
        ASSERT_NE(host, nullptr);
        CcTextFileEditorModel* model = host->modelOf(tab.sessionKey);
        ASSERT_NE(model, nullptr);
        {
            // The helper lives just for this block, around the delete, and tells afterwards
            // whether its keys went in while the save was being written. Without that check the
            // test could pass with no overlap at all.
            test::TypingDuringSave typing(host->controller(), model, QStringLiteral("LATER"));
            runTask(panel->explorer()->runMenuAction(QStringLiteral("delete"), folder ? QFileInfo(file).absolutePath() : file), 60000, 0);
            EXPECT_TRUE(typing.typed());
        }
        EXPECT_FALSE(QFileInfo::exists(file));
        // The tab must still be there and unsaved: the save covered the text up to the question,
        // not the keys typed after it.
        const int at = tabs().value().indexOfId(tab.id);
        ASSERT_GE(at, 0);
        EXPECT_TRUE(tabs().value().tabs[at].isDirty);
        // The journal is written some time after the typing, so it is read again until a record
        // for this path contains the new keys.
        EXPECT_TRUE(waitUntil([&] {
            for (const CcUnsavedTextRecord& r : CcUnsavedTextJournal::forAccount(QStringLiteral("user-1")).readAll())
                if (r.path == file && r.text.contains(QStringLiteral("LATER")))
                    return true;
            return false;
        }, 60000, 0));
        tabs().markDirty(tab.id, false);
        tabs().closeTabById(tab.id);
    }
}

// The confirmation promises the undo key restores a deleted working folder: the undo brings it
// back on disk and as a working folder of the project, so the tree shows it again; redo takes both.
TEST_F(CodingPanelTest, UndoingTheDeleteOfAWorkingFolderBringsItBackIntoTheTree)
{
    // The project as the account's registry has it: its working folders follow the local states.
    const QString id = QStringLiteral("proj-a");
    // The fixture's active project is set by hand, so this copies the working folders from the
    // local states into it on each change. Without it, neither the delete nor its undo would reach
    // the tree.
    auto follow = [this, id] {
        ResolvedProject p = test::projectAt(id, projectA.path());
        if (const LocalProjectState* local = container->read(localProjectStatesProvider).value().find(id))
            p.local.additionalWorkingDirectories = local->additionalWorkingDirectories;
        container->read(test::testActiveProjectProvider).set(p);
    };
    QObject::connect(&container->read(localProjectStatesProvider), &NotifierBase::changed, panel, follow);
    // Outside the project folder, so its row can come only from the list of working folders and
    // not from listing the root.
    QTemporaryDir outside;
    const QString extra = QDir(outside.path()).filePath(QStringLiteral("extra"));
    touch(QDir(extra).filePath(QStringLiteral("e.txt")));
    runTask(container->read(projectsControllerProvider)->addWorkingDirectory(id, extra));
    ASSERT_TRUE(waitUntil([&] { return row(extra) != nullptr; }));

    Task<void> deleting = panel->explorer()->runMenuAction(QStringLiteral("delete"), extra);
    AppDialogRoute* question = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (question = win->findChild<AppDialogRoute*>()) != nullptr; }));
    // Answers the confirmation by closing the route with its result, without going through the
    // buttons. The delete is already waiting on that result and is run to its end next.
    question->close(QVariant::fromValue(QList<bool>{true, false}));
    runTask(std::move(deleting), 60000, 0);
    EXPECT_FALSE(QFileInfo::exists(extra));
    EXPECT_TRUE(waitUntil([&] { return row(extra) == nullptr; }));

    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    ASSERT_TRUE(undo.canUndo());
    EXPECT_EQ(runTask(undo.undo()), QStringList());
    // The folder has to return with its contents, and below also to the project's list; either one
    // alone would leave the undo half done.
    EXPECT_TRUE(QFileInfo::exists(QDir(extra).filePath(QStringLiteral("e.txt"))));
    EXPECT_EQ(container->read(activeProjectProvider).additionalWorkingDirectories(), QStringList{extra});
    EXPECT_TRUE(waitUntil([&] { return row(extra) != nullptr; }));

    EXPECT_EQ(runTask(undo.redo()), QStringList());
    EXPECT_FALSE(QFileInfo::exists(extra));
    EXPECT_EQ(container->read(activeProjectProvider).additionalWorkingDirectories(), QStringList());
    EXPECT_TRUE(waitUntil([&] { return row(extra) == nullptr; }));
}

TEST_F(CodingPanelTest, EditUndoReachesTheExplorerOnlyWhileItHasTheFocus)
{
    attachCodingShortcuts(*container, panel);
    const QString a = writeFile(QStringLiteral("a.txt"));
    answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), QStringLiteral("z.txt"));
    ASSERT_TRUE(container->read(explorerUndoManagerProvider).canUndo());
    // canHandle asks for an open panel as well as for the focus, so the flag is set first. Only
    // the focus then decides between the two halves of this test.
    setLayout([](AppLayoutSnapshot& s) { s.panelOpen = true; });
    auto* field = new QLineEdit(win.get());
    field->show();
    field->setFocus();
    win->activateWindow();
    // Focus moves through the window system's events, so the test waits until it has arrived
    // before it sends the command.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));
    EXPECT_FALSE(explorerHasFocus());
    dispatchAppEditIntent(AppEditIntent::undo);
    EXPECT_FALSE(QFileInfo::exists(a)) << "the text field's undo, not the explorer's";

    rows()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return explorerHasFocus(); }));
    dispatchAppEditIntent(AppEditIntent::undo);
    // The command only starts the undo. The run count rises when it is through, and the file is
    // checked after that.
    ASSERT_TRUE(waitUntil([&] { return container->read(explorerUndoManagerProvider).runCount() == 1; }));
    EXPECT_TRUE(QFileInfo::exists(a));
}


TEST(ExplorerDropRulesTest, CoveredPathsAndTheConflictText)
{
    // Two covered folders, with the paths to judge below. /p counts as covered because it contains
    // /p/root, and the backslash spelling counts like its slash form. /p/rootless only shares its
    // first letters with /p/root, so whole path parts have to be compared.
    const QStringList covered{QStringLiteral("/p/root"), QStringLiteral("/w/extra")};
    const std::pair<const char*, bool> cases[] = {
        {"/p/root", true}, {"/p/root/", true}, {"\\p\\root\\sub", true}, {"/p", true},
        {"/p/rootless", false}, {"/w/extra/deep/er", true}, {"/other", false},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(isPathCovered(QString::fromLatin1(path), covered), want) << path;
    QStringList seven;
    for (int i = 1; i <= 7; ++i)
        seven << QStringLiteral("/x/f%1.txt").arg(i);
    // Five names are spelled out and the other two counted, so a large drop keeps the question
    // short.
    EXPECT_EQ(importConflictText(seven), QStringLiteral("7 items already exist:\nf1.txt, f2.txt, f3.txt, f4.txt, f5.txt\n(+2 more)\n\n"
                                                        "Replace the existing files?"));
}

// Adds the positions a drop needs to the panel fixture. They are global coordinates, the form that
// handleExternalDrop takes.
class ExplorerDropTest : public CodingPanelTest {
protected:
    CcExplorerTree* tree() const { return panel->explorer(); }
    QPoint centreOf(const QString& path) const
    {
        QTreeWidgetItem* item = row(path);
        return rows()->viewport()->mapToGlobal(rows()->visualItemRect(item).center());
    }
    // Four pixels above the lower edge of the view. It lies below the last row only as long as the
    // few open folders do not fill the view.
    QPoint belowRows() const { return rows()->viewport()->mapToGlobal(QPoint(20, rows()->viewport()->height() - 4)); }
    void openRoot()
    {
        if (!row(projectA.path())->isExpanded())
            openFolder(projectA.path());
    }
    QString lastToast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }
};

TEST_F(ExplorerDropTest, RowTargetsRefuseLoopsAndNoOpMoves)
{
    const QString file = writeFile(QStringLiteral("src/a.txt"));
    writeFile(QStringLiteral("src/inner/b.txt"));
    const QString src = inA(QStringLiteral("src"));
    const QString inner = inA(QStringLiteral("src/inner"));
    struct Case {
        QString source, target;
        bool copy, want;
    } cases[] = {
        {src, inner, false, false}, {src, inner, true, false}, {src, src, true, false},
        {file, src, false, false},  {file, src, true, true},   {file, inner, false, true},
        {inner, projectA.path(), false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tree()->canDropOn(c.source, c.target, c.copy), c.want) << c.source.toStdString() << " -> " << c.target.toStdString() << " copy=" << c.copy;
}

TEST_F(ExplorerDropTest, RowMoveAndCopyAreUndoneAndTabsFollow)
{
    // Turns off the confirmation for moves, so dropRow runs through without a dialog to answer.
    settings->update([](const UserSettings& doc) -> std::optional<UserSettings> {
        UserSettings next = doc;
        next.confirmDragAndDrop = false;
        return next;
    });
    const QString file = writeFile(QStringLiteral("src/a.txt"), "A");
    const QString lib = inA(QStringLiteral("lib"));
    QDir().mkpath(lib);
    tabs().openTab(test::fileTab(file), true);
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);

    runTask(tree()->dropRow(file, lib, false));
    const QString moved = QDir(lib).filePath(QStringLiteral("a.txt"));
    EXPECT_TRUE(QFileInfo::exists(moved));
    // The open tab has to take the new path with the move and the old one again with the undo.
    EXPECT_EQ(tabs().value().tabs.at(0).filePath, moved);
    EXPECT_TRUE(runTask(undo.undo()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(moved));
    EXPECT_EQ(tabs().value().tabs.at(0).filePath, file);

    runTask(tree()->dropRow(file, inA(QStringLiteral("src")), true));
    // A copy into the file's own folder cannot keep the name, so it becomes "a copy.txt". Its undo
    // removes the copy alone.
    const QString copy = inA(QStringLiteral("src/a copy.txt"));
    EXPECT_TRUE(QFileInfo::exists(copy));
    EXPECT_TRUE(runTask(undo.undo()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(file));
}

// A file dragged onto another of its name with unsaved text in a tab: the text is asked about
// as a delete asks it. Cancel keeps both files and the text; otherwise the replaced file's tab
// goes and the moved file's tab is the one tab on that path.
TEST_F(ExplorerDropTest, ReplacingAFileWithUnsavedTextByADragAsksFirst)
{
    int asked = 0;
    DirtyTabChoice choice = DirtyTabChoice::cancel;
    answerDirtyTabs(asked, choice);
    for (const DirtyTabChoice c : {DirtyTabChoice::cancel, DirtyTabChoice::discard}) {
        SCOPED_TRACE(int(c));
        // The answer's number goes into the folder name, so the two rounds use separate files.
        const QString folder = QStringLiteral("r%1").arg(int(c));
        const QString incoming = writeFile(folder + QStringLiteral("/in/a.txt"), "incoming\n");
        const QString kept = writeFile(folder + QStringLiteral("/a.txt"), "kept\n");
        const TabItem keptTab = openTyped(kept);
        // Both files have a tab before the drop, so after a replace there could be two tabs on one
        // path.
        tabs().openTab(test::fileTab(incoming), true);
        asked = 0;
        choice = c;
        Task<void> drop = tree()->dropRow(incoming, QFileInfo(kept).absolutePath(), false);
        AppDialogRoute* route = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (route = win->findChild<AppDialogRoute*>()) != nullptr; }));
        route->close(QVariant::fromValue(QList<bool>{true, false})); // Replace
        runTask(std::move(drop), 60000, 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(asked, 1);
        // Sorts the tabs by path afterwards: those on the target, those of them still unsaved, and
        // those still on the dragged file's old path.
        QStringList onPath, dirtyOnPath, onIncoming;
        for (const TabItem& t : tabs().value().tabs) {
            if (t.filePath == kept)
                onPath << t.id;
            if (t.filePath == kept && t.isDirty)
                dirtyOnPath << t.id;
            if (t.filePath == incoming)
                onIncoming << t.id;
        }
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        if (c == DirtyTabChoice::cancel) {
            EXPECT_EQ(f.readAll(), "kept\n");
            EXPECT_TRUE(QFileInfo::exists(incoming));
            EXPECT_EQ(onPath, QStringList{keptTab.id});
            EXPECT_EQ(dirtyOnPath, QStringList{keptTab.id});
            EXPECT_EQ(onIncoming.size(), 1);
        } else {
            EXPECT_EQ(f.readAll(), "incoming\n");
            EXPECT_FALSE(QFileInfo::exists(incoming));
            // The moved file's tab, clean; the replaced one went with its file.
            EXPECT_EQ(onPath.size(), 1);
            EXPECT_EQ(dirtyOnPath, QStringList());
            EXPECT_EQ(onIncoming, QStringList());
        }
        // Closing the first tab moves the others up, so index 0 is used until none is left.
        while (!tabs().value().tabs.isEmpty())
            tabs().closeTab(0);
    }
}

TEST_F(ExplorerDropTest, OutsideDropsImportUnderThePointerOnceAndNeverIntoThemselves)
{
    QTemporaryDir outside;
    const QString doc = QDir(outside.path()).filePath(QStringLiteral("doc.txt"));
    const QString pack = QDir(outside.path()).filePath(QStringLiteral("pack"));
    touch(doc);
    touch(QDir(pack).filePath(QStringLiteral("p.txt")));
    const QString nested = writeFile(QStringLiteral("src/a.txt"));
    openRoot();
    openFolder(inA(QStringLiteral("src")));

    // On a file row: into that file's folder; the folder's own subpath is copied once, inside it.
    runTask(tree()->handleExternalDrop(centreOf(nested), {doc, pack, QDir(pack).filePath(QStringLiteral("p.txt"))}));
    EXPECT_TRUE(QFileInfo::exists(inA(QStringLiteral("src/doc.txt"))));
    EXPECT_TRUE(QFileInfo::exists(inA(QStringLiteral("src/pack/p.txt"))));
    EXPECT_FALSE(QFileInfo::exists(inA(QStringLiteral("src/p.txt"))));
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    EXPECT_EQ(undo.undoStack().size(), 1) << "one drop, one undo record";
    EXPECT_TRUE(runTask(undo.undo()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(inA(QStringLiteral("src/doc.txt"))));
    EXPECT_FALSE(QFileInfo::exists(inA(QStringLiteral("src/pack"))));

    // Below the rows: into the project folder. The project folder itself is never copied into itself.
    ASSERT_TRUE(waitUntil([&] { return !tree()->isLoading(); }));
    runTask(tree()->handleExternalDrop(belowRows(), {doc, projectA.path()}));
    EXPECT_TRUE(QFileInfo::exists(inA(QStringLiteral("doc.txt"))));
    const QString rootName = QFileInfo(projectA.path()).fileName();
    EXPECT_FALSE(QFileInfo::exists(inA(rootName)));
    // The document is imported although the other path is skipped, and the toast names only the
    // skipped one.
    EXPECT_EQ(lastToast(), QStringLiteral("Skipped: ") + rootName);
}

TEST_F(ExplorerDropTest, FoldersAlreadyInTheProjectAreReportedNotAdded)
{
    // Two spellings of the project folder, with a trailing slash and with /. at the end. Both must
    // be recognised as the root and must not be added as working folders.
    runTask(tree()->handleExternalDrop(belowRows(), {projectA.path() + QStringLiteral("/"), inA(QStringLiteral("."))}));
    EXPECT_TRUE(lastToast().startsWith(QStringLiteral("Already in project: "))) << lastToast().toStdString();
    EXPECT_EQ(container->read(activeProjectProvider).additionalWorkingDirectories(), QStringList());
}

TEST_F(ExplorerDropTest, ReplacingAFileWithItselfChangesNothing)
{
    const QString file = writeFile(QStringLiteral("same.txt"), "keep");
    openRoot();
    // The file is dropped into the folder it already lies in, so its name clashes with itself and
    // the dialog comes up. Choosing replace must not remove the file before copying it, and leaves
    // nothing to undo.
    Task<void> drop = tree()->handleExternalDrop(belowRows(), {file});
    AppDialogRoute* route = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (route = win->findChild<AppDialogRoute*>()) != nullptr; }));
    route->close(QStringLiteral("replace"));
    runTask(std::move(drop));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
    EXPECT_FALSE(container->read(explorerUndoManagerProvider).canUndo());
}

TEST(ExplorerDividerTest, WidthMovesBetweenTreeAndEditorWithinTheMinimums)
{
    // Starting from 300 and 500, the total is 800: +100 gives 400, -1000 stops at the minimum of
    // 246, and 5000 stops at 800 - 246 = 554. The sum must stay 800 in each case.
    const struct {
        double x;
        double explorer;
    } cases[] = {{100, 400}, {-1000, 246}, {5000, 554}};
    for (const auto& c : cases) {
        const auto widths = explorerDragWidths(300, 500, 0, c.x);
        ASSERT_TRUE(widths.has_value());
        EXPECT_EQ(widths->first, c.explorer) << c.x;
        EXPECT_EQ(widths->first + widths->second, 800) << c.x;
    }
    // 200 and 250 make 450, and 450 - 246 leaves 204, less than the second minimum.
    EXPECT_FALSE(explorerDragWidths(200, 250, 0, 10).has_value()) << "both minimums do not fit";
}

TEST_F(CodingPanelTest, DroppedFilesOpenPinnedInOrderAndFoldersAreSkipped)
{
    const QString a = writeFile(QStringLiteral("a.md"), "# a\n");
    const QString b = writeFile(QStringLiteral("b.png"), "not really");
    const QString c = writeFile(QStringLiteral("c.pdf"), "%PDF-1.4\n");
    // Between the three files stand a folder, an empty path and a file that does not exist. They
    // must be passed over without stopping the rest or changing the order.
    openDroppedFiles(*container, {a, inA(QStringLiteral(".")), QString(), inA(QStringLiteral("missing.txt")), b, c});
    EXPECT_EQ(test::namesOf(tabs().value()), (QStringList{QStringLiteral("a.md"), QStringLiteral("b.png"), QStringLiteral("c.pdf")}));
    EXPECT_FALSE(tabs().value().previewTabId.has_value());
}

TEST_F(CodingPanelTest, ExplorerAreaSaysWhenThereIsNoFolder)
{
    // An empty root means no folder at all, while the next project has a root that is not on disk;
    // each has its own label.
    switchProject(QStringLiteral("proj-none"), QString());
    EXPECT_EQ(qobject_cast<QLabel*>(panel->explorerContent())->text(), QStringLiteral("No active project"));
    const QString gone = inA(QStringLiteral("gone"));
    switchProject(QStringLiteral("proj-gone"), gone);
    EXPECT_EQ(qobject_cast<QLabel*>(panel->explorerContent())->text(), QStringLiteral("Project path not found:\n") + gone);
    // A path is anyone's folder name: what reorders or hides its characters shows as a marker.
    const QString disguised = inA(QString::fromUtf8("gone\u202Efdp.exe\u200B"));
    switchProject(QStringLiteral("proj-disguised"), disguised);
    const QString shown = qobject_cast<QLabel*>(panel->explorerContent())->text();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8("gone⟨U+202E⟩fdp.exe⟨U+200B⟩"))) << shown.toStdString();
    switchProject(QStringLiteral("proj-a"), projectA.path());
    EXPECT_EQ(panel->explorerContent(), panel->explorer());
}


// The explorer with the language Chinese: its bar, rows, an open empty folder, the menus of the
// project folder, a folder and a file, and the areas shown without a project or with a missing one.
TEST_F(CodingPanelTest, TheExplorerAndItsRowMenusReadInChinese)
{
    // Has to stay in a named variable: the language lasts as long as this object, and a temporary
    // would end it at once.
    const auto chinese = test::chineseUntilDone();
    // The panel's labels take their text when they are built, so the panel made by SetUp is still
    // in English and has to be replaced.
    delete panel;
    panel = new CcCodingPanel(*container, win.get());
    panel->setGeometry(win->rect());
    panel->show();
    ASSERT_TRUE(waitUntil([&] { return !panel->explorer()->isLoading(); }));
    const QString file = writeFile(QString::fromUtf8("笔记.txt"));
    const QString folder = inA(QString::fromUtf8("资料"));
    ASSERT_TRUE(QDir().mkpath(folder));
    reloadListed();
    openFolder(projectA.path());
    openFolder(folder);

    QStringList shown = test::shownTexts(panel->explorer());
    // The three kinds of row have menus of their own. The lower bound on the entries keeps an
    // empty menu from passing unnoticed.
    for (const QString& path : {projectA.path(), folder, file}) {
        ASSERT_NE(row(path), nullptr) << path.toStdString();
        const auto entries = panel->explorer()->menuEntries(row(path));
        ASSERT_GE(entries.size(), 6) << path.toStdString();
        for (const auto& entry : entries)
            shown << entry.second;
    }
    switchProject(QStringLiteral("proj-none"), QString());
    shown << test::shownTexts(panel->explorerContent());
    switchProject(QStringLiteral("proj-gone"), inA(QStringLiteral("gone")));
    shown << test::shownTexts(panel->explorerContent());
    // The empty folder's placeholder row must be among the texts, which shows that the tree's rows
    // were collected too. The check after it looks for leftover English in all of them, apart from
    // the project folder's name.
    EXPECT_TRUE(shown.contains(QString::fromUtf8("（空）"))) << shown.join(u'|').toStdString();
    // The project folder's name is the user's own.
    EXPECT_EQ(test::englishOnChineseScreen(shown, {QFileInfo(projectA.path()).fileName()}), QStringList())
        << shown.join(u'|').toStdString();
}


// The explorer's failures with the language Chinese: each reads as a Chinese sentence, the typed
// name or the path the only words of its own.
TEST_F(CodingPanelTest, TheExplorersFailuresReadInChinese)
{
    const auto chinese = test::chineseUntilDone();
    const QString a = writeFile(QStringLiteral("a.txt"), "A");
    const QString b = writeFile(QStringLiteral("b.txt"), "B");
    openFolder(projectA.path());
    auto* newFile = panel->findChild<QToolButton*>(QStringLiteral("explorerNewFile"));
    auto* newFolder = panel->findChild<QToolButton*>(QStringLiteral("explorerNewFolder"));
    ASSERT_NE(newFile, nullptr);
    ASSERT_NE(newFolder, nullptr);
    // Clears the toast before acting, so the message read afterwards belongs to this act. With no
    // toast in time it returns an empty string, which fails the comparison with the case's name
    // attached.
    const auto shownAfter = [&](const std::function<void()>& act) -> QString {
        AppToast::dismiss();
        act();
        if (!waitUntil([] { return AppToast::current() != nullptr; }))
            return {};
        return AppToast::current()->message();
    };
    // The click itself starts the action, so answer() gets a task that is already finished and
    // only serves to fill in the dialog.
    const auto viaButton = [&](QToolButton* button, const QString& text) {
        QTest::mouseClick(button, Qt::LeftButton);
        answer([]() -> Task<void> { co_return; }(), text);
    };
    // Each case ends in a refusal, so a.txt and b.txt are unchanged for the next one. The expected
    // text is the action's own sentence, then the reason, then the typed name or the full path.
    const struct {
        const char* name;
        std::function<void()> act;
        QString shown;
    } cases[] = {
        {"rename outside the folder", [&] { answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), QStringLiteral("../out.txt")); },
         QString::fromUtf8("重命名失败：名称无效：../out.txt")},
        {"rename onto a taken name", [&] { answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), QStringLiteral("b.txt")); },
         QString::fromUtf8("重命名失败：目标已存在：") + b},
        {"rename into a folder", [&] { answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), QStringLiteral("x/y")); },
         QString::fromUtf8("重命名失败：名称无效：x/y")},
        {"a new file over a taken name", [&] { viaButton(newFile, QStringLiteral("b.txt")); }, QString::fromUtf8("创建文件失败：目标已存在：") + b},
        {"a new folder over a taken name", [&] { viaButton(newFolder, QStringLiteral("b.txt")); }, QString::fromUtf8("创建文件夹失败：目标已存在：") + b},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shownAfter(c.act), c.shown) << c.name;

    // Show in File Manager where nothing opens it (no desktop services offscreen).
    EXPECT_EQ(shownAfter([&] { runTask(panel->explorer()->runMenuAction(QStringLiteral("reveal"), b)); }),
              QString::fromUtf8("没有文件管理器打开该文件夹"));

    // Undo over a name taken since: the step's failure in the same words.
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    answer(panel->explorer()->runMenuAction(QStringLiteral("rename"), a), QStringLiteral("c.txt"));
    ASSERT_TRUE(undo.canUndo());
    // Takes the old name again after the rename, so the undo from c.txt back to a.txt finds its
    // target in use. That gives one failure, led by the name of the file that could not be moved.
    writeFile(QStringLiteral("a.txt"), "new A");
    const QStringList failures = runTask(undo.undo());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0], QString::fromUtf8("c.txt: 目标已存在：") + a);
}

TEST_F(ExplorerDropTest, ADropEventFromTheFileManagerImportsIntoTheFolderUnderThePointer)
{
    QTemporaryDir outside;
    const QString doc = QDir(outside.path()).filePath(QStringLiteral("dropped.txt"));
    touch(doc);
    writeFile(QStringLiteral("lib/x.txt"));
    openRoot();
    const QString lib = inA(QStringLiteral("lib"));
    // The events are built by hand and sent to the view, so the test takes the path a file
    // manager's drag takes, without a real drag. Both events point to this one data object.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(doc)});
    const QPoint at = rows()->visualItemRect(row(lib)).center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(rows()->viewport(), &enter);
    EXPECT_EQ(tree()->dropHoverPath(), lib) << "the row under the pointer is marked";
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(rows()->viewport(), &drop);
    // The mark on the row is gone as soon as the drop has been handled, before the copy has
    // finished.
    EXPECT_FALSE(tree()->dropHoverPath().has_value());
    // The drop event only starts the import, so the file is waited for.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(QDir(lib).filePath(QStringLiteral("dropped.txt"))); }));
    EXPECT_TRUE(QFileInfo::exists(doc)) << "copied, not moved";
}

TEST_F(ExplorerDropTest, ADropOntoALinkLeadingOutWritesNothingThereAndACopyShowsItsProgressAndCancelsWhole)
{
    QTemporaryDir outside, elsewhere;
    const QString doc = QDir(outside.path()).filePath(QStringLiteral("doc.txt"));
    touch(doc);
    // A link inside the project whose target lies outside it. Its row can be dropped on like a
    // folder, but the import has to judge the place it leads to.
    ASSERT_TRUE(QFile::link(elsewhere.path(), inA(QStringLiteral("out"))));
    openRoot();
    ASSERT_NE(row(inA(QStringLiteral("out"))), nullptr);
    runTask(tree()->handleExternalDrop(centreOf(inA(QStringLiteral("out"))), {doc}));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_TRUE(lastToast().startsWith(QStringLiteral("Import failed for: doc.txt (The target folder is outside the project"))) << lastToast().toStdString();
    EXPECT_FALSE(container->read(explorerUndoManagerProvider).canUndo());

    // Whenever the cancel lands, the copy is there whole with its undo, or not at all.
    const QString pack = QDir(outside.path()).filePath(QStringLiteral("pack"));
    // 400 small files spread over seven folders, d0 to d6, so the cancel can land between files as
    // well as between folders.
    for (int i = 0; i < 400; ++i)
        touch(QDir(pack).filePath(QStringLiteral("d%1/f%2.txt").arg(i % 7).arg(i)));
    Task<void> drop = tree()->handleExternalDrop(belowRows(), {pack, doc});
    // The bar has to show at once, before the event loop turns again, so that the cancel button is
    // there from the start.
    ASSERT_TRUE(tree()->transferBar()->isVisible());
    auto* cancel = tree()->transferBar()->findChild<QPushButton*>(QStringLiteral("explorerTransferCancel"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(tree()->transferBar()->findChild<QLabel*>()->text().startsWith(QStringLiteral("Copying ")));
    cancel->click();
    runTask(std::move(drop));
    EXPECT_FALSE(tree()->transferBar()->isVisible());
    QStringList copied;
    // Counts the files that actually arrived and decides by that which of the two outcomes to
    // check, because the moment at which the cancel takes hold differs from run to run.
    QDirIterator it(inA(QStringLiteral("pack")), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        copied << it.next();
    ExplorerUndoManager& undo = container->read(explorerUndoManagerProvider);
    if (copied.isEmpty()) {
        EXPECT_FALSE(QFileInfo::exists(inA(QStringLiteral("pack"))));
        EXPECT_FALSE(QFileInfo::exists(inA(QStringLiteral("doc.txt")))) << "nothing after the cancel";
        EXPECT_FALSE(undo.canUndo());
        EXPECT_EQ(lastToast(), QStringLiteral("Copy cancelled"));
    } else {
        // A copy that was through before the cancel must be complete, all 400 files, and its undo
        // must remove the whole folder again.
        EXPECT_EQ(copied.size(), 400);
        ASSERT_TRUE(undo.canUndo());
        EXPECT_TRUE(runTask(undo.undo()).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(inA(QStringLiteral("pack"))));
    }
}
} // namespace
} // namespace tallisk
