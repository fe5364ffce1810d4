/*
 * Drives Windows dictation through SAPI and turns its queued events into a growing transcript.
 * initialize() builds the COM objects once, listen() switches dictation on and starts two timers,
 * and the poll timer fetches events that update the committed and tentative text. stop() delivers
 * that text as final, while cancel() and the time limit end listening without a final result.
 */
#include <QtCore/qglobal.h>

#ifdef Q_OS_WIN

#include "services/speech/speech_recognizer.h"

#include <QtCore/QTimer>

#include <windows.h>
#include <sapi.h>

namespace tallisk {
namespace {

// Takes the pointer by reference and nulls it, so shutdown() can run again after a failed
// initialize() without a double release.
template <typename T>
void releaseCom(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The system dictation recogniser (SAPI): hypotheses are the partial results, recognitions
// the committed phrases; the transcript is every committed phrase and the current hypothesis.
class WindowsSpeechRecognizer final : public QObject, public SpeechRecognizer {
public:
    WindowsSpeechRecognizer()
    {
        // Events are fetched by polling, about 20 times a second, so the owning thread needs a
        // running Qt event loop.
        poll_.setInterval(50);
        connect(&poll_, &QTimer::timeout, this, [this] { drainEvents(); });
        limit_.setSingleShot(true);
        connect(&limit_, &QTimer::timeout, this, [this] {
            deactivate();
            status(QStringLiteral("notListening"));
        });
    }

    ~WindowsSpeechRecognizer() override { shutdown(); }

    // Each call replaces the listeners, but the COM objects are built only while there is no
    // context. Any failure goes through shutdown(), so a later call starts again from nothing.
    Task<bool> initialize(ErrorListener onError, StatusListener onStatus) override
    {
        onError_ = std::move(onError);
        onStatus_ = std::move(onStatus);
        if (context_)
            co_return true;
        const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Only a successful CoInitializeEx, S_FALSE included, may be paired with CoUninitialize;
        // this flag remembers which case applied.
        comInitialized_ = SUCCEEDED(init);
        if (FAILED(CoCreateInstance(CLSID_SpSharedRecognizer, nullptr, CLSCTX_ALL, IID_ISpRecognizer,
                                    reinterpret_cast<void**>(&recognizer_))) ||
            FAILED(recognizer_->CreateRecoContext(&context_))) {
            shutdown();
            co_return false;
        }
        const ULONGLONG interest = SPFEI(SPEI_RECOGNITION) | SPFEI(SPEI_HYPOTHESIS) | SPFEI(SPEI_FALSE_RECOGNITION);
        if (FAILED(context_->SetInterest(interest, interest)) || FAILED(context_->CreateGrammar(1, &grammar_)) ||
            FAILED(grammar_->LoadDictation(nullptr, SPLO_STATIC))) {
            shutdown();
            co_return false;
        }
        co_return true;
    }

    Task<void> listen(SpeechListenOptions options, ResultListener onResult) override
    {
        onResult_ = std::move(onResult);
        committed_.clear();
        hypothesis_.clear();
        // Without a grammar, because initialize() failed or never ran, this is false: the caller
        // gets "error_audio" and neither timer starts.
        listening_ = grammar_ && SUCCEEDED(grammar_->SetDictationState(SPRS_ACTIVE));
        if (!listening_) {
            error(QStringLiteral("error_audio"));
            co_return;
        }
        poll_.start();
        limit_.start(options.listenForSeconds * 1000);
        status(QStringLiteral("listening"));
        co_return;
    }

    bool isListening() const override { return listening_; }

    Task<void> stop() override
    {
        // Picks up events queued since the last poll, so the last words spoken reach the final
        // transcript. It must come before deactivate(), which clears the flag that lets results
        // through.
        drainEvents();
        const bool was = listening_;
        deactivate();
        if (was && onResult_)
            onResult_(transcript(), true);
        // Sent after the final result, and also when nothing was listening.
        status(QStringLiteral("done"));
        co_return;
    }

    Task<void> cancel() override
    {
        deactivate();
        committed_.clear();
        hypothesis_.clear();
        co_return;
    }

private:
    // Committed "hello world " plus hypothesis "how are" gives "hello world how are"; trimming
    // removes the space left after the last committed phrase.
    QString transcript() const { return (committed_ + hypothesis_).trimmed(); }

    void deactivate()
    {
        poll_.stop();
        limit_.stop();
        if (grammar_)
            grammar_->SetDictationState(SPRS_INACTIVE);
        listening_ = false;
    }

    void status(const QString& s)
    {
        if (onStatus_)
            onStatus_(s);
    }

    void error(const QString& code)
    {
        if (onError_)
            onError_(code);
    }

    // GetText allocates the string and the caller must free it, hence the copy into a QString
    // first. A missing result or a failed call yields an empty string.
    static QString phraseText(ISpRecoResult* result)
    {
        LPWSTR text = nullptr;
        if (!result || FAILED(result->GetText(SP_GETWHOLEPHRASE, SP_GETWHOLEPHRASE, TRUE, &text, nullptr)) || !text)
            return {};
        const QString out = QString::fromWCharArray(text);
        CoTaskMemFree(text);
        return out;
    }

    void drainEvents()
    {
        if (!context_)
            return;
        SPEVENT event;
        ULONG fetched = 0;
        // GetEvents also returns a success code when the queue is empty, so the fetched count is
        // what ends the loop.
        while (SUCCEEDED(context_->GetEvents(1, &event, &fetched)) && fetched == 1) {
            auto* result = event.elParamType == SPET_LPARAM_IS_OBJECT ? reinterpret_cast<ISpRecoResult*>(event.lParam)
                                                                      : nullptr;
            if (event.eEventId == SPEI_HYPOTHESIS) {
                // A hypothesis replaces the previous one whole; it is a new guess at the same
                // phrase, not an addition.
                hypothesis_ = phraseText(result);
                if (listening_ && onResult_)
                    onResult_(transcript(), false);
            } else if (event.eEventId == SPEI_RECOGNITION) {
                const QString phrase = phraseText(result);
                if (!phrase.isEmpty())
                    committed_ += phrase + QLatin1Char(' ');
                // The recognised phrase supersedes its hypothesis. With "good mor" kept after
                // "good morning" was committed, the transcript would read "good morning good mor".
                hypothesis_.clear();
                if (listening_ && onResult_)
                    onResult_(transcript(), false);
            }
            // The receiver owns what lParam carries: objects are released, pointers and strings
            // freed. This comes last because phraseText() still reads the result above.
            if (event.elParamType == SPET_LPARAM_IS_OBJECT && event.lParam)
                reinterpret_cast<IUnknown*>(event.lParam)->Release();
            else if (event.elParamType == SPET_LPARAM_IS_POINTER || event.elParamType == SPET_LPARAM_IS_STRING)
                CoTaskMemFree(reinterpret_cast<void*>(event.lParam));
        }
    }

    // Dictation is switched off while the grammar still exists, then the objects go in reverse
    // order of creation, all before COM itself is closed.
    void shutdown()
    {
        deactivate();
        releaseCom(grammar_);
        releaseCom(context_);
        releaseCom(recognizer_);
        if (comInitialized_)
            CoUninitialize();
        comInitialized_ = false;
    }

    ErrorListener onError_;
    StatusListener onStatus_;
    ResultListener onResult_;
    ISpRecognizer* recognizer_ = nullptr;
    ISpRecoContext* context_ = nullptr;
    ISpRecoGrammar* grammar_ = nullptr;
    QTimer poll_;
    QTimer limit_;
    QString committed_;
    QString hypothesis_;
    bool listening_ = false;
    bool comInitialized_ = false;
};

} // namespace

std::unique_ptr<SpeechRecognizer> createPlatformSpeechRecognizer()
{
    return std::make_unique<WindowsSpeechRecognizer>();
}

} // namespace tallisk

#endif
