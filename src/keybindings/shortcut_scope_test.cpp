/*
 * Tests the scope with simulated key presses on a real text field, and the dispatcher alone with
 * hand-fed signatures. Commands are not executed; the fixture records their ids in a list that the
 * tests compare. Between them the tests cover declined keys, chord progress and misses, timeout
 * and rebuild, the fallback for other controls, reloading from a file, and auto-repeat.
 */
#include "keybindings/shortcut_scope.h"

#include "app/components/app_toast.h"
#include "keybindings/test_user_rule.h"
#include "keybindings/user_keybindings.h"
#include "tests/support/async_test.h"

#include <QtGui/QKeyEvent>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::userRule;
using tallisk::test::waitUntil;

namespace {

// Member order matters: scope is declared after commands and runs, both of which it refers to, so
// it is destroyed before them.
class ShortcutScopeTest : public ::testing::Test {
protected:
    AppCommandRegistry commands;
    QStringList runs;
    std::unique_ptr<AppShortcutScope> scope;
    QLineEdit* field = nullptr;

    void SetUp() override
    {
        tallisk::test::registerBoundCommands(commands);
        scope = std::make_unique<AppShortcutScope>(
            [this](const QString& id, const std::optional<Json>& args) {
                // Records the id alone, or the id, a space and the arguments as JSON when there
                // are any.
                runs << id + (args ? QStringLiteral(" ") + toJsonText(*args) : QString());
            },
            nullptr, commands, builtinAppKeybindings());
        // Adding the field to the scope's layout makes the scope its parent, so the raw pointer is
        // valid only while the scope lives.
        field = new QLineEdit;
        scope->setContent(field);
        scope->show();
        field->setFocus();
        AppContextKeys keys;
        keys.isSignedIn = true;
        // Adds a chord for app.quit on top of the built-in bindings, which makes Ctrl+K a first
        // step in the tests below.
        scope->setInputs(keys, {userRule(0, "app.quit", "ctrl+k ctrl+c")});
    }
    // A toast may still be showing when a test ends, and must not carry over into the next one.
    void TearDown() override { AppToast::dismiss(); }
};

TEST_F(ShortcutScopeTest, KeysTheFieldDeclinesRunCommands)
{
    QTest::keyClick(field, Qt::Key_B, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClicks(field, QStringLiteral("abc "));
    // Sends text without a usable key code. It has to land in the field and run nothing.
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QStringLiteral("中"), Qt::NoModifier);
    EXPECT_EQ(runs, (QStringList{"app.toggleExplorer", "app.toggleCodingWorkspace"}));
    EXPECT_EQ(field->text(), QStringLiteral("abc 中"));
}

TEST_F(ShortcutScopeTest, ChordsShowPendingAndMissToasts)
{
    // Sending keys straight to the scope bypasses the field, which would otherwise take Ctrl+C and
    // Ctrl+X for itself.
    QWidget* target = scope.get();
    QTest::keyClick(target, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(scope->dispatcher().pressedLabel(), QStringLiteral("Ctrl+K"));
    ASSERT_TRUE(AppToast::current());
    // A bare Ctrl press between the steps must leave the chord open, or the C that follows could
    // not complete it.
    QTest::keyClick(target, Qt::Key_Control);
    QTest::keyClick(target, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(runs, QStringList{"app.quit"});
    EXPECT_FALSE(scope->dispatcher().chordPending());

    QTest::keyClick(target, Qt::Key_K, Qt::ControlModifier);
    // No binding continues Ctrl+K with Ctrl+X, so the chord ends and the run count stays at 1.
    QTest::keyClick(target, Qt::Key_X, Qt::ControlModifier);
    EXPECT_FALSE(scope->dispatcher().chordPending());
    EXPECT_EQ(runs.size(), 1);

    // A text field keeps its own copy key, even in the middle of a chord.
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(runs.size(), 1);
}

TEST_F(ShortcutScopeTest, AChordEndsSilentlyAfterFiveSecondsOrOnARebuild)
{
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(scope->dispatcher().chordPending());
    // The rule is the same as before, which shows that the rebuild itself cancels the chord, not a
    // missing binding.
    scope->setInputs(AppContextKeys{}, {userRule(0, "app.quit", "ctrl+k ctrl+c")});
    EXPECT_FALSE(scope->dispatcher().chordPending());
    // Created before the next Ctrl+K, so that the chord timer started by that key follows the
    // manual clock.
    ManualTimers timers;
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    // At 4999 ms the chord is still open; one more millisecond reaches the limit of 5000.
    timers.advanceMs(AppShortcutScope::kChordTimeoutMs - 1);
    EXPECT_TRUE(scope->dispatcher().chordPending());
    timers.advanceMs(1);
    EXPECT_TRUE(waitUntil([&] { return !scope->dispatcher().chordPending(); }));
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(runs.isEmpty());
}

TEST_F(ShortcutScopeTest, FallbackReachesTheMountedScope)
{
    // The event is handed over directly and never sent to a widget, as a control that keeps the
    // focus would do. Ctrl+Q comes from the built-in bindings, since the user rule covers only the
    // chord.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(AppKeyFallback::handle(press));
    EXPECT_EQ(runs, QStringList{"app.quit"});
    // Destroying the scope clears the mounted pointer, so the same press is now declined.
    scope.reset();
    EXPECT_FALSE(AppKeyFallback::handle(press));
}

TEST_F(ShortcutScopeTest, AChordSavedToTheFileWorksAfterTheReload)
{
    QTemporaryDir dir;
    AppUserKeybindingsStore store(dir.filePath("keybindings.json"));
    AppContextKeys keys;
    keys.isSignedIn = true;
    // Connects the store to the scope by hand, so each reload rebuilds the resolver with the rules
    // from the file.
    store.onChanged = [&](const AppUserKeybindingsState& state) { scope->setInputs(keys, state.bindings); };
    store.ensureLoaded();
    AppUserKeybindingsWatcher watcher(store);
    watcher.start();
    {
        // The inner block closes the file at its end, which flushes the text before the wait
        // begins.
        QFile f(dir.filePath("keybindings.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"([{"key": "ctrl+k ctrl+w", "command": "app.closeWindow"}])");
    }
    // One binding in the store shows that the file was picked up; pressing keys earlier would test
    // the old rules.
    ASSERT_TRUE(waitUntil([&] { return store.state().bindings.size() == 1; }, 2000));
    QTest::keyClick(scope.get(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(scope->dispatcher().pressedLabel(), QStringLiteral("Ctrl+K"));
    QTest::keyClick(scope.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(runs, QStringList{"app.closeWindow"});
}

// Drives advance() directly, without a widget or timer, so the repeat flag can be set freely for
// each step.
TEST(ShortcutDispatcher, RepeatsRunSingleKeysOnlyAndNeverGrowAChord)
{
    AppCommandRegistry commands;
    commands.registerAll({AppCommand{"app.edit.undo", "Undo", {}, {}, {}, false, false},
                          AppCommand{"app.quit", "Quit", {}, {}, {}, true, false}});
    auto r1 = AppUserKeybinding{"app.quit", parseAppKeybinding("ctrl+k ctrl+c").shortcut, {}, {}, {}, 0};
    // The leading "^" shows up in the result as bubble being true, with the id given without it.
    auto r2 = AppUserKeybinding{"^app.edit.undo", parseAppKeybinding("ctrl+z").shortcut, {}, Json(7), {}, 1};
    // The empty third argument leaves out default bindings, so just these two rules can match.
    const auto resolver = AppKeybindingResolver::build(AppContextKeys{}, {r1, r2}, {}, commands);
    AppShortcutDispatcher d;
    int changes = 0;
    d.onChordStateChanged = [&] { ++changes; };
    const QString ctrlZ = appPlainSignature(*activatorOf(QKeyEvent(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier)));
    const QString ctrlK = appPlainSignature(*activatorOf(QKeyEvent(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier)));
    const QString ctrlC = appPlainSignature(*activatorOf(QKeyEvent(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier)));
    // A held single key runs its command, and the rule's argument 7 is passed along.
    EXPECT_EQ(d.advance(ctrlZ, true, resolver), (AppDispatchOutcome{AppDispatchRun{"app.edit.undo", true, Json(7), true}}));
    // A held Ctrl+K does not open a chord; the next line shows that a fresh press does.
    EXPECT_EQ(d.advance(ctrlK, true, resolver), AppDispatchOutcome{AppDispatchIgnored{}});
    EXPECT_EQ(d.advance(ctrlK, false, resolver, QStringLiteral("Ctrl+K")), AppDispatchOutcome{AppDispatchPending{"Ctrl+K"}});
    EXPECT_EQ(d.advance(ctrlK, true, resolver), AppDispatchOutcome{AppDispatchIgnored{}});
    // Ctrl+C would complete the chord, but a repeat may not, so the chord stays open for the next
    // check.
    EXPECT_EQ(d.advance(ctrlC, true, resolver), AppDispatchOutcome{AppDispatchIgnored{}});
    // Ctrl+Z has a binding of its own, yet within a chord it counts only as the next step and
    // therefore misses.
    EXPECT_EQ(d.advance(ctrlZ, false, resolver, QStringLiteral("Ctrl+Z")),
              AppDispatchOutcome{AppDispatchMiss{"(Ctrl+K, Ctrl+Z) is not a command"}});
    // One change for the opened chord and one for the miss that cleared it. The earlier Ctrl+Z run
    // adds none, because there was nothing to reset.
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(activatorOf(QKeyEvent(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier)));
    EXPECT_EQ(formatAppActivatorLabel(*activatorOf(QKeyEvent(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier))),
              QStringLiteral("Shift+Tab"));
    // With the keypad flag, plus is named as the keypad key and not as the shifted equal key.
    EXPECT_EQ(formatAppActivatorLabel(*activatorOf(QKeyEvent(QEvent::KeyPress, Qt::Key_Plus, Qt::KeypadModifier | Qt::ControlModifier))),
              QStringLiteral("Ctrl+Numpad +"));
}

} // namespace
