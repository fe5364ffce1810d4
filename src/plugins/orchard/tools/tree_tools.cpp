/*
 * Lets the model register, list, update and delete the user's trees; the tools check their
 * arguments, work through the repositories and answer in JSON. Registration reads the dates and
 * mode, has a classifier pick the species, and writes a tree once a species row is matched; an
 * unclear plant comes back as something to ask the user. For deletion, validateInput reads the
 * names of the trees, checkPermissions puts them on a confirmation card, and executeData refuses
 * input without the confirmed flag. The first two share subjects_, so validation has to run before
 * the card is built.
 */
#include "plugins/orchard/tools/tree_tools.h"

#include "plugins/orchard/pest_control/data/pest_repository.h"
#include "plugins/orchard/plant_care/data/care_log_repository.h"
#include "plugins/orchard/plant_library/application/species_classifier.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/care_log_tools.h"
#include "plugins/orchard/tools/tree_ref.h"
#include "plugins/shared/tools/inventory_tools.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/outside_text.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>

namespace tallisk {

using tree_args::present;
using tree_args::text;

namespace {

// What a call to clear the whole orchard stands for, in place of ids of its own.
const QString kEveryTree = QStringLiteral("every tree");

// Used by the bulk schema and by the check in executeData. The schema's description and the error
// text spell out 50 themselves, so a change here has to be repeated in both.
constexpr int kMaxBatch = 50;
// The highest limit the query schema offers; the query's executeData has a clamp of its own.
constexpr qint64 kMaxTreeRows = 100000;
// An age at purchase that no nursery tree has: a model's 1e300 would date the planting before
// any calendar.
constexpr double kMaxNurseryAgeYears = 200;

// Keeps the range shown to the model tied to the constant that nurseryAgeArg() checks. The bulk
// and update schemas pass no description, and the key is then left out.
Json nurseryAgeSchema(const char* description = nullptr)
{
    Json schema{{"type", "number"}, {"minimum", 0}, {"maximum", kMaxNurseryAgeYears}};
    if (description)
        schema["description"] = description;
    return schema;
}

double nurseryAgeArg(const Json& value)
{
    // The range is tested as "not inside", so a NaN, which fails both comparisons, is refused as
    // well. 0 and 200 pass, 200.5 throws.
    if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= kMaxNurseryAgeYears))
        throw FormatError(QStringLiteral("nursery_age_years must be a number of years from 0 to %1").arg(kMaxNurseryAgeYears));
    return value.get<double>();
}

std::string s(const QString& t) { return t.toStdString(); }

// Lists the stored texts of the stages. The extra empty string is for the update tool, where it
// clears an override; the other schemas leave it out.
Json stageEnum(bool withEmpty)
{
    Json e = Json::array();
    for (GrowthStage g : {GrowthStage::nursery, GrowthStage::juvenile, GrowthStage::firstFruit, GrowthStage::peak, GrowthStage::decline})
        e.push_back(s(growthStageDbValue(g)));
    if (withEmpty)
        e.push_back("");
    return e;
}


// Just the single registration asks for described parts; the bulk and update schemas point to that
// tool in their description instead of repeating the long texts.
Json graftingSchema(const char* description, bool describedParts)
{
    Json kind{{"type", "string"}, {"enum", {"seedling", "grafted", "cutting", "unknown"}}};
    Json rootstock{{"type", "string"}}, scion{{"type", "string"}};
    if (describedParts) {
        kind["description"] = "seedling=实生苗 (grown from seed, no graft); grafted=嫁接苗; cutting=扦插苗; unknown=用户未说明.";
        rootstock["description"] = "砧木 variety name. ONLY meaningful when kind=grafted. Examples: \"八棱海棠\" (apple), \"酸橙\" (citrus), \"毛叶枣\" (jujube).";
        scion["description"] = "接穗 cultivar name. ONLY meaningful when kind=grafted. Examples: \"富士\" / \"奥尼尔\" / \"阳光玫瑰\".";
    }
    return Json{{"type", "object"},
                {"description", description},
                {"properties", {{"kind", kind}, {"rootstock", rootstock}, {"scion", scion}}},
                {"required", {"kind"}}};
}

// Keeps the schema's property order for the model.
Json orderedProperties(std::initializer_list<std::pair<const char*, Json>> props)
{
    Json out = Json::object();
    for (const auto& [k, v] : props)
        out[k] = v;
    return out;
}

// An absent value becomes an explicit null, so result rows keep the same keys whether or not a
// tree has a species or cultivar.
Json optJson(const std::optional<QString>& v) { return v ? Json(s(*v)) : Json(nullptr); }

// The identity of a new tree from one item's arguments; the classifier's species is added later.
struct TreeDraft {
    // In UTC; the moment of the call when the item names no day.
    QDateTime plantDate;
    // Has no default: without the argument the tree is stored without a purchase date.
    std::optional<QDateTime> purchaseDate;
    PlantingMode mode = PlantingMode::pot;
    std::optional<GrowthStage> stage;
    // The text as passed, not trimmed. It feeds the classifier's wording and, unless blank,
    // becomes the tree's cultivar name.
    QString cultivarArg;
};

// Runs before the classifier in both register tools, so a bad date or stage throws before a model
// call is spent on the item. The nursery age is read later, in buildTree().
TreeDraft readDraft(const Json& item, const QDateTime& now)
{
    TreeDraft d;
    // The caller passes now in, so a default plant date, the created time and the ages in the
    // reply rest on one instant.
    d.plantDate = present(item, "plant_date") ? tree_args::date(item["plant_date"]) : now;
    if (present(item, "purchase_date"))
        d.purchaseDate = tree_args::date(item["purchase_date"]);
    // value() throws on anything but an object, so the caller must have checked that first. A
    // missing mode arrives as null and reads as a pot.
    d.mode = tree_args::plantingMode(item.value("planting_mode", Json()));
    // A missing or null override gives no stage, and so does a value that is not text, since
    // text() makes it empty. A text that matches no stage throws.
    d.stage = tree_args::growthStage(present(item, "growth_stage_override") ? std::optional<QString>(text(item, "growth_stage_override")) : std::nullopt);
    d.cultivarArg = text(item, "cultivar_name");
    return d;
}

// Fills the entity but does not store it; the caller does that. The item, draft, classification
// and deps are held by reference across an await, so they must outlive the task; both callers keep
// them in their own frame and await it at once.
Task<TreeEntity> buildTree(const Json& item, const TreeDraft& d, const SpeciesClassification& c, const TreeToolDeps& deps, QString userId,
                           QDateTime now)
{
    TreeEntity t;
    t.id = newUuidV4();
    t.userId = userId;
    t.plantDate = d.plantDate;
    t.purchaseDate = d.purchaseDate;
    // Null or a missing key leaves the age unset; a value outside the range throws here, before
    // anything of this tree is written.
    if (present(item, "nursery_age_years"))
        t.nurseryAgeYears = nurseryAgeArg(item["nursery_age_years"]);
    t.graftingInfo = tree_args::encodeGrafting(item);
    t.plantingMode = d.mode;
    t.growthStageOverride = d.stage;
    // Dereferenced without a check, because both callers have already turned away a result that
    // has no species row.
    t.speciesId = c.species->id;
    // The user's own cultivar wins over the part the classifier found. An argument of blanks
    // counts as none, so the classifier's part is used then.
    t.cultivarName = !d.cultivarArg.trimmed().isEmpty() ? std::optional<QString>(d.cultivarArg) : c.cultivarPart;
    // Comes after the species and the name are set, because the lookup needs both. When nothing
    // matches, the id stays empty and the tree keeps the name as free text.
    auto resolving = tree_args::resolveCultivarId(t.cultivarName, deps.cultivars, t.speciesId);
    t.cultivarId = co_await std::move(resolving);
    t.description = tree_args::description(item.value("description", Json()));
    // A location that is not text is skipped without an error, and the entity keeps its default.
    if (item.contains("location") && item["location"].is_string())
        t.locationName = text(item, "location").trimmed();
    t.createdAt = t.updatedAt = now;
    co_return t;
}

Task<SpeciesClassification> classify(const TreeToolDeps& d, QString input)
{
    // Stop of the turn that called the tool ends the model call.
    const std::shared_ptr<AbortSignal> turn = currentToolAbortSignal();
    // Outside a turn there is no signal to follow, so a fresh one goes in. The cost hook is
    // optional as well; without it the classifier gets null.
    auto classifying = d.classifier->classify(input, turn ? *turn : AbortSignal(), d.cost ? d.cost() : nullptr);
    co_return co_await std::move(classifying);
}

// An exception pointer cannot be read directly, so it is thrown again and sorted by the handlers.
// Anything not derived from the known types still gives a text, so a failed item has an error to
// show.
QString exceptionMessage(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const ToolArgumentError& a) {
        return QString::fromUtf8(a.what());
    } catch (const std::exception& x) {
        return QString::fromUtf8(x.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Both counts are in the result even when zero, while the failed list appears just when it has
// entries.
Json groupResult(const Json& created, const Json& failed)
{
    Json g{{"created_count", created.size()}, {"failed_count", failed.size()}, {"created", created}};
    if (!failed.empty())
        g["failed"] = failed;
    return g;
}

// One of the two rules that persistGroup() runs. It may throw freely: the group catches it and
// lists the item as failed. The index is the item's place in the input and goes into the result,
// so the model can match the two.
Task<Json> persistInitialCareLog(const Json& item, int index, const TreeToolDeps& d, QString treeId, QString userId)
{
    if (!present(item, "action_type"))
        throw ToolArgumentError(QStringLiteral("action_type is required"));
    const CareActionType action = careActionFromDbValue(text(item, "action_type"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    CareLogEntity log;
    log.id = newUuidV4();
    log.treeId = treeId;
    log.userId = userId;
    log.actionType = action;
    if (item.contains("notes") && item["notes"].is_string())
        log.notes = text(item, "notes");
    // Metrics of another type are replaced by an empty object, so the key checks below and the
    // stored log have an object to work with.
    log.metrics = item.contains("metrics") && item["metrics"].is_object() ? item["metrics"] : Json::object();
    // Just the one key is dropped when its word is not among the three, and the rest of the
    // metrics survive: intensity "medium" beside a note loses the intensity and keeps the note.
    // Other actions are not touched.
    if (action == CareActionType::prune && log.metrics.contains("intensity") && log.metrics["intensity"].is_string()) {
        const std::string v = log.metrics["intensity"].get<std::string>();
        if (v != "major" && v != "heavy" && v != "light")
            log.metrics.erase("intensity");
    }
    // The event can lie long before registration; createdAt still records when the row was made,
    // so the two times differ for historical entries.
    log.performedAt = present(item, "performed_at") ? tree_args::date(item["performed_at"]) : now;
    log.createdAt = now;
    auto creating = d.logs->createLog(log);
    const CareLogEntity saved = co_await std::move(creating);
    // Answers from the row the repository gave back, not from the one sent to it.
    co_return Json{{"index", index}, {"log_id", s(saved.id)}, {"action", s(careActionToDbValue(saved.actionType))}, {"performed_at", s(isoUtc(saved.performedAt))}};
}

// The second rule for persistGroup(). The incident goes through the helpers of the care log tools,
// which get both the pest and the log repository.
Task<Json> persistInitialPest(const Json& item, int index, const TreeToolDeps& d, QString treeId, QString userId)
{
    const PestIncident in = pestIncidentOf(item, treeId, userId);
    auto persisting = persistPestIncident(in, d.pests, d.logs);
    const Json r = co_await std::move(persisting);
    Json out{{"index", index}};
    // The helper's keys are copied beside the index, so its whole answer reaches the model. A key
    // named index in that answer would replace the one set here.
    for (auto it = r.begin(); it != r.end(); ++it)
        out[it.key()] = it.value();
    co_return out;
}

// Runs each item of the list through one rule; an item that fails is listed, never the call.
template <typename Rule>
Task<std::optional<Json>> persistGroup(const Json& input, const char* key, Rule rule, const TreeToolDeps& d, QString treeId, QString userId)
{
    // A missing list gives none, as does an empty one at the end, and the caller then leaves the
    // key out of its reply.
    if (!input.contains(key) || !input[key].is_array())
        co_return std::nullopt;
    Json created = Json::array(), failed = Json::array();
    int index = 0;
    for (const Json& item : input[key]) {
        // Taken before any skip, so numbers match the input: if the second of three items fails,
        // created holds 0 and 2 and failed holds 1.
        const int i = index++;
        if (!item.is_object()) {
            failed.push_back(Json{{"index", i}, {"error", "item is not an object"}});
            continue;
        }
        std::exception_ptr error;
        try {
            auto persisting = rule(item, i, d, treeId, userId);
            // Each item is awaited before the next one starts, so rows are written, and listed, in
            // input order.
            created.push_back(co_await std::move(persisting));
        } catch (...) {
            error = std::current_exception();
        }
        // The item is echoed with its error, so the model can see what to correct without looking
        // back at its call.
        if (error)
            failed.push_back(Json{{"index", i}, {"input", item}, {"error", s(exceptionMessage(error))}});
    }
    // Both lists are empty only if the input list was, since each item ends up in one of them.
    if (created.empty() && failed.empty())
        co_return std::nullopt;
    co_return groupResult(created, failed);
}

// An ordinary result with ok set to false, not an exception, because the model has to act on it:
// ask the user, then call again. Nothing has been stored when this is returned.
Json uncertainResult(const QString& input, const SpeciesClassification& c)
{
    Json r{{"ok", false}, {"error", "species_uncertain"}, {"user_input", s(input)}};
    if (c.speciesGuess)
        r["classifier_species_guess"] = s(*c.speciesGuess);
    // The placeholder stands in the English and in the Chinese part; the replace() below fills
    // both with the user's wording.
    QString m = QStringLiteral("The classifier could not confidently identify \"%1\" as any specific fruit-tree species. Ask the user one direct "
                               "follow-up: \"") +
                QString::fromUtf8("你说的「%1」具体是哪种水果？例如属于哪个种？") +
                QStringLiteral("\" Wait for their answer, then re-call orchard_register_tree with the clarified wording as `species_canonical_name`.");
    r["message"] = s(m.replace(QStringLiteral("%1"), input));
    return r;
}

// Used when the plant is known to the classifier but has no dictionary entry. Unlike the uncertain
// result it carries a reason, and its message tells the model to stop instead of trying another
// species.
Json notInDictionaryResult(const QString& input, const SpeciesClassification& c)
{
    Json r{{"ok", false}, {"error", "species_not_in_dictionary"}, {"user_input", s(input)}};
    if (c.speciesGuess)
        r["classifier_species_guess"] = s(*c.speciesGuess);
    r["reason"] = s(c.reason.value_or(QStringLiteral("not in dictionary")));
    // A missing or empty guess falls back to the user's wording, so the message still names a
    // plant. With the wording 红毛丹 and the guess rambutan, the message says rambutan while
    // user_input keeps 红毛丹.
    const QString guess = c.speciesGuess && !c.speciesGuess->isEmpty() ? *c.speciesGuess : input;
    QString m = QStringLiteral("The classifier identified the user's plant as \"%1\" but this species is not yet in our supported dictionary. Tell the "
                               "user politely: \"") +
                QString::fromUtf8("「%1」暂未收录到字典，所以暂时无法录入这棵树。可以稍后由管理员补录后再试。") +
                QStringLiteral("\" Do NOT silently fall back to a different species — that just produces wrong-bound trees. Do NOT retry the call "
                               "with a different species name on the user's behalf.");
    r["message"] = s(m.replace(QStringLiteral("%1"), guess));
    return r;
}

// The limits of 20 care logs and 10 pest reports stand in this schema; persistGroup() takes the
// list as it comes and does not count.
Json registerProperties()
{
    // The descriptions are what the model acts on. The outcomes named under species_canonical_name
    // must keep the error codes that uncertainResult() and notInDictionaryResult() return, and the
    // defaults named here must match readDraft() and the persist functions.
    return orderedProperties({
        {"species_canonical_name",
         {{"type", "string"},
          {"description",
           "The user's RAW WORDING for the plant — pass exactly what they said this turn (\"百香果\", \"台湾大青枣\", \"钦蜜九号百香果\", \"牛奶木瓜枣\"). "
           "The server runs an independent classifier LLM pass (no chat history) to identify the species + cultivar from this wording, then "
           "verifies the species is in our supported dictionary.\n\nPossible outcomes:\n  * Classifier matches a known species → tree is written "
           "with that species_id.\n  * `{error:\"species_uncertain\"}` → classifier could not identify the plant. Ask the user one direct "
           "follow-up and re-call.\n  * `{error:\"species_not_in_dictionary\"}` → the plant is real but our app does not yet support it. Tell the "
           "user politely; do NOT silently retry with a different species name.\n\nYou may also pass a dictionary canonical_name directly "
           "(\"apple\", \"blueberry\", \"passionfruit\") when the user gave the species name in English — the classifier handles both. Required."}}},
        {"cultivar_name",
         {{"type", "string"},
          {"maxLength", kOutsideNameMaxChars},
          {"description",
           "Specific SUB-variety / cultivar name, e.g. \"Fuji\", \"富士\", \"Thompson Seedless\", \"香水柠檬\", \"奥尼尔\", \"阳光玫瑰\". Prefer filling this "
           "whenever the user names a sub-type. STRICT: NEVER put the species name itself here (apple / 苹果 / blueberry / 蓝莓 / grape / 葡萄 are "
           "WRONG values — if the user only says the species, OMIT this field)."}}},
        {"plant_date",
         {{"type", "string"},
          {"format", "date"},
          {"description", "ISO date (YYYY-MM-DD) when the tree was planted into THIS orchard (pot or ground). Default to today if the user just adds "
                          "it. If the user says \"3 years old\", use nursery_age_years instead and leave this at today."}}},
        {"purchase_date", {{"type", "string"}, {"format", "date"}, {"description", "ISO date when the user bought/received the plant. Optional."}}},
        {"nursery_age_years", nurseryAgeSchema("Age of the tree AT PURCHASE, in years.")},
        {"planting_mode", {{"type", "string"}, {"enum", {"pot", "ground"}}, {"description", "Pot (\"pot\") vs ground (\"ground\")."}}},
        {"grafting_info",
         {{"type", "string"},
          {"description", "DEPRECATED free-form grafting note (kept for backward compat). Prefer the structured `grafting` object below — if both "
                          "are present, `grafting` wins."}}},
        {"grafting", graftingSchema("Structured grafting info. Set this when the user tells you about the plant's propagation method. Omit entirely "
                                    "when unknown.",
                                    true)},
        {"growth_stage_override", {{"type", "string"}, {"enum", stageEnum(false)}, {"description", "Set ONLY when the user explicitly declares a stage."}}},
        {"location", {{"type", "string"}, {"description", "Free-form location label, e.g. \"south balcony\"."}}},
        {"description",
         {{"type", "string"},
          {"description", "Optional free-form note about THIS individual plant — state, history, quirks, anything the user wants both themselves and "
                          "you (the AI) to remember. Examples: \"三棵实生苗里最弱的一棵\", \"容易日灼，夏天放东向阳台\", \"2024 年得过红蜘蛛\". Leave out "
                          "cultivar-level common knowledge (那些走品种字典) — this field is per-tree."}}},
        {"initial_care_logs",
         {{"type", "array"},
          {"maxItems", 20},
          {"description", "Optional historical care events performed BEFORE registration (e.g. the user says \"去年7月换过15cm盆，3个月前重剪过\"). "
                          "Each item becomes a care_logs row on the newly-created tree. Use sparingly — only for facts the user explicitly stated."},
          {"items",
           {{"type", "object"},
            {"required", {"action_type"}},
            {"properties",
             orderedProperties(
                 {{"action_type",
                   {{"type", "string"},
                    {"enum", tree_args::careActionValues()},
                    {"description", "snake_case DB enum. Most common for onboarding: \"repot\" (换盆) and \"prune\" (修剪)."}}},
                  {"performed_at",
                   {{"type", "string"},
                    {"format", "date-time"},
                    {"description", "ISO datetime or date. Prefer an approximate date over fabricating a precise time (e.g. user says \"去年7月\" → "
                                    "\"YYYY-07-15\"). Defaults to now if omitted."}}},
                  {"notes", {{"type", "string"}}},
                  {"metrics",
                   {{"type", "object"},
                    {"additionalProperties", true},
                    {"description", "Structured metrics. Conventions: repot → {\"pot_diameter_cm\": 15, \"pot_material\": \"terracotta\", "
                                    "\"soil_mix\": {\"organic\":0.4,\"perlite\":0.3,\"soil\":0.3}}; prune → {\"intensity\": "
                                    "\"major\"|\"heavy\"|\"light\"}; water → {\"water_ml\": 500}; fertilize → {\"fertilizer\": \"NPK 10-10-10\", "
                                    "\"dose\": \"...\"}."}}}})}}}}},
        {"initial_pest_reports",
         {{"type", "array"},
          {"maxItems", 10},
          {"description", "Optional historical pest/disease incidents reported on this tree BEFORE registration (e.g. \"春天闹过一次蚜虫，已经治好了\"). "
                          "Each item becomes a pest_reports row; the server tries to match `pest_name` against the public pest dictionary. "
                          "Unmatched entries fall back to a `pest_treatment` care-log so the information is never silently dropped."},
          {"items",
           {{"type", "object"},
            {"required", {"pest_name"}},
            {"properties",
             orderedProperties(
                 {{"pest_name",
                   {{"type", "string"},
                    {"description", "Free-form pest name. Matched case-insensitively against the dictionary's canonical_name / display_name_zh / "
                                    "display_name_en / aliases (e.g. \"蚜虫\" / \"aphid\" / \"Aphis gossypii\"). Prefer the most common Chinese name."}}},
                  {"reported_at",
                   {{"type", "string"},
                    {"format", "date"},
                    {"description", "When the incident occurred. Approximate dates are fine (\"今年春天\" → \"YYYY-03-15\"). Defaults to today."}}},
                  {"severity",
                   {{"type", "integer"},
                    {"minimum", 1},
                    {"maximum", 5},
                    {"description", "1 = minor, 3 = typical default, 5 = severe. Omit when unclear — server defaults to 3."}}},
                  {"affected_parts",
                   {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Free-form list, e.g. [\"leaf\", \"stem\"] / [\"叶片\"]."}}},
                  {"outcome",
                   {{"type", "string"},
                    {"enum", {"ongoing", "resolved", "partial", "failed"}},
                    {"description", "Defaults to \"ongoing\" for current incidents; use \"resolved\" when the user says \"已经治好了 / 处理完了\"."}}},
                  {"notes", {{"type", "string"}}}})}}}}},
    });
}

} // namespace

// Takes total_matched first, because count covers just the returned rows: 250 matches under a
// limit of 100 show as 250 trees. Data that is not an object counts as 0.
QString treeQueryCardSummary(const Json& data)
{
    qint64 n = 0;
    if (data.is_object())
        n = data.contains("total_matched") ? jsonInt(data, "total_matched", 0) : jsonInt(data, "count", 0);
    return ICount(n, QStringLiteral("Found 1 tree"), QStringLiteral("Found {count} trees"));
}

// ---- register ----

QString RegisterNewTreeTool::description() const
{
    return QString::fromUtf8(
        "Register a new fruit tree into the user's orchard. Capture the tree's IDENTITY — species (via species_canonical_name), cultivar, when it "
        "was acquired/planted, pot vs ground, grafting info, optional explicit growth stage. Do NOT ask for or estimate height, trunk diameter, "
        "or pot dimensions — the user fills those later. When the user volunteers historical events (换盆 / 修剪 / 病虫害) in the same message, "
        "pass them via `initial_care_logs` and `initial_pest_reports` so they are recorded in one round-trip.");
}

// Only the wording is required. The other arguments are optional: the plant date falls back to the
// moment of the call, the mode to a pot, and the rest is stored as absent.
Json RegisterNewTreeTool::parametersSchema() const
{
    return Json{{"type", "object"}, {"properties", registerProperties()}, {"required", {"species_canonical_name"}}, {"additionalProperties", false}};
}

// Without either text the parts are empty and the summary is an empty string, not none.
std::optional<QString> RegisterNewTreeTool::getToolUseSummary(const Json& input) const
{
    QStringList parts;
    for (const char* key : {"species_canonical_name", "cultivar_name"})
        if (const QString v = text(input, key); !v.isEmpty())
            parts << v;
    return parts.join(QStringLiteral(", "));
}

// The input is a copy owned by the coroutine, so references into it hold across the awaits. The
// order is fixed by need: read the arguments, classify, store the tree, then add the initial
// records that need its id.
Task<Json> RegisterNewTreeTool::executeData(Json input)
{
    // Missing, null and blank all count as not given. Another type gets past this test and is
    // refused by the next one, with a different exception. present() comes first, so the input is
    // indexed only when it is an object.
    if (!present(input, "species_canonical_name") || (input["species_canonical_name"].is_string() && text(input, "species_canonical_name").trimmed().isEmpty()))
        throw ToolArgumentError(QStringLiteral("species_canonical_name is required"));
    if (!input["species_canonical_name"].is_string())
        throw FormatError(QStringLiteral("species_canonical_name must be a string"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const TreeDraft draft = readDraft(input, now);
    // The joined wording goes to the classifier and is also quoted back in an unclear result, so
    // the user is asked about what was really looked up.
    const QString classifierInput = tree_args::classifierInput(text(input, "species_canonical_name"), draft.cultivarArg);
    auto classifying = classify(d_, classifierInput);
    const SpeciesClassification c = co_await std::move(classifying);
    // A match without a species row is handled as uncertain, since there is no species id to store
    // and buildTree() relies on one.
    if (c.kind == SpeciesClassificationKind::uncertain || (c.kind == SpeciesClassificationKind::matched && !c.species))
        co_return uncertainResult(classifierInput, c);
    if (c.kind == SpeciesClassificationKind::notInDictionary)
        co_return notInDictionaryResult(classifierInput, c);
    // Found out before the first write, because the tree and its initial records carry this id.
    const QString user = requireOrchardUser(d_.currentUser);
    auto building = buildTree(input, draft, c, d_, user, now);
    TreeEntity tree = co_await std::move(building);
    // The tree has to be stored first, as the care logs and pest reports refer to its id. A
    // failing item in those lists is reported in its group and does not take the tree back.
    auto creating = d_.trees->createTree(tree);
    const TreeEntity stored = co_await std::move(creating);
    // Built from the stored row, so the name in the reply is that of the tree as saved.
    auto referencing = resolveTreeDisplayRef(stored, d_.species);
    const QString ref = co_await std::move(referencing);
    // Care logs are finished before the pest reports start. Both run through the same group code
    // with a different rule.
    auto logsDone = persistGroup(input, "initial_care_logs", persistInitialCareLog, d_, stored.id, user);
    const std::optional<Json> logs = co_await std::move(logsDone);
    auto pestsDone = persistGroup(input, "initial_pest_reports", persistInitialPest, d_, stored.id, user);
    const std::optional<Json> pests = co_await std::move(pestsDone);

    Json out = Json::object();
    out["tree_id"] = s(stored.id);
    out["display_ref"] = s(ref);
    out["species_id"] = optJson(stored.speciesId);
    // Comes from the classifier's match, because the stored tree holds just the species id.
    out["species_canonical_name"] = s(c.species->canonicalName);
    out["cultivar"] = optJson(stored.cultivarName);
    // The time is stored in UTC; this turns it back into the user's day, so a tree planted on the
    // 5th does not show as the 4th east of Greenwich.
    out["plant_date"] = s(tree_args::localDay(stored.plantDate));
    out["planting_mode"] = s(plantingModeName(stored.plantingMode));
    if (stored.nurseryAgeYears)
        out["nursery_age_years"] = *stored.nurseryAgeYears;
    if (stored.growthStageOverride)
        out["growth_stage_override"] = s(growthStageDbValue(*stored.growthStageOverride));
    // Age and stage are worked out for the now taken at the start, so a default plant date equals
    // that moment and cannot lie after it.
    out["effective_age_years"] = tree_args::round2(stored.effectiveAgeYears(now));
    out["resolved_growth_stage"] = s(growthStageDbValue(stored.resolvedGrowthStage(now)));
    // The group is none when no items were passed, and the key is then missing from the reply, not
    // empty.
    if (logs)
        out["initial_care_logs"] = *logs;
    if (pests)
        out["initial_pest_reports"] = *pests;
    out["message"] = "Tree registered successfully.";
    co_return out;
}

// ---- bulk ----

QString BulkRegisterTreesTool::description() const
{
    return QStringLiteral(
        "Register MULTIPLE trees in a single call. Use when the user lists several plants at once. Each item mirrors `orchard_register_tree` args "
        "(identity only — no height/trunk/pot_*). Prefer this over many parallel `orchard_register_tree` calls. Each item runs the same "
        "classifier-based species identification as `orchard_register_tree`; items the classifier cannot identify (or that resolve to a species not "
        "yet in our dictionary) end up in the result's top-level `pending_choices` array (NOT `failed`) and are skipped — clarify them with the "
        "user, then re-call this tool with ONLY those clarified items (do NOT re-send anything already in `created`).");
}

// An item has the identity fields of the single registration but no initial care logs or pest
// reports, and executeData does not read any. Trees with such a history go through the single
// tool.
Json BulkRegisterTreesTool::parametersSchema() const
{
    const Json stage{{"type", "string"}, {"enum", stageEnum(false)}};
    Json item{{"type", "object"},
              {"required", {"species_canonical_name"}},
              {"properties",
               orderedProperties({
                   {"species_canonical_name",
                    {{"type", "string"},
                     {"description", "User's raw wording for the plant (Chinese / English / dictionary canonical_name all work). Each item runs the same "
                                     "classifier-based identification as orchard_register_tree. Items the classifier can't identify, or that resolve to a "
                                     "species not in our dictionary, end up in the top-level `pending_choices` array (with a `kind` field) — clarify "
                                     "with the user, then re-call only those items. Required."}}},
                   {"cultivar_name", {{"type", "string"}, {"maxLength", kOutsideNameMaxChars}}},
                   {"plant_date", {{"type", "string"}, {"format", "date"}}},
                   {"purchase_date", {{"type", "string"}, {"format", "date"}}},
                   {"nursery_age_years", nurseryAgeSchema()},
                   {"planting_mode", {{"type", "string"}, {"enum", {"pot", "ground"}}}},
                   {"grafting_info", {{"type", "string"}, {"description", "DEPRECATED free-form; prefer `grafting`."}}},
                   {"grafting", graftingSchema("Structured grafting info; see orchard_register_tree.", false)},
                   {"growth_stage_override", stage},
                   {"location", {{"type", "string"}}},
                   {"description",
                    {{"type", "string"}, {"description", "Optional free-form per-tree note (state / history / quirks). Same semantics as orchard_register_tree."}}},
               })}};
    return Json{{"type", "object"},
                {"properties",
                 {{"trees",
                   {{"type", "array"},
                    {"minItems", 1},
                    {"maxItems", kMaxBatch},
                    {"description", "Array of tree definitions. Max 50 per call to keep failures recoverable."},
                    {"items", std::move(item)}}}}},
                {"required", {"trees"}},
                {"additionalProperties", false}};
}

// An empty or unusable list gives an empty summary instead of a count of zero.
std::optional<QString> BulkRegisterTreesTool::getToolUseSummary(const Json& input) const
{
    const qsizetype n = input.is_object() && input.contains("trees") && input["trees"].is_array() ? qsizetype(input["trees"].size()) : 0;
    return n > 0 ? QString::number(n) + QStringLiteral(" trees") : QString();
}

// Trouble with the list as a whole throws and stores nothing. Trouble with one item is noted under
// its index and the loop goes on, so each item ends as created, failed or pending.
Task<Json> BulkRegisterTreesTool::executeData(Json input)
{
    if (!input.is_object() || !input.contains("trees") || !input["trees"].is_array() || input["trees"].empty())
        throw ToolArgumentError(QStringLiteral("trees must be a non-empty array"));
    // Refers into the coroutine's own copy of the input, so it holds while the loop awaits.
    const Json& items = input["trees"];
    // Too long a list is refused whole, not cut: 51 items store nothing, so the model need not
    // work out which were taken.
    if (items.size() > size_t(kMaxBatch))
        throw ToolArgumentError(QStringLiteral("trees exceeds max batch size of 50 (got %1)").arg(items.size()));
    // One user and one now serve the whole batch, so trees without a plant date get the same one.
    const QString user = requireOrchardUser(d_.currentUser);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Read once for the batch to name the created trees. If the read fails the list is empty and
    // the names go without their species.
    auto listing = speciesListOrEmpty(d_.species);
    const QList<SpeciesEntity> species = co_await std::move(listing);
    Json created = Json::array(), failed = Json::array(), pending = Json::array();
    int index = 0;
    for (const Json& item : items) {
        // Counted before any skip, so the index is the item's place in the input in all three
        // lists.
        const int i = index++;
        if (!item.is_object()) {
            failed.push_back(Json{{"index", i}, {"error", "item is not an object"}});
            continue;
        }
        std::exception_ptr error;
        try {
            // A wording that is not text reads as empty and is refused as missing, before the
            // classifier is called.
            const QString wording = text(item, "species_canonical_name");
            if (wording.trimmed().isEmpty())
                throw ToolArgumentError(QStringLiteral("species_canonical_name is required"));
            const TreeDraft draft = readDraft(item, now);
            const QString classifierInput = tree_args::classifierInput(wording, draft.cultivarArg);
            auto classifying = classify(d_, classifierInput);
            const SpeciesClassification c = co_await std::move(classifying);
            // Sets the item aside as pending instead of failed, because it needs an answer from
            // the user and not a corrected argument. A match without a species row lands here too
            // and is labelled uncertain.
            if (c.kind != SpeciesClassificationKind::matched || !c.species) {
                const bool missing = c.kind == SpeciesClassificationKind::notInDictionary;
                Json p{{"index", i}, {"kind", missing ? "species_not_in_dictionary" : "species_uncertain"}, {"user_input", s(classifierInput)}};
                if (c.speciesGuess)
                    p["classifier_species_guess"] = s(*c.speciesGuess);
                // A reason goes only with a species that is not in the dictionary; without one
                // from the classifier a fixed text is used.
                if (missing)
                    p["reason"] = s(c.reason.value_or(QStringLiteral("not in dictionary")));
                pending.push_back(std::move(p));
                continue;
            }
            auto building = buildTree(item, draft, c, d_, user, now);
            TreeEntity tree = co_await std::move(building);
            // Each tree is stored before the next item is classified, so a later failure leaves
            // the earlier trees in place. That is why the result lists them one by one.
            auto creating = d_.trees->createTree(tree);
            const TreeEntity stored = co_await std::move(creating);
            created.push_back(Json{{"index", i},
                                   {"tree_id", s(stored.id)},
                                   {"display_ref", s(buildTreeDisplayRef(stored, findSpeciesInList(species, stored.speciesId)))},
                                   {"species_id", optJson(stored.speciesId)},
                                   {"species_canonical_name", s(c.species->canonicalName)},
                                   {"cultivar", optJson(stored.cultivarName)},
                                   {"planting_mode", s(plantingModeName(stored.plantingMode))},
                                   {"resolved_growth_stage", s(growthStageDbValue(stored.resolvedGrowthStage(now)))}});
        } catch (...) {
            error = std::current_exception();
        }
        // Carries the item along with its error, so the model can resend a corrected version of
        // just this one.
        if (error)
            failed.push_back(Json{{"index", i}, {"input", item}, {"error", s(exceptionMessage(error))}});
    }
    Json out = Json::object();
    // The trees in "created" are stored whatever happened to the others: the call counts as done
    // (so the views show them) unless nothing was stored at all.
    const bool complete = failed.empty() && pending.empty();
    out["ok"] = complete || !created.empty();
    // Present only when something was left out. Of three items with one stored, one failed and one
    // pending, ok and partial are both true; with none stored both are false.
    if (!complete)
        out["partial"] = !created.empty();
    out["requested_count"] = items.size();
    // The counts are read before the arrays are moved into the reply below, since a moved array
    // can no longer be counted on to hold its rows.
    out["created_count"] = created.size();
    out["failed_count"] = failed.size();
    out["pending_count"] = pending.size();
    out["created"] = std::move(created);
    if (!failed.empty())
        out["failed"] = std::move(failed);
    // The note tells the model to resend only the clarified items. Sending the whole list again
    // would store the created trees a second time, as buildTree() gives each a new id.
    if (!pending.empty()) {
        out["pending_choices"] = std::move(pending);
        out["pending_message"] =
            "Some items could not be identified by the classifier (`kind=\"species_uncertain\"`) or named a fruit not yet in our supported dictionary "
            "(`kind=\"species_not_in_dictionary\"`). For each pending item, ask the user the right follow-up based on its `kind`, then re-call "
            "orchard_bulk_register_trees with ONLY those clarified items (use the user's clarified wording as `species_canonical_name`).";
    }
    co_return out;
}

// ---- query ----

QString QueryTreesTool::description() const
{
    return QStringLiteral(
        "Search/list trees in the orchard. Use this to resolve a tree_id before logging care actions, or to answer user questions about their "
        "trees. Filter by species_canonical_name, cultivar substring, planting mode, and growth stage. The response includes `total_matched` (full "
        "match count) and `truncated` (true when `returned < total_matched`) — always trust `total_matched` over `trees.length` when reporting "
        "counts to the user, and raise `limit` (or use `orchard_summarize`) if you need every row.");
}

// The default of 100 shown here is information for the model; executeData holds its own 100, and
// the two have to be kept the same.
Json QueryTreesTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 orderedProperties({
                     {"species_canonical_name",
                      {{"type", "string"},
                       {"description", "Filter by species dictionary canonical_name (e.g. \"apple\" / \"blueberry\" / \"pitaya\"). Matched against "
                                       "canonical_name / display_name_zh / display_name_en / aliases (case-insensitive)."}}},
                     {"cultivar_contains", {{"type", "string"}, {"description", "Case-insensitive substring match on cultivar_name, e.g. \"fuji\" / \"香水\"."}}},
                     {"planting_mode", {{"type", "string"}, {"enum", {"pot", "ground"}}}},
                     {"growth_stage",
                      {{"type", "string"}, {"enum", stageEnum(false)}, {"description", "Filter by the RESOLVED growth stage (override if present, else age-derived)."}}},
                     {"limit",
                      {{"type", "integer"},
                       {"minimum", 0},
                       {"maximum", kMaxTreeRows},
                       {"default", 100},
                       {"description", "Max rows to return. Default 100 covers typical orchards; raise if the response indicates truncation."}}},
                 })},
                {"additionalProperties", false}};
}

// Shows the filters that are set, for example species: "apple", mode: "pot". The limit is not
// shown, and without filters the text is empty.
std::optional<QString> QueryTreesTool::getToolUseSummary(const Json& input) const
{
    QStringList parts;
    for (const auto& [key, label] : {std::pair{"species_canonical_name", "species: "}, std::pair{"cultivar_contains", "cultivar: "},
                                     std::pair{"planting_mode", "mode: "}, std::pair{"growth_stage", "stage: "}})
        if (const QString v = text(input, key); !v.isEmpty())
            parts << QLatin1String(label) + QLatin1Char('"') + v + QLatin1Char('"');
    return parts.join(QStringLiteral(", "));
}

Task<Json> QueryTreesTool::executeData(Json input)
{
    // All trees are loaded and filtered in memory, which is what lets the reply give the full
    // match count and the orchard total beside the limited rows.
    auto loading = d_.trees->getAllTrees();
    const QList<TreeEntity> all = co_await std::move(loading);
    const QString speciesFilter = text(input, "species_canonical_name").trimmed().toLower();
    const QString cultivarFilter = text(input, "cultivar_contains").toLower().trimmed();
    // Compared exactly with the stored names. A value that is present but not text becomes an
    // empty string, which is still a filter, unlike an empty species or cultivar text, which is
    // ignored.
    const std::optional<QString> mode = present(input, "planting_mode") ? std::optional<QString>(text(input, "planting_mode")) : std::nullopt;
    const std::optional<QString> stage = present(input, "growth_stage") ? std::optional<QString>(text(input, "growth_stage")) : std::nullopt;
    qint64 limit = 100;
    // A limit that is missing or not a number leaves the 100 in place.
    if (input.is_object() && input.contains("limit") && input["limit"].is_number()) {
        const double v = input["limit"].get<double>();
        // NaN is not below zero, so it needs the separate test for finite values.
        if (!std::isfinite(v) || v < 0)
            throw FormatError(QStringLiteral("limit must not be negative"));
        // The cap comes before the cast, because turning a double beyond the range of qint64 into
        // one is undefined. The fraction is cut off, so 2.9 asks for 2 rows.
        limit = qint64(std::min(v, 1e9));
    }
    auto listing = speciesListOrEmpty(d_.species);
    const QList<SpeciesEntity> species = co_await std::move(listing);
    std::optional<QString> speciesId;
    // The text is resolved to a species id once, and the trees are compared by that id, so any
    // name the lookup accepts for a species selects the same rows.
    if (!speciesFilter.isEmpty()) {
        if (const std::optional<SpeciesEntity> found = SpeciesClassifier::lookup(species, speciesFilter))
            speciesId = found->id;
        else
            // Every tree would pass an ignored filter; the model must hear that nothing matched.
            co_return Json{{"count", 0},
                           {"total_matched", 0},
                           {"orchard_total", all.size()},
                           {"truncated", false},
                           {"trees", Json::array()},
                           {"species_found", false},
                           {"message", s(QStringLiteral("No species in the dictionary matches \"") + text(input, "species_canonical_name").trimmed() +
                                         QStringLiteral("\". Call `orchard_list_species` to see the supported names, or query without a species."))}};
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Json rows = Json::array();
    qint64 matched = 0;
    for (const TreeEntity& t : all) {
        // A tree without a species differs from the id that was found, so it drops out as soon as
        // a species filter is set.
        if (speciesId && t.speciesId != speciesId)
            continue;
        // A tree without a cultivar counts as having an empty name, which contains no filter text.
        if (!cultivarFilter.isEmpty() && !t.cultivarName.value_or(QString()).toLower().contains(cultivarFilter))
            continue;
        if (mode && *mode != plantingModeName(t.plantingMode))
            continue;
        // Tests the resolved stage, so an override counts here just as it does in the returned
        // row.
        if (stage && *stage != growthStageDbValue(t.resolvedGrowthStage(now)))
            continue;
        // Counted before the limit is applied, and the loop runs on past it: 130 matches with a
        // limit of 100 give count 100, total_matched 130 and truncated true. A limit of 0 returns
        // the counts alone.
        ++matched;
        if (qint64(rows.size()) >= limit)
            continue;
        rows.push_back(Json{{"id", s(t.id)},
                            {"display_ref", s(buildTreeDisplayRef(t, findSpeciesInList(species, t.speciesId)))},
                            {"species_id", optJson(t.speciesId)},
                            {"cultivar", optJson(t.cultivarName)},
                            {"plant_date", s(tree_args::localDay(t.plantDate))},
                            {"planting_mode", s(plantingModeName(t.plantingMode))},
                            {"growth_stage", s(growthStageDbValue(t.resolvedGrowthStage(now)))},
                            {"effective_age_years", tree_args::round2(t.effectiveAgeYears(now))}});
    }
    // Taken before the rows are moved into the reply, which uses the number twice.
    const qint64 returned = qint64(rows.size());
    co_return Json{{"count", returned}, {"total_matched", matched}, {"orchard_total", all.size()}, {"truncated", returned < matched}, {"trees", std::move(rows)}};
}

// ---- update ----

QString UpdateTreeInfoTool::description() const
{
    return QStringLiteral("Update a tree's identity / lifecycle fields (cultivar, planting mode, purchase/plant dates, nursery age, grafting info, "
                          "growth stage override). For logging a care event like \"watered today\", use orchard_log_care instead. For changing soil "
                          "recipe or fertilizer plan, direct the user to the Recipe layer.");
}

// Neither the species nor the location is offered, and executeData does not read them. The stage
// list has the empty string here, because an update must be able to clear an override.
Json UpdateTreeInfoTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 orderedProperties({
                     {"tree_id", {{"type", "string"}}},
                     {"cultivar_name", {{"type", "string"}, {"maxLength", kOutsideNameMaxChars}}},
                     {"plant_date", {{"type", "string"}, {"format", "date"}}},
                     {"purchase_date", {{"type", "string"}, {"format", "date"}}},
                     {"nursery_age_years", nurseryAgeSchema()},
                     {"planting_mode", {{"type", "string"}, {"enum", {"pot", "ground"}}}},
                     {"grafting_info", {{"type", "string"}, {"description", "DEPRECATED free-form; prefer `grafting`."}}},
                     {"grafting", graftingSchema("Structured grafting info; see orchard_register_tree.", false)},
                     {"growth_stage_override",
                      {{"type", "string"},
                       {"enum", stageEnum(true)},
                       {"description", "Set to a stage name to override automatic classification, or \"\" (empty string) to CLEAR a previous override."}}},
                     {"description",
                      {{"type", "string"},
                       {"description", "Free-form per-tree note (state / history / quirks). Pass the new full text to overwrite, or \"\" (empty string) "
                                       "to CLEAR. Omit to leave unchanged."}}},
                 })},
                {"required", {"tree_id"}},
                {"additionalProperties", false}};
}

std::optional<QString> UpdateTreeInfoTool::getToolUseSummary(const Json& input) const { return text(input, "tree_id"); }

// Loads the stored tree, lays the given arguments over a copy and writes the whole entity back, so
// a field that is not mentioned keeps its value. The arguments are all read before the write, so
// one that throws leaves the tree unchanged.
Task<Json> UpdateTreeInfoTool::executeData(Json input)
{
    if (!present(input, "tree_id"))
        throw ToolArgumentError(QStringLiteral("tree_id is required"));
    const QString id = text(input, "tree_id");
    auto loading = d_.trees->getTreeById(id);
    const std::optional<TreeEntity> stored = co_await std::move(loading);
    // An unknown id is an answer for the model, not an exception; only a missing or null id
    // throws.
    if (!stored)
        co_return Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", s(id)}};
    // A copy, so that stored keeps the old cultivar name and id for the comparison further down.
    TreeEntity t = *stored;
    // Asks for the key, not for a value, because null and the empty string both have to reach this
    // branch to clear the override. Leaving the key out is what keeps it.
    if (input.contains("growth_stage_override")) {
        const Json& v = input["growth_stage_override"];
        t.growthStageOverride = v.is_string() ? tree_args::growthStage(QString::fromStdString(v.get<std::string>())) : std::nullopt;
    }
    // Here too null or a blank text clears the note, so this tests for the key and not with
    // present().
    if (input.contains("description"))
        t.description = tree_args::description(input["description"]);
    // From here to the planting mode, null means unchanged, in contrast to the two fields above.
    if (present(input, "cultivar_name"))
        t.cultivarName = text(input, "cultivar_name");
    if (present(input, "plant_date"))
        t.plantDate = tree_args::date(input["plant_date"]);
    if (present(input, "purchase_date"))
        t.purchaseDate = tree_args::date(input["purchase_date"]);
    if (present(input, "nursery_age_years"))
        t.nurseryAgeYears = nurseryAgeArg(input["nursery_age_years"]);
    if (present(input, "planting_mode"))
        t.plantingMode = tree_args::plantingMode(input["planting_mode"]);
    // The stored grafting value is replaced, not merged: sending just the kind drops a rootstock
    // saved earlier. A blank grafting_info on its own clears the value.
    if (input.contains("grafting") || input.contains("grafting_info"))
        t.graftingInfo = tree_args::encodeGrafting(input);
    t.updatedAt = QDateTime::currentDateTimeUtc();
    // Compares with the old name, so sending the same name again does not count as a rename.
    const bool renamed = input.contains("cultivar_name") && t.cultivarName != stored->cultivarName;
    // A tree that has a name but no cultivar id gets another lookup on each update, whatever field
    // is changed. That way it is linked once the dictionary has gained a matching cultivar.
    const bool unmatched = !t.cultivarName.value_or(QString()).trimmed().isEmpty() && !stored->cultivarId;
    if (renamed || unmatched) {
        auto resolving = tree_args::resolveCultivarId(t.cultivarName, d_.cultivars, t.speciesId);
        // Assigned even when nothing is found, so after a rename the id of the former cultivar
        // does not stay behind on the tree.
        t.cultivarId = co_await std::move(resolving);
    }
    auto updating = d_.trees->updateTree(t);
    const TreeEntity saved = co_await std::move(updating);
    auto referencing = resolveTreeDisplayRef(saved, d_.species);
    const QString ref = co_await std::move(referencing);
    // Lists the arguments that were passed, not the values that changed: a date sent again
    // unchanged still appears.
    Json fields = Json::array();
    for (auto it = input.begin(); it != input.end(); ++it)
        if (it.key() != "tree_id")
            fields.push_back(it.key());
    // Taken after the write, and the age and stage come from the saved row, so the reply reflects
    // new dates or a cleared override.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    co_return Json{{"ok", true},
                   {"tree_id", s(saved.id)},
                   {"display_ref", s(ref)},
                   {"updated_fields", std::move(fields)},
                   {"effective_age_years", tree_args::round2(saved.effectiveAgeYears(now))},
                   {"resolved_growth_stage", s(growthStageDbValue(saved.resolvedGrowthStage(now)))}};
}

// ---- delete ----

namespace {

// Only the JSON value true counts; the text "true" and the number 1 do not. The object test comes
// first because value() throws on other types.
bool confirmed(const Json& input) { return input.is_object() && input.value("confirmed", Json()) == true; }

} // namespace

QString DeleteTreeTool::description() const
{
    return QStringLiteral("Permanently delete a tree (and ALL its care logs via cascade). The host pauses this call for an explicit user "
                          "confirmation card — just invoke it directly with the tree_id; do NOT ask the user in text first.\n\nWARNING: DO NOT use "
                          "this tool sequentially in a loop to delete multiple trees, as it will trigger multiple annoying UI confirmation cards. If "
                          "you need to clear the entire orchard, use orchard_delete_all_trees instead.");
}

Json DeleteTreeTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 orderedProperties({{"tree_id", {{"type", "string"}}},
                                    {"confirmed",
                                     {{"type", "boolean"},
                                      {"description", "OPTIONAL defense-in-depth flag. The host already confirms with the user via a UI card; this exists "
                                                      "only so a misconfigured caller cannot bypass confirmation. Set to true if you have already "
                                                      "received UI confirmation."}}}})},
                {"required", {"tree_id"}},
                {"additionalProperties", false}};
}

std::optional<QString> DeleteTreeTool::getToolUseSummary(const Json& input) const { return text(input, "tree_id"); }

// Input that is already confirmed passes without a card. Otherwise the message is built from the
// tree names that validateInput had subjects_ look up, so that method must have run for this id.
PermissionDecision DeleteTreeTool::checkPermissions(const Json& input) const
{
    if (confirmed(input))
        return PermissionAllow{};
    return userConfirmationCard(I(QStringLiteral("Delete the whole plant")),
                                subjects_.cardMessage(I(QStringLiteral("This plant and all of its care records are about to be deleted for good; this cannot be undone.")),
                                                      {text(input, "tree_id")}),
                                true);
}

// Reads the name of the tree ahead of the card, since checkPermissions is not a coroutine and
// cannot await a repository.
Task<ToolValidation> DeleteTreeTool::validateInput(const Json& input)
{
    DeleteCardSubjects::Reader read;
    // Without a tree repository the reader stays an empty function, and it is up to the lookup to
    // deal with that.
    if (d_.trees)
        read = [this](QStringList ids) -> Task<QHash<QString, QString>> {
            QHash<QString, QString> out;
            for (const QString& id : ids) {
                // The name is in the interface language, as the user reads it on the card, unlike
                // the model's form in the reply. An id with no tree is left out of the map.
                const std::optional<QString> ref = co_await storedTreeShownRef(d_.trees, d_.species, id);
                if (ref)
                    out.insert(id, *ref);
            }
            co_return out;
        };
    QStringList ids = QStringList{text(input, "tree_id")};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "tree", confirmed(input));
}

// Gives the stored tree as JSON under its id. A blank id, a missing repository or an unknown tree
// gives an empty list instead of an error.
Task<ToolSubjects> DeleteTreeTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const QString id = text(input, "tree_id");
    if (id.isEmpty() || !d_.trees)
        co_return out;
    auto loading = d_.trees->getTreeById(id);
    if (const std::optional<TreeEntity> tree = co_await std::move(loading))
        out << storedSubject(id, tree->toJson());
    co_return out;
}

Task<Json> DeleteTreeTool::executeData(Json input)
{
    if (!present(input, "tree_id"))
        throw ToolArgumentError(QStringLiteral("tree_id is required"));
    // Checked here again, so the deletion does not hang on checkPermissions alone. The answer is a
    // result with ok false that tells the model to wait, and nothing has been read or deleted by
    // then.
    if (!confirmed(input))
        co_return Json{{"ok", false},
                       {"error", "AwaitingUserConfirmation"},
                       {"message", "STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card — do NOT call this "
                                   "tool again in the same turn."}};
    const QString id = text(input, "tree_id");
    // Read before the deletion, because the reply still needs the name, species and cultivar once
    // the row is gone.
    auto loading = d_.trees->getTreeById(id);
    const std::optional<TreeEntity> tree = co_await std::move(loading);
    if (!tree)
        co_return Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", s(id)}};
    auto deleting = d_.trees->deleteTree(id);
    co_await std::move(deleting);
    // Works from the copy in memory, so it can run after the deletion. If the species cannot be
    // read the name is just shorter, and the reply still reports the tree as deleted.
    auto referencing = resolveTreeDisplayRef(*tree, d_.species);
    const QString ref = co_await std::move(referencing);
    co_return Json{{"deleted", true}, {"tree_id", s(id)}, {"display_ref", s(ref)}, {"species_id", optJson(tree->speciesId)}, {"cultivar", optJson(tree->cultivarName)}};
}

QString DeleteAllTreesTool::description() const
{
    return QStringLiteral("DESTRUCTIVE: permanently delete ALL trees (and their care logs via cascade) for the current user. Use only when the user "
                          "explicitly asks to clear / wipe / reset the entire orchard. The host pauses this call for an explicit user confirmation "
                          "card. Pass acknowledgement exactly \"DELETE ALL\" or \"全部删除\" so a bypassing caller cannot wipe the orchard without the "
                          "typing-test guard.");
}

// The phrase is the one required argument, since there are no ids to pass: the trees are those the
// card names.
Json DeleteAllTreesTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 orderedProperties({{"confirmed", {{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}}},
                                    {"acknowledgement",
                                     {{"type", "string"},
                                      {"description", "Verbatim safety phrase — MUST be \"DELETE ALL\" or \"全部删除\". Any other value is rejected."}}}})},
                {"required", {"acknowledgement"}},
                {"additionalProperties", false}};
}

PermissionDecision DeleteAllTreesTool::checkPermissions(const Json& input) const
{
    if (confirmed(input))
        return PermissionAllow{};
    // The ids that validateInput kept under this key. They are empty for an empty orchard or after
    // a failed read, and the card then leaves out the line with the count.
    const QStringList treeIds = subjects_.set(kEveryTree);
    QString message = I(QStringLiteral("Every plant and its care records are about to be deleted for good; this cannot be undone."));
    if (!treeIds.isEmpty())
        message += u'\n' + ICount(treeIds.size(), QStringLiteral("1 plant in all:"), QStringLiteral("{count} plants in all:"));
    PermissionAskConfirm card = userConfirmationCard(I(QStringLiteral("Clear the whole orchard")), subjects_.cardMessage(message, treeIds), true);
    // Besides the button the card wants a typed phrase, tied to the acknowledgement argument. The
    // accepted phrases have to stay equal to the two that executeData compares with, or a
    // confirmed call would be turned down there.
    card.typed = TypedConfirmation{QStringLiteral("acknowledgement"), I(QStringLiteral("DELETE ALL")),
                                   {QStringLiteral("DELETE ALL"), QString::fromUtf8("全部删除")}};
    return card;
}

Task<ToolValidation> DeleteAllTreesTool::validateInput(const Json&)
{
    // Every tree of the user goes; the card counts and names them as stored. Every such call
    // stands for the same rows, so the latest read of them is the one each card names.
    QStringList treeIds;
    QHash<QString, QString> refs;
    if (d_.trees) {
        // A cancelled read ends the call, while any other error is dropped. The ids and names are
        // filled after both reads, so an error in reading leaves them empty together.
        try {
            auto loading = d_.trees->getAllTrees();
            const QList<TreeEntity> all = co_await std::move(loading);
            auto listing = speciesListOrEmpty(d_.species);
            const QList<SpeciesEntity> species = co_await std::move(listing);
            for (const TreeEntity& t : all) {
                treeIds << t.id;
                // Uses the species list read once above instead of one species read per tree.
                refs.insert(t.id, buildTreeShownRef(t, findSpeciesInList(species, t.speciesId)));
            }
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            // Unread: the card says what the call does without naming trees.
        }
    }
    // Hands out the names already read, held as a copy, so the lookup causes no second round of
    // queries. The ids it is asked for are ignored, because the map holds all of them.
    auto read = [refs](QStringList) -> Task<QHash<QString, QString>> { co_return refs; };
    // Keeps the ids under the shared key, which is the only way checkPermissions can find them:
    // the call itself carries no ids.
    subjects_.rememberSet(kEveryTree, treeIds);
    // The result of the lookup is dropped and the call counts as valid even when no names could be
    // read, so the user still gets a card.
    co_await subjects_.lookUp(treeIds, std::move(read), "tree", true);
    co_return ToolValidation::valid();
}

// Gives each stored tree as JSON under its id, read afresh and not taken from the set kept for the
// card.
Task<ToolSubjects> DeleteAllTreesTool::readSubjects(const Json&)
{
    ToolSubjects out;
    if (!d_.trees)
        co_return out;
    auto loading = d_.trees->getAllTrees();
    for (const TreeEntity& t : co_await std::move(loading))
        out << storedSubject(t.id, t.toJson());
    co_return out;
}

Task<Json> DeleteAllTreesTool::executeData(Json input)
{
    // The flag is tested before the phrase and before any read, so an unconfirmed call stops
    // without touching the repository.
    if (!confirmed(input))
        co_return Json{{"ok", false},
                       {"error", "AwaitingUserConfirmation"},
                       {"message", "STOP. The user has not confirmed this mass deletion. Wait for their reply via the confirmation card — do NOT call "
                                   "this tool again in the same turn."}};
    // Blanks around the phrase are forgiven, but case is not: "delete all" is refused. The refusal
    // quotes what came in, so the model can see the difference.
    const QString ack = text(input, "acknowledgement").trimmed();
    if (ack != u"DELETE ALL" && ack != QString::fromUtf8("全部删除"))
        co_return Json{{"ok", false},
                       {"error", "InvalidAcknowledgement"},
                       {"message", s(QString::fromUtf8("acknowledgement must be exactly \"DELETE ALL\" or \"全部删除\". Got: \"") + ack +
                                     QStringLiteral("\". Ask the user to confirm again and retry."))}};
    // The trees the card counted, and none planted since.
    const QStringList approved = currentToolApprovedIds();
    // A set makes the test per tree below quick. With no approved ids it is empty, and nothing is
    // deleted.
    const QSet<QString> named(approved.begin(), approved.end());
    auto loading = d_.trees->getAllTrees();
    QList<TreeEntity> all = co_await std::move(loading);
    // Keeps the trees that were approved and still exist. If the card named A and B, B has gone
    // since and C was planted later, only A is left to delete.
    all.removeIf([&](const TreeEntity& t) { return !named.contains(t.id); });
    // Nothing left to delete counts as success with a count of zero, so the model has no cause to
    // retry.
    if (all.isEmpty())
        co_return Json{{"ok", true}, {"deleted_count", 0}, {"message", "Orchard is already empty."}};
    auto listing = speciesListOrEmpty(d_.species);
    const QList<SpeciesEntity> species = co_await std::move(listing);
    Json deleted = Json::array(), failed = Json::array();
    // Trees are deleted one at a time and a failure is noted and passed over, so one bad row does
    // not keep the rest from being deleted.
    for (const TreeEntity& t : all) {
        // Made before the deletion, so the name is at hand for either list.
        const QString ref = buildTreeDisplayRef(t, findSpeciesInList(species, t.speciesId));
        QString error;
        try {
            auto deleting = d_.trees->deleteTree(t.id);
            co_await std::move(deleting);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (error.isEmpty())
            deleted.push_back(Json{{"tree_id", s(t.id)}, {"display_ref", s(ref)}, {"species_id", optJson(t.speciesId)}, {"cultivar", optJson(t.cultivarName)}});
        else
            failed.push_back(Json{{"tree_id", s(t.id)}, {"display_ref", s(ref)}, {"species_id", optJson(t.speciesId)}, {"error", s(error)}});
    }
    Json out = Json::object();
    // Trees already gone must reach the views even when others failed.
    out["ok"] = failed.empty() || !deleted.empty();
    // Present only when a deletion failed. If 2 of 5 fail, ok and partial are true with counts 3
    // and 2; if all 5 fail, both are false.
    if (!failed.empty())
        out["partial"] = !deleted.empty();
    // Read before the arrays are moved into the reply, as the counts come from the arrays
    // themselves.
    out["deleted_count"] = deleted.size();
    out["failed_count"] = failed.size();
    out["deleted"] = std::move(deleted);
    if (!failed.empty())
        out["failed"] = std::move(failed);
    co_return out;
}

} // namespace tallisk
