#pragma once

#include "plugins/cooking/types/cooking_recipe.h"
#include "plugins/shared/inventory/types/inventory_item_entity.h"

#include <QtWidgets/QWidget>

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

// One recipe in the grid; a click opens its detail page.
class CookingRecipeCard : public QWidget {
    Q_OBJECT
public:
    CookingRecipeCard(CookingRecipe recipe, QWidget* parent = nullptr);
    const CookingRecipe& recipe() const { return recipe_; }
    // The texts as drawn now, elided to the card's width.
    QString shownName() const;
    QStringList shownIngredientLines() const;
    QStringList shownAppliances() const;
    QString shownTime() const { return cookingRecipeTimeText(recipe_); }

Q_SIGNALS:
    void opened(const QString& recipeId);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QRect contentRect() const;
    CookingRecipe recipe_;
};

// Cells at most 300 px wide, 16 px apart and around, 0.85 wide to high.
class CookingRecipeGrid : public QWidget {
    Q_OBJECT
public:
    explicit CookingRecipeGrid(QWidget* parent = nullptr);
    void setRecipes(const QList<CookingRecipe>& recipes);
    QList<CookingRecipeCard*> cards() const { return cards_; }
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void opened(const QString& recipeId);

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void place();
    QList<CookingRecipeCard*> cards_;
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
    CookingRecipeGrid* grid() const { return grid_; }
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
    CookingRecipeGrid* grid_;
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
