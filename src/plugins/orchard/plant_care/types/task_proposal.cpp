/*
 * Gives a suggested care task two outward forms, its due day as a local calendar date and the
 * whole proposal as JSON.
 */
#include "plugins/orchard/plant_care/types/task_proposal.h"

#include "plugins/orchard/plant_care/types/care_schedule_models.h"
#include "utils/time.h"

namespace tallisk {

QString TaskProposal::dueDateIsoDate() const { return localDateKey(dueDate); }

Json TaskProposal::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["treeId"] = treeId.toStdString();
    j["title"] = title.toStdString();
    // An absent optional becomes null, so the object has the same nine keys for every proposal.
    j["notes"] = notes ? Json(notes->toStdString()) : Json(nullptr);
    // The time goes out in UTC, so its date can differ from the local one in dueDateIsoDate.
    j["dueDate"] = isoUtc(dueDate).toStdString();
    j["repeatEveryDays"] = repeatEveryDays ? Json(*repeatEveryDays) : Json(nullptr);
    j["sourceRecipeKind"] = sourceRecipeKind ? Json(recipeKindDbValue(*sourceRecipeKind).toStdString()) : Json(nullptr);
    j["sourceRecipeId"] = sourceRecipeId ? Json(sourceRecipeId->toStdString()) : Json(nullptr);
    j["selected"] = selected;
    return j;
}

} // namespace tallisk
