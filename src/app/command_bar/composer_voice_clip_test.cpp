/*
 * Runs the hold-to-talk clip against a recorder that writes small real files into a temporary
 * folder and a clock the test moves by hand. Sent clips are collected in a list, so a test can
 * check what was handed over, how long it was and whether its file is still on disk. Failures are
 * forced through switches on the recorder and read back from the current toast, in English and in
 * Chinese.
 */
#include "app/command_bar/composer_voice_clip.h"

#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "app/state/app_language.h"
#include "tests/support/async_test.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// Writes a file at the given path on start, as a microphone would.
struct FileRecorder : AudioRecorder {
    bool permission = true;
    // When set, start() throws this text before it stores the path or writes a file.
    std::optional<QString> startError;
    // When false, stop() reports no file although start() wrote one.
    bool returnsPath = true;
    QString path;
    AudioClipFormat format;
    Task<bool> hasPermission() override { co_return permission; }
    Task<void> start(AudioClipFormat f, QString p) override
    {
        if (startError)
            throw Error(ErrorKind::generic, *startError);
        format = f;
        path = p;
        QFile file(p);
        file.open(QIODevice::WriteOnly);
        file.write("m4a");
        co_return;
    }
    Task<std::optional<QString>> stop() override
    {
        co_return returnsPath ? std::optional(path) : std::nullopt;
    }
};

// A coroutine copies its parameters into its own frame, so the task keeps the clip and the list
// pointer after the lambda that called it has returned.
Task<void> record(QList<CommandBarAudioClip>* sent, CommandBarAudioClip clip)
{
    *sent << clip;
    co_return;
}

// The order of members matters: clip takes temp.path() when it is built and refers to recorder,
// now and sent, so it comes after them and is destroyed before them.
struct VoiceClipFixture {
    std::unique_ptr<QWidget> win = test::makeWindow();
    QTemporaryDir temp;
    FileRecorder recorder;
    // A fixed start makes durations exact; a test moves this value instead of waiting.
    QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);
    QList<CommandBarAudioClip> sent;
    bool friendChat = true;
    ComposerVoiceClip clip{win.get(), recorder, [] { return false; },
                           [this]() -> std::optional<ComposerVoiceClip::Sender> {
                               if (!friendChat)
                                   return std::nullopt;
                               return [this](CommandBarAudioClip c) { return record(&sent, c); };
                           },
                           temp.path(), [this] { return now; }};
    // Empty when no toast is showing, so a comparison fails plainly instead of reading through
    // null.
    QString toast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }
};

TEST(VoiceClip, DurationAndPathRules)
{
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1000000, Qt::UTC);
    // 400 ms is zero whole seconds, raised to the minimum of 1. Below, 11 minutes are 660 s and
    // stop at 600, and 7.9 s is cut to 7, not rounded to 8.
    EXPECT_EQ(voiceClipDuration(t0, t0.addMSecs(400)), 1);
    EXPECT_EQ(voiceClipDuration(t0, t0.addSecs(11 * 60)), 600);
    EXPECT_EQ(voiceClipDuration(t0, t0.addMSecs(7900)), 7);
    EXPECT_EQ(voiceClipDuration(std::nullopt, t0), 1);
    EXPECT_EQ(voiceClipPath("/tmp", t0), "/tmp/chat_voice_1000000000.m4a");
    EXPECT_EQ(holdToTalkLabel(true, true), QStringLiteral("Sending…"));
    EXPECT_EQ(holdToTalkLabel(false, true), "Release to send");
    EXPECT_EQ(holdToTalkLabel(false, false), "Hold to talk");
}

TEST(VoiceClip, HoldRecordsAndReleaseSends)
{
    VoiceClipFixture f;
    runTask(f.clip.startVoiceRecording());
    EXPECT_TRUE(f.clip.isRecording());
    EXPECT_EQ(f.recorder.format.bitRate, 128000);
    EXPECT_EQ(f.recorder.format.sampleRate, 44100);
    // 4200 ms pass between press and release, which gives the 4 seconds expected below.
    f.now = f.now.addMSecs(4200);
    runTask(f.clip.stopAndSendVoiceRecording());
    EXPECT_FALSE(f.clip.isRecording());
    ASSERT_EQ(f.sent.size(), 1);
    EXPECT_EQ(f.sent[0].durationSeconds, 4);
    // Sending leaves the file on disk, unlike cancelling.
    EXPECT_TRUE(QFile::exists(f.sent[0].path));
}

TEST(VoiceClip, CancelDiscardsAndFailuresAreShown)
{
    VoiceClipFixture f;
    runTask(f.clip.startVoiceRecording());
    const QString path = f.recorder.path;
    runTask(f.clip.cancelVoiceRecording());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(f.sent.isEmpty());

    // A stop without a path ends before a sender is asked for, so nothing is sent even though the
    // recording ran.
    f.recorder.returnsPath = false;
    runTask(f.clip.startVoiceRecording());
    runTask(f.clip.stopAndSendVoiceRecording());
    EXPECT_TRUE(f.sent.isEmpty());

    f.recorder.permission = false;
    runTask(f.clip.startVoiceRecording());
    EXPECT_EQ(f.toast(), "Microphone permission denied");
    // Permission is given back so that the next attempt gets as far as start() and fails there.
    f.recorder.permission = true;
    f.recorder.startError = QStringLiteral("device busy");
    runTask(f.clip.startVoiceRecording());
    EXPECT_EQ(f.toast(), "Could not start recording: device busy");
    EXPECT_FALSE(f.clip.isRecording());
    // The current toast is shared by the whole program, so it is cleared before another test can
    // read it.
    AppToast::dismiss();
}

// The recorder's own reasons are drawn from the catalog; a backend's reason shows as it came.
TEST(VoiceClip, InChineseTheRecordersReasonsComeFromTheCatalog)
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr runs its deleter even for a null pointer, so the locale returns to English when
    // the test ends, also if it leaves early. Later tests compare English texts.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    const struct {
        QString reason;
        QString toast;
    } cases[] = {
        {QStringLiteral("No microphone is available."), QString::fromUtf8("无法开始录音：没有可用的麦克风。")},
        {QStringLiteral("A recording is already running."), QString::fromUtf8("无法开始录音：已有录音正在进行。")},
        {QStringLiteral("device busy"), QString::fromUtf8("无法开始录音：device busy")},
    };
    VoiceClipFixture f;
    for (const auto& c : cases) {
        // Each failed start leaves the clip not recording, so the next case is not turned away by
        // the guard at the start of the method.
        f.recorder.startError = c.reason;
        runTask(f.clip.startVoiceRecording());
        EXPECT_EQ(f.toast(), c.toast);
        EXPECT_FALSE(f.clip.isRecording());
    }
    AppToast::dismiss();
}

} // namespace
} // namespace tallisk
