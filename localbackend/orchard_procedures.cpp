/*
 * Carries out the named procedures of the orchard tables for a signed-in user, each answered with
 * a value or a refusal. AI generation runs through a slot per species or cultivar: a client
 * requests it, then either seeds the shared aggregate, which marks the slot done, or reports
 * failure, which frees it. The slot row is the only state these steps share, and its holder and
 * status decide who may go on. Changes to aggregates and alerts also raise the table's version in
 * the same transaction. The remaining procedures share submissions, store ratings and record
 * bundle adoptions.
 */
#include "localbackend/orchard_procedures.h"

#include "localbackend/local_backend.h"
#include "localbackend/local_schema.h"
#include "localbackend/local_sql.h"
#include "platform/sqlite/sql_connection.h"
#include "utils/time.h"

#include <QtCore/QDateTime>
#include <QtCore/QUuid>

namespace tallisk::localbackend {

namespace {

// A slot held this long without an outcome is free again: its client died mid-generation.
constexpr qint64 kStaleSlotSeconds = 600;

// A refusal has a null value with an HTTP status, a code and a message. Successful answers below
// set only the value, which may itself be null.
ProcedureAnswer refused(int status, const char* code, const QString& message) { return {nullptr, status, QString::fromLatin1(code), message}; }

// A missing key, a JSON null and a value of another type all count as absent, while an empty
// string counts as present. contains() must come first, because args is const and [] cannot add a
// missing key.
std::optional<QString> textArg(const Json& args, const char* key)
{
    if (!args.contains(key) || !args[key].is_string())
        return std::nullopt;
    return QString::fromStdString(args[key].get<std::string>());
}

// The prefix keeps a species and a cultivar with the same id apart, as in "species:42" and
// "cultivar:42". When both ids are sent the cultivar wins. seed() and markFailed() build the same
// text by hand, so a change of form must be made in all three.
QString slotTarget(const Json& args)
{
    if (const auto cultivar = textArg(args, "p_cultivar_id"))
        return QStringLiteral("cultivar:") + *cultivar;
    if (const auto species = textArg(args, "p_species_id"))
        return QStringLiteral("species:") + *species;
    return {};
}

// The first change to a table stores version 1, the next one 2. Callers run it inside the
// transaction that changes the table, so that the data and its version move together.
void bumpVersion(SqlConnection& db, const QString& table)
{
    db.execute(QStringLiteral("INSERT INTO orchard_dictionary_versions (table_name, version) VALUES (?, 1) "
                              "ON CONFLICT(table_name) DO UPDATE SET version = version + 1"),
               {table});
}

// Anything but a number becomes SQL NULL instead of an error, so a seed may leave out values it
// does not know.
SqlValue optNumber(const Json& args, const char* key)
{
    return args.contains(key) && args[key].is_number() ? SqlValue(args[key].get<double>()) : SqlValue(nullptr);
}

// Answers true when the caller now holds the slot and should generate, false when there is nothing
// for it to do. The read and the write share one transaction, so the decision still holds when the
// row is written.
ProcedureAnswer requestSlot(SqlConnection& db, const Caller& caller, const Json& args)
{
    const QString target = slotTarget(args);
    if (target.isEmpty())
        return refused(400, "22023", QStringLiteral("p_species_id or p_cultivar_id is required"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return db.transaction([&] {
        const auto row = db.queryOne(QStringLiteral("SELECT holder, status, started_at FROM orchard_ai_generation_slots WHERE target = ?"), {target});
        if (row) {
            const std::optional<QDateTime> started = parseIsoUtc(row->text(u"started_at"));
            const bool running = row->text(u"status") == QLatin1String("running");
            // A start time that cannot be read counts as stale, or the slot would stay taken for
            // good. The limit itself is still fresh: after 600 seconds the slot is held, after 601
            // it can be taken over.
            const bool stale = !started || started->secsTo(now) > kStaleSlotSeconds;
            // A finished generation seeded its aggregate; a running one is someone's until it goes stale.
            if (row->text(u"status") == QLatin1String("done") || (running && !stale))
                return ProcedureAnswer{false};
        }
        // Reached for a new target, a failed slot or a stale one. Changing the holder is what
        // shuts out the previous client: its later seed() no longer passes holdsSlot().
        db.execute(QStringLiteral("INSERT INTO orchard_ai_generation_slots (target, holder, status, model, prompt_hash, started_at) VALUES (?, ?, 'running', ?, ?, ?) "
                                  "ON CONFLICT(target) DO UPDATE SET holder = excluded.holder, status = 'running', model = excluded.model, "
                                  "prompt_hash = excluded.prompt_hash, started_at = excluded.started_at"),
                   {target, caller.userId, textArg(args, "p_model").value_or(QString()), textArg(args, "p_prompt_hash").value_or(QString()), isoUtc(now)});
        return ProcedureAnswer{true};
    });
}

// Age plays no part here: a holder that needs more than 600 seconds can still deliver, as long as
// no other client has taken the slot over in the meantime.
bool holdsSlot(SqlConnection& db, const Caller& caller, const QString& target)
{
    const auto row = db.queryOne(QStringLiteral("SELECT holder, status FROM orchard_ai_generation_slots WHERE target = ?"), {target});
    return row && row->text(u"holder") == caller.userId && row->text(u"status") == QLatin1String("running");
}

// Writes the result of a generation into the shared aggregate. The slot check makes requestSlot()
// a required first step, and a second seed for the same slot is refused because its status is then
// "done".
ProcedureAnswer seed(SqlConnection& db, const Caller& caller, const Json& args, bool cultivar)
{
    const char* idKey = cultivar ? "p_cultivar_id" : "p_species_id";
    const std::optional<QString> id = textArg(args, idKey);
    if (!id)
        return refused(400, "22023", QStringLiteral("%1 is required").arg(QString::fromLatin1(idKey)));
    const QString target = (cultivar ? QStringLiteral("cultivar:") : QStringLiteral("species:")) + *id;
    if (!holdsSlot(db, caller, target))
        return refused(403, "42501", QStringLiteral("the generation slot is not held by this caller"));
    const QString table = cultivar ? QStringLiteral("orchard_cultivar_profiles_aggregate") : QStringLiteral("orchard_species_profiles_aggregate");
    const QString key = cultivar ? QStringLiteral("cultivar_id") : QStringLiteral("species_id");
    const QString now = isoUtc(QDateTime::currentDateTimeUtc());
    const Json thresholds = args.value("p_stage_thresholds", Json(nullptr));
    // The aggregate is every user's: what one caller writes into it is held to its bounds.
    const Json written{{"care_tips", textArg(args, "p_care_tips") ? Json(textArg(args, "p_care_tips")->toStdString()) : Json()},
                       {"stage_thresholds", thresholds.is_array() ? thresholds : Json()},
                       {"ai_model", textArg(args, "p_model").value_or(QString()).toStdString()}};
    // The length check runs on the same values that the statement below stores, before anything is
    // written. A refusal here leaves the slot running, so the holder can send a shorter text. Both
    // table names must be known to appDataTable(), whose result is used directly.
    if (const auto failure = lengthFailure(*appDataTable(table), written))
        return refused(400, "23514", failure->message);
    db.transaction([&] {
        // Table and key column cannot be bound as parameters; they come from the two fixed choices
        // above, never from the request. REPLACE drops an existing row first, so sample_count goes
        // back to 0 and created_at starts anew.
        db.execute(QStringLiteral("INSERT OR REPLACE INTO %1 (%2, sunlight_hours_min, sunlight_hours_max, light_intensity_stars, watering_stars, "
                                  "care_tips, stage_thresholds, sample_count, source, ai_generated_at, ai_model, created_at, updated_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 'ai', ?, ?, ?, ?)")
                       .arg(table, key),
                   {*id, optNumber(args, "p_sunlight_hours_min"), optNumber(args, "p_sunlight_hours_max"), optNumber(args, "p_light_stars"),
                    optNumber(args, "p_watering_stars"), textArg(args, "p_care_tips") ? SqlValue(*textArg(args, "p_care_tips")) : SqlValue(nullptr),
                    thresholds.is_array() ? SqlValue(QString::fromStdString(thresholds.dump())) : SqlValue(nullptr), now,
                    textArg(args, "p_model").value_or(QString()), now, now});
        // Goes with the aggregate in one transaction: a slot marked done without its row would
        // block the target, since requestSlot() never grants a finished one again.
        db.execute(QStringLiteral("UPDATE orchard_ai_generation_slots SET status = 'done' WHERE target = ?"), {target});
        bumpVersion(db, table);
    });
    return {nullptr};
}

// Only the slot's own holder can fail it: a client that lost the slot must not end another
// client's generation.
ProcedureAnswer markFailed(SqlConnection& db, const Caller& caller, const Json& args)
{
    // Tries both ids, since a request may carry either. Marking the slot failed lets requestSlot()
    // grant it at once, without waiting for it to go stale. When no row matches, the answer is
    // still success, so a repeated call does no harm.
    for (const auto& [key, prefix] : {std::pair("p_species_id", "species:"), std::pair("p_cultivar_id", "cultivar:")}) {
        const std::optional<QString> id = textArg(args, key);
        if (!id)
            continue;
        db.execute(QStringLiteral("UPDATE orchard_ai_generation_slots SET status = 'failed' WHERE target = ? AND holder = ? AND status = 'running'"),
                   {QString::fromLatin1(prefix) + *id, caller.userId});
    }
    return {nullptr};
}

// Serves both submission tables; the caller passes one of two fixed names, which is why it may be
// put into the SQL text.
ProcedureAnswer share(SqlConnection& db, const Caller& caller, const Json& args, const QString& table)
{
    const std::optional<QString> id = textArg(args, "p_submission_id");
    if (!id)
        return refused(400, "22023", QStringLiteral("p_submission_id is required"));
    const qint64 changed = db.execute(QStringLiteral("UPDATE %1 SET is_shared = 1, shared_at = ?, updated_at = ? WHERE id = ? AND user_id = ?").arg(table),
                                      {isoUtc(QDateTime::currentDateTimeUtc()), isoUtc(QDateTime::currentDateTimeUtc()), *id, caller.userId});
    // The user id is part of the condition, so another user's submission changes no row and looks
    // the same as one that does not exist.
    if (changed == 0)
        return refused(400, "P0001", QStringLiteral("submission not found"));
    return {nullptr};
}

ProcedureAnswer rate(SqlConnection& db, const Caller& caller, const Json& args)
{
    const std::optional<QString> kind = textArg(args, "p_kind");
    const std::optional<QString> recipe = textArg(args, "p_recipe_id");
    // Only a JSON integer passes: 4 is accepted, while 4.5 and "4" are refused here, before the
    // range is looked at.
    if (!kind || !recipe || !args.contains("p_rating") || !args["p_rating"].is_number_integer())
        return refused(400, "22023", QStringLiteral("p_kind, p_recipe_id and p_rating are required"));
    const qint64 rating = args["p_rating"].get<qint64>();
    if (rating < 1 || rating > 5)
        return refused(400, "P0001", QStringLiteral("rating must be between 1 and 5"));
    const QString now = isoUtc(QDateTime::currentDateTimeUtc());
    // Each call inserts a row under a fresh id. The recipe's id goes into both target_id and
    // recipe_id, and the optional tree and review become NULL when absent.
    db.execute(QStringLiteral("INSERT INTO orchard_recipe_ratings (id, user_id, target_id, recipe_kind, recipe_id, tree_id, rating, review_text, "
                              "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
               {QUuid::createUuid().toString(QUuid::WithoutBraces), caller.userId, *recipe, *kind, *recipe,
                textArg(args, "p_tree_id") ? SqlValue(*textArg(args, "p_tree_id")) : SqlValue(nullptr), rating,
                textArg(args, "p_review") ? SqlValue(*textArg(args, "p_review")) : SqlValue(nullptr), now, now});
    return {Json("rated")};
}

ProcedureAnswer adopt(SqlConnection& db, const Caller& caller, const Json& args)
{
    const std::optional<QString> bundle = textArg(args, "p_bundle_id");
    const std::optional<QString> tree = textArg(args, "p_tree_id");
    if (!bundle || !tree)
        return refused(400, "22023", QStringLiteral("p_bundle_id and p_tree_id are required"));
    // An author may adopt a bundle of their own before it is published. To anyone else an
    // unpublished bundle looks like one that does not exist.
    const auto row = db.queryOne(QStringLiteral("SELECT version FROM orchard_protocol_bundles WHERE id = ? AND (is_published = 1 OR author_id = ?)"),
                                 {*bundle, caller.userId});
    if (!row)
        return refused(400, "P0001", QStringLiteral("bundle not found"));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString now = isoUtc(QDateTime::currentDateTimeUtc());
    // Stores the bundle's version at this moment, so a later change to the bundle does not alter
    // what the adoption recorded. The new row's id is the answer.
    db.execute(QStringLiteral("INSERT INTO orchard_tree_protocol_bundle_adoptions (id, user_id, tree_id, bundle_id, bundle_version, adopted_at, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
               {id, caller.userId, *tree, *bundle, row->integer(u"version", 1), now, now, now});
    return {Json(id.toStdString())};
}

// Only the alert's owner dismisses it; the dictionary's next pull brings the change.
ProcedureAnswer dismissAlert(SqlConnection& db, const Caller& caller, const Json& args)
{
    const std::optional<QString> alert = textArg(args, "p_alert_id");
    if (!alert)
        return refused(400, "22023", QStringLiteral("p_alert_id is required"));
    const QString now = isoUtc(QDateTime::currentDateTimeUtc());
    return db.transaction([&] {
        const auto row = db.queryOne(QStringLiteral("SELECT dismissed_at FROM orchard_pest_seasonal_alerts WHERE id = ? AND user_id = ?"), {*alert, caller.userId});
        if (!row)
            return refused(400, "P0001", QStringLiteral("alert not found"));
        // Dismissing an alert twice succeeds but keeps the first time, and it does not raise the
        // version, so clients are not sent to fetch an unchanged table.
        if (row->text(u"dismissed_at").isEmpty()) {
            db.execute(QStringLiteral("UPDATE orchard_pest_seasonal_alerts SET dismissed_at = ?, updated_at = ? WHERE id = ?"), {now, now, *alert});
            bumpVersion(db, QStringLiteral("orchard_pest_seasonal_alerts"));
        }
        return ProcedureAnswer{nullptr};
    });
}

} // namespace

// None means the name is not one of these procedures, which is a different thing from a refusal.
// The name is tested before the role, so the permission error appears only for procedures that
// exist here.
std::optional<ProcedureAnswer> orchardProcedure(SqlConnection& db, const Caller& caller, const QString& name, const Json& args)
{
    // The code below refers to these names by position, so their order must not change. Index 7
    // has no test of its own: whatever is left over goes to adopt(), and a name added to the list
    // needs its own branch before that last return.
    static const QStringList names = {QStringLiteral("request_ai_species_generation"), QStringLiteral("seed_ai_species_aggregate"),
                                      QStringLiteral("seed_ai_cultivar_aggregate"),    QStringLiteral("mark_ai_generation_failed"),
                                      QStringLiteral("share_species_submission"),      QStringLiteral("share_cultivar_submission"),
                                      QStringLiteral("rate_recipe"),                   QStringLiteral("adopt_protocol_bundle"),
                                      QStringLiteral("dismiss_pest_alert")};
    if (!names.contains(name))
        return std::nullopt;
    if (caller.role != Caller::Role::Authenticated)
        return refused(401, "42501", QStringLiteral("permission denied for function %1").arg(name));
    if (name == names[0])
        return requestSlot(db, caller, args);
    // One function serves both kinds; the comparison with names[2] tells it whether it is seeding
    // a cultivar.
    if (name == names[1] || name == names[2])
        return seed(db, caller, args, name == names[2]);
    if (name == names[3])
        return markFailed(db, caller, args);
    if (name == names[4] || name == names[5])
        return share(db, caller, args, name == names[4] ? QStringLiteral("orchard_user_species_submissions") : QStringLiteral("orchard_user_cultivar_submissions"));
    if (name == names[6])
        return rate(db, caller, args);
    if (name == names[8])
        return dismissAlert(db, caller, args);
    return adopt(db, caller, args);
}

} // namespace tallisk::localbackend
