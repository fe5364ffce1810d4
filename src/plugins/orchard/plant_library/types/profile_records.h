/*
 * Plain value types for care profiles, a tree's stage changes and plant groups, with their JSON
 * conversions. A draft carries what one save sends, a submission is the stored row of one user,
 * and an aggregate is the combined row for a species or cultivar. Optional members tell "not
 * given" from a real value such as 0. The records with a defaulted operator== compare every
 * member, timestamps included.
 */
#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A user's own care values for a species (or, with keyField "cultivar_id", a cultivar).
struct UserProfileSubmission {
    QString id;
    QString userId;
    // A species or a cultivar id; the record does not say which, so the caller must know and pass
    // the matching keyField.
    QString targetId;
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    // May be set and empty, unlike the list in ProfileAggregate.
    std::optional<QList<double>> stageThresholds;
    bool isShared = false;
    std::optional<QDateTime> sharedAt;
    // Also the value fromJson uses when the row has no weight.
    double weight = 1.0;
    QDateTime createdAt;
    QDateTime updatedAt;

    Json toJson(const char* keyField) const;
    static UserProfileSubmission fromJson(const Json& j, const char* keyField);
    bool operator==(const UserProfileSubmission&) const = default;
};
using UserSpeciesSubmission = UserProfileSubmission;
using UserCultivarSubmission = UserProfileSubmission;

// The values one save writes; only the set ones are sent.
struct SubmissionDraft {
    // setCareFieldsJson reads these six members by name, so renaming one here breaks that
    // template.
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    std::optional<QList<double>> stageThresholds;

    Json toMap() const;
};

// The numbers of these values index the name table in ProfileAggregate::toJson; a new value needs
// an entry there and a branch in fromJson.
enum class AggregateSource { ai, community, mixed };

// The community view of one species (or cultivar) from the aggregate tables.
struct ProfileAggregate {
    QString targetId;
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    // Never empty: an empty list reads as none.
    std::optional<QList<double>> stageThresholds;
    qint64 sampleCount = 0;
    AggregateSource source = AggregateSource::ai;
    std::optional<QDateTime> aiGeneratedAt;
    std::optional<QString> aiModel;
    QDateTime updatedAt;

    Json toJson(const char* keyField) const;
    static ProfileAggregate fromJson(const Json& j, const char* keyField);
    bool operator==(const ProfileAggregate&) const = default;
};
using SpeciesProfileAggregate = ProfileAggregate;
using CultivarProfileAggregate = ProfileAggregate;

// What a generation hands to the seeding procedures.
struct AiAggregatePayload {
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    std::optional<QList<double>> stageThresholds;
    // A plain text that is always there, while ProfileAggregate::aiModel can be none.
    QString model;
};

// Indexes the name table in TreeStageTransition::toJson, so the order of both must agree.
enum class StageTransitionSource { autoAdvance, manual, import };

struct TreeStageTransition {
    QString id;
    QString treeId;
    // The same stage fromJson falls back on when the row's stage is missing or unknown.
    GrowthStage stage = GrowthStage::nursery;
    QDateTime transitionedAt;
    StageTransitionSource source = StageTransitionSource::autoAdvance;
    QDateTime createdAt;

    Json toJson() const;
    static TreeStageTransition fromJson(const Json& j);
    bool operator==(const TreeStageTransition&) const = default;
};

// Must stay an aggregate with its members in this order, because fromJson builds it from a
// positional list.
struct PlantGroupEntity {
    QString id;
    QString userId;
    QString name;
    qint64 sortOrder = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    Json toJson() const;
    static PlantGroupEntity fromJson(const Json& j);
    bool operator==(const PlantGroupEntity&) const = default;
};

} // namespace tallisk
