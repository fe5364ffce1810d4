/*
 * Keeps one user's conversation metadata in the local database, converting between its rows and
 * LogOption. Single reads, listing and pruning are confined to the user's own rows, whereas upsert
 * and the persona update go by conversation id alone. Each method is a coroutine that first takes
 * its own reference to the database, so that it stays alive while the call is suspended.
 */
#include "services/sync/dodedov_chat/session_metadata_cache.h"

#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_fields.h"

namespace tallisk {

namespace {

LogOption rowToMeta(const LocalChatSession& r)
{
    LogOption o;
    o.sessionId = r.sessionId;
    o.deviceId = r.deviceId;
    o.title = r.title.value_or(fallbackSessionTitle(r.sessionId));
    // Only one time is read from the row, so created comes back equal to modified, whatever it was
    // when written.
    o.created = r.mtime;
    o.modified = r.mtime;
    o.lineCount = r.lineCount;
    o.byteSize = r.byteSize;
    o.deleted = r.deleted;
    o.forkedFrom = r.forkedFrom;
    o.projectId = r.projectId;
    o.personaId = r.personaId;
    o.modelId = r.modelId;
    return o;
}

} // namespace

DriftSessionMetadataCache::DriftSessionMetadataCache(std::shared_ptr<LocalDatabase> db, QString userId)
    : db_(std::move(db)), userId_(std::move(userId))
{
}

Task<std::optional<LogOption>> DriftSessionMetadataCache::getById(QString sessionId)
{
    auto db = db_;
    const std::optional<LocalChatSession> row = co_await db->chatSessions().getChatSession(std::move(sessionId));
    // The lookup is by id alone, so a row belonging to another user is answered as if there were
    // none.
    if (!row || row->userId != userId_)
        co_return std::nullopt;
    co_return rowToMeta(*row);
}

Task<void> DriftSessionMetadataCache::upsert(LogOption m)
{
    auto db = db_;
    // Every column, so that a value the transcript no longer has is cleared.
    LocalRowValues row;
    // The user id is written too, so upserting an id that another user's row holds moves that row
    // to this user. An empty title becomes NULL, which rowToMeta turns into the fallback title.
    row.set(QStringLiteral("session_id"), m.sessionId)
        .set(QStringLiteral("user_id"), userId_)
        .set(QStringLiteral("device_id"), m.deviceId)
        .set(QStringLiteral("title"), m.title.isEmpty() ? sqlNull() : SqlValue(m.title))
        .set(QStringLiteral("line_count"), m.lineCount)
        .set(QStringLiteral("byte_size"), m.byteSize)
        .set(QStringLiteral("forked_from"), sqlOpt(m.forkedFrom))
        .set(QStringLiteral("project_id"), sqlOpt(m.projectId))
        .set(QStringLiteral("persona_id"), sqlOpt(m.personaId))
        .set(QStringLiteral("model_id"), sqlOpt(m.modelId))
        .set(QStringLiteral("mtime"), sqlTime(m.modified))
        .set(QStringLiteral("deleted"), qint64(m.deleted ? 1 : 0));
    co_await db->chatSessions().upsertChatSession(std::move(row));
}

Task<QList<LogOption>> DriftSessionMetadataCache::list()
{
    auto db = db_;
    // The order and the leaving out of deleted rows come from this query; the loop below keeps
    // what it returns.
    const std::vector<LocalChatSession> rows = co_await db->chatSessions().listChatSessions(userId_);
    QList<LogOption> out;
    out.reserve(qsizetype(rows.size()));
    for (const LocalChatSession& r : rows)
        out.push_back(rowToMeta(r));
    co_return out;
}

Task<void> DriftSessionMetadataCache::setPersonaId(QString sessionId, std::optional<QString> personaId)
{
    auto db = db_;
    try {
        co_await db->chatSessions().setChatSessionPersona(std::move(sessionId), std::move(personaId));
    } catch (const std::exception&) {
        // The persona is a convenience for a conversation not yet written; losing it is harmless.
    }
}

Task<void> DriftSessionMetadataCache::retainOnly(QSet<QString> keep)
{
    auto db = db_;
    // Ids are read first, then each unwanted row is deleted by its own call. A failure part way
    // reaches the caller with the earlier rows already gone, and a repeated call carries on from
    // there. An empty keep drops all of the user's rows.
    const QStringList ids = co_await db->chatSessions().chatSessionIdsForUser(userId_);
    for (const QString& id : ids)
        if (!keep.contains(id))
            co_await db->chatSessions().deleteChatSession(id);
}

} // namespace tallisk
