#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <exception>
#include <functional>
#include <optional>

class QScrollArea;

namespace tallisk {

class AppRowListView;
class StateContainer;

// The published recipes of one kind with the user's own drafts, newest first; a tap picks one.
class RecipePickerSheet : public QWidget {
    Q_OBJECT
public:
    RecipePickerSheet(StateContainer& c, RecipeKind kind, std::function<void(std::optional<QString>)> onDone, QWidget* parent = nullptr);
    ~RecipePickerSheet() override;

    // The chosen recipe's id, or none when the sheet is closed without a choice.
    using QWidget::show;
    static Task<std::optional<QString>> show(QWidget* context, StateContainer& c, RecipeKind kind);

    const std::optional<QList<RecipeMeta>>& list() const { return list_; }
    // The recipes as listed, a line each; a click on one picks it.
    AppRowListView* rowList() const { return rows_; }

private:
    Task<void> load();
    void rebuild();

    StateContainer& container_;
    RecipeKind kind_;
    std::function<void(std::optional<QString>)> onDone_;
    std::optional<QList<RecipeMeta>> list_;
    std::exception_ptr error_;
    QScrollArea* body_ = nullptr;
    AppRowListView* rows_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
