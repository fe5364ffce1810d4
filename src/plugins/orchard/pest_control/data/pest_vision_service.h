#pragma once

#include "plugins/orchard/plant_library/data/aux_model.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class SessionCostAccumulator;

// What the vision model named in a plant photo.
struct PestIdentificationResult {
    QString canonicalName;
    double confidence = 0;
    std::optional<QString> explanation;
    QStringList affectedParts;
    std::optional<int> suggestedSeverity;

    bool operator==(const PestIdentificationResult&) const = default;
};

// Asks the auxiliary model's vision sub-model (OpenAI-compatible only) which pest a photo shows.
// Stores nothing.
class PestVisionService {
public:
    PestVisionService(AuxModelSource model, BackendClient* backend, std::shared_ptr<SessionCostAccumulator> cost)
        : model_(std::move(model)), backend_(backend), cost_(std::move(cost))
    {
    }

    // imageUrl must be reachable by the model provider. None when the answer names no pest.
    // stop is the asking screen's: closing it ends the call.
    Task<std::optional<PestIdentificationResult>> identifyFromImage(QString imageUrl, std::optional<QString> plantHint, AbortSignal stop);

    static QString systemPrompt();
    static QString userPrompt(const std::optional<QString>& plantHint);
    // The answer object: bare, fenced, or the span from the first "{" to the last "}".
    static std::optional<Json> answerObject(const QString& text);
    // None without a pest name; a type error for a field of the wrong kind.
    static std::optional<PestIdentificationResult> resultOf(const Json& answer);

private:
    AuxModelSource model_;
    BackendClient* backend_;
    std::shared_ptr<SessionCostAccumulator> cost_;
};

} // namespace tallisk
