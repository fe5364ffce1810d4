#pragma once

#include "models/ai_model.h"
#include "plugins/shared/inventory/types/inventory_item_entity.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class SessionCostAccumulator;

// Turns the user's wording into an item's attrs with one call to the auxiliary model; when
// the model cannot be used or answers nothing readable, keeps the raw wording instead.
class InventoryNormalizer {
public:
    // Reads the auxiliary model at each call; none when no model is available. A broken model
    // setting is thrown from here and reaches the caller.
    using ModelSource = std::function<Task<std::optional<AiModel>>()>;

    InventoryNormalizer(ModelSource model, BackendClient* backend = nullptr) : model_(std::move(model)), backend_(backend) {}

    // stop is the asking tool call's: Stop ends the call.
    Task<Json> normalize(InventoryCategory category, std::shared_ptr<SessionCostAccumulator> cost, QString description, AbortSignal stop);

    static QString systemPrompt(InventoryCategory category);
    static Json fallback(InventoryCategory category, const QString& trimmedDescription);

private:
    ModelSource model_;
    BackendClient* backend_;
};

} // namespace tallisk
