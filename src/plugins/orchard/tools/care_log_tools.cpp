/*
 * Backs three AI tools that append care logs, read them back, and record pest incidents on a tree.
 * The two writing tools check their required arguments, look the tree up through requireTree and
 * take the user id from the session before they write, so a failed check leaves no row behind. A
 * pest incident first becomes a PestIncident, then persistPestIncident matches its name against
 * the pest dictionary and writes either a pest report or a care log. Reading gathers the logs,
 * resolves each distinct tree once for a display reference, and returns rows with a count that
 * careLogsCardSummary turns into card text.
 */
#include "plugins/orchard/tools/care_log_tools.h"

#include "plugins/orchard/pest_control/data/pest_repository.h"
#include "plugins/orchard/plant_care/data/care_log_repository.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/tree_ref.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

using tree_args::present;
using tree_args::text;

namespace {

// The upper bound the query tool's schema offers to the model; executeData does not use it and
// clamps the limit by itself.
constexpr qint64 kMaxLogRows = 100000;

std::string u8(const char* t) { return t; }


// Empty parts are dropped before joining, so callers can pass an empty string for a missing
// argument without leaving a stray comma: {"water", ""} gives "water".
QString joinSubject(const QStringList& parts)
{
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty())
            kept << p;
    return kept.join(QStringLiteral(", "));
}

// Model numbers may come as reals; the integer part counts.
std::optional<qint64> intArg(const Json& input, const char* key)
{
    // A numeric string such as "5" counts as missing here, and callers then use their own default.
    if (!input.is_object() || !input.contains(key) || !input[key].is_number())
        return std::nullopt;
    // Read as a double so that 3 and 3.9 both give 3, and -3.9 gives -3.
    const double v = input[key].get<double>();
    if (!std::isfinite(v))
        return std::nullopt;
    // Casting a double outside the range of qint64 is undefined behaviour, so the value is bounded
    // first; 1e300 becomes 1e15. Callers narrow it further to their own range.
    return static_cast<qint64>(std::clamp(v, -1e15, 1e15));
}

// Fails the tool call when no tree has this id. The message tells the model how to recover, by
// querying trees first. Both parameters are taken by value because a coroutine keeps its own
// copies across a suspension, while a reference could outlive what it points to.
Task<void> requireTree(std::shared_ptr<TreeRepository> trees, QString id)
{
    auto loading = trees->getTreeById(id);
    const std::optional<TreeEntity> tree = co_await std::move(loading);
    if (!tree)
        throw ToolArgumentError(QStringLiteral("tree_id \"") + id + QStringLiteral("\" not found — query trees first to get a valid id"));
}

} // namespace

QString requireOrchardUser(const CurrentUserIdFn& currentUser)
{
    // An unset callback is treated like a signed-out user, since calling an empty std::function
    // would throw a different error. An empty id is refused too, so no row is written without an
    // owner.
    std::optional<QString> id = currentUser ? currentUser() : std::nullopt;
    if (!id || id->isEmpty())
        throw StateError(QString::fromUtf8("No authenticated user — cannot execute AI tools."));
    return *id;
}

PestOutcome pestOutcomeArgument(const Json& value)
{
    // A missing or non-string value becomes an empty string and falls through to ongoing. The
    // comparison is case-sensitive, so "Resolved" is ongoing as well.
    const std::string v = value.is_string() ? value.get<std::string>() : std::string();
    if (v == "resolved")
        return PestOutcome::resolved;
    if (v == "partial")
        return PestOutcome::partial;
    if (v == "failed")
        return PestOutcome::failed;
    return PestOutcome::ongoing;
}

QString careLogsCardSummary(const Json& data)
{
    // Reads the "count" that QueryCareLogsTool puts in its result; data that is not an object
    // counts as 0.
    const qint64 n = data.is_object() ? jsonInt(data, "count", 0) : 0;
    return ICount(n, QStringLiteral("Found 1 log"), QStringLiteral("Found {count} logs"));
}

// ---- log care ----

QString LogCareActionTool::description() const
{
    return QString::fromUtf8(
        "Append a new care-log entry (water/prune/fertilize/repot/…) for a specific tree. Emit ONE call per distinct action. If the user "
        "mentions multiple actions in one sentence (e.g. watered AND pruned), emit multiple parallel tool_calls. For FRESH tree registration "
        "with historical events, prefer passing them as `initial_care_logs` on `orchard_register_tree` — it avoids a round-trip to look up "
        "tree_id.");
}

Json LogCareActionTool::parametersSchema() const
{
    // The metrics keys are described only as conventions: additionalProperties is true for that
    // object, and executeData stores it without looking at its keys. The top level is closed, so a
    // new argument has to be added here as well as in executeData.
    return Json{
        {"type", "object"},
        {"properties",
         {{"tree_id", {{"type", "string"}}},
          {"action_type", {{"type", "string"}, {"enum", tree_args::careActionValues()}, {"description", "The care action performed. snake_case values match DB enum."}}},
          {"notes", {{"type", "string"}, {"description", "Free-text observations or protocol notes."}}},
          {"performed_at", {{"type", "string"}, {"format", "date-time"}, {"description", "ISO timestamp when action was performed. Defaults to now."}}},
          {"metrics",
           {{"type", "object"},
            {"additionalProperties", true},
            {"description",
             u8("Optional structured metrics. Conventions the UI reads back: repot → {\"pot_diameter_cm\": 15, \"pot_material\": \"terracotta\", "
                "\"soil_mix\": {\"organic\":0.4,\"perlite\":0.3,\"soil\":0.3}}; prune → {\"intensity\": \"major\"|\"heavy\"|\"light\"}; water → "
                "{\"water_ml\": 500}; fertilize → {\"fertilizer\":\"NPK 10-10-10\",\"dose\":\"...\"}; pest_treatment → {\"pest_name\": \"...\", "
                "\"agent\": \"...\"} — but for real pest incidents prefer `orchard_log_pest`.")}}}}},
        {"required", {"tree_id", "action_type"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> LogCareActionTool::getToolUseSummary(const Json& input) const
{
    const QString tree = text(input, "tree_id");
    // For action_type "water" and tree_id "t1" this gives "water, tree: t1"; without a tree id the
    // label goes too, leaving "water".
    return joinSubject({text(input, "action_type"), tree.isEmpty() ? QString() : QStringLiteral("tree: ") + tree});
}

Task<Json> LogCareActionTool::executeData(Json input)
{
    if (!present(input, "tree_id") || !present(input, "action_type"))
        throw ToolArgumentError(QStringLiteral("tree_id and action_type are required"));
    const QString treeId = text(input, "tree_id");
    // Awaited before anything is built, so an unknown tree id ends the call here and createLog is
    // never reached.
    co_await requireTree(trees_, treeId);
    const CareActionType action = careActionFromDbValue(text(input, "action_type"));
    // Taken once, so an entry without performed_at gets exactly the same time for performedAt and
    // createdAt.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    CareLogEntity log;
    log.id = newUuidV4();
    log.treeId = treeId;
    log.userId = requireOrchardUser(currentUser_);
    log.actionType = action;
    // Notes that are absent or not a string leave the field unset, which the query tool later
    // reports as null.
    if (input.contains("notes") && input["notes"].is_string())
        log.notes = text(input, "notes");
    // Anything but an object is replaced by {}, so the stored metrics are always an object.
    log.metrics = input.contains("metrics") && input["metrics"].is_object() ? input["metrics"] : Json::object();
    log.performedAt = present(input, "performed_at") ? tree_args::date(input["performed_at"]) : now;
    log.createdAt = now;
    auto creating = logs_->createLog(log);
    const CareLogEntity saved = co_await std::move(creating);
    // The answer is built from the entity the repository returned, not from the local one, so the
    // model sees the values as saved.
    co_return Json{{"log_id", saved.id.toStdString()},
                   {"tree_id", saved.treeId.toStdString()},
                   {"action", careActionToDbValue(saved.actionType).toStdString()},
                   {"performed_at", isoUtc(saved.performedAt).toStdString()}};
}

// ---- query care logs ----

QString QueryCareLogsTool::description() const
{
    return QStringLiteral("Fetch recent care-log entries for a tree, or across all trees. Use to answer questions like \"when did I last "
                          "fertilize?\" or to summarize recent activity.");
}

Json QueryCareLogsTool::parametersSchema() const
{
    // Nothing is required: an empty call reads the 20 latest entries across trees.
    return Json{{"type", "object"},
                {"properties",
                 {{"tree_id", {{"type", "string"}, {"description", "If provided, only logs for this tree."}}},
                  {"limit", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxLogRows}, {"default", 20}}}}}};
}

std::optional<QString> QueryCareLogsTool::getToolUseSummary(const Json& input) const
{
    const QString tree = text(input, "tree_id");
    QString limit;
    // The limit is shown as the model sent it, before executeData truncates or clamps it. With
    // tree_id "t1" and limit 5 the summary is: tree: "t1", limit: 5.
    if (present(input, "limit"))
        limit = QStringLiteral("limit: ") + QString::fromStdString(input["limit"].dump());
    return joinSubject({tree.isEmpty() ? QString() : QStringLiteral("tree: \"") + tree + QLatin1Char('"'), limit});
}

Task<Json> QueryCareLogsTool::executeData(Json input)
{
    // A huge limit reads everything there is; a negative one reads nothing.
    const int limit = int(std::clamp<qint64>(intArg(input, "limit").value_or(20), 0, 1000000));
    const QString treeId = text(input, "tree_id");
    QList<CareLogEntity> logs;
    // The per-tree read takes no limit, so it may return more rows than asked for; the cut after
    // this branch applies the limit to both cases.
    if (!treeId.isEmpty()) {
        auto loading = logs_->getLogsForTree(treeId);
        logs = co_await std::move(loading);
    } else {
        auto loading = logs_->getRecentLogs(limit);
        logs = co_await std::move(loading);
    }
    // Keeps the first rows in the order the repository gave them. A limit of 0 empties the list,
    // so no tree is looked up below and the count is 0.
    if (logs.size() > limit)
        logs.resize(limit);
    auto listing = speciesListOrEmpty(species_);
    const QList<SpeciesEntity> species = co_await std::move(listing);
    QHash<QString, QString> refs;
    // Kept apart from refs so that a tree which is missing or fails to load is not tried again for
    // its other logs. Twenty logs over two trees cost two tree reads.
    QSet<QString> looked;
    for (const CareLogEntity& l : logs) {
        if (looked.contains(l.treeId))
            continue;
        looked.insert(l.treeId);
        try {
            auto loading = trees_->getTreeById(l.treeId);
            const std::optional<TreeEntity> tree = co_await std::move(loading);
            if (tree)
                refs.insert(l.treeId, buildTreeDisplayRef(*tree, findSpeciesInList(species, tree->speciesId)));
        } catch (const std::exception&) {
            // A tree that cannot be read has no reference.
        }
    }
    Json rows = Json::array();
    for (const CareLogEntity& l : logs) {
        Json r = Json::object();
        r["id"] = l.id.toStdString();
        r["tree_id"] = l.treeId.toStdString();
        // The key is left out when the tree gave no reference, whereas missing notes are written
        // as an explicit null.
        if (refs.contains(l.treeId))
            r["tree_display_ref"] = refs.value(l.treeId).toStdString();
        r["action"] = careActionToDbValue(l.actionType).toStdString();
        r["notes"] = l.notes ? Json(l.notes->toStdString()) : Json(nullptr);
        r["metrics"] = l.metrics.is_object() ? l.metrics : Json::object();
        r["performed_at"] = isoUtc(l.performedAt).toStdString();
        rows.push_back(std::move(r));
    }
    // Elements of a braced list are evaluated from left to right, so the size is read before rows
    // is moved from. Swapping the two entries would make the count wrong.
    co_return Json{{"count", rows.size()}, {"logs", std::move(rows)}};
}

// ---- pests ----

Task<std::optional<QString>> resolvePestIdByName(std::shared_ptr<PestRepository> pests, QString name)
{
    // Names are compared trimmed and in lower case, so " Aphid " and "aphid" are the same. A blank
    // name must stop here: every alias contains the empty string, and the last pass would match
    // the first one it met.
    const QString needle = name.trimmed().toLower();
    if (needle.isEmpty() || !pests)
        co_return std::nullopt;
    try {
        // This list serves both the exact pass and the final alias pass, so those two need only
        // one read.
        auto listing = pests->listPests(QString(), -1);
        const QList<PestEntity> all = co_await std::move(listing);
        // An exact name first, so "蚜虫" never lands on "桃蚜虫" because it sorts earlier.
        for (const PestEntity& p : all) {
            QStringList names{p.canonicalName, p.displayNameZh};
            if (p.displayNameEn)
                names << *p.displayNameEn;
            names << p.aliases;
            // The first pest in list order wins when two share a name.
            for (const QString& n : names)
                if (n.trimmed().toLower() == needle)
                    co_return p.id;
        }
        // The second pass leaves the matching to the repository's own search and takes its first
        // hit.
        auto matching = pests->listPests(name.trimmed(), 20);
        const QList<PestEntity> partial = co_await std::move(matching);
        if (!partial.isEmpty())
            co_return partial.first().id;
        // The last pass matches in one direction only: "aphid" finds an alias "green aphid", but
        // "green aphid" does not find an alias "aphid".
        for (const PestEntity& p : all)
            for (const QString& a : p.aliases)
                if (a.toLower().contains(needle))
                    co_return p.id;
    } catch (const std::exception&) {
        // To persistPestIncident a failed read looks the same as an unknown name, so the incident
        // is still kept, as a care log.
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

Task<Json> persistPestIncident(PestIncident in, std::shared_ptr<PestRepository> pests, std::shared_ptr<CareLogRepository> logs)
{
    // Checked here too, because this function can be called with a PestIncident that did not pass
    // through LogPestReportTool.
    const QString name = in.pestName.trimmed();
    if (name.isEmpty())
        throw ToolArgumentError(QStringLiteral("pest_name is required"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime reported = in.reportedAt.value_or(now);
    // A missing severity becomes 3; given values are pulled into 1 to 5, so 0 becomes 1 and 9
    // becomes 5. Both the report and the fallback log use this value.
    const int severity = std::clamp(in.severity.value_or(3), 1, 5);
    auto resolving = resolvePestIdByName(pests, name);
    const std::optional<QString> pestId = co_await std::move(resolving);
    // From here the two outcomes part: a match writes a pest report and returns, and only an
    // unmatched name reaches the care-log code below.
    if (pestId) {
        auto reading = pests->getPest(*pestId);
        const std::optional<PestEntity> pest = co_await std::move(reading);
        PestReportEntity report;
        report.userId = in.userId;
        report.treeId = in.treeId;
        report.pestId = *pestId;
        // The row keeps the day only: the user's own day, not the UTC one.
        report.reportedAt = reported.toLocalTime();
        report.severity = severity;
        report.notes = in.notes;
        report.outcome = in.outcome;
        report.affectedParts = in.affectedParts;
        report.createdAt = report.updatedAt = now;
        auto creating = pests->createReport(report);
        PestReportEntity saved = co_await std::move(creating);
        // The update has to follow the create and work on the saved entity, since that is the one
        // carrying the row's id. The incident's own day stands in as the resolved time.
        if (in.outcome == PestOutcome::resolved) {
            // A new report row carries no resolved time; it is written by the update.
            saved.resolvedAt = saved.reportedAt;
            auto updating = pests->updateReport(saved);
            co_await std::move(updating);
        }
        // The "kind" field tells the two result shapes apart: "pest_report" carries report_id and
        // the matched pest, "care_log_fallback" carries log_id and a reason. The name as typed is
        // returned next to the canonical one, so a loose match can be noticed.
        co_return Json{{"kind", "pest_report"},
                       {"report_id", saved.id.toStdString()},
                       {"pest", {{"id", pestId->toStdString()}, {"canonical_name", pest ? pest->canonicalName.toStdString() : std::string()}}},
                       {"pest_name_input", name.toStdString()},
                       {"outcome", pestOutcomeDbValue(saved.outcome).toStdString()},
                       {"reported_at", tree_args::localDay(saved.reportedAt).toStdString()}};
    }
    // Builds a readable note from the name with its unmatched marker, then the outcome unless it
    // is ongoing, then the user's notes. An ongoing "mite" with notes "on leaves" gives
    // "mite（未匹配病虫害字典） · on leaves".
    QStringList parts{name + QString::fromUtf8("（未匹配病虫害字典）")};
    if (in.outcome != PestOutcome::ongoing)
        parts << QStringLiteral("outcome=") + pestOutcomeLabel(in.outcome);
    if (in.notes && !in.notes->isEmpty())
        parts << *in.notes;
    // Keeps in structured form what a pest report would have held in its own fields. Severity and
    // outcome are always written, even an ongoing outcome that the note omits; affected_parts
    // appears only when there are some.
    Json metrics = Json::object();
    metrics["fallback_pest_name"] = name.toStdString();
    metrics["severity"] = severity;
    if (!in.affectedParts.isEmpty()) {
        Json list = Json::array();
        for (const QString& p : in.affectedParts)
            list.push_back(p.toStdString());
        metrics["affected_parts"] = std::move(list);
    }
    metrics["outcome"] = pestOutcomeDbValue(in.outcome).toStdString();
    CareLogEntity log;
    log.id = newUuidV4();
    log.treeId = in.treeId;
    log.userId = in.userId;
    log.actionType = CareActionType::pestTreatment;
    log.notes = parts.join(QString::fromUtf8(" · "));
    log.metrics = std::move(metrics);
    log.performedAt = reported;
    log.createdAt = now;
    auto creating = logs->createLog(log);
    const CareLogEntity saved = co_await std::move(creating);
    co_return Json{{"kind", "care_log_fallback"},
                   {"log_id", saved.id.toStdString()},
                   {"pest_name_input", name.toStdString()},
                   {"outcome", pestOutcomeDbValue(in.outcome).toStdString()},
                   {"reported_at", tree_args::localDay(saved.performedAt).toStdString()},
                   {"reason", "pest_not_in_dictionary"}};
}

QString LogPestReportTool::description() const
{
    return QStringLiteral("Record a pest or disease incident on a specific tree. The server matches `pest_name` against the public pest "
                          "dictionary; unmatched names degrade to a `pest_treatment` care-log so the information is never lost. Prefer this over "
                          "`orchard_log_care(action_type=pest_treatment)` when the user names an actual pest / disease.");
}

Json LogPestReportTool::parametersSchema() const
{
    // The severity range and the outcome list guide the model but are not relied on:
    // persistPestIncident clamps the severity, and pestOutcomeArgument maps unknown outcomes to
    // ongoing.
    return Json{
        {"type", "object"},
        {"properties",
         {{"tree_id", {{"type", "string"}}},
          {"pest_name",
           {{"type", "string"},
            {"description", u8("Free-form pest name. Matched case-insensitively against canonical_name / display_name_zh / display_name_en / "
                               "aliases. Prefer the most common Chinese name, e.g. \"蚜虫\" / \"aphid\".")}}},
          {"reported_at",
           {{"type", "string"}, {"format", "date"}, {"description", "When the incident occurred. Approximate dates are fine. Defaults to today."}}},
          {"severity", {{"type", "integer"}, {"minimum", 1}, {"maximum", 5}, {"description", "1 = minor, 3 = typical default, 5 = severe."}}},
          {"affected_parts", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Free-form list, e.g. [\"leaf\", \"stem\"]."}}},
          {"outcome",
           {{"type", "string"},
            {"enum", {"ongoing", "resolved", "partial", "failed"}},
            {"description", "Defaults to \"ongoing\". Use \"resolved\" when the user says it's already treated, \"partial\" when improving but "
                            "not fully resolved, \"failed\" when treatment didn't work."}}},
          {"notes", {{"type", "string"}}}}},
        {"required", {"tree_id", "pest_name"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> LogPestReportTool::getToolUseSummary(const Json& input) const
{
    const QString tree = text(input, "tree_id");
    return joinSubject({text(input, "pest_name"), tree.isEmpty() ? QString() : QStringLiteral("tree: ") + tree});
}

// Declared ahead because pestIncidentOf uses it before its definition below.
static QStringList textEntries(const Json& input, const char* key);

// Expects args to be a JSON object, since value() throws on other types. The name and tree are not
// checked here; that is left to the caller and to persistPestIncident.
PestIncident pestIncidentOf(const Json& args, QString treeId, QString userId)
{
    PestIncident in;
    in.treeId = std::move(treeId);
    in.userId = std::move(userId);
    in.pestName = text(args, "pest_name");
    if (present(args, "reported_at"))
        in.reportedAt = tree_args::date(args["reported_at"]);
    // Bounded so that the narrowing to int cannot overflow; the real 1 to 5 range is applied
    // later. A severity of 1e15 becomes 1000 here and 5 when stored, while an absent one stays
    // unset and gets the default there.
    if (std::optional<qint64> s = intArg(args, "severity"))
        in.severity = int(std::clamp<qint64>(*s, -1000, 1000));
    in.affectedParts = textEntries(args, "affected_parts");
    // A missing outcome is passed on as null, which pestOutcomeArgument reads as ongoing.
    in.outcome = pestOutcomeArgument(args.value("outcome", Json()));
    if (args.contains("notes") && args["notes"].is_string())
        in.notes = text(args, "notes");
    return in;
}

// Entries that are not strings are skipped rather than failing the call: ["leaf", 3, "stem"] gives
// leaf and stem. A single string instead of an array gives an empty list.
static QStringList textEntries(const Json& input, const char* key)
{
    QStringList out;
    if (input.is_object() && input.contains(key) && input[key].is_array())
        for (const Json& v : input[key])
            if (v.is_string())
                out << QString::fromStdString(v.get<std::string>());
    return out;
}

Task<Json> LogPestReportTool::executeData(Json input)
{
    // Both argument checks come before the tree lookup, so an incomplete call fails without
    // touching a repository.
    if (!present(input, "tree_id"))
        throw ToolArgumentError(QStringLiteral("tree_id is required"));
    if (text(input, "pest_name").trimmed().isEmpty())
        throw ToolArgumentError(QStringLiteral("pest_name is required"));
    const QString treeId = text(input, "tree_id");
    // A report on a tree that does not exist would sit where no screen shows it.
    co_await requireTree(trees_, treeId);
    const PestIncident in = pestIncidentOf(input, treeId, requireOrchardUser(currentUser_));
    auto persisting = persistPestIncident(in, pests_, logs_);
    co_return co_await std::move(persisting);
}

} // namespace tallisk
