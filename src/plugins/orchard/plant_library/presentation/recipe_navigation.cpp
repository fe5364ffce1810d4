/*
 * Puts the recipe and bundle pages on screen and lets a coroutine wait until they are gone. The
 * open functions build a page, hand it the router it was opened with and await pushPage, which
 * covers both a routed page and a window of its own. closePage is the way out for both, so a page
 * can close itself without knowing how it was shown.
 */
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"

#include "app/router/app_router.h"
#include "plugins/orchard/plant_library/presentation/protocol_bundle_pages.h"
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_detail_page.h"
#include "utils/async/completer.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace tallisk {

Task<void> pushPage(AppRouter* router, QWidget* page)
{
    Completer<void> gone;
    // The wait hangs on the page's destruction, so a pop and a closed window end it alike. It is
    // connected before the page is shown.
    QObject::connect(page, &QObject::destroyed, [gone]() mutable { gone.complete(); });
    if (router) {
        router->push(page);
    } else {
        // Without a navigator (a window of its own): the page shows as a window.
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->show();
    }
    co_await gone.future();
}

void closePage(AppRouter* router, QWidget* page)
{
    if (router && router->currentPage() == page) {
        router->pop();
        return;
    }
    if (!router && page->isWindow())
        page->close();
}

Task<void> openRecipeBrowserPage(StateContainer& c, AppRouter* router, RecipeKind kind, TreeEntity tree)
{
    co_await pushPage(router, new RecipeBrowserPage(c, kind, std::move(tree), router));
}

Task<void> openRecipeDetailPage(StateContainer& c, AppRouter* router, QString treeId, RecipeKind kind, QString recipeId)
{
    co_await pushPage(router, new RecipeDetailPage(c, std::move(treeId), kind, std::move(recipeId), router));
}

Task<void> openProtocolBundleBrowserPage(StateContainer& c, AppRouter* router, TreeEntity tree)
{
    co_await pushPage(router, new ProtocolBundleBrowserPage(c, std::move(tree), router));
}

} // namespace tallisk
