/*
 * Declares the typed records for rows of the local sync database and the value set used to write
 * them back. fromRow builds a record from a query row and values() turns one into a
 * LocalRowValues, which validateRowValues compares with the LocalTable of its target. The records
 * are plain aggregates filled by position, so the order of their members is part of the contract
 * with fromRow. Their defaulted equality compares members one by one, times included.
 */
#pragma once

#include "platform/sqlite/sql_value.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tallisk {

struct LocalTable;

// A value set for an insert or an update: the present columns with their values (null is a
// value). Absent columns take their default on insert and keep their value on update.
class LocalRowValues {
public:
    // Adds the column or overwrites the value it already has, and returns the same set so that
    // calls can be chained.
    LocalRowValues& set(const QString& column, SqlValue value);
    // Columns come in the order in which they were first set, not in the order of the table.
    const std::vector<std::pair<QString, SqlValue>>& values() const { return values_; }
    bool has(const QString& column) const;
    // Returns nullptr for an absent column and a pointer to a null value for one set to null. The
    // pointer does not outlive the set, nor a later set call that adds a column.
    const SqlValue* get(const QString& column) const;

private:
    std::vector<std::pair<QString, SqlValue>> values_;
};

// A value set refused before any SQL ran; names the offending columns.
class LocalRowValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Unknown columns, nulls in NOT NULL columns and (for inserts) missing required columns.
void validateRowValues(const LocalTable& table, const LocalRowValues& values, bool forInsert);

// Times are stored as whole seconds since the epoch; the fraction is dropped.
SqlValue sqlTime(const QDateTime& t);
// An empty optional becomes an SQL null, so the column is written rather than left out.
SqlValue sqlOptTime(const std::optional<QDateTime>& t);
QDateTime timeFromSql(qint64 seconds);

// One queued operation. The table assigns the id through AUTOINCREMENT, so a later entry gets a
// higher id than any before it; the 0 here marks no stored row.
struct PendingOp {
    qint64 id = 0;
    QString userId, kind, rowId, payloadJson;
    QDateTime queuedAt;
    qint64 attempts = 0;
    bool operator==(const PendingOp&) const = default;
    static PendingOp fromRow(const SqlRow& r);
};

// tableKey and id together form the primary key, so the same id may occur under different table
// keys.
struct LocalGenericRow {
    QString tableKey, id, userId, entityJson;
    std::optional<qint64> userSeq;
    QDateTime createdAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalGenericRow&) const = default;
    static LocalGenericRow fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

struct LocalTree {
    QString id, userId, entityJson;
    // Nullable in the table, so a row can be stored before it has a number; nullopt is distinct
    // from 0.
    std::optional<qint64> userSeq;
    QDateTime updatedAt, createdAt;
    // A value marks the row as deleted while it remains in the table; nullopt means it is live.
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalTree&) const = default;
    static LocalTree fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

struct LocalCareLog {
    QString id, treeId, userId, entityJson;
    std::optional<qint64> userSeq;
    QDateTime performedAt, createdAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalCareLog&) const = default;
    static LocalCareLog fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

struct LocalPhoto {
    QString id, userId;
    std::optional<QString> treeId;
    QString entityJson;
    std::optional<qint64> userSeq;
    QDateTime capturedAt, createdAt, updatedAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const LocalPhoto&) const = default;
    static LocalPhoto fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

// The only record here without a user or a time: its rows are keyed by tableKey and id alone.
struct LocalDictionaryRow {
    QString tableKey, id, entityJson;
    bool operator==(const LocalDictionaryRow&) const = default;
    static LocalDictionaryRow fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

struct LocalChatSession {
    QString sessionId, userId, deviceId;
    // Both nullopt and an empty string are written as NULL, so an empty title comes back as
    // nullopt and the two records then compare unequal.
    std::optional<QString> title;
    qint64 lineCount = 0, byteSize = 0;
    std::optional<QString> forkedFrom, projectId, personaId, modelId;
    QDateTime mtime;
    bool deleted = false;
    bool operator==(const LocalChatSession&) const = default;
    static LocalChatSession fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

struct LocalFriendship {
    QString userId, friendId, status;
    std::optional<QString> alias, profileUsername, profileDisplayName, profileGender, avatarUrl;
    // Matches the column's SQL default, so a record built in memory equals one read from a row
    // that took the default.
    QString remarkInfo = QStringLiteral("{}");
    qint64 userSeq = 0;
    QDateTime mtime;
    bool operator==(const LocalFriendship&) const = default;
    static LocalFriendship fromRow(const SqlRow& r);
};

struct LocalFriendMessage {
    QString id, senderId, receiverId, msgType, content;
    // An empty JSON object rather than an empty string, as in the column's default; the column is
    // NOT NULL.
    QString payload = QStringLiteral("{}");
    qint64 userSeq = 0;
    QDateTime createdAt;
    bool operator==(const LocalFriendMessage&) const = default;
    static LocalFriendMessage fromRow(const SqlRow& r);
    LocalRowValues values() const;
};

} // namespace tallisk
