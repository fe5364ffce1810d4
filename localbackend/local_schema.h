#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk::localbackend {

enum class ColumnType { Text, Integer, Real, Boolean, Json, Timestamp };

struct ColumnDef {
    QString name;
    ColumnType type = ColumnType::Text;
    bool notNull = false;
    // "uuid" (a new v4 id) or "now" (the current time) when the row leaves the column out.
    QString generated;
    // The longest value the column holds (text in UTF-16 code units, JSON as its text in bytes);
    // 0 takes the default of its type where other users read the row, and no bound elsewhere.
    qsizetype maxLength = 0;
};

// A check violation: the constraint name and message the REST answer carries.
struct CheckFailure {
    QString constraint;
    QString message;
};

struct TableDef {
    QString name;
    QList<ColumnDef> columns;
    QStringList primaryKey;
    QList<QStringList> uniques;
    // The column that holds the owning user's id; a caller sees and writes only its own rows.
    // Empty: only the service role reaches the table.
    QString ownerColumn;
    // A table without an owner that every signed-in caller may read (writes stay the service's).
    bool readableByAll = false;
    // The owner reads its rows but only the service role writes them: values the user must not set.
    bool ownerReadsOnly = false;
    // Also readable before sign-in (the anon key alone), for data the app needs at start.
    bool readableByAnon = false;
    // A flag column: rows with it set are read by every signed-in caller, the others by their
    // owner only (a community recipe and its author's drafts).
    QString publishedColumn;
    // A published row stays as published: only the service changes it (a community recipe
    // others may have adopted); its author may still take it down.
    bool publishedStays = false;
    // A second user column whose user may read the row and hear its changes (a message's receiver).
    QString readerColumn;
    // Raised per owner on every insert and update when set.
    QString seqColumn;
    // One sequence for the whole table instead of one per owner, for rows that several users
    // pull by their own cursor.
    bool tableSeq = false;
    // A time column the backend sets to now on every write through the REST routes.
    QString touchColumn;
    // Time columns a write may set, but never later than the backend's now: a time after it (or
    // one that does not read) becomes now.
    QStringList clampedColumns;
    // Columns the backend alone fills on insert (their generated value), whatever a caller sends.
    QStringList assignedColumns;
    // Rows that stay as written once stored: a caller other than the service role cannot change
    // them, and an upsert that meets one answers it unchanged.
    bool writeOnce = false;
    // Rows of a project that its owner shares: the column holding the project id. A member
    // listed in the owner's own project_members row reads them, and with the role "write"
    // also upserts them under the owner.
    QString sharedProjectColumn;
    // A new row needs a friendship accepted on both sides between its owner and the user of its
    // reader column, neither having blocked the other (a friend message).
    bool friendsOnly = false;
    std::function<std::optional<CheckFailure>(const Json& row)> check;

    const ColumnDef* column(const QString& name) const;
    // True when users other than a row's writer read it: published, shared with all, sent, or in
    // a shared project.
    bool readByOthers() const;
    // True when every signed-in user reads its rows (a dictionary entry, a published recipe).
    bool readByEveryone() const;
    // The longest value a column of this table takes, or 0 when it is unbounded: a column bounded
    // on its own, and every column of the rows others read.
    qsizetype maxLength(const ColumnDef& column) const;
};

// A stored row's column over its table's length bound, or a row every user reads over the
// bound of a whole row: the constraint it violates.
std::optional<CheckFailure> lengthFailure(const TableDef& table, const Json& row);

// Who may reach a table's rows by one verb.
enum class RowAccess {
    // The service role alone.
    Service,
    // The row's owner; reading, also its reader, a published row's readers and the members of
    // the owner's shared project.
    Owner,
    // The owner, or a member of the owner's shared project with the role "write".
    WriteMember,
    // Every signed-in caller, every row.
    SignedIn,
    // Every caller, before sign-in too.
    Anyone,
};

// What a table lets each caller do. The REST routes ask it for every verb before any change is
// applied; the service role passes everywhere.
struct TablePolicy {
    RowAccess read = RowAccess::Service;
    RowAccess insert = RowAccess::Service;
    RowAccess update = RowAccess::Service;
    RowAccess remove = RowAccess::Service;
    // Columns that no caller but the service changes on a stored row: whose row it is, the
    // project it belongs to, whom it was sent to.
    QStringList fixedColumns;
    // The marks other users trust a row by (verified, ratings, adoptions, samples): only the
    // service, and the procedures that compute them, set these. A caller's value is dropped, so
    // a new row has none and a stored row keeps its own.
    QStringList serviceColumns;
    // The most rows one owner keeps in a table every user reads (0: no bound): every reader
    // downloads them, so one account must not grow what all of them pull.
    int ownerRowQuota = 0;
    // The author's choice to stay anonymous to other readers: where this flag is set, every
    // reader but the owner and the service reads the row with no owner.
    QString anonymityColumn;
};

constexpr int kSharedRowsPerOwner = 500;

TablePolicy tablePolicy(const TableDef& table);

// A stored or output row as one reader reads it (no reader: the service role), by the table's
// policy: an anonymous author's row comes without its owner to anyone else.
Json rowAsReadBy(const TableDef& table, const std::optional<QString>& reader, Json row);

// The contract columns of a synchronised table (id, user_id, user_seq, created_at, updated_at,
// deleted_at) followed by the table's own columns.
TableDef syncedTable(const QString& name, QList<ColumnDef> own);

// ownOrigin gives this backend's scheme, host and port, known once it listens.
QList<TableDef> builtinTables(std::function<QString()> ownOrigin);

// The tables of the app's data: the synchronised domain tables, the shared dictionaries, the
// conversation, memory and file mirrors, friend chat and the feature flags.
QList<TableDef> appDataTables();
// One of them by name, for a procedure that writes its rows itself; null when there is none.
const TableDef* appDataTable(const QString& name);

// Value conversions between JSON, SQLite and the text of REST filters; throw std::invalid_argument.
Json toStored(const ColumnDef& column, const Json& value);
Json fromStored(const ColumnDef& column, const Json& value);
Json filterValue(const ColumnDef& column, const QString& text);
QString postgresTypeName(ColumnType type);

} // namespace tallisk::localbackend
