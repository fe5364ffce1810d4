#pragma once

#include "models/ai_model.h"

#include <optional>

namespace tallisk {

// The user's per-model generation overrides; applied only while enabled.
struct ModelOverrides {
    bool enabled = false;
    std::optional<double> temperature;
    std::optional<qint64> maxTokens;
    // Kept in the settings and written back; no request applies them.
    std::optional<double> topP;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    std::optional<qint64> seed;
    std::optional<QStringList> stop;
    bool operator==(const ModelOverrides&) const = default;
};

struct EffectiveParams {
    double temperature = 1.0;
    qint64 maxTokens = 8192;
};

// Each value: the enabled override, else the tuning parameter, else the protocol default
// (messages API 1.0 and 8192, OpenAI-compatible 0.7 and 4096).
EffectiveParams resolveParams(AiModelProtocol protocol, const std::optional<ModelTuningParams>& params,
                              const std::optional<ModelOverrides>& overrides);

} // namespace tallisk
