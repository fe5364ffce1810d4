#pragma once

#include "plugins/orchard/plant_library/types/protocol_bundle.h"
#include "plugins/orchard/plant_library/types/recipes.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

class QScrollArea;

namespace tallisk {

class AppRouter;
class Clock;
class StateContainer;

// The kind's section of a recipe (components, phases, seasons or the repot steps).
QWidget* recipeKindBody(const AnyRecipe& recipe, QWidget* parent);
// One community rating: stars, "用户", the local date, the review.
QWidget* recipeRatingRow(const RecipeRating& rating, QWidget* parent);
QString soilPhRangeText(std::optional<double> phMin, std::optional<double> phMax);
QString repotTriggerText(const RepotTrigger& trigger);
QString feedingPhaseChipsText(const FeedingPhase& phase);

// One recipe in the context of a tree: what it is, what others think of it, and what the user
// can do with it for the tree.
class RecipeDetailPage : public QWidget {
    Q_OBJECT
public:
    RecipeDetailPage(StateContainer& c, QString treeId, RecipeKind kind, QString recipeId, AppRouter* router, QWidget* parent = nullptr);
    RecipeDetailPage(StateContainer& c, QString treeId, RecipeKind kind, QString recipeId, AppRouter* router, const Clock& clock, QWidget* parent = nullptr);
    ~RecipeDetailPage() override;

    // Whole days from selectedAt to now, cut towards zero.
    static qint64 daysOfUse(const QDateTime& selectedAt, const QDateTime& now);

    void select();
    void unselect();
    void rate();
    void editDraft();
    void deleteDraft();

private:
    void rebuild();
    QWidget* body(const AnyRecipe& recipe);
    QString key() const;

    StateContainer& container_;
    QString treeId_;
    RecipeKind kind_;
    QString recipeId_;
    AppRouter* router_;
    const Clock& clock_;
    QScrollArea* scroll_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
