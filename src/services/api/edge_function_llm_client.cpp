/*
 * Calls models through the backend's proxy function, either for one whole reply or for a streamed
 * body. Both calls wrap the provider request in a proxy body, open a diagnostic operation, obtain
 * headers with a fresh enough session token and then send. A stop signal is watched through token
 * renewal and the request, and it decides whether a failure is recorded as cancelled or as an
 * error. The streamed call hands its response over as soon as a success status arrives, so reading
 * the body is the caller's work.
 */
#include "services/api/edge_function_llm_client.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "services/api/llm_client_support.h"
#include "services/api/model_call_diagnostics.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/abort_signal.h"
#include "utils/json_limits.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/i18n/i18n.h"
#include "utils/network_error.h"
#include "utils/uuid.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>

#include <stdexcept>

namespace tallisk {

namespace {

// The backend's own failures, by the code it sends beside its English text.
QString proxyFailureText(const Json& body)
{
    static const std::pair<const char*, const char*> texts[] = {
        {"unauthorized", I18N_NOOP("The model service asks you to sign in again.")},
        {"invalid_body", I18N_NOOP("The model service refused the request as malformed.")},
        {"unknown_model", I18N_NOOP("The backend does not offer the model {model}.")},
        {"endpoint_refused", I18N_NOOP("The backend does not offer the model {model} at this address.")},
        {"no_api_key",
         I18N_NOOP("Model {model} has no API key: set api_key or api_key_env for it under llm_models in the local backend's settings.json.")},
        {"provider_unreachable", I18N_NOOP("The model provider could not be reached. Try again later.")},
        {"provider_timeout", I18N_NOOP("The model provider did not answer in time. Try again later.")},
        {"too_many_calls", I18N_NOOP("Too many model calls are running at once. Try again when one has ended.")},
        {"server_full", I18N_NOOP("The backend has no room for another model call now. Try again in a moment.")},
        // The server's own answers, which any of its routes may give.
        {"over_request_rate_limit", I18N_NOOP("Too many requests reached the backend. Try again in a moment.")},
        {"disk_full", I18N_NOOP("The backend's disk is full. Try again once it has room.")},
    };
    // body has to be an object, which the caller has checked. A missing or non-text code becomes
    // an empty string, matches no entry and gives an empty result.
    const std::string code = body.value("code", Json()).is_string() ? body["code"].get<std::string>() : std::string();
    // The model name is taken from the answer's own "model" field and fills {model} in the texts
    // that have it.
    for (const auto& [name, text] : texts)
        if (code == name)
            return I(QString::fromUtf8(text), {{QStringLiteral("model"), jsonString(body, "model")}});
    return {};
}

} // namespace

// Also handed to the reply readers as a callback, so both calls word proxy failures alike. A known
// code wins over the "error" text beside it, but the code is looked at only when "error" is a
// text.
QString extractEdgeFunctionError(const QString& body)
{
    if (auto parsed = tryParsePeerJson(body.toUtf8()); parsed && parsed->is_object()) {
        auto e = parsed->find("error");
        if (e != parsed->end() && e->is_string()) {
            const QString shown = proxyFailureText(*parsed);
            return shown.isEmpty() ? QString::fromStdString(e->get<std::string>()) : shown;
        }
    }
    // Not an object with a text "error", so the raw body is shown. A body of 400 characters stays
    // whole; one of 401 becomes its first 400 and an ellipsis.
    return body.size() > 400 ? body.left(400) + QChar(0x2026) : body;
}

EdgeFunctionLlmClient::EdgeFunctionLlmClient(QString authStyle, QString modelId, std::optional<QString> role, BackendClient* backend,
                                             LlmStreamTimings timings)
    : authStyle_(std::move(authStyle)), modelId_(std::move(modelId)), role_(std::move(role)), backend_(backend), timings_(timings),
      http_(std::make_shared<LlmHttpClient>())
{
}

QString EdgeFunctionLlmClient::functionUrl() const
{
    // Without a backend the result is only the path. One trailing slash is removed, so a base with
    // or without it gives the same address.
    QString base = backend_ ? backend_->config().url : QString();
    if (base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/functions/v1/llm-proxy");
}

// Wraps the provider's request, which is moved in under "body", so callers must finish changing it
// first. Role, session and usage kind are left out when unset rather than sent as null.
Json EdgeFunctionLlmClient::proxyBody(Json request, const QString& providerUrl, const QString& requestId, const std::optional<QString>& sessionId,
                                      const std::optional<QString>& usageKind) const
{
    Json body{{"model_id", modelId_}, {"provider_url", providerUrl}, {"auth_style", authStyle_}};
    if (role_)
        body["role"] = *role_;
    body["body"] = std::move(request);
    body["request_id"] = requestId;
    if (sessionId)
        body["session_id"] = *sessionId;
    if (usageKind)
        body["usage_kind"] = *usageKind;
    return body;
}

namespace {
[[noreturn]] void throwAborted(const QString& uri)
{
    throw NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), uri);
}

// Opens the gate when the renewal ends, whether it succeeded or failed. The exception is dropped
// here because proxyHeaders awaits the same shared future afterwards and gets it there.
Task<void> openWhenSettled(SharedFuture<BackendSession> renewal, Completer<void> gate)
{
    try {
        co_await renewal;
    } catch (...) {
    }
    gate.complete();
}
} // namespace

// Builds the headers for one attempt. A token with more than 30 seconds left is used as it is;
// otherwise it is renewed first, and the wait for that can be ended by the signal.
Task<LlmHeaders> EdgeFunctionLlmClient::proxyHeaders(std::shared_ptr<AbortSignal> signal)
{
    if (!backend_ || !backend_->auth().session())
        throw std::logic_error("Not authenticated");
    // An access token about to lapse is renewed first.
    if (backend_->auth().session()->expiresAt <= QDateTime::currentSecsSinceEpoch() + 30) {
        try {
            // Stop ends the wait, not the renewal: tokens the service has already rotated are
            // still stored when its answer comes.
            SharedFuture<BackendSession> renewal = shareTask(backend_->auth().refreshSession());
            Completer<void> gate;
            // Runs on its own, so that the wait below depends on the gate and not directly on the
            // renewal.
            spawnDetached(openWhenSettled(renewal, gate), "proxy token renewal");
            AbortListenerId listener = 0;
            // The second way to open the gate: a stop lets the wait end while the renewal is still
            // running. The gate is captured by value, so the listener keeps its own handle.
            if (signal)
                listener = signal->addAbortListener([gate]() mutable { gate.complete(); });
            co_await gate.future();
            if (signal) {
                // Taken off once the wait is over, since the signal may live longer than this
                // call.
                signal->removeAbortListener(listener);
                if (signal->isAborted())
                    throwAborted(functionUrl());
            }
            // The gate tells only that the wait is over. This await brings out the renewal's own
            // failure, which the handler below turns into a message.
            co_await renewal;
        } catch (const BackendError& e) {
            // Only a refused sign-in and a passing network failure get a text of their own; other
            // backend errors go on unchanged.
            if (!e.isAuth() && !e.isRetryableNetwork())
                throw;
            Diagnostics::record(QStringLiteral("llm.proxy_auth_error"), Json::object(), std::current_exception());
            // Status 0, because the proxy request itself was never sent.
            throw LlmHttpException(0, e.isRetryableNetwork()
                                          ? I(QStringLiteral("The sign-in could not be renewed: the network or the service failed. Try again later."))
                                          : I(QStringLiteral("The sign-in has expired. Sign in again.")));
        }
        // Checked again because the session can change while this coroutine is suspended, and the
        // next line dereferences it.
        if (!backend_->auth().session())
            throw std::logic_error("Not authenticated");
    }
    co_return LlmHeaders{{"Authorization", "Bearer " + backend_->auth().session()->accessToken.toUtf8()}, {"Content-Type", "application/json"}};
}

namespace {
// The starting fields shared by both operations. For a missing session, sessionAlways writes an
// explicit null, as the streamed call asks; the one-shot call leaves the key out.
Json fieldsFor(const QString& modelId, const QString& requestId, const DiagnosticOperation& caller, const std::optional<QString>& sessionId,
               bool sessionAlways, const QString& url)
{
    Json f{{"client", "edge_function"}, {"is_proxy", true}, {"model_id", modelId}, {"request_id", requestId}, {"parent_operation_id", caller.id()}};
    if (sessionId)
        f["session_id"] = *sessionId;
    else if (sessionAlways)
        f["session_id"] = nullptr;
    const Json ep = Diagnostics::describeEndpoint(url);
    for (auto it = ep.begin(); it != ep.end(); ++it)
        f[it.key()] = it.value();
    return f;
}

} // namespace

// Sends the request once, without a retry, and reads the reply whole. Each failure is saved,
// recorded and thrown again after the operation has been finished.
Task<Json> EdgeFunctionLlmClient::chatCompletion(Json request, DiagnosticOperation caller, QString providerUrl, std::optional<QString> sessionId,
                                                 std::shared_ptr<AbortSignal> signal, int timeoutMs, std::optional<QString> usageKind)
{
    // One id goes into the proxy body, the caller's checkpoint and the operation's fields, so the
    // records of one call can be matched.
    const QString requestId = newUuidV4();
    const Json body = proxyBody(std::move(request), providerUrl, requestId, sessionId, usageKind);
    const QByteArray bodyText = toJsonBytes(body);
    caller.checkpoint(QStringLiteral("proxy_request"), Json{{"request_id", requestId}});
    DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("llm.proxy.request"),
                                                         fieldsFor(modelId_, requestId, caller, sessionId, false, functionUrl()));
    model_evidence::recordRequest(op, body, Json{{"transport", "edge_function"}, {"request_id", requestId}, {"parent_operation_id", caller.id()}});
    std::exception_ptr failure;
    try {
        QElapsedTimer sinceSend;
        // Started before the headers are made, so the time reported with the response includes any
        // token renewal and the reading of the reply.
        sinceSend.start();
        op.checkpoint(QStringLiteral("auth_session"));
        LlmHeaders headers = co_await proxyHeaders(signal);
        op.checkpoint(QStringLiteral("http_start"), Json{{"attempt_id", 1}, {"bytes_out", bodyText.size()}});
        // A stop may have come while the headers were being prepared; this ends the call before
        // anything is sent.
        if (signal && signal->isAborted())
            throwAborted(functionUrl());
        LlmHttpRequest httpRequest{QUrl(functionUrl()), headers, bodyText, timeoutMs, signal};
        // Two more limits beside the caller's timeoutMs, both from the client's timings.
        httpRequest.idleMs = timings_.idleMs;
        httpRequest.limitMs = timings_.callMs;
        auto post = http_->post(std::move(httpRequest));
        LlmHttpResponse response = co_await std::move(post);
        const int status = response.status;
        auto reading = readOneShotReply(std::move(response), extractEdgeFunctionError, QStringLiteral("the proxy response"), signal, false);
        OneShotReply reply = co_await std::move(reading);
        const Json& meta = reply.summary;
        Json responseCheckpoint = meta;
        responseCheckpoint["ttfb_ms"] = sinceSend.elapsed();
        op.checkpoint(QStringLiteral("response"), responseCheckpoint);
        model_evidence::recordResponse(op, std::move(reply.evidence), Json{{"request_id", requestId}, {"attempt_id", 1}, {"metadata", meta}});
        // A failure with a status outside 200 to 299 leaves before the "parse_response"
        // checkpoint, and one under a success status leaves after it. The last stage in the log
        // thus separates a refused request from an unusable reply.
        if (reply.failure && (status < 200 || status > 299))
            std::rethrow_exception(reply.failure);
        op.checkpoint(QStringLiteral("parse_response"));
        if (reply.failure)
            std::rethrow_exception(reply.failure);
        Json obj = std::move(reply.object);
        // An "error" inside a 2xx answer is noted but not thrown, and the operation still finishes
        // as "success". The caller has to look for the key itself.
        if (obj.contains("error"))
            op.checkpoint(QStringLiteral("http_200_error"), meta);
        op.finish(QStringLiteral("success"), Json{{"status", status}});
        co_return obj;
    } catch (...) {
        failure = std::current_exception();
    }
    // The signal decides, not the exception's type: any failure that surfaces after a stop counts
    // as cancelled.
    const QString outcome = signal && signal->isAborted() ? QStringLiteral("cancelled") : QStringLiteral("error");
    model_evidence::recordResponse(op, Json{{"error", errorText(failure)}}, Json{{"request_id", requestId}, {"outcome", outcome}});
    op.finish(outcome, Json::object(), failure);
    std::rethrow_exception(failure);
}

// Returns an open response whose head has arrived with a success status. At most two attempts are
// made, and only a retryable status on the first leads to the second.
Task<std::unique_ptr<LlmStreamedBody>> EdgeFunctionLlmClient::chatCompletionStream(Json request, DiagnosticOperation caller,
                                                                                   std::optional<qint64> maxTokens, QString providerUrl,
                                                                                   std::optional<QString> sessionId,
                                                                                   std::shared_ptr<AbortSignal> signal,
                                                                                   std::optional<QString> usageKind)
{
    // Both fields are set before proxyBody moves the request away. A given maxTokens replaces any
    // value already there; without one the request keeps its own.
    request["stream"] = true;
    if (maxTokens)
        request["max_tokens"] = *maxTokens;
    const QString requestId = newUuidV4();
    const Json body = proxyBody(std::move(request), providerUrl, requestId, sessionId, usageKind);
    // Serialized once, so a second attempt sends the same bytes under the same request id. Headers
    // are made anew per attempt, which renews a token that has come close to lapsing.
    const QByteArray bodyText = toJsonBytes(body);
    caller.checkpoint(QStringLiteral("proxy_request"), Json{{"request_id", requestId}});
    DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("llm.proxy.transport"),
                                                         fieldsFor(modelId_, requestId, caller, sessionId, true, functionUrl()));
    model_evidence::recordRequest(op, body, Json{{"transport", "edge_function"}, {"request_id", requestId}, {"parent_operation_id", caller.id()}});
    std::exception_ptr failure;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::exception_ptr attemptFailure;
        // Separates the two ways out of the try block without a result: a planned second attempt,
        // or a failure held in attemptFailure.
        bool retryStatus = false;
        try {
            if (signal && signal->isAborted())
                throwAborted(functionUrl());
            op.checkpoint(QStringLiteral("auth_session"), Json{{"attempt_id", attempt}});
            LlmHeaders headers = co_await proxyHeaders(signal);
            op.checkpoint(QStringLiteral("http_start"), Json{{"attempt_id", attempt}, {"retry_count", attempt - 1}, {"bytes_out", bodyText.size()}});
            QElapsedTimer sinceSend;
            // Started after the headers are ready, so the reported time leaves out token renewal.
            sinceSend.start();
            // The signal reaches the request: a stop closes the connection while it waits for the head
            // and while the body is quiet, and the proxy then closes its own to the provider.
            auto send = http_->stream(LlmHttpRequest{QUrl(functionUrl()), headers, bodyText, timings_.headMs, signal});
            std::unique_ptr<LlmStreamedBody> response = co_await std::move(send);
            const Json meta = Diagnostics::responseMetadata(response->status(), headerPairs(response->headers()));
            Json headersCheckpoint = meta;
            headersCheckpoint["attempt_id"] = attempt;
            headersCheckpoint["ttfb_ms"] = sinceSend.elapsed();
            op.checkpoint(QStringLiteral("headers"), headersCheckpoint);
            model_evidence::recordResponse(op, Json(),
                                           Json{{"stage", "headers_received"}, {"request_id", requestId}, {"attempt_id", attempt}, {"stream_complete", false}, {"metadata", meta}});
            if (response->status() >= 200 && response->status() <= 299) {
                // The operation covers the request up to the head, so it finishes here with
                // stream_complete false. After the return the caller owns the response and reads
                // its body.
                op.finish(QStringLiteral("headers_received"), Json{{"status", response->status()}, {"stream_complete", false}, {"retry_count", attempt - 1}});
                co_return response;
            }
            // The error body is read with limits on size and time, so a large or stalled error
            // answer can't hold the call open.
            const LlmStreamedBody::Bounded read = co_await response->readBounded(kLlmErrorBodyBytes, timings_.idleMs, timings_.idleMs);
            const QString text = QString::fromUtf8(read.bytes);
            model_evidence::recordResponse(op, Json(text),
                                           Json{{"request_id", requestId}, {"attempt_id", attempt}, {"outcome", "error"}, {"stream_complete", false}, {"metadata", meta}});
            Json errorCheckpoint = Diagnostics::responseMetadata(response->status(), headerPairs(response->headers()), text);
            op.checkpoint(QStringLiteral("http_error"), errorCheckpoint);
            // With a retryable status on attempt 1 and a 200 on attempt 2, the call succeeds with
            // retry_count 1. The same status on attempt 2 takes the other branch and is thrown.
            if (isRetryableStreamStatus(response->status()) && attempt == 1) {
                op.checkpoint(QStringLiteral("retry"), Json{{"attempt_id", attempt}, {"reason", "http_status"}});
                retryStatus = true;
            } else {
                // Caught by the handler just below, so a refused status is recorded in the same
                // way as a failed connection.
                throw LlmHttpException(response->status(), llmStatusErrorText(response->status(), read.bytes, extractEdgeFunctionError));
            }
        } catch (...) {
            attemptFailure = std::current_exception();
        }
        if (retryStatus) {
            // Only attempt 1 gets here, so the pause is one times retryBaseMs. The signal is
            // passed along with it.
            co_await pauseBeforeRetry(attempt * timings_.retryBaseMs, signal);
            continue;
        }
        // From here on the attempt has failed for good; a status that will be retried has already
        // gone round the loop.
        model_evidence::recordResponse(op, Json{{"error", errorText(attemptFailure)}},
                                       Json{{"request_id", requestId}, {"attempt_id", attempt}, {"outcome", "error"}});
        // Recorded under the operation's id, apart from the operation's own finish below.
        Diagnostics::record(QStringLiteral("llm.proxy.attempt_error"), Json{{"attempt_id", attempt}}, attemptFailure, {}, op.id());
        // A dropped or silent connection is retried by the stream runner, the one layer that
        // retries it: retrying here too made each silent provider cost four head limits.
        failure = attemptFailure;
        break;
    }
    // Reached only with failure set, since success returns from inside the loop. The operation is
    // finished before the exception goes on to the caller.
    const QString outcome = signal && signal->isAborted() ? QStringLiteral("cancelled") : QStringLiteral("error");
    model_evidence::recordResponse(op, Json{{"error", errorText(failure)}}, Json{{"request_id", requestId}, {"outcome", outcome}});
    op.finish(outcome, Json{{"stream_complete", false}}, failure);
    std::rethrow_exception(failure);
}

} // namespace tallisk
