/*
 * Helpers around model HTTP calls: they build endpoint strings and diagnostic fields, turn a reply
 * into an object, and give transport errors a readable text. Successful bodies are decoded and
 * parsed on a worker, as is the reading of the parsed object. A failure in that work travels in
 * the result's failure field instead of being thrown, so the summary or partial data survives with
 * it. The abort signal is checked when the worker hands back, and a stopped call throws rather
 * than returning its result.
 */
#include "services/api/llm_client_support.h"

#include "services/api/llm_errors.h"
#include "services/api/model_call_diagnostics.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/network_error.h"

namespace tallisk {

// Drops one trailing slash from the base and adds none, so path must bring its own: "base/" and
// "/chat" give "base/chat".
QString joinEndpoint(const QString& baseUrl, const QString& path)
{
    QString base = baseUrl;
    if (base.endsWith(u'/'))
        base.chop(1);
    return base + path;
}

Json llmOperationFields(const QString& client, const QString& protocol, const QString& modelId, bool isProxy,
                        const std::optional<QString>& sessionId, bool sessionAlways, std::optional<qint64> timeoutMs,
                        const QString& endpoint)
{
    Json f{{"client", client}, {"protocol", protocol}, {"model_id", modelId}, {"is_proxy", isProxy}};
    // Three cases: a known session is written, an unknown one becomes an explicit null if
    // sessionAlways is set, and otherwise the key is left out.
    if (sessionId)
        f["session_id"] = *sessionId;
    else if (sessionAlways)
        f["session_id"] = nullptr;
    if (timeoutMs)
        f["timeout_ms"] = *timeoutMs;
    // Merged last, so an endpoint field replaces an earlier one with the same key.
    const Json ep = Diagnostics::describeEndpoint(endpoint);
    for (auto it = ep.begin(); it != ep.end(); ++it)
        f[it.key()] = it.value();
    return f;
}

// The aborted flag alone chooses the outcome, whatever type the error has. The response is
// recorded before op is finished.
void finishFailedRequest(const DiagnosticOperation& op, std::exception_ptr error, bool aborted)
{
    const QString outcome = aborted ? QStringLiteral("cancelled") : QStringLiteral("error");
    model_evidence::recordResponse(op, Json{{"error", errorText(error)}}, Json{{"outcome", outcome}});
    op.finish(outcome, Json::object(), error);
}

// Passes the result or the exception of run through unchanged, and closes op only on failure;
// after a success op is not finished here. The parameters are taken by value so that they outlive
// the suspension.
Task<LlmResponse> finishingFailedRequest(DiagnosticOperation op, std::shared_ptr<AbortSignal> signal, Task<LlmResponse> run)
{
    std::exception_ptr failure;
    try {
        co_return co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    finishFailedRequest(op, failure, signal && signal->isAborted());
    std::rethrow_exception(failure);
}

namespace {
// A null signal means that the call cannot be stopped from outside.
void throwIfStopped(const std::shared_ptr<AbortSignal>& signal)
{
    if (signal && signal->isAborted())
        throw NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), QString());
}
} // namespace

namespace {
// Every step over the whole body, in the order the callers record them.
OneShotReply readWhole(LlmHttpResponse& r, const std::function<QString(const QString&)>& statusMessage, const QString& subject,
                       bool summariseBody)
{
    OneShotReply out;
    const QString text = QString::fromUtf8(r.body);
    out.summary = summariseBody ? Diagnostics::responseMetadata(r.status, headerPairs(r.headers), text)
                                : Diagnostics::responseMetadata(r.status, headerPairs(r.headers));
    out.evidence = Json(text);
    // Caught rather than thrown, so the summary and evidence set above reach the caller along with
    // the failure, for a bad status as well as for a body that does not parse.
    try {
        if (r.status < 200 || r.status > 299)
            throw LlmHttpException(r.status, llmStatusErrorText(r.status, r.body, statusMessage));
        out.object = llmReplyObject(r.body, subject);
    } catch (...) {
        out.failure = std::current_exception();
    }
    r.body = QByteArray();
    return out;
}
} // namespace

Task<OneShotReply> readOneShotReply(LlmHttpResponse response, std::function<QString(const QString&)> statusMessage, QString subject,
                                    std::shared_ptr<AbortSignal> signal, bool summariseBody)
{
    // An error body is cut at kLlmErrorBodyBytes, and its text is put in the interface language,
    // which only the loop's thread reads: it is read here.
    if (response.status < 200 || response.status > 299)
        co_return readWhole(response, statusMessage, subject, summariseBody);
    // Shared ownership lets the lambda, whose captures are const, still empty the body through the
    // pointer.
    auto held = std::make_shared<LlmHttpResponse>(std::move(response));
    auto reading = onWorker<OneShotReply>([held, statusMessage = std::move(statusMessage), subject, summariseBody] {
        // The body is let go here too, not on the loop.
        return readWhole(*held, statusMessage, subject, summariseBody);
    });
    OneShotReply out = co_await std::move(reading);
    // An abort during the parse wins over the result, even if that holds a failure. Replies with
    // an error status returned above and skip this check.
    throwIfStopped(signal);
    co_return out;
}

// Lets read fill a ReadReply from the object on a worker. If read throws, whatever it had already
// filled in is kept beside the failure, and no usage or evidence is added here.
Task<ReadReply> readReplyObject(Json object, std::function<void(const Json&, ReadReply&)> read, std::shared_ptr<AbortSignal> signal)
{
    auto held = std::make_shared<Json>(std::move(object));
    auto reading = onWorker<ReadReply>([held, read = std::move(read)] {
        ReadReply out;
        try {
            read(*held, out);
        } catch (...) {
            out.failure = std::current_exception();
        }
        if (!out.failure) {
            // Usage must be copied out before the object is moved into evidence on the way out.
            if (auto usage = held->find("usage"); usage != held->end())
                out.usage = *usage;
            out.evidence = std::move(*held);
        }
        *held = Json();
        return out;
    });
    ReadReply out = co_await std::move(reading);
    throwIfStopped(signal);
    co_return out;
}

// Does not return: each path ends in a throw. error must not be null, since it is rethrown to find
// out its type.
void throwTransportFailure(std::exception_ptr error, const QString& endpoint)
{
    // A stopped call is no failure of the transport: it ends stopped, whoever catches it.
    if (isCancellation(error))
        std::rethrow_exception(error);
    const QString text = errorText(error);
    NetworkFailure failure = NetworkFailure::other;
    bool network = false;
    // Rethrowing is how the type behind an exception_ptr is examined. Types not named here fall
    // through with network still false and get the general message at the end.
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        failure = e.failure();
        network = true;
    } catch (const LlmReplyTooLargeException&) {
        // The endpoint answered; its reply is what failed.
        throw;
    } catch (...) {
    }
    if (network && failure == NetworkFailure::tls)
        // Never a hint to drop TLS: a key would then travel in the clear.
        throw LlmHttpException(0, QStringLiteral("TLS handshake failed against ") + endpoint +
                                      QStringLiteral(".\nThe server did not complete a TLS handshake on that port; check the Base URL's host and port.\nOriginal: ") +
                                      text);
    // Only failures to find or reach the host get the connectivity hint. As in the other messages
    // here, status 0 stands in because no HTTP status is at hand.
    if (network && (failure == NetworkFailure::hostLookup || failure == NetworkFailure::reset || failure == NetworkFailure::refused))
        throw LlmHttpException(0, QStringLiteral("Network error contacting ") + endpoint +
                                      QStringLiteral(".\nCheck VPN / network connectivity and the Base URL host.\nOriginal: ") + text);
    throw LlmHttpException(0, QStringLiteral("Request failed: ") + text + QStringLiteral(" (URL: ") + endpoint + u')');
}

} // namespace tallisk
