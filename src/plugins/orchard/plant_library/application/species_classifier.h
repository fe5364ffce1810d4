#pragma once

#include "plugins/orchard/plant_library/data/aux_model.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "utils/async/abort_signal.h"

#include <memory>

namespace tallisk {

class BackendClient;
class SessionCostAccumulator;
class SpeciesRepository;

enum class SpeciesClassificationKind { matched, notInDictionary, uncertain };

struct SpeciesClassification {
    SpeciesClassificationKind kind = SpeciesClassificationKind::uncertain;
    std::optional<SpeciesEntity> species;
    std::optional<QString> cultivarPart;
    std::optional<QString> speciesGuess;
    std::optional<QString> reason;
};

// Turns the user's wording for a plant into a dictionary species (and a cultivar part) with one
// auxiliary call and an exact lookup in the local species list.
class SpeciesClassifier {
public:
    SpeciesClassifier(AuxModelSource model, std::shared_ptr<SpeciesRepository> species, BackendClient* backend = nullptr)
        : model_(std::move(model)), species_(std::move(species)), backend_(backend)
    {
    }

    // stop is the asking turn's: Stop ends the call.
    Task<SpeciesClassification> classify(QString plantPhrase, AbortSignal stop, std::shared_ptr<SessionCostAccumulator> cost = nullptr);

    static QString systemPrompt(const QList<SpeciesEntity>& species);
    static QString userPrompt(const QString& trimmedPhrase);
    // Case-insensitive, exact: canonical name, Chinese and English names, aliases.
    static std::optional<SpeciesEntity> lookup(const QList<SpeciesEntity>& species, const QString& candidate);

private:
    AuxModelSource model_;
    std::shared_ptr<SpeciesRepository> species_;
    BackendClient* backend_;
};

} // namespace tallisk
