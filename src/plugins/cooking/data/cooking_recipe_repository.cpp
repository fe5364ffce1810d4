/*
 * Keeps recipes as generic rows in the local database and sends changes on through the row sync.
 * Reads take the signed-in user's local rows, drop the deleted ones, decode the rest and sort
 * them, with decoding and sorting done on a worker. A write goes to the local row first and is
 * pushed after that, and create returns the row as it stands locally after the push. Signed out,
 * reads give nothing and writes throw.
 */
#include "plugins/cooking/data/cooking_recipe_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/sqlite/database.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/on_worker.h"
#include "utils/failures.h"
#include "utils/uuid.h"

#include <algorithm>

namespace tallisk {

namespace {

// A row that does not read fails the whole list: a recipe never silently disappears.
QList<CookingRecipe> sortedDecode(const std::vector<LocalGenericRow>& rows)
{
    QList<CookingRecipe> out;
    for (const LocalGenericRow& r : rows) {
        // A deleted row can still be in the table, so it is skipped before its JSON is parsed.
        if (r.deletedAt)
            continue;
        const Json entity = parseJson(r.entityJson);
        if (!entity.is_object())
            throw JsonTypeError(QStringLiteral("recipe row: not an object"));
        out << CookingRecipe::fromSupabaseRow(entity);
    }
    // Newest first; recipes with the same createdAt keep the order of the rows, so the list does
    // not shuffle between reads.
    std::stable_sort(out.begin(), out.end(), [](const CookingRecipe& a, const CookingRecipe& b) { return a.createdAt > b.createdAt; });
    return out;
}

// The watch delivers raw SQL rows; they are converted so that both paths share the same decoding
// rules and order.
QList<CookingRecipe> sortedDecode(const SqlRows& rows)
{
    std::vector<LocalGenericRow> locals;
    locals.reserve(rows.size());
    for (const SqlRow& r : rows)
        locals.push_back(LocalGenericRow::fromRow(r));
    return sortedDecode(locals);
}

} // namespace

Task<QList<CookingRecipe>> CookingRecipeRepositoryImpl::getAllRecipes()
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<CookingRecipe>();
    auto listing = db_->genericRows().listGenericRows(kCookingRecipesTable, *user);
    std::vector<LocalGenericRow> rows = co_await std::move(listing);
    // The rows move into the closure, so the worker has its own data and needs nothing from this
    // object.
    std::function<QList<CookingRecipe>()> decode = [rows = std::move(rows)] { return sortedDecode(rows); };
    co_return co_await onWorker(std::move(decode));
}

std::unique_ptr<QObject> CookingRecipeRepositoryImpl::watchAllRecipes(std::function<void(QList<CookingRecipe>)> onList,
                                                                      std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    // The caller still gets a handle that is not null, just one that never calls back.
    if (!user)
        return std::make_unique<QObject>();
    // Every row is parsed and the list sorted on a worker, the newest change winning: a library of
    // thousands of recipes keeps the window turning at each change.
    std::shared_ptr<LocalDatabase> db = db_;
    // The user is fixed when the watch starts, so another account needs a new watch. The query
    // holds the database itself and not this repository.
    return std::make_unique<LocalRowsWatch>([db, user = *user] { return db->genericRows().watchGenericRows(kCookingRecipesTable, user); },
                                            [](const SqlRows& rows) { return sortedDecode(rows); }, std::move(onList), std::move(onError));
}

Task<Json> CookingRecipeRepositoryImpl::write(Json row)
{
    if (!sync_)
        throw StateError(QStringLiteral("Not authenticated"));
    // Taken now because the row is moved into the push below, and the id is needed once more to
    // read the result back.
    const QString id = jsonString(row, "id");
    // Queued with the local row: an outage or a kill from here on leaves it for the next drain.
    auto writing = sync_->writeLocalUpsert(row, kCookingRecipesTable, genericRowValues(kCookingRecipesTable, row));
    co_await std::move(writing);
    auto pushing = sync_->pushUpsert(std::move(row), kCookingRecipesTable);
    co_await std::move(pushing);
    // Read back after the push, so the caller gets what the local database now holds rather than
    // what was passed in.
    const std::optional<LocalGenericRow> local = co_await db_->genericRows().getGenericRow(id, kCookingRecipesTable);
    if (!local)
        throw StateError(QStringLiteral("The recipe is gone"));
    co_return parseJson(local->entityJson);
}

Task<CookingRecipe> CookingRecipeRepositoryImpl::createRecipe(CookingRecipe recipe)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    // The id is this device's, so that a send retried after a lost reply meets its own row.
    if (recipe.id.isEmpty())
        recipe.id = newUuidV4();
    // The signed-in user replaces whatever owner the caller filled in.
    recipe.userId = *user;
    const Json stored = co_await write(recipe.toSupabaseRow());
    co_return CookingRecipe::fromSupabaseRow(stored);
}

Task<void> CookingRecipeRepositoryImpl::updateRecipe(CookingRecipe recipe)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    recipe.userId = *user;
    co_await write(recipe.toSupabaseRow());
}

Task<void> CookingRecipeRepositoryImpl::deleteRecipe(QString recipeId)
{
    if (!sync_ || !backendUserId(client_))
        throw StateError(QStringLiteral("Not authenticated"));
    // One time for both calls, so the local deletion and the pushed one carry the same moment. The
    // id is copied into the first call and moved only into the second.
    const QDateTime at = QDateTime::currentDateTimeUtc();
    auto writing = sync_->writeLocalDelete(recipeId, kCookingRecipesTable, at);
    co_await std::move(writing);
    auto pushing = sync_->pushDelete(std::move(recipeId), kCookingRecipesTable, at);
    co_await std::move(pushing);
}

} // namespace tallisk
