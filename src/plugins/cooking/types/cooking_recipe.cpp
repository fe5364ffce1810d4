/*
 * Carries a cooking recipe between memory, a database row and two output forms: flat JSON and a
 * one-line text. A row holds identity, name and times as columns of its own, with the rest nested
 * under "entity_json"; toSupabaseRow builds that shape and fromSupabaseRow takes it apart, so the
 * key names of the two must stay in step. Reading goes through small typed readers that report a
 * bad value by throwing JsonTypeError. Fields of the nested body that are absent or null take a
 * default, while the identity, name, created and updated columns must be there.
 */
#include "plugins/cooking/types/cooking_recipe.h"

#include "utils/failures.h"
#include "utils/time.h"

namespace tallisk {

namespace {

// Marked as never returning, so callers can use the value right after their check without an else.
// A call with "steps" and "a list" throws the text: recipe row: "steps" must be a list.
[[noreturn]] void recipeTypeError(const char* key, const char* want)
{
    throw JsonTypeError(QStringLiteral("recipe row: \"%1\" must be %2").arg(QLatin1String(key), QLatin1String(want)));
}

// For required columns: missing, null and non-text values all end in the same error. An empty text
// passes.
QString recipeText(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        recipeTypeError(key, "a text");
    return QString::fromStdString(it->get<std::string>());
}

// Fails in two ways: a missing or non-text value is reported by recipeText as "a text", a text
// that does not parse as "an ISO-8601 time".
QDateTime recipeTime(const Json& row, const char* key)
{
    std::optional<QDateTime> t = parseIsoUtc(recipeText(row, key));
    if (!t)
        recipeTypeError(key, "an ISO-8601 time");
    return *t;
}

// A text is taken without its JSON quotes, which dump() would keep. Other values become their JSON
// text, so the number 3 reads as "3" and null as "null".
QString recipeItemText(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump()); }

// Strict about the list, lenient about its items: a value that is not an array throws, while an
// item of another type is turned into text.
QStringList recipeTextList(const Json& body, const char* key)
{
    QStringList out;
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return out;
    if (!it->is_array())
        recipeTypeError(key, "a list");
    for (const Json& v : *it)
        out << recipeItemText(v);
    return out;
}

qint64 recipeMinutes(const Json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return 0;
    if (!it->is_number())
        recipeTypeError(key, "a number");
    // Whole numbers are read as integers directly, since a double holds them exactly only up to
    // 2^53. A fraction is cut towards zero: 12.9 gives 12.
    return it->is_number_integer() ? it->get<qint64>() : static_cast<qint64>(it->get<double>());
}

Json recipeStrings(const QStringList& list)
{
    // Starts as an explicit array so that an empty list is written as [] and not as null.
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

Json recipeIngredients(const QList<IngredientItem>& list)
{
    Json out = Json::array();
    for (const IngredientItem& i : list)
        out.push_back(i.toJson());
    return out;
}

} // namespace

// Unknown words do not throw, so a row with a difficulty this enum lacks still loads, as easy.
CookingDifficulty cookingDifficultyFromString(const QString& text)
{
    const QString t = text.toLower();
    if (t == QLatin1String("medium"))
        return CookingDifficulty::medium;
    if (t == QLatin1String("hard"))
        return CookingDifficulty::hard;
    return CookingDifficulty::easy;
}

// These words are stored in rows and matched again by cookingDifficultyFromString; a name changed
// on one side alone would read back as easy.
QString cookingDifficultyName(CookingDifficulty d)
{
    switch (d) {
    case CookingDifficulty::easy: return QStringLiteral("easy");
    case CookingDifficulty::medium: return QStringLiteral("medium");
    case CookingDifficulty::hard: return QStringLiteral("hard");
    }
    return QStringLiteral("easy");
}

QString toString(CookingDifficulty d) { return QStringLiteral("CookingDifficulty.") + cookingDifficultyName(d); }

// Both values must be JSON texts: an amount sent as the number 2 throws, where a step sent as 2
// would be accepted.
IngredientItem IngredientItem::fromJson(const Json& j)
{
    if (!j.is_object())
        recipeTypeError("ingredients", "a list of objects");
    return IngredientItem{recipeText(j, "name"), recipeText(j, "amount")};
}

// Unset optionals are written as null, so the set of keys is the same for each recipe. Times keep
// the zone they carry; there is no conversion to UTC as in toSupabaseRow.
Json CookingRecipe::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"userId", userId.toStdString()},
                {"name", name.toStdString()},
                {"description", description ? Json(description->toStdString()) : Json(nullptr)},
                {"ingredients", recipeIngredients(ingredients)},
                {"steps", recipeStrings(steps)},
                {"prepTimeMinutes", prepTimeMinutes},
                {"cookTimeMinutes", cookTimeMinutes},
                {"difficulty", cookingDifficultyName(difficulty).toStdString()},
                {"appliances", recipeStrings(appliances)},
                {"userSeq", userSeq ? Json(*userSeq) : Json(nullptr)},
                {"createdAt", createdAt.toString(Qt::ISODateWithMs).toStdString()},
                {"updatedAt", updatedAt.toString(Qt::ISODateWithMs).toStdString()},
                {"deletedAt", deletedAt ? Json(deletedAt->toString(Qt::ISODateWithMs).toStdString()) : Json(nullptr)}};
}

// userSeq is left out of the row, although fromSupabaseRow takes user_seq when a row has it.
Json CookingRecipe::toSupabaseRow() const
{
    Json body{{"description", description ? Json(description->toStdString()) : Json(nullptr)},
              {"ingredients", recipeIngredients(ingredients)},
              {"steps", recipeStrings(steps)},
              {"prep_time_minutes", prepTimeMinutes},
              {"cook_time_minutes", cookTimeMinutes},
              {"difficulty", cookingDifficultyName(difficulty).toStdString()},
              {"appliances", recipeStrings(appliances)}};
    // Times are moved to UTC before formatting, so 10:00 at UTC+2 is stored as 08:00 UTC, the same
    // instant.
    return Json{{"id", id.toStdString()},
                {"user_id", userId.toStdString()},
                {"name", name.toStdString()},
                {"entity_json", std::move(body)},
                {"created_at", isoUtc(createdAt.toUTC()).toStdString()},
                {"updated_at", isoUtc(updatedAt.toUTC()).toStdString()},
                {"deleted_at", deletedAt ? Json(isoUtc(deletedAt->toUTC()).toStdString()) : Json(nullptr)}};
}

CookingRecipe CookingRecipe::fromSupabaseRow(const Json& row)
{
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("recipe row: not an object"));
    auto bodyIt = row.find("entity_json");
    // A body that is missing, null or not an object counts as empty: the recipe then has no
    // ingredients, steps or appliances, 0 minutes and easy difficulty, instead of failing to load.
    const Json body = bodyIt != row.end() && bodyIt->is_object() ? *bodyIt : Json::object();
    CookingRecipe r;
    auto ing = body.find("ingredients");
    if (ing != body.end() && !ing->is_null()) {
        if (!ing->is_array())
            recipeTypeError("ingredients", "a list");
        for (const Json& item : *ing)
            r.ingredients << IngredientItem::fromJson(item);
    }
    r.steps = recipeTextList(body, "steps");
    r.appliances = recipeTextList(body, "appliances");
    auto diff = body.find("difficulty");
    if (diff != body.end() && !diff->is_null() && !diff->is_string())
        recipeTypeError("difficulty", "a text");
    // An absent or null difficulty passes the check above and lands on the "easy" branch here.
    r.difficulty = cookingDifficultyFromString(diff != body.end() && diff->is_string() ? QString::fromStdString(diff->get<std::string>())
                                                                                        : QStringLiteral("easy"));
    // Absent and null leave the description unset, which differs from an empty text: toSupabaseRow
    // writes the first as null and the second as "".
    auto desc = body.find("description");
    if (desc != body.end() && !desc->is_null()) {
        if (!desc->is_string())
            recipeTypeError("description", "a text");
        r.description = QString::fromStdString(desc->get<std::string>());
    }
    r.prepTimeMinutes = recipeMinutes(body, "prep_time_minutes");
    r.cookTimeMinutes = recipeMinutes(body, "cook_time_minutes");
    r.id = recipeText(row, "id");
    r.userId = recipeText(row, "user_id");
    r.name = recipeText(row, "name");
    auto seq = row.find("user_seq");
    if (seq != row.end() && !seq->is_null()) {
        if (!seq->is_number())
            recipeTypeError("user_seq", "a number");
        r.userSeq = static_cast<qint64>(seq->get<double>());
    }
    r.createdAt = recipeTime(row, "created_at");
    r.updatedAt = recipeTime(row, "updated_at");
    auto del = row.find("deleted_at");
    if (del != row.end() && !del->is_null())
        r.deletedAt = recipeTime(row, "deleted_at");
    return r;
}

// Unset optionals print as null. The difficulty call is qualified with the namespace because this
// member function hides the free toString.
QString CookingRecipe::toString() const
{
    QStringList ing;
    for (const IngredientItem& i : ingredients)
        ing << i.toString();
    return QStringLiteral("CookingRecipe(id: %1, userId: %2, name: %3, description: %4, ingredients: [%5], steps: [%6], prepTimeMinutes: %7, "
                          "cookTimeMinutes: %8, difficulty: %9, appliances: [%10], userSeq: %11, createdAt: %12, updatedAt: %13, deletedAt: %14)")
        .arg(id, userId, name, description.value_or(QStringLiteral("null")), ing.join(QStringLiteral(", ")), steps.join(QStringLiteral(", ")))
        .arg(prepTimeMinutes)
        .arg(cookTimeMinutes)
        .arg(tallisk::toString(difficulty), appliances.join(QStringLiteral(", ")), userSeq ? QString::number(*userSeq) : QStringLiteral("null"),
             isoUtc(createdAt), isoUtc(updatedAt), deletedAt ? isoUtc(*deletedAt) : QStringLiteral("null"));
}

} // namespace tallisk
