/*
 * Drives the menu bar in a real window with synthesized events and checks its state, its drawn
 * texts and the effects that commands record. MenuBarScreenTest mounts the window chrome around a
 * text field and takes it down again. Mouse events are sent straight to the widget under a point,
 * while most keys go through the window, so focus and shortcut handling take part. Menu state
 * mostly changes at once, but commands, window states and rebuilt trees may arrive later, hence
 * the waitUntil calls. MenuWalkTest compares snapshots of what pressing a row did and what its
 * shortcut did.
 */
#include "app/menu/app_window_menu_bar.h"

#include "app/components/test_drawn_text.h"
#include "app/components/test_english_words.h"
#include "app/components/test_shown_texts.h"
#include "app/menu/app_menu_bar_mode.h"
#include "app/menu/app_menu_host.h"
#include "app/state/app_language.h"
#include "test_paths.h"
#include "keybindings/app_commands.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/shortcut.h"
#include "keybindings/shortcut_dispatcher.h"
#include "keybindings/shortcut_scope.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::DrawnText;
using tallisk::test::drawnTexts;
using tallisk::test::waitUntil;

namespace {

// Records what the commands would do to the rest of the application.
class RecordingEnvironment : public AppCommandEnvironment {
public:
    // Kept in order and with repeats, so comparing the whole list also catches a command that ran
    // twice.
    QStringList calls;
    void startNewChat(const AppCommandInvocation&) override { calls << QStringLiteral("newChat"); }
    Task<void> toggleCodingWorkspace(const AppCommandInvocation&) override
    {
        calls << QStringLiteral("toggleCodingWorkspace");
        co_return;
    }
    Task<void> toggleExplorerHidden(const AppCommandInvocation&) override
    {
        calls << QStringLiteral("toggleExplorer");
        co_return;
    }
};

// Takes a position in root's coordinates and delivers it to the child found there, or to root
// itself where no child lies. sendEvent is synchronous, so the handler has finished when this
// returns.
void mouse(QWidget* root, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton)
{
    // Looked up anew for each event, because a press may show or hide a layer. The release of a
    // click can therefore reach another widget than its press did.
    QWidget* target = root->childAt(pos.toPoint());
    if (!target)
        target = root;
    const QPointF local = target->mapFrom(root, pos.toPoint());
    // Follows Qt's convention: a released button is no longer among the held ones, and a move
    // names no button. Moves sent from here therefore count as hovering and cannot start a window
    // drag.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : button;
    QMouseEvent e(type, local, target->mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                  Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

void click(QWidget* root, QPointF pos, Qt::MouseButton button = Qt::LeftButton)
{
    mouse(root, QEvent::MouseButtonPress, pos, button);
    mouse(root, QEvent::MouseButtonRelease, pos, button);
}

QStringList texts(QWidget* w)
{
    QStringList out;
    for (const DrawnText& t : drawnTexts(w))
        out << t.text;
    return out;
}

// Matching by prefix also finds a label whose end was cut off. The first match is returned.
std::optional<DrawnText> textStartingWith(QWidget* w, const QString& prefix)
{
    for (const DrawnText& t : drawnTexts(w))
        if (t.text.startsWith(prefix))
            return t;
    return std::nullopt;
}

void menuScreenshot(QWidget* w, const QString& name)
{
    // One folder per platform: offscreen in the suite, xcb under Xvfb.
    const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/screenshots/menus/")) + QGuiApplication::platformName();
    // mkpath also succeeds when the folder is already there, so repeated runs overwrite their
    // pictures.
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name);
}

class MenuBarScreenTest : public ::testing::Test {
protected:
    // The application is given a plain pointer to this store. As the first member it is destroyed
    // last, after the window and the container.
    InMemoryPreferenceStore prefs;
    std::shared_ptr<RecordingEnvironment> env = std::make_shared<RecordingEnvironment>();
    std::unique_ptr<StateContainer> container;
    std::unique_ptr<QWidget> window;
    // This and the field belong to the window's widget tree; unmount() clears both pointers before
    // the window goes.
    AppWindowMenuBar* bar = nullptr;
    QLineEdit* field = nullptr;

    void SetUp() override
    {
        // The store has to be in place before the next call, which initialises the menu
        // preferences from it.
        setAppPreferences(&prefs);
        initializeAppMenuPreferences();
        registerAppCommandsAndKeybindings();
        setAppCommandEnvironment(env);
    }
    void TearDown() override
    {
        // The window goes first, while the environment and the preferences are still installed.
        // Afterwards the globals are cleared so that nothing keeps pointing into this fixture.
        unmount();
        setAppCommandEnvironment(nullptr);
        setAppPreferences(nullptr);
    }

    // Call unmount() before mounting a second time: assigning a new container here would otherwise
    // destroy the old one while the previous window still exists.
    void mount(int width = 900, bool signedIn = true, bool workspace = false, int height = 520)
    {
        container = std::make_unique<StateContainer>();
        AppContextKeyInputs inputs;
        inputs.isSignedIn = signedIn;
        inputs.codingPanelOpen = workspace;
        // Set before the chrome is built, so that the first menus already reflect the sign-in and
        // workspace flags.
        container->read(appContextKeysProvider).setInputs(inputs);
        window = std::make_unique<QWidget>();
        window->resize(width, height);
        field = new QLineEdit(QStringLiteral("hello"));
        QWidget* host = buildAppMenuChrome(*container, window.get(), field);
        EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(host);
        window->show();
        window->activateWindow();
        // Key events sent to the window reach the focus widget only when the window is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        bar = host->findChild<AppWindowMenuBar*>();
        ASSERT_TRUE(bar);
        // The tests start from a focused field, so that they can tell whether closing a menu gives
        // the focus back.
        field->setFocus();
        ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    }
    // Widgets are destroyed before the container they were built with is disposed. Calling it
    // twice does no harm, which matters to tests that restart the window and then reach TearDown.
    void unmount()
    {
        bar = nullptr;
        field = nullptr;
        window.reset();
        if (container)
            container->dispose();
        container.reset();
    }
    // Keys sent to the window take Qt's normal route through shortcuts and focus; sending them to
    // a chosen widget would skip that.
    QWindow* handle() const { return window->windowHandle(); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(handle(), k, mods); }
    // Press and release with nothing in between, which is what opens or closes the menus.
    void altTap() { key(Qt::Key_Alt); }
    // Covers the labels that fit. In a narrow window the list is shorter than the tree, as the
    // rest sits behind the overflow item.
    QStringList topLabels() const
    {
        QStringList out;
        for (int i = 0; i < bar->fittedCount(); ++i)
            out << bar->nodes()[i].submenu()->label;
        return out;
    }
    // The row of a level whose label is text.
    int rowNamed(int level, const QString& text) const
    {
        // A null rectangle from rowRect marks the end of the level, so the loop needs no row
        // count. The text's centre must lie inside the row; the same word drawn in the bar or in
        // another panel does not count. Separators take a row number too.
        for (int row = 0;; ++row) {
            const QRectF r = bar->rowRect(level, row);
            if (r.isNull())
                return -1;
            for (const DrawnText& t : drawnTexts(bar))
                if (t.text == text && r.contains(t.box.center()))
                    return row;
        }
    }
};

} // namespace

// A session with the pointer: open File, slide to View, open its submenu by hovering and press a
// row.
TEST_F(MenuBarScreenTest, TheFramelessWindowShowsItsMenusWithShortcuts)
{
    mount();
    EXPECT_EQ(topLabels(), QStringList({"File", "Edit", "View", "Go", "Window", "Help"}));
    // The labels are drawn left to right inside their boxes, from x = 4, 30 px high.
    QList<qreal> xs;
    for (const QString& label : topLabels()) {
        const auto drawn = textStartingWith(bar->barFocus(), label);
        ASSERT_TRUE(drawn) << label.toStdString();
        xs << drawn->box.left();
    }
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
    EXPECT_EQ(bar->topLabelRect(0).left(), 4);
    EXPECT_EQ(bar->barHeight(), AppWindowMenuBar::kBarHeight);
    // Button 2 is the close button, flush with the window's right edge.
    EXPECT_EQ(bar->captionButtonRect(2).right(), window->width());

    click(bar, bar->topLabelRect(0).center());
    ASSERT_EQ(bar->state().openIndex, 0);
    const QRectF panel = bar->panelRect(0);
    // The panel hangs from its label: same left edge, directly below the bar.
    EXPECT_EQ(panel.left(), bar->topLabelRect(0).left());
    EXPECT_EQ(panel.top(), AppWindowMenuBar::kBarHeight);
    EXPECT_GE(panel.width(), 160);
    const QStringList drawn = texts(bar);
    EXPECT_TRUE(drawn.contains(QStringLiteral("New Conversation")));
    EXPECT_TRUE(drawn.contains(QStringLiteral("Ctrl+N")));
    EXPECT_TRUE(drawn.contains(QStringLiteral("Quit Tallisk")));
    // The shortcut is drawn inside the panel, right of its label.
    const auto label = textStartingWith(bar, QStringLiteral("New Conversation"));
    const auto shortcut = textStartingWith(bar, QStringLiteral("Ctrl+N"));
    ASSERT_TRUE(label && shortcut);
    EXPECT_GT(shortcut->box.left(), label->box.right());
    EXPECT_LE(shortcut->box.right(), panel.right());
    menuScreenshot(window.get(), QStringLiteral("menu-file.png"));

    // Another label under the pointer opens its menu at once; pressing the open one closes it.
    mouse(bar, QEvent::MouseMove, bar->topLabelRect(2).center());
    // Index 2 is View. The switch needs no press, because a menu was already open, and a pointer
    // move must not turn on the keyboard selection.
    EXPECT_EQ(bar->state().openIndex, 2);
    EXPECT_FALSE(bar->state().keyboardSelection);
    const int appearance = rowNamed(0, QStringLiteral("Appearance"));
    ASSERT_GE(appearance, 0);
    mouse(bar, QEvent::MouseMove, bar->rowRect(0, appearance).center());
    EXPECT_EQ(bar->openLevelCount(), 1); // not before the hover delay
    EXPECT_TRUE(waitUntil([&] { return bar->openLevelCount() == 2; }));
    EXPECT_TRUE(texts(bar).contains(QStringLiteral("Ctrl+B")));
    menuScreenshot(window.get(), QStringLiteral("menu-view-appearance.png"));

    // Pressing a command row runs it once the menus are gone.
    click(bar, bar->rowRect(0, 0).center());
    EXPECT_FALSE(bar->state().openIndex);
    // The menus close within the click, but the command arrives later and has to be waited for.
    EXPECT_TRUE(waitUntil([&] { return env->calls == QStringList{"toggleCodingWorkspace"}; }));
    EXPECT_TRUE(field->hasFocus());
}

// Selected indices count separators, although the arrows skip them; the expected numbers below
// follow from the File rows.
TEST_F(MenuBarScreenTest, AltTapArrowsAndEscapeNavigate)
{
    mount();
    altTap();
    // Entering by keyboard selects the first row at once and moves the focus from the field to the
    // bar.
    ASSERT_EQ(bar->state().openIndex, 0);
    EXPECT_EQ(bar->state().selectedIndex, 0);
    EXPECT_TRUE(bar->barFocus()->hasFocus());
    EXPECT_TRUE(bar->state().mnemonicsActive);
    menuScreenshot(window.get(), QStringLiteral("menu-alt-tap.png"));

    // File: New Conversation, separator, Settings, separator, Close Editor, Close Window, Quit.
    key(Qt::Key_Down);
    EXPECT_EQ(bar->state().selectedIndex, 2);
    // The first Up goes from 2 back to 0 over the separator, the second wraps to the last row.
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    EXPECT_EQ(bar->state().selectedIndex, 6); // wrapped
    key(Qt::Key_Home);
    EXPECT_EQ(bar->state().selectedIndex, 0);
    key(Qt::Key_End);
    EXPECT_EQ(bar->state().selectedIndex, 6);

    key(Qt::Key_Right);
    EXPECT_EQ(bar->state().openIndex, 1);
    EXPECT_EQ(bar->state().selectedIndex, 0);
    // From Edit at 1 the first Left reaches File at 0, the second wraps to the sixth menu.
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    EXPECT_EQ(bar->state().openIndex, 5); // wrapped to Help

    key(Qt::Key_Escape);
    EXPECT_FALSE(bar->state().openIndex);
    EXPECT_TRUE(field->hasFocus());

    // Alt with a mnemonic, then a plain letter opens a submenu; Escape steps back one level.
    key(Qt::Key_V, Qt::AltModifier);
    ASSERT_EQ(bar->state().openIndex, 2);
    // A plain letter works here because Alt+V entered by keyboard; it picks Appearance, which
    // opens as level 2.
    key(Qt::Key_A);
    EXPECT_EQ(bar->state().submenuPath.size(), 1);
    EXPECT_EQ(bar->openLevelCount(), 2);
    key(Qt::Key_Escape);
    EXPECT_TRUE(bar->state().submenuPath.isEmpty());
    EXPECT_EQ(bar->state().openIndex, 2);

    // A second Alt tap closes and gives the focus back.
    altTap();
    EXPECT_FALSE(bar->state().openIndex);
    EXPECT_TRUE(field->hasFocus());

    // Alt released after another modifier opens nothing.
    QTest::keyPress(handle(), Qt::Key_Alt);
    // The Shift click falls between Alt's press and release, so the release no longer counts as a
    // lone tap. altHeld must be cleared all the same, or the bar would go on believing Alt is
    // down.
    QTest::keyClick(handle(), Qt::Key_Shift, Qt::AltModifier | Qt::ShiftModifier);
    QTest::keyRelease(handle(), Qt::Key_Alt);
    EXPECT_FALSE(bar->state().openIndex);
    EXPECT_FALSE(bar->state().altHeld);
}

// The same letter is tried twice, first after a mouse opening and then after Alt+E, so the way in
// is the only difference.
TEST_F(MenuBarScreenTest, LettersActOnlyAfterKeyboardEntryAndRunAfterTheFocusReturns)
{
    mount();
    click(bar, bar->topLabelRect(1).center());
    ASSERT_EQ(bar->state().openIndex, 1);
    key(Qt::Key_A);
    EXPECT_EQ(bar->state().openIndex, 1); // a mouse opening takes no letters
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));

    // Starts without a selection, so the selected text checked below can come only from the Select
    // All row.
    field->deselect();
    key(Qt::Key_E, Qt::AltModifier);
    ASSERT_EQ(bar->state().openIndex, 1);
    key(Qt::Key_A); // Select All
    EXPECT_FALSE(bar->state().openIndex);
    // Select All acts on the field, so it has to run after the focus has left the bar. The menu
    // closes first and the selection follows a little later.
    EXPECT_TRUE(waitUntil([&] { return field->selectedText() == QStringLiteral("hello"); }));
    EXPECT_TRUE(field->hasFocus());
}

TEST_F(MenuBarScreenTest, ANarrowWindowMovesMenusBehindTheOverflowItem)
{
    // At 330 px the caption buttons leave too little room for six labels.
    mount(330);
    ASSERT_LT(bar->fittedCount(), 6);
    EXPECT_FALSE(bar->state().overflowNodes.empty());
    EXPECT_TRUE(texts(bar->barFocus()).contains(QStringLiteral("\u22EF")));
    EXPECT_LE(bar->overflowButtonRect().right(), window->width() - AppWindowMenuBar::kCaptionButtonsWidth);

    // Help is the last menu and no longer fits. Its mnemonic therefore opens the overflow menu
    // with Help already expanded, which makes two levels and puts the selection on Help's first
    // row.
    key(Qt::Key_H, Qt::AltModifier);
    ASSERT_EQ(bar->state().openIndex, AppWindowMenuBar::kOverflowIndex);
    EXPECT_EQ(bar->openLevelCount(), 2);
    EXPECT_EQ(bar->state().selectedIndex, 0);
    EXPECT_EQ(bar->panelRect(0).left(), bar->overflowButtonRect().left());
    // Panels stay 2 px inside the window.
    EXPECT_LE(bar->panelRect(1).right(), window->width() - 2);
    EXPECT_GE(bar->panelRect(1).left(), 2);
    menuScreenshot(window.get(), QStringLiteral("menu-overflow.png"));

    // Escape leaves the expanded submenu; the arrows walk the fitted menus with the overflow
    // menu last.
    key(Qt::Key_Escape);
    EXPECT_TRUE(bar->state().submenuPath.isEmpty());
    EXPECT_EQ(bar->state().openIndex, AppWindowMenuBar::kOverflowIndex);
    // In arrow order the overflow item comes right after the last fitted label, so Left lands on
    // fittedCount() - 1 and Right returns.
    key(Qt::Key_Left);
    EXPECT_EQ(bar->state().openIndex, bar->fittedCount() - 1);
    key(Qt::Key_Right);
    ASSERT_EQ(bar->state().openIndex, AppWindowMenuBar::kOverflowIndex);
    // At 1000 px the six labels fit again. The overflow item disappears, and the menu that hung
    // from it has to close.
    window->resize(1000, 520);
    EXPECT_TRUE(waitUntil([&] { return !bar->state().openIndex; }));
    EXPECT_EQ(bar->fittedCount(), 6);
}

TEST_F(MenuBarScreenTest, LongTitlesAreElidedInsideThePanel)
{
    mount();
    // 115 characters before shortening, far more than a panel row can show.
    const QString title = QStringLiteral("A conversation about ") + QString(90, QLatin1Char('x')) + QStringLiteral(" end");
    container->read(recentMenuConversationsProvider).set({{QStringLiteral("c1"), truncateMenuTitleMiddle(title)}});
    // The File rows listed in the navigation test number seven, so an eighth child shows that the
    // tree was rebuilt with the recent conversations.
    ASSERT_TRUE(waitUntil([&] { return bar->nodes()[0].submenu()->children.size() > 7; }));
    key(Qt::Key_F, Qt::AltModifier);
    key(Qt::Key_R);
    ASSERT_EQ(bar->openLevelCount(), 2);
    EXPECT_EQ(bar->panelRect(1).width(), 420);
    const auto row = textStartingWith(bar, QStringLiteral("A conversation about"));
    ASSERT_TRUE(row);
    // U+2026 is the ellipsis; a row ending in it was cut on the right to fit the panel.
    EXPECT_TRUE(row->text.endsWith(QChar(0x2026)));
    EXPECT_LE(row->box.right(), bar->panelRect(1).right());
    menuScreenshot(window.get(), QStringLiteral("menu-recent-elided.png"));

    // Enter runs the conversation with its id.
    key(Qt::Key_Return);
    EXPECT_FALSE(bar->state().openIndex);
}

// Window state changes go through the window system and finish later, so each step waits for the
// state before the next click.
TEST_F(MenuBarScreenTest, CaptionButtonsMinimiseMaximiseRestoreAndClose)
{
    mount();
    EXPECT_EQ(bar->captionButtonLabel(1), QStringLiteral("Maximize"));
    click(bar, bar->captionButtonRect(1).center());
    ASSERT_TRUE(waitUntil([&] { return window->isMaximized(); }));
    // The label follows the window state in a step of its own, hence the second wait.
    EXPECT_TRUE(waitUntil([&] { return bar->captionButtonLabel(1) == QStringLiteral("Restore"); }));
    click(bar, bar->captionButtonRect(1).center());
    ASSERT_TRUE(waitUntil([&] { return !window->isMaximized(); }));
    EXPECT_EQ(bar->captionButtonLabel(1), QStringLiteral("Maximize"));

    // A double click on the drag area maximises too.
    const QPointF drag = bar->dragAreaRect().center();
    // Qt reports a double click as press, release, double click, release; there is no second press
    // event.
    mouse(bar, QEvent::MouseButtonPress, drag);
    mouse(bar, QEvent::MouseButtonRelease, drag);
    mouse(bar, QEvent::MouseButtonDblClick, drag);
    mouse(bar, QEvent::MouseButtonRelease, drag);
    EXPECT_TRUE(waitUntil([&] { return window->isMaximized(); }));
    menuScreenshot(window.get(), QStringLiteral("title-bar-maximized.png"));

    click(bar, bar->captionButtonRect(0).center());
    EXPECT_TRUE(waitUntil([&] { return window->isMinimized(); }));
    // The window was just minimised and has to be shown again before its close button can be
    // clicked.
    window->showNormal();
    click(bar, bar->captionButtonRect(2).center());
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
}

// Uses a JSON file instead of the fixture's memory store, so that a second store object can read
// what the first one wrote.
TEST_F(MenuBarScreenTest, AutoHideModeSurvivesARestart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("preferences.json"));
    auto disk = std::make_unique<JsonFilePreferenceStore>(file);
    // Both stores are declared ahead of the guard below. Locals are destroyed in reverse order, so
    // its deleter puts the fixture's store back while these still exist. shared_ptr runs a custom
    // deleter for a null pointer too.
    std::unique_ptr<JsonFilePreferenceStore> reopened;
    // Back to the fixture's store before these go, however the test ends.
    const std::shared_ptr<void> restore(nullptr, [this](void*) { setAppPreferences(&prefs); });
    setAppPreferences(disk.get());
    // An unknown stored mode must not break the start; the bar comes up with its labels shown.
    disk->setString(QString::fromLatin1(AppMenuBarModeStore::kKey), QStringLiteral("bogus"));
    AppMenuBarModeStore::ensureInitialized();
    mount();
    EXPECT_TRUE(bar->labelsShown());

    click(bar, bar->dragAreaRect().center(), Qt::RightButton);
    ASSERT_TRUE(bar->state().contextMenuPosition);
    EXPECT_TRUE(texts(bar).contains(QStringLiteral("Menu Bar")));
    EXPECT_TRUE(texts(bar).contains(QStringLiteral("Layout Controls")));
    menuScreenshot(window.get(), QStringLiteral("title-bar-context-menu.png"));
    const QRectF box = bar->contextMenuRect();
    // 5 px of padding plus half of a 24 px row hits the middle of the first row.
    click(bar, QPointF(box.center().x(), box.top() + 5 + 12)); // "Menu Bar"
    EXPECT_FALSE(bar->state().contextMenuPosition);
    ASSERT_TRUE(waitUntil([&] { return !bar->labelsShown(); }));
    // The drag area and the caption buttons stay.
    EXPECT_EQ(bar->barHeight(), AppWindowMenuBar::kBarHeight);

    // The restart: the mode this process holds is forgotten and the file is read afresh.
    unmount();
    // Switched to the fixture's store before the mode is reset. With the file still installed, the
    // update below would write visible over the autoHide that the test wants to find there.
    setAppPreferences(&prefs);
    test::runTask(AppMenuBarModeStore::update(AppMenuBarMode::visible));
    // The first store is gone before the file is opened again, so the value read next comes from
    // the disk.
    disk.reset();
    reopened = std::make_unique<JsonFilePreferenceStore>(file);
    EXPECT_EQ(reopened->getString(QString::fromLatin1(AppMenuBarModeStore::kKey)), QStringLiteral("autoHide"));
    setAppPreferences(reopened.get());
    // Reads the mode again, now from the reopened store; the window mounted next must start with
    // hidden labels.
    initializeAppMenuPreferences();
    mount();
    EXPECT_FALSE(bar->labelsShown());
    EXPECT_FALSE(container->read(appContextKeysProvider).value().menuBarVisible);
    // In this mode the Alt tap reveals the labels together with the first menu, and Escape hides
    // them again along with it.
    altTap();
    EXPECT_TRUE(bar->labelsShown());
    EXPECT_EQ(bar->state().openIndex, 0);
    menuScreenshot(window.get(), QStringLiteral("menu-auto-hide-revealed.png"));
    key(Qt::Key_Escape);
    EXPECT_FALSE(bar->labelsShown());
    EXPECT_TRUE(field->hasFocus());
}

// Unlike auto-hide, which keeps the row, full screen takes the bar's height down to 0.
TEST_F(MenuBarScreenTest, FullScreenHidesTheBarUntilAnAltTap)
{
    mount();
    window->showFullScreen();
    ASSERT_TRUE(waitUntil([&] { return bar->state().fullScreen; }));
    EXPECT_EQ(bar->barHeight(), 0);
    altTap();
    EXPECT_EQ(bar->barHeight(), AppWindowMenuBar::kBarHeight);
    EXPECT_TRUE(bar->labelsShown());
    // The revealed bar shows labels but no caption buttons while the window is full screen.
    EXPECT_FALSE(bar->captionButtonsShown());
    key(Qt::Key_Escape);
    EXPECT_EQ(bar->barHeight(), 0);
}

TEST_F(MenuBarScreenTest, LayoutControlsFollowTheWorkspaceAndTheirCommands)
{
    mount(900, true, true);
    const auto rects = bar->layoutControlRects();
    ASSERT_EQ(rects.size(), 2);
    // The controls end 4 px to the left of the caption buttons.
    EXPECT_EQ(rects[1].right(), window->width() - AppWindowMenuBar::kCaptionButtonsWidth - 4);
    click(bar, rects[0].center());
    EXPECT_TRUE(waitUntil([&] { return env->calls == QStringList{"toggleExplorer"}; }));

    // The setting hides them and is stored.
    click(bar, bar->dragAreaRect().center(), Qt::RightButton);
    const QRectF box = bar->contextMenuRect();
    // Padding, one full row and half of the next: 41 px below the top lies the middle of "Layout
    // Controls".
    click(bar, QPointF(box.center().x(), box.top() + 5 + 24 + 12));
    ASSERT_TRUE(waitUntil([&] { return bar->layoutControlRects().isEmpty(); }));
    EXPECT_EQ(prefs.getBool(QString::fromLatin1(AppTitleBarSettingsStore::kKey)), std::optional<bool>(false));

    // Disabled commands make faded buttons that ignore presses.
    unmount();
    // Loads the setting again from the store, which shows that the switch was saved and not just
    // held in memory.
    AppTitleBarSettingsStore::ensureInitialized();
    EXPECT_FALSE(AppTitleBarSettingsStore::settings().showLayoutControls);
    // Written straight into the store and then loaded, because the controls must be visible for
    // the disabled case.
    prefs.setBool(QString::fromLatin1(AppTitleBarSettingsStore::kKey), true);
    AppTitleBarSettingsStore::ensureInitialized();
    env->calls.clear();
    // Same workspace but signed out: the buttons are still laid out, while their commands are
    // disabled.
    mount(900, false, true);
    ASSERT_EQ(bar->layoutControlRects().size(), 2);
    click(bar, bar->layoutControlRects()[0].center());
    // There is no event to wait for when nothing should happen, so a command that wrongly ran gets
    // 20 ms to show up.
    QTest::qWait(20);
    EXPECT_TRUE(env->calls.isEmpty());
}

TEST_F(MenuBarScreenTest, LosingTheWindowOrAChangedTreeClosesTheMenus)
{
    mount();
    altTap();
    ASSERT_TRUE(bar->state().openIndex);
    // Sent by hand, so the test needs no second window to take the activation away.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(window.get(), &deactivate);
    EXPECT_FALSE(bar->state().openIndex);
    EXPECT_FALSE(bar->state().altHeld);

    click(bar, bar->topLabelRect(0).center());
    ASSERT_TRUE(bar->state().openIndex);
    bar->setNodes(bar->nodes());
    EXPECT_TRUE(bar->state().openIndex); // an equal tree keeps them open
    // Works on a copy, since the bar compares the new tree with the one it holds. Dropping the
    // last menu closes File too, although File itself did not change.
    MenuNodes changed = bar->nodes();
    changed.pop_back();
    bar->setNodes(changed);
    EXPECT_FALSE(bar->state().openIndex);
}

TEST_F(MenuBarScreenTest, APanelTallerThanTheWindowScrollsToTheSelection)
{
    // At 150 px height the Edit panel cannot show its rows at once and has to scroll.
    mount(900, true, false, 150);
    key(Qt::Key_E, Qt::AltModifier);
    ASSERT_EQ(bar->state().openIndex, 1);
    // Measured once and reused below: scrolling moves the rows, while the panel stays where it is.
    const QRectF panel = bar->panelRect(0);
    EXPECT_LE(panel.bottom(), window->height() - 2);
    key(Qt::Key_End);
    const int last = *bar->state().selectedIndex;
    // End selects the row at once, but scrolling it into view may take longer. Both edges are
    // checked, so a half-visible row does not pass.
    EXPECT_TRUE(waitUntil([&] {
        const QRectF row = bar->rowRect(0, last);
        return row.bottom() <= panel.bottom() && row.top() >= panel.top();
    }));
    menuScreenshot(window.get(), QStringLiteral("menu-scrolled.png"));
    key(Qt::Key_Home);
    EXPECT_TRUE(waitUntil([&] { return bar->rowRect(0, 0).top() >= panel.top(); }));
}

TEST_F(MenuBarScreenTest, PaintedControlsAreVisibleToAssistiveTechnology)
{
    mount();
    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(bar->barFocus());
    ASSERT_TRUE(strip);
    // Six labels followed by three caption buttons. No layout controls are counted, as the
    // workspace is closed; that makes child 7 the second caption button.
    ASSERT_EQ(strip->childCount(), 6 + 3);
    EXPECT_EQ(strip->child(0)->text(QAccessible::Name), QStringLiteral("File"));
    EXPECT_EQ(strip->child(0)->role(), QAccessible::Button);
    EXPECT_FALSE(strip->child(0)->state().expanded);
    EXPECT_EQ(strip->child(7)->text(QAccessible::Name), QStringLiteral("Maximize"));

    key(Qt::Key_V, Qt::AltModifier);
    EXPECT_TRUE(strip->child(2)->state().expanded);
    // The popup layer is found as the child under the panel's centre, so the menu has to be open
    // first.
    QAccessibleInterface* popup = QAccessible::queryAccessibleInterface(bar->childAt(bar->panelRect(0).center().toPoint()));
    ASSERT_TRUE(popup);
    QStringList names;
    for (int i = 0; i < popup->childCount(); ++i)
        names << popup->child(i)->text(QAccessible::Name);
    EXPECT_TRUE(names.contains(QStringLiteral("Menu Bar")));
    const int menuBar = int(names.indexOf(QStringLiteral("Menu Bar")));
    EXPECT_TRUE(popup->child(menuBar)->state().checkable);
    EXPECT_TRUE(popup->child(menuBar)->state().checked);
    // Separators are exposed as children too, which keeps child numbers equal to row numbers.
    EXPECT_EQ(popup->child(1)->role(), QAccessible::Separator);
    key(Qt::Key_Escape);
}

TEST_F(MenuBarScreenTest, SwitchedToChineseTheBarAndItsMenusAreTranslatedAndKeepTheirLetters)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    // Set explicitly, so that the first labels do not depend on the language the store came up
    // with.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // The locale is shared by the whole process. The guard resets it even when an assertion leaves
    // the test early, so later tests still find English texts.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    mount();
    ASSERT_EQ(topLabels(), QStringList({"File", "Edit", "View", "Go", "Window", "Help"}));

    // The shown bar follows the switch.
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    const QStringList chinese{QString::fromUtf8("文件"), QString::fromUtf8("编辑"), QString::fromUtf8("查看"),
                              QString::fromUtf8("转到"), QString::fromUtf8("窗口"), QString::fromUtf8("帮助")};
    // The tree is rebuilt some time after the switch, with the window still open; the labels read
    // so far are printed if it does not happen.
    ASSERT_TRUE(waitUntil([&] { return topLabels() == chinese; })) << topLabels().join(u' ').toStdString();
    const QStringList bar0 = texts(bar->barFocus());
    for (const QString& label : chinese)
        EXPECT_TRUE(bar0.contains(label)) << label.toStdString();
    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(bar->barFocus());
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->child(0)->text(QAccessible::Name), QString::fromUtf8("文件"));
    EXPECT_EQ(strip->child(7)->text(QAccessible::Name), QString::fromUtf8("最大化"));

    // The letters of the English titles still open the menus and pick their rows.
    key(Qt::Key_F, Qt::AltModifier);
    ASSERT_EQ(bar->state().openIndex, 0);
    // Han and Latin text are drawn as separate runs: read the rows as lines.
    const QStringList file = test::drawnText(bar).split(u'\n');
    // Label and shortcut stand together without a space, because a line joins the runs drawn in
    // one row.
    for (const char* row : {"新建对话Ctrl+N", "设置…Ctrl+,", "关闭编辑器Ctrl+W", "关闭窗口Ctrl+Shift+W", "退出 TalliskCtrl+Q"})
        EXPECT_TRUE(file.contains(QString::fromUtf8(row))) << row << " in " << file.join(u'|').toStdString();
    EXPECT_FALSE(file.join(u'|').contains(QStringLiteral("New Conversation")));
    menuScreenshot(window.get(), QStringLiteral("menu-file-zh.png"));
    key(Qt::Key_Escape);
    key(Qt::Key_V, Qt::AltModifier);
    ASSERT_EQ(bar->state().openIndex, 2);
    key(Qt::Key_A);
    ASSERT_TRUE(waitUntil([&] { return bar->openLevelCount() == 2; }));
    const QStringList appearance = texts(bar);
    EXPECT_TRUE(appearance.contains(QString::fromUtf8("外观"))) << appearance.join(u'|').toStdString();
    EXPECT_TRUE(appearance.contains(QString::fromUtf8("资源管理器")));
    // The first Escape closes the submenu, the second the menu.
    key(Qt::Key_Escape);
    key(Qt::Key_Escape);

    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_TRUE(waitUntil([&] { return topLabels() == QStringList({"File", "Edit", "View", "Go", "Window", "Help"}); }));
}

TEST_F(MenuBarScreenTest, ShortcutsRunTheirCommandsFromTheContentAndWhileAMenuIsOpen)
{
    // The workspace is open here, so its commands are available to the shortcuts.
    mount(900, true, true);
    key(Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return env->calls == QStringList{"toggleExplorer"}; }));
    // From here on the bar holds the focus, so the second shortcut has to get past the menu's own
    // key handling.
    altTap();
    ASSERT_TRUE(bar->state().openIndex);
    key(Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitUntil([&] { return env->calls == QStringList({"toggleExplorer", "toggleCodingWorkspace"}); }));
    EXPECT_TRUE(bar->state().openIndex); // the key was not the menu's
}

namespace {

// Every effect a command can have on the rest of the application, named.
class EveryEffectEnvironment : public AppCommandEnvironment {
public:
    // Entries carry the arguments where they matter, as in "openConversation c1", so the right
    // command with a wrong argument gives a different line.
    QStringList calls;
    void startNewChat(const AppCommandInvocation&) override { calls << QStringLiteral("newChat"); }
    void openConversation(const AppCommandInvocation&, const QString& id) override { calls << QStringLiteral("openConversation ") + id; }
    void closeActiveEditor(const AppCommandInvocation&) override { calls << QStringLiteral("closeActiveEditor"); }
    void quit() override { calls << QStringLiteral("quit"); }
    void openSettingsRoute(const AppCommandInvocation&, const QString&, const QString& path) override { calls << QStringLiteral("open ") + path; }
    Task<void> checkForUpdates(const AppCommandInvocation&) override { calls << QStringLiteral("checkForUpdates"); co_return; }
    void installUpdate(const AppCommandInvocation&) override { calls << QStringLiteral("installUpdate"); }
    Task<void> exportDiagnosticLogs(const AppCommandInvocation&) override { calls << QStringLiteral("exportDiagnostics"); co_return; }
    Task<void> toggleCodingWorkspace(const AppCommandInvocation&) override { calls << QStringLiteral("toggleCodingWorkspace"); co_return; }
    Task<void> toggleExplorerHidden(const AppCommandInvocation&) override { calls << QStringLiteral("toggleExplorer"); co_return; }
    Task<void> toggleChatHidden(const AppCommandInvocation&) override { calls << QStringLiteral("toggleChat"); co_return; }
    Task<void> setBreadcrumbsEnabled(const AppCommandInvocation&, bool enabled) override
    {
        calls << QStringLiteral("breadcrumbs %1").arg(enabled);
        co_return;
    }
    void navigateEditor(const AppCommandInvocation&, AppEditorNavigation to) override { calls << QStringLiteral("navigate %1").arg(int(to)); }
    Task<void> pickFileToOpen(const AppCommandInvocation&) override { calls << QStringLiteral("pickFile"); co_return; }
    Task<void> findInFiles(const AppCommandInvocation&) override { calls << QStringLiteral("findInFiles"); co_return; }
    void showBrowserDownloads(const AppCommandInvocation&) override { calls << QStringLiteral("downloads"); }
    void showBrowserDataCleanup(const AppCommandInvocation&) override { calls << QStringLiteral("clearBrowsingData"); }
};

// The Qt key a logical key of the keyboard layer stands for.
std::optional<Qt::Key> qtKeyOf(AppLogicalKey key)
{
    // Found by search: a key event is built for each candidate and given to appLogicalKeyOf until
    // the result matches. That uses the keyboard layer's own mapping instead of a second table to
    // maintain. The candidates are printable ASCII, where Qt's codes equal the upper-case
    // characters, and then the named keys up to F35.
    QList<int> candidates;
    for (int k = 0x20; k < 0x7f; ++k)
        candidates << k;
    for (int k = Qt::Key_Escape; k <= Qt::Key_F35; ++k)
        candidates << k;
    for (int k : std::as_const(candidates)) {
        const QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        if (appLogicalKeyOf(e) == key)
            return Qt::Key(k);
    }
    return std::nullopt;
}

class MenuWalkTest : public MenuBarScreenTest {
protected:
    std::shared_ptr<EveryEffectEnvironment> effects = std::make_shared<EveryEffectEnvironment>();
    // One disposer for each target registered in SetUp. The handlers capture this fixture, so they
    // must be removed before it goes.
    std::vector<AppCommandTargets::Disposer> targets;

    void SetUp() override
    {
        // The base registers the commands that the loop below reads from the registry. It also
        // installs its own environment, which the next line replaces.
        MenuBarScreenTest::SetUp();
        setAppCommandEnvironment(effects);
        // The views a command hands its work to, for every command of the registry.
        QStringList ids{QStringLiteral("app.quickOpen.activeEditor"), QStringLiteral("breadcrumbs.focus"),
                        QStringLiteral("breadcrumbs.focusAndSelect")};
        // Each command is registered under its plain id and with the .activeEditor suffix, so work
        // handed to either target is recorded.
        for (const AppCommand& c : AppCommandRegistry::instance().all())
            ids << c.id << c.id + QStringLiteral(".activeEditor");
        for (const QString& id : std::as_const(ids))
            targets.push_back(AppCommandTargets::instance().registerTarget(id, [this, id](std::optional<Json>) -> Task<void> {
                effects->calls << QStringLiteral("view ") + id;
                co_return;
            }));
    }
    void TearDown() override
    {
        // Runs ahead of the base class, while the handlers' fixture and window still exist.
        for (const auto& dispose : targets)
            dispose();
        MenuBarScreenTest::TearDown();
    }

    // What a press left behind: the calls, the window, the text field and the clipboard.
    QStringList effect() const
    {
        // A list of lines in a fixed order, so two presses can be compared as a whole and a
        // difference can be printed.
        QStringList out = effects->calls;
        if (window) {
            out << QStringLiteral("window %1%2%3%4")
                       .arg(window->isVisible())
                       .arg(window->isMinimized())
                       .arg(window->isMaximized())
                       .arg(window->isFullScreen());
            // What Cut, Copy and Paste make of the selection shows in the text and the clipboard;
            // Select All's own work is the whole text selected.
            if (field)
                out << QStringLiteral("field %1 %2").arg(field->text()).arg(field->selectedText() == field->text());
        }
        out << QStringLiteral("clipboard ") + QGuiApplication::clipboard()->text();
        // The mode is included because the Menu Bar row changes nothing else in this list. The
        // container exists whenever bar is set.
        if (bar)
            out << QStringLiteral("bar %1").arg(int(container->read(appMenuBarModeProvider).value()));
        return out;
    }
    // A fresh window whose field holds a typed, half-undone text with a selection, so that every
    // edit command has something to act on.
    QStringList fresh()
    {
        unmount();
        // Cleared after the old window is gone, so calls made while it closes do not count for the
        // next item.
        effects->calls.clear();
        // The bar shows, whatever the last press made of it.
        test::runTask(AppMenuBarModeStore::update(AppMenuBarMode::visible));
        // Differs from the selected text, so Copy and Cut change the clipboard and Paste changes
        // the field.
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        mount(1200, true, true, 700);
        // The breadcrumbs are on, so that focusing them is one step.
        AppContextKeyInputs inputs;
        // mount() has no parameter for the breadcrumbs. setInputs takes the whole set, so the two
        // flags it had already set are repeated.
        inputs.isSignedIn = true;
        inputs.codingPanelOpen = true;
        inputs.breadcrumbsEnabled = true;
        container->read(appContextKeysProvider).setInputs(inputs);
        // setText starts a new undo history. Typing gives "hello12", moving the cursor away and
        // back ends that undo step, and more typing gives "hello1234". The undo takes back just
        // "34", leaving something to undo and something to redo. With "hello" selected, the
        // clipboard commands have work as well.
        field->setText(QStringLiteral("hello"));
        field->end(false);
        QTest::keyClicks(field, QStringLiteral("12"));
        field->home(false);
        field->end(false);
        QTest::keyClicks(field, QStringLiteral("34"));
        field->undo();
        field->setSelection(0, 5);
        return effect();
    }
};

} // namespace

// Every command row of the menus, from the bar's own tree, pressed with the pointer and then by
// its shortcut in a fresh window, in both languages: the row does something, its shortcut does the
// same, and on a Chinese screen its label reads in Chinese.
TEST_F(MenuWalkTest, EveryMenuItemActsAndItsShortcutDoesTheSame)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // Findings are collected instead of failing on the first one, so a single run lists them for
    // both languages.
    std::string found;
    for (const char* language : {I18n::english, I18n::chinese}) {
    I18n::setLocale(QString::fromLatin1(language));
    const bool chinese = language == std::string_view(I18n::chinese);
    fresh();
    struct Item {
        QList<int> path; // the top index, then the rows of the submenus opened on the way
        MenuCommandNode node;
    };
    // Holds copies of the nodes, because fresh() destroys the bar they come from.
    std::vector<Item> items;
    // Gathers the enabled commands with the way to reach them. It is a std::function because the
    // lambda calls itself.
    std::function<void(const std::vector<MenuNode>&, QList<int>)> collect = [&](const std::vector<MenuNode>& nodes, QList<int> path) {
        int row = 0;
        for (const MenuNode& n : nodes) {
            // Hidden commands are skipped before the counter moves: of three nodes with the middle
            // one hidden, the others get rows 0 and 1. Separators and disabled commands do take a
            // number, which keeps the path in step with rowRect.
            if (const MenuCommandNode* c = n.command(); c && c->hidden)
                continue;
            QList<int> here = path;
            here << row++;
            if (const MenuCommandNode* c = n.command(); c && c->enabled)
                items.push_back({here, *c});
            else if (const MenuSubmenuNode* s = n.submenu())
                collect(s->children, here);
        }
    };
    for (int top = 0; top < int(bar->nodes().size()); ++top)
        if (const MenuSubmenuNode* s = bar->nodes()[top].submenu())
            collect(s->children, {top});
    // Without this an empty tree would let the test pass with nothing pressed.
    ASSERT_GT(items.size(), 10u);

    for (const Item& item : items) {
        const std::string name = std::string(language) + " " + item.node.commandId.toStdString() + " (" + item.node.label.toStdString() + ")";
        if (chinese)
            for (const QString& wrong : test::englishWordsOnChineseScreen({item.node.label}, {QStringLiteral("Tallisk")}))
                found += "\n  " + name + ": English on a Chinese menu: " + wrong.toStdString();
        // A new window for each item keeps an earlier command from influencing this one, and gives
        // the snapshot to compare with.
        const QStringList before = fresh();
        // The path starts with an index into the whole tree, so the labels must fit without
        // overflow; fresh() makes the window 1200 px wide for that.
        click(bar, bar->topLabelRect(item.path[0]).center());
        // For the path {2, 3, 1} level 0 hovers row 3 and waits until two levels are open, then
        // level 1 clicks row 1. The last entry is the command, those before it are submenus.
        for (int level = 0; level + 1 < item.path.size(); ++level) {
            const QRectF row = bar->rowRect(level, item.path[level + 1]);
            if (row.isNull()) {
                found += "\n  " + name + ": no row to press";
                break;
            }
            if (level + 2 < item.path.size()) {
                mouse(bar, QEvent::MouseMove, row.center());
                waitUntil([&] { return bar->openLevelCount() == level + 2; });
            } else {
                click(bar, row.center());
            }
        }
        // Ends as soon as anything changes; events still queued are then processed, so a second
        // effect of the same command gets into the snapshot.
        waitUntil([&] { return effect() != before; }, 2000);
        QCoreApplication::processEvents();
        const QStringList pressed = effect();
        if (pressed == before) {
            found += "\n  " + name + ": pressing it did nothing";
            continue;
        }
        if (!item.node.shortcut)
            continue;
        // Back to the same starting state, or the shortcut would act on what the press left
        // behind.
        fresh();
        const AppShortcut shortcut = resolveAppShortcut(*item.node.shortcut);
        // A single shortcut becomes a list of one, so that it and a chord go through the same
        // loop.
        const QList<AppKeyCombination> chords = std::holds_alternative<AppSingleShortcut>(shortcut)
                                                    ? QList<AppKeyCombination>{std::get<AppSingleShortcut>(shortcut).activator}
                                                    : std::get<AppChordShortcut>(shortcut).chords;
        for (const AppKeyCombination& c : chords) {
            const std::optional<Qt::Key> k = qtKeyOf(c.key);
            if (!k) {
                found += "\n  " + name + ": a key the walk cannot press";
                break;
            }
            Qt::KeyboardModifiers mods;
            mods.setFlag(Qt::ControlModifier, c.control);
            mods.setFlag(Qt::ShiftModifier, c.shift);
            mods.setFlag(Qt::AltModifier, c.alt);
            mods.setFlag(Qt::MetaModifier, c.meta);
            // A real keyboard gives no letter to type with Ctrl or Cmd held.
            const QString text = c.control || c.meta ? QString() : QTest::keyToAscii(*k) ? QString(QChar(QTest::keyToAscii(*k))) : QString();
            // This call takes the text separately from the key, so a combination with Ctrl or Meta
            // can be sent without any.
            QTest::sendKeyEvent(QTest::Click, handle(), *k, text, mods);
        }
        // Waits for the same result as the press gave. The comparison is repeated after pending
        // events, which catches an extra effect that arrives late.
        waitUntil([&] { return effect() == pressed; }, 2000);
        QCoreApplication::processEvents();
        if (effect() != pressed)
            found += "\n  " + name + ": its shortcut did " + effect().join(u',').toStdString() + " where the row did "
                + pressed.join(u',').toStdString();
    }
    }
    EXPECT_TRUE(found.empty()) << "menu items that do not do what they say:" << found;
}
