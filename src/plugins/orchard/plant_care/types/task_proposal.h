#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One care task the model suggests for one tree, before the user accepts it; never stored.
struct TaskProposal {
    QString id;
    QString treeId;
    QString title;
    std::optional<QString> notes;
    // Local midnight of the due day.
    QDateTime dueDate;
    std::optional<qint64> repeatEveryDays;
    std::optional<RecipeKind> sourceRecipeKind;
    std::optional<QString> sourceRecipeId;
    bool selected = true;
    bool operator==(const TaskProposal&) const = default;

    QString dueDateIsoDate() const;
    Json toJson() const;
};

} // namespace tallisk
