#pragma once

#include "models/photo_entity.h"
#include "plugins/cooking/types/cooking_recipe.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tallisk {

class AppActionButton;
class AppTextField;
class AppRouter;
class StateContainer;

// Each line "name|amount" (further "|" stay in the amount), "name" alone has no amount; blank
// lines and lines without a name are dropped. The main field's items come first.
QList<IngredientItem> parseIngredientFields(const QString& mainText, const QString& otherText);
// One step per line, trimmed, blank lines dropped.
QStringList parseStepLines(const QString& text);
// "• 鸡蛋 2个", or "• 盐" when the amount is blank.
QString ingredientLine(const IngredientItem& item);

// The recipe's edit dialog: the children given (fields made by cookingDialogField) under title;
// "Save" closes it with what save() reads from them, Cancel with nothing.
Task<QVariant> cookingFieldsDialog(QWidget* context, const QString& title, QList<QWidget*> children, std::function<QVariant()> save, int width);
AppTextField* cookingDialogField(const QString& hint, const QString& initial, int lines);

// A panel with a title, a count badge and content shown only while expanded.
class RecipeExpandablePanel : public QWidget {
    Q_OBJECT
public:
    RecipeExpandablePanel(const QString& title, int count, QWidget* content, bool expanded, bool editable, QWidget* parent = nullptr);
    bool isExpanded() const { return expanded_; }
    void toggle();
    QLabel* badge() const { return badge_; }
    QWidget* editButton() const { return edit_; }

Q_SIGNALS:
    void editRequested();

protected:
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QWidget* content_;
    QLabel* badge_;
    QLabel* arrow_;
    QWidget* edit_ = nullptr;
    bool expanded_;
};

// One recipe with its cover, ingredients, steps, tips, a teaching-video note and its album;
// edited in place one field at a time, and deleted with its photos.
class CookingRecipeDetailPage : public QWidget {
    Q_OBJECT
public:
    CookingRecipeDetailPage(StateContainer& container, QString recipeId, AppRouter* router = nullptr, QWidget* parent = nullptr);

    bool editMode() const { return editMode_; }
    void setEditMode(bool on);
    const QString& videoText() const { return video_; }
    // The recipe shown, none while loading, missing or failed.
    std::optional<CookingRecipe> shownRecipe() const { return shown_; }
    QLabel* statusLabel() const { return status_; }
    QWidget* body() const { return body_; }

    // The edits, as the dialogs hand them over (none: cancelled).
    Task<void> saveName(std::optional<QString> result);
    Task<void> saveTips(std::optional<QString> result);
    Task<void> saveSteps(std::optional<QString> result);
    Task<void> saveIngredients(std::optional<std::pair<QString, QString>> result);
    void saveVideo(std::optional<QString> result);
    // After the user confirmed: the album photos, then the cover, then the recipe.
    Task<void> deleteConfirmed();

private:
    void refresh();
    void rebuild();
    Task<void> save(CookingRecipe changed);
    Task<void> openTextEditor(QString title, QString hint, QString initial, int lines, int which);
    Task<void> openIngredientsEditor();
    Task<void> confirmDelete();

    StateContainer& container_;
    QString recipeId_;
    AppRouter* router_;
    bool editMode_ = false;
    QString video_;
    std::optional<CookingRecipe> shown_;
    QList<PhotoEntity> album_;
    QLabel* status_;
    AppActionButton* editToggle_;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyColumn_ = nullptr;
    QHash<QString, bool> expanded_;
    TaskScope scope_;
};

} // namespace tallisk
