#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>

class QPushButton;

namespace tallisk {

class AppTextField;
class StateContainer;

// How the plant was propagated: seedling, grafted (with rootstock and scion), cutting or not
// known. Saves the tree itself and closes.
class GraftingEditorSheet : public QWidget {
    Q_OBJECT
public:
    GraftingEditorSheet(StateContainer& container, TreeEntity tree, std::function<void()> close, QWidget* parent = nullptr);

    // Completes when the sheet closes.
    using QWidget::show;
    static Task<void> show(QWidget* context, StateContainer& container, TreeEntity tree);

    GraftingKind kind() const { return kind_; }
    void choose(GraftingKind kind);
    Task<void> save();
    Task<void> clear();

private:
    Task<void> write(std::optional<QString> column);
    void refresh();

    StateContainer& container_;
    TreeEntity tree_;
    std::function<void()> close_;
    GraftingKind kind_ = GraftingKind::unknown;
    std::optional<QString> legacy_;
    bool busy_ = false;
    QWidget* chips_ = nullptr;
    QWidget* details_ = nullptr;
    AppTextField* rootstock_ = nullptr;
    AppTextField* scion_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
