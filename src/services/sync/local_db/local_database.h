#pragma once

#include "services/sync/stores/care_log_store.h"
#include "services/sync/stores/chat_session_store.h"
#include "services/sync/stores/dictionary_store.h"
#include "services/sync/stores/friend_message_store.h"
#include "services/sync/stores/friendship_store.h"
#include "services/sync/stores/generic_row_store.h"
#include "services/sync/local_db/key_value_store.h"
#include "services/sync/local_db/local_db_handle.h"
#include "services/sync/stores/pending_op_store.h"
#include "services/sync/stores/photo_store.h"
#include "services/sync/stores/sync_cursor_store.h"
#include "services/sync/stores/tree_store.h"

#include <memory>

namespace tallisk {

struct LocalTable;

// One user's local.db: the mirror of their synchronised rows, the outbox, pull cursors and
// the key-value store, one store per table group over the one connection. The file is opened,
// created or upgraded on the first statement, with SQLite's defaults (no pragmas, no busy
// timeout, default journal mode).
class LocalDatabase : public QObject {
    Q_OBJECT
public:
    explicit LocalDatabase(QString path, QObject* parent = nullptr);
    ~LocalDatabase() override;

    // The user's file in the app-data root: user_<id>/local.db. Throws for an id that cannot
    // name a folder safely (empty, separators, "." or "..").
    static QString pathForUser(const QString& userId);
    static std::unique_ptr<LocalDatabase> forUser(const QString& userId);

    const QString& path() const { return handle_.path(); }
    Database& database() { return handle_.database(); }

    // Process-wide slot told of every single-row mirror write (the local table name).
    using TableWriteListener = LocalDbHandle::TableWriteListener;
    static void setTableWriteListener(TableWriteListener listener) { LocalDbHandle::setTableWriteListener(std::move(listener)); }
    static TableWriteListener tableWriteListener() { return LocalDbHandle::tableWriteListener(); }

    PendingOpStore& pendingOps() { return pendingOps_; }
    SyncCursorStore& cursors() { return cursors_; }
    KeyValueStore& keyValues() { return keyValues_; }
    GenericRowStore& genericRows() { return genericRows_; }
    TreeStore& trees() { return trees_; }
    CareLogStore& careLogs() { return careLogs_; }
    PhotoStore& photos() { return photos_; }
    DictionaryStore& dictionaries() { return dictionaries_; }
    ChatSessionStore& chatSessions() { return chatSessions_; }
    FriendshipStore& friendships() { return friendships_; }
    FriendMessageStore& friendMessages() { return friendMessages_; }

    // Opens (and creates or upgrades) the file now; statements do this on their own.
    Task<void> ensureOpen() { return handle_.ensureOpen(); }

    // Waits for queued statements and closes the file; later statements of every store fail
    // with LocalDatabaseClosedError.
    Task<void> close() { return handle_.close(); }

    // Statements of the sinks' batches and the pulls: an insert that replaces a row with the
    // same key, and an insert that updates the present columns on a key conflict.
    static void insertOrReplace(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);
    static void upsert(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);

private:
    LocalDbHandle handle_;
    PendingOpStore pendingOps_{handle_};
    SyncCursorStore cursors_{handle_};
    KeyValueStore keyValues_{handle_};
    GenericRowStore genericRows_{handle_};
    TreeStore trees_{handle_};
    CareLogStore careLogs_{handle_};
    PhotoStore photos_{handle_};
    DictionaryStore dictionaries_{handle_};
    ChatSessionStore chatSessions_{handle_};
    FriendshipStore friendships_{handle_};
    FriendMessageStore friendMessages_{handle_};
};

} // namespace tallisk
