#pragma once

#include "plugins/orchard/plant_library/data/aux_model.h"
#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "utils/async/abort_signal.h"

namespace tallisk {

class BackendClient;

// Turns a recipe the user wrote as text into the kind's JSON object with one auxiliary call.
class RecipeTextParser {
public:
    explicit RecipeTextParser(AuxModelSource model, BackendClient* backend = nullptr) : model_(std::move(model)), backend_(backend) {}

    // The reply object as the model gave it.
    // stop is the asking page's: leaving it ends the call.
    Task<Json> parse(RecipeKind kind, QString text, AbortSignal stop);

    static QString systemPrompt(RecipeKind kind);

private:
    AuxModelSource model_;
    BackendClient* backend_;
};

} // namespace tallisk
