#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "plugins/orchard/plant_library/types/recipes.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>

class QVBoxLayout;

namespace tallisk {

class StateContainer;

// The recipes a tree follows, one per kind, the bundle it adopted, and the actions to select,
// replace, open and unselect recipes and to plan care tasks from them.
class SelectedRecipesCard : public QWidget {
    Q_OBJECT
public:
    SelectedRecipesCard(StateContainer& container, TreeEntity tree, QWidget* parent = nullptr);

    bool expanded() const { return expanded_; }
    void toggle();
    Task<void> unselect(RecipeKind kind);

private:
    void rebuild();
    QWidget* kindRow(RecipeKind kind, const SelectedRecipesSnapshot& snapshot, bool editing, QWidget* parent);
    void openBrowser(RecipeKind kind);
    QWidget* bundleBadge(QWidget* parent);
    QWidget* browseBundleButton(QWidget* parent);

    StateContainer& container_;
    TreeEntity tree_;
    bool expanded_ = false;
    QVBoxLayout* column_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
