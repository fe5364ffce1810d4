#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>
#include <vector>

namespace tallisk {

// Conversation metadata (local_chat_sessions); the conversations themselves live in files.
class ChatSessionStore {
public:
    explicit ChatSessionStore(LocalDbHandle& db) : db_(db) {}

    Task<std::optional<LocalChatSession>> getChatSession(QString sessionId);
    // An empty title is stored as NULL.
    Task<void> upsertChatSession(LocalRowValues row);
    // Does nothing for an unknown session.
    Task<void> setChatSessionPersona(QString sessionId, std::optional<QString> personaId);
    // The user's rows not marked deleted, newest mtime first.
    Task<std::vector<LocalChatSession>> listChatSessions(QString userId);
    // Every session id of the user's rows, deleted ones included.
    Task<QStringList> chatSessionIdsForUser(QString userId);
    Task<void> deleteChatSession(QString sessionId);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
