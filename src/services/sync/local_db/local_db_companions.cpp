/*
 * Turns a partly filled row object into the column values of an insert or update, and into one
 * line of text for people to read. The shared methods come from a macro applied to the list of
 * tables, which walks each table's column list once for the values and once for the text. The
 * insert() forms are written by hand and only fill slots; nothing here touches a database. A slot
 * they leave absent is skipped by values() but still named by toString().
 */
#include "services/sync/local_db/local_db_companions.h"

#include "services/sync/local_db/local_db_fields.h"
#include "services/sync/local_db/local_db_schema.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {

// Keeps three states apart: an absent slot adds nothing to out, a present null goes in as SQL
// NULL, and a present value goes in through its toSql() overload. For a nullable column, {}
// therefore leaves the column out, while std::nullopt writes NULL.
template <typename T>
void putSlot(LocalRowValues& out, QString column, const ColumnSlot<T>& slot)
{
    // The test has to come first, because value() dereferences the optional unchecked and that is
    // undefined for an absent slot.
    if (slot.present())
        out.set(std::move(column), localdb::toSql(slot.value()));
}

// An absent slot still yields a word here, so absent, null and 0 can be told apart in the text.
// Strings are not quoted, so the result cannot be parsed back reliably.
template <typename T>
QString slotText(const ColumnSlot<T>& slot)
{
    return slot.present() ? localdb::toText(slot.value()) : QStringLiteral("absent");
}

template <typename C>
void putRowid(LocalRowValues& out, const C& c)
{
    // In a template a missing member makes the requires test false instead of an error, and if
    // constexpr then drops the call. PendingOpsCompanion goes this way: its rowId, with a capital
    // I, is a different field.
    if constexpr (requires { c.rowid; })
        putSlot(out, QStringLiteral("rowid"), c.rowid);
}

// Makes the same test as putRowid(), so both outputs agree on which companions have the slot.
template <typename C>
void rowidText(QStringList& parts, const C& c)
{
    if constexpr (requires { c.rowid; })
        parts << QStringLiteral("rowid: ") + slotText(c.rowid);
}

} // namespace

// Expanded inside values(), so it needs a local named out. The column string becomes the key in
// the row, while name is the C++ field that is read.
#define TALLISK_COMPANION_PUT(name, column, Type, ...) putSlot(out, QStringLiteral(column), name);
// Needs a local named parts. The text uses the field name, not the column string: a version slot
// holding 3 gives "version: 3".
#define TALLISK_COMPANION_TEXT(name, column, Type, ...) parts << QStringLiteral(#name ": ") + slotText(name);

// COLUMNS is itself a macro name, applied to the two helpers above, so both outputs follow the
// order of the column list, with the rowid last. A column added to that list reaches values() and
// toString() by itself, but insert() has to be extended by hand.
#define TALLISK_DEFINE_COMPANION(Record, Companion, accessor, COLUMNS, ...)                                              \
    const LocalTable& Companion::table() { return LocalSchema::accessor(); }                                             \
    LocalRowValues Companion::values() const                                                                             \
    {                                                                                                                    \
        LocalRowValues out;                                                                                              \
        COLUMNS(TALLISK_COMPANION_PUT)                                                                                   \
        putRowid(out, *this);                                                                                            \
        return out;                                                                                                      \
    }                                                                                                                    \
    QString Companion::toString() const                                                                                  \
    {                                                                                                                    \
        QStringList parts;                                                                                               \
        COLUMNS(TALLISK_COMPANION_TEXT)                                                                                  \
        rowidText(parts, *this);                                                                                         \
        return QStringLiteral(#Companion "(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');                    \
    }

// Each table in the list needs a companion struct and a LocalSchema accessor, or this line does
// not compile. A struct left off the list compiles, but calls to its shared methods fail at link
// time.
TALLISK_LOCAL_TABLES(TALLISK_DEFINE_COMPANION)

LocalChatSessionsCompanion LocalChatSessionsCompanion::insert(QString sessionId, QString userId, QString deviceId, QDateTime mtime,
                                                              NullableSlot<QString> title, ColumnSlot<qint64> lineCount,
                                                              ColumnSlot<qint64> byteSize, NullableSlot<QString> forkedFrom,
                                                              NullableSlot<QString> projectId, NullableSlot<QString> personaId,
                                                              NullableSlot<QString> modelId, ColumnSlot<bool> deleted)
{
    // All slots start absent. Assigning a plain value makes its slot present, even for an empty
    // string; assigning a slot copies its state, absent included. So the four plain parameters are
    // always written, and the others only when the caller gave them.
    LocalChatSessionsCompanion c;
    c.sessionId = std::move(sessionId);
    c.userId = std::move(userId);
    c.deviceId = std::move(deviceId);
    c.title = std::move(title);
    c.lineCount = lineCount;
    c.byteSize = byteSize;
    c.forkedFrom = std::move(forkedFrom);
    c.projectId = std::move(projectId);
    c.personaId = std::move(personaId);
    c.modelId = std::move(modelId);
    // The order of these assignments does not matter, since values() follows the column list.
    c.mtime = std::move(mtime);
    c.deleted = deleted;
    return c;
}

// userId and friendId have the same type, so swapping them compiles. remarkInfo is a plain slot
// and cannot hold null, unlike the nullable ones before it.
LocalFriendshipsCompanion LocalFriendshipsCompanion::insert(QString userId, QString friendId, QString status, qint64 userSeq,
                                                            QDateTime mtime, NullableSlot<QString> alias,
                                                            NullableSlot<QString> profileUsername,
                                                            NullableSlot<QString> profileDisplayName,
                                                            NullableSlot<QString> profileGender, NullableSlot<QString> avatarUrl,
                                                            ColumnSlot<QString> remarkInfo)
{
    LocalFriendshipsCompanion c;
    c.userId = std::move(userId);
    c.friendId = std::move(friendId);
    c.status = std::move(status);
    c.alias = std::move(alias);
    c.profileUsername = std::move(profileUsername);
    c.profileDisplayName = std::move(profileDisplayName);
    c.profileGender = std::move(profileGender);
    c.avatarUrl = std::move(avatarUrl);
    c.remarkInfo = std::move(remarkInfo);
    c.userSeq = userSeq;
    c.mtime = std::move(mtime);
    return c;
}

// The five leading strings are told apart by position alone, senderId before receiverId. payload
// is the one optional parameter.
LocalFriendMessagesCompanion LocalFriendMessagesCompanion::insert(QString id, QString senderId, QString receiverId, QString msgType,
                                                                  QString content, qint64 userSeq, QDateTime createdAt,
                                                                  ColumnSlot<QString> payload)
{
    LocalFriendMessagesCompanion c;
    c.id = std::move(id);
    c.senderId = std::move(senderId);
    c.receiverId = std::move(receiverId);
    c.msgType = std::move(msgType);
    c.content = std::move(content);
    c.payload = std::move(payload);
    c.userSeq = userSeq;
    c.createdAt = std::move(createdAt);
    return c;
}

// updatedAt comes before createdAt here, the reverse of the photo form, and the compiler cannot
// notice a swap of two dates.
LocalTreesCompanion LocalTreesCompanion::insert(QString id, QString userId, QString entityJson, QDateTime updatedAt,
                                                QDateTime createdAt, NullableSlot<qint64> userSeq, NullableSlot<QDateTime> deletedAt)
{
    LocalTreesCompanion c;
    c.id = std::move(id);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    // Stays absent when not passed, becomes null for std::nullopt, or carries the number.
    c.userSeq = userSeq;
    c.updatedAt = std::move(updatedAt);
    c.createdAt = std::move(createdAt);
    c.deletedAt = std::move(deletedAt);
    return c;
}

LocalCareLogsCompanion LocalCareLogsCompanion::insert(QString id, QString treeId, QString userId, QString entityJson,
                                                      QDateTime performedAt, QDateTime createdAt, NullableSlot<qint64> userSeq,
                                                      NullableSlot<QDateTime> deletedAt)
{
    LocalCareLogsCompanion c;
    c.id = std::move(id);
    c.treeId = std::move(treeId);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    c.userSeq = userSeq;
    c.performedAt = std::move(performedAt);
    c.createdAt = std::move(createdAt);
    // Passing std::nullopt writes NULL and so clears a deletion time; leaving the argument out
    // does not mention the column at all.
    c.deletedAt = std::move(deletedAt);
    return c;
}

// treeId is optional here, though the care log form requires it, so a photo can be written without
// a tree. The dates run capturedAt, createdAt, updatedAt.
LocalPhotosCompanion LocalPhotosCompanion::insert(QString id, QString userId, QString entityJson, QDateTime capturedAt,
                                                  QDateTime createdAt, QDateTime updatedAt, NullableSlot<QString> treeId,
                                                  NullableSlot<qint64> userSeq, NullableSlot<QDateTime> deletedAt)
{
    LocalPhotosCompanion c;
    c.id = std::move(id);
    c.userId = std::move(userId);
    c.treeId = std::move(treeId);
    c.entityJson = std::move(entityJson);
    c.userSeq = userSeq;
    c.capturedAt = std::move(capturedAt);
    c.createdAt = std::move(createdAt);
    c.updatedAt = std::move(updatedAt);
    c.deletedAt = std::move(deletedAt);
    return c;
}

// Only position separates the four leading strings; swapping tableKey and id compiles and stores
// each in the other's column.
LocalGenericRowsCompanion LocalGenericRowsCompanion::insert(QString tableKey, QString id, QString userId, QString entityJson,
                                                            QDateTime createdAt, NullableSlot<qint64> userSeq,
                                                            NullableSlot<QDateTime> deletedAt)
{
    LocalGenericRowsCompanion c;
    c.tableKey = std::move(tableKey);
    c.id = std::move(id);
    c.userId = std::move(userId);
    c.entityJson = std::move(entityJson);
    c.userSeq = userSeq;
    c.createdAt = std::move(createdAt);
    c.deletedAt = std::move(deletedAt);
    return c;
}

// All three arguments are required, and the rowid slot stays absent.
LocalDictionaryRowsCompanion LocalDictionaryRowsCompanion::insert(QString tableKey, QString id, QString entityJson)
{
    LocalDictionaryRowsCompanion c;
    c.tableKey = std::move(tableKey);
    c.id = std::move(id);
    c.entityJson = std::move(entityJson);
    return c;
}

// Leaving version out lets the column default apply on insert, whereas passing 0 makes the slot
// present and writes 0.
LocalDictionaryVersionsCompanion LocalDictionaryVersionsCompanion::insert(QString tableKey, ColumnSlot<qint64> version)
{
    LocalDictionaryVersionsCompanion c;
    c.tableKey = std::move(tableKey);
    c.version = version;
    return c;
}

// With "u1" and "trees" alone, toString() shows "cursor: absent" and values() omits the cursor;
// with 42 added, both carry it.
SyncCursorsCompanion SyncCursorsCompanion::insert(QString userId, QString tableKey, ColumnSlot<qint64> cursor)
{
    SyncCursorsCompanion c;
    c.userId = std::move(userId);
    c.tableKey = std::move(tableKey);
    c.cursor = cursor;
    return c;
}

// val is a plain string, so this form cannot write a null; an empty val still makes the slot
// present.
SyncKvCompanion SyncKvCompanion::insert(QString userId, QString key, QString val)
{
    SyncKvCompanion c;
    c.userId = std::move(userId);
    c.key = std::move(key);
    c.val = std::move(val);
    return c;
}

PendingOpsCompanion PendingOpsCompanion::insert(QString userId, QString kind, QString rowId, QString payloadJson, QDateTime queuedAt,
                                                ColumnSlot<qint64> id, ColumnSlot<qint64> attempts)
{
    PendingOpsCompanion c;
    // Left absent for a new operation, so that SQLite assigns the id; a given id is written as it
    // is.
    c.id = id;
    c.userId = std::move(userId);
    c.kind = std::move(kind);
    c.rowId = std::move(rowId);
    c.payloadJson = std::move(payloadJson);
    c.queuedAt = std::move(queuedAt);
    c.attempts = attempts;
    return c;
}

} // namespace tallisk
