#pragma once

#include "platform/sqlite/database.h"
#include "services/sync/local_db_rows.h"

#include <QtCore/QMap>
#include <QtCore/QSet>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

struct LocalTable;

// A statement reached a database that was closed (sign-out, account switch, exit).
class LocalDatabaseClosedError : public std::runtime_error {
public:
    LocalDatabaseClosedError();
};

// True for errors that report a closed database connection.
bool isLocalDatabaseClosedError(const std::exception& error);
bool isLocalDatabaseClosedError(const QString& errorText);

// An outbox operation before it has an id.
struct PendingOpInput {
    QString userId, kind, rowId, payloadJson;
    QDateTime queuedAt;
};

// One user's local.db: the mirror of their synchronised rows, the outbox, pull cursors and
// the key-value store. The file is opened, created or upgraded on the first statement, with
// SQLite's defaults (no pragmas, no busy timeout, default journal mode).
class LocalDatabase : public QObject {
    Q_OBJECT
public:
    explicit LocalDatabase(QString path, QObject* parent = nullptr);
    ~LocalDatabase() override;

    // The user's file in the app-data root: user_<id>/local.db. Throws for an id that cannot
    // name a folder safely (empty, separators, "." or "..").
    static QString pathForUser(const QString& userId);
    static std::unique_ptr<LocalDatabase> forUser(const QString& userId);

    const QString& path() const;
    Database& database() { return *db_; }

    // Process-wide slot told of every single-row mirror write (the local table name).
    using TableWriteListener = std::function<void(const QString&)>;
    static void setTableWriteListener(TableWriteListener listener);
    static TableWriteListener tableWriteListener();

    // Outbox.
    Task<qint64> enqueue(PendingOpInput op, bool coalesce = false);
    Task<std::vector<PendingOp>> readPendingForKinds(QString userId, QSet<QString> kinds);
    Task<std::vector<PendingOp>> readPendingKindPrefix(QString userId);
    Task<void> bumpAttempts(qint64 id);
    Task<void> deletePending(qint64 id);
    Task<void> deletePendingByKindRow(QString userId, QString kind, QString rowId);

    // Cursors and key-value entries.
    Task<qint64> readCursor(QString userId, QString tableKey);
    Task<void> writeCursor(QString userId, QString tableKey, qint64 cursor);
    Task<void> writeKv(QString userId, QString key, QString value);
    Task<std::optional<QString>> readKv(QString userId, QString key);
    Task<QMap<QString, QString>> readKvKeys(QString userId, QSet<QString> keys);

    // Generic rows.
    Task<void> upsertGenericRow(LocalRowValues row);
    Task<std::optional<LocalGenericRow>> getGenericRow(QString id, QString tableKey);
    Task<std::optional<LocalGenericRow>> getActiveGenericRow(QString tableKey, QString id);
    Task<std::vector<LocalGenericRow>> listGenericRows(QString tableKey, QString userId);
    Task<std::unique_ptr<WatchedQuery>> watchGenericRows(QString tableKey, QString userId);
    Task<void> softDeleteGenericRow(QString id, QString tableKey, QDateTime at);

    // Orchard tables.
    Task<void> upsertTree(LocalRowValues row);
    Task<std::optional<LocalTree>> getTree(QString id);
    Task<std::vector<LocalTree>> listTrees(QString userId);
    Task<std::unique_ptr<WatchedQuery>> watchTrees(QString userId);
    Task<void> softDeleteLocalTree(QString treeId, QDateTime at);
    Task<void> upsertCareLog(LocalRowValues row);
    Task<std::optional<LocalCareLog>> getCareLog(QString id);
    Task<std::vector<LocalCareLog>> listCareLogs(std::optional<QString> treeId, std::optional<QString> userId);
    Task<std::unique_ptr<WatchedQuery>> watchCareLogs(QString treeId);
    Task<std::unique_ptr<WatchedQuery>> watchRecentCareLogs(QString userId);
    Task<void> upsertPhoto(LocalRowValues row);
    Task<std::optional<LocalPhoto>> getPhoto(QString id);
    Task<std::vector<LocalPhoto>> listPhotos(QString userId);
    Task<void> softDeleteLocalPhoto(QString photoId, QDateTime at);

    // Dictionaries.
    Task<std::vector<LocalDictionaryRow>> listDictionaryRows(QString tableKey);
    Task<std::unique_ptr<WatchedQuery>> watchDictionaryRows(QString tableKey);
    Task<void> replaceDictionary(std::vector<LocalRowValues> rows, QString tableKey);
    Task<qint64> readDictionaryVersion(QString tableKey);

    // Conversation metadata.
    Task<std::optional<LocalChatSession>> getChatSession(QString sessionId);
    Task<void> upsertChatSession(LocalRowValues row);
    Task<void> setChatSessionPersona(QString sessionId, std::optional<QString> personaId);

    // Friend chat.
    Task<std::optional<LocalFriendship>> getFriendship(QString friendId, QString userId);
    Task<void> upsertFriendship(LocalRowValues row);
    Task<std::unique_ptr<WatchedQuery>> watchFriendships(QString userId);
    Task<void> updateFriendProfileCache(QString userId, QString friendId, std::optional<QString> username,
                                        std::optional<QString> displayName, std::optional<QString> gender,
                                        std::optional<QString> avatarUrl);
    Task<void> upsertFriendshipFromSync(QString userId, QString friendId, QString status, std::optional<QString> alias,
                                        QString remarkInfo, qint64 userSeq, QDateTime mtime);
    Task<void> upsertFriendMessage(LocalRowValues row);
    Task<qint64> insertLocalFriendMessage(LocalRowValues row);
    Task<qint64> markFriendMessageFailed(QString messageId);
    Task<qint64> deleteLocalFriendMessage(QString messageId);
    Task<std::optional<LocalFriendMessage>> getFriendMessageById(QString messageId);
    Task<qint64> clearFriendConversation(QString friendId, QString userId);
    Task<std::unique_ptr<WatchedQuery>> watchFriendMessages(QString a, QString b);
    Task<std::unique_ptr<WatchedQuery>> watchAllFriendMessages(QString userId);

    // Waits for queued statements and closes the file; later statements fail with
    // LocalDatabaseClosedError.
    Task<void> close();

    // Statements of the sinks' batches and the pulls: an insert that replaces a row with the
    // same key, and an insert that updates the present columns on a key conflict.
    static void insertOrReplace(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);
    static void upsert(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);

    // Opens (and creates or upgrades) the file now; statements do this on their own.
    Task<void> ensureOpen();

private:
    template <typename F>
    auto exec(F fn) -> Task<decltype(fn(std::declval<SqlConnection&>()))>;
    Task<std::unique_ptr<WatchedQuery>> watch(QString sql, SqlParams params, QString table);
    Task<void> upsertAndNotify(const LocalTable& table, LocalRowValues row, QString listenerName);
    Task<void> softDelete(const LocalTable& table, QString where, SqlParams params, QDateTime at, QString listenerName);

    std::unique_ptr<Database> db_;
    bool closed_ = false;
    // Touched only on the database's worker.
    bool ready_ = false;
    std::exception_ptr openError_;
};

} // namespace tallisk
