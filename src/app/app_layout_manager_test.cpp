/*
 * Drives the layout manager against an in-memory window and a real layout file, comparing window
 * frame, snapshot and stored layout. The fixture gives each test its own user, container and
 * window, but the manager is static, so SetUp hands it the window and TearDown takes it back. A
 * test restores a layout first, which binds the container, then runs operations to their end with
 * runTask. The file is written later than the snapshot changes, so tests poll it through
 * waitForStored instead of reading it at once.
 */
#include "app/app_layout_manager.h"

#include "app/app_window_control.h"
#include "app/state/auth/auth_providers.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Joins position and size, so one comparison catches an error in either.
QRectF windowFrame(const InMemoryAppWindow& w)
{
    return QRectF(w.pos, w.frameSize);
}

// A test that binds further containers disposes them itself, since TearDown disposes only c.
class AppLayoutManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // appRoot is already constructed here, as members are built before SetUp runs. The reset
        // comes first so that it cannot undo the warm-up.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        AppLayoutManager::setWindow(window);
        // A fresh user per test: nothing queued by an earlier test writes into this one's file.
        static int serial = 0;
        user = QStringLiteral("layout-user-%1").arg(++serial);
        c = makeContainer(user);
    }
    void TearDown() override
    {
        // The container goes first, while the manager still has its window. The manager's pointer
        // is static and would otherwise keep this window alive after the fixture is gone.
        c->dispose();
        AppLayoutManager::setWindow(nullptr);
    }

    // Overrides the user id provider with a plain cache and then sets the id, so no sign-in is
    // needed. Containers made for the same user share one layout file, because the path depends on
    // the user alone.
    static std::unique_ptr<StateContainer> makeContainer(const QString& userId)
    {
        auto container = std::make_unique<StateContainer>();
        container->overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container->read(currentUserIdProvider).set(userId);
        return container;
    }

    QString layoutPath() const { return FileToolsSandbox::uiStatePath(user); }
    void store(const AppLayoutSnapshot& s) const
    {
        // ASSERT_TRUE needs a function returning void. On failure it leaves only this helper; the
        // test records the failure and goes on.
        ASSERT_TRUE(writeFileAtomically(layoutPath(), toJsonText(s.toJson()).toUtf8(), {.createParents = true}));
    }
    // Empty both when there is no file and when fromJson rejects its content, so a test cannot
    // tell the two apart here.
    std::optional<AppLayoutSnapshot> stored() const
    {
        const std::optional<QByteArray> bytes = readFileBytes(layoutPath());
        if (!bytes)
            return std::nullopt;
        return AppLayoutSnapshot::fromJson(parseJson(*bytes));
    }
    // Polls until the file parses and satisfies the predicate. A file that already satisfies it
    // ends the wait at once, so a predicate must name something the awaited write changes.
    bool waitForStored(const std::function<bool(const AppLayoutSnapshot&)>& pred) const
    {
        return waitUntil([&] {
            const auto s = stored();
            return s && pred(*s);
        });
    }
    // Gives the current value by reference. To compare across an operation, take a copy first, as
    // the resize test does with its before value.
    const AppLayoutSnapshot& snapshot() const { return c->read(appLayoutSnapshotProvider).value(); }

    // Declared first and therefore destroyed last, after the container and the window.
    test::TempAppRoot appRoot;
    std::shared_ptr<InMemoryAppWindow> window = std::make_shared<InMemoryAppWindow>();
    QString user;
    std::unique_ptr<StateContainer> c;
};

TEST_F(AppLayoutManagerTest, RestoreWithoutAStoredLayoutLeavesTheWindowAlone)
{
    store(AppLayoutSnapshot{}); // hasStored false counts as nothing stored
    runTask(AppLayoutManager::restoreLayout(*c));
    EXPECT_EQ(snapshot(), AppLayoutSnapshot{});
    EXPECT_TRUE(window->calls.empty());

    // The texts are blank, an array instead of an object, a string where a number belongs, and
    // broken JSON. Each has to end in the default snapshot, not in a partly filled one.
    for (const QByteArray& text : {QByteArray("  \n"), QByteArray("[1,2]"), QByteArray("{\"explorerWidth\":\"280\"}"),
                                   QByteArray("{not json")}) {
        // A new container for the same user makes the manager load the file again; restoring c a
        // second time would only reapply what it holds.
        auto other = makeContainer(user);
        ASSERT_TRUE(writeFileAtomically(layoutPath(), text));
        runTask(AppLayoutManager::restoreLayout(*other));
        EXPECT_EQ(other->read(appLayoutSnapshotProvider).value(), AppLayoutSnapshot{}) << text.constData();
        other->dispose();
    }
    EXPECT_TRUE(window->calls.empty());
}

TEST_F(AppLayoutManagerTest, RestorePlacesTheWindowOnItsStoredFrame)
{
    struct Case {
        const char* name;
        QRectF storedClose;
        QRectF expected;
    };
    // The second frame starts at 2500, past 1920 - 128 = 1792, so it is pulled back to 1920 - 800
    // = 1120. Its size fits the screen and stays.
    const Case cases[] = {
        {"on screen", QRectF(100, 100, 900, 700), QRectF(100, 100, 900, 700)},
        {"left beyond the right edge", QRectF(2500, 100, 800, 600), QRectF(1120, 100, 800, 600)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AppLayoutSnapshot s;
        s.hasStored = true;
        s.closeFrame = k.storedClose;
        store(s);
        auto container = makeContainer(user);
        runTask(AppLayoutManager::restoreLayout(*container));
        EXPECT_EQ(windowFrame(*window), k.expected);
        EXPECT_EQ(window->minimumSize, QSizeF(400, 300));
        EXPECT_EQ(container->read(lastWindowWidthProvider).value(), k.expected.width());
        // In the second case the file has to change from 2500 to 1120, which shows that the
        // corrected frame is stored as well as applied.
        EXPECT_TRUE(waitForStored([&](const AppLayoutSnapshot& got) { return got.closeFrame == k.expected; }));
        container->dispose();
    }
}

// The close frame is 500 wide and grows to 246 + 250 + 304 = 800. Its left edge stays at 50, since
// 50 + 800 still fits the screen.
TEST_F(AppLayoutManagerTest, RestoreOfAnOpenPanelWithoutOpenFrameFallsBackToTheCloseFrame)
{
    AppLayoutSnapshot s;
    s.hasStored = true;
    s.panelOpen = true;
    s.editorWidth = 900;
    s.closeFrame = QRectF(50, 60, 500, 700);
    store(s);
    runTask(AppLayoutManager::restoreLayout(*c));
    // At least the coding minimum (800 with chat and explorer), the close frame's place and height.
    EXPECT_EQ(windowFrame(*window), QRectF(50, 60, 800, 700));
    EXPECT_EQ(window->minimumSize, QSizeF(800, 400));
    EXPECT_EQ(snapshot().openFrame, QRectF(50, 60, 800, 700));
    // The divider between editor and explorer takes 4 more, leaving 492, which is two columns of
    // 246.
    EXPECT_EQ(snapshot().editorWidth, 246); // 800 - 300 chat - 4 leaves 496 for editor and explorer
    EXPECT_EQ(snapshot().explorerWidth, 246);
}

TEST_F(AppLayoutManagerTest, ASecondRestoreReappliesTheCurrentLayoutWithoutReadingTheFile)
{
    AppLayoutSnapshot s;
    s.hasStored = true;
    s.closeFrame = QRectF(100, 100, 900, 700);
    store(s);
    runTask(AppLayoutManager::restoreLayout(*c));
    // The file now differs from the snapshot, and the window is moved as well. Ending at the first
    // frame proves that the restore used the snapshot and neither the file nor the window's place.
    s.closeFrame = QRectF(10, 10, 500, 500);
    store(s);
    window->pos = QPointF(300, 300);
    runTask(AppLayoutManager::restoreLayout(*c));
    EXPECT_EQ(windowFrame(*window), QRectF(100, 100, 900, 700));
}

TEST_F(AppLayoutManagerTest, FirstOpeningFillsTheScreenAndClosingGivesTheWindowItsFrameBack)
{
    window->pos = QPointF(120, 80);
    window->frameSize = QSizeF(1200, 800);
    // Nothing is stored for this user, so the restore only binds the container and the window
    // keeps the frame set above.
    runTask(AppLayoutManager::restoreLayout(*c));
    runTask(AppLayoutManager::openCodingPanel(*c));
    EXPECT_EQ(windowFrame(*window), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(window->minimumSize, QSizeF(800, 400));
    EXPECT_TRUE(snapshot().panelOpen);
    // Editor, divider and explorer come to 976 + 4 + 300 = 1280, two thirds of the 1920 wide
    // screen.
    EXPECT_EQ(snapshot().editorWidth, 976);
    EXPECT_EQ(snapshot().explorerWidth, 300);
    EXPECT_TRUE(waitForStored([](const AppLayoutSnapshot& got) { return got.hasStored && got.panelOpen; }));

    // The panel goes away before the window shrinks, and the window is as it was before it opened.
    std::optional<QSizeF> sizeWhenClosed;
    // Records the window size at the first change that shows the panel closed. Finding the full
    // screen size there proves that the snapshot changed before the window shrank.
    QObject::connect(&c->read(appLayoutSnapshotProvider), &NotifierBase::changed, [&] {
        if (!snapshot().panelOpen && !sizeWhenClosed)
            sizeWhenClosed = window->frameSize;
    });
    runTask(AppLayoutManager::toggleCodingWorkspace(*c));
    EXPECT_EQ(sizeWhenClosed, QSizeF(1920, 1080));
    EXPECT_EQ(windowFrame(*window), QRectF(120, 80, 1200, 800));
    EXPECT_EQ(window->minimumSize, QSizeF(400, 300));
    EXPECT_TRUE(waitForStored([](const AppLayoutSnapshot& got) { return !got.panelOpen && got.closeFrame == QRectF(120, 80, 1200, 800); }));

    // Reopening uses the stored open frame.
    runTask(AppLayoutManager::openCodingPanel(*c));
    EXPECT_EQ(windowFrame(*window), QRectF(0, 0, 1920, 1080));
}

TEST_F(AppLayoutManagerTest, FirstOpeningOfAWindowThatTellsNoSizeWithoutAScreenUsesADefaultSize)
{
    window->screen.reset();
    // A default QSizeF is invalid, with -1 for width and height, so neither the window nor a
    // screen gives a size to start from.
    window->frameSize = QSizeF();
    runTask(AppLayoutManager::restoreLayout(*c));
    runTask(AppLayoutManager::openCodingPanel(*c));
    EXPECT_EQ(windowFrame(*window), QRectF(0, 0, 1440, 900));
    // The close frame gets a third of the default width, 1440 / 3 = 480, and the full height.
    EXPECT_EQ(snapshot().closeFrame, QRectF(0, 0, 480, 900));
}

TEST_F(AppLayoutManagerTest, TogglesDecideWhenTheirTurnComes)
{
    runTask(AppLayoutManager::restoreLayout(*c));
    // Both calls are made before either task is awaited. A choice made at the call could let both
    // open the panel; made in turn, the second finds it open and closes it.
    Task<void> first = AppLayoutManager::toggleCodingWorkspace(*c);
    Task<void> second = AppLayoutManager::toggleCodingWorkspace(*c);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_FALSE(snapshot().panelOpen);
    EXPECT_EQ(windowFrame(*window), QRectF(0, 0, 800, 600)) << "as it was before the first";
}

TEST_F(AppLayoutManagerTest, HidingPartsChangesTheMinimumWidthAndFitsTheWidths)
{
    runTask(AppLayoutManager::restoreLayout(*c));
    runTask(AppLayoutManager::toggleChatHidden(*c)); // panel closed: nothing
    EXPECT_FALSE(snapshot().chatHidden);

    runTask(AppLayoutManager::openCodingPanel(*c));
    runTask(AppLayoutManager::toggleChatHidden(*c));
    EXPECT_TRUE(snapshot().chatHidden);
    // Without the chat the minimum is 246 for the editor plus 250 for the explorer and its
    // divider.
    EXPECT_EQ(window->minimumSize, QSizeF(496, 400));

    // Showing the chat again on a window below the new minimum widens it and keeps its height.
    window->frameSize = QSizeF(600, 700);
    // The minimum is 496 + 304 = 800 again, so the width grows from 600 to 800. Of that, 800 - 304
    // - 4 = 492 remains, which gives each column 246.
    runTask(AppLayoutManager::toggleChatHidden(*c));
    EXPECT_FALSE(snapshot().chatHidden);
    EXPECT_EQ(window->frameSize, QSizeF(800, 700));
    EXPECT_EQ(c->read(lastWindowWidthProvider).value(), 800);
    EXPECT_EQ(snapshot().editorWidth, 246);
    EXPECT_EQ(snapshot().explorerWidth, 246);
}

// Hiding the explorer adds its 300 and the divider's 4 to the editor's 500. The coding panel
// therefore stays 804 wide through both toggles, and showing the explorer gives the editor its 500
// back.
TEST_F(AppLayoutManagerTest, TheEditorTakesTheHiddenExplorersRoom)
{
    AppLayoutSnapshot s;
    s.hasStored = true;
    s.panelOpen = true;
    s.openFrame = QRectF(0, 0, 1900, 1000);
    store(s);
    runTask(AppLayoutManager::restoreLayout(*c));
    ASSERT_EQ(snapshot().editorWidth, 500);
    runTask(AppLayoutManager::toggleExplorerHidden(*c));
    EXPECT_TRUE(snapshot().explorerHidden);
    EXPECT_EQ(snapshot().editorWidth, 804);
    EXPECT_EQ(c->read(codingPanelWidthProvider).value(), 804);
    runTask(AppLayoutManager::toggleExplorerHidden(*c));
    EXPECT_EQ(snapshot().editorWidth, 500);
    EXPECT_EQ(c->read(codingPanelWidthProvider).value(), 804);
}

TEST_F(AppLayoutManagerTest, TheUsersResizesAndMovesAreRecorded)
{
    AppLayoutSnapshot s;
    s.hasStored = true;
    s.panelOpen = true;
    s.editorWidth = 400;
    s.openFrame = QRectF(10, 20, 1300, 900);
    store(s);
    runTask(AppLayoutManager::restoreLayout(*c));
    ASSERT_EQ(c->read(lastWindowWidthProvider).value(), 1300);

    // The window loses 300. The editor gives 154 down to its minimum of 246, and the explorer can
    // give only 54 of the rest. Merely fitting the old widths into 1000 would leave 392 and 300,
    // so the expected values depend on the last width of 1300.
    window->frameSize = QSizeF(1000, 880);
    runTask(AppLayoutManager::handleWindowResize(*c));
    EXPECT_EQ(snapshot().editorWidth, 246);
    EXPECT_EQ(snapshot().explorerWidth, 246);
    EXPECT_EQ(snapshot().openFrame, QRectF(10, 20, 1000, 880));
    EXPECT_EQ(c->read(lastWindowWidthProvider).value(), 1000);

    // Panel closed without a close frame: the move takes a default size.
    auto other = makeContainer(QStringLiteral("mover"));
    runTask(AppLayoutManager::restoreLayout(*other));
    window->pos = QPointF(70, 80);
    runTask(AppLayoutManager::handleWindowMove(*other));
    EXPECT_EQ(other->read(appLayoutSnapshotProvider).value().closeFrame, QRectF(70, 80, 400, 800));
    EXPECT_TRUE(other->read(appLayoutSnapshotProvider).value().hasStored);
    // The first container is no longer bound: its recordings change nothing.
    const AppLayoutSnapshot before = snapshot();
    runTask(AppLayoutManager::handleWindowMove(*c));
    EXPECT_EQ(snapshot(), before);
    other->dispose();
}

TEST_F(AppLayoutManagerTest, ARestoreForAnotherAccountStopsAWaitingOperation)
{
    runTask(AppLayoutManager::restoreLayout(*c));
    Completer<void> screenReady;
    // Holds the operation at its question for the screen area until the completer is completed,
    // which leaves time to request the second restore.
    window->beforeScreen = [f = screenReady.future()] { return awaitShared(f); };
    Task<void> open = AppLayoutManager::openCodingPanel(*c);

    auto next = makeContainer(QStringLiteral("next-user"));
    Task<void> restore = AppLayoutManager::restoreLayout(*next);
    screenReady.complete();
    runTask(std::move(open));
    runTask(std::move(restore));
    // The new user has no stored layout, so the restore places no window either. Any call here
    // would come from the operation that should have been dropped.
    EXPECT_TRUE(window->calls.empty());
    EXPECT_FALSE(snapshot().panelOpen);

    // Disposing the bound container drops what was waiting or queued for it.
    AppLayoutManager::setWindow(window);
    Completer<void> again;
    // setWindow above made the manager forget the cached screen area, so opening asks for it again
    // and waits here.
    window->beforeScreen = [f = again.future()] { return awaitShared(f); };
    Task<void> waiting = AppLayoutManager::openCodingPanel(*next);
    // Stands in line behind the waiting operation, so the disposal meets one operation that has
    // begun and one that has not.
    Task<void> queued = AppLayoutManager::toggleCodingWorkspace(*next);
    next->dispose();
    again.complete();
    runTask(std::move(waiting));
    runTask(std::move(queued));
    EXPECT_TRUE(window->calls.empty());
}

TEST_F(AppLayoutManagerTest, ABurstOfChangesIsWrittenOnceAfterTheQuietPeriod)
{
    runTask(AppLayoutManager::restoreLayout(*c));
    for (int i = 1; i <= 10; ++i) {
        AppLayoutManager::updateCodingWidths(*c, 300 + i, 250);
        AppLayoutManager::persistCodingWidths(*c);
    }
    // No write has happened yet, although ten were requested. The file that appears later has to
    // hold the last width, 300 + 10 = 310.
    EXPECT_FALSE(QFile::exists(layoutPath()));
    EXPECT_TRUE(waitForStored([](const AppLayoutSnapshot& got) { return got.editorWidth == 310 && got.hasStored; }));

    // A write that cannot land leaves the previous file in place.
    QDir().mkpath(layoutPath() + QStringLiteral(".tmp/blocker"));
    // The directory made above occupies the layout path with .tmp appended, and this is what makes
    // the write fail.
    AppLayoutManager::updateCodingWidths(*c, 999, 250);
    AppLayoutManager::persistCodingWidths(*c);
    // Waits out the quiet period. There is no change in the file to poll for, so a fixed wait is
    // needed before checking that it stayed the same.
    tallisk::test::runTask(sleepFor(400));
    EXPECT_EQ(stored()->editorWidth, 310);
    EXPECT_EQ(snapshot().editorWidth, 999);
}

TEST_F(AppLayoutManagerTest, WindowFailuresDoNotStopTheOperation)
{
    runTask(AppLayoutManager::restoreLayout(*c));
    // Position and minimum size fail while resizing still works, so the full screen size shows
    // that the operation went on past a failed step.
    window->failing = {QStringLiteral("setPosition"), QStringLiteral("setMinimumSize")};
    window->pos = QPointF(5, 5);
    runTask(AppLayoutManager::openCodingPanel(*c));
    EXPECT_EQ(window->frameSize, QSizeF(1920, 1080));
    EXPECT_TRUE(snapshot().panelOpen);
}

TEST_F(AppLayoutManagerTest, DerivedValuesChangeOnlyWithTheirField)
{
    int editorChanges = 0;
    // Connected before the restore, so a needless change during the restore would be counted too.
    QObject::connect(&c->read(editorWidthProvider), &NotifierBase::changed, [&] { ++editorChanges; });
    runTask(AppLayoutManager::restoreLayout(*c));
    // The editor is set to the 500 it already has and only the explorer changes, so the editor's
    // notifier has to stay silent.
    AppLayoutManager::updateCodingWidths(*c, 500, 280);
    EXPECT_EQ(editorChanges, 0);
    EXPECT_EQ(c->read(explorerWidthProvider).value(), 280);
    AppLayoutManager::updateCodingWidths(*c, 520, 280);
    EXPECT_EQ(editorChanges, 1);
    // 520 for the editor, 4 for the divider and 280 for the explorer.
    EXPECT_EQ(c->read(codingPanelWidthProvider).value(), 804);
}

} // namespace
