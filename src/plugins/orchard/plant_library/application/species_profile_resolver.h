#pragma once

#include "plugins/orchard/plant_library/data/species_ai_generator.h"
#include "plugins/orchard/plant_library/types/profile_records.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "services/sync/sync_domain.h"

#include <QtCore/QObject>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <map>
#include <memory>

namespace tallisk {

class CultivarRepository;
class SpeciesProfileRepository;
class SpeciesRepository;

enum class ProfileFieldKey { sunlightHoursMin, sunlightHoursMax, lightIntensityStars, wateringStars, careTips, stageThresholds };
enum class ProfileSource { singleOverride, mine, cultivarCommunity, speciesCommunity, ai, none };

struct ResolvedValue {
    // A number, a text or a list of numbers; none exactly when the source is none.
    std::optional<Json> value;
    ProfileSource source = ProfileSource::none;
    std::optional<qint64> sampleCount;
    bool operator==(const ResolvedValue&) const = default;
};

struct ResolvedSpeciesProfile {
    std::map<ProfileFieldKey, ResolvedValue> fields;
    std::optional<SpeciesEntity> species;
    std::optional<CultivarEntity> cultivar;
    bool aiPending = false;
    bool aiFailed = false;
};

// The AI generations running in this process, one per species and cultivar, and the tick that
// tells every resolved profile to compute again when one ends.
class AiGenerationCoordinator : public QObject {
    Q_OBJECT
public:
    struct Steps {
        std::function<Task<SpeciesGeneration>()> generate;
        std::function<Task<void>()> markFailed;
        std::function<Task<DomainSyncResult>(QString reason)> pull;
        // The whole generation's limit: a hung generation fails and frees its key.
        int timeoutMs = 180000;
    };

    static AiGenerationCoordinator& instance();
    static QString keyOf(const TreeEntity& tree);

    // False (and nothing started) when the key is already in flight, or another client held
    // its slot a short while ago: asking again at once would only repeat the refusal.
    bool start(const QString& key, Steps steps);
    bool isInFlight(const QString& key) const { return inFlight_.contains(key); }
    int tick() const { return tick_; }

Q_SIGNALS:
    void ticked(int tick);

private:
    Task<void> run(QString key, Steps steps);

    QSet<QString> inFlight_;
    QHash<QString, QDateTime> heldElsewhere_;
    int tick_ = 0;
};

// Works out a tree's six care values from the most specific source that knows each.
class SpeciesProfileResolver {
public:
    SpeciesProfileResolver(std::shared_ptr<SpeciesRepository> species, std::shared_ptr<CultivarRepository> cultivars,
                           std::shared_ptr<SpeciesProfileRepository> profiles)
        : species_(std::move(species)), cultivars_(std::move(cultivars)), profiles_(std::move(profiles))
    {
    }

    Task<ResolvedSpeciesProfile> resolveWith(TreeEntity tree, std::optional<ProfileAggregate> speciesAggregate,
                                             std::optional<ProfileAggregate> cultivarAggregate);
    static std::optional<QString> resolveEffectiveSpeciesId(const TreeEntity& tree) { return tree.speciesId; }

    // The profile of a tree from the local aggregates; when nothing is known anywhere, starts
    // one generation for its species and cultivar through the coordinator.
    Task<ResolvedSpeciesProfile> resolve(TreeEntity tree, std::shared_ptr<SpeciesAiGenerator> generator,
                                         std::function<Task<DomainSyncResult>(QString reason)> pull);

private:
    std::shared_ptr<SpeciesRepository> species_;
    std::shared_ptr<CultivarRepository> cultivars_;
    std::shared_ptr<SpeciesProfileRepository> profiles_;
};

} // namespace tallisk
