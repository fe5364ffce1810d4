#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtWidgets/QWidget>

#include <functional>

class QScrollArea;
class QToolButton;

namespace tallisk {

class AppRouter;
class StateContainer;
class TreeDetailEditScope;
struct SpeciesEntity;

// One of the user's plants under "/trees/:id": its cards, and an edit mode in which the basic
// information, the cultivar and the description change and the plant can be deleted.
class TreeDetailPage : public QWidget {
    Q_OBJECT
public:
    TreeDetailPage(StateContainer& container, QString id, AppRouter* router, QWidget* parent = nullptr);
    ~TreeDetailPage() override;

    const QString& treeId() const { return id_; }
    TreeDetailEditScope* editScope() const { return scope_; }
    void setEditing(bool editing);

    // The flows behind the rows, for the rows' taps and for tests.
    Task<void> editCultivar(TreeEntity tree, std::optional<SpeciesEntity> species);
    Task<void> deleteTree(TreeEntity tree, QString title);

protected:
    void changeEvent(QEvent* event) override;

private:
    void watchAll();
    void followLocalRows();
    void scheduleRebuild();
    void rebuild();
    QWidget* buildBody(const TreeEntity& tree);
    QWidget* headerCard(const TreeEntity& tree, const QString& species, const std::optional<QString>& cultivar, QWidget* parent);
    QWidget* profileCard(const TreeEntity& tree, const std::optional<SpeciesEntity>& species, const QString& speciesName, QWidget* parent);
    QWidget* descriptionCard(const TreeEntity& tree, QWidget* parent);
    QWidget* historyCard(const QString& title, bool repot, QWidget* parent);
    QWidget* deleteSection(const TreeEntity& tree, const QString& title, QWidget* parent);

    StateContainer& container_;
    QString id_;
    AppRouter* router_;
    TreeDetailEditScope* scope_;
    QToolButton* editButton_ = nullptr;
    QToolButton* doneButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QString shownJson_;
    // The tree the cards show and the mode they were built in: a change of mode rebuilds them
    // at once, even while a re-read of the tree is on its way.
    std::optional<TreeEntity> shownTree_;
    bool shownEditing_ = false;
    QString watchedSpecies_;
    QString watchedCultivar_;
    bool rebuildQueued_ = false;
    bool deleting_ = false;
    // Kept across rebuilds, which a changed tree or care log brings.
    QHash<QString, bool> expanded_;
    TaskScope tasks_;
};

} // namespace tallisk
