#pragma once

#include "plugins/orchard/plant_library/data/aux_model.h"
#include "plugins/orchard/plant_library/types/recipes.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "utils/async/abort_signal.h"

#include <memory>

namespace tallisk {

class BackendClient;
class RecipeRepository;
class SessionCostAccumulator;

enum class ReviseRecipeStatus { success, notFound, published };

struct ReviseRecipeOutcome {
    QString recipeId;
    ReviseRecipeStatus status = ReviseRecipeStatus::success;

    static ReviseRecipeOutcome success(QString id) { return {std::move(id), ReviseRecipeStatus::success}; }
    static ReviseRecipeOutcome notFound(QString id) { return {std::move(id), ReviseRecipeStatus::notFound}; }
    static ReviseRecipeOutcome published(QString id) { return {std::move(id), ReviseRecipeStatus::published}; }
    bool operator==(const ReviseRecipeOutcome&) const = default;
};

// Drafts a private recipe with the auxiliary model, or revises one of the user's drafts in place.
class RecipeAiGenerator {
public:
    RecipeAiGenerator(AuxModelSource model, std::shared_ptr<RecipeRepository> recipes, BackendClient* backend = nullptr,
                      std::shared_ptr<SessionCostAccumulator> fallbackCost = nullptr)
        : model_(std::move(model)), recipes_(std::move(recipes)), backend_(backend), fallbackCost_(std::move(fallbackCost))
    {
    }
    virtual ~RecipeAiGenerator() = default;

    // The id of the stored draft. stop is the asking turn's (a page's own otherwise): Stop ends
    // the call and nothing is stored.
    virtual Task<QString> draft(std::optional<CultivarEntity> cultivar, RecipeKind kind, SpeciesEntity species, std::optional<QString> region,
                                std::optional<QString> userInstructions, std::shared_ptr<SessionCostAccumulator> cost, AbortSignal stop);
    // stop is the asking turn's: Stop ends the call.
    Task<ReviseRecipeOutcome> revise(std::shared_ptr<SessionCostAccumulator> cost, RecipeKind kind, QString recipeId, QString userInstructions, AbortSignal stop);

    static QString draftSystemPrompt(RecipeKind kind, bool withInstructions);
    static QString draftUserPrompt(const SpeciesEntity& species, const std::optional<CultivarEntity>& cultivar, const std::optional<QString>& region,
                                   const std::optional<QString>& instructions);
    static QString reviseSystemPrompt(RecipeKind kind);
    // The body the model sees when revising.
    static Json currentJson(const AnyRecipe& recipe);
    // The recipe of the reply over meta. With base, a key the reply leaves out keeps the base's
    // value, so a revision never loses what the model did not repeat.
    static AnyRecipe readReply(RecipeKind kind, const Json& reply, RecipeMeta meta, const AnyRecipe* base = nullptr);

private:
    AuxModelSource model_;
    std::shared_ptr<RecipeRepository> recipes_;
    BackendClient* backend_;
    std::shared_ptr<SessionCostAccumulator> fallbackCost_;
};

} // namespace tallisk
