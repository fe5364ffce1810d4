#pragma once

#include "models/ai_model.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct ModelValidationResult {
    bool success = false;
    std::optional<QString> message;
};

// The connection test of a custom sub-model: the smallest real request, directly (never through
// the proxy), 15 s at most; an endpoint that passed is remembered for the process. Never fails.
// timeoutMs is there for the settings page's own limit; 15000 unless given.
Task<ModelValidationResult> validateModel(AiSubModel model, int timeoutMs = 15000);

} // namespace tallisk
