#pragma once

#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace tallisk {

class AppRouter;
class PestSheet;
class AppRowListModel;
class AppRowListView;
class StateContainer;

// The plants of a group: the trees of the list whose ids are members, in the list's order.
QList<TreeEntity> groupPlants(const QList<TreeEntity>& allTrees, const QStringList& memberIds);

// The groups view of the plant library: a header, then a card per group painted from a model;
// a click opens the group, a secondary or held press its actions.
class PlantGroupListView : public QWidget {
    Q_OBJECT
public:
    PlantGroupListView(StateContainer& container, AppRouter* router, std::function<void()> onAllPlants, QWidget* parent = nullptr);
    QLabel* countLabel() const { return count_; }
    AppRowListView* list() const { return list_; }
    // The create dialog, as the header's new-folder button opens it.
    Task<void> createGroup();
    // The rename and delete sheet of one group, as a held or secondary press opens it.
    void showActions(const QString& groupId, const QString& name);

private:
    void scheduleRebuild();
    void rebuild();
    void watchListedMembers();

    StateContainer& container_;
    AppRouter* router_;
    QLabel* count_;
    QStackedLayout* body_;
    AppRowListModel* rows_;
    AppRowListView* list_;
    QObject* watches_ = nullptr;
    // The members each listed card was made from, and the watch of them whose change lists the
    // cards again; a group no longer listed is no longer watched.
    QHash<QString, QStringList> listedMembers_;
    QHash<QString, QObject*> memberWatches_;
    bool queued_ = false;
    TaskScope scope_;
};

// One group's plants with search, rename, delete and member management.
class PlantGroupDetailPage : public QWidget {
    Q_OBJECT
public:
    PlantGroupDetailPage(StateContainer& container, AppRouter* router, QString groupId, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return title_; }
    QLabel* countLabel() const { return count_; }
    QLineEdit* searchField() const { return search_; }
    // The group's plants as cards painted from their model.
    AppRowListView* grid() const { return grid_; }
    Task<void> rename();
    Task<void> remove();
    void openMemberEditor();

private:
    void scheduleRebuild();
    void rebuild();

    StateContainer& container_;
    AppRouter* router_;
    QString groupId_;
    std::optional<QString> groupName_;
    QString query_;
    QLabel* title_;
    QLabel* count_;
    QLineEdit* search_;
    QStackedLayout* body_;
    AppRowListModel* rows_ = nullptr;
    AppRowListView* grid_ = nullptr;
    std::optional<QString> listedQuery_;
    QObject* watches_ = nullptr;
    bool queued_ = false;
    TaskScope scope_;
};

// Ticks which of all plants belong to a group and saves the whole membership at once.
class GroupMemberEditorSheet : public QWidget {
    Q_OBJECT
public:
    GroupMemberEditorSheet(StateContainer& container, QString groupId, QString groupName, QWidget* parent = nullptr);
    // Opens the sheet over context's window; completes when it closes.
    static Task<void> show(QWidget* context, StateContainer& container, QString groupId, QString groupName);
    static GroupMemberEditorSheet* open(QWidget* context, StateContainer& container, QString groupId, QString groupName);

    bool isLoaded() const { return loaded_; }
    bool isSaving() const { return saving_; }
    QStringList selectedIds() const { return selected_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* saveButton() const { return save_; }
    // All plants, in the order of all trees, a check at each line's end.
    AppRowListView* list() const { return list_; }
    void setTicked(const QString& treeId, bool ticked);
    void save();

Q_SIGNALS:
    void closeRequested();

private:
    void scheduleRebuild();
    void rebuild();
    Task<void> runSave();

    StateContainer& container_;
    QString groupId_;
    // In ticking order, and as a set for the painting of each line.
    QStringList selected_;
    QSet<QString> ticked_;
    bool loaded_ = false;
    bool saving_ = false;
    QLabel* count_;
    QPushButton* save_;
    QStackedLayout* body_;
    AppRowListModel* rows_;
    AppRowListView* list_;
    QPointer<PestSheet> sheet_;
    QObject* watches_ = nullptr;
    bool queued_ = false;
    TaskScope scope_;
};

} // namespace tallisk
