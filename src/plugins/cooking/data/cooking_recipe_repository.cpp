#include "plugins/cooking/data/cooking_recipe_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/sqlite/database.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/task_scope.h"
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
        if (r.deletedAt)
            continue;
        const Json entity = parseJson(r.entityJson);
        if (!entity.is_object())
            throw JsonTypeError(QStringLiteral("recipe row: not an object"));
        out << CookingRecipe::fromSupabaseRow(entity);
    }
    std::stable_sort(out.begin(), out.end(), [](const CookingRecipe& a, const CookingRecipe& b) { return a.createdAt > b.createdAt; });
    return out;
}

class RecipeRowsWatch : public QObject {
public:
    RecipeRowsWatch(std::shared_ptr<LocalDatabase> db, QString userId, std::function<void(QList<CookingRecipe>)> onList,
                    std::function<void(std::exception_ptr)> onError)
        : onList_(std::move(onList)), onError_(std::move(onError))
    {
        scope_.spawn(
            [this, db, userId]() -> Task<void> {
                auto watching = db->genericRows().watchGenericRows(kCookingRecipesTable, userId);
                query_ = co_await std::move(watching);
                connect(query_.get(), &WatchedQuery::rowsChanged, this, [this](const SqlRows& rows) { publish(rows); });
                connect(query_.get(), &WatchedQuery::failed, this, [this](const QString& message) {
                    onError_(std::make_exception_ptr(std::runtime_error(message.toStdString())));
                });
                if (query_->hasRows())
                    publish(query_->rows());
            },
            "recipe watch");
    }

private:
    void publish(const SqlRows& rows)
    {
        try {
            std::vector<LocalGenericRow> locals;
            for (const SqlRow& r : rows)
                locals.push_back(LocalGenericRow::fromRow(r));
            onList_(sortedDecode(locals));
        } catch (...) {
            onError_(std::current_exception());
        }
    }

    std::function<void(QList<CookingRecipe>)> onList_;
    std::function<void(std::exception_ptr)> onError_;
    std::unique_ptr<WatchedQuery> query_;
    TaskScope scope_;
};

} // namespace

Task<QList<CookingRecipe>> CookingRecipeRepositoryImpl::getAllRecipes()
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<CookingRecipe>();
    auto listing = db_->genericRows().listGenericRows(kCookingRecipesTable, *user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    co_return sortedDecode(rows);
}

std::unique_ptr<QObject> CookingRecipeRepositoryImpl::watchAllRecipes(std::function<void(QList<CookingRecipe>)> onList,
                                                                      std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        return std::make_unique<QObject>();
    return std::make_unique<RecipeRowsWatch>(db_, *user, std::move(onList), std::move(onError));
}

Task<Json> CookingRecipeRepositoryImpl::write(Json row)
{
    if (!sync_)
        throw StateError(QStringLiteral("Not authenticated"));
    const QString id = jsonString(row, "id");
    // Queued with the local row: an outage or a kill from here on leaves it for the next drain.
    auto writing = sync_->writeLocalUpsert(row, kCookingRecipesTable, genericRowValues(kCookingRecipesTable, row));
    co_await std::move(writing);
    auto pushing = sync_->pushUpsert(std::move(row), kCookingRecipesTable);
    co_await std::move(pushing);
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
    const QDateTime at = QDateTime::currentDateTimeUtc();
    auto writing = sync_->writeLocalDelete(recipeId, kCookingRecipesTable, at);
    co_await std::move(writing);
    auto pushing = sync_->pushDelete(std::move(recipeId), kCookingRecipesTable, at);
    co_await std::move(pushing);
}

} // namespace tallisk
