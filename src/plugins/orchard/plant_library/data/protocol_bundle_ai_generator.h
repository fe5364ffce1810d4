#pragma once

#include "plugins/orchard/plant_library/data/aux_model.h"
#include "plugins/orchard/plant_library/types/protocol_bundle.h"
#include "plugins/orchard/plant_library/types/species_entity.h"

#include <QtCore/QList>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tallisk {

class ProtocolBundleRepository;
class RecipeAiGenerator;
class SessionCostAccumulator;

struct BundleAiDraftResult {
    ProtocolBundleEntity bundle;
    // In drafting order.
    QList<std::pair<RecipeKind, QString>> recipeIds;
    QList<std::pair<RecipeKind, std::exception_ptr>> failures;

    bool isPartialFailure() const { return !failures.isEmpty(); }
};

// The recipes were drafted and stored, the bundle over them was not: the drafts are the user's
// now and must not go unreported.
class BundleSaveFailed : public std::runtime_error {
public:
    BundleSaveFailed(BundleAiDraftResult drafted, std::exception_ptr cause);
    BundleAiDraftResult drafted;
    std::exception_ptr cause;
};

// Drafts one recipe per kind, one after the other, and stores a private bundle of those that
// succeeded; a failing kind is reported, not fatal.
class ProtocolBundleAiGenerator {
public:
    ProtocolBundleAiGenerator(AuxModelSource model, std::shared_ptr<RecipeAiGenerator> recipes, std::shared_ptr<ProtocolBundleRepository> bundles)
        : model_(std::move(model)), recipes_(std::move(recipes)), bundles_(std::move(bundles))
    {
    }

    // stop is the asking turn's (a page's own otherwise): Stop ends the drafts and stores no bundle.
    Task<BundleAiDraftResult> draft(SpeciesEntity species, std::optional<CultivarEntity> cultivar, QList<RecipeKind> kinds,
                                    std::optional<QString> region, std::shared_ptr<SessionCostAccumulator> cost, AbortSignal stop);
    static QList<RecipeKind> allKinds() { return {RecipeKind::soil, RecipeKind::feeding, RecipeKind::pruning, RecipeKind::repot}; }

private:
    AuxModelSource model_;
    std::shared_ptr<RecipeAiGenerator> recipes_;
    std::shared_ptr<ProtocolBundleRepository> bundles_;
};

} // namespace tallisk
