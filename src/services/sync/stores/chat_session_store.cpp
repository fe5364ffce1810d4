/*
 * Stores, lists and removes chat session metadata. Most calls run one statement in a work item on
 * the database handle, and reads come back as typed rows or plain ids. Deletion takes two forms
 * here: a deleted flag that the user's list filters on, and a real DELETE by session id. The
 * lookup by id ignores the flag.
 */
#include "services/sync/stores/chat_session_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

Task<std::optional<LocalChatSession>> ChatSessionStore::getChatSession(QString sessionId)
{
    auto work = db_.run([sessionId = std::move(sessionId)](SqlConnection& c) {
        return localdb::mapOne<LocalChatSession>(
            c.queryOne(QStringLiteral("SELECT * FROM local_chat_sessions WHERE session_id = ?"), {sessionId}));
    });
    co_return co_await std::move(work);
}

Task<void> ChatSessionStore::upsertChatSession(LocalRowValues row)
{
    // Readers derive a title from the conversation when there is none.
    if (const SqlValue* title = row.get(QStringLiteral("title")); title && std::holds_alternative<QString>(*title)
                                                                 && std::get<QString>(*title).isEmpty())
        row.set(QStringLiteral("title"), sqlNull());
    // The row is moved away here, so the title has to be settled first. Where get finds no title,
    // or one that is not text, the row goes on unchanged.
    return db_.upsertAndNotify(LocalSchema::localChatSessions(), std::move(row), {});
}

// The statement sets persona_id and not mtime, so a change of persona does not move the session up
// in listChatSessions.
Task<void> ChatSessionStore::setChatSessionPersona(QString sessionId, std::optional<QString> personaId)
{
    auto work = db_.run([sessionId = std::move(sessionId), personaId = std::move(personaId)](SqlConnection& c) {
        c.execute(QStringLiteral("UPDATE local_chat_sessions SET persona_id = ? WHERE session_id = ?"), {sqlOpt(personaId), sessionId});
    });
    co_await std::move(work);
}

Task<std::vector<LocalChatSession>> ChatSessionStore::listChatSessions(QString userId)
{
    auto work = db_.run([userId = std::move(userId)](SqlConnection& c) {
        return localdb::mapRows<LocalChatSession>(c.query(
            QStringLiteral("SELECT * FROM local_chat_sessions WHERE user_id = ? AND deleted = 0 ORDER BY mtime DESC"), {userId}));
    });
    co_return co_await std::move(work);
}

Task<QStringList> ChatSessionStore::chatSessionIdsForUser(QString userId)
{
    auto work = db_.run([userId = std::move(userId)](SqlConnection& c) {
        QStringList ids;
        for (const SqlRow& r : c.query(QStringLiteral("SELECT session_id FROM local_chat_sessions WHERE user_id = ?"), {userId}))
            ids << r.text(u"session_id");
        return ids;
    });
    co_return co_await std::move(work);
}

// Removes the row itself instead of setting deleted: chatSessionIdsForUser stops returning the id,
// whereas it still returns that of a flagged row.
Task<void> ChatSessionStore::deleteChatSession(QString sessionId)
{
    auto work = db_.run([sessionId = std::move(sessionId)](SqlConnection& c) {
        c.execute(QStringLiteral("DELETE FROM local_chat_sessions WHERE session_id = ?"), {sessionId});
    });
    co_await std::move(work);
}

} // namespace tallisk
