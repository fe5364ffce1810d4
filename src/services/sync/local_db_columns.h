/*
 * Describes the tables as macros that take another macro as argument and generate nothing by
 * themselves. A user passes TALLISK_LOCAL_TABLES a macro that receives the record, companion,
 * accessor and column list names of a table; that macro can in turn expand the column list with a
 * per-column macro, or ignore it, as the accessor declarations in LocalSchema do. A std::optional
 * type marks the columns that may be NULL, while times and booleans are stored as INTEGER.
 * QString, QDateTime and std::optional must be declared where a list is expanded, since nothing is
 * included here. A new column also needs its descriptor entry, a migration step for older files
 * and a line in the schema test.
 */
#pragma once

// The columns of local.db's twelve tables as lists of (field, column, C++ type), in column
// order, so that the row records and their companions are generated from one place and cannot
// drift apart. The schema descriptors (local_db_schema.cpp) are the SQL side of the same lists;
// a test holds the two together.

#define TALLISK_LOCAL_CHAT_SESSIONS_COLUMNS(X)                                                                           \
    X(sessionId, "session_id", QString)                                                                                  \
    X(userId, "user_id", QString)                                                                                        \
    X(deviceId, "device_id", QString)                                                                                    \
    X(title, "title", std::optional<QString>)                                                                            \
    X(lineCount, "line_count", qint64)                                                                                   \
    X(byteSize, "byte_size", qint64)                                                                                     \
    X(forkedFrom, "forked_from", std::optional<QString>)                                                                 \
    X(projectId, "project_id", std::optional<QString>)                                                                   \
    X(personaId, "persona_id", std::optional<QString>)                                                                   \
    X(modelId, "model_id", std::optional<QString>)                                                                       \
    X(mtime, "mtime", QDateTime)                                                                                         \
    X(deleted, "deleted", bool)

// The key is user_id with friend_id, so the same pair seen from the other side is a separate row.
// The alias, profile and avatar columns may be NULL, but remark_info is a plain QString because
// its column is NOT NULL with the default '{}'. A friendship upgraded from the version 7 fixture
// accordingly reads '{}' there and NULL in avatar_url and profile_gender.
#define TALLISK_LOCAL_FRIENDSHIPS_COLUMNS(X)                                                                             \
    X(userId, "user_id", QString)                                                                                        \
    X(friendId, "friend_id", QString)                                                                                    \
    X(status, "status", QString)                                                                                         \
    X(alias, "alias", std::optional<QString>)                                                                            \
    X(profileUsername, "profile_username", std::optional<QString>)                                                       \
    X(profileDisplayName, "profile_display_name", std::optional<QString>)                                                \
    X(profileGender, "profile_gender", std::optional<QString>)                                                           \
    X(avatarUrl, "avatar_url", std::optional<QString>)                                                                   \
    X(remarkInfo, "remark_info", QString)                                                                                \
    X(userSeq, "user_seq", qint64)                                                                                       \
    X(mtime, "mtime", QDateTime)

// Keyed by id alone. payload has the default '{}', so an insert that leaves it out still stores an
// empty JSON object. user_seq is not optional here, unlike in the tree, care log and photo tables:
// a message cannot be stored without a sequence number. There is also no deletion column.
#define TALLISK_LOCAL_FRIEND_MESSAGES_COLUMNS(X)                                                                         \
    X(id, "id", QString)                                                                                                 \
    X(senderId, "sender_id", QString)                                                                                    \
    X(receiverId, "receiver_id", QString)                                                                                \
    X(msgType, "msg_type", QString)                                                                                      \
    X(content, "content", QString)                                                                                       \
    X(payload, "payload", QString)                                                                                       \
    X(userSeq, "user_seq", qint64)                                                                                       \
    X(createdAt, "created_at", QDateTime)

// The entity itself is kept as JSON text in entity_json, and the other columns stand beside it so
// that SQL can use them without parsing. user_seq may be NULL, so a row can be stored before it
// has a sequence number. Deletion is a nullable time, where chat sessions use a boolean. Note that
// updated_at comes before created_at; the test for new files compares the order.
#define TALLISK_LOCAL_TREES_COLUMNS(X)                                                                                   \
    X(id, "id", QString)                                                                                                 \
    X(userId, "user_id", QString)                                                                                        \
    X(entityJson, "entity_json", QString)                                                                                \
    X(userSeq, "user_seq", std::optional<qint64>)                                                                        \
    X(updatedAt, "updated_at", QDateTime)                                                                                \
    X(createdAt, "created_at", QDateTime)                                                                                \
    X(deletedAt, "deleted_at", std::optional<QDateTime>)

// Follows the layout of the trees, with two differences that matter when writing rows. tree_id is
// required, so a log entry cannot exist without naming a tree, and performed_at must be given as
// well as created_at. There is no updated_at column.
#define TALLISK_LOCAL_CARE_LOGS_COLUMNS(X)                                                                               \
    X(id, "id", QString)                                                                                                 \
    X(treeId, "tree_id", QString)                                                                                        \
    X(userId, "user_id", QString)                                                                                        \
    X(entityJson, "entity_json", QString)                                                                                \
    X(userSeq, "user_seq", std::optional<qint64>)                                                                        \
    X(performedAt, "performed_at", QDateTime)                                                                            \
    X(createdAt, "created_at", QDateTime)                                                                                \
    X(deletedAt, "deleted_at", std::optional<QDateTime>)

// Unlike a care log, a photo may have no tree: tree_id is optional and NULL in that case, so
// reading code has to handle the empty value. Three times are required, and created_at comes
// before updated_at here, the reverse of the order in the trees.
#define TALLISK_LOCAL_PHOTOS_COLUMNS(X)                                                                                  \
    X(id, "id", QString)                                                                                                 \
    X(userId, "user_id", QString)                                                                                        \
    X(treeId, "tree_id", std::optional<QString>)                                                                         \
    X(entityJson, "entity_json", QString)                                                                                \
    X(userSeq, "user_seq", std::optional<qint64>)                                                                        \
    X(capturedAt, "captured_at", QDateTime)                                                                              \
    X(createdAt, "created_at", QDateTime)                                                                                \
    X(updatedAt, "updated_at", QDateTime)                                                                                \
    X(deletedAt, "deleted_at", std::optional<QDateTime>)

// One table holds rows of several kinds, told apart by table_key. The key is table_key with id, so
// the same id can occur under two table keys without a conflict. user_id is not part of the key:
// an upsert for another user with the same table_key and id updates the existing row, including
// its user_id, instead of adding a second one.
#define TALLISK_LOCAL_GENERIC_ROWS_COLUMNS(X)                                                                            \
    X(tableKey, "table_key", QString)                                                                                    \
    X(id, "id", QString)                                                                                                 \
    X(userId, "user_id", QString)                                                                                        \
    X(entityJson, "entity_json", QString)                                                                                \
    X(userSeq, "user_seq", std::optional<qint64>)                                                                        \
    X(createdAt, "created_at", QDateTime)                                                                                \
    X(deletedAt, "deleted_at", std::optional<QDateTime>)

// These rows carry no user_id, so they are shared by all users of the file. They have no sequence
// number, time or deletion mark either; the state of a whole dictionary is tracked by the version
// stored for its table_key in the next table.
#define TALLISK_LOCAL_DICTIONARY_ROWS_COLUMNS(X)                                                                         \
    X(tableKey, "table_key", QString)                                                                                    \
    X(id, "id", QString)                                                                                                 \
    X(entityJson, "entity_json", QString)

// table_key is the whole key, so there is at most one version per dictionary. The column is NOT
// NULL with default 0, so a row inserted without a version reads as 0, not as NULL.
#define TALLISK_LOCAL_DICTIONARY_VERSIONS_COLUMNS(X)                                                                     \
    X(tableKey, "table_key", QString)                                                                                    \
    X(version, "version", qint64)

// One position per user and table_key, so users sharing a file advance independently. The column
// defaults to 0. Positions must survive an upgrade: the version 4 fixture has 3 for
// 'orchard_trees', and the test expects to read 3 afterwards.
#define TALLISK_SYNC_CURSORS_COLUMNS(X)                                                                                  \
    X(userId, "user_id", QString)                                                                                        \
    X(tableKey, "table_key", QString)                                                                                    \
    X(cursor, "cursor", qint64)

// Small values per user, keyed by user_id with key. val is TEXT and required, so a number is kept
// as its digits, as the "42" in the version 12 test shows, and the reader converts it. Having no
// value is expressed by having no row.
#define TALLISK_SYNC_KV_COLUMNS(X)                                                                                       \
    X(userId, "user_id", QString)                                                                                        \
    X(key, "key", QString)                                                                                               \
    X(val, "val", QString)

// id is the AUTOINCREMENT row id, so an insert that omits it gets a number from SQLite. Numbers of
// deleted rows are not handed out again, so an id kept elsewhere cannot come to mean a later
// operation, and automatically assigned ids rise in order of insertion. attempts defaults to 0, so
// a new operation can leave it out, while queued_at has no default and must be supplied.
#define TALLISK_PENDING_OPS_COLUMNS(X)                                                                                   \
    X(id, "id", qint64)                                                                                                  \
    X(userId, "user_id", QString)                                                                                        \
    X(kind, "kind", QString)                                                                                             \
    X(rowId, "row_id", QString)                                                                                          \
    X(payloadJson, "payload_json", QString)                                                                              \
    X(queuedAt, "queued_at", QDateTime)                                                                                  \
    X(attempts, "attempts", qint64)

// (record, companion, schema accessor, column list), in creation order.
#define TALLISK_LOCAL_TABLES(T)                                                                                          \
    T(LocalChatSession, LocalChatSessionsCompanion, localChatSessions, TALLISK_LOCAL_CHAT_SESSIONS_COLUMNS)              \
    T(LocalFriendship, LocalFriendshipsCompanion, localFriendships, TALLISK_LOCAL_FRIENDSHIPS_COLUMNS)                   \
    T(LocalFriendMessage, LocalFriendMessagesCompanion, localFriendMessages, TALLISK_LOCAL_FRIEND_MESSAGES_COLUMNS)      \
    T(LocalTree, LocalTreesCompanion, localTrees, TALLISK_LOCAL_TREES_COLUMNS)                                           \
    T(LocalCareLog, LocalCareLogsCompanion, localCareLogs, TALLISK_LOCAL_CARE_LOGS_COLUMNS)                              \
    T(LocalPhoto, LocalPhotosCompanion, localPhotos, TALLISK_LOCAL_PHOTOS_COLUMNS)                                       \
    T(LocalGenericRow, LocalGenericRowsCompanion, localGenericRows, TALLISK_LOCAL_GENERIC_ROWS_COLUMNS)                  \
    T(LocalDictionaryRow, LocalDictionaryRowsCompanion, localDictionaryRows, TALLISK_LOCAL_DICTIONARY_ROWS_COLUMNS)      \
    T(LocalDictionaryVersion, LocalDictionaryVersionsCompanion, localDictionaryVersions,                                 \
      TALLISK_LOCAL_DICTIONARY_VERSIONS_COLUMNS)                                                                         \
    T(SyncCursor, SyncCursorsCompanion, syncCursors, TALLISK_SYNC_CURSORS_COLUMNS)                                       \
    T(SyncKvData, SyncKvCompanion, syncKv, TALLISK_SYNC_KV_COLUMNS)                                                      \
    T(PendingOp, PendingOpsCompanion, pendingOps, TALLISK_PENDING_OPS_COLUMNS)
