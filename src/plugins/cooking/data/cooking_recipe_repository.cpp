#include "plugins/cooking/data/cooking_recipe_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/sqlite/database.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/task_scope.h"
#include "utils/failures.h"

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

Task<CookingRecipe> CookingRecipeRepositoryImpl::createRecipe(CookingRecipe recipe)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    Json row = recipe.toSupabaseRow();
    row["user_id"] = user->toStdString();
    BackendQuery q = client_->from(kCookingRecipesTable);
    q.insert(row).select().single();
    const Json stored = co_await q.execute();
    co_await mirrorGenericRow(*db_, kCookingRecipesTable, stored);
    co_return CookingRecipe::fromSupabaseRow(stored);
}

Task<void> CookingRecipeRepositoryImpl::updateRecipe(CookingRecipe recipe)
{
    if (!backendUserId(client_))
        throw StateError(QStringLiteral("Not authenticated"));
    BackendQuery q = client_->from(kCookingRecipesTable);
    q.update(recipe.toSupabaseRow()).eq(QStringLiteral("id"), recipe.id.toStdString()).select().single();
    const Json stored = co_await q.execute();
    co_await mirrorGenericRow(*db_, kCookingRecipesTable, stored);
}

Task<void> CookingRecipeRepositoryImpl::deleteRecipe(QString recipeId)
{
    BackendQuery q = client_->from(kCookingRecipesTable);
    q.update(Json{{"deleted_at", nowIsoUtc().toStdString()}}).eq(QStringLiteral("id"), recipeId.toStdString());
    co_await q.execute();
    co_await db_->genericRows().softDeleteGenericRow(recipeId, kCookingRecipesTable, QDateTime::currentDateTimeUtc());
}

} // namespace tallisk
