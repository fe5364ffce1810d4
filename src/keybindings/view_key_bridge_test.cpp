#include "keybindings/view_key_bridge.h"

#include "app/components/app_toast.h"
#include "keybindings/shortcut_scope.h"
#include "keybindings/test_user_rule.h"
#include "tests/support/async_test.h"

#include <QtGui/QKeyEvent>
#include <QtTest/QSignalSpy>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineWidgets/QWebEngineView>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::userRule;
using tallisk::test::waitUntil;

namespace {

// Chromium starts its processes on the first page; a loaded CI machine may take a while.
constexpr int kPageMs = 60000;

const char* const kPage = R"html(<!doctype html>
<html><body><input id="f">
<script>var seen = []; addEventListener('keydown', function (e) { if (e.key !== 'Control') seen.push(e.key); });</script>
</body></html>)html";

// A key as the platform delivers it: with the keyboard's scan code, from which the page takes
// its KeyboardEvent code (X keycodes: the evdev code plus 8).
struct Key {
    Qt::Key key;
    quint32 scanCode;
    const char* text;
};
constexpr Key kA{Qt::Key_A, 38, "a"}, kB{Qt::Key_B, 56, "b"}, kC{Qt::Key_C, 54, "c"}, kK{Qt::Key_K, 45, "k"};
constexpr Key kX{Qt::Key_X, 53, "x"};
constexpr Key kControl{Qt::Key_Control, 37, ""};

class ViewKeyBridgeTest : public ::testing::Test {
protected:
    AppCommandRegistry commands;
    QStringList runs;
    std::unique_ptr<AppShortcutScope> scope;
    QWebEngineView* view = nullptr;

    static void SetUpTestSuite()
    {
        // Tests run as root and without a GPU.
        if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    }

    void SetUp() override
    {
        tallisk::test::registerBoundCommands(commands);
        scope = std::make_unique<AppShortcutScope>(
            [this](const QString& id, const std::optional<Json>&) { runs << id; }, nullptr, commands,
            builtinAppKeybindings());
        view = new QWebEngineView;
        scope->setContent(view);
        scope->resize(480, 320);
        scope->show();
        AppContextKeys keys;
        keys.isSignedIn = true;
        scope->setInputs(keys, {userRule(0, "app.quit", "ctrl+k ctrl+c")});

        auto* bridge = attachViewKeyBridge(view->page());
        ASSERT_EQ(attachViewKeyBridge(view->page()), bridge);
        QSignalSpy ready(bridge, &MonacoKeyBridge::pageReady);
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        view->setHtml(QString::fromLatin1(kPage));
        // Chromium's start-up blocks the event loop now and then; that is not the code under test.
        ASSERT_TRUE(waitUntil([&] { return !loaded.isEmpty() && !ready.isEmpty(); }, kPageMs, 0));
        ASSERT_TRUE(loaded.first().first().toBool());
        view->setFocus();
        eval("document.getElementById('f').focus()");
        ASSERT_TRUE(waitUntil([&] { return eval("document.activeElement.id + ':' + document.hasFocus()") == "f:true"; },
                              kPageMs, 0));
    }
    void TearDown() override { AppToast::dismiss(); }

    // Text for readable failures.
    std::string eval(const QString& script, quint32 world = QWebEngineScript::MainWorld)
    {
        auto out = std::make_shared<std::optional<QVariant>>();
        view->page()->runJavaScript(script, world, [out](const QVariant& v) { *out = v; });
        waitUntil([&] { return out->has_value(); }, kPageMs, 0);
        return out->value_or(QVariant()).toString().toStdString();
    }

    void press(const Key& k, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = view->focusProxy();
        const QString text = mods & Qt::ControlModifier ? QString() : QString::fromLatin1(k.text);
        QKeyEvent down(QEvent::KeyPress, k.key, mods, k.scanCode, 0, 0, text);
        QCoreApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, k.key, mods, k.scanCode, 0, 0, text);
        QCoreApplication::sendEvent(target, &up);
    }
    void chord(const Key& k)
    {
        QWidget* target = view->focusProxy();
        QKeyEvent ctrl(QEvent::KeyPress, kControl.key, Qt::ControlModifier, kControl.scanCode, 0, 0);
        QCoreApplication::sendEvent(target, &ctrl);
        press(k, Qt::ControlModifier);
        QKeyEvent ctrlUp(QEvent::KeyRelease, kControl.key, Qt::NoModifier, kControl.scanCode, 0, 0);
        QCoreApplication::sendEvent(target, &ctrlUp);
    }
    bool pageArmed(bool armed)
    {
        const char* want = armed ? "true" : "false";
        return waitUntil([&] { return eval("String(__qvKeyState.armed)", QWebEngineScript::ApplicationWorld) == want; },
                         kPageMs, 0);
    }
    std::string fieldText() { return eval("document.getElementById('f').value"); }
};

TEST_F(ViewKeyBridgeTest, AChordTypedIntoThePageRunsItsCommandWhileTypingStaysInTheField)
{
    for (const Key& k : {kA, kB, kC})
        press(k);
    ASSERT_TRUE(waitUntil([&] { return fieldText() == "abc"; }, kPageMs, 0));
    EXPECT_TRUE(runs.isEmpty());
    EXPECT_FALSE(scope->dispatcher().chordPending());

    chord(kK);
    ASSERT_TRUE(waitUntil([&] { return scope->dispatcher().chordPending(); }, kPageMs, 0));
    // The armed table reaches the page, so the second key is caught as well.
    ASSERT_TRUE(pageArmed(true));
    chord(kC);
    ASSERT_TRUE(waitUntil([&] { return !runs.isEmpty(); }, kPageMs, 0));
    EXPECT_EQ(runs, QStringList{"app.quit"});
    EXPECT_FALSE(scope->dispatcher().chordPending());
    // Neither chord key reached the page.
    EXPECT_EQ(fieldText(), "abc");
    EXPECT_EQ(eval("seen.join()"), "a,b,c");

    // After the chord the page is unarmed again: plain keys are the field's.
    ASSERT_TRUE(pageArmed(false));
    press(kA);
    ASSERT_TRUE(waitUntil([&] { return fieldText() == "abca"; }, kPageMs, 0));
    EXPECT_EQ(runs, QStringList{"app.quit"});
}

TEST_F(ViewKeyBridgeTest, DuringAChordAKeyThatContinuesNothingEndsItWithoutReachingThePage)
{
    chord(kK);
    ASSERT_TRUE(waitUntil([&] { return scope->dispatcher().chordPending(); }, kPageMs, 0));
    press(kX);
    ASSERT_TRUE(waitUntil([&] { return !scope->dispatcher().chordPending(); }, kPageMs, 0));
    EXPECT_TRUE(runs.isEmpty());
    EXPECT_EQ(eval("seen.join()"), "");
    // Once the unarmed table is back in the page, the next key is typed as usual.
    ASSERT_TRUE(pageArmed(false));
    press(kX);
    ASSERT_TRUE(waitUntil([&] { return fieldText() == "x"; }, kPageMs, 0));
}

TEST_F(ViewKeyBridgeTest, PageScriptsCanNeitherSeeNorDriveTheBridge)
{
    // The page's own world has no channel and no table.
    EXPECT_EQ(eval("typeof qt + ':' + typeof __qvKeyState + ':' + typeof __qvKeyChannel"),
              "undefined:undefined:undefined");
    // A forged chord start is left alone (not cancelled), so nothing is reported.
    EXPECT_EQ(eval("String(document.getElementById('f').dispatchEvent(new KeyboardEvent('keydown', "
                   "{code: 'KeyK', key: 'k', ctrlKey: true, bubbles: true, cancelable: true})))"),
              "true");
    // The same press typed for real is taken.
    chord(kK);
    ASSERT_TRUE(waitUntil([&] { return scope->dispatcher().chordPending(); }, kPageMs, 0));
}

} // namespace
