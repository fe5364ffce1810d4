#pragma once

#include "plugins/orchard/plant_library/data/background_pushes.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/profile_records.h"

#include <memory>

namespace tallisk {

inline const QString kSpeciesAggregatesTable = QStringLiteral("orchard_species_profiles_aggregate");
inline const QString kCultivarAggregatesTable = QStringLiteral("orchard_cultivar_profiles_aggregate");
inline const QString kSpeciesSubmissionsTable = QStringLiteral("orchard_user_species_submissions");
inline const QString kCultivarSubmissionsTable = QStringLiteral("orchard_user_cultivar_submissions");

enum class ProfileTarget { species, cultivar };

// The community aggregates (local dictionary rows), the user's own submissions (one per species
// or cultivar, written locally with their queued push, then pushed) and the backend's procedures
// of an AI generation.
class SpeciesProfileRepository {
public:
    SpeciesProfileRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, TableReadyFn ready)
        : client_(client), db_(std::move(db)), ready_(std::move(ready)), pushes_(std::move(sync))
    {
    }
    virtual ~SpeciesProfileRepository() = default;

    // Local rows only; a malformed matching row fails the lookup.
    Task<std::optional<ProfileAggregate>> getAggregate(ProfileTarget target, QString id);
    Task<std::optional<UserProfileSubmission>> getMySubmission(ProfileTarget target, QString id);
    Task<UserProfileSubmission> upsertSubmission(ProfileTarget target, QString id, SubmissionDraft draft);
    // Once the submission's queued pushes have gone out: the backend shares only what it has.
    Task<void> shareSubmission(ProfileTarget target, QString submissionId);
    // The pushes started so far: tests and shutdown wait for them.
    Task<void> settlePushes();

    // True only when the backend granted this client the generation slot.
    virtual Task<bool> requestAiGeneration(std::optional<QString> speciesId, std::optional<QString> cultivarId, QString model, QString promptHash);
    virtual Task<void> seedAiAggregate(ProfileTarget target, QString id, AiAggregatePayload payload);
    // Marks the generation failed on the backend, then leaves a placeholder in the local copy.
    virtual Task<void> markAiFailed(std::optional<QString> speciesId, std::optional<QString> cultivarId);

private:
    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    TableReadyFn ready_;
    BackgroundPushes pushes_;
};

} // namespace tallisk
