#pragma once

#include "plugins/orchard/plant_library/data/aux_model.h"
#include "plugins/orchard/plant_library/types/profile_records.h"
#include "plugins/orchard/plant_library/types/species_entity.h"

#include <memory>

namespace tallisk {

class BackendClient;
class SessionCostAccumulator;
class SpeciesProfileRepository;

// How a generation ended. Losing the slot is not a failure: another client generates, and
// marking it failed would cancel that client's work.
enum class SpeciesGeneration { seeded, slotTaken, failed };

// Writes a species' (or cultivar's) first care profile with the auxiliary model and seeds it as
// the AI aggregate, once the backend has granted this client the generation slot.
class SpeciesAiGenerator {
public:
    struct Options {
        // Each attempt's limit: a model that never answers must not hold the slot for ever.
        int attemptTimeoutMs = 45000;
        BackendClient* backend = nullptr;
        std::shared_ptr<SessionCostAccumulator> cost;
    };

    SpeciesAiGenerator(AuxModelSource model, std::shared_ptr<SpeciesProfileRepository> profiles, Options options)
        : model_(std::move(model)), profiles_(std::move(profiles)), options_(std::move(options))
    {
    }

    Task<SpeciesGeneration> generate(SpeciesEntity species, std::optional<CultivarEntity> cultivar);

    static QString promptHash(const SpeciesEntity& species, const std::optional<CultivarEntity>& cultivar);
    static QString systemPrompt();
    static QString userPrompt(const SpeciesEntity& species, const std::optional<CultivarEntity>& cultivar);
    // The reply's six values; throws JsonTypeError for a care tip that is not text.
    static AiAggregatePayload readReply(const Json& reply, const QString& model);

private:
    AuxModelSource model_;
    std::shared_ptr<SpeciesProfileRepository> profiles_;
    Options options_;
};

} // namespace tallisk
