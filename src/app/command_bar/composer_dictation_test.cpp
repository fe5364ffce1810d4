/*
 * Drives a dictation session against a real text editor and a scripted recognizer, then drives the
 * hold gesture with synthetic mouse events. The recognizer's results go through the session into
 * the edit host, and the tests read back the text, caret, session phase and toast. Starting,
 * stopping and cancelling are tasks run to completion, while endings the session reaches by itself
 * are waited for on the event loop. Every test builds its own window, so no text or session
 * carries over.
 */
#include "app/command_bar/composer_dictation.h"

#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "tests/support/async_test.h"

#include <QtTest/QTest>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// A composer box as the user sees it: the text and the caret or selection in it.
struct EditHost : ComposerTextHost {
    // The parent widget owns the editor, so the host may only be used while its window is alive.
    QPlainTextEdit* edit;
    int keyboardReturns = 0;
    explicit EditHost(QWidget* parent) : edit(new QPlainTextEdit(parent)) { edit->show(); }

    // Start and end come back in ascending order, so the direction in which a selection was made
    // is not part of the value.
    ComposerValue composerValue() const override
    {
        const QTextCursor c = edit->textCursor();
        return {edit->toPlainText(), c.selectionStart(), c.selectionEnd()};
    }
    // setPlainText() resets the cursor, so the selection has to be set after the text. Both ends
    // are clamped to the new text: 1..9 on "abcd" becomes 1..4.
    void setComposerValue(const ComposerValue& v) override
    {
        edit->setPlainText(v.text);
        QTextCursor c = edit->textCursor();
        c.setPosition(std::clamp(v.selectionStart, 0, int(v.text.size())));
        c.setPosition(std::clamp(v.selectionEnd, 0, int(v.text.size())), QTextCursor::KeepAnchor);
        edit->setTextCursor(c);
    }
    QWidget* composerWidget() const override { return edit; }
    void returnToKeyboard() override { ++keyboardReturns; }
    void select(int start, int end)
    {
        QTextCursor c = edit->textCursor();
        c.setPosition(start);
        c.setPosition(end, QTextCursor::KeepAnchor);
        edit->setTextCursor(c);
    }
};

// Member order matters here. The window comes first because it owns the editor, and the session
// comes last because it refers to the host, the language and the backend. Destruction runs the
// other way round, so the session goes before everything it uses.
struct DictationFixture {
    std::unique_ptr<QWidget> win = test::makeWindow();
    SystemSpeechDictationBackend backend{std::make_unique<ScriptedSpeechRecognizer>()};
    // The cast holds only because the backend was built with a ScriptedSpeechRecognizer on the
    // line above; change both together.
    ScriptedSpeechRecognizer& recognizer = static_cast<ScriptedSpeechRecognizer&>(backend.recognizer());
    EditHost host{win.get()};
    std::optional<QString> language = QStringLiteral("Deutsch");
    // The language is read through a callback, so a test can change the member after construction
    // and a later read sees the new value.
    ComposerDictation dictation{host, [this] { return language; }, backend};

    // The caret stays at position 0 after this, which the tests that select nothing depend on.
    DictationFixture() { host.edit->setPlainText("abcd"); }
    QString toast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }
};

TEST(ComposerDictation, TranscriptReplacesTheSelectionOrInsertsAtTheCaret)
{
    struct Row {
        int start, end;
        const char* expected;
        int caret;
    };
    // With the caret at 2, "ab" + "xyz" + "cd" leaves the caret at 2 + 3 = 5. With 1..3 selected,
    // "bc" is replaced, giving "a" + "xyz" + "d" and the caret at 1 + 3 = 4.
    for (const Row& r : {Row{2, 2, "abxyzcd", 5}, Row{1, 3, "axyzd", 4}}) {
        DictationFixture f;
        f.host.select(r.start, r.end);
        runTask(f.dictation.startDictation());
        EXPECT_TRUE(f.dictation.isRecording());
        EXPECT_TRUE(f.dictation.recordingStartedAt());
        EXPECT_EQ(f.recognizer.lastOptions.localeId, "de-DE");
        f.recognizer.emitResult("xy", false);
        // Each result is the whole transcript so far, so it replaces "xy" instead of being added
        // after it; appending would give "xyxyz".
        f.recognizer.emitResult("xyz", false);
        EXPECT_EQ(f.host.edit->toPlainText(), r.expected);
        EXPECT_EQ(f.host.edit->textCursor().position(), r.caret);
        EXPECT_FALSE(f.host.edit->textCursor().hasSelection());
        runTask(f.dictation.stopDictation());
        EXPECT_FALSE(f.dictation.isRecording());
        EXPECT_EQ(f.host.edit->toPlainText(), r.expected);
        EXPECT_EQ(f.host.keyboardReturns, 1);
    }
}

TEST(ComposerDictation, EmptyResultOrCancelledHoldPutsTheEarlierTextBack)
{
    DictationFixture f;
    f.host.select(1, 3);
    runTask(f.dictation.startDictation());
    f.recognizer.emitResult("xy", false);
    // An empty result takes back what the session wrote, selection included, but does not end the
    // session: the next result is still accepted.
    f.recognizer.emitResult("", false);
    EXPECT_EQ(f.host.composerValue(), (ComposerValue{"abcd", 1, 3}));

    f.recognizer.emitResult("hallo", false);
    // Cancelling restores the value from before the session started, not the one before the latest
    // result.
    runTask(f.dictation.cancelDictation());
    EXPECT_EQ(f.host.composerValue(), (ComposerValue{"abcd", 1, 3}));
    EXPECT_EQ(f.dictation.phase(), DictationPhase::idle);
}

TEST(ComposerDictation, TypingWinsOverLaterResults)
{
    DictationFixture f;
    f.host.select(4, 4);
    runTask(f.dictation.startDictation());
    f.recognizer.emitResult(" eins", false);
    // The key lands after " eins", so the editor no longer holds what the session last wrote. The
    // next result must not overwrite the "z", and the session ends without a call to stop.
    QTest::keyClick(f.host.edit, Qt::Key_Z);
    f.recognizer.emitResult(" eins zwei", false);
    ASSERT_TRUE(waitUntil([&] { return f.dictation.phase() == DictationPhase::idle; }));
    EXPECT_EQ(f.host.edit->toPlainText(), "abcd einsz");
    // A result that arrives after the session is idle must leave the text alone.
    f.recognizer.emitResult(" drei", false);
    EXPECT_EQ(f.host.edit->toPlainText(), "abcd einsz");
}

TEST(ComposerDictation, InvalidationKeepsWrittenText)
{
    DictationFixture f;
    runTask(f.dictation.startDictation());
    f.recognizer.emitResult("gesagt", false);
    // Unlike cancelling, invalidating leaves the transcript in the editor. The session reaches
    // idle later, hence the wait.
    f.dictation.invalidateDictation();
    ASSERT_TRUE(waitUntil([&] { return f.dictation.phase() == DictationPhase::idle; }));
    EXPECT_EQ(f.host.edit->toPlainText(), "gesagtabcd"); // the caret was at the start
    EXPECT_TRUE(f.toast().isEmpty() || !f.toast().startsWith("No speech"));
}

TEST(ComposerDictation, SilenceAndFailuresAreExplained)
{
    DictationFixture f;
    runTask(f.dictation.startDictation());
    runTask(f.dictation.stopDictation());
    EXPECT_EQ(f.toast(), "No speech detected. Check the system default microphone and input volume.");
    // Clears the first message, so that the next check cannot read a leftover toast.
    AppToast::dismiss();

    runTask(f.dictation.startDictation());
    // An error ends the session by itself; no stop call is needed to get back to idle.
    f.recognizer.emitError("error_permission");
    ASSERT_TRUE(waitUntil([&] { return f.dictation.phase() == DictationPhase::idle; }));
    EXPECT_EQ(f.toast(), "Microphone permission denied. Check the system privacy settings.");
    ASSERT_TRUE(AppToast::current()->hasAction());
    QTest::mouseClick(AppToast::current()->actionButton(), Qt::LeftButton);
    auto* dialog = f.win->findChild<QDialog*>("voice-input-failed");
    ASSERT_NE(dialog, nullptr);
    QStringList texts;
    for (auto* l : dialog->findChildren<QLabel*>())
        texts << l->text();
    // The whole list is compared, so both the order of the labels and any additional label matter.
    EXPECT_EQ(texts, (QStringList{"Voice input failed", "Microphone permission denied. Check the system privacy settings."}));
    dialog->findChild<QPushButton*>()->click();
    EXPECT_FALSE(dialog->isVisible());
    AppToast::dismiss();
}

TEST(ComposerDictation, LocaleFollowsTheAiLanguage)
{
    EXPECT_EQ(dictationLocaleIdFor(QStringLiteral("中文")), "zh-CN");
    EXPECT_EQ(dictationLocaleIdFor(QStringLiteral("한국어")), "ko-KR");
    EXPECT_EQ(dictationLocaleIdFor(QStringLiteral("Español")), "es-ES");
    // An unknown language name and no language at all both fall back to the application's default
    // locale.
    EXPECT_EQ(dictationLocaleIdFor(QStringLiteral("Klingon")), QLocale().bcp47Name());
    EXPECT_EQ(dictationLocaleIdFor(std::nullopt), QLocale().bcp47Name());
}

// sendEvent() delivers before it returns, so direct effects can be checked at once, while timers
// need the event loop to run. `buttons` is the state after the event: a release of the only button
// passes NoButton.
void sendMouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, at, w->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

TEST(HoldToDictateRegion, OnlyAStillPrimaryHoldStartsDictation)
{
    auto win = test::makeWindow();
    auto* box = new QWidget(win.get());
    box->resize(300, 80);
    box->show();
    int starts = 0, ends = 0, cancels = 0;
    auto* region = new HoldToDictateRegion(box, [&] { ++starts; }, [&] { ++ends; }, [&] { ++cancels; });
    const QPoint p(20, 20);

    // A 400 ms press is a tap.
    sendMouse(box, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    QTest::qWait(400);
    sendMouse(box, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    // Together with the press this makes 600 ms, so a hold timer that survived the release would
    // have fired by now.
    QTest::qWait(200);
    EXPECT_EQ(starts, 0);

    // Moving 19 px before the hold fires forgets the press.
    sendMouse(box, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    sendMouse(box, QEvent::MouseMove, p + QPoint(19, 0), Qt::NoButton, Qt::LeftButton);
    QTest::qWait(600);
    sendMouse(box, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(starts, 0);

    // The secondary button never starts.
    sendMouse(box, QEvent::MouseButtonPress, p, Qt::RightButton, Qt::RightButton);
    QTest::qWait(600);
    sendMouse(box, QEvent::MouseButtonRelease, p, Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(starts, 0);

    // 18 px still holds; once holding, moving anywhere keeps it; release ends.
    sendMouse(box, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    sendMouse(box, QEvent::MouseMove, p + QPoint(18, 0), Qt::NoButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return starts == 1; }, 1500));
    // This reaches (270, 80), just below the 80 px high box, so leaving the box does not end a
    // hold either.
    sendMouse(box, QEvent::MouseMove, p + QPoint(250, 60), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(region->isHolding());
    sendMouse(box, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(ends, 1);

    // Disabling during a hold cancels it once the current event is done.
    sendMouse(box, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return starts == 2; }, 1500));
    region->setEnabled(false);
    // The cancel callback must not run inside setEnabled(); it arrives only when the event loop
    // turns.
    EXPECT_EQ(cancels, 0);
    ASSERT_TRUE(waitUntil([&] { return cancels == 1; }));
    // A cancelled hold does not also count as ended: the 1 is from the hold before.
    EXPECT_EQ(ends, 1);
}

} // namespace
} // namespace tallisk
