#pragma once

#include "plugins/cooking/types/cooking_recipe.h"
#include "plugins/shared/inventory/types/inventory_item_entity.h"

#include <QtCore/QHash>
#include <QtWidgets/QWidget>

#include <memory>

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace tallisk {

class AppRouter;
class AppRowListModel;
class AppRowListView;
class StateContainer;

enum class CookingLandingTab { recipes, appliances, condiments };

// "35分钟" for 10 + 25 minutes; empty for no time.
QString cookingRecipeTimeText(const CookingRecipe& recipe);
// "五花肉(500g) · 鸡蛋()".
QString cookingIngredientsLine(const CookingRecipe& recipe);
// "库存未记录", "2 瓶" or "2".
QString inventoryQuantityText(const InventoryItemEntity& item);

// The texts a recipe's card draws at a content width: the name elided, up to three lines of
// ingredients, the first two appliances, the time.
struct CookingRecipeCardTexts {
    QString name;
    QStringList ingredientLines;
    QStringList appliances;
    QString time;
};
CookingRecipeCardTexts cookingRecipeCardTexts(const CookingRecipe& recipe, int contentWidth);

// A listed recipe with its card's texts, laid out on the first paint at a width and kept until
// the width or the recipe changes: a repaint or a scroll lays out nothing again.
struct CookingRecipeCard {
    CookingRecipe recipe;
    mutable int textsWidth = -1;
    mutable CookingRecipeCardTexts texts;

    const CookingRecipeCardTexts& textsAt(int contentWidth) const;
};

// The recipe collection, the kitchen appliances or the condiment stock, by the route that
// opened it; entries come from the chat, not from this page.
class CookingRecipeLibraryPage : public QWidget {
    Q_OBJECT
public:
    CookingRecipeLibraryPage(StateContainer& container, CookingLandingTab tab, AppRouter* router = nullptr, QWidget* parent = nullptr);

    CookingLandingTab tab() const { return tab_; }
    void setInitialTab(CookingLandingTab tab);
    QString titleText() const;
    // What the body shows now: the status text (loading, error, empty title) or the grid/list.
    QLabel* statusLabel() const { return status_; }
    QLabel* hintLabel() const { return hint_; }
    // The recipes as cards painted from their model; a click opens one.
    AppRowListView* grid() const { return grid_; }
    // The appliances or condiments, painted from their model: name, then the stock.
    AppRowListView* inventoryList() const { return inventory_; }

private:
    void refresh();
    void refreshRecipes();
    void refreshInventory();
    void showStatus(const QString& text, const QString& hint, bool error);
    void goBack();

    StateContainer& container_;
    CookingLandingTab tab_;
    AppRouter* router_;
    QLabel* title_;
    QStackedLayout* stack_;
    QWidget* statusPage_;
    QLabel* status_;
    QLabel* hint_;
    AppRowListModel* recipeRows_;
    AppRowListView* grid_;
    // The listed recipes by id, as the cards paint them.
    std::shared_ptr<QHash<QString, CookingRecipeCard>> recipes_;
    QWidget* gridPage_;
    AppRowListModel* inventoryRows_;
    AppRowListView* inventory_;
    QWidget* inventoryPage_;
};

// The kitchen appliances and condiment pages are the library on those tabs.
inline CookingRecipeLibraryPage* makeKitchenAppliancesPage(StateContainer& c, AppRouter* router)
{
    return new CookingRecipeLibraryPage(c, CookingLandingTab::appliances, router);
}
inline CookingRecipeLibraryPage* makeCondimentInventoryPage(StateContainer& c, AppRouter* router)
{
    return new CookingRecipeLibraryPage(c, CookingLandingTab::condiments, router);
}

} // namespace tallisk
