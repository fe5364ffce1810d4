#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;

namespace tallisk {

class AppTextController;
class RatingStarsInput;
class StateContainer;

// Stars and an optional review for a recipe one of the user's trees follows.
class RatingSubmitSheet : public QWidget {
    Q_OBJECT
public:
    RatingSubmitSheet(StateContainer& c, RecipeKind kind, QString recipeId, QString treeId, std::function<void(bool)> onDone, QWidget* parent = nullptr);
    ~RatingSubmitSheet() override;

    // True once a rating was stored; none when the sheet is dismissed or cancelled.
    using QWidget::show;
    static Task<std::optional<bool>> show(QWidget* context, StateContainer& c, RecipeKind kind, QString recipeId, QString treeId);

    int rating() const { return rating_; }
    void setRating(int rating);
    void submit();

private:
    Task<void> doSubmit();
    void refresh();

    StateContainer& container_;
    RecipeKind kind_;
    QString recipeId_;
    QString treeId_;
    std::function<void(bool)> onDone_;
    int rating_ = 0;
    bool submitting_ = false;
    std::optional<QString> error_;
    AppTextController* review_ = nullptr;
    RatingStarsInput* stars_ = nullptr;
    QLabel* errorLine_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* submit_ = nullptr;
    QWidget* spinner_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
