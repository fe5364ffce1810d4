/*
 * Holds a pest treatment plan as plain values: fromSupabaseRow reads a database row into the
 * entity, whose agents, steps and frequency are nested structs that each write themselves as Json.
 * The mode and the approach are enums, and free functions give their database text and label and
 * read the database text back.
 */
#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class TreatmentMode { prevention, curative, both };
enum class TreatmentApproach { chemical, biological, physical, cultural, integrated };
QString treatmentModeDbValue(TreatmentMode m);
QString treatmentModeLabel(TreatmentMode m);
// The result can be empty, so a caller must handle having no mode before it uses one.
std::optional<TreatmentMode> treatmentModeTryFromDbValue(const std::optional<QString>& text);
QString treatmentApproachDbValue(TreatmentApproach a);
QString treatmentApproachLabel(TreatmentApproach a);
QString treatmentApproachEmoji(TreatmentApproach a);
std::optional<TreatmentApproach> treatmentApproachTryFromDbValue(const std::optional<QString>& text);

struct TreatmentAgent {
    QString name;
    // An agent built without a type counts as chemical. The type is kept as text, not as a
    // TreatmentApproach.
    QString type = QStringLiteral("chemical");
    std::optional<QString> dose;
    // Unset stays distinct from an interval of 0 days.
    std::optional<int> safetyIntervalDays;
    std::optional<QString> notes;

    Json toJson() const;
    bool operator==(const TreatmentAgent&) const = default;
};

struct TreatmentStep {
    int order = 0;
    QString action;
    std::optional<QString> notes;

    Json toJson() const;
    bool operator==(const TreatmentStep&) const = default;
};

struct TreatmentFrequency {
    std::optional<QString> initial;
    std::optional<QString> followUp;

    Json toJson() const;
    bool operator==(const TreatmentFrequency&) const = default;
};

// A community treatment plan against one or more pests (orchard_pest_treatments); agents,
// steps, frequency and cautions come from the row's "content" object.
struct PestTreatmentEntity {
    QString id;
    std::optional<QString> authorId;
    bool isAnonymous = false;
    QString title;
    std::optional<QString> description;
    QString coverEmoji = QStringLiteral("🛡️");
    QStringList targetPestIds;
    QStringList applicableSpeciesIds;
    QStringList applicableCultivarIds;
    QStringList regionCodes;
    std::optional<PlantingMode> plantingMode;
    TreatmentMode treatmentMode = TreatmentMode::prevention;
    TreatmentApproach approach = TreatmentApproach::integrated;
    bool organicFriendly = false;
    QList<TreatmentAgent> agents;
    QList<TreatmentStep> steps;
    std::optional<TreatmentFrequency> frequency;
    QStringList cautions;
    int version = 1;
    std::optional<QString> parentId;
    bool isPublished = false;
    bool isVerified = false;
    int adoptionCount = 0;
    // Empty rather than 0 without an average, so that it is not read as the lowest rating.
    std::optional<double> ratingAvg;
    int ratingCount = 0;
    std::optional<double> effectivenessAvg;
    QDateTime createdAt;
    QDateTime updatedAt;

    static PestTreatmentEntity fromSupabaseRow(const Json& row);
    Json toJson() const;
    // Compares the counts, averages and times too, so two reads of one plan differ once its
    // adoptionCount has changed.
    bool operator==(const PestTreatmentEntity&) const = default;
};

} // namespace tallisk
