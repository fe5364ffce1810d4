/*
 * Passes a model stream through to its consumer while reporting how it goes. Every event is
 * counted and sized, and whatever report it causes is made before the event is yielded. A done
 * event, an exception, an early end and a dropped stream all lead to StreamState::finish, where
 * the first outcome stands. The counters live in the coroutine's frame beside the guard that
 * reports a drop.
 */
#include "services/api/diagnose_llm_stream.h"

#include "utils/async/abort_signal.h"
#include "utils/time.h"

namespace tallisk {

namespace {

constexpr qint64 kProgressIntervalMs = 5000;

struct StreamState {
    std::shared_ptr<LlmStreamOperation> operation;
    qint64 eventCount = 0;
    qint64 bytesIn = 0;
    bool finished = false;

    // The first call wins. Once a done event has been reported, a later exception from inner or
    // the guard's destructor arrives here and changes nothing.
    void finish(const QString& outcome, Json fields, std::exception_ptr error = nullptr)
    {
        if (finished)
            return;
        finished = true;
        operation->finish(outcome, fields, error);
    }
    // stream_complete is fixed at false because these fields serve the endings without a done
    // event; the done branch builds its own. The failure path passes false and so leaves bytes_in
    // out.
    Json counters(bool withBytes = true) const
    {
        Json f{{"stream_complete", false}, {"event_count", eventCount}};
        if (withBytes)
            f["bytes_in"] = bytesIn;
        return f;
    }
};

// The consumer dropped the stream before it ended.
struct CancelOnDrop {
    // Held by reference, so the state has to outlive the guard.
    StreamState& state;
    ~CancelOnDrop() { state.finish(QStringLiteral("cancelled"), state.counters()); }
};

// Counted without encoding: one allocation per event adds up over a long reply.
qint64 utf8Size(const QString& text)
{
    // Adds up UTF-8 lengths over the UTF-16 units: "a é 树" gives 1+1+2+1+3 = 8.
    qint64 n = 0;
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* end = p + text.size();
    for (; p < end; ++p) {
        const char16_t c = *p;
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            n += 2;
        } else if (QChar::isHighSurrogate(c) && p + 1 < end && QChar::isLowSurrogate(p[1])) {
            // A valid pair is one character of four bytes. Its second half is skipped, or the next
            // round would take it for a lone surrogate.
            n += 4;
            ++p;
        } else if (QChar::isSurrogate(c)) {
            // A lone half encodes as the encoder chooses; ask it.
            return text.toUtf8().size();
        } else {
            n += 3;
        }
    }
    return n;
}

qint64 utf8Bytes(const LlmStreamEvent& event)
{
    if (const auto* t = std::get_if<LlmTextDelta>(&event))
        return utf8Size(t->text);
    if (const auto* r = std::get_if<LlmReasoningDelta>(&event))
        return utf8Size(r->text);
    // Other events, such as a ready tool call, raise the event count but add no bytes.
    return 0;
}

} // namespace

QCoro::AsyncGenerator<LlmStreamEvent> diagnoseLlmStream(std::shared_ptr<LlmStreamOperation> operation,
                                                        QCoro::AsyncGenerator<LlmStreamEvent> inner,
                                                        std::function<bool()> isComplete,
                                                        std::shared_ptr<AbortSignal> signal,
                                                        std::function<bool()> hasProtocolError, const Clock* clock)
{
    const Clock& time = clock ? *clock : Clock::system();
    const qint64 startMs = time.monotonicMs();
    StreamState state{std::move(operation)};
    // Declared after state, so it is destroyed first. It also runs on a normal end, where finish
    // has already been called and ignores it.
    CancelOnDrop onDrop{state};
    // Empty until the first event that is not a done event.
    std::optional<qint64> lastProgressMs;
    bool sawDone = false;

    std::exception_ptr failure;
    try {
        auto it = co_await inner.begin();
        while (it != inner.end()) {
            LlmStreamEvent event = std::move(*it);
            ++state.eventCount;
            state.bytesIn += utf8Bytes(event);
            const qint64 now = time.monotonicMs();
            if (const auto* done = std::get_if<LlmStreamDone>(&event)) {
                sawDone = true;
                const bool complete = isComplete && isComplete();
                Json fields = Json::object();
                QString outcome;
                // A protocol error outranks completeness: with both callbacks true the outcome is
                // "error" while stream_complete stays true. An empty callback counts as false.
                if (hasProtocolError && hasProtocolError()) {
                    outcome = QStringLiteral("error");
                    fields["reason"] = "http_200_error";
                } else {
                    outcome = complete ? QStringLiteral("success") : QStringLiteral("incomplete");
                }
                fields["stream_complete"] = complete;
                fields["finish_reason"] = diagnosticFinishReason(done->finishReason);
                fields["event_count"] = state.eventCount;
                fields["bytes_in"] = state.bytesIn;
                state.finish(outcome, fields);
            } else if (!lastProgressMs) {
                state.operation->checkpoint(QStringLiteral("first_progress"),
                                            Json{{"ttfb_ms", now - startMs}, {"event_count", state.eventCount}, {"bytes_in", state.bytesIn}});
                lastProgressMs = now;
            } else if (now - *lastProgressMs >= kProgressIntervalMs) {
                // Time is checked only when an event arrives, so a quiet stream reports nothing.
                // After a first event at 10 ms, one at 5009 ms is 4999 ms later and passes
                // silently; one at 5010 ms reports.
                state.operation->checkpoint(QStringLiteral("stream_progress"),
                                            Json{{"event_count", state.eventCount}, {"bytes_in", state.bytesIn}});
                lastProgressMs = now;
            }
            co_yield event;
            co_await ++it;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Has to come before the rethrow: otherwise the guard would report "cancelled" as the
        // frame unwinds.
        state.finish(QStringLiteral("error"), state.counters(false), failure);
        std::rethrow_exception(failure);
    }
    // Inner ended by itself without a done event. An abort can end it without an exception, so the
    // signal tells the two outcomes apart.
    if (!sawDone)
        state.finish(signal && signal->isAborted() ? QStringLiteral("cancelled") : QStringLiteral("incomplete"), state.counters());
}

} // namespace tallisk
