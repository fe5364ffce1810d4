/*
 * Records a voice clip while a button is held, then hands it to a sender or deletes it. Starting
 * asks for permission, starts the recorder on a timestamped path and only then marks the clip as
 * recording. Stopping and cancelling do nothing unless that mark is set; both stop the recorder
 * and clear the mark, but only stopping measures the duration and looks for a sender. Recorder
 * errors end as toasts, except on cancel, where they are swallowed.
 */
#include "app/command_bar/composer_voice_clip.h"

#include "app/components/app_toast.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFile>

#include <algorithm>

namespace tallisk {

QString voiceClipPath(const QString& tempFolder, const QDateTime& startedAt)
{
    // Milliseconds are scaled to microseconds, so the number ends in 000: 1000000 ms gives
    // chat_voice_1000000000.m4a.
    return tempFolder + "/chat_voice_" + QString::number(startedAt.toMSecsSinceEpoch() * 1000) + ".m4a";
}

int voiceClipDuration(const std::optional<QDateTime>& startedAt, const QDateTime& stoppedAt)
{
    if (!startedAt)
        return 1;
    // The division drops the fraction: 7900 ms gives 7. 400 ms gives 0 and is raised to 1, as is a
    // negative span after the clock was set back; 660 s is cut to 600.
    const qint64 seconds = startedAt->msecsTo(stoppedAt) / 1000;
    return static_cast<int>(std::clamp<qint64>(seconds, 1, 600));
}

QString holdToTalkLabel(bool busy, bool recording)
{
    // Busy wins over recording.
    if (busy)
        return I(QStringLiteral("Sending…"));
    return recording ? I(QStringLiteral("Release to send")) : I(QStringLiteral("Hold to talk"));
}

namespace {
// A recorder's own reasons are catalog texts; a backend's reason has no entry and shows as it is.
QString shownReason(const std::exception& e)
{
    return I18n::message(QString::fromUtf8(e.what()));
}

Task<void> safeDeleteTempFile(QString path)
{
    // Every error is ignored: the clip is only a temporary file.
    if (QFile::exists(path))
        QFile::remove(path);
    co_return;
}
} // namespace

ComposerVoiceClip::ComposerVoiceClip(QWidget* composer, AudioRecorder& recorder, std::function<bool()> isBusy,
                                     std::function<std::optional<Sender>()> onVoiceClip, QString tempFolder,
                                     std::function<QDateTime()> clock)
    : composer_(composer), recorder_(recorder), isBusy_(std::move(isBusy)), onVoiceClip_(std::move(onVoiceClip)),
      tempFolder_(std::move(tempFolder)), clock_(std::move(clock))
{
}

void ComposerVoiceClip::setRecording(bool on)
{
    recording_ = on;
    // Flag and start time change together before the callback runs, so a listener never sees one
    // without the other.
    startedAt_ = on ? std::optional(clock_()) : std::nullopt;
    if (onRecordingChanged)
        onRecordingChanged();
}

Task<void> ComposerVoiceClip::startVoiceRecording()
{
    if ((isBusy_ && isBusy_()) || recording_)
        co_return;
    QString error;
    bool failed = false;
    try {
        const bool allowed = co_await recorder_.hasPermission();
        // The widget can be destroyed while the permission request is pending; the QPointer is
        // then null and no recording begins.
        if (!composer_)
            co_return;
        if (!allowed) {
            AppToast::error(composer_, I(QStringLiteral("Microphone permission denied")));
            co_return;
        }
        const AudioClipFormat format;
        co_await recorder_.start(format, voiceClipPath(tempFolder_, clock_()));
        // Reached only when start() did not throw, so a failed start leaves the state untouched.
        setRecording(true);
    } catch (const std::exception& e) {
        failed = true;
        error = shownReason(e);
    }
    if (failed && composer_)
        AppToast::error(composer_, I(QStringLiteral("Could not start recording: {error}"), {{QStringLiteral("error"), error}}));
}

Task<void> ComposerVoiceClip::stopAndSendVoiceRecording()
{
    if (!recording_)
        co_return;
    std::optional<QString> path;
    QString error;
    bool failed = false;
    try {
        path = co_await recorder_.stop();
    } catch (const std::exception& e) {
        failed = true;
        error = shownReason(e);
    }
    if (failed) {
        if (!composer_)
            co_return;
        AppToast::error(composer_, I(QStringLiteral("Could not stop recording: {error}"), {{QStringLiteral("error"), error}}));
    }
    // Must come before setRecording(false), which clears startedAt_ and would make the duration 1.
    // A failed stop whose error was shown also passes here, so its state is reset before the
    // missing path ends the call.
    const int duration = voiceClipDuration(startedAt_, clock_());
    setRecording(false);
    if (!path || path->isEmpty())
        co_return;
    // Asked for at release, not at the start. Without a sender the clip is deleted; with one, the
    // file is left in place for the receiver.
    const std::optional<Sender> send = onVoiceClip_ ? onVoiceClip_() : std::nullopt;
    if (!send) {
        co_await safeDeleteTempFile(*path);
        if (composer_)
            AppToast::info(composer_, I(QStringLiteral("{feature} is coming soon"), {{QStringLiteral("feature"), I(QStringLiteral("Voice input"))}}));
        co_return;
    }
    // Named first: g++ 12 destroys a braced aggregate argument twice inside co_await.
    const CommandBarAudioClip clip{*path, duration};
    co_await (*send)(clip);
}

Task<void> ComposerVoiceClip::cancelVoiceRecording()
{
    if (!recording_)
        co_return;
    std::optional<QString> path;
    try {
        // The recorder has to be stopped to learn the path. If that throws, nothing is deleted,
        // but the recording state is still cleared.
        path = co_await recorder_.stop();
    } catch (const std::exception&) {
        path.reset();
    }
    setRecording(false);
    if (path && !path->isEmpty())
        co_await safeDeleteTempFile(*path);
}

} // namespace tallisk
