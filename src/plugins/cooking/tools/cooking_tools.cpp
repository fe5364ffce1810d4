/*
 * Lets a language model add, search, read and delete recipes in the signed-in user's library. Each
 * tool's executeData first requires a user, then checks its arguments, then calls the repository
 * and answers with plain JSON. Query and get filter the full list from getAllRecipes here, so
 * matching rules live in this code. Missing input and unknown ids come back as data with ok set to
 * false, while oversized lists and bad minutes throw ToolArgumentError. Deletion has more steps:
 * validateInput looks up the recipe's name, checkPermissions builds the card, and executeData
 * deletes nothing until confirmed is true.
 */
#include "plugins/cooking/tools/cooking_tools.h"

#include "plugins/shared/tools/inventory_tools.h"

#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/uuid.h"

#include <QtCore/QSet>

#include <cmath>

namespace tallisk {

namespace {

// A week: no recipe takes longer, and a model's 2^63 is no time to store.
constexpr qint64 kMaxRecipeMinutes = 7 * 24 * 60;

qint64 minutesFromModel(const Json& input, const char* key)
{
    if (!input.contains(key) || input[key].is_null())
        return 0;
    const Json& v = input[key];
    // A value that is no number becomes -1, so the range check below refuses it along with real
    // negatives.
    const double n = v.is_number() ? v.get<double>() : -1;
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    // The bounds must hold before the cast below, since converting a double that does not fit in
    // qint64 is undefined.
    if (!(n >= 0 && n <= double(kMaxRecipeMinutes)) || n != std::floor(n))
        throw ToolArgumentError(QStringLiteral("%1 must be a whole number of minutes from 0 to %2").arg(QLatin1String(key)).arg(kMaxRecipeMinutes));
    return qint64(n);
}

// A refusal the model can act on, never a success that carries an error.
Json cookingFailure(const char* code, const char* message)
{
    return Json{{"ok", false}, {"error", code}, {"message", message}};
}

// Strings are taken as they are and other values as their JSON text, so a step sent as the number
// 2 is kept as "2".
QString cookingItemText(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump()); }

// Gives empty text when input is not an object, so callers can test for emptiness without checking
// the shape first.
QString cookingStr(const Json& input, const char* key) { return input.is_object() ? jsonString(input, key) : QString(); }

// A missing key, a value of another type and an array without items all count as empty, so the
// caller gives one refusal for the three.
bool cookingListEmpty(const Json& input, const char* key)
{
    // The order matters: contains has to come before the lookup, because operator[] on a const
    // Json must not be used with a missing key.
    return !input.is_object() || !input.contains(key) || !input[key].is_array() || input[key].empty();
}

// The short form for search results. Ingredients and steps are left out to keep a long list small;
// the id is there so that the full recipe can be fetched by it.
Json recipeSummary(const CookingRecipe& r)
{
    return Json{{"id", r.id.toStdString()},
                {"name", r.name.toStdString()},
                {"difficulty", cookingDifficultyName(r.difficulty).toStdString()},
                {"prepTimeMinutes", r.prepTimeMinutes},
                {"cookTimeMinutes", r.cookTimeMinutes}};
}

} // namespace

QString cookingQueryCardSummary(const Json& data)
{
    // Data without a recipes array, such as a refusal, counts as 0 and does not fail the card.
    const qint64 n = data.is_object() && data.contains("recipes") && data["recipes"].is_array() ? static_cast<qint64>(data["recipes"].size()) : 0;
    return ICount(n, QStringLiteral("Found 1 recipe"), QStringLiteral("Found {count} recipes"));
}

// Works on the result of GetCookingRecipeTool::executeData, where the name sits at the top level
// of the recipe row. Other refusals, such as missing_id, carry no recipe and so end in the plain
// "Read recipe".
QString cookingGetCardSummary(const Json& data)
{
    if (data.is_object() && jsonString(data, "error") == QLatin1String("recipe_not_found"))
        return I(QStringLiteral("Recipe not found"));
    const QString name = data.is_object() && data.contains("recipe") ? jsonString(data["recipe"], "name") : QString();
    return name.isEmpty() ? I(QStringLiteral("Read recipe")) : I(QStringLiteral("Read {title}"), {{QStringLiteral("title"), name}});
}

// Asks currentUser_ afresh at each call. An unset function, no value and an empty id are treated
// alike and throw StateError, so a caller that gets past this has a non-empty id.
QString CookingTool::requireUser() const
{
    std::optional<QString> id = currentUser_ ? currentUser_() : std::nullopt;
    if (!id || id->isEmpty())
        throw StateError(QString::fromUtf8("No authenticated user — cannot execute AI tools."));
    return *id;
}

// ---- add ----

QString AddCookingRecipeTool::description() const
{
    return QStringLiteral("Save a new cooking recipe to the user's personal recipe library. Call this when the user explicitly asks to save a "
                          "recipe, or when they describe their favorite recipe and want it logged. Always supply structured name, ingredients, "
                          "and steps. Keep quantities in ingredients explicit.");
}

Json AddCookingRecipeTool::parametersSchema() const
{
    auto u8 = [](const char* t) { return QString::fromUtf8(t).toStdString(); };
    // The limits for list sizes and minutes use the same constants as the checks in executeData,
    // so what the model is told and what is enforced change together. No minimum length is set for
    // the lists; empty ones are refused in executeData with a message of their own.
    return Json{
        {"type", "object"},
        {"properties",
         {{"name", {{"type", "string"}, {"description", u8("Name of the recipe. E.g. \"红烧肉\", \"西红柿炒鸡蛋\". Required.")}}},
          {"description", {{"type", "string"}, {"description", "A short description or summary of the recipe. Optional."}}},
          {"ingredients",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"name", {{"type", "string"}, {"description", u8("Ingredient name. E.g. \"五花肉\", \"鸡蛋\".")}}},
                {"amount", {{"type", "string"}, {"description", u8("Amount/quantity. E.g. \"500g\", \"3个\".")}}}}},
              {"required", {"name", "amount"}}}},
            {"maxItems", kMaxRecipeIngredients},
            {"description", "List of ingredients with names and amounts. Required."}}},
          {"steps", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", kMaxRecipeSteps}, {"description", "Sequential culinary steps. Required."}}},
          {"prepTimeMinutes", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxRecipeMinutes}, {"description", "Estimated preparation time in minutes. Default is 0."}}},
          {"cookTimeMinutes", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxRecipeMinutes}, {"description", "Estimated cooking time in minutes. Default is 0."}}},
          {"difficulty",
           {{"type", "string"},
            {"enum", {"easy", "medium", "hard"}},
            {"description", u8("Culinary difficulty level. E.g. \"easy\" (简单), \"medium\" (中等), \"hard\" (困难). Default is \"easy\".")}}},
          {"appliances",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", kMaxRecipeAppliances},
            {"description", u8("Kitchen appliances used. E.g. \"烤箱\", \"微波炉\". Default is empty list.")}}}}},
        {"required", {"name", "ingredients", "steps"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> AddCookingRecipeTool::getToolUseSummary(const Json& input) const { return cookingStr(input, "name"); }

// All checks and conversions come before createRecipe, so a refused or throwing call stores
// nothing. The first problem found is the one reported: a blank name with empty lists gives
// missing_name.
Task<Json> AddCookingRecipeTool::executeData(Json input)
{
    const QString user = requireUser();
    const QString name = cookingStr(input, "name").trimmed();
    // This also stops input that is not an object, since cookingStr gives empty text for it. The
    // direct input[...] lookups below rely on that.
    if (name.isEmpty())
        co_return cookingFailure("missing_name", "The recipe needs a name.");
    // Stays unset when the argument is absent or no string. A blank string is stored as an empty
    // description, which is not the same as none.
    std::optional<QString> description;
    if (input.contains("description") && input["description"].is_string())
        description = cookingStr(input, "description").trimmed();
    if (cookingListEmpty(input, "ingredients"))
        co_return cookingFailure("missing_ingredients", "The recipe needs at least one ingredient.");
    if (cookingListEmpty(input, "steps"))
        co_return cookingFailure("missing_steps", "The recipe needs at least one step.");
    // The limits are inclusive: a list of exactly the maximum length passes. Appliances may be
    // absent, hence the contains and is_array tests.
    for (const auto& [key, most] : {std::pair("ingredients", kMaxRecipeIngredients), std::pair("steps", kMaxRecipeSteps), std::pair("appliances", kMaxRecipeAppliances)})
        if (input.contains(key) && input[key].is_array() && qsizetype(input[key].size()) > most)
            throw ToolArgumentError(QStringLiteral("%1 may hold at most %2 items").arg(QLatin1String(key)).arg(most));
    CookingRecipe r;
    r.id = newUuidV4();
    r.userId = user;
    r.name = name;
    r.description = description;
    // Copies name and amount alone; other keys the model adds to an ingredient are dropped. An
    // empty amount is accepted.
    for (const Json& item : input["ingredients"])
        r.ingredients << IngredientItem{cookingStr(item, "name").trimmed(), cookingStr(item, "amount").trimmed()};
    // Blank steps are kept, so the stored list has as many entries, in the same order, as the one
    // sent.
    for (const Json& step : input["steps"])
        r.steps << cookingItemText(step).trimmed();
    // Both calls can throw on a bad value, which is harmless here because nothing has been written
    // yet.
    r.prepTimeMinutes = minutesFromModel(input, "prepTimeMinutes");
    r.cookTimeMinutes = minutesFromModel(input, "cookTimeMinutes");
    // A missing or non-string difficulty falls back to easy instead of refusing the recipe.
    r.difficulty = cookingDifficultyFromString(input.contains("difficulty") && input["difficulty"].is_string() ? cookingStr(input, "difficulty")
                                                                                                               : QStringLiteral("easy"));
    if (input.contains("appliances") && input["appliances"].is_array())
        for (const Json& a : input["appliances"])
            r.appliances << cookingItemText(a).trimmed();
    r.createdAt = QDateTime::currentDateTimeUtc();
    r.updatedAt = QDateTime::currentDateTimeUtc();
    // The task gets a name before it is awaited, as with the other repository calls here; the note
    // in validateInput tells why.
    auto creating = repository_->createRecipe(r);
    // The answer is built from the recipe the repository returns, not from r, so the model gets
    // the id and name as stored.
    const CookingRecipe stored = co_await std::move(creating);
    co_return Json{{"ok", true}, {"id", stored.id.toStdString()}, {"name", stored.name.toStdString()}};
}

// ---- query ----

QString QueryCookingRecipesTool::description() const
{
    return QStringLiteral("Search the user's personal cooking recipe library. Accepts an optional query string to filter by recipe name or "
                          "ingredients.");
}

Json QueryCookingRecipesTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", {{"query", {{"type", "string"}, {"description", "Optional search keyword to match recipe name or ingredient name."}}}}},
                {"additionalProperties", false}};
}

std::optional<QString> QueryCookingRecipesTool::getToolUseSummary(const Json& input) const
{
    // A blank query yields an empty summary, and " egg " yields q: "egg".
    const QString q = cookingStr(input, "query").trimmed();
    return q.isEmpty() ? QString() : QStringLiteral("q: \"") + q + QLatin1Char('"');
}

// Filters in memory and keeps the repository's order. A blank or missing query matches every
// recipe, and no match gives an empty list, which is a success and not a refusal.
Task<Json> QueryCookingRecipesTool::executeData(Json input)
{
    requireUser();
    // Lower-cased once here and compared with lower-cased names below, so "  TOMATO " finds
    // "Tomato eggs".
    const QString query = cookingStr(input, "query").trimmed().toLower();
    auto listing = repository_->getAllRecipes();
    const QList<CookingRecipe> all = co_await std::move(listing);
    Json out = Json::array();
    for (const CookingRecipe& r : all) {
        bool keep = query.isEmpty() || r.name.toLower().contains(query);
        // Starting with !keep skips the ingredients when the name already matched and stops at the
        // first hit. Amounts are not searched: "500g" finds nothing by an ingredient's amount.
        for (qsizetype i = 0; !keep && i < r.ingredients.size(); ++i)
            keep = r.ingredients[i].name.toLower().contains(query);
        if (keep)
            out.push_back(recipeSummary(r));
    }
    co_return Json{{"recipes", std::move(out)}};
}

// ---- get ----

QString GetCookingRecipeTool::description() const
{
    return QStringLiteral("Retrieve full details of a specific cooking recipe by its ID, including its complete ingredient list, prep time, cook "
                          "time, and sequential steps.");
}

Json GetCookingRecipeTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", {{"id", {{"type", "string"}, {"description", "The unique ID of the target cooking recipe. Required."}}}}},
                {"required", {"id"}},
                {"additionalProperties", false}};
}

std::optional<QString> GetCookingRecipeTool::getToolUseSummary(const Json& input) const
{
    const QString id = cookingStr(input, "id");
    return id.isEmpty() ? QString() : QStringLiteral("id: \"") + id + QLatin1Char('"');
}

// The id must match exactly. It is not trimmed, so a leading space leads to recipe_not_found.
Task<Json> GetCookingRecipeTool::executeData(Json input)
{
    requireUser();
    const QString id = cookingStr(input, "id");
    if (id.isEmpty())
        co_return cookingFailure("missing_id", "Pass the recipe's id.");
    auto listing = repository_->getAllRecipes();
    const QList<CookingRecipe> all = co_await std::move(listing);
    // Returns the whole row as toSupabaseRow builds it; cookingGetCardSummary depends on its
    // top-level name.
    for (const CookingRecipe& r : all)
        if (r.id == id)
            co_return Json{{"recipe", r.toSupabaseRow()}};
    co_return cookingFailure("recipe_not_found", "No recipe in the library has this id.");
}

// ---- delete ----

QString DeleteCookingRecipeTool::description() const { return QStringLiteral("Soft delete a specific cooking recipe by ID from the user's library."); }

Json DeleteCookingRecipeTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", {{"id", {{"type", "string"}, {"description", "The unique ID of the cooking recipe to delete. Required."}}}}},
                {"required", {"id"}},
                {"additionalProperties", false}};
}

std::optional<QString> DeleteCookingRecipeTool::getToolUseSummary(const Json& input) const { return cookingStr(input, "id"); }

// Does not read the library itself, as it is no coroutine and cannot await. It hands the id to
// subjects_, the same object that validateInput gives its reader to.
PermissionDecision DeleteCookingRecipeTool::checkPermissions(const Json& input) const
{
    return userConfirmationCard(I(QStringLiteral("Delete this recipe")),
                                subjects_.cardMessage(I(QStringLiteral("This recipe is about to be deleted for good; this cannot be undone.")),
                                                      {cookingStr(input, "id")}),
                                true);
}

Task<ToolValidation> DeleteCookingRecipeTool::validateInput(const Json& input)
{
    // Stays as constructed when there is no repository, so the lambda below can use repository_
    // without a check.
    DeleteCardSubjects::Reader read;
    // The ids come by value so that they live in the coroutine's frame across the await. The
    // captured this lives in the lambda object instead, which must therefore outlive the task it
    // started.
    if (repository_)
        read = [this](QStringList ids) -> Task<QHash<QString, QString>> {
            const QSet<QString> asked(ids.begin(), ids.end());
            QHash<QString, QString> out;
            auto listing = repository_->getAllRecipes();
            // Ids without a stored recipe are simply left out of the map.
            for (const CookingRecipe& r : co_await std::move(listing))
                if (asked.contains(r.id))
                    out.insert(r.id, r.name);
            co_return out;
        };
    // Named: g++ 12 miscompiles a temporary made inside co_await.
    const bool approved = input.value("confirmed", Json(false)) == Json(true);
    QStringList ids = QStringList{cookingStr(input, "id")};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "recipe", approved);
}

// Gives the stored recipe as JSON for the id asked for. No id, no repository or no match gives an
// empty result, not an error.
Task<ToolSubjects> DeleteCookingRecipeTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const QString id = cookingStr(input, "id");
    if (id.isEmpty() || !repository_)
        co_return out;
    auto listing = repository_->getAllRecipes();
    for (const CookingRecipe& r : co_await std::move(listing))
        if (r.id == id)
            out << storedSubject(id, r.toJson());
    co_return out;
}

// Checks run in a fixed order: user, id, existence, confirmation, deletion. An unknown id is thus
// reported as recipe_not_found even when the deletion was not confirmed.
Task<Json> DeleteCookingRecipeTool::executeData(Json input)
{
    requireUser();
    const QString id = cookingStr(input, "id");
    if (id.isEmpty())
        co_return cookingFailure("missing_id", "Pass the recipe's id.");
    // Only a recipe that is in the library can be deleted; an unknown id is no success.
    auto listing = repository_->getAllRecipes();
    // Read again although validateInput has its own lookup, because the recipe may have gone while
    // the card was waiting for an answer.
    const QList<CookingRecipe> all = co_await std::move(listing);
    // Built by hand because this refusal also carries the id, which cookingFailure has no place
    // for.
    if (std::none_of(all.begin(), all.end(), [&](const CookingRecipe& r) { return r.id == id; }))
        co_return Json{{"ok", false}, {"error", "recipe_not_found"}, {"message", "No recipe in the library has this id."}, {"id", id.toStdString()}};
    // Only the JSON boolean true counts as consent; a missing key, 1 or the string "true" leaves
    // the recipe in place.
    if (input.value("confirmed", Json(false)) != Json(true))
        co_return cookingFailure("AwaitingUserConfirmation", "STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card.");
    auto deleting = repository_->deleteRecipe(id);
    co_await std::move(deleting);
    co_return Json{{"ok", true}, {"id", id.toStdString()}};
}

} // namespace tallisk
