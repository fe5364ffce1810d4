/*
 * Drives toasts on real windows and checks how long one stays, which one is current when several
 * follow each other, what its action does and what happens when its window goes away. The current
 * toast and its dismiss timer are reached through static functions, so the tests share them and
 * the fixture clears them after each test. Sliding and expiry need the event loop, so the tests
 * wait for a state with waitUntil. They hold slides in QPointers, which turn null once the widget
 * is deleted.
 */
#include "app/components/app_toast.h"
#include "app/components/test_window.h"

#include "tests/support/async_test.h"

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace tallisk {
namespace {

class AppToastTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        AppToast::dismiss();
        // No event loop runs between tests, so deletions queued by dismiss() are delivered by hand
        // here, while win still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::unique_ptr<QWidget> win = test::makeWindow();
};

TEST_F(AppToastTest, DisplayTimeFollowsActionAndDuration)
{
    struct Row {
        const char* name;
        AppToastOptions options;
        int expectedMs;
        bool button;
    };
    // A button needs both label and callback; one alone gives the plain 2200 ms. An explicit
    // duration beats both defaults, so the last row expects 900 although it has a button.
    const Row rows[] = {
        {"plain", {}, AppToast::defaultDurationMs, false},
        {"label without callback", {.actionLabel = QStringLiteral("Undo")}, AppToast::defaultDurationMs, false},
        {"callback without label", {.onAction = [] {}}, AppToast::defaultDurationMs, false},
        {"action", {.actionLabel = QStringLiteral("Undo"), .onAction = [] {}}, AppToast::actionDurationMs, true},
        {"explicit", {.durationMs = 900, .actionLabel = QStringLiteral("Undo"), .onAction = [] {}}, 900, true},
    };
    EXPECT_EQ(AppToast::defaultDurationMs, 2200);
    EXPECT_EQ(AppToast::actionDurationMs, 4500);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each pass replaces the toast of the pass before, so the timer must take the new interval
        // even though it was already running.
        AppToast::show(win.get(), QStringLiteral("Saved"), r.options);
        ASSERT_NE(AppToast::current(), nullptr);
        EXPECT_EQ(AppToast::current()->hasAction(), r.button);
        EXPECT_TRUE(AppToast::dismissTimer()->isActive());
        EXPECT_TRUE(AppToast::dismissTimer()->isSingleShot());
        EXPECT_EQ(AppToast::dismissTimer()->interval(), r.expectedMs);
    }
}

TEST_F(AppToastTest, OnlyTheNewestToastStays)
{
    // Replaced before its first frame: removed at once.
    AppToast::show(win.get(), QStringLiteral("first"));
    QPointer<AppToastSlide> first = AppToast::current();
    AppToast::show(win.get(), QStringLiteral("second"), {.type = AppToastType::error});
    // This delivers deferred deletions only and lets no animation run, so a null pointer below
    // means the first toast went without sliding out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    // Replaced once ready: it slides out and then removes itself.
    QPointer<AppToastSlide> second = AppToast::current();
    ASSERT_TRUE(test::waitUntil([&] { return second->isReady(); }));
    AppToast::success(win.get(), QStringLiteral("third"));
    // The slide-out needs the event loop, so right after the replacement the old slide still
    // exists while current() is already the new one.
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isDismissing());
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("third"));
    EXPECT_EQ(AppToast::current()->type(), AppToastType::success);
    EXPECT_TRUE(test::waitUntil([&] { return second.isNull(); }, 2000));
    EXPECT_EQ(win->findChildren<AppToastSlide*>().size(), 1);
}

TEST_F(AppToastTest, ExpiresAndActionRunsOnceThenDismisses)
{
    // The timer is active as soon as a toast is shown, so 30 ms can run out within the 220 ms
    // slide-in; the toast must still go away.
    AppToast::info(win.get(), QStringLiteral("short"), 30);
    QPointer<AppToastSlide> shortOne = AppToast::current();
    EXPECT_TRUE(test::waitUntil([&] { return shortOne.isNull(); }, 3000));
    EXPECT_EQ(AppToast::current(), nullptr);

    int runs = 0;
    AppToast::show(win.get(), QStringLiteral("Deleted"), {.actionLabel = QStringLiteral("Undo"), .onAction = [&] { ++runs; }});
    QPointer<AppToastSlide> slide = AppToast::current();
    ASSERT_TRUE(test::waitUntil([&] { return slide->isReady(); }));
    QTest::mouseClick(slide->actionButton(), Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    // The click clears current() and stops the timer at once, while the slide itself lives on
    // until it has slid out.
    EXPECT_EQ(AppToast::current(), nullptr);
    EXPECT_FALSE(AppToast::dismissTimer()->isActive());
    ASSERT_FALSE(slide.isNull());
    EXPECT_TRUE(slide->isDismissing());
    EXPECT_TRUE(test::waitUntil([&] { return slide.isNull(); }, 2000));
    EXPECT_EQ(runs, 1);

    AppToast::dismiss(); // nothing shown: nothing happens
}

TEST_F(AppToastTest, CapturedOverlayOutlivesTheScreenAndCardStaysNarrow)
{
    auto* screen = new QWidget(win.get());
    const QPointer<QWidget> overlay = AppToast::captureOverlay(screen);
    // The overlay is the window and not the screen, so the captured pointer survives this delete.
    delete screen;
    // 40 x 6 = 240 letters without a space: the text can only fit by breaking inside the word,
    // which makes this card taller than the one-word card below.
    AppToast::showOnOverlay(overlay, QString(40, QLatin1Char('w')).repeated(6));
    AppToastSlide* slide = AppToast::current();
    ASSERT_NE(slide, nullptr);
    EXPECT_EQ(slide->parentWidget(), win.get());
    EXPECT_TRUE(slide->isVisible());
    // The widget carries a 16 px shadow margin on each side of the card.
    EXPECT_LE(slide->width() - 32, 480);
    // Read before the next toast replaces this slide, because the raw pointer must not be used
    // after that.
    const int wrappedHeight = slide->height();
    AppToast::showOnOverlay(overlay, QStringLiteral("short"));
    EXPECT_GT(wrappedHeight, AppToast::current()->height());

    AppToast::show(nullptr, QStringLiteral("no overlay")); // no context: nothing shown
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("short"));
}

TEST_F(AppToastTest, WindowClosedWhileToastAnimatesIsSafe)
{
    for (const bool slidingOut : {false, true}) {
        SCOPED_TRACE(slidingOut ? "sliding out" : "sliding in");
        auto doomed = test::makeWindow(600, 400);
        AppToast::show(doomed.get(), QStringLiteral("bye"));
        QPointer<AppToastSlide> slide = AppToast::current();
        ASSERT_FALSE(slide.isNull());
        if (slidingOut) {
            ASSERT_TRUE(test::waitUntil([&] { return slide->isReady(); }));
            // A toast on another window makes the doomed one slide out, so it is no longer current
            // when its window is destroyed.
            AppToast::show(win.get(), QStringLiteral("next"));
            ASSERT_TRUE(slide->isDismissing());
        }
        // The slide is a child of the window and is deleted with it, so the pointer is null at
        // once, without the event loop.
        doomed.reset();
        EXPECT_TRUE(slide.isNull());
        // Let both animations and the dismiss timer run their course.
        bool elapsed = false;
        QTimer::singleShot(AppToast::slideOutMs + AppToast::slideInMs, [&] { elapsed = true; });
        ASSERT_TRUE(test::waitUntil([&] { return elapsed; }));
        AppToast::dismiss();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    AppToast::info(win.get(), QStringLiteral("still works"));
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->parentWidget(), win.get());
}

} // namespace
} // namespace tallisk
