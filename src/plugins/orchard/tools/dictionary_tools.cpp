/*
 * Answers an AI model's read-only questions about an orchard: which species and cultivars the
 * dictionaries hold, what the user's trees add up to, and what is stored about one tree. Each
 * executeData reads its arguments leniently, awaits its repositories and builds a Json object for
 * the model. A missing required argument throws ToolArgumentError, while a name or id that matches
 * nothing is a normal result with found=false. The card functions near the top later read the same
 * Json to make a one-line summary, so key names such as returned, total_trees and found have to
 * stay the same on both sides.
 */
#include "plugins/orchard/tools/dictionary_tools.h"

#include "plugins/orchard/plant_care/data/care_log_repository.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/tree_ref.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

using tree_args::present;
using tree_args::text;

namespace {

// Published to the model as the schema's maximum for limit. Changing it changes the schemas, not
// what limitArg accepts, which has its own wider range.
constexpr qint64 kMaxDictionaryRows = 10000;
constexpr qint64 kMaxRecentDays = 3650;

// Reads a whole number without throwing: input that is no object, a missing key or a value that is
// not a number gives the fallback. A fraction is cut toward zero, so 2.9 becomes 2.
qint64 limitArg(const Json& input, const char* key, qint64 fallback)
{
    if (!input.is_object() || !input.contains(key) || !input[key].is_number())
        return fallback;
    const double v = input[key].get<double>();
    // The clamp has to come before the cast, because converting a double outside the range of
    // qint64 is undefined. 1e30 becomes 1000000000, and the caller's days * 86400 then stays near
    // 8.64e13, well inside 64 bits.
    return std::isfinite(v) ? static_cast<qint64>(std::clamp(v, -1e9, 1e9)) : fallback;
}

Json textList(const QStringList& list)
{
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

// Lowercases the names but not the needle, so the caller must pass it in lower case already. An
// empty needle is contained in every name, which is why callers test for an empty query first.
bool anyContains(const QStringList& names, const QString& needle)
{
    return std::any_of(names.begin(), names.end(), [&](const QString& n) { return n.toLower().contains(needle); });
}

// Gathers the names a row can be found by, so that the species and cultivar filters match on the
// same set. Passing {} for aliases narrows the match to the canonical and display names.
QStringList namesOf(const QString& canonical, const QString& zh, const std::optional<QString>& en, const QStringList& aliases)
{
    QStringList n{canonical, zh};
    if (en)
        n << *en;
    return n + aliases;
}

QString graftingKindText(GraftingKind k)
{
    // There is no default label, so a compiler that checks enum switches can point out a new
    // GraftingKind. Values without a case of their own reach the "unknown" return below.
    switch (k) {
    case GraftingKind::seedling:
        return QStringLiteral("seedling");
    case GraftingKind::grafted:
        return QStringLiteral("grafted");
    case GraftingKind::cutting:
        return QStringLiteral("cutting");
    case GraftingKind::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString countCard(const Json& data, const char* key, const char* one, const char* many)
{
    // Data that is no object, or lacks the key, counts as 0. A cultivar result with found=false
    // has no returned key and so reads "Found 0 cultivars".
    const qint64 n = data.is_object() ? jsonInt(data, key, 0) : 0;
    return ICount(n, QString::fromLatin1(one), QString::fromLatin1(many));
}

} // namespace

// Counts returned, not total_in_dictionary: a query that keeps 5 rows of a longer dictionary reads
// "Found 5 species".
QString speciesListCardSummary(const Json& data) { return countCard(data, "returned", "Found 1 species", "Found {count} species"); }
QString cultivarListCardSummary(const Json& data) { return countCard(data, "returned", "Found 1 cultivar", "Found {count} cultivars"); }

// Each count is worded on its own before both go into the sentence, so singular and plural can
// differ: 2 trees and 1 action give "Summarised 2 trees, 1 recent action".
QString summaryCardSummary(const Json& data)
{
    const qint64 trees = data.is_object() ? jsonInt(data, "total_trees", 0) : 0;
    const qint64 actions = data.is_object() ? jsonInt(data, "recent_actions_count", 0) : 0;
    return I(QStringLiteral("Summarised {trees}, {actions}"),
             {{QStringLiteral("trees"), ICount(trees, QStringLiteral("1 tree"), QStringLiteral("{count} trees"))},
              {QStringLiteral("actions"), ICount(actions, QStringLiteral("1 recent action"), QStringLiteral("{count} recent actions"))}});
}

QString growthHistoryCardSummary(const Json& data)
{
    // Only an explicit found=false reads as not found. A missing key yields null, which is not
    // equal to false, and the is_object test comes first because value() throws on anything but an
    // object.
    return data.is_object() && data.value("found", Json()) == false ? I(QStringLiteral("Tree not found")) : I(QStringLiteral("Read tree profile"));
}

// ---- species ----

QString ListSupportedSpeciesTool::description() const
{
    return QString::fromUtf8(
        "List the entire `species` dictionary (the supported plant species a user can pick from when registering a tree). Use this to answer "
        "questions like \"你支持哪些果树 / 蔬菜?\" / \"what species do you support?\" / \"有没有 XX?\". Optionally filter with a free-form query "
        "string. Returns the canonical_name (used as the API key by `orchard_register_tree.species_canonical_name`) plus the Chinese / English "
        "display names. Read-only, never asks.");
}

// The default of 200 is information for the model; executeData applies the same number through
// limitArg, so the two have to change together.
Json ListSupportedSpeciesTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"query",
                   {{"type", "string"},
                    {"description", "Optional free-form text. When provided, only species whose canonical_name / display_name_zh / display_name_en / "
                                    "aliases case-insensitively contain the substring are returned. Use this when the user asked about a specific "
                                    "plant (\"有没有火龙果？\" → query=\"火龙果\") to keep the reply tight; OMIT for a full catalogue dump."}}},
                  {"limit",
                   {{"type", "integer"},
                    {"minimum", 0},
                    {"maximum", kMaxDictionaryRows},
                    {"default", 200},
                    {"description", "Max rows to return. The dictionary is ~110 species today so the default is generous; lower it (e.g. 20) when "
                                    "echoing a curated list to a casual question."}}}}}};
}

std::optional<QString> ListSupportedSpeciesTool::getToolUseSummary(const Json& input) const
{
    // Shows the query as text() returns it, before the trimming and lowercasing that executeData
    // does. Without a query the result is an empty string, not an empty optional.
    const QString q = text(input, "query");
    return q.isEmpty() ? QString() : QStringLiteral("q: \"") + q + QLatin1Char('"');
}

Task<Json> ListSupportedSpeciesTool::executeData(Json input)
{
    auto listing = species_->listAll();
    const QList<SpeciesEntity> all = co_await std::move(listing);
    // Normalised once here because anyContains needs a lower-case needle: "  APP " becomes "app",
    // which finds "apple". A query of blanks becomes empty and filters nothing.
    const QString query = text(input, "query").trimmed().toLower();
    const qint64 limit = limitArg(input, "limit", 200);
    Json rows = Json::array();
    for (const SpeciesEntity& s : all) {
        // Tested before a row is added, so limit 0 gives no rows. Rows the query rejects do not
        // use up the limit. The cast keeps the comparison signed; as an unsigned size, a negative
        // limit would turn into a huge one.
        if (qint64(rows.size()) >= limit)
            break;
        if (!query.isEmpty() && !anyContains(namesOf(s.canonicalName, s.displayNameZh, s.displayNameEn, s.aliases), query))
            continue;
        Json r = Json::object();
        r["canonical_name"] = s.canonicalName.toStdString();
        r["display_name_zh"] = s.displayNameZh.toStdString();
        // Optional names are left out of the row instead of being sent as null, which keeps a long
        // listing short.
        if (s.displayNameEn)
            r["display_name_en"] = s.displayNameEn->toStdString();
        if (!s.aliases.isEmpty())
            r["aliases"] = textList(s.aliases);
        r["is_verified"] = s.isVerified;
        rows.push_back(std::move(r));
    }
    Json out = Json::object();
    // Counts the whole dictionary before query and limit, while returned counts what is left after
    // both. With two species and the query "app" they are 2 and 1, which tells the model that the
    // list is partial.
    out["total_in_dictionary"] = all.size();
    // Must be read before rows is moved into out below; afterwards the size would no longer be
    // that of the list.
    out["returned"] = rows.size();
    if (!query.isEmpty())
        out["query"] = query.toStdString();
    out["species"] = std::move(rows);
    out["note"] = "Pass a row's `canonical_name` as `species_canonical_name` to `orchard_register_tree`, `orchard_query_trees`, "
                  "`orchard_search_recipes`, etc.";
    co_return out;
}

// ---- cultivars ----

QString ListSupportedCultivarsTool::description() const
{
    return QString::fromUtf8(
        "List the curated cultivars (栽培品种) registered under a given species. Use to answer \"蓝莓有哪些品种 / 你支持哪些苹果品种?\". "
        "Required: species identity (`species_canonical_name`). The result puts the unspecified/通用 fallback row first, then verified "
        "cultivars, then user-contributed. Read-only, never asks.");
}

// The default of 50 repeats the fallback that executeData gives limitArg; keep both the same.
Json ListSupportedCultivarsTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"species_canonical_name",
                   {{"type", "string"},
                    {"description", "Species dictionary canonical_name (e.g. \"blueberry\", \"apple\", \"pitaya\"). Resolved against canonical_name / "
                                    "display_name_zh / display_name_en / aliases like every other tool. Required."}}},
                  {"query",
                   {{"type", "string"},
                    {"description", "Optional free-form text. When provided, only cultivars whose canonical_name / display_name_zh / display_name_en / "
                                    "aliases case-insensitively contain the substring are returned."}}},
                  {"limit",
                   {{"type", "integer"},
                    {"minimum", 0},
                    {"maximum", kMaxDictionaryRows},
                    {"default", 50},
                    {"description", "Max rows. Cultivar lists per species top out around 30; default 50 covers everything, lower it for casual "
                                    "replies."}}}}},
                {"required", {"species_canonical_name"}},
                {"additionalProperties", false}};
}

std::optional<QString> ListSupportedCultivarsTool::getToolUseSummary(const Json& input) const
{
    // Shows just the arguments that were given, such as species: "apple", q: "fuji". With neither,
    // the joined text is empty.
    QStringList parts;
    if (const QString s = text(input, "species_canonical_name"); !s.isEmpty())
        parts << QStringLiteral("species: \"") + s + QLatin1Char('"');
    if (const QString q = text(input, "query"); !q.isEmpty())
        parts << QStringLiteral("q: \"") + q + QLatin1Char('"');
    return parts.join(QStringLiteral(", "));
}

// Works in two stages: the user's wording is resolved to one species, then that species' cultivars
// are read and filtered as in the species tool.
Task<Json> ListSupportedCultivarsTool::executeData(Json input)
{
    const QString wanted = text(input, "species_canonical_name").trimmed();
    // A name of blanks counts as missing. The check comes before the repositories are read, so a
    // bad call costs no lookup.
    if (wanted.isEmpty())
        throw ToolArgumentError(QStringLiteral("species_canonical_name is required"));
    auto listing = species_->listAll();
    const QList<SpeciesEntity> all = co_await std::move(listing);
    const QString needle = wanted.toLower();
    std::optional<SpeciesEntity> species;
    // Whole names, aliases included, are tried over the entire dictionary before partial ones.
    // Otherwise "apple" could resolve to a "pineapple" listed earlier. If several species share a
    // name, the first in the list wins.
    for (const SpeciesEntity& s : all) {
        const QStringList names = namesOf(s.canonicalName, s.displayNameZh, s.displayNameEn, s.aliases);
        if (std::any_of(names.begin(), names.end(), [&](const QString& n) { return n.toLower() == needle; })) {
            species = s;
            break;
        }
    }
    // Runs only when no whole name matched, and stops at the first species whose name contains the
    // text, so "passion" finds "passionfruit". Aliases are left out of this looser pass.
    for (qsizetype i = 0; !species && i < all.size(); ++i)
        if (anyContains(namesOf(all[i].canonicalName, all[i].displayNameZh, all[i].displayNameEn, {}), needle))
            species = all[i];
    // An unknown species is an answer, not an error: the message names the tool that lists the
    // valid choices. The name is echoed trimmed but in the user's own letter case.
    if (!species)
        co_return Json{{"found", false},
                       {"species_canonical_name", wanted.toStdString()},
                       {"message", QString(QStringLiteral("No species in the dictionary matches \"") + wanted +
                                           QStringLiteral("\". Call `orchard_list_species` to see the full catalogue."))
                                       .toStdString()}};
    // Cultivars are looked up by the species' id, not by the name the caller gave. The rows below
    // keep the repository's order, so the order promised in description() rests on this call.
    auto reading = cultivars_->listBySpecies(species->id);
    const QList<CultivarEntity> cultivars = co_await std::move(reading);
    const QString query = text(input, "query").trimmed().toLower();
    const qint64 limit = limitArg(input, "limit", 50);
    Json rows = Json::array();
    for (const CultivarEntity& c : cultivars) {
        if (qint64(rows.size()) >= limit)
            break;
        if (!query.isEmpty() && !anyContains(namesOf(c.canonicalName, c.displayNameZh, c.displayNameEn, c.aliases), query))
            continue;
        Json r = Json::object();
        r["canonical_name"] = c.canonicalName.toStdString();
        r["display_name_zh"] = c.displayNameZh.toStdString();
        if (c.displayNameEn)
            r["display_name_en"] = c.displayNameEn->toStdString();
        if (!c.aliases.isEmpty())
            r["aliases"] = textList(c.aliases);
        r["is_unspecified"] = c.isUnspecified;
        r["is_verified"] = c.isVerified;
        rows.push_back(std::move(r));
    }
    // Reports the species that was actually chosen, so the model can notice when a partial name
    // led somewhere unexpected.
    Json head = Json::object();
    head["canonical_name"] = species->canonicalName.toStdString();
    head["display_name_zh"] = species->displayNameZh.toStdString();
    if (species->displayNameEn)
        head["display_name_en"] = species->displayNameEn->toStdString();
    Json out = Json::object();
    out["found"] = true;
    out["species"] = std::move(head);
    // Here the total covers the resolved species' cultivars, not the cultivars of every species,
    // and again ignores query and limit.
    out["total_in_dictionary"] = cultivars.size();
    out["returned"] = rows.size();
    if (!query.isEmpty())
        out["query"] = query.toStdString();
    out["cultivars"] = std::move(rows);
    // Registration takes the cultivar by display name or alias, unlike the species, which goes by
    // canonical_name; the note spells that out for the model's next call.
    out["note"] = "When the user picks one, pass its `display_name_zh` (or any alias the user used) as `cultivar_name` to `orchard_register_tree`. "
                  "The `is_unspecified=true` row means \"no specific cultivar\" and should be omitted from user-facing lists.";
    co_return out;
}

// ---- summary ----

QString SummarizeOrchardTool::description() const
{
    return QStringLiteral("Compute aggregate statistics across the user's entire orchard: total trees, distribution by variety, recent care "
                          "activity. Use this instead of calling orchard_query_trees + orchard_query_care_logs separately when the user asks for an "
                          "overview.");
}

Json SummarizeOrchardTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"recent_days", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxRecentDays}, {"default", 7}, {"description", "Window (in days) for counting recent care actions."}}}}},
                {"additionalProperties", false}};
}

std::optional<QString> SummarizeOrchardTool::getToolUseSummary(const Json& input) const
{
    // The 7 has to match the default in the schema and the fallback in executeData, or the summary
    // would show another window than the one counted.
    const QString days = present(input, "recent_days") ? QString::fromStdString(input["recent_days"].dump()) : QStringLiteral("7");
    return QStringLiteral("window: ") + days + QLatin1Char('d');
}

Task<Json> SummarizeOrchardTool::executeData(Json input)
{
    const qint64 days = limitArg(input, "recent_days", 7);
    auto loadingTrees = trees_->getAllTrees();
    const QList<TreeEntity> trees = co_await std::move(loadingTrees);
    auto loadingLogs = logs_->getRecentLogs(200);
    const QList<CareLogEntity> logs = co_await std::move(loadingLogs);
    // If this list comes back empty, trees that have a species id are still counted, under the
    // "未知种" label below.
    auto listing = speciesListOrEmpty(species_);
    const QList<SpeciesEntity> species = co_await std::move(listing);
    // One instant serves the window, the growth stages and the ages, so the figures of one summary
    // belong together.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The window is a run of 24-hour days ending now, not calendar days: 7 days reach back 604800
    // seconds.
    const QDateTime since = now.addSecs(-days * 86400);
    Json bySpecies = Json::object(), byStage = Json::object(), byMode = Json::object(), byAction = Json::object();
    // A key seen for the first time starts from 0. The counters must be created as objects,
    // because value() throws on null; this also makes an empty orchard report {} for each
    // breakdown.
    auto bump = [](Json& counts, const QString& key) {
        const std::string k = key.toStdString();
        counts[k] = counts.value(k, 0) + 1;
    };
    double ageSum = 0;
    std::optional<QDateTime> oldest;
    // Each tree adds one to each of the three breakdowns, so the counts in any of them sum to
    // total_trees. For species, a tree without an id and a tree whose id is not in the dictionary
    // get different labels.
    for (const TreeEntity& t : trees) {
        if (!t.speciesId)
            bump(bySpecies, QString::fromUtf8("未绑定"));
        else if (const std::optional<SpeciesEntity> s = findSpeciesInList(species, t.speciesId))
            bump(bySpecies, s->displayNameZh);
        else
            bump(bySpecies, QString::fromUtf8("未知种"));
        bump(byStage, growthStageDbValue(t.resolvedGrowthStage(now)));
        bump(byMode, plantingModeName(t.plantingMode));
        ageSum += t.effectiveAgeYears(now);
        if (!oldest || t.plantDate < *oldest)
            oldest = t.plantDate;
    }
    qint64 recent = 0;
    for (const CareLogEntity& l : logs)
        if (l.performedAt > since) {
            ++recent;
            bump(byAction, careActionToDbValue(l.actionType));
        }
    Json out = Json::object();
    out["total_trees"] = trees.size();
    out["trees_by_species"] = std::move(bySpecies);
    out["trees_by_growth_stage"] = std::move(byStage);
    out["trees_by_planting_mode"] = std::move(byMode);
    // The empty case is split off because 0 / 0 would give NaN, which JSON has no number for. Two
    // trees aged 2 and 3.5 years average 2.75.
    out["avg_effective_age_years"] = trees.isEmpty() ? 0.0 : tree_args::round2(ageSum / double(trees.size()));
    out["recent_window_days"] = days;
    out["recent_actions_count"] = recent;
    out["recent_actions_by_type"] = std::move(byAction);
    // Given as the user's local day; null when there are no trees.
    out["oldest_plant_date"] = oldest ? Json(tree_args::localDay(*oldest).toStdString()) : Json(nullptr);
    co_return out;
}

// ---- growth history ----

QString QueryGrowthHistoryTool::description() const
{
    return QStringLiteral("Fetch the full profile of a specific tree by ID: identity (species_id, cultivar, planting mode, grafting), timing "
                          "(plant/purchase dates, effective age, growth stage), and any recorded growth metrics. Use when the user asks about a "
                          "specific tree's status.");
}

Json QueryGrowthHistoryTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", {{"tree_id", {{"type", "string"}, {"description", "UUID of the tree."}}}}},
                {"required", {"tree_id"}},
                {"additionalProperties", false}};
}

std::optional<QString> QueryGrowthHistoryTool::getToolUseSummary(const Json& input) const
{
    const QString id = text(input, "tree_id");
    return id.isEmpty() ? QString() : QStringLiteral("tree: \"") + id + QLatin1Char('"');
}

Task<Json> QueryGrowthHistoryTool::executeData(Json input)
{
    if (!present(input, "tree_id"))
        throw ToolArgumentError(QStringLiteral("tree_id is required"));
    const QString id = text(input, "tree_id");
    auto loading = trees_->getTreeById(id);
    const std::optional<TreeEntity> tree = co_await std::move(loading);
    // An id that matches no tree gives a short result with the id echoed; growthHistoryCardSummary
    // turns its found=false into "Tree not found".
    if (!tree)
        co_return Json{{"found", false}, {"tree_id", id.toStdString()}};
    auto referencing = resolveTreeDisplayRef(*tree, species_);
    const QString ref = co_await std::move(referencing);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Keeps the key and sends null when a value is unset, so the model can tell "not recorded"
    // from a field it was never given.
    auto opt = [](const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(nullptr); };
    Json p = Json::object();
    p["id"] = tree->id.toStdString();
    p["display_ref"] = ref.toStdString();
    p["species_id"] = opt(tree->speciesId);
    p["cultivar"] = opt(tree->cultivarName);
    p["plant_date"] = tree_args::localDay(tree->plantDate).toStdString();
    p["purchase_date"] = tree->purchaseDate ? Json(tree_args::localDay(*tree->purchaseDate).toStdString()) : Json(nullptr);
    p["nursery_age_years"] = tree->nurseryAgeYears ? Json(*tree->nurseryAgeYears) : Json(nullptr);
    p["effective_age_years"] = tree_args::round2(tree->effectiveAgeYears(now));
    p["planting_mode"] = plantingModeName(tree->plantingMode).toStdString();
    p["grafting_info"] = opt(tree->graftingInfo);
    // grafting_info above carries the stored text as it is, while grafting carries its parsed
    // form. Text that yields nothing structured leaves grafting null.
    const std::optional<GraftingInfo> g = tree->graftingInfoStructured();
    if (g && !g->isEmpty()) {
        Json gj{{"kind", graftingKindText(g->kind).toStdString()}};
        if (g->rootstock)
            gj["rootstock"] = g->rootstock->toStdString();
        if (g->scion)
            gj["scion"] = g->scion->toStdString();
        if (g->legacy)
            gj["legacy"] = g->legacy->toStdString();
        p["grafting"] = std::move(gj);
    } else {
        p["grafting"] = nullptr;
    }
    // The override is null unless one was set, while resolved_growth_stage below is always filled
    // in; together they show whether a stage was set by hand.
    p["growth_stage_override"] = tree->growthStageOverride ? Json(growthStageDbValue(*tree->growthStageOverride).toStdString()) : Json(nullptr);
    p["resolved_growth_stage"] = growthStageDbValue(tree->resolvedGrowthStage(now)).toStdString();
    // Unlike the nullable fields above, an unset or empty description leaves its key out.
    if (tree->description && !tree->description->isEmpty())
        p["description"] = tree->description->toStdString();
    co_return Json{{"found", true}, {"tree", std::move(p)}};
}

} // namespace tallisk
