#pragma once

#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>
#include <memory>

namespace tallisk {

struct SpeechListenOptions {
    QString localeId;
    bool partialResults = true;
    bool onDevice = false;
    bool dictationMode = true;
    bool autoPunctuation = false;
    bool hapticFeedback = false;
    bool cancelOnError = false;
    int listenForSeconds = 60;
};

// The operating system's speech-to-text service: initialised once with an error listener
// (error code texts such as "error_permission") and a status listener ("listening", "done",
// "notListening"); results carry the words of the first alternative and whether they are final.
class SpeechRecognizer {
public:
    using ErrorListener = std::function<void(const QString& code)>;
    using StatusListener = std::function<void(const QString& status)>;
    using ResultListener = std::function<void(const QString& words, bool isFinal)>;

    virtual ~SpeechRecognizer() = default;
    // False where this system has no speech service at all: nothing is started, nothing listens.
    virtual bool available() const { return true; }
    virtual Task<bool> initialize(ErrorListener onError, StatusListener onStatus) = 0;
    virtual Task<void> listen(SpeechListenOptions options, ResultListener onResult) = 0;
    virtual bool isListening() const = 0;
    // Finishes and delivers the final result.
    virtual Task<void> stop() = 0;
    // Discards what was heard.
    virtual Task<void> cancel() = 0;
};

// A recogniser driven by its caller: it emits the partial and final results, statuses and
// error codes it is told to. It stands in where the machine has no speech service.
class ScriptedSpeechRecognizer final : public QObject, public SpeechRecognizer {
    Q_OBJECT
public:
    explicit ScriptedSpeechRecognizer(QObject* parent = nullptr);

    bool initializeResult = true;
    bool initializeThrows = false;
    bool startsListening = true;
    bool deliversFinalOnStop = true;
    bool stopThrows = false;
    // stop() does not return until releaseStop().
    bool stopHangs = false;

    int initializeCount = 0;
    int listenCount = 0;
    int stopCount = 0;
    int cancelCount = 0;
    SpeechListenOptions lastOptions;

    void emitResult(const QString& words, bool isFinal);
    void emitError(const QString& code);
    void emitStatus(const QString& status);
    void releaseStop();

    Task<bool> initialize(ErrorListener onError, StatusListener onStatus) override;
    Task<void> listen(SpeechListenOptions options, ResultListener onResult) override;
    bool isListening() const override { return listening_; }
    Task<void> stop() override;
    Task<void> cancel() override;

private:
    ErrorListener onError_;
    StatusListener onStatus_;
    ResultListener onResult_;
    QString lastWords_;
    bool listening_ = false;
    std::shared_ptr<void> stopGate_;
    QTimer listenLimit_;
};

// The recogniser of a system without a speech service: not available, it never listens.
class NoSpeechRecognizer final : public SpeechRecognizer {
public:
    bool available() const override { return false; }
    Task<bool> initialize(ErrorListener, StatusListener) override;
    Task<void> listen(SpeechListenOptions, ResultListener) override;
    bool isListening() const override { return false; }
    Task<void> stop() override;
    Task<void> cancel() override;
};

// The recogniser of this platform: the Windows speech service under Windows; elsewhere none.
std::unique_ptr<SpeechRecognizer> createPlatformSpeechRecognizer();

} // namespace tallisk
