/*
 * Reads and writes the recipe tables, with the kind picking the table through recipeKindTable.
 * Reads of recipes go through dictionary_rows over the local database, and the listings then
 * filter, sort and decode raw JSON rows on a worker. A write builds its backend call first and
 * hands that pending task to patchSaved or dropDeleted, which ties the change of the local copy to
 * the outcome of the call. Ratings bypass the local copy and talk to the backend directly.
 */
#include "plugins/orchard/plant_library/data/recipe_repository.h"

#include "utils/async/on_worker.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_query.h"
#include "plugins/shared/user_table_rows.h"
#include "utils/failures.h"

#include <algorithm>

namespace tallisk {

namespace {

// An empty or missing list applies to everything; a value that is not a list drops the row.
bool passesListFilter(const Json& row, const char* key, const std::optional<QString>& wanted)
{
    // Without a wanted value the column is not looked at, so even a row whose column holds
    // something other than a list passes.
    if (!wanted)
        return true;
    // The default is a Json null, not a typed value, so a missing key and a stored null look alike
    // and a column of an unexpected type is returned as it is instead of failing a conversion.
    const Json v = row.value(key, Json(nullptr));
    if (v.is_null())
        return true;
    if (!v.is_array())
        return false;
    if (v.empty())
        return true;
    // Entries that are not strings are skipped before get() could throw on them: wanted "a"
    // against ["b", 3] gives false and the row is dropped.
    return std::any_of(v.begin(), v.end(), [&](const Json& e) { return e.is_string() && e.get<std::string>() == wanted->toStdString(); });
}

// An unrated row gets -1 so that it sorts behind one rated 0.
double ratingOf(const Json& row)
{
    const Json v = row.value("rating_avg", Json(nullptr));
    return v.is_number() ? v.get<double>() : -1;
}

// Here a missing count equals a real 0, because it only breaks ties between equal ratings.
double adoptionsOf(const Json& row)
{
    const Json v = row.value("adoption_count", Json(nullptr));
    return v.is_number() ? v.get<double>() : 0;
}

} // namespace

// Filtering, sorting, decoding and cutting run in that order inside one closure. It owns its rows
// and copies of the arguments, so the worker never reaches into the repository.
Task<QList<AnyRecipe>> RecipeRepository::list(RecipeKind kind, RecipeListFilter filter)
{
    const QString table = recipeKindTable(kind);
    auto listing = dictionary_rows::list(*db_, table);
    QList<Json> rows = co_await std::move(listing);
    // Filtered, ordered and read on a worker: a community table is as long as its peers made it.
    std::function<QList<AnyRecipe>()> decode = [rows = std::move(rows), table, kind, filter]() mutable {
        // Only a JSON true counts as published; a missing, null or text value removes the row. A
        // row must also pass all three list filters.
        rows.removeIf([&](const Json& r) {
            return r.value("is_published", Json(nullptr)) != Json(true) || !passesListFilter(r, "applicable_species_ids", filter.speciesId)
                   || !passesListFilter(r, "applicable_cultivar_ids", filter.cultivarId) || !passesListFilter(r, "region_codes", filter.region);
        });
        // Ratings 4.5 with 10 adoptions, 4.5 with 30 and unrated with 100 come out as 4.5/30,
        // 4.5/10, unrated. Full ties keep the order the table gave them.
        std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
            if (ratingOf(a) != ratingOf(b))
                return ratingOf(a) > ratingOf(b);
            return adoptionsOf(a) > adoptionsOf(b);
        });
        // Decoding comes before the cut, so rows skipped as bad don't use up places within the
        // limit.
        QList<AnyRecipe> out = decodeRowsSkippingBad<AnyRecipe>(table, rows, [kind](const Json& r) { return recipeFromSupabaseRow(kind, r); });
        // A negative limit is raised to 0 and gives an empty list, as resize must not get a
        // negative size.
        if (out.size() > filter.limit)
            out.resize(std::max(0, filter.limit));
        return out;
    };
    co_return co_await onWorker(std::move(decode));
}

Task<std::optional<AnyRecipe>> RecipeRepository::get(RecipeKind kind, QString id)
{
    auto getting = dictionary_rows::get(*db_, recipeKindTable(kind), id, client_);
    const std::optional<Json> row = co_await std::move(getting);
    if (!row)
        co_return std::nullopt;
    // A single row is decoded in place, without the skipping that listings do: an error thrown
    // while decoding reaches the caller.
    co_return recipeFromSupabaseRow(kind, *row);
}

Task<QList<AnyRecipe>> RecipeRepository::myDrafts(RecipeKind kind)
{
    // The user is read before the table is awaited, so the result belongs to whoever was signed in
    // at that point. With nobody signed in there are no drafts, and the table isn't read.
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<AnyRecipe>();
    const QString table = recipeKindTable(kind);
    auto listing = dictionary_rows::list(*db_, table);
    QList<Json> rows = co_await std::move(listing);
    std::function<QList<AnyRecipe>()> decode = [rows = std::move(rows), table, kind, me = user->toStdString()]() mutable {
        // The mirror of the test in list(): whatever is not exactly true is a draft, so a row
        // can't appear in both listings. A row without an author never equals the user and is
        // removed.
        rows.removeIf([&](const Json& r) { return r.value("author_id", Json(nullptr)) != Json(me) || r.value("is_published", Json(nullptr)) == Json(true); });
        // Timestamps are compared as text, which follows time only while they share one format and
        // offset.
        auto updated = [](const Json& r) {
            const Json v = r.value("updated_at", Json(nullptr));
            return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
        };
        std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
            const auto ua = updated(a), ub = updated(b);
            // Rows without a timestamp go last. Two such rows must compare as equal, hence false
            // both ways, or the sort would lose its strict ordering.
            if (!ua || !ub)
                return ua.has_value() && !ub.has_value();
            return *ua > *ub;
        });
        return decodeRowsSkippingBad<AnyRecipe>(table, rows, [kind](const Json& r) { return recipeFromSupabaseRow(kind, r); });
    };
    co_return co_await onWorker(std::move(decode));
}

Task<AnyRecipe> RecipeRepository::upsert(AnyRecipe recipe, std::optional<QDateTime> madeOn)
{
    const RecipeKind kind = recipeKindOf(recipe);
    const QString table = recipeKindTable(kind);
    Json payload = recipeRowPayload(recipe, backendUserId(client_).value_or(QString()));
    auto saving = saveAuthoredRow(*client_, table, std::move(payload), madeOn);
    // The answer is decoded from the row that comes back from the save, not from the argument, so
    // callers should carry on with the returned recipe.
    const Json stored = co_await dictionary_rows::patchSaved(*db_, table, std::move(saving));
    co_return recipeFromSupabaseRow(kind, stored);
}

Task<void> RecipeRepository::publish(RecipeKind kind, QString id, QDateTime shown)
{
    const QString table = recipeKindTable(kind);
    // Only the flag is sent, so publishing doesn't write the recipe's other columns.
    auto publishing = updateAuthoredRow(*client_, table, id, Json{{"is_published", true}}, shown);
    co_await dictionary_rows::patchSaved(*db_, table, std::move(publishing));
}

Task<void> RecipeRepository::remove(RecipeKind kind, QString id, QDateTime shown)
{
    const QString table = recipeKindTable(kind);
    auto deleting = deleteAuthoredRow(*client_, table, id, shown);
    // The id goes along with the pending delete to tell dropDeleted which local row is meant.
    co_await dictionary_rows::dropDeleted(*db_, table, id, std::move(deleting));
}

Task<QList<RecipeRating>> RecipeRepository::listRatings(RecipeKind kind, QString recipeId)
{
    BackendQuery q = client_->from(QStringLiteral("orchard_recipe_ratings"));
    // Ratings of all kinds share this table, so the recipe id is matched together with its kind.
    // At most 20 rows are fetched.
    q.select()
        .eq(QStringLiteral("recipe_kind"), recipeKindDbValue(kind).toStdString())
        .eq(QStringLiteral("recipe_id"), recipeId.toStdString())
        .order(QStringLiteral("created_at"), false)
        .limit(20);
    const Json rows = co_await q.execute();
    QList<RecipeRating> out;
    for (const Json& r : rows)
        out << RecipeRating::fromSupabaseRow(r);
    co_return out;
}

Task<QString> RecipeRepository::rate(RecipeKind kind, QString recipeId, int rating, std::optional<QString> reviewText, std::optional<QString> treeId)
{
    Json args = Json::object();
    args["p_kind"] = recipeKindDbValue(kind).toStdString();
    args["p_recipe_id"] = recipeId.toStdString();
    // Absent optional values are sent as explicit nulls, so the procedure is always called with
    // the same argument names.
    args["p_tree_id"] = treeId ? Json(treeId->toStdString()) : Json(nullptr);
    args["p_rating"] = rating;
    args["p_review"] = reviewText ? Json(reviewText->toStdString()) : Json(nullptr);
    Json result;
    try {
        auto calling = callCreatingProcedure(*client_, QStringLiteral("rate_recipe"), std::move(args), "p_rating_id");
        result = co_await std::move(calling);
    } catch (const BackendError& e) {
        // Only an error of kind Rest is turned into a StateError carrying its message; the bare
        // throw passes others on with their type intact.
        if (e.kind != BackendError::Kind::Rest)
            throw;
        throw StateError(e.message);
    }
    // Checked before get(), so a null or other non-text result fails with an error that names the
    // procedure.
    if (!result.is_string())
        throw JsonTypeError(QStringLiteral("rate_recipe: expected a text result"));
    co_return QString::fromStdString(result.get<std::string>());
}

} // namespace tallisk
