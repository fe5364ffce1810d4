/*
 * Feeds code generation through lists that take a macro as their argument: TALLISK_LOCAL_TABLES(T)
 * calls T once per table and hands it that table's list, which T can in turn expand with an X of
 * its own. Entries have no separators between them, so X must supply any comma or semicolon. A
 * list that TALLISK_LOCAL_TABLES does not name produces nothing through it. Type and default
 * together decide what an insert must give: for local_chat_sessions that is session_id, user_id,
 * device_id and mtime, while line_count, byte_size and deleted fall back to 0 and the optional
 * columns to NULL.
 */
#pragma once

// local.db's twelve tables described once: every column as (field, column, C++ type, kind, key
// role, SQL default), in column order. The row records, their companions, the schema
// descriptors and from them the CREATE TABLE statements are all generated from these lists.
//   kind     text, integer, boolean, time or json (LocalColumnKind)
//   key role key: part of the primary key, in column order; col: any other column
//   default  SQL text of the DEFAULT clause, "" for none
// Nullability follows the C++ type: a std::optional column is NULL-able. A NOT NULL column
// without a default is one an insert must give (except an AUTOINCREMENT id).

#define TALLISK_LOCAL_CHAT_SESSIONS_COLUMNS(X)                                                                           \
    X(sessionId, "session_id", QString, text, key, "")                                                                   \
    X(userId, "user_id", QString, text, col, "")                                                                         \
    X(deviceId, "device_id", QString, text, col, "")                                                                     \
    X(title, "title", std::optional<QString>, text, col, "")                                                             \
    X(lineCount, "line_count", qint64, integer, col, "0")                                                                \
    X(byteSize, "byte_size", qint64, integer, col, "0")                                                                  \
    X(forkedFrom, "forked_from", std::optional<QString>, text, col, "")                                                  \
    X(projectId, "project_id", std::optional<QString>, text, col, "")                                                    \
    X(personaId, "persona_id", std::optional<QString>, text, col, "")                                                    \
    X(modelId, "model_id", std::optional<QString>, text, col, "")                                                        \
    X(mtime, "mtime", QDateTime, time, col, "")                                                                          \
    X(deleted, "deleted", bool, boolean, col, "0")

// The key is the ordered pair, so (u1, f) and (f, u1) are two separate rows. user_seq is a plain
// qint64 without a default, so an insert that omits it is refused, unlike in the tables where it
// is optional. The default of remark_info keeps its single quotes because the text goes into the
// DEFAULT clause as it stands, where a bare {} would not be valid SQL.
#define TALLISK_LOCAL_FRIENDSHIPS_COLUMNS(X)                                                                             \
    X(userId, "user_id", QString, text, key, "")                                                                         \
    X(friendId, "friend_id", QString, text, key, "")                                                                     \
    X(status, "status", QString, text, col, "")                                                                          \
    X(alias, "alias", std::optional<QString>, text, col, "")                                                             \
    X(profileUsername, "profile_username", std::optional<QString>, text, col, "")                                        \
    X(profileDisplayName, "profile_display_name", std::optional<QString>, text, col, "")                                 \
    X(profileGender, "profile_gender", std::optional<QString>, text, col, "")                                            \
    X(avatarUrl, "avatar_url", std::optional<QString>, text, col, "")                                                    \
    X(remarkInfo, "remark_info", QString, json, col, "'{}'")                                                             \
    X(userSeq, "user_seq", qint64, integer, col, "")                                                                     \
    X(mtime, "mtime", QDateTime, time, col, "")

// The id alone is the key, so a message has one row, with sender and receiver as ordinary columns.
// Only payload may be left out of an insert, which then stores {}. content has no default, so a
// message without text must still give an empty string. No column marks a deletion or a later
// change, so neither can be recorded in the row itself.
#define TALLISK_LOCAL_FRIEND_MESSAGES_COLUMNS(X)                                                                         \
    X(id, "id", QString, text, key, "")                                                                                  \
    X(senderId, "sender_id", QString, text, col, "")                                                                     \
    X(receiverId, "receiver_id", QString, text, col, "")                                                                 \
    X(msgType, "msg_type", QString, text, col, "")                                                                       \
    X(content, "content", QString, text, col, "")                                                                        \
    X(payload, "payload", QString, json, col, "'{}'")                                                                    \
    X(userSeq, "user_seq", qint64, integer, col, "")                                                                     \
    X(createdAt, "created_at", QDateTime, time, col, "")

// entity_json has no default, so an insert without it is refused and does not store an empty
// object. user_seq may be NULL, for a row that has no sequence number. updated_at comes before
// created_at, and the record is filled by position in places: swapping the two values still
// compiles, as both are QDateTime. A soft delete keeps the row and sets deleted_at.
#define TALLISK_LOCAL_TREES_COLUMNS(X)                                                                                   \
    X(id, "id", QString, text, key, "")                                                                                  \
    X(userId, "user_id", QString, text, col, "")                                                                         \
    X(entityJson, "entity_json", QString, json, col, "")                                                                 \
    X(userSeq, "user_seq", std::optional<qint64>, integer, col, "")                                                      \
    X(updatedAt, "updated_at", QDateTime, time, col, "")                                                                 \
    X(createdAt, "created_at", QDateTime, time, col, "")                                                                 \
    X(deletedAt, "deleted_at", std::optional<QDateTime>, time, col, "")

// tree_id is required, unlike in the photo table, but an entry has no place for a foreign key, so
// a log can be stored for a tree that has no row in local_trees. performed_at is separate from
// created_at and is the time that orders the lists: logs created at the same moment still sort by
// when the work was done.
#define TALLISK_LOCAL_CARE_LOGS_COLUMNS(X)                                                                               \
    X(id, "id", QString, text, key, "")                                                                                  \
    X(treeId, "tree_id", QString, text, col, "")                                                                         \
    X(userId, "user_id", QString, text, col, "")                                                                         \
    X(entityJson, "entity_json", QString, json, col, "")                                                                 \
    X(userSeq, "user_seq", std::optional<qint64>, integer, col, "")                                                      \
    X(performedAt, "performed_at", QDateTime, time, col, "")                                                             \
    X(createdAt, "created_at", QDateTime, time, col, "")                                                                 \
    X(deletedAt, "deleted_at", std::optional<QDateTime>, time, col, "")

// tree_id is optional, and its NULL has a meaning: listing a user's photos returns those without a
// tree, so filling the column moves a photo out of that list. The three required times stand in
// the order captured, created, updated, while the tree table has updated before created. Values
// given by position must follow each table's own order, since the compiler cannot catch a mix-up
// of equal types.
#define TALLISK_LOCAL_PHOTOS_COLUMNS(X)                                                                                  \
    X(id, "id", QString, text, key, "")                                                                                  \
    X(userId, "user_id", QString, text, col, "")                                                                         \
    X(treeId, "tree_id", std::optional<QString>, text, col, "")                                                          \
    X(entityJson, "entity_json", QString, json, col, "")                                                                 \
    X(userSeq, "user_seq", std::optional<qint64>, integer, col, "")                                                      \
    X(capturedAt, "captured_at", QDateTime, time, col, "")                                                               \
    X(createdAt, "created_at", QDateTime, time, col, "")                                                                 \
    X(updatedAt, "updated_at", QDateTime, time, col, "")                                                                 \
    X(deletedAt, "deleted_at", std::optional<QDateTime>, time, col, "")

// Holds the rows of several logical tables, told apart by table_key: p1 in projects and p1 in
// project_members are two rows. Code that looks up or deletes by id must therefore give the table
// key too. user_id is outside the key, so the same table_key and id written for another user hits
// the same row. With table_key first in the key, SQLite can also use the key's index to find all
// rows of one logical table.
#define TALLISK_LOCAL_GENERIC_ROWS_COLUMNS(X)                                                                            \
    X(tableKey, "table_key", QString, text, key, "")                                                                     \
    X(id, "id", QString, text, key, "")                                                                                  \
    X(userId, "user_id", QString, text, col, "")                                                                         \
    X(entityJson, "entity_json", QString, json, col, "")                                                                 \
    X(userSeq, "user_seq", std::optional<qint64>, integer, col, "")                                                      \
    X(createdAt, "created_at", QDateTime, time, col, "")                                                                 \
    X(deletedAt, "deleted_at", std::optional<QDateTime>, time, col, "")

// Rows have no user, sequence number or deletion time: a dictionary is replaced as a whole, and a
// row that is no longer wanted is simply absent from the new set. The key (table_key, id) makes a
// set that holds the same id twice fail, and the replacement with it.
#define TALLISK_LOCAL_DICTIONARY_ROWS_COLUMNS(X)                                                                         \
    X(tableKey, "table_key", QString, text, key, "")                                                                     \
    X(id, "id", QString, text, key, "")                                                                                  \
    X(entityJson, "entity_json", QString, json, col, "")

// One row per dictionary. The version is kept apart from the rows, so a dictionary with no rows
// can still have one, and replacing the rows does not by itself touch this table. The default of 0
// agrees with what a read gives for a dictionary that has no version row.
#define TALLISK_LOCAL_DICTIONARY_VERSIONS_COLUMNS(X)                                                                     \
    X(tableKey, "table_key", QString, text, key, "")                                                                     \
    X(version, "version", qint64, integer, col, "0")

// The key allows one position per user and table, so moving a cursor means updating its row, not
// adding another. An insert that gives only the two key columns starts at 0. As the cursor is NOT
// NULL, there is no stored state for an unknown position other than a missing row.
#define TALLISK_SYNC_CURSORS_COLUMNS(X)                                                                                  \
    X(userId, "user_id", QString, text, key, "")                                                                         \
    X(tableKey, "table_key", QString, text, key, "")                                                                     \
    X(cursor, "cursor", qint64, integer, col, "0")

// KeyValueStore spells these column names out in its SQL strings, and its ON CONFLICT (user_id,
// key) needs a unique key on exactly these two columns. Renaming a column or changing the key here
// still compiles, but those statements then fail when they run. val is NOT NULL, so an entry
// without a value is expressed by having no row.
#define TALLISK_SYNC_KV_COLUMNS(X)                                                                                       \
    X(userId, "user_id", QString, text, key, "")                                                                         \
    X(key, "key", QString, text, key, "")                                                                                \
    X(val, "val", QString, text, col, "")

// The id is left out of an insert and assigned by SQLite. AUTOINCREMENT, switched on by the true
// in the table list, works only on a single INTEGER primary key, so id must keep its type and stay
// the only key column. Such ids are not reused after a delete, so a higher id means a later
// insert; queued_at cannot settle that within one second, as times lose their fraction. Nothing in
// this list makes user_id, kind and row_id unique, so one row can have several operations waiting.
// attempts starts at 0.
#define TALLISK_PENDING_OPS_COLUMNS(X)                                                                                   \
    X(id, "id", qint64, integer, key, "")                                                                                \
    X(userId, "user_id", QString, text, col, "")                                                                         \
    X(kind, "kind", QString, text, col, "")                                                                              \
    X(rowId, "row_id", QString, text, col, "")                                                                           \
    X(payloadJson, "payload_json", QString, json, col, "")                                                               \
    X(queuedAt, "queued_at", QDateTime, time, col, "")                                                                   \
    X(attempts, "attempts", qint64, integer, col, "0")

// (record, companion, schema accessor, column list, SQL name, whether the key is an AUTOINCREMENT
// row id), in creation order.
#define TALLISK_LOCAL_TABLES(T)                                                                                          \
    T(LocalChatSession, LocalChatSessionsCompanion, localChatSessions,                                                   \
      TALLISK_LOCAL_CHAT_SESSIONS_COLUMNS, "local_chat_sessions", false)                                                 \
    T(LocalFriendship, LocalFriendshipsCompanion, localFriendships,                                                      \
      TALLISK_LOCAL_FRIENDSHIPS_COLUMNS, "local_friendships", false)                                                     \
    T(LocalFriendMessage, LocalFriendMessagesCompanion, localFriendMessages,                                             \
      TALLISK_LOCAL_FRIEND_MESSAGES_COLUMNS, "local_friend_messages", false)                                             \
    T(LocalTree, LocalTreesCompanion, localTrees,                                                                        \
      TALLISK_LOCAL_TREES_COLUMNS, "local_trees", false)                                                                 \
    T(LocalCareLog, LocalCareLogsCompanion, localCareLogs,                                                               \
      TALLISK_LOCAL_CARE_LOGS_COLUMNS, "local_care_logs", false)                                                         \
    T(LocalPhoto, LocalPhotosCompanion, localPhotos,                                                                     \
      TALLISK_LOCAL_PHOTOS_COLUMNS, "local_photos", false)                                                               \
    T(LocalGenericRow, LocalGenericRowsCompanion, localGenericRows,                                                      \
      TALLISK_LOCAL_GENERIC_ROWS_COLUMNS, "local_generic_rows", false)                                                   \
    T(LocalDictionaryRow, LocalDictionaryRowsCompanion, localDictionaryRows,                                             \
      TALLISK_LOCAL_DICTIONARY_ROWS_COLUMNS, "local_dictionary_rows", false)                                             \
    T(LocalDictionaryVersion, LocalDictionaryVersionsCompanion, localDictionaryVersions,                                 \
      TALLISK_LOCAL_DICTIONARY_VERSIONS_COLUMNS, "local_dictionary_versions", false)                                     \
    T(SyncCursor, SyncCursorsCompanion, syncCursors,                                                                     \
      TALLISK_SYNC_CURSORS_COLUMNS, "sync_cursors", false)                                                               \
    T(SyncKvData, SyncKvCompanion, syncKv,                                                                               \
      TALLISK_SYNC_KV_COLUMNS, "sync_kv", false)                                                                         \
    T(PendingOp, PendingOpsCompanion, pendingOps,                                                                        \
      TALLISK_PENDING_OPS_COLUMNS, "pending_ops", true)
