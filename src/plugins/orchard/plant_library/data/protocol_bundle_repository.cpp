/*
 * Reads protocol bundles from the local database and writes them on the backend, passing each
 * pending write to a helper that brings the local rows in line with its outcome. The listing calls
 * share all(), which decodes on a worker and leaves filtering and order to them, while getById
 * falls back to the backend when the local rows give nothing. Adoptions are created by a backend
 * procedure and mirrored into the generic rows, which is where the watch for a tree picks them up.
 */
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/orchard/plant_library/types/plant_json.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/on_worker.h"
#include "utils/failures.h"

#include <algorithm>

namespace tallisk {

namespace {

// An unrated bundle counts as -1 and so sorts below one rated 0.
double bundleRating(const ProtocolBundleEntity& b) { return b.ratingAvg.value_or(-1); }

} // namespace

Task<QList<ProtocolBundleEntity>> ProtocolBundleRepository::all()
{
    auto listing = dictionary_rows::list(*db_, kBundlesTable);
    QList<Json> rows = co_await std::move(listing);
    // The rows are moved into the job, so the worker owns them and shares no list with this
    // coroutine.
    auto decoding = onWorker<QList<ProtocolBundleEntity>>(
        [rows = std::move(rows)] { return decodeRowsSkippingBad<ProtocolBundleEntity>(kBundlesTable, rows, &ProtocolBundleEntity::fromSupabaseRow); });
    co_return co_await std::move(decoding);
}

Task<QList<ProtocolBundleEntity>> ProtocolBundleRepository::list(std::optional<QString> speciesId, std::optional<QString> cultivarId)
{
    auto reading = all();
    QList<ProtocolBundleEntity> bundles = co_await std::move(reading);
    // A filter that is not given lets everything through; with both given, a bundle has to name
    // both ids. A bundle that names no species fails a species filter, as it is not read as
    // fitting all of them.
    bundles.removeIf([&](const ProtocolBundleEntity& b) {
        return !b.isPublished || (speciesId && !b.applicableSpeciesIds.contains(*speciesId))
               || (cultivarId && !b.applicableCultivarIds.contains(*cultivarId));
    });
    // Adoptions decide only between equal ratings: 4.5 with 9 adoptions comes before 4.5 with 2,
    // and an unrated bundle with 50 comes after both.
    std::stable_sort(bundles.begin(), bundles.end(), [](const ProtocolBundleEntity& a, const ProtocolBundleEntity& b) {
        if (bundleRating(a) != bundleRating(b))
            return bundleRating(a) > bundleRating(b);
        return a.adoptionCount > b.adoptionCount;
    });
    // Cut after sorting, so the best 30 remain. The size test matters because resize would pad a
    // shorter list with default bundles.
    if (bundles.size() > 30)
        bundles.resize(30);
    co_return bundles;
}

Task<QList<ProtocolBundleEntity>> ProtocolBundleRepository::myBundles()
{
    // Signed out gives an empty list here, where upsert throws.
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<ProtocolBundleEntity>();
    auto reading = all();
    QList<ProtocolBundleEntity> bundles = co_await std::move(reading);
    // The author is the sole test, so the user's unpublished bundles stay in, unlike in list().
    bundles.removeIf([&](const ProtocolBundleEntity& b) { return b.authorId != *user; });
    std::stable_sort(bundles.begin(), bundles.end(), [](const ProtocolBundleEntity& a, const ProtocolBundleEntity& b) { return a.updatedAt > b.updatedAt; });
    co_return bundles;
}

Task<std::optional<ProtocolBundleEntity>> ProtocolBundleRepository::getById(QString id)
{
    auto listing = dictionary_rows::list(*db_, kBundlesTable);
    const QList<Json> rows = co_await std::move(listing);
    for (const Json& r : rows) {
        // The null default makes a row without an id compare unequal instead of throwing.
        if (r.value("id", Json(nullptr)) != id.toStdString())
            continue;
        try {
            co_return ProtocolBundleEntity::fromSupabaseRow(r);
        } catch (const std::exception&) {
            // A local row that does not decode is recorded and the search goes on, so the backend
            // is still asked for the bundle below.
            recordSkippedRow(kBundlesTable, r, std::current_exception());
        }
    }
    BackendQuery q = client_->from(kBundlesTable);
    q.select().eq(QStringLiteral("id"), id.toStdString()).maybeSingle();
    const Json row = co_await q.execute();
    // No match is an empty result, not an error. A backend row that fails to decode does throw, as
    // nothing is left to fall back on.
    if (!row.is_object())
        co_return std::nullopt;
    co_return ProtocolBundleEntity::fromSupabaseRow(row);
}

Task<ProtocolBundleEntity> ProtocolBundleRepository::upsert(ProtocolBundleEntity bundle, std::optional<QDateTime> madeOn)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    using namespace plant;
    Json row;
    row["id"] = bundle.id.toStdString();
    // The author is the signed-in user, whatever bundle.authorId says.
    row["author_id"] = user->toStdString();
    row["is_anonymous"] = bundle.isAnonymous;
    row["version"] = bundle.version;
    if (bundle.parentId)
        row["parent_id"] = bundle.parentId->toStdString();
    row["title"] = bundle.title.toStdString();
    if (bundle.description)
        row["description"] = bundle.description->toStdString();
    row["cover_emoji"] = bundle.coverEmoji.toStdString();
    row["applicable_species_ids"] = bundle.applicableSpeciesIds;
    row["applicable_cultivar_ids"] = bundle.applicableCultivarIds;
    row["region_codes"] = bundle.regionCodes;
    if (bundle.plantingMode)
        row["planting_mode"] = plantingModeName(*bundle.plantingMode).toStdString();
    // The four recipe keys are in every row sent, while optional fields such as the description
    // are added only when set.
    row["soil_recipe_id"] = textJson(bundle.soilRecipeId);
    row["feeding_recipe_id"] = textJson(bundle.feedingRecipeId);
    row["pruning_recipe_id"] = textJson(bundle.pruningRecipeId);
    row["repot_recipe_id"] = textJson(bundle.repotRecipeId);
    row["is_published"] = bundle.isPublished;
    if (bundle.aiSourceModelId)
        row["ai_source_model_id"] = bundle.aiSourceModelId->toStdString();
    auto saving = saveAuthoredRow(*client_, kBundlesTable, std::move(row), madeOn);
    // The result is decoded from the row patchSaved hands back, not from the argument, so the
    // caller sees the bundle as stored.
    const Json stored = co_await dictionary_rows::patchSaved(*db_, kBundlesTable, std::move(saving));
    co_return ProtocolBundleEntity::fromSupabaseRow(stored);
}

Task<void> ProtocolBundleRepository::publish(QString id, QDateTime shown)
{
    // Sends these two columns alone, so publishing cannot overwrite other edits. The time comes
    // from this device's clock, in UTC.
    auto publishing = updateAuthoredRow(*client_, kBundlesTable, id, Json{{"is_published", true}, {"published_at", nowIsoUtc().toStdString()}}, shown);
    co_await dictionary_rows::patchSaved(*db_, kBundlesTable, std::move(publishing));
}

Task<void> ProtocolBundleRepository::remove(QString id, QDateTime shown)
{
    auto deleting = deleteAuthoredRow(*client_, kBundlesTable, id, shown);
    // The pending delete goes in with the id, so the local row is not dropped ahead of the backend
    // call.
    co_await dictionary_rows::dropDeleted(*db_, kBundlesTable, id, std::move(deleting));
}

Task<QString> ProtocolBundleRepository::adopt(QString bundleId, QString treeId)
{
    Json args = Json::object();
    args["p_bundle_id"] = bundleId.toStdString();
    args["p_tree_id"] = treeId.toStdString();
    auto calling = callCreatingProcedure(*client_, QStringLiteral("adopt_protocol_bundle"), std::move(args), "p_adoption_id");
    const Json result = co_await std::move(calling);
    // The procedure has to answer with the adoption's id as a JSON string; any other reply is
    // thrown with its text.
    if (!result.is_string())
        throw StateError(QStringLiteral("adopt_protocol_bundle returned unexpected: ") + QString::fromStdString(result.dump()));
    const QString id = QString::fromStdString(result.get<std::string>());
    BackendQuery q = client_->from(kBundleAdoptionsTable);
    q.select().eq(QStringLiteral("id"), id.toStdString()).maybeSingle();
    Json row = co_await q.execute();
    // The row is fetched just for the local mirror. If none comes back, the adoption still stands
    // and its id is returned.
    if (row.is_object()) {
        // A mirrored row gets a created_at in any case: its own, else adopted_at, else the current
        // time.
        if (row.value("created_at", Json(nullptr)).is_null())
            row["created_at"] = row.value("adopted_at", Json(nullptr)).is_null() ? Json(nowIsoUtc().toStdString()) : row["adopted_at"];
        co_await mirrorGenericRow(*db_, kBundleAdoptionsTable, row);
    }
    co_return id;
}

std::unique_ptr<QObject> ProtocolBundleRepository::watchAdoptionsForTree(QString treeId, std::function<void(QList<ProtocolBundleAdoption>)> onList,
                                                                         std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user) {
        // Signed out, the callback runs once with an empty list before this returns, and the plain
        // QObject gives the caller something to own that never reports again.
        onList({});
        return std::make_unique<QObject>();
    }
    // The query captures the shared database and the user id instead of this, so the watch does
    // not depend on the repository staying alive.
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, u = *user] { return db->genericRows().watchGenericRows(kBundleAdoptionsTable, u); },
                                            [treeId](const SqlRows& rows) {
                                                QList<ProtocolBundleAdoption> out;
                                                for (const SqlRow& r : rows) {
                                                    const LocalGenericRow local = LocalGenericRow::fromRow(r);
                                                    const std::optional<Json> j = tryParseJson(local.entityJson.toUtf8());
                                                    // Deleted rows, unreadable JSON and other trees'
                                                    // adoptions are passed over without a record; a row
                                                    // of this tree that fails to decode is recorded
                                                    // below.
                                                    if (local.deletedAt || !j || j->value("tree_id", Json(nullptr)) != treeId.toStdString())
                                                        continue;
                                                    try {
                                                        out << ProtocolBundleAdoption::fromSupabaseRow(*j);
                                                    } catch (const std::exception&) {
                                                        recordSkippedRow(kBundleAdoptionsTable, *j, std::current_exception());
                                                    }
                                                }
                                                // Latest adoption first; equal times keep the order
                                                // of the query.
                                                std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.adoptedAt > b.adoptedAt; });
                                                return out;
                                            },
                                            std::move(onList), std::move(onError));
}

} // namespace tallisk
