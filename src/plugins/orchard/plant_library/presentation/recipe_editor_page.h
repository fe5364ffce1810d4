#pragma once

#include "plugins/orchard/plant_library/types/recipes.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tallisk {

class AppRouter;
class AppTextController;
class StateContainer;

// The recipe of kind read from the structured form of its body; a value of the wrong type
// fails the read.
AnyRecipe recipeFromParsedJson(RecipeKind kind, RecipeMeta meta, const Json& body);

// A new recipe of one kind for a tree, or one of the user's drafts, written as free text that
// the auxiliary model puts into the kind's form.
class RecipeEditorPage : public QWidget {
    Q_OBJECT
public:
    RecipeEditorPage(StateContainer& c, RecipeKind kind, TreeEntity tree, std::optional<QString> recipeId, AppRouter* router, QWidget* parent = nullptr);
    ~RecipeEditorPage() override;

    void runAiDraft();
    void runFormat();
    void save(bool publish);

    AppTextController* titleText() const { return title_; }
    AppTextController* descriptionText() const { return description_; }
    AppTextController* bodyText() const { return body_; }
    const std::optional<QString>& editedId() const { return editedId_; }

private:
    Task<void> loadExisting(QString id);
    Task<void> aiDraft();
    Task<void> format();
    Task<void> doSave(bool publish);
    void refresh();

    StateContainer& container_;
    RecipeKind kind_;
    TreeEntity tree_;
    std::optional<QString> pageRecipeId_;
    AppRouter* router_;
    AppTextController* title_ = nullptr;
    AppTextController* description_ = nullptr;
    AppTextController* body_ = nullptr;
    std::optional<QString> editedId_;
    qint64 version_ = 1;
    // The saved time of the recipe as loaded: the version a save goes over.
    std::optional<QDateTime> loadedAt_;
    bool anonymous_ = false;
    bool saving_ = false;
    bool aiDrafting_ = false;
    bool formatting_ = false;
    std::optional<QString> error_;
    QPushButton* aiButton_ = nullptr;
    QPushButton* formatButton_ = nullptr;
    QPushButton* draftButton_ = nullptr;
    QPushButton* shareButton_ = nullptr;
    QCheckBox* anonymousBox_ = nullptr;
    QLabel* errorLine_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
