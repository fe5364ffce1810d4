/*
 * Declares a client that sends a RarudarudPack either as a stream of LlmStreamEvent or as a single
 * call that yields one LlmResponse. What varies from call to call travels in StreamArgs or
 * CallArgs, while the model, the transports and the tuning values stay in the client and are
 * shared by its calls. Each form has its own body builder, and both builders are const, so a
 * request can be built and inspected without sending it.
 */
#pragma once

#include "models/ai_model.h"
#include "services/api/llm_errors.h"
#include "services/api/llm_http.h"
#include "services/api/llm_response.h"
#include "services/api/llm_stream_event.h"
#include "services/api/model_params.h"
#include "services/api/rarudarud_pack.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QCoro/QCoroAsyncGenerator>

#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class DiagnosticOperation;
class EdgeFunctionLlmClient;
class SessionCostAccumulator;

// A client of the vendor messages API, directly with the sub-model's key or through the
// backend proxy for built-in models.
class RarudarudChatClient {
public:
    RarudarudChatClient(AiSubModel model, std::shared_ptr<LlmHttpClient> http = {}, std::shared_ptr<EdgeFunctionLlmClient> proxy = {},
                        std::optional<ModelTuningParams> modelParams = {}, std::optional<ModelOverrides> userOverrides = {},
                        LlmStreamTimings timings = {});

    // Passed by value, so the lists, the pack and the shared pointers live in the generator's
    // frame; the caller may drop its own copies before the first event is read.
    struct StreamArgs {
        QStringList cacheableSystemBlocks;
        std::shared_ptr<SessionCostAccumulator> cost;
        std::optional<qint64> maxTokens;
        RarudarudPack pack;
        std::optional<QString> sessionId;
        std::shared_ptr<AbortSignal> signal;
        std::optional<Json> tools;
        QString usageKind = QStringLiteral("chat");
    };
    // Keep the client alive while the stream is read.
    QCoro::AsyncGenerator<LlmStreamEvent> chatCompletionStream(StreamArgs args);

    // Unlike StreamArgs this holds no pack, which chatCompletion takes separately, and it adds a
    // model, effort, temperature and timeout for the one call.
    struct CallArgs {
        QStringList cacheableSystemBlocks;
        std::shared_ptr<SessionCostAccumulator> cost;
        std::optional<QString> effort;
        std::optional<qint64> maxTokens;
        std::optional<QString> model;
        std::optional<QString> sessionId;
        std::shared_ptr<AbortSignal> signal;
        std::optional<double> temperature;
        int timeoutMs = 0;
        std::optional<Json> tools;
        QString usageKind = QStringLiteral("chat");
    };
    Task<LlmResponse> chatCompletion(RarudarudPack pack, CallArgs args);

    void close();
    QString endpoint() const;
    // The reference points into the client, so copy the model if it has to outlive it.
    const AiSubModel& model() const { return model_; }
    EffectiveParams effectiveParams() const;

    // The request bodies, keys in wire order.
    Json streamBody(const StreamArgs& args) const;
    Json oneShotBody(const RarudarudPack& pack, const CallArgs& args) const;
    // Static, so it works without a client; an empty result stays distinct from an empty JSON
    // array.
    static std::optional<Json> convertTools(const std::optional<Json>& tools);
    static std::optional<Json> systemField(const QStringList& cacheableSystemBlocks, const std::optional<QString>& packSystem);
    static LlmResponse parseResponse(const Json& obj);

private:
    Task<LlmResponse> runCompletion(RarudarudPack pack, CallArgs args, DiagnosticOperation op);
    Task<std::pair<int, LlmHttpResponse>> postJson(QByteArray body, Json requestBody, DiagnosticOperation op, std::shared_ptr<AbortSignal> signal, int timeoutMs);
    QString modelIdForDiagnostics(const std::optional<QString>& callModel) const;

    AiSubModel model_;
    std::shared_ptr<LlmHttpClient> http_;
    std::shared_ptr<EdgeFunctionLlmClient> proxy_;
    std::optional<ModelTuningParams> modelParams_;
    std::optional<ModelOverrides> userOverrides_;
    LlmStreamTimings timings_;
    std::shared_ptr<const AiSubModel> priced_;
};

} // namespace tallisk
