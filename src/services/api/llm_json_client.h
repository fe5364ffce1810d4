#pragma once

#include "models/ai_model.h"
#include "services/api/llm_errors.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class BackendClient;
class SessionCostAccumulator;

// Asks a model for one JSON object: strict output instructions, a one-shot call with the
// protocol client of the model's chat sub-model, extraction of the object and a few attempts.
class LlmJsonClient {
public:
    struct Options {
        std::optional<qint64> maxTokens;
        std::optional<QString> sessionId;
        std::optional<double> temperature;
        // The backend whose proxy serves built-in models; none leaves them unreachable.
        BackendClient* backend = nullptr;
        LlmStreamTimings timings;
    };
    // Throws std::logic_error when the model has no chat sub-model.
    LlmJsonClient(AiModel model, QString usageKind, Options options);

    struct Call {
        std::shared_ptr<SessionCostAccumulator> cost;
        std::optional<qint64> maxTokens;
        int retries = 2;
        std::shared_ptr<AbortSignal> signal;
        std::optional<double> temperature;
        int timeoutMs = 0;
    };
    Task<Json> completeJson(QString systemText, QString userText, Call call);

    // The first JSON object in an answer: the whole text, a fenced block, or first "{" to last "}".
    static std::optional<Json> extractJson(const QString& text);

private:
    Task<Json> runRarudarud(QString system, QString user, Call call, double temperature, qint64 maxTokens);
    Task<Json> runOpenAi(QString system, QString user, Call call, double temperature, qint64 maxTokens);

    AiModel model_;
    AiSubModel chat_;
    QString usageKind_;
    Options options_;
};

} // namespace tallisk
