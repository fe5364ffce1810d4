/*
 * Turns trees into list rows for plant grids and later finds the picture for each row.
 * plantCardPages gives a page source that arranges the trees and makes one row per tree; the row's
 * payload carries the path and ids that pictureOf needs once a card is drawn. The container is
 * read in plantCardPicture before the coroutine is made, so pictureOf works from its own
 * arguments.
 */
#include "plugins/orchard/plant_library/presentation/plant_card_rows.h"

#include "app/components/app_row_list_model.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/presentation/species_image.h"
#include "plugins/orchard/plant_library/types/tree_display.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

Task<AppListImage> pictureOf(std::shared_ptr<CultivarRepository> cultivars, AppListRow row)
{
    // Payload order as plantCardRow writes it: tree id, species picture path, cultivar id. value()
    // gives an empty string past the end, so a short payload simply means no path and no cultivar.
    const QStringList key = row.payload.toStringList();
    std::optional<QString> path = key.value(1).isEmpty() ? std::nullopt : std::optional<QString>(key.value(1));
    bool own = false;
    if (!key.value(2).isEmpty() && cultivars) {
        try {
            auto reading = cultivars->getById(key.value(2));
            const std::optional<CultivarEntity> cultivar = co_await std::move(reading);
            if (cultivar && cultivar->imagePath && !cultivar->imagePath->isEmpty()) {
                path = QStringLiteral("cultivars/") + *cultivar->imagePath;
                own = true;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            // The species' picture stands in.
        }
    }
    auto loading = SpeciesImage::load(path);
    QImage image = co_await std::move(loading);
    co_return AppListImage{std::move(image), own};
}

} // namespace

AppListRow plantCardRow(const TreeEntity& t, const QHash<QString, SpeciesEntity>& species)
{
    // A tree whose species is not in the hash still gets a row, resolved without a species.
    const auto found = species.constFind(t.speciesId.value_or(QString()));
    const TreeDisplay d = resolveTreeDisplay(t, found == species.cend() ? std::nullopt : std::optional<SpeciesEntity>(*found), std::nullopt);
    // pictureOf reads these three payload entries by position, so the two must change together.
    return {t.id, d.title, d.speciesName, QString(), QStringList{t.id, d.imageAssetPath.value_or(QString()), t.cultivarId.value_or(QString())}};
}

AppListPageSource plantCardPages(QList<TreeEntity> trees, QList<SpeciesEntity> species, std::function<QList<TreeEntity>(const QList<TreeEntity>&)> arrange)
{
    return appListPages([trees = std::move(trees), species = std::move(species), arrange = std::move(arrange)] {
        QHash<QString, SpeciesEntity> byId;
        // When two species share an id, the later one wins.
        for (const SpeciesEntity& s : species)
            byId.insert(s.id, s);
        std::vector<AppListRow> out;
        for (const TreeEntity& t : arrange ? arrange(trees) : trees)
            out.push_back(plantCardRow(t, byId));
        return out;
    });
}

void givePlantCardPictures(AppRowListModel& model, StateContainer& container)
{
    // Read when a card is drawn: the page may be built before anyone signed in.
    model.setImageLoader([&container](AppListRow row) { return plantCardPicture(container, std::move(row)); });
}

Task<AppListImage> plantCardPicture(StateContainer& container, AppListRow row)
{
    std::shared_ptr<CultivarRepository> cultivars;
    try {
        // A StateError leaves the repository null, and pictureOf then goes straight to the
        // species' picture.
        cultivars = container.read(cultivarRepositoryProvider);
    } catch (const StateError&) {
    }
    return pictureOf(std::move(cultivars), std::move(row));
}

} // namespace tallisk
