#pragma once

#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

struct CommandBarAudioClip {
    QString path;
    int durationSeconds = 1;
    bool operator==(const CommandBarAudioClip&) const = default;
};

// AAC-LC in MPEG-4, 128 kbit/s, 44.1 kHz, two channels, no gain control, echo cancellation or
// noise suppression.
struct AudioClipFormat {
    QString encoder = QStringLiteral("aacLc");
    int bitRate = 128000;
    int sampleRate = 44100;
    int channels = 2;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

// The microphone recorder behind hold-to-talk.
class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;
    virtual Task<bool> hasPermission() = 0;
    virtual Task<void> start(AudioClipFormat format, QString path) = 0;
    // The finished file, if any.
    virtual Task<std::optional<QString>> stop() = 0;
};

// "{temp}/chat_voice_{microseconds}.m4a".
QString voiceClipPath(const QString& tempFolder, const QDateTime& startedAt);
// Whole seconds between start and stop, within 1..600; 1 without a start.
int voiceClipDuration(const std::optional<QDateTime>& startedAt, const QDateTime& stoppedAt);

// Hold-to-talk in friend chat: records a clip and hands it on, or discards it when cancelled.
class ComposerVoiceClip {
public:
    using Sender = std::function<Task<void>(CommandBarAudioClip)>;

    ComposerVoiceClip(QWidget* composer, AudioRecorder& recorder, std::function<bool()> isBusy,
                      std::function<std::optional<Sender>()> onVoiceClip, QString tempFolder,
                      std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); });

    bool isRecording() const { return recording_; }
    Task<void> startVoiceRecording();
    Task<void> stopAndSendVoiceRecording();
    Task<void> cancelVoiceRecording();

    std::function<void()> onRecordingChanged;

private:
    void setRecording(bool on);

    QPointer<QWidget> composer_;
    AudioRecorder& recorder_;
    std::function<bool()> isBusy_;
    std::function<std::optional<Sender>()> onVoiceClip_;
    QString tempFolder_;
    std::function<QDateTime()> clock_;
    bool recording_ = false;
    std::optional<QDateTime> startedAt_;
};

// "Sending…", "Release to send" or "Hold to talk".
QString holdToTalkLabel(bool busy, bool recording);

} // namespace tallisk
