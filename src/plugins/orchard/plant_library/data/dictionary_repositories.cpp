/*
 * Reads the species and cultivar dictionaries from the local database and creates cultivars on the
 * backend. List and get calls first wait for the table to be ready, then decode the stored JSON
 * rows; watchSpecies delivers the same decoded and sorted species list whenever the watch yields
 * rows. create goes the other way: the backend stores the row first, and its answer is then
 * patched into the local copy.
 */
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/local_db/local_database.h"
#include "utils/failures.h"

namespace tallisk {

namespace {

// An empty ready function means there is nothing to wait for. An error from ready reaches the
// caller before any row is read.
Task<void> awaitReady(const TableReadyFn& ready, QString table)
{
    if (!ready)
        co_return;
    auto readying = ready(table);
    co_await std::move(readying);
}

// Shared by listAll and watchSpecies, so both skip undecodable rows and sort alike.
QList<SpeciesEntity> speciesOf(const QList<Json>& rows)
{
    QList<SpeciesEntity> out = decodeRowsSkippingBad<SpeciesEntity>(kSpeciesTable, rows, &SpeciesEntity::fromJson);
    sortSpeciesForDisplay(out);
    return out;
}

} // namespace

Task<QList<SpeciesEntity>> SpeciesRepository::listAll()
{
    co_await awaitReady(ready_, kSpeciesTable);
    auto listing = dictionary_rows::list(*db_, kSpeciesTable);
    co_return speciesOf(co_await std::move(listing));
}

Task<std::optional<SpeciesEntity>> SpeciesRepository::getById(QString id)
{
    co_await awaitReady(ready_, kSpeciesTable);
    auto getting = dictionary_rows::get(*db_, kSpeciesTable, id, nullptr);
    const std::optional<Json> row = co_await std::move(getting);
    if (!row)
        co_return std::nullopt;
    // A single row is decoded without the skipping used for lists, so a decoding error reaches the
    // caller; the profile resolver's quietly turns it into no species.
    co_return SpeciesEntity::fromJson(*row);
}

std::unique_ptr<QObject> SpeciesRepository::watchSpecies(std::function<void(QList<SpeciesEntity>)> onList,
                                                         std::function<void(std::exception_ptr)> onError)
{
    // The watch captures the database pointer and not this, so it can outlive the repository.
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db] { return db->dictionaries().watchDictionaryRows(kSpeciesTable); },
                                            [](const SqlRows& rows) {
                                                QList<Json> decoded;
                                                for (const SqlRow& r : rows) {
                                                    const LocalDictionaryRow row = LocalDictionaryRow::fromRow(r);
                                                    // Rows of other dictionary tables are passed over
                                                    // silently, since they are not bad rows.
                                                    if (row.tableKey != kSpeciesTable)
                                                        continue;
                                                    const std::optional<Json> j = tryParseJson(row.entityJson.toUtf8());
                                                    // Text that parses to something other than an
                                                    // object, such as a list or a number, is recorded as
                                                    // skipped just like text that does not parse, and
                                                    // the remaining rows still go through.
                                                    if (j && j->is_object())
                                                        decoded << *j;
                                                    else
                                                        recordSkippedRow(kSpeciesTable, Json{{"id", row.id.toStdString()}}, nullptr);
                                                }
                                                return speciesOf(decoded);
                                            },
                                            std::move(onList), std::move(onError));
}

Task<QList<Json>> CultivarRepository::allRows()
{
    co_await awaitReady(ready_, kCultivarsTable);
    auto listing = dictionary_rows::list(*db_, kCultivarsTable);
    co_return co_await std::move(listing);
}

Task<QList<CultivarEntity>> CultivarRepository::listBySpecies(QString speciesId)
{
    auto reading = allRows();
    QList<Json> rows = co_await std::move(reading);
    // A row without a species_id is dropped along with those of other species. Filtering before
    // decoding means that only this species' rows are decoded.
    rows.removeIf([&](const Json& r) { return !(r.contains("species_id") && r["species_id"] == speciesId.toStdString()); });
    QList<CultivarEntity> out = decodeRowsSkippingBad<CultivarEntity>(kCultivarsTable, rows, &CultivarEntity::fromJson);
    sortCultivarsForPicker(out);
    co_return out;
}

Task<std::optional<CultivarEntity>> CultivarRepository::getById(QString id)
{
    auto reading = allRows();
    const QList<Json> rows = co_await std::move(reading);
    // Searches the raw rows and decodes only the match, so a bad row elsewhere in the table cannot
    // fail this lookup.
    for (const Json& r : rows)
        if (r.contains("id") && r["id"] == id.toStdString())
            co_return CultivarEntity::fromJson(r);
    co_return std::nullopt;
}

Task<CultivarEntity> CultivarRepository::create(QString canonicalName, QString displayNameZh, QString speciesId,
                                                std::optional<QString> displayNameEn, std::optional<QString> notes)
{
    // Checked before anything is built or sent, because created_by needs the user's id.
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Cannot create a cultivar while signed out"));
    Json row;
    row["species_id"] = speciesId.toStdString();
    row["canonical_name"] = canonicalName.toStdString();
    row["display_name_zh"] = displayNameZh.toStdString();
    // An absent English name or note is left out of the row rather than sent as null, whereas
    // aliases is always sent, as an empty list.
    if (displayNameEn)
        row["display_name_en"] = displayNameEn->toStdString();
    row["aliases"] = Json::array();
    if (notes)
        row["notes"] = notes->toStdString();
    row["created_by"] = user->toStdString();
    row["is_verified"] = false;
    row["is_unspecified"] = false;
    BackendQuery q = client_->from(kCultivarsTable);
    // The row is sent without an id; select and single ask for the stored row back as one object,
    // which is what the local copy and the result are made from.
    q.insert(row).select().single();
    const Json stored = co_await q.execute();
    // Runs only after the insert succeeded, so a refused cultivar never appears locally. Patching
    // the stored row in lets listBySpecies find the new cultivar in the local table.
    co_await dictionary_rows::patch(*db_, kCultivarsTable, stored);
    co_return CultivarEntity::fromJson(stored);
}

} // namespace tallisk
