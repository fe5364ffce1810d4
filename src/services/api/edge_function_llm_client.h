#pragma once

#include "services/api/llm_errors.h"
#include "services/api/llm_http.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class BackendClient;
class DiagnosticOperation;

// The client side of the backend's "llm-proxy" function: built-in models are called through
// it with the signed-in session's token, never with a key on this machine.
class EdgeFunctionLlmClient {
public:
    // authStyle: "bearer" (OpenAI-compatible) or "x-api-key" (messages API); role "vision" or none.
    EdgeFunctionLlmClient(QString authStyle, QString modelId, std::optional<QString> role, BackendClient* backend,
                          LlmStreamTimings timings = {});

    const QString& modelId() const { return modelId_; }
    const QString& authStyle() const { return authStyle_; }
    QString functionUrl() const;

    // The provider's answer object; a 2xx object holding "error" is returned as it is.
    Task<Json> chatCompletion(Json request, DiagnosticOperation caller, QString providerUrl, std::optional<QString> sessionId,
                              std::shared_ptr<AbortSignal> signal, int timeoutMs, std::optional<QString> usageKind);
    // The streamed response once a success status arrived; a 503-class status or a dropped
    // connection is tried once more.
    Task<std::unique_ptr<LlmStreamedBody>> chatCompletionStream(Json request, DiagnosticOperation caller,
                                                                std::optional<qint64> maxTokens, QString providerUrl,
                                                                std::optional<QString> sessionId,
                                                                std::shared_ptr<AbortSignal> signal,
                                                                std::optional<QString> usageKind);
    void close() { http_->close(); }

    // The proxy body: model_id, provider_url, auth_style, role?, body, request_id, session_id?, usage_kind?.
    Json proxyBody(Json request, const QString& providerUrl, const QString& requestId, const std::optional<QString>& sessionId,
                   const std::optional<QString>& usageKind) const;

private:
    Task<LlmHeaders> proxyHeaders(std::shared_ptr<AbortSignal> signal);

    QString authStyle_;
    QString modelId_;
    std::optional<QString> role_;
    BackendClient* backend_;
    LlmStreamTimings timings_;
    std::shared_ptr<LlmHttpClient> http_;
};

// The error text of a failed proxy answer: a text "error", else the body cut to 400 characters.
QString extractEdgeFunctionError(const QString& body);

} // namespace tallisk
