#pragma once

#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtWidgets/QWidget>

#include <optional>
#include <utility>

class QLabel;
class QMimeData;
class QLineEdit;
class QStackedLayout;

namespace tallisk {

class AppRouter;
class AppRowListModel;
class AppRowListView;
class AppSelect;
class PlantGroupListView;
class StateContainer;

enum class PlantSortMode { createdDesc, speciesAsc, plantDateDesc, plantDateAsc };
enum class PlantViewMode { allPlants, groups };

QString plantSortModeLabel(PlantSortMode mode);
// One tree per id, the first one winning; the list itself when nothing repeats.
QList<TreeEntity> dedupTreesById(const QList<TreeEntity>& trees);
// createdDesc keeps the order; speciesAsc by the species' Chinese name (unknown species last),
// then latest planted first; the date modes by plantDate.
QList<TreeEntity> sortTrees(const QList<TreeEntity>& trees, PlantSortMode mode, const QList<SpeciesEntity>& species);

// The all-plants tab of the plant library, or its groups view.
class PlantLibraryTab : public QWidget {
    Q_OBJECT
public:
    PlantLibraryTab(StateContainer& container, AppRouter* router, QWidget* parent = nullptr);

    PlantSortMode sortMode() const { return sort_; }
    PlantViewMode viewMode() const { return view_; }
    void setSortMode(PlantSortMode mode);
    void setViewMode(PlantViewMode mode);
    QLineEdit* searchField() const { return search_; }
    AppSelect* sortSelect() const { return sortSelect_; }
    QWidget* viewModeButton() const { return viewButton_; }
    QLabel* countLabel() const { return count_; }
    // The grid of plant cards, painted from its model; hidden while nothing is listed.
    AppRowListView* grid() const { return grid_; }
    QWidget* groupsView() const;

private:
    void scheduleRebuild();
    void rebuild();
    void listed();
    void dropped(const QString& treeId, const QString& title, const QMimeData& mime);

    StateContainer& container_;
    AppRouter* router_;
    QString query_;
    PlantSortMode sort_ = PlantSortMode::createdDesc;
    PlantViewMode view_ = PlantViewMode::allPlants;
    QStackedLayout* modes_ = nullptr;
    QWidget* all_ = nullptr;
    PlantGroupListView* groups_ = nullptr;
    QLineEdit* search_ = nullptr;
    AppSelect* sortSelect_ = nullptr;
    QWidget* viewButton_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* countSuffix_ = nullptr;
    QWidget* countRow_ = nullptr;
    QStackedLayout* body_ = nullptr;
    AppRowListModel* rows_ = nullptr;
    AppRowListView* grid_ = nullptr;
    // What the grid lists: the same again is a refresh in place.
    std::optional<std::pair<QString, PlantSortMode>> listedAs_;
    bool hasPlants_ = false;
    QObject* watches_ = nullptr;
    bool rebuildQueued_ = false;
};

// The page of /orchard/plants: "植物库" with a back arrow over the tab.
class PlantLibraryPage : public QWidget {
    Q_OBJECT
public:
    PlantLibraryPage(StateContainer& container, AppRouter* router, QWidget* parent = nullptr);
    PlantLibraryTab* tab() const { return tab_; }

private:
    PlantLibraryTab* tab_;
};

} // namespace tallisk
