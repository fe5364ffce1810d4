/*
 * Reads pest records from the local database and writes the signed-in user's reports to it.
 * Dictionary lists load a table's rows as JSON, then filter, sort and cut them in memory before
 * turning the rest into entities. The one-time report list and the report watch share reportsOf,
 * so both show the same rows in the same order. Creating and updating a report both end in
 * writeAndPush, which finishes the local write before it starts the push. Dismissing an alert goes
 * the other way: the backend call first, then the local copy.
 */
#include "plugins/orchard/pest_control/data/pest_repository.h"

#include "platform/backend/backend_client.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "utils/failures.h"
#include "utils/json.h"
#include "utils/time.h"

#include <QtCore/QUuid>

#include <algorithm>

namespace tallisk {

namespace {

// A value of another type also gives the fallback, so a number or null under a text key does not
// throw. Callers that must tell an absent value from an empty text use missingOrNull.
QString textOr(const Json& row, const char* key, const QString& fallback = {})
{
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<QString>() : fallback;
}

double numberOr(const Json& row, const char* key, double fallback)
{
    auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : fallback;
}

bool missingOrNull(const Json& row, const char* key)
{
    auto it = row.find(key);
    return it == row.end() || it->is_null();
}

// Anything but an array holds nothing, which lets callers pass null for an absent list. Entries
// that are not text never match.
bool listContains(const Json& list, const QString& id)
{
    if (!list.is_array())
        return false;
    const std::string want = id.toStdString();
    return std::any_of(list.begin(), list.end(), [&](const Json& e) { return e.is_string() && e.get<std::string>() == want; });
}

template <typename T>
QList<T> readAll(const QList<Json>& rows, T (*read)(const Json&))
{
    QList<T> out;
    out.reserve(rows.size());
    for (const Json& r : rows)
        out << read(r);
    return out;
}


// The report rows of one plant, newest report day first; rows that are no JSON object are
// skipped, a row that does not read fails the list.
QList<PestReportEntity> reportsOf(const std::vector<LocalGenericRow>& rows, const QString& treeId)
{
    QList<Json> kept;
    for (const LocalGenericRow& r : rows) {
        if (r.deletedAt)
            continue;
        std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        if (!j || !j->is_object() || textOr(*j, "tree_id") != treeId)
            continue;
        kept << std::move(*j);
    }
    // Days are compared as text, which follows the calendar because createReport pads them:
    // "2024-05-03" sorts below "2024-11-20". Reports of one day keep the order they arrived in.
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) { return textOr(a, "reported_at") > textOr(b, "reported_at"); });
    return readAll<PestReportEntity>(kept, &PestReportEntity::fromSupabaseRow);
}

QList<PestAlertEntity> alertsOf(const SqlRows& rows, const QString& treeId)
{
    QList<Json> kept;
    for (const SqlRow& r : rows) {
        std::optional<Json> j = tryParseJson(LocalDictionaryRow::fromRow(r).entityJson.toUtf8());
        // A null dismissed_at counts as not dismissed, the same as an absent one; dismissAlert
        // fills this key.
        if (!j || !j->is_object() || textOr(*j, "tree_id") != treeId || !missingOrNull(*j, "dismissed_at"))
            continue;
        kept << std::move(*j);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) { return textOr(a, "triggered_at") > textOr(b, "triggered_at"); });
    return readAll<PestAlertEntity>(kept, &PestAlertEntity::fromSupabaseRow);
}

// Holds the service for as long as the push runs; a failure is the outbox's to retry.

} // namespace

std::optional<QString> PestRepository::user() const { return backendUserId(client_); }

Task<QList<PestEntity>> PestRepository::listPests(QString query, int limit)
{
    QList<Json> rows = co_await dictionary_rows::list(*db_, kPestsTable);
    const QString needle = query.trimmed().toLower();
    if (!needle.isEmpty())
        rows.removeIf([&](const Json& r) {
            // One name containing the needle keeps the row; only a row that misses on all three is
            // removed.
            for (const char* key : {"canonical_name", "display_name_zh", "display_name_en"})
                if (textOr(r, key).toLower().contains(needle))
                    return false;
            return true;
        });
    // A verified pest goes before an unverified one whatever their names. Names are compared by
    // character code, not by locale.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        const bool va = jsonBool(a, "is_verified");
        const bool vb = jsonBool(b, "is_verified");
        if (va != vb)
            return va;
        return textOr(a, "display_name_zh") < textOr(b, "display_name_zh");
    });
    // Cutting after the sort makes unverified pests the first to go. A negative limit means no
    // cut, and 0 gives an empty list.
    if (limit >= 0 && rows.size() > limit)
        rows.resize(limit);
    co_return readAll<PestEntity>(rows, &PestEntity::fromSupabaseRow);
}

Task<std::optional<PestEntity>> PestRepository::getPest(QString id)
{
    const std::optional<Json> row = co_await dictionary_rows::get(*db_, kPestsTable, id, client_);
    if (!row)
        co_return std::nullopt;
    co_return PestEntity::fromSupabaseRow(*row);
}

Task<QList<SpeciesPestEntity>> PestRepository::listSpeciesPests(QString speciesId, std::optional<QString> cultivarId)
{
    QList<Json> rows = co_await dictionary_rows::list(*db_, kSpeciesPestsTable);
    // Without a cultivar, all rows of the species stay, those for single cultivars included. With
    // "c1", rows holding null or "c1" stay and a "c2" row is removed.
    rows.removeIf([&](const Json& r) {
        if (textOr(r, "species_id") != speciesId)
            return true;
        return cultivarId && !missingOrNull(r, "cultivar_id") && textOr(r, "cultivar_id") != *cultivarId;
    });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return numberOr(a, "susceptibility", 0) > numberOr(b, "susceptibility", 0); });
    co_return readAll<SpeciesPestEntity>(rows, &SpeciesPestEntity::fromSupabaseRow);
}

Task<QList<PestTreatmentEntity>> PestRepository::listTreatments(QString pestId, std::optional<QString> speciesId)
{
    QList<Json> rows = co_await dictionary_rows::list(*db_, kPestTreatmentsTable);
    rows.removeIf([&](const Json& r) {
        if (!jsonBool(r, "is_published") || !listContains(r.value("target_pest_ids", Json(nullptr)), pestId))
            return true;
        if (!speciesId)
            return false;
        // An absent, null or empty list means the treatment suits every species. A list with
        // entries must name the one asked for: ["s1","s2"] drops the row in a search for "s3".
        const Json species = r.value("applicable_species_ids", Json(nullptr));
        const bool anySpecies = species.is_null() || (species.is_array() && species.empty());
        return !anySpecies && !listContains(species, *speciesId);
    });
    // The -1 puts unrated treatments below one rated 0. Equal ratings, and so all unrated rows,
    // are ordered by adoption_count, highest first.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        const double ra = numberOr(a, "rating_avg", -1);
        const double rb = numberOr(b, "rating_avg", -1);
        if (ra != rb)
            return ra > rb;
        return numberOr(a, "adoption_count", 0) > numberOr(b, "adoption_count", 0);
    });
    if (rows.size() > kTreatmentLimit)
        rows.resize(kTreatmentLimit);
    co_return readAll<PestTreatmentEntity>(rows, &PestTreatmentEntity::fromSupabaseRow);
}

Task<std::optional<PestTreatmentEntity>> PestRepository::getTreatment(QString id)
{
    const std::optional<Json> row = co_await dictionary_rows::get(*db_, kPestTreatmentsTable, id, client_);
    if (!row)
        co_return std::nullopt;
    co_return PestTreatmentEntity::fromSupabaseRow(*row);
}

Task<QList<PestReportEntity>> PestRepository::listReportsForTree(QString treeId)
{
    const std::optional<QString> me = user();
    if (!me)
        co_return QList<PestReportEntity>();
    const std::vector<LocalGenericRow> rows = co_await db_->genericRows().listGenericRows(kPestReportsTable, *me);
    co_return reportsOf(rows, treeId);
}

std::unique_ptr<QObject> PestRepository::watchReportsForTree(QString treeId, std::function<void(QList<PestReportEntity>)> onList,
                                                             std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> me = user();
    // A signed-out caller gets one empty list, delivered before this method returns, and a plain
    // object as handle. Nothing is watched then, so a later sign-in needs a new call.
    if (!me) {
        onList({});
        return std::make_unique<QObject>();
    }
    std::shared_ptr<LocalDatabase> db = db_;
    // The lambdas hold the database, user id and plant id by value and nothing of this repository.
    // The user is fixed here: a change of account does not redirect a running watch.
    return std::make_unique<LocalRowsWatch>([db, u = *me] { return db->genericRows().watchGenericRows(kPestReportsTable, u); },
                                            [treeId](const SqlRows& rows) {
                                                std::vector<LocalGenericRow> locals;
                                                for (const SqlRow& r : rows)
                                                    locals.push_back(LocalGenericRow::fromRow(r));
                                                return reportsOf(locals, treeId);
                                            },
                                            std::move(onList), std::move(onError));
}

// Takes the complete row, not a set of changes, because the same JSON is stored locally as a whole
// and then pushed.
Task<void> PestRepository::writeAndPush(Json row)
{
    const QString id = rowText(row, "id");
    const QString userId = rowText(row, "user_id");
    // Without a usable created_at the report day at UTC midnight stands in: "2024-05-03" becomes
    // 2024-05-03T00:00:00Z. If that does not parse either, the current time is used.
    QDateTime created = rowOptTime(row, "created_at").value_or(QDateTime());
    if (!created.isValid())
        created = parseIsoUtc(textOr(row, "reported_at") + QStringLiteral("T00:00:00Z")).value_or(QDateTime::currentDateTimeUtc());
    const std::optional<QDateTime> deleted = rowOptTime(row, "deleted_at");
    LocalGenericRowsCompanion local = LocalGenericRowsCompanion::insert(kPestReportsTable, id, userId, toJsonText(row), created, {}, deleted);
    if (auto seq = row.find("user_seq"); seq != row.end() && seq->is_number())
        local.userSeq = std::optional<qint64>(qint64(seq->get<double>()));
    // The local row and its queued push are written together: a push cut short by a crash is
    // sent from the outbox later.
    auto writing = sync_->writeLocalUpsert(row, kPestReportsTable, local.values());
    co_await std::move(writing);
    // If the local write throws, this line is not reached and no push starts here. The push is not
    // awaited, so callers may return while it still runs. The row is moved away and must not be
    // used below.
    pushes_.upsert(std::move(row), kPestReportsTable);
}

Task<PestReportEntity> PestRepository::createReport(PestReportEntity report)
{
    const std::optional<QString> me = user();
    if (!me)
        throw StateError(QStringLiteral("not authenticated"));
    const QString id = report.id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : report.id;
    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // The day is taken in the zone reportedAt carries, without conversion: 01:00 on 3 May at UTC+8
    // is stored as 3 May, though it is still 2 May in UTC.
    const QDate day = report.reportedAt.date();
    Json row = Json::object();
    row["id"] = id.toStdString();
    row["user_id"] = me->toStdString();
    row["tree_id"] = report.treeId.toStdString();
    row["pest_id"] = report.pestId.toStdString();
    // Padding gives "2024-05-03" and not "2024-5-3"; the text sort in reportsOf and the midnight
    // fallback in writeAndPush rely on it.
    row["reported_at"] = QStringLiteral("%1-%2-%3").arg(day.year()).arg(day.month(), 2, 10, QLatin1Char('0')).arg(day.day(), 2, 10, QLatin1Char('0')).toStdString();
    row["severity"] = report.severity;
    row["affected_parts"] = pest_json::textArray(report.affectedParts);
    row["photo_ids"] = pest_json::textArray(report.photoIds);
    row["notes"] = report.notes ? Json(report.notes->toStdString()) : Json(nullptr);
    // Left out when absent, whereas updateReport writes an explicit null so that a treatment set
    // earlier is cleared.
    if (report.treatmentId)
        row["treatment_id"] = report.treatmentId->toStdString();
    row["outcome"] = pestOutcomeDbValue(report.outcome).toStdString();
    row["created_at"] = now;
    row["updated_at"] = now;
    // Must run before the row is moved away. The caller gets the report as stored, with its final
    // id and day, and a row that cannot be read back throws before anything is written.
    PestReportEntity stored = PestReportEntity::fromSupabaseRow(row);
    co_await writeAndPush(std::move(row));
    co_return stored;
}

Task<void> PestRepository::updateReport(PestReportEntity report)
{
    const std::optional<QString> me = user();
    if (!me)
        co_return;
    // The lookup goes by id alone, so the owner is compared separately and a report of another
    // account is left untouched. These early returns are silent: the caller cannot tell them from
    // a successful update.
    const std::optional<LocalGenericRow> existing = co_await db_->genericRows().getActiveGenericRow(kPestReportsTable, report.id);
    if (!existing || existing->userId != *me)
        co_return;
    // The stored JSON is the base, so keys not set below, such as tree_id, pest_id, reported_at
    // and created_at, keep their values even if the given report differs.
    std::optional<Json> row = tryParseJson(existing->entityJson.toUtf8());
    if (!row || !row->is_object())
        co_return;
    (*row)["severity"] = report.severity;
    (*row)["affected_parts"] = pest_json::textArray(report.affectedParts);
    (*row)["photo_ids"] = pest_json::textArray(report.photoIds);
    (*row)["notes"] = report.notes ? Json(report.notes->toStdString()) : Json(nullptr);
    (*row)["treatment_id"] = report.treatmentId ? Json(report.treatmentId->toStdString()) : Json(nullptr);
    (*row)["treatment_started_at"] = report.treatmentStartedAt ? Json(isoUtc(*report.treatmentStartedAt).toStdString()) : Json(nullptr);
    (*row)["outcome"] = pestOutcomeDbValue(report.outcome).toStdString();
    (*row)["resolved_at"] = report.resolvedAt ? Json(isoUtc(*report.resolvedAt).toStdString()) : Json(nullptr);
    (*row)["updated_at"] = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    co_await writeAndPush(std::move(*row));
}

std::unique_ptr<QObject> PestRepository::watchAlertsForTree(QString treeId, std::function<void(QList<PestAlertEntity>)> onList,
                                                            std::function<void(std::exception_ptr)> onError)
{
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db] { return db->dictionaries().watchDictionaryRows(kPestAlertsTable); },
                                            [treeId](const SqlRows& rows) { return alertsOf(rows, treeId); }, std::move(onList), std::move(onError));
}

Task<void> PestRepository::dismissAlert(QString alertId)
{
    Json args = Json::object();
    args["p_alert_id"] = alertId.toStdString();
    auto calling = client_->rpc(QStringLiteral("dismiss_pest_alert"), std::move(args));
    // If the call throws, the method ends here and the local copy stays unchanged, so the alert
    // remains visible.
    co_await std::move(calling);
    // The local copy hides the alert at once instead of waiting for the next dictionary pull,
    // which brings the same change.
    const std::optional<Json> row = co_await dictionary_rows::get(*db_, kPestAlertsTable, alertId, nullptr);
    if (!row)
        co_return;
    Json dismissed = *row;
    // Any value other than null makes alertsOf drop the row; the time itself comes from this
    // device's clock.
    dismissed["dismissed_at"] = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    co_await dictionary_rows::patch(*db_, kPestAlertsTable, std::move(dismissed));
}

Task<void> PestRepository::settlePushes()
{
    // A finished createReport or updateReport means only that the local write is done; this is
    // where a caller waits for the pushes behind them.
    auto settling = pushes_.settle();
    co_await std::move(settling);
}

} // namespace tallisk
