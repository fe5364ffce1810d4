/*
 * Holds the helpers through which rows of user tables are read, stored and sent. Synced rows go
 * first to the local database and then to the backend through the sync service. Authored rows go
 * straight to the backend and are guarded by their updated_at: a write filters on the loaded
 * version, and when no row comes back, a second read tells a newer save from a missing row. The
 * text and time readers throw on malformed values, so a bad row stops before anything is stored
 * from it.
 */
#include "plugins/shared/user_table_rows.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_limits.h"
#include "platform/backend/backend_query.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/push_refusal.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/json_limits.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace tallisk {

std::optional<QString> backendUserId(BackendClient* client)
{
    if (!client)
        return std::nullopt;
    const std::optional<BackendSession>& session = client->auth().session();
    if (!session)
        return std::nullopt;
    // A session with an empty user id counts as signed out, so callers never get an empty id to
    // filter or store by.
    const QString id = session->userId();
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

Task<void> writeSyncedRow(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, QString table, Json row)
{
    const LocalRowValues local = genericRowValues(table, row);
    if (!sync) {
        co_await db->genericRows().upsertGenericRow(local);
        co_return;
    }
    // Copies are passed here because the push below still needs the row and table. The push starts
    // only after the local write has finished; if that write throws, nothing is sent.
    auto writing = sync->writeLocalUpsert(row, table, local);
    co_await std::move(writing);
    auto pushing = sync->pushUpsert(std::move(row), std::move(table));
    co_await std::move(pushing);
}

Task<void> deleteSyncedRow(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, QString table, QString id, QDateTime at)
{
    if (!sync) {
        co_await db->genericRows().softDeleteGenericRow(id, table, at);
        co_return;
    }
    auto writing = sync->writeLocalDelete(id, table, at);
    co_await std::move(writing);
    auto pushing = sync->pushDelete(std::move(id), std::move(table), at);
    co_await std::move(pushing);
}

Task<Json> callCreatingProcedure(BackendClient& client, QString name, Json args, const char* idArg)
{
    // Made once, before the loop. A fresh id for each attempt would let a retry after a lost reply
    // create a second row.
    args[idArg] = newUuidV4().toStdString();
    for (int attempt = 1;; ++attempt) {
        try {
            auto calling = client.rpc(name, args);
            co_return co_await std::move(calling);
        } catch (const CancelledError&) {
            // Caught ahead of the general handler so that a cancelled call ends at once and is
            // never tried again.
            throw;
        } catch (const std::exception& e) {
            // With three attempts, failures 1 and 2 are retried if transient and failure 3 is
            // rethrown. Other errors leave on the first attempt.
            if (attempt >= kCreatingCallAttempts || !isTransientPushError(e))
                throw;
        }
    }
}

QString nowIsoUtc() { return isoUtc(QDateTime::currentDateTimeUtc()); }

QString rowText(const Json& row, const char* key)
{
    // A row that is not an object, a missing key, null and a value of another type all end in the
    // same error.
    auto it = row.is_object() ? row.find(key) : row.end();
    if (!row.is_object() || it == row.end() || !it->is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

QDateTime rowTime(const Json& row, const char* key)
{
    std::optional<QDateTime> t = parseIsoUtc(rowText(row, key));
    if (!t)
        throw JsonTypeError(QStringLiteral("\"%1\" must be an ISO-8601 time").arg(QLatin1String(key)));
    return *t;
}

std::optional<QDateTime> rowOptTime(const Json& row, const char* key)
{
    // Only a missing key or null means no time. A value that is present but malformed still throws
    // in rowTime, so it is not mistaken for an absent one.
    auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    return rowTime(row, key);
}

LocalRowValues genericRowValues(const QString& table, const Json& row)
{
    const QString id = rowText(row, "id");
    const QString user = rowText(row, "user_id");
    const QDateTime created = rowOptTime(row, "created_at").value_or(QDateTime::currentDateTimeUtc());
    LocalGenericRow local{table, id, user, toJsonText(row), std::nullopt, created, rowOptTime(row, "deleted_at")};
    LocalRowValues values = local.values();
    // Set even when the row has no deletion time, unlike user_seq below, which is left out unless
    // the row carries a number.
    values.set(QStringLiteral("deleted_at"), sqlOptTime(local.deletedAt));
    auto seq = row.find("user_seq");
    if (seq != row.end() && seq->is_number())
        values.set(QStringLiteral("user_seq"), SqlValue(static_cast<qint64>(seq->get<double>())));
    return values;
}

Task<void> mirrorGenericRow(LocalDatabase& db, QString table, Json row)
{
    co_await db.genericRows().upsertGenericRow(genericRowValues(table, row));
}

AuthoredRowConflict::AuthoredRowConflict(Json row)
    : Error(ErrorKind::generic,
            I(QStringLiteral("This was saved on another device after it was opened here, so this change was not saved over it. Open it again to see that version.")),
            QStringLiteral("conflict")),
      current(std::move(row))
{
}

namespace {

// Gives something other than an object when no row has the id; callers test is_object() to tell
// the cases apart.
Task<Json> backendRow(BackendClient& client, const QString& table, const QString& id)
{
    BackendQuery q = client.from(table);
    q.select().eq(QStringLiteral("id"), id.toStdString()).maybeSingle();
    co_return co_await q.execute();
}

// The rows of id still at the version loaded at madeOn. The backend keeps finer times than a
// loaded row shows: any save after the loaded one is later than it by at least a millisecond.
BackendQuery& asLoaded(BackendQuery& q, const QString& id, const QDateTime& madeOn)
{
    // Loaded as 08:30:00.123, the bound becomes 08:30:00.124: a stored 08:30:00.123456 still
    // matches, while a save at 08:30:00.124 or later does not. Comparing for equality would miss
    // the stored row because of its finer digits.
    return q.eq(QStringLiteral("id"), id.toStdString()).lt(QStringLiteral("updated_at"), isoUtc(madeOn.addMSecs(1)).toStdString());
}

// The written rows, or the conflict with what the backend holds instead; empty when it holds none.
Task<Json> writtenAsLoaded(BackendClient& client, const QString& table, const QString& id, Json written)
{
    if (written.is_array() && !written.empty())
        co_return written[0];
    // An empty result has more than one cause, so the row is read again: if it is there, the
    // change lost to what the backend holds.
    Json current = co_await backendRow(client, table, id);
    if (current.is_object())
        throw AuthoredRowConflict(std::move(current));
    co_return Json();
}

// The backend refuses the same; saying so here names the fault instead of a check constraint.
void refuseOverlongLists(const Json& row)
{
    if (jsonHasListLongerThan(row, kCommunityListMaxItems))
        throw FormatError(I(QStringLiteral("A list in this entry holds more than {count} items; shorten it and save again."),
                            {{QStringLiteral("count"), QString::number(kCommunityListMaxItems)}}));
}

} // namespace

Task<Json> updateAuthoredRow(BackendClient& client, QString table, QString id, Json changes, QDateTime madeOn)
{
    // Has to come before the update, which takes the changes by move.
    refuseOverlongLists(changes);
    BackendQuery q = client.from(table);
    asLoaded(q.update(std::move(changes)), id, madeOn).select();
    const Json written = co_await q.execute();
    Json stored = co_await writtenAsLoaded(client, table, id, written);
    if (!stored.is_object())
        throw StateError(QStringLiteral("The backend has no row with this id."));
    co_return stored;
}

Task<void> deleteAuthoredRow(BackendClient& client, QString table, QString id, QDateTime madeOn)
{
    BackendQuery q = client.from(table);
    asLoaded(q.remove(), id, madeOn).select();
    const Json deleted = co_await q.execute();
    // The backend's row policies refuse silently: no row back means nothing was deleted.
    const Json stored = co_await writtenAsLoaded(client, table, id, deleted);
    if (!stored.is_object())
        throw StateError(QStringLiteral("The backend deleted no row with this id."));
}

Task<Json> saveAuthoredRow(BackendClient& client, QString table, Json row, std::optional<QDateTime> madeOn)
{
    refuseOverlongLists(row);
    const QString id = rowText(row, "id");
    if (madeOn) {
        Json changes = row;
        // An update leaves the row's identity, author and times alone; the id serves as the filter
        // instead. The insert further down sends the full row.
        for (const char* fixed : {"id", "author_id", "created_at", "updated_at"})
            changes.erase(fixed);
        BackendQuery q = client.from(table);
        asLoaded(q.update(changes), id, *madeOn).select();
        const Json written = co_await q.execute();
        // No object here means the row is gone from the backend, so control falls through to the
        // insert, which writes it again.
        if (Json stored = co_await writtenAsLoaded(client, table, id, written); stored.is_object())
            co_return stored;
    }
    try {
        BackendQuery q = client.from(table);
        q.insert(row).select().single();
        co_return co_await q.execute();
    } catch (const BackendError& e) {
        // 23505 is PostgreSQL's code for a unique violation, here a row that already exists. Other
        // errors pass through unchanged.
        if (e.kind != BackendError::Kind::Rest || e.code != QLatin1String("23505"))
            throw;
    }
    // Done after the handler because C++ does not allow co_await inside a catch block. It is also
    // reached with madeOn set, when another device inserts the id between the update and the
    // insert.
    Json current = co_await backendRow(client, table, id);
    throw AuthoredRowConflict(std::move(current));
}

} // namespace tallisk
