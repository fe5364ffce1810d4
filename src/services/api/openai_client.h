/*
 * Declares a client whose settings are fixed at construction: the calls read the members and do
 * not replace them. The streaming entry point returns a generator of events, the one-shot entry
 * point a task with the whole response, and both take their options as a struct in which an empty
 * optional means the configured value or no field at all. The HTTP client and the proxy are held
 * by shared pointer, so several clients can use the same one.
 */
#pragma once

#include "models/ai_model.h"
#include "services/api/llm_errors.h"
#include "services/api/llm_http.h"
#include "services/api/llm_response.h"
#include "services/api/llm_stream_event.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QCoro/QCoroAsyncGenerator>

#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class DiagnosticOperation;
class EdgeFunctionLlmClient;
class SessionCostAccumulator;

// A client of OpenAI-compatible chat completions, directly or through the backend proxy.
class OpenAiClient {
public:
    OpenAiClient(LlmProviderConfig config, std::optional<AiSubModel> subModel = {}, std::shared_ptr<LlmHttpClient> http = {},
                 std::shared_ptr<EdgeFunctionLlmClient> proxy = {}, LlmStreamTimings timings = {});

    // Options of a streamed call. Without maxTokens the configured limit is used; model and
    // temperature cannot be changed here.
    struct StreamArgs {
        std::shared_ptr<SessionCostAccumulator> cost;
        std::optional<qint64> maxTokens;
        Json messages = Json::array();
        std::optional<QString> sessionId;
        std::shared_ptr<AbortSignal> signal;
        std::optional<Json> tools;
        QString usageKind = QStringLiteral("chat");
    };
    // Keep the client alive while the stream is read.
    QCoro::AsyncGenerator<LlmStreamEvent> chatCompletionStream(StreamArgs args);

    // Options of a one-shot call. effort and responseFormat have no configured fallback: left
    // empty, their fields do not appear in the body.
    struct CallArgs {
        std::shared_ptr<SessionCostAccumulator> cost;
        std::optional<QString> effort;
        std::optional<qint64> maxTokens;
        std::optional<QString> model;
        std::optional<QString> responseFormat;
        std::optional<QString> sessionId;
        std::shared_ptr<AbortSignal> signal;
        std::optional<double> temperature;
        // In milliseconds. Zero or less is reported to the diagnostics as no timeout.
        int timeoutMs = 0;
        std::optional<Json> tools;
        QString usageKind = QStringLiteral("chat");
    };
    // The task uses the client's members while it runs, so the client must outlive it, just as
    // with the stream.
    Task<LlmResponse> chatCompletionRaw(Json messages, CallArgs args);

    void close();
    QString endpoint() const;
    const LlmProviderConfig& config() const { return config_; }

    Json streamBody(const StreamArgs& args) const;
    Json oneShotBody(const Json& messages, const CallArgs& args) const;
    // Throws LlmProtocolException "Empty choices in response" for an empty list.
    static LlmResponse parseResponse(const Json& obj);

private:
    Task<LlmResponse> runRaw(Json messages, CallArgs args, DiagnosticOperation op);
    LlmHeaders headers(bool streaming) const;
    QStringList credentials() const;
    QString modelIdForDiagnostics(const std::optional<QString>& callModel) const;

    LlmProviderConfig config_;
    // Used for pricing the usage, not for building requests; null when no sub-model was given.
    std::shared_ptr<const AiSubModel> subModel_;
    std::shared_ptr<LlmHttpClient> http_;
    std::shared_ptr<EdgeFunctionLlmClient> proxy_;
    LlmStreamTimings timings_;
};

} // namespace tallisk
