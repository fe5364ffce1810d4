/*
 * Runs a speech dictation as a set of phases over one shared recogniser. startSession resets the
 * shared State, and runStart attaches it to the backend, initializes the recogniser and listens;
 * results, errors and statuses come back through handlers tagged with a session number. endSession
 * sets the phase and starts one shared finish, which waits for the start to return, then stops,
 * cancels and resets. The coroutines hold State by shared_ptr, so winding down goes on after the
 * controller is destroyed. The session number turns late callbacks away, the generation number
 * outdated queued starts.
 */
#include "services/speech/dictation_controller.h"

#include "services/diagnostics/diagnostics.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

#include <QtCore/QPointer>

namespace tallisk {

QString dictationPhaseName(DictationPhase phase)
{
    switch (phase) {
    case DictationPhase::idle: return QStringLiteral("idle");
    case DictationPhase::starting: return QStringLiteral("starting");
    case DictationPhase::listening: return QStringLiteral("listening");
    case DictationPhase::stopping: return QStringLiteral("stopping");
    case DictationPhase::cancelling: return QStringLiteral("cancelling");
    }
    return {};
}

DictationFailure dictationFailureForCode(const QString& code)
{
    if (code == "error_language_unavailable" || code == "error_language_not_supported")
        return DictationFailure::languageUnavailable;
    if (code == "error_permission" || code == "error_insufficient_permissions")
        return DictationFailure::permission;
    if (code == "error_busy" || code == "error_recognizer_busy")
        return DictationFailure::busy;
    if (code == "error_audio" || code == "error_audio_error" || code == "error_stream_ended" ||
        code == "error_recognizer_inactive")
        return DictationFailure::audio;
    return DictationFailure::unavailable;
}

SystemSpeechDictationBackend& SystemSpeechDictationBackend::instance()
{
    static SystemSpeechDictationBackend backend(createPlatformSpeechRecognizer());
    return backend;
}

SystemSpeechDictationBackend::SystemSpeechDictationBackend(std::unique_ptr<SpeechRecognizer> recognizer)
    : recognizer_(std::move(recognizer))
{
}

void SystemSpeechDictationBackend::setRecognizer(std::unique_ptr<SpeechRecognizer> recognizer)
{
    recognizer_ = std::move(recognizer);
    // The kept result belongs to the old recogniser; without this, initialize() would answer for
    // the new one without calling it.
    initialized_.reset();
}

bool SystemSpeechDictationBackend::attach(const void* owner, ErrorHandler onError, StatusHandler onStatus)
{
    if (owner_ && owner_ != owner)
        return false;
    owner_ = owner;
    onError_ = std::move(onError);
    onStatus_ = std::move(onStatus);
    return true;
}

void SystemSpeechDictationBackend::detach(const void* owner)
{
    if (owner_ != owner)
        return;
    owner_ = nullptr;
    onError_ = nullptr;
    onStatus_ = nullptr;
}

Task<bool> SystemSpeechDictationBackend::initialize()
{
    if (!initialized_) {
        // The recogniser gets its handlers at initialization, while owners come and go, so these
        // look up onError_ and onStatus_ at each call. After detach() both are null and the event
        // is dropped.
        auto onError = [this](const QString& code) {
            if (onError_)
                onError_(code);
        };
        auto onStatus = [this](const QString& status) {
            if (onStatus_)
                onStatus_(status);
        };
        initialized_ = shareTask(recognizer_->initialize(onError, onStatus));
    }
    SharedFuture<bool> memo = *initialized_;
    bool ok = false;
    try {
        ok = co_await memo;
    } catch (...) {
        // Neither a throw nor a false result is kept, so the next start tries again.
        initialized_.reset();
        throw;
    }
    if (!ok)
        initialized_.reset();
    co_return ok;
}

Task<bool> SystemSpeechDictationBackend::listen(const void* caller, QString localeId,
                                                std::function<void(QString, bool)> onResult)
{
    SpeechListenOptions options;
    options.localeId = localeId;
    auto forward = [this, caller, onResult = std::move(onResult)](const QString& words, bool isFinal) {
        // Checked when the words arrive: by then the caller may have detached, or another may own
        // the recogniser.
        if (isOwner(caller))
            onResult(words, isFinal);
    };
    co_await recognizer_->listen(options, forward);
    co_return recognizer_->isListening();
}

Task<void> SystemSpeechDictationBackend::stop()
{
    co_await recognizer_->stop();
}

Task<void> SystemSpeechDictationBackend::cancel()
{
    co_await recognizer_->cancel();
}

// What a controller shares with its coroutines. Its address is the owner token given to the
// backend, so attach() and detach() must use the same State. The backend is a raw pointer and must
// outlive a finish that is still running.
struct DictationController::State {
    SystemSpeechDictationBackend* backend = nullptr;
    QPointer<DictationController> owner;
    TextHandler onText;
    FailureHandler onFailure;
    DictationPhase phase = DictationPhase::idle;
    QString text;
    int session = 0;
    // Goes up when a start is queued or begun, at each end request and at a shutdown timeout. A
    // queued start goes ahead only if the number is still the one it was given.
    int generation = 0;
    bool disposed = false;
    bool attached = false;
    bool listenBegun = false;
    bool accepting = false;
    bool failed = false;
    bool discard = false;
    bool finishRunning = false;
    Completer<void> startDone;
    std::optional<SharedFuture<void>> finish;
    std::optional<SharedFuture<void>> queuedRestart;
    Completer<void> finalResult;
    bool pendingShutdown = false;
    std::optional<DiagnosticOperation> operation;

    void checkpoint(const QString& stage, const Json& fields = Json::object()) const
    {
        if (operation)
            operation->checkpoint(stage, fields);
    }
    void setPhase(DictationPhase next)
    {
        if (phase == next)
            return;
        phase = next;
        checkpoint(QStringLiteral("phase"), Json{{"phase", dictationPhaseName(next).toStdString()}});
        if (!disposed && owner)
            Q_EMIT owner->changed();
    }
    void fail(DictationFailure kind)
    {
        if (disposed || failed)
            return;
        failed = true;
        if (onFailure)
            onFailure(kind);
    }
    // Releases the backend and closes the diagnostic operation. The phase goes to idle last, since
    // the changed signal may lead to a new start, which has to find the backend free.
    void reset()
    {
        accepting = false;
        if (attached)
            backend->detach(this);
        attached = false;
        listenBegun = false;
        if (operation) {
            const bool hasResult = !text.trimmed().isEmpty();
            // A failure outranks the words: "hello" followed by error_audio finishes as failed,
            // with has_result true.
            const QString outcome = failed || pendingShutdown ? QStringLiteral("failed")
                                    : hasResult              ? QStringLiteral("success")
                                                             : QStringLiteral("no_result");
            operation->finish(outcome, Json{{"has_result", hasResult}});
            operation.reset();
        }
        setPhase(DictationPhase::idle);
    }
};

namespace {

using State = DictationController::State;

Task<void> startSession(std::shared_ptr<State> s, QString localeId);
Task<void> endSession(std::shared_ptr<State> s, bool discard);

void onResult(const std::shared_ptr<State>& s, int session, const QString& words, bool isFinal)
{
    if (s->disposed || session != s->session || !s->accepting)
        return;
    s->checkpoint(isFinal ? QStringLiteral("result.final") : QStringLiteral("result.partial"),
                  Json{{"has_result", !words.trimmed().isEmpty()}, {"count", words.size()}});
    // An empty result is dropped while nothing has been heard, but after "xy" it is passed on and
    // clears the text.
    if (!words.isEmpty() || !s->text.isEmpty()) {
        s->text = words;
        if (s->onText)
            s->onText(words);
    }
    if (isFinal)
        s->finalResult.complete();
}

void onError(const std::shared_ptr<State>& s, int session, const QString& code)
{
    if (s->disposed || session != s->session || s->discard)
        return;
    s->checkpoint(QStringLiteral("backend.error"), Json{{"error_code", code.toStdString()}});
    if (code == QLatin1String("error_audio_interference"))
        return;
    s->fail(dictationFailureForCode(code));
    spawnDetached(endSession(s, true), "dictation: end after a recogniser error");
}

void onStatus(const std::shared_ptr<State>& s, int session, const QString& status)
{
    if (s->disposed || session != s->session || !s->listenBegun || !s->accepting)
        return;
    // A "done" status ends the wait for final words. "notListening" does not: the stop it starts
    // still waits up to 2000 ms for them.
    if (status == QLatin1String("done"))
        s->finalResult.complete();
    if ((status == QLatin1String("done") || status == QLatin1String("notListening")) && !s->finishRunning)
        spawnDetached(endSession(s, false), "dictation: stop after the recogniser finished");
}

Task<void> runStart(std::shared_ptr<State> s, QString localeId, int session)
{
    // True once a finish has taken over or the controller is disposed, which can happen during any
    // wait below. The reset is then left to runFinish, and runStart just completes startDone, for
    // which runFinish is waiting.
    auto gone = [&] { return s->disposed || s->finishRunning; };
    // The backend keeps these handlers, so a strong pointer here would keep the State alive with
    // them.
    std::weak_ptr<State> weak = s;
    auto errorHandler = [weak, session](const QString& code) {
        if (auto st = weak.lock())
            onError(st, session, code);
    };
    auto statusHandler = [weak, session](const QString& status) {
        if (auto st = weak.lock())
            onStatus(st, session, status);
    };
    Completer<void> done = s->startDone;
    // On refusal attached is still false, so reset() goes back to idle without detaching the other
    // owner.
    if (!s->backend->attach(s.get(), errorHandler, statusHandler)) {
        s->fail(DictationFailure::busy);
        s->reset();
        done.complete();
        co_return;
    }
    s->attached = true;
    bool failedStep = false;
    try {
        s->checkpoint(QStringLiteral("initialize.begin"));
        const bool ready = co_await s->backend->initialize();
        s->checkpoint(QStringLiteral("initialize.end"));
        if (gone()) {
            done.complete();
            co_return;
        }
        if (!ready) {
            s->fail(DictationFailure::unavailable);
            s->reset();
            done.complete();
            co_return;
        }
        // Set before the call, so that statuses sent during listen() are heard and a throw from it
        // is followed by a cancel.
        s->listenBegun = true;
        s->checkpoint(QStringLiteral("listen.begin"));
        auto resultHandler = [weak, session](QString words, bool isFinal) {
            if (auto st = weak.lock())
                onResult(st, session, words, isFinal);
        };
        const bool listening = co_await s->backend->listen(s.get(), localeId, resultHandler);
        s->checkpoint(QStringLiteral("listen.end"));
        if (gone()) {
            done.complete();
            co_return;
        }
        if (!listening) {
            s->fail(DictationFailure::unavailable);
            s->accepting = false;
            // Set before the cancel, so that an error it sets off does not begin a second end.
            s->discard = true;
            co_await s->backend->cancel();
            s->listenBegun = false;
            if (!s->finishRunning)
                s->reset();
        } else {
            s->setPhase(DictationPhase::listening);
        }
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the failure is noted here and
        // handled below.
        failedStep = true;
    }
    if (failedStep && !gone()) {
        s->fail(DictationFailure::unavailable);
        s->accepting = false;
        s->discard = true;
        if (s->listenBegun) {
            try {
                co_await s->backend->cancel();
            } catch (...) {
            }
        }
        s->listenBegun = false;
        if (!s->finishRunning)
            s->reset();
    }
    done.complete();
}

Task<void> waitFinalResult(Completer<void> signal)
{
    co_await signal.future();
}

Task<void> runFinish(std::shared_ptr<State> s)
{
    bool failedStep = false;
    try {
        s->checkpoint(QStringLiteral("shutdown.wait_startup"));
        // Nothing is stopped while the start is still running. If the start hangs, so does this,
        // and the limit in runFinishWithDeadline takes over.
        co_await s->startDone.future();
        if (s->attached && s->listenBegun) {
            if (!s->discard) {
                s->checkpoint(QStringLiteral("stop.begin"));
                co_await s->backend->stop();
                s->checkpoint(QStringLiteral("stop.end"));
                // accepting is still true here, so the final words reach onText. If none come
                // within 2000 ms, the wait ends without a failure and the last partial text
                // stands. A cancel completes the signal and cuts the wait short.
                Completer<void> signal = s->finalResult;
                auto waitFinal = [signal] { return waitFinalResult(signal); };
                co_await withTimeout(waitFinal, DictationController::kFinalResultWaitMs);
            }
            // Closed before the cancel, which follows a normal stop too, so no late result can
            // change the finished text.
            s->accepting = false;
            s->checkpoint(QStringLiteral("cancel.begin"));
            co_await s->backend->cancel();
            s->checkpoint(QStringLiteral("cancel.end"));
        }
    } catch (...) {
        failedStep = true;
    }
    if (failedStep) {
        if (!s->discard)
            s->fail(DictationFailure::audio);
        s->accepting = false;
        if (s->attached && s->listenBegun) {
            try {
                co_await s->backend->cancel();
            } catch (...) {
            }
        }
    }
    s->reset();
}

// Lets starts in again once the stuck finish has ended; its reset() has released the backend by
// then.
Task<void> clearPendingShutdown(std::shared_ptr<State> s, SharedFuture<void> stuck)
{
    try {
        co_await stuck;
    } catch (...) {
    }
    s->pendingShutdown = false;
}

Task<void> runFinishWithDeadline(std::shared_ptr<State> s)
{
    SharedFuture<void> finish = shareTask(runFinish(s));
    auto waitFinish = [finish] { return awaitShared(finish); };
    const bool inTime = co_await withTimeout(waitFinish, DictationController::kShutdownLimitMs);
    if (inTime)
        co_return;
    // The new generation makes a queued start give up when this returns, instead of starting on a
    // recogniser that hangs.
    ++s->generation;
    s->queuedRestart.reset();
    s->accepting = false;
    s->discard = true;
    s->finalResult.complete();
    s->pendingShutdown = true;
    s->checkpoint(QStringLiteral("shutdown.timeout"), Json{{"timeout_ms", DictationController::kShutdownLimitMs}});
    // Not sent through fail(): failed would stay set until the next start, while pendingShutdown
    // makes hasFailed() true just until the stuck run returns.
    if (!s->disposed && s->onFailure)
        s->onFailure(DictationFailure::unresponsive);
    // Idle without reset(): the backend stays attached until the stuck runFinish gets to its own
    // reset.
    s->setPhase(DictationPhase::idle);
    spawnDetached(clearPendingShutdown(s, finish), "dictation: stuck shutdown");
}

Task<void> endSession(std::shared_ptr<State> s, bool discard)
{
    ++s->generation;
    s->queuedRestart.reset();
    if (s->phase == DictationPhase::idle)
        co_return;
    if (discard) {
        s->discard = true;
        s->accepting = false;
        s->finalResult.complete();
    }
    // The phase goes first: a recogniser that answers at once finishes before shareTask returns.
    s->setPhase(s->discard ? DictationPhase::cancelling : DictationPhase::stopping);
    // Later calls join the running finish. A cancel during a stop changes its flags and does not
    // start a second one.
    if (!s->finishRunning) {
        s->finishRunning = true;
        s->finish = shareTask(runFinishWithDeadline(s));
    }
    SharedFuture<void> finish = *s->finish;
    co_await finish;
}

Task<void> restartAfterFinish(std::shared_ptr<State> s, SharedFuture<void> finish, int generation, QString localeId)
{
    co_await finish;
    // If de-DE and then fr-FR are started during a shutdown, the second raises the number, so
    // de-DE returns here and fr-FR runs.
    if (s->disposed || s->generation != generation)
        co_return;
    s->queuedRestart.reset();
    co_await startSession(s, localeId);
}

Task<void> startSession(std::shared_ptr<State> s, QString localeId)
{
    if (s->disposed)
        co_return;
    if (s->pendingShutdown) {
        if (s->onFailure)
            s->onFailure(DictationFailure::unresponsive);
        co_return;
    }
    // Said at the press, without a session: no phase of a dictation that cannot begin is shown.
    if (!s->backend->available()) {
        if (s->onFailure)
            s->onFailure(DictationFailure::notSupported);
        co_return;
    }
    if ((s->phase == DictationPhase::stopping || s->phase == DictationPhase::cancelling) && s->finish) {
        const int generation = ++s->generation;
        SharedFuture<void> restart = shareTask(restartAfterFinish(s, *s->finish, generation, localeId));
        s->queuedRestart = restart;
        co_await restart;
        co_return;
    }
    if (s->phase != DictationPhase::idle)
        co_return;
    ++s->generation;
    s->queuedRestart.reset();
    ++s->session;
    s->text.clear();
    s->failed = false;
    s->listenBegun = false;
    s->discard = false;
    s->accepting = true;
    s->finishRunning = false;
    s->finish.reset();
    // Renewed before the phase changes: a slot on changed may call stop() at once, and its finish
    // must wait for this start, not for one that is already over.
    s->finalResult = Completer<void>();
    s->startDone = Completer<void>();
    s->operation = Diagnostics::startOperation(QStringLiteral("speech_dictation"));
    s->setPhase(DictationPhase::starting);
    co_await runStart(s, localeId, s->session);
}

} // namespace

DictationController::DictationController(TextHandler onText, FailureHandler onFailure,
                                         SystemSpeechDictationBackend& backend, QObject* parent)
    : QObject(parent), s_(std::make_shared<State>())
{
    s_->backend = &backend;
    s_->owner = this;
    s_->onText = std::move(onText);
    s_->onFailure = std::move(onFailure);
    s_->startDone.complete();
}

DictationController::~DictationController()
{
    dispose();
}

Task<void> DictationController::start(QString localeId)
{
    return startSession(s_, std::move(localeId));
}

Task<void> DictationController::stop()
{
    return endSession(s_, false);
}

Task<void> DictationController::cancel()
{
    // With a start queued, cancel drops that start and lets a stopping dictation still take its
    // final words. Without one, it discards the dictation itself.
    return endSession(s_, !s_->queuedRestart.has_value());
}

void DictationController::dispose()
{
    if (s_->disposed)
        return;
    s_->disposed = true;
    s_->accepting = false;
    // The finish runs on in the background and releases the recogniser.
    spawnDetached(endSession(s_, true), "dictation: dispose");
    s_->owner = nullptr;
}

DictationPhase DictationController::phase() const
{
    return s_->phase;
}

// The words stay after the dictation ends, until the next one begins.
QString DictationController::text() const
{
    return s_->text;
}

bool DictationController::hasFailed() const
{
    return s_->failed || s_->pendingShutdown;
}

bool DictationController::hasQueuedRestart() const
{
    return s_->queuedRestart.has_value();
}

} // namespace tallisk
