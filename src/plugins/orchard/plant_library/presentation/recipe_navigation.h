#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "utils/async/task.h"

class QWidget;

namespace tallisk {

class AppRouter;
class StateContainer;

// The recipe and bundle pages are plain pages over the router's current page (no route of
// their own); each task ends when its page has gone.
Task<void> openRecipeBrowserPage(StateContainer& c, AppRouter* router, RecipeKind kind, TreeEntity tree);
Task<void> openRecipeDetailPage(StateContainer& c, AppRouter* router, QString treeId, RecipeKind kind, QString recipeId);
Task<void> openProtocolBundleBrowserPage(StateContainer& c, AppRouter* router, TreeEntity tree);

// Shows page over the router's current one and ends once it is gone.
Task<void> pushPage(AppRouter* router, QWidget* page);
// Takes page off the router when it is on top; a page that is not is left alone.
void closePage(AppRouter* router, QWidget* page);

} // namespace tallisk
