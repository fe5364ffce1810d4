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

    // The pages the card opens, built by the recipe and bundle pages; unset ones do nothing.
    struct Links {
        std::function<void(StateContainer& c, QWidget* context, RecipeKind kind, const TreeEntity& tree)> recipeBrowser;
        std::function<void(StateContainer& c, QWidget* context, RecipeKind kind, const QString& recipeId, const QString& treeId)> recipeDetail;
        std::function<void(StateContainer& c, QWidget* context, const TreeEntity& tree)> bundleBrowser;
        // The kind's short grey preview of the selected recipe; without it the card shows none.
        std::function<QWidget*(const SelectedRecipesSnapshot& snapshot, RecipeKind kind, QWidget* parent)> preview;
    };
    static Links& links();

private:
    void rebuild();
    QWidget* kindRow(RecipeKind kind, const SelectedRecipesSnapshot& snapshot, bool editing, QWidget* parent);
    QWidget* bundleBadge(QWidget* parent);
    QWidget* browseBundleButton(QWidget* parent);

    StateContainer& container_;
    TreeEntity tree_;
    bool expanded_ = false;
    QVBoxLayout* column_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
