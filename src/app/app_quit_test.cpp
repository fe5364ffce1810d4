/*
 * Tests the close button and the tray menu on a real window, with preferences kept in memory and a
 * quit action that only counts its calls. The fixture installs the close behaviour before each
 * test; a test then closes the window and looks at the window, the dialog, the store and the
 * count. Tests that expect the question call withNavigator first, since without a page the window
 * is hidden unasked. Where a dialog is involved they wait for it, or for handling() to turn false,
 * because the answer is processed by a coroutine.
 */
#include "app/app_quit.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"
#include "app/router/app_router.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMenu>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

class CloseBehaviourTest : public ::testing::Test {
protected:
    InMemoryPreferenceStore prefs;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<AppRouter> router;
    int quits = 0;
    // What the store held at the moment the quit action ran, which shows whether the choice was
    // written before it.
    std::optional<QString> storedAtQuit;
    // The question and its answers are read in the default language, Chinese.
    std::shared_ptr<void> chinese;

    void SetUp() override
    {
        // The store has to be in place before a close, which reads the behaviour from it.
        setAppPreferences(&prefs);
        chinese = test::chineseUntilDone();
        window = test::makeWindow(900, 700);
        installDesktopCloseBehavior(window.get(), [this] {
            ++quits;
            storedAtQuit = prefs.getString(QString::fromLatin1(CloseBehaviorStore::kKey));
        });
    }
    void TearDown() override
    {
        // Disposal comes first, while the window that carries the event filter still exists. The
        // deferred deletions are then run by hand, as no event loop follows, and the global
        // preferences pointer is cleared before prefs is destroyed with the fixture.
        disposeDesktopCloseBehavior();
        router.reset();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setAppPreferences(nullptr);
    }

    // A navigator with a page, as after start-up.
    void withNavigator()
    {
        RouteDef home;
        home.pattern = QStringLiteral("/");
        home.build = [](const RouteState&) { return new QWidget; };
        router = std::make_unique<AppRouter>(QList<RouteDef>{home}, nullptr);
        router->go(QStringLiteral("/"));
        // askThenAct looks for this navigator and its current page, so the route is opened before
        // the navigator is made global.
        setRootNavigator(router.get());
    }

    // Only a visible route counts, so one that is already hidden but not yet deleted is not taken
    // for an open question.
    AppDialogRoute* dialog() const
    {
        for (AppDialogRoute* r : window->findChildren<AppDialogRoute*>())
            if (r->isVisible())
                return r;
        return nullptr;
    }
    // Needs an open dialog, since the result of dialog() is used unchecked. The label must match
    // the whole text; without a match the result is null.
    AppActionButton* choice(const char* label) const
    {
        for (AppActionButton* b : dialog()->findChildren<AppActionButton*>())
            if (b->text() == QString::fromUtf8(label))
                return b;
        return nullptr;
    }
    // With a tray icon the window is hidden and without one it is minimised. Both count, so the
    // tests using this do not depend on the desktop they run on.
    bool windowGone() const { return !window->isVisible() || window->isMinimized(); }
};

TEST_F(CloseBehaviourTest, TheStoredChoiceDecidesWithoutAsking)
{
    withNavigator();
    CloseBehaviorStore::update(CloseBehavior::minimizeToTray);
    EXPECT_EQ(prefs.getString(QStringLiteral("windows_close_behavior")), QStringLiteral("minimizeToTray"));
    window->close();
    // Checked without waiting: a stored choice is carried out before close() returns.
    EXPECT_TRUE(windowGone());
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(quits, 0);
    // The tray's first entry brings it back.
    DesktopTray* tray = installedDesktopTray();
    ASSERT_NE(tray, nullptr);
    QStringList entries;
    // Separators are written as "-", so the comparison covers the order of the entries as well as
    // their texts.
    for (QAction* a : tray->menu()->actions())
        entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(entries, (QStringList{QStringLiteral("显示主窗口"), QStringLiteral("-"), QStringLiteral("退出应用")}));
    tray->triggerMenuItem(QStringLiteral("show_window"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    CloseBehaviorStore::update(CloseBehavior::quit);
    // This close only counts if the first one has reset handling(); otherwise it would be dropped
    // and quits would stay 0.
    window->close();
    EXPECT_EQ(quits, 1);
    tray->triggerMenuItem(QStringLiteral("quit_app"));
    EXPECT_EQ(quits, 2) << "the tray's quit entry runs the quit action";
}

TEST_F(CloseBehaviourTest, AskingOpensOneDialogWhoseRememberedChoiceIsStoredFirst)
{
    withNavigator();
    window->close();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 2000));
    EXPECT_TRUE(window->isVisible());
    const QString asked = test::drawnText(dialog());
    EXPECT_TRUE(asked.contains(QStringLiteral("关闭窗口"))) << asked.toStdString();
    // A second click while it is open opens nothing more.
    window->close();
    // Gives a wrongly started second dialog the chance to appear before the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->findChildren<AppDialogRoute*>().size(), 1);
    EXPECT_TRUE(installedCloseListener()->handling());

    // Dismissed: the window stays, nothing is stored.
    QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(3, 3));
    // handling() turns false only after the answer has been dealt with, so the checks below see
    // the final state.
    ASSERT_TRUE(waitUntil([&] { return !installedCloseListener()->handling(); }, 2000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(prefs.contains(QStringLiteral("windows_close_behavior")));
    EXPECT_EQ(quits, 0);

    // Quit, remembered: stored before the quit action runs.
    window->close();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 2000));
    dialog()->findChild<QCheckBox*>()->click();
    choice("退出应用")->click();
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }, 2000));
    EXPECT_EQ(storedAtQuit, QStringLiteral("quit"));
}

TEST_F(CloseBehaviourTest, WithoutATrayTheQuestionOffersToMinimiseAndDoesSo)
{
    // No notification area here (offscreen), so there is no tray for the window to go to.
    ASSERT_FALSE(installedDesktopTray() && installedDesktopTray()->icon());
    withNavigator();
    window->close();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 2000));
    const QString asked = test::drawnText(dialog());
    EXPECT_FALSE(asked.contains(QStringLiteral("托盘"))) << asked.toStdString();
    ASSERT_NE(choice("最小化"), nullptr) << asked.toStdString();
    choice("最小化")->click();
    ASSERT_TRUE(waitUntil([&] { return !installedCloseListener()->handling(); }, 2000));
    // Minimised and not hidden, since nothing in a notification area could bring a hidden window
    // back.
    EXPECT_TRUE(window->isMinimized());
    EXPECT_EQ(quits, 0);
}

// Prompts queued behind a turn are not sent by closing: the question says how many wait.
TEST_F(CloseBehaviourTest, TheQuestionNamesThePromptsThatWaitUnsent)
{
    withNavigator();
    int waiting = 0;
    // Installing again replaces the tray and listener from SetUp. The callback reads waiting when
    // the question opens, so setting it before each close is enough.
    installDesktopCloseBehavior(window.get(), [this] { ++quits; }, [&waiting] { return waiting; });
    for (int n : {0, 3}) {
        SCOPED_TRACE(n);
        waiting = n;
        window->close();
        ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 2000));
        const QString asked = test::drawnText(dialog());
        // The sentence must appear for 3 and be missing for 0, so one comparison covers both
        // rounds.
        EXPECT_EQ(asked.contains(QStringLiteral("有 3 条排队的提示尚未发送")), n == 3) << asked.toStdString();
        choice("取消")->click();
        // Also waits for the dialog to disappear; otherwise the next round could find the old one
        // and read its text.
        ASSERT_TRUE(waitUntil([&] { return !installedCloseListener()->handling() && dialog() == nullptr; }, 2000));
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(CloseBehaviourTest, ACloseBeforeThereIsAPageHidesInsteadOfAsking)
{
    // Nothing is stored, so the behaviour is ask, but without a navigator askThenAct hides the
    // window before it gets to the dialog.
    setRootNavigator(nullptr);
    window->close();
    EXPECT_TRUE(windowGone());
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(quits, 0);
}

TEST_F(CloseBehaviourTest, OnceQuittingCloseClicksAreIgnoredAndTheWindowClosesNormallyAfterDisposal)
{
    withNavigator();
    // TearDown disposes a second time, which finds both pointers null and does nothing.
    disposeDesktopCloseBehavior();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(installedDesktopTray(), nullptr);
    window->close();
    // With the filter removed, close() hides the window directly and no handler runs.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(dialog(), nullptr);
}

} // namespace
