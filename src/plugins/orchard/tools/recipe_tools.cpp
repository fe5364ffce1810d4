/*
 * Searches, reads, drafts and lists recipes for the assistant, and asks the user before a recipe,
 * bundle or selection is deleted, published or dropped. Arguments pass through argText,
 * requiredArgText and parseKind, which turn JSON into typed values or throw ToolArgumentError.
 * Lists and single reads share the compact object made by recipeSummary. For the guarded tools,
 * validateInput looks up the row concerned and checkPermissions words the card, both through
 * subjects_. orchardRecipeTools fills in the dependencies a tool group needs, and
 * orchardRecipeToolsFrom builds the tools from them.
 */
#include "plugins/orchard/tools/recipe_tools.h"

#include "app/state/small_fast_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_ai_generator.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/recipe_tool_parts.h"
#include "plugins/orchard/tools/tree_ref.h"
#include "plugins/shared/tools/inventory_tools.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>
#include <cmath>

namespace tallisk {

using namespace recipe_tool;
using namespace recipe_tool_parts;

namespace {

std::string recipeU8(const char* text) { return std::string(text); }

// An absent value becomes null rather than 0, so a recipe without a rating is not taken for one
// rated zero.
Json recipeRealOrNull(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// One short line per recipe: how many parts it has, then one key figure if it is set. Each case
// takes the variant's matching type with std::get, which throws if recipeKindOf and the held type
// ever disagree, so a new kind needs its own case here.
QString recipeSummaryLine(const AnyRecipe& r)
{
    switch (recipeKindOf(r)) {
    case RecipeKind::soil: {
        const auto& s = std::get<SoilRecipe>(r);
        // Three components with a phMin of 5.5 give "3 种配料 · pH 5.5"; without phMin the line ends
        // after the count.
        QString line = QString::number(s.components.size()) + QString::fromUtf8(" 种配料");
        if (s.phMin)
            line += QString::fromUtf8(" · pH ") + QString::number(*s.phMin, 'f', 1);
        return line;
    }
    case RecipeKind::feeding: {
        const auto& f = std::get<FeedingRecipe>(r);
        QString line = QString::number(f.phases.size()) + QString::fromUtf8(" 个阶段");
        // Four phases over 120 days give "4 个阶段 · 120天". The cycle is optional, so the separator
        // is added together with it.
        if (f.totalCycleDays)
            line += QString::fromUtf8(" · ") + QString::number(*f.totalCycleDays) + QString::fromUtf8("天");
        return line;
    }
    case RecipeKind::pruning: {
        const auto& p = std::get<PruningRecipe>(r);
        QString line = QString::number(p.seasons.size()) + QString::fromUtf8(" 个季节");
        if (p.maxIntensity)
            line += QString::fromUtf8(" · 最高 ") + pruneIntensityLabel(*p.maxIntensity);
        return line;
    }
    case RecipeKind::repot: {
        const auto& p = std::get<RepotRecipe>(r);
        QString line = QString::number(p.procedureSteps.size()) + QString::fromUtf8(" 个步骤");
        if (p.cycleMonths)
            line += QString::fromUtf8(" · 每 ") + QString::number(*p.cycleMonths) + QString::fromUtf8(" 月");
        return line;
    }
    }
    // Reached just for a kind outside the four cases; the summary is then empty.
    return QString();
}

Json recipePayloadOf(const AnyRecipe& r)
{
    // The generic lambda calls toJson() on whichever recipe type is held, so a type added to
    // AnyRecipe must offer toJson() too or this will not compile.
    return std::visit([](const auto& recipe) { return recipe.toJson(); }, r);
}

// Searched and listed kinds: one when given, else all four in order.
QList<RecipeKind> recipeKindsOf(const Json& input)
{
    // A null kind counts as not given. A kind that is given but unknown does not fall back to all
    // four: parseKind throws.
    if (!input.is_object() || !input.contains("kind") || input["kind"].is_null())
        return {RecipeKind::soil, RecipeKind::feeding, RecipeKind::pruning, RecipeKind::repot};
    return {parseKind(input)};
}

void sortRecipeSummariesNewestFirst(Json& summaries)
{
    // Compares the isoUtc texts as strings, which gives time order as long as they all share one
    // format. A row without updated_at counts as empty text and goes last, and the stable sort
    // leaves rows of equal time in the order they were added.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const Json& a, const Json& b) { return a.value("updated_at", std::string()) > b.value("updated_at", std::string()); });
}

} // namespace

namespace recipe_tool_parts {

// These names have to match what recipeKindTryFromDbValue accepts; otherwise the model would be
// offered a kind that parseKind then refuses.
Json recipeKindSchema() { return Json{{"type", "string"}, {"enum", {"soil", "feeding", "pruning", "repot"}}}; }

// Works on its own copy of the schema, so a shared piece can be described differently in each
// tool. A description already present is overwritten.
Json recipeDescribed(Json schema, const char* description)
{
    schema["description"] = recipeU8(description);
    return schema;
}

Json recipeStrSchema() { return Json{{"type", "string"}}; }
// The double braces around type make items an object; with a single pair the JSON library would
// read it as an array of two strings.
Json recipeStrListSchema() { return Json{{"type", "array"}, {"items", {{"type", "string"}}}}; }
Json recipeBoolSchema() { return Json{{"type", "boolean"}}; }

// Wraps named properties into the object schema of a tool. With no required names the "required"
// key is left out, as in the search tool, where every argument is optional.
Json recipeObjectSchema(Json properties, std::vector<std::string> required)
{
    Json s{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        s["required"] = required;
    // Closes the schema: an argument that is not listed under properties does not fit it, so each
    // new argument has to be declared there.
    s["additionalProperties"] = false;
    return s;
}

// The label goes in unquoted and the value in quotes: "kind:" with soil gives kind: "soil". Quotes
// inside the value are not escaped, since the text is for display and not for parsing.
QString recipeQuoted(const char* label, const QString& value) { return QString::fromLatin1(label) + QStringLiteral(" \"") + value + u'"'; }

Json recipeTextOrNull(const std::optional<QString>& t) { return t ? Json(t->toStdString()) : Json(nullptr); }

Json recipeFailure(const char* code, const QString& message) { return Json{{"ok", false}, {"error", code}, {"message", message.toStdString()}}; }

// Strict on purpose of consent: a missing key, null, the number 1 or the text "true" all count as
// not confirmed. Both checkPermissions and the unselect tool decide by this.
bool recipeConfirmedOf(const Json& input) { return input.is_object() && input.contains("confirmed") && input["confirmed"] == Json(true); }

// Takes the repository pointer and the id by value, so the coroutine's frame keeps them alive
// while it is suspended. Unlike recipeTitleOf it lets a failed read throw, because its callers act
// on the recipe itself.
Task<std::optional<AnyRecipe>> fetchRecipe(std::shared_ptr<RecipeRepository> recipes, RecipeKind kind, QString id)
{
    auto getting = recipes->get(kind, std::move(id));
    co_return co_await std::move(getting);
}

// A title for a row that only shows it: a failed read gives none rather than failing the call.
Task<std::optional<QString>> recipeTitleOf(std::shared_ptr<RecipeRepository> recipes, RecipeKind kind, QString id)
{
    try {
        auto getting = recipes->get(kind, std::move(id));
        const std::optional<AnyRecipe> r = co_await std::move(getting);
        if (r)
            co_return recipeMetaOf(*r).title;
    } catch (const CancelledError&) {
        // Cancellation is the one failure that is not swallowed; without this clause the next one
        // could turn a stopped turn into a missing title.
        throw;
    } catch (const std::exception&) {
    }
    // Reached both when the recipe was not found and when the read failed; callers cannot tell the
    // two apart.
    co_return std::nullopt;
}

} // namespace recipe_tool_parts

// ---- shared ----

namespace recipe_tool {

// The lenient reader: input that is not an object, a missing key and a value that is not text all
// give nullopt. Empty text is returned as it is, which is why callers that need content test
// isEmpty() as well.
std::optional<QString> argText(const Json& input, const char* key)
{
    if (!input.is_object())
        return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString requiredArgText(const Json& input, const char* key, const char* missingMessage)
{
    // Missing, wrongly typed and empty all end in the same error with the caller's message. The
    // text is not trimmed, so the value returned is exactly what was passed.
    const std::optional<QString> v = argText(input, key);
    if (!v || v->isEmpty())
        throw ToolArgumentError(QString::fromUtf8(missingMessage));
    return *v;
}

RecipeKind parseKind(const Json& input)
{
    // Missing and null get their own message, so the model can tell a forgotten kind from a
    // misspelled one.
    if (!input.is_object() || !input.contains("kind") || input["kind"].is_null())
        throw ToolArgumentError(QStringLiteral("kind is required"));
    const Json& v = input["kind"];
    // A value that is not text is dumped as JSON so the error can quote it: 7 leads to "Unknown
    // recipe kind: 7". It is not looked up, as the next line tries text values alone.
    const QString given = v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    const std::optional<RecipeKind> kind = v.is_string() ? recipeKindTryFromDbValue(given) : std::nullopt;
    if (!kind)
        throw ToolArgumentError(QStringLiteral("Unknown recipe kind: ") + given);
    return *kind;
}

Json stringList(const QStringList& list)
{
    // Starts as an array, so an empty list is sent as [] and not as null.
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

QStringList textEntries(const Json& list)
{
    QStringList out;
    // Tolerates loose input: anything but an array gives an empty list, and entries that are not
    // text are dropped, so ["a", 1, "b"] becomes a and b.
    if (list.is_array())
        for (const Json& e : list)
            if (e.is_string())
                out << QString::fromStdString(e.get<std::string>());
    return out;
}

Json recipeSummary(const AnyRecipe& recipe)
{
    // The compact form for lists and results, without the components, phases, seasons or steps;
    // those are in the payload of the get tool. The updated_at key is what
    // sortRecipeSummariesNewestFirst orders by, so it must stay in place.
    const RecipeMeta& m = recipeMetaOf(recipe);
    return Json{{"id", m.id.toStdString()},
                {"kind", recipeKindDbValue(recipeKindOf(recipe)).toStdString()},
                {"title", m.title.toStdString()},
                {"description", recipeTextOrNull(m.description)},
                {"cover_emoji", m.coverEmoji.toStdString()},
                {"is_published", m.isPublished},
                {"is_verified", m.isVerified},
                {"applicable_species_ids", stringList(m.applicableSpeciesIds)},
                {"applicable_cultivar_ids", stringList(m.applicableCultivarIds)},
                {"region_codes", stringList(m.regionCodes)},
                {"rating_avg", recipeRealOrNull(m.ratingAvg)},
                {"rating_count", m.ratingCount},
                {"adoption_count", m.adoptionCount},
                {"summary", recipeSummaryLine(recipe).toStdString()},
                {"updated_at", isoUtc(m.updatedAt).toStdString()}};
}

std::optional<SpeciesEntity> resolveSpecies(const QList<SpeciesEntity>& all, const std::optional<QString>& id, const std::optional<QString>& name)
{
    // A given id decides alone. If it matches no species the answer is nullopt even when a name
    // was passed too, so a wrong id is not quietly replaced by another species.
    if (id && !id->isEmpty()) {
        for (const SpeciesEntity& s : all)
            if (s.id == *id)
                return s;
        return std::nullopt;
    }
    // Trimmed and lowered to match the lowered names below, so " Apple " finds "apple". A name of
    // nothing but spaces becomes empty and matches nothing.
    const QString wanted = name ? name->trimmed().toLower() : QString();
    if (wanted.isEmpty())
        return std::nullopt;
    // The first species in list order that matches wins, and its aliases are tried before the next
    // species is looked at. An alias of an earlier entry therefore beats the canonical name of a
    // later one.
    for (const SpeciesEntity& s : all) {
        if (s.canonicalName.toLower() == wanted || s.displayNameZh.toLower() == wanted || (s.displayNameEn && s.displayNameEn->toLower() == wanted))
            return s;
        if (std::any_of(s.aliases.begin(), s.aliases.end(), [&](const QString& a) { return a.toLower() == wanted; }))
            return s;
    }
    return std::nullopt;
}

Task<std::optional<CultivarEntity>> resolveCultivar(std::shared_ptr<CultivarRepository> cultivars, std::optional<QString> id)
{
    // The cultivar is optional, so no id, an empty id and no repository are all plain "none" and
    // cause no read.
    if (!id || id->isEmpty() || !cultivars)
        co_return std::nullopt;
    try {
        auto getting = cultivars->getById(*id);
        co_return co_await std::move(getting);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // A failed read counts as no cultivar as well. The draft then goes ahead for the species
        // alone instead of failing over a detail.
        co_return std::nullopt;
    }
}

Json updatedFields(const Json& input, std::initializer_list<const char*> skip)
{
    Json out = Json::array();
    // Lists the argument names that carry a change, leaving out those in skip and the call's own
    // _tool_use_id. With recipe_id, kind and title given and the first two skipped, the result is
    // ["title"]. The input has to be an object, since key() throws for an array.
    for (auto it = input.begin(); it != input.end(); ++it) {
        if (std::any_of(skip.begin(), skip.end(), [&](const char* s) { return it.key() == s; }) || it.key() == "_tool_use_id")
            continue;
        out.push_back(it.key());
    }
    return out;
}

} // namespace recipe_tool

// ---- permission ----

std::optional<PermissionAskConfirm> recipeToolConfirmCard(const QString& toolName)
{
    // Title and message are the English texts handed to I(), so a changed wording here also
    // changes the key used for translation. The destructive flag is set afterwards on the finished
    // card.
    auto card = [](const char* title, const char* message, bool destructive) {
        PermissionAskConfirm ask = userConfirmationCard(I(QString::fromUtf8(title)), I(QString::fromUtf8(message)), true);
        ask.destructive = destructive;
        return ask;
    };
    // The flag is true for the two deletions and false for publishing and unselecting. This
    // differs from isDestructive, which names all five tools.
    if (toolName == u"orchard_delete_my_recipe")
        return card("Delete draft recipe",
                    "This private draft is about to be deleted for good. Plants that chose it are unselected, and the users' saved records of it are cleared.", true);
    if (toolName == u"orchard_publish_my_recipe")
        return card("Publish recipe to the community",
                    "Publishing cannot be undone: once published, this recipe can no longer be edited or deleted; to change it, clone it into a new draft first.", false);
    if (toolName == u"orchard_unselect_recipe")
        return card("Unselect recipe",
                    "Unselecting loses the progress of the rating window so far; if the same recipe is chosen again later, the 3-day rating threshold starts over.", false);
    // Publishing is one-way, so it is never left to a mode or a rule that would let it pass unseen.
    if (toolName == u"orchard_publish_my_bundle")
        return card("Publish growing protocol to the community",
                    "Publishing cannot be undone: once published, this growing protocol can no longer be edited or deleted; to change it, clone it into a new protocol first.",
                    false);
    if (toolName == u"orchard_delete_my_bundle")
        return card("Delete growing protocol", "This private growing protocol is about to be deleted for good; this cannot be undone.", true);
    // No card of its own: checkPermissions then leaves the decision to DataOnlyAiTool.
    return std::nullopt;
}

namespace {

// Where each tool with a card of its own names its row.
const char* subjectKeyOf(const QString& toolName)
{
    // Covers the same five tools as recipeToolConfirmCard, and the two must be kept in step. A
    // tool with a card but no key here would be asked about without its row being looked up or
    // named.
    if (toolName == u"orchard_delete_my_recipe" || toolName == u"orchard_publish_my_recipe")
        return "recipe_id";
    if (toolName == u"orchard_delete_my_bundle" || toolName == u"orchard_publish_my_bundle")
        return "bundle_id";
    if (toolName == u"orchard_unselect_recipe")
        return "tree_id";
    // nullptr means there is no row to look up; validateInput then accepts the input and
    // readSubjects returns nothing.
    return nullptr;
}

} // namespace

// Decides in three steps: tools without a card follow the base class, a call already marked as
// confirmed is allowed, and the rest get the card. The check for confirmation comes second so that
// the user is not asked again after agreeing.
PermissionDecision OrchardRecipeTool::checkPermissions(const Json& input) const
{
    std::optional<PermissionAskConfirm> card = recipeToolConfirmCard(name());
    if (!card)
        return DataOnlyAiTool::checkPermissions(input);
    if (recipeConfirmedOf(input))
        return PermissionAllow{};
    // Hands subjects_ the id from the input so that the message can name the row. validateInput
    // runs its lookup on the same subjects_ object. A missing id is passed as empty text.
    if (const char* key = subjectKeyOf(name()))
        card->message = subjects_.cardMessage(card->message, {recipe_tool::argText(input, key).value_or(QString())});
    return *card;
}

// Chooses a reader by the kind of row the tool acts on and lets subjects_ run it. A reader returns
// a map from id to shown name, and an id that is absent from the map is one that was not found or
// is not the user's.
Task<ToolValidation> OrchardRecipeTool::validateInput(const Json& input)
{
    using recipe_tool::argText;
    const char* key = subjectKeyOf(name());
    if (!key)
        co_return ToolValidation::valid();
    // Without a user the recipe and bundle readers below match nothing, because ownership cannot
    // be shown.
    const std::optional<QString> user = deps_.currentUser ? deps_.currentUser() : std::nullopt;
    // Stays empty when the repository for the key is not set; lookUp is then handed an empty
    // reader.
    DeleteCardSubjects::Reader read;
    const char* what = "recipe";
    // Wrapped in QLatin1String so that the characters are compared; a plain == on two char
    // pointers would compare addresses.
    if (QLatin1String(key) == QLatin1String("recipe_id") && deps_.recipes) {
        // The input is captured by copy, as the reader may run after this reference is gone. The
        // captures live in the lambda object and not in the coroutine frame, so the function
        // object has to be kept until its task has finished.
        read = [this, input, user](QStringList ids) -> Task<QHash<QString, QString>> {
            QHash<QString, QString> out;
            // Parsed when the reader runs, so an unknown kind throws from within the lookup.
            const RecipeKind kind = recipe_tool::parseKind(input);
            for (const QString& id : ids) {
                const std::optional<AnyRecipe> r = co_await fetchRecipe(deps_.recipes, kind, id);
                // Community recipes are readable too; only the user's own is theirs to delete or publish.
                if (r && user && recipeMetaOf(*r).authorId == *user)
                    out.insert(id, recipeMetaOf(*r).title);
            }
            co_return out;
        };
    } else if (QLatin1String(key) == QLatin1String("bundle_id") && deps_.bundles) {
        what = "growing protocol";
        read = [this, user](QStringList ids) -> Task<QHash<QString, QString>> {
            QHash<QString, QString> out;
            for (const QString& id : ids) {
                auto getting = deps_.bundles->getById(id);
                const std::optional<ProtocolBundleEntity> b = co_await std::move(getting);
                // The same ownership rule as for recipes: a bundle by another author is left out,
                // just like one that does not exist.
                if (b && user && b->authorId == *user)
                    out.insert(id, b->title);
            }
            co_return out;
        };
    } else if (QLatin1String(key) == QLatin1String("tree_id") && deps_.trees) {
        what = "tree";
        // Trees carry no author check here; whether an id belongs to the map rests on
        // storedTreeShownRef giving a name for it. The shown text also says which recipe is about
        // to be unselected, since the tree alone would not tell the user what is lost.
        read = [this, input](QStringList ids) -> Task<QHash<QString, QString>> {
            QHash<QString, QString> out;
            const RecipeKind kind = recipe_tool::parseKind(input);
            for (const QString& id : ids) {
                const std::optional<QString> ref = co_await storedTreeShownRef(deps_.trees, deps_.species, id);
                if (!ref)
                    continue;
                QString shown = *ref;
                std::optional<TreeRecipeSelection> current;
                // Without a selection repository current stays empty and the tree is shown as
                // having no recipe chosen.
                if (deps_.selections) {
                    auto reading = deps_.selections->getActive(kind, id);
                    current = co_await std::move(reading);
                }
                if (current) {
                    // If the title cannot be read the recipe id stands in for it, so a tree shown
                    // as T with recipe r9 reads "T: r9" and the user still sees that something is
                    // selected.
                    const std::optional<QString> title = co_await recipeTitleOf(deps_.recipes, kind, current->recipeId);
                    shown += QString::fromUtf8(": ") + title.value_or(current->recipeId);
                } else {
                    // A tree with nothing selected still gets an entry. It is a valid subject, and
                    // the unselect tool answers such a call with "noop".
                    shown = I(QStringLiteral("{tree} (no recipe chosen now)"), {{QStringLiteral("tree"), shown}});
                }
                out.insert(id, shown);
            }
            co_return out;
        };
    }
    // A missing id goes in as one empty text, so the list has one element in either case.
    QStringList ids = QStringList{argText(input, key).value_or(QString())};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), what, recipeConfirmedOf(input));
}

// Returns the stored row itself as id and JSON, where validateInput deals in display names.
// Missing key, user, id or repository, as well as a row that is not the user's, all give an empty
// result and no error.
Task<ToolSubjects> OrchardRecipeTool::readSubjects(const Json& input)
{
    using recipe_tool::argText;
    ToolSubjects out;
    const char* key = subjectKeyOf(name());
    const std::optional<QString> user = deps_.currentUser ? deps_.currentUser() : std::nullopt;
    if (!key || !user)
        co_return out;
    const QString id = argText(input, key).value_or(QString());
    if (id.isEmpty())
        co_return out;
    if (QLatin1String(key) == QLatin1String("recipe_id") && deps_.recipes) {
        const std::optional<AnyRecipe> r = co_await fetchRecipe(deps_.recipes, recipe_tool::parseKind(input), id);
        // Readable is not enough: a published recipe by someone else is fetched as well, so the
        // author is compared before the row is handed out.
        if (r && recipeMetaOf(*r).authorId == *user)
            out << storedSubject(id, std::visit([](const auto& recipe) { return recipe.toJson(); }, *r));
    } else if (QLatin1String(key) == QLatin1String("bundle_id") && deps_.bundles) {
        auto getting = deps_.bundles->getById(id);
        const std::optional<ProtocolBundleEntity> b = co_await std::move(getting);
        if (b && b->authorId == *user)
            out << storedSubject(id, b->toJson());
    } else if (QLatin1String(key) == QLatin1String("tree_id") && deps_.trees && deps_.selections) {
        // The tree has to be found first, by the same order the selection tools keep, and the
        // selection is read after that.
        auto owning = deps_.trees->getTreeById(id);
        if (co_await std::move(owning)) {
            auto reading = deps_.selections->getActive(recipe_tool::parseKind(input), id);
            // For unselecting, the subject is the selection row and not the tree, because that row
            // is what the call removes. With nothing selected there is no subject.
            if (const std::optional<TreeRecipeSelection> current = co_await std::move(reading))
                out << storedSubject(current->id, current->toJson());
        }
    }
    co_return out;
}

bool OrchardRecipeTool::isDestructive(const Json&) const
{
    // Publishing stands beside deleting because it cannot be undone. The set is built once and the
    // input is not looked at, so a tool is destructive by name alone.
    static const QSet<QString> destructive{QStringLiteral("orchard_unselect_recipe"), QStringLiteral("orchard_delete_my_recipe"),
                                           QStringLiteral("orchard_publish_my_recipe"), QStringLiteral("orchard_delete_my_bundle"),
                                           QStringLiteral("orchard_publish_my_bundle")};
    return destructive.contains(name());
}

// ---- cards ----

namespace {

QString recipeCountSummary(const Json& data, const char* one, const char* many)
{
    // A result without a numeric count, such as a TreeNotFound failure, is treated as 0 instead of
    // throwing inside the card.
    const qint64 n = data.is_object() && data.contains("count") && data["count"].is_number() ? data["count"].get<qint64>() : 0;
    return ICount(n, QString::fromLatin1(one), QString::fromLatin1(many));
}

} // namespace

QString recipeCountCardSummary(const Json& data) { return recipeCountSummary(data, "Found 1 recipe", "Found {count} recipes"); }
QString selectionCountCardSummary(const Json& data) { return recipeCountSummary(data, "Found 1 selection", "Found {count} selections"); }
QString bundleCountCardSummary(const Json& data) { return recipeCountSummary(data, "Found 1 bundle", "Found {count} bundles"); }

QString recipeGetCardSummary(const Json& data)
{
    // Anything but ok equal to true is shown as not found, including a result that is not an
    // object.
    if (!data.is_object() || data.value("ok", Json(nullptr)) != Json(true))
        return I(QStringLiteral("Recipe not found"));
    // Reads the title from the "summary" object that GetRecipeTool returns, so a title of Loam
    // shows "Read Loam". Without a title the text falls back to "Read recipe".
    const QString title = data.contains("summary") ? jsonString(data["summary"], "title") : QString();
    return title.isEmpty() ? I(QStringLiteral("Read recipe")) : I(QStringLiteral("Read {title}"), {{QStringLiteral("title"), title}});
}

// ---- search ----

QString SearchRecipesTool::description() const
{
    return QStringLiteral(
        "Search the community library of published recipes. Filter by any combination of kind / species (id or canonical name) / cultivar_id / "
        "region. All filters are optional: with no filters you get the most recent community recipes across all kinds. Returns compact summaries "
        "(id, title, kind, rating, summary line). Call `orchard_get_recipe` on a specific id to read the full payload (components / phases / seasons "
        "/ procedure_steps).");
}

Json SearchRecipesTool::parametersSchema() const
{
    return recipeObjectSchema(Json{
        {"kind", recipeDescribed(recipeKindSchema(), "Optional — restrict to one category. Omit to search all four.")},
        {"species_id", recipeDescribed(recipeStrSchema(), "Optional species UUID filter. Prefer this when you already have the id from `orchard_query_trees`.")},
        {"species_canonical_name",
         recipeDescribed(recipeStrSchema(), "Optional species canonical_name filter (e.g. \"apple\"). Server looks up the dictionary row. Ignored if species_id is passed.")},
        {"cultivar_id", recipeDescribed(recipeStrSchema(), "Optional cultivar UUID filter.")},
        {"region", recipeDescribed(recipeStrSchema(), "Optional free-form region code filter.")},
        {"limit", recipeDescribed(Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 100}},
                            "Cap per kind (default 30, max 100). When multiple kinds are searched the returned list may be up to 4x this.")},
    });
}

std::optional<QString> SearchRecipesTool::renderToolUseMessage(const Json& input, bool) const
{
    // Shows the species name and the kind alone. A search by ids or region leaves the line empty,
    // as raw ids would tell the user little.
    QStringList parts;
    if (const auto name = argText(input, "species_canonical_name"); name && !name->isEmpty())
        parts << recipeQuoted("species:", *name);
    if (const auto kind = argText(input, "kind"); kind && !kind->isEmpty())
        parts << recipeQuoted("kind:", *kind);
    return parts.join(QStringLiteral(", "));
}

// Runs the same filter once per kind, merges the rows and sorts them as a whole. With no filters
// this returns the recent recipes of all four kinds.
Task<Json> SearchRecipesTool::executeData(Json input)
{
    const QList<RecipeKind> kinds = recipeKindsOf(input);
    std::optional<QString> speciesId = argText(input, "species_id");
    const std::optional<QString> name = argText(input, "species_canonical_name");
    // The name is looked up just when no usable id was given, which also saves reading the species
    // dictionary in the other cases.
    if ((!speciesId || speciesId->isEmpty()) && name && !name->isEmpty()) {
        auto listing = deps_.species->listAll();
        const QList<SpeciesEntity> all = co_await std::move(listing);
        const std::optional<SpeciesEntity> s = resolveSpecies(all, std::nullopt, name);
        speciesId = s ? std::optional(s->id) : std::nullopt;
    }
    RecipeListFilter filter;
    filter.speciesId = speciesId;
    filter.cultivarId = argText(input, "cultivar_id");
    filter.region = argText(input, "region");
    filter.limit = 30;
    if (input.contains("limit") && input["limit"].is_number()) {
        const Json& l = input["limit"];
        // Fractions are cut off and the value is clamped while still a double, so that a huge
        // number cannot overflow the int: 0 becomes 1, 2.9 becomes 2 and 5000 becomes 100.
        const double n = l.is_number_integer() ? double(l.get<qint64>()) : std::trunc(l.get<double>());
        filter.limit = int(std::clamp(n, 1.0, 100.0));
    }
    Json summaries = Json::array();
    // The limit holds for each kind separately, so the default of 30 over four kinds can return up
    // to 120 rows.
    for (RecipeKind kind : kinds) {
        auto listing = deps_.recipes->list(kind, filter);
        for (const AnyRecipe& r : co_await std::move(listing))
            summaries.push_back(recipeSummary(r));
    }
    // Rows arrive grouped by kind; this mixes them into one list by time.
    sortRecipeSummariesNewestFirst(summaries);
    Json kindValues = Json::array();
    for (RecipeKind k : kinds)
        kindValues.push_back(recipeKindDbValue(k).toStdString());
    // Repeats the filters handed to the repository, not the raw arguments, so a species given by
    // name appears here as the id it was resolved to. Filters that were not set are left out.
    Json filters = Json::object();
    if (filter.speciesId)
        filters["species_id"] = filter.speciesId->toStdString();
    if (filter.cultivarId)
        filters["cultivar_id"] = filter.cultivarId->toStdString();
    if (filter.region)
        filters["region"] = filter.region->toStdString();
    // Counted before summaries is moved into the result.
    const qsizetype count = qsizetype(summaries.size());
    co_return Json{{"count", count}, {"kinds", std::move(kindValues)}, {"filters", std::move(filters)}, {"recipes", std::move(summaries)}};
}

// ---- get ----

QString GetRecipeTool::description() const
{
    return QStringLiteral("Fetch the FULL payload of a specific recipe by id (kind must match). Returns the complete") + u' '
           + QStringLiteral("Recipe->JSON")
           + QStringLiteral(
               " structure including kind-specific fields: soil → components + pH; feeding → phases (N-P-K ratios, EC, frequency); pruning → "
               "seasons (intensity, techniques, targets); repot → cycle + pot diameters + procedure_steps. RLS allows reading any published recipe "
               "plus your own drafts.");
}

Json GetRecipeTool::parametersSchema() const { return recipeObjectSchema(Json{{"kind", recipeKindSchema()}, {"recipe_id", recipeStrSchema()}}, {"kind", "recipe_id"}); }

std::optional<QString> GetRecipeTool::renderToolUseMessage(const Json& input, bool) const
{
    const auto id = argText(input, "recipe_id");
    return id && !id->isEmpty() ? recipeQuoted("id:", *id) : QString();
}

// Returns the recipe twice over: the compact summary and the full payload. A recipe that is not
// found is an answer with ok false, while a failed read throws to the caller.
Task<Json> GetRecipeTool::executeData(Json input)
{
    const RecipeKind kind = parseKind(input);
    const QString id = requiredArgText(input, "recipe_id", "recipe_id is required");
    const std::optional<AnyRecipe> r = co_await fetchRecipe(deps_.recipes, kind, id);
    if (!r)
        co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", id.toStdString()}};
    // recipeGetCardSummary relies on "ok" and on the title inside "summary", so these keys must
    // change together with it.
    co_return Json{{"ok", true}, {"kind", recipeKindDbValue(kind).toStdString()}, {"summary", recipeSummary(*r)}, {"payload", recipePayloadOf(*r)}};
}

// ---- draft ----

QString DraftRecipeTool::description() const
{
    return QString::fromUtf8(
        "Let the AI draft a single Recipe of the given kind (soil/feeding/pruning/repot) for a species (and optionally a cultivar). The result is "
        "saved as an UNPUBLISHED private draft owned by the user — the user can preview / edit / publish it later. Use this when the user asks "
        "things like \"帮我起草一份 Fuji 苹果的配土方案\" or \"AI 写一个 葡萄肥水配方\". ⚠️ IMPORTANT: when the user spells out specific recipe content "
        "(component ratios like \"50% 泥炭 + 30% 珍珠岩\", fertilizer brands, NPK numbers, pruning intensity / season limits, pot diameters, cycle "
        "months, etc.), you MUST forward those requirements VERBATIM in `user_instructions` so the generator honors them. Skipping this arg means "
        "the AI will fall back to generic best-practice values and ignore the user — exactly what users complain about.");
}

Json DraftRecipeTool::parametersSchema() const
{
    // Kind is the sole required name, because the species can come by id or by canonical name and
    // the schema does not express that choice. executeData enforces it.
    return recipeObjectSchema(
        Json{
            {"kind", recipeDescribed(recipeKindSchema(), "Recipe category: soil/feeding/pruning/repot.")},
            {"species_id", recipeDescribed(recipeStrSchema(), "UUID of the species (from `orchard_query_growth_history` or `orchard_query_trees`). If unknown, pass "
                                            "`species_canonical_name` instead.")},
            {"species_canonical_name",
             recipeDescribed(recipeStrSchema(), "Species dictionary canonical_name (e.g. \"apple\" / \"grape\" / \"pitaya\"). Used only when species_id is not available — "
                              "the server will look up the matching dictionary row.")},
            {"cultivar_id", recipeDescribed(recipeStrSchema(), "Optional cultivar UUID to narrow the draft (e.g. \"Fuji\" instead of generic apple).")},
            {"region", recipeDescribed(recipeStrSchema(), "Free-form region code (e.g. \"华南\"/\"北京\"). Optional.")},
            {"user_instructions",
             recipeDescribed(recipeStrSchema(), "VERBATIM constraints / specifications the user typed in chat (component ratios, fertilizer brands, NPK numbers, pruning "
                              "intensity / months, pot diameters, cycle months, organic-only, foliar spray on/off, …). Forward the raw user phrasing — "
                              "do NOT rewrite or summarize. The generator is instructed to lock these values into the JSON and only fill omitted "
                              "fields with expert defaults. OMIT only when the user gave no specifics (e.g. just \"帮我起草一份苹果 配土方案\").")},
        },
        {"kind"});
}

std::optional<QString> DraftRecipeTool::renderToolUseMessage(const Json& input, bool) const
{
    QStringList parts;
    // Shows kind and species name in this order, for example "soil, apple"; whichever is missing
    // is skipped.
    for (const char* key : {"kind", "species_canonical_name"})
        if (const auto v = argText(input, key); v && !v->isEmpty())
            parts << *v;
    return parts.join(QStringLiteral(", "));
}

// Resolves the species and cultivar, lets the generator write and store the draft, then reads the
// draft back by its id for the summary.
Task<Json> DraftRecipeTool::executeData(Json input)
{
    const RecipeKind kind = parseKind(input);
    // The list is needed even when an id is given, since the generator takes the whole species
    // entity.
    auto listing = deps_.species->listAll();
    const QList<SpeciesEntity> all = co_await std::move(listing);
    const std::optional<SpeciesEntity> species = resolveSpecies(all, argText(input, "species_id"), argText(input, "species_canonical_name"));
    // Thrown before the generator is called, so an unknown species costs no model call.
    if (!species)
        throw ToolArgumentError(QStringLiteral("Species not found. Pass a valid species_id or species_canonical_name."));
    const std::optional<CultivarEntity> cultivar = co_await resolveCultivar(deps_.cultivars, argText(input, "cultivar_id"));
    // Stop of the turn that called the tool ends the model call.
    const std::shared_ptr<AbortSignal> turn = currentToolAbortSignal();
    // Region and instructions are passed on as given, or as nullopt. Without a cost function the
    // generator gets a null accumulator, and outside a tool turn it gets a fresh signal that
    // nothing here aborts.
    auto drafting = deps_.recipeGenerator->draft(cultivar, kind, *species, argText(input, "region"), argText(input, "user_instructions"),
                                                 deps_.cost ? deps_.cost() : nullptr, turn ? *turn : AbortSignal());
    const QString id = co_await std::move(drafting);
    // Read back so that the result shows the recipe as stored, rather than what was asked for.
    const std::optional<AnyRecipe> r = co_await fetchRecipe(deps_.recipes, kind, id);
    if (r)
        co_return Json{{"ok", true},
                       {"recipe", recipeSummary(*r)},
                       {"message", recipeU8("Draft saved as private recipe. Review it in the editor; when ready, ask me to \"发布/分享\" it to the community.")}};
    // The generator has already returned an id, so a draft that cannot be found on reading back is
    // still reported as created, with the id and kind for opening it later.
    co_return Json{{"ok", true},
                   {"recipe_id", id.toStdString()},
                   {"kind", recipeKindDbValue(kind).toStdString()},
                   {"is_published", false},
                   {"message", "Draft created. Open it in the Recipe editor to preview / publish."}};
}

// ---- list mine ----

QString ListMyRecipesTool::description() const
{
    return QString::fromUtf8(
        "List recipes authored by the current user (BOTH unpublished drafts and already-published community contributions). Filter by `kind` when "
        "the user cares only about one category. Use when the user says \"我的配方\"/\"我创建了哪些方案\".");
}

Json ListMyRecipesTool::parametersSchema() const
{
    return recipeObjectSchema(Json{
        {"kind", recipeDescribed(recipeKindSchema(), "Filter to one kind. Omit to return all four kinds merged.")},
        {"drafts_only", recipeDescribed(recipeBoolSchema(), "When true, only return unpublished drafts. Defaults to false — both drafts and published rows are returned.")},
    });
}

std::optional<QString> ListMyRecipesTool::renderToolUseMessage(const Json&, bool) const { return QString(); }

// Puts two reads together for each kind: the user's drafts, and the listed recipes narrowed to
// those the user wrote. The merged rows are then sorted newest first.
Task<Json> ListMyRecipesTool::executeData(Json input)
{
    const QList<RecipeKind> kinds = recipeKindsOf(input);
    // Just the JSON value true turns this on; null or the text "true" leaves published recipes in.
    const bool draftsOnly = input.value("drafts_only", Json(false)) == Json(true);
    const std::optional<QString> user = deps_.currentUser ? deps_.currentUser() : std::nullopt;
    // Checked before the first read, as ownership below is decided by comparing authorId with this
    // id.
    if (!user || user->isEmpty())
        throw StateError(QString::fromUtf8("No authenticated user — cannot execute AI tools."));
    Json summaries = Json::array();
    for (RecipeKind kind : kinds) {
        auto drafting = deps_.recipes->myDrafts(kind);
        const QList<AnyRecipe> drafts = co_await std::move(drafting);
        // Remembers the drafts of this kind so that a recipe returned by both reads is listed
        // once.
        QSet<QString> draftIds;
        for (const AnyRecipe& r : drafts) {
            draftIds.insert(recipeMetaOf(r).id);
            summaries.push_back(recipeSummary(r));
        }
        // Skips the second read for this kind, not the remaining kinds.
        if (draftsOnly)
            continue;
        // The filter names no author, so the rows come from all authors, up to 500 per kind, and
        // the user's own are picked out below.
        RecipeListFilter all;
        all.limit = 500;
        auto listing = deps_.recipes->list(kind, all);
        for (const AnyRecipe& r : co_await std::move(listing))
            if (recipeMetaOf(r).authorId == *user && !draftIds.contains(recipeMetaOf(r).id))
                summaries.push_back(recipeSummary(r));
    }
    sortRecipeSummariesNewestFirst(summaries);
    const qsizetype count = qsizetype(summaries.size());
    co_return Json{{"count", count}, {"recipes", std::move(summaries)}};
}

// ---- building ----

AiToolList orchardRecipeToolsFrom(const OrchardRecipeDeps& d, OrchardRecipeToolGroup group)
{
    // The selection tools form a group of their own; any other group value gets the recipe and
    // bundle tools. All tools of a list are built from the same dependencies.
    if (group == OrchardRecipeToolGroup::treeSelections)
        return {std::make_shared<ListTreeSelectionsTool>(d), std::make_shared<SelectRecipeTool>(d), std::make_shared<UnselectRecipeTool>(d)};
    return {
        std::make_shared<SearchRecipesTool>(d),       std::make_shared<GetRecipeTool>(d),        std::make_shared<DraftRecipeTool>(d),
        std::make_shared<ListMyRecipesTool>(d),       std::make_shared<UpdateMyRecipeTool>(d),   std::make_shared<ReviseMyRecipeTool>(d),
        std::make_shared<DeleteMyRecipeTool>(d),      std::make_shared<PublishMyRecipeTool>(d),  std::make_shared<DraftProtocolBundleTool>(d),
        std::make_shared<ListMyBundlesTool>(d),       std::make_shared<UpdateMyBundleTool>(d),   std::make_shared<DeleteMyBundleTool>(d),
        std::make_shared<PublishMyBundleTool>(d),
    };
}

// Reads from the container just what the chosen group needs. The rest of OrchardRecipeDeps stays
// unset, which is why validateInput and readSubjects test a repository before using it.
AiToolList orchardRecipeTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString& conversationId, OrchardRecipeToolGroup group)
{
    OrchardRecipeDeps d;
    d.recipes = c.read(recipeRepositoryProvider);
    d.currentUser = currentUser;
    // Selection tools need trees for the ownership check and recipes for titles, but no generators
    // and no cost tracking.
    if (group == OrchardRecipeToolGroup::treeSelections) {
        d.selections = c.read(recipeSelectionRepositoryProvider);
        d.trees = c.read(treeRepositoryProvider);
    } else {
        d.species = c.read(speciesRepositoryProvider);
        d.cultivars = c.read(cultivarRepositoryProvider);
        d.bundles = c.read(protocolBundleRepositoryProvider);
        d.recipeGenerator = c.read(recipeAiGeneratorProvider);
        d.bundleGenerator = c.read(protocolBundleAiGeneratorProvider);
        StateContainer* container = &c;
        // Looked up when a draft is made and not here, so building the tools does not read the
        // accumulator. The conversation id is copied, but the container is held by plain pointer
        // and must outlive the tools.
        d.cost = [container, conversationId] { return container->read(sessionCostAccumulatorProvider(conversationId)); };
    }
    return orchardRecipeToolsFrom(d, group);
}

} // namespace tallisk
