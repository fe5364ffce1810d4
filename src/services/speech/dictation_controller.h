#pragma once

#include "services/speech/speech_recognizer.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

enum class DictationPhase { idle, starting, listening, stopping, cancelling };
// notSupported: this system has no speech service at all.
enum class DictationFailure { unavailable, languageUnavailable, permission, busy, audio, unresponsive, notSupported };

QString dictationPhaseName(DictationPhase phase);
// The failure a recogniser's error code stands for.
DictationFailure dictationFailureForCode(const QString& code);

// The one process-wide owner of the platform recogniser; one controller at a time may use it.
class SystemSpeechDictationBackend {
public:
    using ErrorHandler = std::function<void(const QString& code)>;
    using StatusHandler = std::function<void(const QString& status)>;

    static SystemSpeechDictationBackend& instance();
    explicit SystemSpeechDictationBackend(std::unique_ptr<SpeechRecognizer> recognizer);

    // Swaps the recogniser (before any dictation runs); the old one is dropped.
    void setRecognizer(std::unique_ptr<SpeechRecognizer> recognizer);
    SpeechRecognizer& recognizer() { return *recognizer_; }
    bool available() const { return recognizer_->available(); }

    bool attach(const void* owner, ErrorHandler onError, StatusHandler onStatus);
    void detach(const void* owner);
    bool isOwner(const void* owner) const { return owner_ && owner_ == owner; }
    bool hasOwner() const { return owner_ != nullptr; }

    Task<bool> initialize();
    Task<bool> listen(const void* caller, QString localeId, std::function<void(QString, bool)> onResult);
    Task<void> stop();
    Task<void> cancel();

private:
    std::unique_ptr<SpeechRecognizer> recognizer_;
    const void* owner_ = nullptr;
    ErrorHandler onError_;
    StatusHandler onStatus_;
    std::optional<SharedFuture<bool>> initialized_;
};

// One dictation at a time over the backend: reports the growing transcript, each failure
// once per dictation, winds down within fixed limits even when the recogniser hangs, and
// queues a start that arrives while the previous dictation is still ending.
class DictationController : public QObject {
    Q_OBJECT
public:
    using TextHandler = std::function<void(const QString& text)>;
    using FailureHandler = std::function<void(DictationFailure failure)>;

    static constexpr int kFinalResultWaitMs = 2000;
    static constexpr int kShutdownLimitMs = 5000;

    DictationController(TextHandler onText, FailureHandler onFailure,
                        SystemSpeechDictationBackend& backend = SystemSpeechDictationBackend::instance(),
                        QObject* parent = nullptr);
    ~DictationController() override;

    Task<void> start(QString localeId);
    Task<void> stop();
    Task<void> cancel();
    void dispose();

    DictationPhase phase() const;
    QString text() const;
    bool hasFailed() const;
    bool hasQueuedRestart() const;

    struct State;

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<State> s_;
};

} // namespace tallisk
