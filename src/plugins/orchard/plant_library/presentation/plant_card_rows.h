#pragma once

#include "app/components/app_list_row.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtCore/QHash>

#include <functional>

namespace tallisk {

class AppRowListModel;
class StateContainer;

// The cards of trees for a plant grid: arrange (a search, a sort) and the titles and species
// names run on a worker when the first page is asked for.
// The card of one tree, species looked up by id; its payload is what the picture is read from.
AppListRow plantCardRow(const TreeEntity& tree, const QHash<QString, SpeciesEntity>& species);

AppListPageSource plantCardPages(QList<TreeEntity> trees, QList<SpeciesEntity> species,
                                 std::function<QList<TreeEntity>(const QList<TreeEntity>&)> arrange = {});

// Gives the model the plants' pictures: the cultivar's own when it has one (marked by the dot),
// else the species', decoded on a worker and asked for only for the cards on screen.
void givePlantCardPictures(AppRowListModel& model, StateContainer& container);
// The picture of one plant card made by plantCardRow, as the plant grids show it.
Task<AppListImage> plantCardPicture(StateContainer& container, AppListRow row);

} // namespace tallisk
