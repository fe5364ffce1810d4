/*
 * Two recognisers without a real microphone: one replays what its caller emits and can be set to
 * fail, throw or hang, the other reports failure and does nothing. In the scripted one,
 * initialize() stores the error and status listeners, listen() stores the result listener, and the
 * emit calls pass straight through to them. The listening flag and the time limit are shared by
 * listen(), stop(), cancel() and the emitted statuses.
 */
#include "services/speech/speech_recognizer.h"

#include "utils/async/completer.h"

#include <stdexcept>

namespace tallisk {

ScriptedSpeechRecognizer::ScriptedSpeechRecognizer(QObject* parent) : QObject(parent)
{
    listenLimit_.setSingleShot(true);
    connect(&listenLimit_, &QTimer::timeout, this, [this] {
        if (!listening_)
            return;
        listening_ = false;
        if (onStatus_)
            onStatus_(QStringLiteral("notListening"));
    });
}

void ScriptedSpeechRecognizer::emitResult(const QString& words, bool isFinal)
{
    lastWords_ = words;
    if (onResult_)
        onResult_(words, isFinal);
}

void ScriptedSpeechRecognizer::emitError(const QString& code)
{
    if (onError_)
        onError_(code);
}

void ScriptedSpeechRecognizer::emitStatus(const QString& status)
{
    // The flag drops before the listener runs, so a listener that asks isListening() already sees
    // false. An emitted "listening" leaves the flag as it was.
    if (status == QLatin1String("done") || status == QLatin1String("notListening"))
        listening_ = false;
    if (onStatus_)
        onStatus_(status);
}

void ScriptedSpeechRecognizer::releaseStop()
{
    // Emptying the slot first makes a second call do nothing. The cast restores the type that the
    // void pointer hides.
    if (auto gate = std::static_pointer_cast<Completer<void>>(std::exchange(stopGate_, nullptr)))
        gate->complete();
}

Task<bool> ScriptedSpeechRecognizer::initialize(ErrorListener onError, StatusListener onStatus)
{
    ++initializeCount;
    if (initializeThrows)
        throw std::runtime_error("speech service failed to initialise");
    // Reached only when nothing was thrown, so a throwing attempt keeps the earlier listeners.
    onError_ = std::move(onError);
    onStatus_ = std::move(onStatus);
    co_return initializeResult;
}

Task<void> ScriptedSpeechRecognizer::listen(SpeechListenOptions options, ResultListener onResult)
{
    ++listenCount;
    lastOptions = options;
    onResult_ = std::move(onResult);
    lastWords_.clear();
    listening_ = startsListening;
    if (listening_) {
        // Seconds to milliseconds: the default 60 becomes 60000.
        listenLimit_.start(options.listenForSeconds * 1000);
        if (onStatus_)
            onStatus_(QStringLiteral("listening"));
    }
    co_return;
}

Task<void> ScriptedSpeechRecognizer::stop()
{
    ++stopCount;
    listenLimit_.stop();
    if (stopHangs) {
        auto gate = std::make_shared<Completer<void>>();
        stopGate_ = gate;
        // The flag stays set during this wait, so a cancel() in the meantime clears it and no
        // final result follows the release.
        co_await gate->future();
    }
    if (stopThrows)
        throw std::runtime_error("the microphone went away");
    const bool wasListening = std::exchange(listening_, false);
    if (wasListening && deliversFinalOnStop && onResult_)
        onResult_(lastWords_, true);
}

Task<void> ScriptedSpeechRecognizer::cancel()
{
    ++cancelCount;
    listenLimit_.stop();
    listening_ = false;
    co_return;
}

Task<bool> NoSpeechRecognizer::initialize(ErrorListener, StatusListener)
{
    co_return false;
}

Task<void> NoSpeechRecognizer::listen(SpeechListenOptions, ResultListener)
{
    co_return;
}

Task<void> NoSpeechRecognizer::stop()
{
    co_return;
}

Task<void> NoSpeechRecognizer::cancel()
{
    co_return;
}

#ifndef Q_OS_WIN
// Built everywhere but on Windows, where another definition of the same function takes its place.
std::unique_ptr<SpeechRecognizer> createPlatformSpeechRecognizer()
{
    return std::make_unique<NoSpeechRecognizer>();
}
#endif

} // namespace tallisk
