/*
 * Records the default microphone to an audio file through Qt Multimedia. The recorder changes
 * state asynchronously, so start and stop each issue their request and then wait in waitForState
 * for the change, an error or a timeout. One session at a time is held in session_: start fills it
 * once recording has really begun, and stop takes it out again and returns the path of the written
 * file, or nothing when there is no usable one.
 */
#include "app/command_bar/qt_audio_recorder.h"

#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioInput>
#include <QtMultimedia/QMediaCaptureSession>
#include <QtMultimedia/QMediaDevices>
#include <QtMultimedia/QMediaFormat>
#include <QtMultimedia/QMediaRecorder>

namespace tallisk {

namespace {

constexpr int kStateWaitMs = 5000;

// Waits until the recorder reaches state or reports an error; false on error or timeout.
Task<bool> waitForState(QMediaRecorder& recorder, QMediaRecorder::RecorderState state)
{
    // Checked first because no change signal would come for a state already reached, and the wait
    // would run into the timeout.
    if (recorder.recorderState() == state)
        co_return true;
    Completer<bool> done;
    // Ends the connections and the timer with this wait.
    QObject context;
    QObject::connect(&recorder, &QMediaRecorder::recorderStateChanged, &context, [done, state](QMediaRecorder::RecorderState now) mutable {
        if (now == state)
            done.complete(true);
    });
    QObject::connect(&recorder, &QMediaRecorder::errorOccurred, &context, [done]() mutable { done.complete(false); });
    QTimer::singleShot(kStateWaitMs, &context, [done]() mutable { done.complete(false); });
    SharedFuture<bool> reached = done.future();
    const bool ok = co_await reached;
    // The state is read again because it may have moved on between the signal and the resumption
    // of this coroutine.
    co_return ok && recorder.recorderState() == state;
}

} // namespace

// The capture session holds the addresses of the input and the recorder. The whole is kept behind
// a unique pointer, so passing it on does not move them.
struct QtAudioRecorder::Session {
    QMediaCaptureSession capture;
    QAudioInput input;
    QMediaRecorder recorder;
    QString path;
};

QtAudioRecorder::QtAudioRecorder() = default;
QtAudioRecorder::~QtAudioRecorder()
{
    // A destructor cannot wait, so the stop is only requested and the file is not looked at.
    if (session_)
        session_->recorder.stop();
}

// Answers from the presence of a default input device; no permission prompt is raised here.
Task<bool> QtAudioRecorder::hasPermission()
{
    co_return !QMediaDevices::defaultAudioInput().isNull();
}

Task<void> QtAudioRecorder::start(AudioClipFormat format, QString path)
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw Error(ErrorKind::generic, I18N_NOOP(QStringLiteral("No microphone is available.")), QStringLiteral("no_input"));
    if (session_)
        throw Error(ErrorKind::generic, I18N_NOOP(QStringLiteral("A recording is already running.")), QStringLiteral("busy"));
    // Kept local until recording is confirmed. If the start fails, the throw destroys it and
    // session_ stays empty, so another start is possible.
    auto session = std::make_unique<Session>();
    session->input.setDevice(device);
    session->capture.setAudioInput(&session->input);
    session->capture.setRecorder(&session->recorder);
    QMediaFormat mediaFormat(QMediaFormat::Mpeg4Audio);
    mediaFormat.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    // Format, rates and location are all set before record(), which starts with the settings it
    // finds.
    session->recorder.setMediaFormat(mediaFormat);
    session->recorder.setAudioBitRate(format.bitRate);
    session->recorder.setAudioSampleRate(format.sampleRate);
    session->recorder.setAudioChannelCount(format.channels);
    session->recorder.setOutputLocation(QUrl::fromLocalFile(path));
    session->path = path;
    session->recorder.record();
    const bool recording = co_await waitForState(session->recorder, QMediaRecorder::RecordingState);
    if (!recording) {
        // The backend's reason is its own text; ours is a catalog text the composer draws.
        const QString reason = session->recorder.errorString();
        throw Error(ErrorKind::generic, reason.isEmpty() ? I18N_NOOP(QStringLiteral("Recording could not start.")) : reason,
                    QStringLiteral("start_failed"));
    }
    session_ = std::move(session);
    co_return;
}

Task<std::optional<QString>> QtAudioRecorder::stop()
{
    if (!session_)
        co_return std::nullopt;
    // Taken out at once, so a second stop during the wait returns nothing, while the recorder
    // lives on in this coroutine until the file has been examined.
    std::unique_ptr<Session> session = std::move(session_);
    session->recorder.stop();
    (void)co_await waitForState(session->recorder, QMediaRecorder::StoppedState);
    // The recorder may have written to another place than the one asked for; without a local
    // location the requested path is used.
    const QUrl written = session->recorder.actualLocation();
    const QString file = written.isLocalFile() ? written.toLocalFile() : session->path;
    // The result of the wait is ignored, so the file decides: a missing or empty one counts as no
    // recording, even after a normal stop.
    if (!QFileInfo(file).isFile() || QFileInfo(file).size() == 0)
        co_return std::nullopt;
    co_return file;
}

} // namespace tallisk
