/*
 * Answers named procedure calls over the local database, with one registry entry per procedure
 * giving its arguments, bounds, table and handler. A caller looks the entry up by name and passes
 * it to runBackendProcedure, which checks role, argument types, sizes and ranges, answers a
 * repeated client-made id from the stored row, and only then runs the handler. Handlers lean on
 * those checks and read required arguments without testing them again. They read through the
 * context's db and change rows through its writes, keeping shared state in the generation slots,
 * the dictionary versions and the consolidation lock.
 */
#include "localbackend/backend_procedures.h"

#include "localbackend/local_backend.h"
#include "localbackend/local_schema.h"
#include "localbackend/local_sql.h"
#include "platform/backend/backend_limits.h"
#include "platform/sqlite/sql_connection.h"
#include "utils/time.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cmath>

namespace tallisk::localbackend {

namespace {

// A slot held this long without an outcome is free again: its client died mid-generation.
constexpr qint64 kStaleSlotSeconds = 600;
// Ids, kinds, model names and hashes: far longer than any of them.
constexpr qsizetype kShortArgMaxChars = 1024;

// A slot's status starts as running and ends as done when seed stores the aggregate, or failed
// through markFailed. A failed or stale slot can be claimed again; a done one cannot.
const QString kSlots = QStringLiteral("orchard_ai_generation_slots");
const QString kVersions = QStringLiteral("orchard_dictionary_versions");

// A refusal carries a null result beside the HTTP status, the code and the message.
ProcedureAnswer refused(int status, const char* code, const QString& message) { return {nullptr, status, QString::fromLatin1(code), message}; }

// A missing key, a null and a value of another type all come back as nullopt, so a caller that
// dereferences the result directly needs the argument to be required and checked beforehand.
std::optional<QString> textArg(const Json& args, const char* key)
{
    if (!args.contains(key) || !args[key].is_string())
        return std::nullopt;
    return QString::fromStdString(args[key].get<std::string>());
}

// The argument as given, null when it is not.
Json given(const Json& args, const char* key)
{
    // A key left out and a key sent as null look the same from here on, which lets optional
    // columns be written as null and compared as null in madeBefore.
    return args.contains(key) ? args[key] : Json(nullptr);
}

// The row as the procedure creates it, under the id the client made for it when it sent one.
Json withMadeId(Json row, const Json& args, const char* idArg)
{
    // With no id sent, the row goes on without one, and the procedure reads the id from the stored
    // row that insert returns.
    if (const Json id = given(args, idArg); id.is_string())
        row["id"] = id;
    return row;
}

// Times are stored as UTC text in the isoUtc form, the form parseIsoUtc reads back when slot and
// lock ages are worked out.
std::string now()
{
    return isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
}

// The cultivar wins when both ids are given: p_cultivar_id "c7" with p_species_id "s2" yields
// "cultivar:c7". An empty result means neither was sent as text. The prefix keeps a species and a
// cultivar with the same id in separate slots.
QString slotTarget(const Json& args)
{
    if (const auto cultivar = textArg(args, "p_cultivar_id"))
        return QStringLiteral("cultivar:") + *cultivar;
    if (const auto species = textArg(args, "p_species_id"))
        return QStringLiteral("species:") + *species;
    return {};
}

// Adds one to the table's stored version, starting at 1 when it has no row yet. Call it after a
// change to a dictionary table, as seed and dismissAlert do.
void bumpVersion(ProcedureContext& c, const QString& table)
{
    const auto row = c.db.queryOne(QStringLiteral("SELECT version FROM orchard_dictionary_versions WHERE table_name = ?"), {table});
    c.writes.upsertAsProcedure(kVersions, Json{{"table_name", table.toStdString()}, {"version", (row ? row->integer(u"version") : 0) + 1}, {"updated_at", now()}});
}

// An aggregate that growers' samples built is theirs: no generation replaces it, whoever asks.
bool builtFromSamples(ProcedureContext& c, const QString& target)
{
    // The target's prefix decides both the table and the id column, so it has to be built in the
    // same form as in slotTarget.
    const bool cultivar = target.startsWith(u"cultivar:");
    const QString table = cultivar ? QStringLiteral("orchard_cultivar_profiles_aggregate") : QStringLiteral("orchard_species_profiles_aggregate");
    // section from index 1 returns everything after the first colon, so an id that itself holds a
    // colon stays whole: "species:a:b" looks up "a:b". Table and column are fixed names chosen
    // above; only the id comes from the call and it is bound.
    const auto row = c.db.queryOne(QStringLiteral("SELECT sample_count FROM %1 WHERE %2 = ?").arg(table, cultivar ? QStringLiteral("cultivar_id") : QStringLiteral("species_id")),
                                   {target.section(u':', 1)});
    // No row counts as not built from samples, and so does a row with sample_count 0, which is
    // what seed writes. That is why an earlier generation can be replaced.
    return row && row->integer(u"sample_count") > 0;
}

// Answers true when the caller now holds the slot and should generate, false when there is nothing
// for it to do. False is an ordinary answer, not a refusal.
ProcedureAnswer requestSlot(ProcedureContext& c, const Json& args)
{
    const QString target = slotTarget(args);
    if (target.isEmpty())
        return refused(400, "22023", QStringLiteral("p_species_id or p_cultivar_id is required"));
    // Checked before the slot, so a target that already has samples is never claimed by this call
    // and its slot row stays as it was.
    if (builtFromSamples(c, target))
        return ProcedureAnswer{false};
    const QDateTime at = QDateTime::currentDateTimeUtc();
    // A row with status failed passes this block and is claimed at once. The holder is not looked
    // at, so the same user asking again during a fresh run also gets false.
    if (const auto row = c.db.queryOne(QStringLiteral("SELECT status, started_at FROM orchard_ai_generation_slots WHERE target = ?"), {target})) {
        const std::optional<QDateTime> started = parseIsoUtc(row->text(u"started_at"));
        const bool running = row->text(u"status") == QLatin1String("running");
        // A start time that cannot be parsed counts as stale, otherwise such a slot would stay
        // taken for good. The limit is exclusive: at 600 seconds the slot is still held, at 601 it
        // is free.
        const bool stale = !started || started->secsTo(at) > kStaleSlotSeconds;
        // A finished generation seeded its aggregate; a running one is someone's until it goes stale.
        if (row->text(u"status") == QLatin1String("done") || (running && !stale))
            return ProcedureAnswer{false};
    }
    // The upsert puts the new caller in as holder. A former holder whose slot went stale then
    // fails holdsSlot, so its late result is refused by seed.
    c.writes.upsertAsProcedure(kSlots, Json{{"target", target.toStdString()}, {"holder", c.caller.userId.toStdString()}, {"status", "running"},
                                            {"model", textArg(args, "p_model").value_or(QString()).toStdString()},
                                            {"prompt_hash", textArg(args, "p_prompt_hash").value_or(QString()).toStdString()},
                                            {"started_at", isoUtc(at).toStdString()}});
    return ProcedureAnswer{true};
}

// Age is not checked here: a holder slower than kStaleSlotSeconds can still deliver, as long as no
// one else has claimed the slot meanwhile. A slot that is done or failed is no longer held.
bool holdsSlot(ProcedureContext& c, const QString& target)
{
    const auto row = c.db.queryOne(QStringLiteral("SELECT holder, status FROM orchard_ai_generation_slots WHERE target = ?"), {target});
    return row && row->text(u"holder") == c.caller.userId && row->text(u"status") == QLatin1String("running");
}

// Shared body of the two seeding procedures; the flag picks the argument, key column, target
// prefix and table, which must all agree. The id is read without a test because the registry marks
// it as required.
ProcedureAnswer seed(ProcedureContext& c, const Json& args, bool cultivar)
{
    const char* key = cultivar ? "cultivar_id" : "species_id";
    const std::string id = args[cultivar ? "p_cultivar_id" : "p_species_id"].get<std::string>();
    const QString target = QString::fromLatin1(cultivar ? "cultivar:" : "species:") + QString::fromStdString(id);
    // The slot is tested before the samples, so a caller without it gets 403 whatever state the
    // aggregate is in.
    if (!holdsSlot(c, target))
        return refused(403, "42501", QStringLiteral("the generation slot is not held by this caller"));
    // Samples may have come in while the slot was held: they are kept.
    if (builtFromSamples(c, target))
        return refused(409, "23505", QStringLiteral("the aggregate is built from growers' samples"));
    const QString table = cultivar ? QStringLiteral("orchard_cultivar_profiles_aggregate") : QStringLiteral("orchard_species_profiles_aggregate");
    // One reading of the clock, so the generated, created and updated times of the row are
    // identical.
    const std::string at = now();
    // The generation replaces what an earlier generation left; never samples (above).
    c.writes.upsertAsProcedure(table, Json{{key, id},
                                           {"profile", nullptr},
                                           {"sunlight_hours_min", given(args, "p_sunlight_hours_min")},
                                           {"sunlight_hours_max", given(args, "p_sunlight_hours_max")},
                                           {"light_intensity_stars", given(args, "p_light_stars")},
                                           {"watering_stars", given(args, "p_watering_stars")},
                                           {"care_tips", given(args, "p_care_tips")},
                                           {"stage_thresholds", given(args, "p_stage_thresholds")},
                                           {"sample_count", 0},
                                           {"source", "ai"},
                                           {"ai_generated_at", at},
                                           {"ai_model", textArg(args, "p_model").value_or(QString()).toStdString()},
                                           {"created_at", at},
                                           {"updated_at", at}});
    // Closing the slot after the aggregate is written ends the caller's hold: a second seed for
    // this target is refused with 403, and requestSlot answers false from now on.
    c.writes.updateAsProcedure(kSlots, Json{{"target", target.toStdString()}}, Json{{"status", "done"}});
    // The version belongs to the aggregate table, not to the slots.
    bumpVersion(c, table);
    return {nullptr};
}

ProcedureAnswer seedSpecies(ProcedureContext& c, const Json& args) { return seed(c, args, false); }
ProcedureAnswer seedCultivar(ProcedureContext& c, const Json& args) { return seed(c, args, true); }

// Only the slot's own holder can fail it: a client that lost the slot must not end another
// client's generation.
ProcedureAnswer markFailed(ProcedureContext& c, const Json& args)
{
    // Unlike slotTarget, this handles both ids when both are sent, each against its own slot.
    for (const auto& [key, prefix] : {std::pair("p_species_id", "species:"), std::pair("p_cultivar_id", "cultivar:")}) {
        const std::optional<QString> id = textArg(args, key);
        if (!id)
            continue;
        // Holder and running status are part of the match, so a finished slot or one taken over by
        // another user is left alone. A call that matches nothing still answers null. A failed
        // slot can be requested again at once instead of after the stale time.
        c.writes.updateAsProcedure(kSlots,
                                   Json{{"target", QString(QString::fromLatin1(prefix) + *id).toStdString()}, {"holder", c.caller.userId.toStdString()},
                                        {"status", "running"}},
                                   Json{{"status", "failed"}});
    }
    return {nullptr};
}

// Shared body of the two share procedures. Sharing a submission a second time is accepted and
// moves shared_at to the new time.
ProcedureAnswer share(ProcedureContext& c, const Json& args, const QString& table)
{
    const std::string at = now();
    // update returns the rows it changed; an empty result is how a submission that did not match
    // is noticed.
    if (c.writes.update(table, Json{{"id", args["p_submission_id"]}}, Json{{"is_shared", true}, {"shared_at", at}, {"updated_at", at}}).empty())
        return refused(400, "P0001", QStringLiteral("submission not found"));
    return {nullptr};
}

ProcedureAnswer shareSpecies(ProcedureContext& c, const Json& args) { return share(c, args, QStringLiteral("orchard_user_species_submissions")); }
ProcedureAnswer shareCultivar(ProcedureContext& c, const Json& args) { return share(c, args, QStringLiteral("orchard_user_cultivar_submissions")); }

// Each use of a recipe is rated on its own (the rating is in range by the registry's bounds).
ProcedureAnswer rate(ProcedureContext& c, const Json& args)
{
    // An insert, not an upsert, so rating the same recipe twice makes two rows. A retry with the
    // same p_rating_id does not get this far, since madeBefore answers it first. The recipe's id
    // is stored in both target_id and recipe_id.
    const Json stored = c.writes.insert(QStringLiteral("orchard_recipe_ratings"), withMadeId(Json{{"target_id", args["p_recipe_id"]},
                                                                                                 {"recipe_kind", args["p_kind"]},
                                                                                                 {"recipe_id", args["p_recipe_id"]},
                                                                                                 {"tree_id", given(args, "p_tree_id")},
                                                                                                 {"rating", args["p_rating"]},
                                                                                                 {"review_text", given(args, "p_review")}},
                                                                                            args, "p_rating_id"));
    return {stored.value("id", Json())};
}

ProcedureAnswer adopt(ProcedureContext& c, const Json& args)
{
    // A bundle can be adopted when it is published or the caller wrote it. Someone else's
    // unpublished bundle gets the same answer as one that does not exist.
    const auto row = c.db.queryOne(QStringLiteral("SELECT version FROM orchard_protocol_bundles WHERE id = ? AND (is_published = 1 OR author_id = ?)"),
                                   {*textArg(args, "p_bundle_id"), c.caller.userId});
    if (!row)
        return refused(400, "P0001", QStringLiteral("bundle not found"));
    // The version is taken from the bundle's row at this moment, not from the call. As it is no
    // argument, madeBefore does not compare it, so a retry still matches after the bundle has
    // moved to a newer version.
    const Json stored = c.writes.insert(QStringLiteral("orchard_tree_protocol_bundle_adoptions"),
                                        withMadeId(Json{{"tree_id", args["p_tree_id"]}, {"bundle_id", args["p_bundle_id"]},
                                                        {"bundle_version", row->integer(u"version", 1)}, {"adopted_at", now()}},
                                                   args, "p_adoption_id"));
    return {stored.value("id", Json())};
}

// Only the alert's owner dismisses it; the dictionary's next pull brings the change.
ProcedureAnswer dismissAlert(ProcedureContext& c, const Json& args)
{
    // The dereference relies on p_alert_id being required text in the registry.
    const QString alert = *textArg(args, "p_alert_id");
    const auto row = c.db.queryOne(QStringLiteral("SELECT dismissed_at FROM orchard_pest_seasonal_alerts WHERE id = ? AND user_id = ?"), {alert, c.caller.userId});
    if (!row)
        return refused(400, "P0001", QStringLiteral("alert not found"));
    // An alert already dismissed keeps its first time and causes no new version, yet the call
    // still succeeds, so repeating it is harmless.
    if (row->text(u"dismissed_at").isEmpty()) {
        const std::string at = now();
        c.writes.updateAsProcedure(QStringLiteral("orchard_pest_seasonal_alerts"), Json{{"id", alert.toStdString()}},
                                   Json{{"dismissed_at", at}, {"updated_at", at}});
        bumpVersion(c, QStringLiteral("orchard_pest_seasonal_alerts"));
    }
    return ProcedureAnswer{nullptr};
}

// Holds the current holder, the end of its lock and the time of the last finished consolidation;
// rows are looked up by user_id.
const QString kLock = QStringLiteral("cc_memory_consolidation_lock");

// The user's memory consolidation lock: one device at a time, for p_ttl_min minutes, and only
// once p_min_hours have passed since the last finished consolidation.
ProcedureAnswer acquireLock(ProcedureContext& c, const Json& args)
{
    // The answer carries "acquired" and "prior". The prior time is given whether or not the lock
    // was obtained, and is the value rollbackLock later takes as p_prior.
    const QString device = *textArg(args, "p_device");
    const QDateTime at = QDateTime::currentDateTimeUtc();
    const auto row = c.db.queryOne(QStringLiteral("SELECT holder, locked_until, last_consolidated_at FROM cc_memory_consolidation_lock WHERE user_id = ?"),
                                   {c.caller.userId});
    const std::optional<QString> last = row ? row->optText(u"last_consolidated_at") : std::nullopt;
    // A null time and one that cannot be parsed both become nullopt, which the tests below treat
    // as no lock and no earlier consolidation.
    auto timeOf = [](const std::optional<QString>& t) { return t ? parseIsoUtc(*t) : std::nullopt; };
    Json answer{{"acquired", false}, {"prior", last ? Json(last->toStdString()) : Json(nullptr)}};
    const std::optional<QDateTime> until = row ? timeOf(row->optText(u"locked_until")) : std::nullopt;
    // Only another device with time left on its lock blocks the call. The same device may take its
    // lock again and so extend it, and a lock ending exactly now is already free.
    const bool heldByOther = until && *until > at && row->text(u"holder") != device;
    const std::optional<QDateTime> lastAt = timeOf(last);
    // The hours may be fractional: 0.5 becomes 1800 seconds. With 24 hours, 86399 seconds since
    // the last consolidation is too soon and 86400 is enough. A user who never consolidated is not
    // held back.
    const bool tooSoon = lastAt && lastAt->secsTo(at) < qint64(args["p_min_hours"].get<double>() * 3600);
    if (heldByOther || tooSoon)
        return {answer};
    // A p_ttl_min of 30 puts the end 1800 seconds ahead. last_consolidated_at is left out on
    // purpose of this object, so taking the lock does not count as a consolidation.
    const Json lock{{"holder", device.toStdString()}, {"locked_until", isoUtc(at.addSecs(qint64(args["p_ttl_min"].get<double>() * 60))).toStdString()}};
    // The first lock of a user has no row to update, so one is inserted with the user's id added.
    if (row) {
        c.writes.update(kLock, Json{{"user_id", c.caller.userId.toStdString()}}, lock);
    } else {
        Json fresh = lock;
        fresh["user_id"] = c.caller.userId.toStdString();
        c.writes.insert(kLock, fresh);
    }
    answer["acquired"] = true;
    return {answer};
}

// The device's lock ends; finishing records the consolidation, rolling back puts the prior time back.
ProcedureAnswer releaseLock(ProcedureContext& c, const Json& args, const Json& lastConsolidated)
{
    // The holder is part of the match: a device whose lock expired and went to another device
    // cannot clear the new one or change the time. Releasing also empties the holder, so a second
    // finish or rollback changes nothing, though it too answers null.
    c.writes.update(kLock, Json{{"user_id", c.caller.userId.toStdString()}, {"holder", args["p_device"]}},
                    Json{{"holder", nullptr}, {"locked_until", nullptr}, {"last_consolidated_at", lastConsolidated}});
    return {nullptr};
}

ProcedureAnswer finishLock(ProcedureContext& c, const Json& args) { return releaseLock(c, args, now()); }
// Without p_prior the time is set to null, which is right for a user whose acquire answered a null
// prior.
ProcedureAnswer rollbackLock(ProcedureContext& c, const Json& args) { return releaseLock(c, args, given(args, "p_prior")); }

// Both profile lookups select these columns by name, so a column added to profiles stays out of
// their answers until it is listed here.
const QString kPublicProfileColumns = QStringLiteral("id, username, display_name, avatar_url");

// Another user by the exact username, never by a part of it or an e-mail address: nobody can
// list the users or learn whose address is whose. Only the public columns of the profile.
ProcedureAnswer searchUsers(ProcedureContext& c, const Json& args)
{
    // Surrounding spaces and case are dropped first: " Ana " is looked up as "ana". A query of
    // spaces alone gives an empty list and not an error.
    const QString query = textArg(args, "p_query")->trimmed().toLower();
    if (query.isEmpty())
        return {Json::array()};
    // The caller's own profile is left out. The answer is a list of one profile or none.
    return {Json(jsonRows(c.db.query(QStringLiteral("SELECT %1 FROM profiles WHERE id <> ? AND username = ? LIMIT 1").arg(kPublicProfileColumns),
                                     {c.caller.userId, query})))};
}

ProcedureAnswer profilesByIds(ProcedureContext& c, const Json& args)
{
    // The registry's check limits the list by its size in bytes; this one limits the count, and
    // with it the number of queries run below.
    if (qsizetype(args["p_ids"].size()) > kMaxNamedItems)
        return refused(400, "22023", QStringLiteral("p_ids must be a list of at most %1 ids").arg(kMaxNamedItems));
    // Profiles come in the order of the ids asked for. An unknown id is skipped, so the answer can
    // be shorter than the list, and an id given twice appears twice.
    Json out = Json::array();
    for (const Json& id : args["p_ids"])
        if (auto row = c.db.queryOne(QStringLiteral("SELECT %1 FROM profiles WHERE id = ?").arg(kPublicProfileColumns), {QString::fromStdString(id.get<std::string>())}))
            out.push_back(jsonRow(*row));
    return {out};
}

const QString kInvites = QStringLiteral("invite_codes");

// An unknown code and a used one both give false, so the caller cannot tell them apart.
bool inviteFree(ProcedureContext& c, const QString& code)
{
    return c.db.queryOne(QStringLiteral("SELECT code FROM invite_codes WHERE code = ? AND used_by IS NULL"), {code}).has_value();
}

// The one procedure here registered as open to callers who are not signed in. It only reads and
// does not reserve the code, so redeemInvite tests it again.
ProcedureAnswer checkInvite(ProcedureContext& c, const Json& args) { return {Json(inviteFree(c, *textArg(args, "p_code")))}; }

// One code admits one account, and an account takes one code: a second one stays free for
// someone else. The caller's own code again is a retried call.
ProcedureAnswer redeemInvite(ProcedureContext& c, const Json& args)
{
    const QString code = *textArg(args, "p_code");
    // This must come before the test for a free code: on a retry the caller's own code is already
    // used and would be reported as false. An account holding "A" gets true for "A" again and
    // false for "B", which is not touched.
    if (const auto held = c.db.queryOne(QStringLiteral("SELECT code FROM invite_codes WHERE used_by = ?"), {c.caller.userId}))
        return {Json(held->text(u"code") == code)};
    if (!inviteFree(c, code))
        return {Json(false)};
    c.writes.updateAsProcedure(kInvites, Json{{"code", code.toStdString()}}, Json{{"used_by", c.caller.userId.toStdString()}, {"used_at", now()}});
    return {Json(true)};
}

// The words complete the refusal "... must be ..." in runBackendProcedure.
const char* typeName(ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return "text";
    case ArgType::Integer:
        return "an integer";
    case ArgType::Number:
        return "a number";
    case ArgType::JsonArray:
        return "a list";
    case ArgType::TextList:
        return "a list of text";
    }
    return "";
}

// Runs before any typed read of the value, so handlers and argSize can call get without meeting
// another type.
bool hasType(const Json& v, ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return v.is_string();
    case ArgType::Integer:
        // Goes by how the number was written in the JSON: 4 passes as an integer, 4.0 does not.
        // Both pass as Number.
        return v.is_number_integer();
    case ArgType::Number:
        return v.is_number();
    case ArgType::JsonArray:
        return v.is_array();
    case ArgType::TextList:
        // An empty list passes.
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& item) { return item.is_string(); });
    }
    return false;
}

// Text is counted in UTF-16 units, so an accented letter counts 1 and an emoji usually 2 or more.
// Lists are counted in bytes of their serialized JSON. Numbers give 0 and are held by their range
// instead.
qsizetype argSize(const Json& v, ArgType type)
{
    if (type == ArgType::Text)
        return QString::fromStdString(v.get<std::string>()).size();
    return type == ArgType::JsonArray || type == ArgType::TextList ? qsizetype(v.dump().size()) : 0;
}

// The row a call with this client-made id created before: the same call again answers its id;
// an id another row holds (another call's, another user's) is refused.
std::optional<ProcedureAnswer> madeBefore(const BackendProcedure& procedure, ProcedureContext& c, const Json& args, const QString& id)
{
    // With no table definition there is no owner column to compare, so the call goes on to its
    // handler.
    const TableDef* table = appDataTable(procedure.table);
    if (!table)
        return std::nullopt;
    // The table name comes from the registry and the id is bound. Rows are found whoever owns
    // them, so that another user's id can be refused.
    const auto row = c.db.queryOne(QStringLiteral("SELECT * FROM \"%1\" WHERE id = ?").arg(procedure.table), {id});
    if (!row)
        return std::nullopt;
    const Json stored = jsonRow(*row);
    // The owner has to match first, then each argument that names a column, with one left out
    // compared as null. The made id is skipped, being what the row was found by. A retry of a
    // rating of 4 answers its id; the same id sent with a rating of 5 is refused with 409.
    bool same = stored.value(table->ownerColumn.toStdString(), Json()) == Json(c.caller.userId.toStdString());
    for (const ProcedureArg& arg : procedure.args)
        if (same && arg.column && std::string_view(arg.name) != procedure.madeId)
            same = stored.value(arg.column, Json()) == given(args, arg.name);
    if (!same)
        return refused(409, "23505", QStringLiteral("%1 names another row").arg(QString::fromLatin1(procedure.madeId)));
    // The same value the handler gives on the first call, so the client cannot tell a retry from
    // it.
    return ProcedureAnswer{Json(id.toStdString())};
}

} // namespace

const std::vector<BackendProcedure>& backendProcedures()
{
    using A = ArgType;
    // Hours of sun a day, and ratings of one to five stars (none yet is 0).
    const auto hours = [](const char* name) { return ProcedureArg{name, ArgType::Number, false, nullptr, nullptr, 0, 24}; };
    const auto stars = [](const char* name) { return ProcedureArg{name, ArgType::Number, false, nullptr, nullptr, 0, 5}; };
    // The optional arguments both seeding procedures share. Those naming a column take their
    // length limit from it.
    const std::vector<ProcedureArg> seedArgs = {hours("p_sunlight_hours_min"), hours("p_sunlight_hours_max"),
                                                stars("p_light_stars"),        stars("p_watering_stars"),
                                                {"p_care_tips", A::Text, false, "care_tips"},
                                                {"p_stage_thresholds", A::JsonArray, false, "stage_thresholds"},
                                                {"p_model", A::Text, false, "ai_model"}};
    // Appends rest to its own copy of first, so seedArgs can be used for more than one entry.
    auto with = [](std::vector<ProcedureArg> first, const std::vector<ProcedureArg>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    // Built once and kept for the life of the program, which keeps the pointers handed out by
    // findBackendProcedure valid. The table named in an entry drives its length limits and the
    // search for a made id, and must be the one its handler writes when a made id is declared.
    static const std::vector<BackendProcedure> procedures = {
        {QStringLiteral("request_ai_species_generation"), kSlots,
         {{"p_species_id", A::Text}, {"p_cultivar_id", A::Text}, {"p_model", A::Text, false, "model"}, {"p_prompt_hash", A::Text, false, "prompt_hash"}},
         requestSlot},
        {QStringLiteral("seed_ai_species_aggregate"), QStringLiteral("orchard_species_profiles_aggregate"),
         with({{"p_species_id", A::Text, true, "species_id"}}, seedArgs), seedSpecies},
        {QStringLiteral("seed_ai_cultivar_aggregate"), QStringLiteral("orchard_cultivar_profiles_aggregate"),
         with({{"p_cultivar_id", A::Text, true, "cultivar_id"}}, seedArgs), seedCultivar},
        {QStringLiteral("mark_ai_generation_failed"), kSlots, {{"p_species_id", A::Text}, {"p_cultivar_id", A::Text}}, markFailed},
        {QStringLiteral("share_species_submission"), QStringLiteral("orchard_user_species_submissions"),
         {{"p_submission_id", A::Text, true, "id", "orchard_user_species_submissions"}}, shareSpecies},
        {QStringLiteral("share_cultivar_submission"), QStringLiteral("orchard_user_cultivar_submissions"),
         {{"p_submission_id", A::Text, true, "id", "orchard_user_cultivar_submissions"}}, shareCultivar},
        {QStringLiteral("rate_recipe"), QStringLiteral("orchard_recipe_ratings"),
         {{"p_kind", A::Text, true, "recipe_kind"},
          {"p_recipe_id", A::Text, true, "recipe_id"},
          {"p_rating", A::Integer, true, "rating", nullptr, 1, 5},
          {"p_tree_id", A::Text, false, "tree_id"},
          {"p_review", A::Text, false, "review_text"},
          {"p_rating_id", A::Text, false, "id"}},
         rate, false, "p_rating_id"},
        {QStringLiteral("adopt_protocol_bundle"), QStringLiteral("orchard_tree_protocol_bundle_adoptions"),
         {{"p_bundle_id", A::Text, true, "bundle_id", "orchard_protocol_bundles"}, {"p_tree_id", A::Text, true, "tree_id"}, {"p_adoption_id", A::Text, false, "id"}},
         adopt, false, "p_adoption_id"},
        {QStringLiteral("dismiss_pest_alert"), QStringLiteral("orchard_pest_seasonal_alerts"),
         {{"p_alert_id", A::Text, true, "id", "orchard_pest_seasonal_alerts"}}, dismissAlert},
        // A lock lasts at most a day; consolidations are at most a year apart.
        {QStringLiteral("acquire_consolidation_lock"), kLock,
         {{"p_device", A::Text, true, "holder"}, {"p_ttl_min", A::Number, true, nullptr, nullptr, 1, 24 * 60},
          {"p_min_hours", A::Number, true, nullptr, nullptr, 0, 366 * 24}},
         acquireLock},
        {QStringLiteral("finish_consolidation_lock"), kLock, {{"p_device", A::Text, true, "holder"}}, finishLock},
        {QStringLiteral("rollback_consolidation_lock"), kLock, {{"p_device", A::Text, true, "holder"}, {"p_prior", A::Text, false, "last_consolidated_at"}},
         rollbackLock},
        {QStringLiteral("check_invite_code"), kInvites, {{"p_code", A::Text, true, "code"}}, checkInvite, true},
        {QStringLiteral("redeem_invite_code"), kInvites, {{"p_code", A::Text, true, "code"}}, redeemInvite},
        {QStringLiteral("search_users_by_query"), QStringLiteral("profiles"), {{"p_query", A::Text, true, "username"}}, searchUsers},
        {QStringLiteral("get_profiles_by_ids"), QStringLiteral("profiles"), {{"p_ids", A::TextList, true}}, profilesByIds},
    };
    return procedures;
}

// Names are matched exactly; an unknown one gives null, which the caller has to test before
// running it.
const BackendProcedure* findBackendProcedure(const QString& name)
{
    for (const BackendProcedure& p : backendProcedures())
        if (p.name == name)
            return &p;
    return nullptr;
}

// The limit of the column the argument is stored in comes first. When there is no column or it has
// no limit above 0, the type decides, in the unit argSize counts: p_cultivar_id of a slot request
// names no column and may have 1024 characters.
qsizetype procedureArgBound(const BackendProcedure& procedure, const ProcedureArg& arg)
{
    const TableDef* table = appDataTable(procedure.table);
    const ColumnDef* column = table && arg.column ? table->column(QString::fromLatin1(arg.column)) : nullptr;
    if (const qsizetype bound = column ? table->maxLength(*column) : 0; bound > 0)
        return bound;
    return arg.type == ArgType::JsonArray || arg.type == ArgType::TextList ? kCommunityJsonMaxBytes : kShortArgMaxChars;
}

// The entry point for a call. The order matters: role first, then arguments, then the made id,
// then the handler, so a refused call has written nothing.
ProcedureAnswer runBackendProcedure(const BackendProcedure& procedure, ProcedureContext& context, const Json& args)
{
    if (context.caller.role != Caller::Role::Authenticated && !procedure.anonymous)
        return refused(401, "42501", QStringLiteral("permission denied for function %1").arg(procedure.name));
    // Walks the declared arguments, not those sent: one the registry does not list is neither
    // checked nor refused. Declare a new argument there before a handler reads it.
    for (const ProcedureArg& arg : procedure.args) {
        const QString name = QString::fromLatin1(arg.name);
        const Json value = given(args, arg.name);
        // An explicit null counts as not given, so it fails a required argument and skips the
        // checks of an optional one.
        if (value.is_null()) {
            if (arg.required)
                return refused(400, "22023", QStringLiteral("%1 is required").arg(name));
            continue;
        }
        if (!hasType(value, arg.type))
            return refused(400, "22023", QStringLiteral("%1 must be %2").arg(name, QString::fromLatin1(typeName(arg.type))));
        // Has to follow the type check, because argSize reads text with a typed get that throws on
        // another type.
        if (argSize(value, arg.type) > procedureArgBound(procedure, arg))
            return refused(400, "22001", QStringLiteral("%1 is too long (at most %2)").arg(name).arg(procedureArgBound(procedure, arg)));
        if (arg.type == ArgType::Integer || arg.type == ArgType::Number) {
            // A bound that is not declared holds nothing in: NaN compares false.
            const double v = value.get<double>();
            // Both ends are included: a rating of 1 or 5 passes, 0 or 6 is refused.
            if (!std::isfinite(v) || !(v >= arg.min && v <= arg.max))
                return refused(400, "22003", QStringLiteral("%1 must be between %2 and %3").arg(name).arg(arg.min).arg(arg.max));
        }
    }
    // Only procedures that declare a made id, and calls that send one, are looked up. An answer
    // here, either the stored id or a refusal, ends the call before the handler could insert a
    // second row.
    if (procedure.madeId)
        if (const std::optional<QString> id = textArg(args, procedure.madeId))
            if (std::optional<ProcedureAnswer> again = madeBefore(procedure, context, args, *id))
                return *again;
    return procedure.run(context, args);
}

} // namespace tallisk::localbackend
