#pragma once

#include "models/ai_model.h"
#include "utils/async/task.h"

#include <functional>
#include <optional>

namespace tallisk {

// The current auxiliary model, read afresh at every call.
using AuxModelSource = std::function<Task<std::optional<AiModel>>()>;

// The text every auxiliary call of the plant library fails with when no usable model is set.
QString auxModelMissingText();
// The model, or throws StateError with that text when there is none or a sub-model lacks its
// base URL or model name. Errors of the source pass through.
Task<AiModel> requireAuxModel(AuxModelSource source);
// Null when the source yields no usable model (errors of the source pass through).
Task<std::optional<AiModel>> usableAuxModel(AuxModelSource source);

} // namespace tallisk
