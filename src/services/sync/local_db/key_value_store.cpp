/*
 * Runs every sync_kv read and write as a job passed to db_.run, which hands the job the
 * connection. The arguments are moved into the job, so it owns its strings however long it waits.
 */
#include "services/sync/local_db/key_value_store.h"

#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

Task<void> KeyValueStore::writeKv(QString userId, QString key, QString value)
{
    auto work = db_.run([userId = std::move(userId), key = std::move(key), value = std::move(value)](SqlConnection& c) {
        // The conflict target relies on the primary key (user_id, key): a second write of the same
        // pair replaces val and leaves one row.
        c.execute(QStringLiteral("INSERT INTO sync_kv (user_id, key, val) VALUES (?, ?, ?) "
                                 "ON CONFLICT (user_id, key) DO UPDATE SET val = excluded.val"),
                  {userId, key, value});
    });
    co_await std::move(work);
}

Task<std::optional<QString>> KeyValueStore::readKv(QString userId, QString key)
{
    auto work = db_.run([userId = std::move(userId), key = std::move(key)](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT val FROM sync_kv WHERE user_id = ? AND key = ?"), {userId, key});
        // No row gives nullopt, so callers can tell a missing key from a stored value.
        return row ? std::optional<QString>(row->text(u"val")) : std::nullopt;
    });
    co_return co_await std::move(work);
}

Task<QMap<QString, QString>> KeyValueStore::readKvKeys(QString userId, QSet<QString> keys)
{
    // Returns before any job is queued, as there would be nothing to put in the IN list.
    if (keys.isEmpty())
        co_return QMap<QString, QString>{};
    auto work = db_.run([userId = std::move(userId), keys = std::move(keys)](SqlConnection& c) {
        SqlParams params{userId};
        // Parameters follow the SQL's order, user id first: two keys make three parameters.
        for (const QString& k : keys)
            params.push_back(k);
        QMap<QString, QString> out;
        for (const SqlRow& r : c.query(QStringLiteral("SELECT key, val FROM sync_kv WHERE user_id = ? AND key IN (%1)")
                                           .arg(localdb::placeholders(int(keys.size()))),
                                       params))
            out.insert(r.text(u"key"), r.text(u"val"));
        return out;
    });
    co_return co_await std::move(work);
}

} // namespace tallisk
