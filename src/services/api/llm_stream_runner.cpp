/*
 * Runs a streamed model call as a coroutine: each turn of the loop opens one attempt, reads its
 * lines in batches and yields the parsed events. The helpers that await hand their exceptions back
 * as values, so the generator can first yield what was parsed and then choose between retry, quiet
 * end and failure. Meanwhile the parser reports to an observer, which feeds the attempt's capture,
 * the operation's checkpoints and the marks shared with the caller. After a clean end, usage is
 * added to the session cost before the closing events go out.
 */
#include "services/api/llm_stream_runner.h"

#include "models/ai_model.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_stream_parsers.h"
#include "services/api/model_call_diagnostics.h"
#include "services/api/model_cost.h"
#include "services/api/sse_stream_guard.h"
#include "services/compact/token_estimation.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/async/abort_signal.h"
#include "utils/async/timeout.h"

#include <QtCore/QElapsedTimer>

namespace tallisk {

void accumulateUsage(SessionCostAccumulator* cost, const AiSubModel* model, const Json& rawUsage, double elapsedMs)
{
    if (!cost || !model)
        return;
    // Usage that cannot be read is dropped silently, whether fromRawUsage throws or returns
    // nothing, so a finished reply does not fail over its accounting and no counter has been
    // touched by then.
    std::optional<UsageSnapshot> usage;
    try {
        usage = UsageSnapshot::fromRawUsage(rawUsage);
    } catch (const std::exception&) {
        return;
    }
    if (!usage)
        return;
    cost->addInputTokens(usage->inputTokens);
    cost->addOutputTokens(usage->outputTokens);
    cost->addCacheReadTokens(usage->cacheReadInputTokens);
    cost->addCacheCreationTokens(usage->cacheCreationInputTokens);
    cost->addApiDuration(elapsedMs);
    addToTotalSessionCost(*cost, *model, *usage);
}

namespace {

// Hands what the parser reads to the attempt's capture and the operation.
class CaptureObserver : public StreamParseObserver {
public:
    CaptureObserver(ModelResponseCapture& capture, DiagnosticOperation op, StreamMarks& marks, bool unparseableCheckpoint, int status,
                    LlmHeaders headers)
        : capture_(capture), op_(std::move(op)), marks_(marks), unparseableCheckpoint_(unparseableCheckpoint), status_(status),
          headers_(std::move(headers))
    {
    }
    void payload(const QString& eventName, QByteArrayView payload) override
    {
        // The parser read it already; the capture decodes what it keeps once, off this thread.
        if (!capture_.full())
            capture_.addPayload(eventName, payload);
    }
    void unparseable(const QString& head, qsizetype bytes) override
    {
        // Tested here so that the Json object is not built for a capture that takes no more
        // events; the checkpoint below does not depend on it.
        if (!capture_.full())
            capture_.addEvent(QStringLiteral("unparseable"), Json{{"unparseable_payload", head}, {"body_bytes", bytes}});
        if (unparseableCheckpoint_)
            op_.checkpoint(QStringLiteral("unparseable_event"), Json{{"body_bytes", bytes}});
    }
    void terminalMarker() override
    {
        marks_.complete = true;
        capture_.markStreamComplete();
        op_.checkpoint(QStringLiteral("terminal_marker"), Json{{"stream_complete", true}});
    }
    void inBandError(const QString& head, qsizetype) override
    {
        marks_.protocolError = true;
        capture_.markProtocolError();
        op_.checkpoint(QStringLiteral("http_200_error"), Diagnostics::responseMetadata(200, headerPairs(headers_), head));
    }

private:
    ModelResponseCapture& capture_;
    DiagnosticOperation op_;
    StreamMarks& marks_;
    bool unparseableCheckpoint_;
    int status_;
    LlmHeaders headers_;
};

bool isAborted(const std::shared_ptr<AbortSignal>& s)
{
    return s && s->isAborted();
}

QString attemptErrorReason(const std::exception_ptr& error, const std::shared_ptr<AbortSignal>& signal)
{
    // Rethrowing is how the type is read out of an exception_ptr. A stall or a truncation keeps
    // its own reason even when the signal is aborted too; other exceptions fall through to the
    // signal test.
    try {
        std::rethrow_exception(error);
    } catch (const LlmStreamIdleException&) {
        return QStringLiteral("idle_timeout");
    } catch (const LlmStreamTruncatedException&) {
        return QStringLiteral("truncated");
    } catch (...) {
    }
    return isAborted(signal) ? QStringLiteral("cancelled") : QStringLiteral("request_error");
}

// Reasoning does not count as output: an attempt that has sent only reasoning may still be
// retried, while text or a ready tool call rules that out.
bool deliversOutput(const LlmStreamEvent& e)
{
    return std::holds_alternative<LlmTextDelta>(e) || std::holds_alternative<LlmToolCallReady>(e);
}

} // namespace

namespace {


// The outcome of opening one attempt; failures are caught here, not in the generator (g++ 12
// mishandles a generator that yields or returns inside a try block).
struct Opened {
    std::unique_ptr<LlmStreamedBody> body;
    bool retryStatus = false;
    std::exception_ptr failure;
};

Task<Opened> openAttempt(StreamCall& call, DiagnosticOperation op, ModelResponseCapture& capture, int n, qint64 ttfbBaseMs, QElapsedTimer& sinceBody)
{
    Opened out;
    try {
        if (call.proxy) {
            auto send = call.proxy->chatCompletionStream(call.body, op, call.maxTokens, call.endpoint, call.sessionId, call.signal, call.usageKind);
            out.body = co_await std::move(send);
        } else {
            auto send = call.http->stream(LlmHttpRequest{QUrl(call.endpoint), call.headers, call.bodyText, call.timings.headMs, call.signal});
            out.body = co_await std::move(send);
        }
        LlmStreamedBody& body = *out.body;
        const Json summary = Diagnostics::responseMetadata(body.status(), headerPairs(body.headers()));
        Json headersCheckpoint = summary;
        headersCheckpoint["attempt_id"] = n;
        headersCheckpoint["ttfb_ms"] = sinceBody.elapsed() + ttfbBaseMs;
        op.checkpoint(QStringLiteral("headers"), headersCheckpoint);
        capture.setHeaders(summary);
        if (body.status() >= 200 && body.status() <= 299)
            co_return out;
        // Only the message is wanted: a huge, endless or trickled body is cut and the status stands.
        const LlmStreamedBody::Bounded read = co_await body.readBounded(kLlmErrorBodyBytes, call.timings.idleMs, call.timings.idleMs);
        const QString text = QString::fromUtf8(read.bytes);
        capture.setBody(text);
        capture.markProtocolError();
        Json errorCheckpoint = Diagnostics::responseMetadata(body.status(), headerPairs(body.headers()), text);
        errorCheckpoint["body_cut"] = read.end != LlmStreamedBody::Bounded::End::whole;
        op.checkpoint(QStringLiteral("http_error"), errorCheckpoint);
        // On attempt 1 a retryable status only sets the flag, and the runner pauses and loops. The
        // same status on attempt 2, or a status that is not retryable on either, becomes an
        // exception that the catch below stores as failure.
        const bool retryable = isRetryableStreamStatus(body.status());
        if (retryable && n < 2)
            out.retryStatus = true;
        else
            throw LlmHttpException(body.status(), llmStatusErrorText(body.status(), read.bytes, [&](const QString& t) {
                                       return call.statusErrorBody(body.status(), t, retryable);
                                   }));
    } catch (...) {
        out.failure = std::current_exception();
    }
    // Reached on every path but the 2xx return, so a refused body is released before the retry
    // pause starts.
    out.body.reset();
    co_return out;
}

struct Batch {
    bool ended = false;
    std::exception_ptr failure;
};

// events is the caller's, reused from batch to batch so that its storage is allocated once.
// What an attempt's body has taken, for its byte caps.
struct BodyBytes {
    qint64 total = 0;
    qint64 useless = 0;
};

// When a line throws, events still holds what the earlier lines of the batch yielded, and the
// caller delivers that before it acts on failure. With neither ended nor failure set, there is
// more to read.
Task<Batch> readBatch(SseStreamGuard& guard, StreamAttemptParser& parser, QList<QByteArrayView>& lines, std::vector<LlmStreamEvent>& events,
                      BodyBytes& bytes)
{
    Batch b;
    events.clear();
    try {
        if (!co_await guard.next(lines)) {
            b.ended = true;
            co_return b;
        }
        for (QByteArrayView line : std::as_const(lines)) {
            const qsizetype before = parser.replyChars();
            parser.feedLine(line, events);
            // Each line costs one byte more than its view, so even empty lines move the caps: a
            // 20-byte line adds 21 to total, and 21 to useless as well if replyChars() stayed the
            // same.
            bytes.total += line.size() + 1;
            if (parser.replyChars() == before)
                bytes.useless += line.size() + 1;
            if (bytes.total > kLlmStreamBodyBytes)
                throw LlmReplyTooLargeException(false, kLlmStreamBodyBytes);
            if (bytes.useless > kLlmStreamUselessBytes)
                throw LlmReplyTooLargeException(false, kLlmStreamUselessBytes);
            // Leaves the rest of the batch unparsed, unlike complete(), which is asked only after
            // the loop over the lines.
            if (parser.stopReading()) {
                b.ended = true;
                break;
            }
        }
        // The reply ends at its terminal event: a server that keeps the connection open after
        // it would otherwise hold the finished answer until the idle limit fails it.
        if (parser.complete())
            b.ended = true;
    } catch (...) {
        b.failure = std::current_exception();
    }
    co_return b;
}

} // namespace

QCoro::AsyncGenerator<LlmStreamEvent> runStreamAttempts(std::shared_ptr<StreamCall> call, DiagnosticOperation op,
                                                        std::shared_ptr<StreamMarks> marks)
{
    // Runs across all attempts, so both ttfb_ms and the API duration added to the cost include an
    // earlier failed attempt and its pause.
    QElapsedTimer sinceBody;
    sinceBody.start();
    const bool openAi = call->protocol == QLatin1String("openai_compat");
    // Reasoning is delivered as it comes, and a retry may follow it: the retried attempt's first
    // piece says so, so that the consumer keeps only the reasoning of the reply it gets.
    bool reasoningDelivered = false;
    for (int n = 1;; ++n) {
        bool reasoningThisAttempt = false;
        const auto markReasoning = [&](LlmStreamEvent& e) {
            if (auto* r = std::get_if<LlmReasoningDelta>(&e)) {
                // If attempt 1 sends two pieces, both get false. In attempt 2 the first piece gets
                // true, as reasoning went out before but not yet in this attempt, and the second
                // gets false again. The flag must be computed before the two booleans are set, or
                // it would never be true.
                r->replacesEarlier = reasoningDelivered && !reasoningThisAttempt;
                reasoningDelivered = reasoningThisAttempt = true;
            }
        };
        if (isAborted(call->signal))
            break;
        *marks = StreamMarks{};
        // Made anew for each attempt. If the consumer drops the generator at a co_yield, the
        // destructor closes this capture as cancelled, so the other ways out call finish()
        // themselves.
        ModelResponseCapture capture(op, n, call->sessionId);
        op.checkpoint(QStringLiteral("attempt_start"), Json{{"attempt_id", n}, {"retry_count", n - 1}, {"bytes_out", call->bodyText.size()}});
        model_evidence::recordRequest(op, call->body,
                                      Json{{"protocol", call->protocol},
                                           {"is_proxy", bool(call->proxy)},
                                           {"endpoint", call->endpoint},
                                           {"usage_kind", call->usageKind},
                                           {"attempt_id", n},
                                           {"retry_count", n - 1}});
        bool emitted = false;
        Opened opened = co_await openAttempt(*call, op, capture, n, 0, sinceBody);
        if (opened.retryStatus) {
            // Only attempt 1 gets here, so the pause is 1 x retryBaseMs. The error body is already
            // in the capture, which keeps finish() without an outcome from recording it as
            // cancelled.
            co_await pauseBeforeRetry(n * call->timings.retryBaseMs, call->signal);
            capture.finish();
            continue;
        }
        std::exception_ptr failure = opened.failure;
        if (!failure) {
            LlmStreamedBody& body = *opened.body;
            // The order of these locals matters: the parser is given a pointer to observer, and
            // guard calls the parser through p, so each is declared after what it uses and
            // destroyed before it.
            CaptureObserver observer(capture, op, *marks, openAi, body.status(), body.headers());
            std::unique_ptr<StreamAttemptParser> parser = call->makeParser(&observer);
            StreamAttemptParser* p = parser.get();
            SseStreamGuard guard(body, [p](QByteArrayView l) { return p->isTerminal(l); }, call->timings.idleMs, call->timings.streamMs);
            QList<QByteArrayView> lines;
            std::vector<LlmStreamEvent> events;
            BodyBytes bytes;
            for (;;) {
                Batch batch = co_await readBatch(guard, *parser, lines, events, bytes);
                // Events go out before the failure is looked at, so text parsed ahead of a bad
                // line reaches the consumer and sets emitted, which then forbids a retry.
                for (LlmStreamEvent& e : events) {
                    if (deliversOutput(e))
                        emitted = true;
                    markReasoning(e);
                    co_yield e;
                }
                if (batch.failure) {
                    failure = batch.failure;
                    break;
                }
                if (batch.ended)
                    break;
            }
            std::vector<LlmStreamEvent> last;
            if (!failure) {
                body.close();
                try {
                    last = parser->finish();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (!failure) {
                Json raw = Json::object();
                for (const LlmStreamEvent& e : last)
                    if (const auto* done = std::get_if<LlmStreamDone>(&e))
                        raw = done->raw;
                if (auto usage = parser->usage())
                    accumulateUsage(call->cost.get(), call->pricedModel.get(), *usage, double(sinceBody.elapsed()));
                // The capture is closed before the last events are yielded: a consumer that stops
                // at the done event may destroy the generator there, and an open capture would
                // then be recorded as cancelled.
                capture.setBody(raw);
                capture.finish();
                for (LlmStreamEvent& e : last) {
                    markReasoning(e);
                    co_yield e;
                }
                break;
            }
        }
        capture.setError(failure);
        Diagnostics::record(QStringLiteral("llm.stream.attempt_error"),
                            Json{{"attempt_id", n}, {"stream_complete", false}, {"reason", attemptErrorReason(failure, call->signal)}}, failure, {},
                            op.id());
        // Tested before the kind of failure, since cancelling can itself surface as an exception;
        // the generator then ends quietly instead of throwing.
        if (isAborted(call->signal)) {
            capture.finish(QStringLiteral("cancelled"));
            break;
        }
        if (!isRetryableStreamError(failure)) {
            capture.finish();
            std::rethrow_exception(failure);
        }
        // A new attempt would send the answer from its start, so it is barred once output went
        // out: attempt 1 failing after one text delta throws here, while attempt 1 failing after
        // reasoning alone goes on to attempt 2. Timeouts get an error of their own, and other
        // transient failures become the network failure.
        if (emitted || n >= 2) {
            capture.finish();
            if (isNetworkTimeout(failure))
                throw llmProviderTimeout();
            throw llmNetworkFailure();
        }
        op.checkpoint(QStringLiteral("retry"), Json{{"attempt_id", n}, {"reason", "transient_stream"}});
        co_await pauseBeforeRetry(n * call->timings.retryBaseMs, call->signal);
        capture.finish();
    }
}

} // namespace tallisk
