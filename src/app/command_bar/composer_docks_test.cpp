/*
 * Checks the panels that open in place of the keyboard focus, the model list among them, and the
 * full-screen editor, using real widgets driven by simulated keys and clicks. The dock tests share
 * a fixture with a text edit and a recording flag, toggle panels on it and then count what is open
 * and look at where focus and caret went. The model test follows a click through the signal to the
 * switch task and its toast. The full-screen tests hold the task returned at opening, act on the
 * page, and get the edited text as that task's result once the page closes.
 */
#include "app/command_bar/composer_docks.h"

#include "app/components/app_selection_list.h"
#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "tests/support/async_test.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

TEST(ComposerDocks, HeightAndPriceRules)
{
    // 256 is 32% of 800. The same share would give 192 at 600 and 320 at 1000, so the expected 220
    // and 300 pin a lower and an upper bound.
    EXPECT_EQ(composerDockHeight(600), 220);
    EXPECT_EQ(composerDockHeight(800), 256);
    EXPECT_EQ(composerDockHeight(1000), 300);
    // The expected values fit price / 2.5: 3 gives 1.20, 2.5 gives 1.00, and a zero price still
    // prints two decimals.
    EXPECT_EQ(modelPriceMultiplier(3), "1.20x");
    EXPECT_EQ(modelPriceMultiplier(2.5), "1.00x");
    EXPECT_EQ(modelPriceMultiplier(0), "0.00x");
}

// Member order matters: edit needs win as its parent, focus needs edit, and docks needs focus. The
// window owns the edit, so nothing here deletes it.
struct DocksFixture {
    std::unique_ptr<QWidget> win = test::makeWindow();
    QPlainTextEdit* edit = new QPlainTextEdit(win.get());
    TextEditInputFocus focus{edit};
    bool recording = false;
    // The flag is read through this at each call, so a test can set recording after construction.
    ComposerDocks docks{focus, [this] { return recording; }};

    DocksFixture()
    {
        edit->show();
        edit->setPlainText("hello world");
        edit->setFocus();
        QTextCursor c = edit->textCursor();
        // Position 5 is just after "hello", so a caret reset to the start or to the end (11) would
        // be noticed.
        c.setPosition(5);
        edit->setTextCursor(c);
    }
    int openCount() const
    {
        // Each bool adds 0 or 1, so a sum of 1 means exactly one dock is open.
        return docks.plusPanelOpen() + docks.emojiPanelOpen() + docks.modelPanelOpen() + docks.permissionPanelOpen() +
               docks.voiceMode();
    }
};

TEST(ComposerDocks, OneDockAtATimeAndTheCaretComesBack)
{
    DocksFixture f;
    int warmups = 0;
    f.docks.onEmojiOpening = [&] { ++warmups; };
    f.docks.toggleEmojiPanel();
    EXPECT_TRUE(f.docks.emojiPanelOpen());
    EXPECT_FALSE(f.edit->hasFocus());
    EXPECT_EQ(warmups, 1);
    f.docks.togglePlusPanel();
    EXPECT_TRUE(f.docks.plusPanelOpen());
    EXPECT_EQ(f.openCount(), 1);
    f.docks.toggleModelPanel();
    f.docks.openPermissionPanel();
    f.docks.toggleVoiceMode();
    EXPECT_EQ(f.openCount(), 1);
    EXPECT_TRUE(f.docks.voiceMode());

    // Voice mode is open here: the first toggle replaces it with the emoji panel, the second
    // closes that panel and gives focus back.
    f.docks.toggleEmojiPanel();
    f.docks.toggleEmojiPanel();
    EXPECT_EQ(f.openCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return f.edit->hasFocus(); }));
    QTest::qWait(10);
    EXPECT_EQ(f.edit->textCursor().position(), 5);

    f.docks.toggleModelPanel();
    f.docks.onInputBoxTap();
    EXPECT_EQ(f.openCount(), 0);

    f.docks.togglePlusPanel();
    f.docks.closePanel();
    EXPECT_EQ(f.openCount(), 0);
    // Unlike closing by a second toggle, closePanel leaves the input without focus.
    EXPECT_FALSE(f.edit->hasFocus());
}

TEST(ComposerDocks, RecordingBlocksEveryToggle)
{
    DocksFixture f;
    f.recording = true;
    f.docks.togglePlusPanel();
    f.docks.toggleEmojiPanel();
    f.docks.toggleModelPanel();
    f.docks.toggleVoiceMode();
    EXPECT_EQ(f.openCount(), 0);
}

TEST(ComposerDocks, DockChildPriority)
{
    DocksFixture f;
    EXPECT_EQ(f.docks.child(true, true), ComposerDockChild::slash);
    f.docks.toggleModelPanel();
    EXPECT_EQ(f.docks.child(true, true), ComposerDockChild::model);
    EXPECT_EQ(f.docks.height(true, true, 800), 256);
    f.docks.toggleModelPanel();
    EXPECT_EQ(f.docks.child(true, true), ComposerDockChild::slash);
    // With no panel open, the second argument decides between the slash list and nothing, and
    // nothing has height 0.
    EXPECT_EQ(f.docks.child(true, false), ComposerDockChild::none);
    EXPECT_EQ(f.docks.height(true, false, 800), 0);
    f.docks.openPermissionPanel();
    EXPECT_EQ(f.docks.child(true, true), ComposerDockChild::permission);
    // The permission panel is still open, yet a false first argument yields no child.
    EXPECT_EQ(composerDockKey(f.docks.child(false, true)), "no-panel");
}

AiModel model(const QString& id, const QString& name, double price, AiModelSource source)
{
    AiModel m;
    m.id = id;
    m.displayName = name;
    m.source = source;
    AiSubModel chat;
    chat.inputPricePerMtok = price;
    m.children = {{"chat", chat}};
    return m;
}

TEST(ComposerDocks, ModelDockListsModelsAndSwitches)
{
    auto win = test::makeWindow();
    // Declared after win, so the panel is destroyed first and leaves its parent; otherwise the
    // window would delete an object on the stack.
    ModelDockPanel panel({model("builtin:a", "Alpha", 3, AiModelSource::builtin),
                          model("custom:b", "Beta", 2.5, AiModelSource::custom)},
                         QStringLiteral("custom:b"), win.get());
    panel.resize(300, 250);
    panel.show();
    auto* alpha = panel.findChild<AppSelectionRow*>("builtin:a");
    auto* beta = panel.findChild<AppSelectionRow*>("custom:b");
    ASSERT_TRUE(alpha && beta);
    EXPECT_TRUE(beta->isSelected());
    std::optional<AiModel> picked;
    QObject::connect(&panel, &ModelDockPanel::modelSelected, [&](const AiModel& m) { picked = m; });
    QTest::mouseClick(alpha, Qt::LeftButton);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->displayName, "Alpha");

    auto ok = [](AiModel) -> Task<void> { co_return; };
    runTask(selectComposerModel(win.get(), *picked, ok));
    ASSERT_TRUE(AppToast::current());
    EXPECT_EQ(AppToast::current()->message(), "Switched to Alpha");
    auto failing = [](AiModel) -> Task<void> {
        throw std::runtime_error("offline");
        // Never reached, but it makes the lambda a coroutine: the exception is then raised through
        // the task instead of from the call that creates it.
        co_return;
    };
    runTask(selectComposerModel(win.get(), *picked, failing));
    EXPECT_EQ(AppToast::current()->message(), "Could not switch models: offline");
    AppToast::dismiss();

    ModelDockPanel empty({}, std::nullopt, win.get());
    bool shown = false;
    for (QLabel* l : empty.findChildren<QLabel*>())
        shown = shown || l->text() == "No models available";
    EXPECT_TRUE(shown);
}

TEST(FullScreenComposer, EveryWayOutHandsTheTextBack)
{
    for (int way = 0; way < 2; ++way) {
        auto win = test::makeWindow();
        auto opened = openFullScreenComposer(win.get(), "draft", "Ask anything", std::nullopt, nullptr, nullptr);
        auto* page = win->findChild<FullScreenComposerPage*>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->editor()->placeholderText(), "Ask anything");
        QTest::keyClicks(page->editor(), " more");
        // With no conversation and null callbacks, Shift+Tab must neither alter the text nor show
        // the pill.
        QTest::keyClick(page->editor(), Qt::Key_Backtab, Qt::ShiftModifier);
        if (way == 0)
            QTest::mouseClick(page->findChild<QToolButton*>("fullscreen-close"), Qt::LeftButton);
        else
            QTest::keyClick(page->editor(), Qt::Key_Escape);
        EXPECT_EQ(runTask(std::move(opened)), "draft more");
        EXPECT_FALSE(page->pillVisible());
    }
}

TEST(FullScreenComposer, ShiftTabCyclesAndShowsThePill)
{
    auto win = test::makeWindow();
    ManualTimers timers;
    PermissionMode mode = PermissionMode::defaultMode;
    auto cycle = [&]() -> Task<void> {
        // The pill must read the mode after this has run; read earlier, it would not name Accept
        // Edits.
        mode = PermissionMode::acceptEdits;
        co_return;
    };
    auto opened = openFullScreenComposer(win.get(), "x", "", QStringLiteral("c1"), cycle,
                                         [&] { return std::optional(mode); });
    auto* page = win->findChild<FullScreenComposerPage*>();
    QTest::keyClick(page->editor(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return page->pillVisible(); }));
    auto* pill = page->findChild<QLabel*>("fullscreen-permission-mode-pill");
    EXPECT_EQ(pill->text(), "Permissions: Accept Edits");
    EXPECT_EQ(page->editor()->toPlainText(), "x");
    // Checks the exact limit: still visible one millisecond short of kPillMs, hidden once that
    // last millisecond passes.
    timers.advanceMs(FullScreenComposerPage::kPillMs - 1);
    EXPECT_TRUE(page->pillVisible());
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return !page->pillVisible(); }));
    page->close();
    EXPECT_EQ(runTask(std::move(opened)), "x");
}

} // namespace
} // namespace tallisk
