#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class CareActionType { water, fertilize, prune, repot, harvest, pestTreatment, soilAmendment, training, inspection };
inline constexpr CareActionType kAllCareActions[] = {CareActionType::water,         CareActionType::fertilize,     CareActionType::prune,
                                                     CareActionType::repot,         CareActionType::harvest,       CareActionType::pestTreatment,
                                                     CareActionType::soilAmendment, CareActionType::training,      CareActionType::inspection};

// The enum's own name ("pestTreatment"): the JSON form.
QString careActionName(CareActionType action);
// The stored text: the two two-word actions in snake case ("pest_treatment").
QString careActionToDbValue(CareActionType action);
// The stored text or the name; throws StateError for anything else.
CareActionType careActionFromDbValue(const QString& text);
// "Pest Treatment", "Harvest".
QString careActionDisplayName(CareActionType action);

// One care action performed on one tree.
struct CareLogEntity {
    QString id;
    QString treeId;
    QString userId;
    CareActionType actionType = CareActionType::water;
    std::optional<QString> notes;
    Json metrics = Json::object();
    QDateTime performedAt;
    QDateTime createdAt;
    bool operator==(const CareLogEntity&) const = default;

    // Snake-case keys; "notes" always written; times as ISO text (UTC ones end in "Z").
    Json toJson() const;
    // The JSON form with the stored action text: what the mirror holds and the backend gets.
    Json toRow() const;
    // Accepts the action's name or stored text; unknown keys are ignored.
    static CareLogEntity fromJson(const Json& j);
};

} // namespace tallisk
