/*
 * Converts between SQLite rows and the typed records of the local sync tables. Reading goes
 * through the fromRow functions, which fetch columns by name and throw when a required one is
 * NULL; writing goes through values(), which builds a LocalRowValues that validateRowValues can
 * check against a table description. Column names are repeated here as string literals, so
 * renaming a column means changing the schema, the reader and the writer together. Times cross
 * this boundary as whole seconds since the epoch.
 */
#include "services/sync/local_db_rows.h"

#include "services/sync/local_db_schema.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {

// A NULL in a required column stops the decoding with an exception that names the column, so a
// damaged row never becomes a record with a silently empty field. An empty string is not NULL and
// passes.
QString need(const SqlRow& r, const char* column)
{
    const QString name = QString::fromLatin1(column);
    if (r.isNull(name))
        throw std::runtime_error(QStringLiteral("column %1 is NULL in a row that requires it").arg(name).toStdString());
    return r.text(name);
}

// Zero is a valid value here; only NULL throws, so a counter at 0 is not confused with a missing
// one.
qint64 needInt(const SqlRow& r, const char* column)
{
    const QString name = QString::fromLatin1(column);
    if (r.isNull(name))
        throw std::runtime_error(QStringLiteral("column %1 is NULL in a row that requires it").arg(name).toStdString());
    return r.integer(name);
}

QDateTime needTime(const SqlRow& r, const char* column) { return timeFromSql(needInt(r, column)); }

std::optional<QDateTime> optTime(const SqlRow& r, const char* column)
{
    const auto v = r.optInteger(QString::fromLatin1(column));
    // NULL stays nullopt instead of turning into second 0. Otherwise a live row whose deleted_at
    // is NULL would read as deleted in 1970.
    return v ? std::optional<QDateTime>(timeFromSql(*v)) : std::nullopt;
}

std::optional<QString> optText(const SqlRow& r, const char* column) { return r.optText(QString::fromLatin1(column)); }
std::optional<qint64> optInt(const SqlRow& r, const char* column) { return r.optInteger(QString::fromLatin1(column)); }

// Writes an optional field only when it has a value.
template <typename T>
void setOpt(LocalRowValues& v, const char* column, const std::optional<T>& value)
{
    if (!value)
        return;
    // Time columns hold integer seconds, so a QDateTime has to go through sqlTime; the other types
    // are handed to sqlOpt as they are.
    if constexpr (std::is_same_v<T, QDateTime>)
        v.set(QString::fromLatin1(column), sqlTime(*value));
    else
        v.set(QString::fromLatin1(column), sqlOpt(value));
}

LocalRowValues& put(LocalRowValues& v, const char* column, SqlValue value) { return v.set(QString::fromLatin1(column), std::move(value)); }

} // namespace

LocalRowValues& LocalRowValues::set(const QString& column, SqlValue value)
{
    // Setting a column twice replaces the first value in place, so a name occurs once and keeps
    // its original position. The search is linear, which suits the dozen or so columns of a row.
    for (auto& [name, existing] : values_) {
        if (name == column) {
            existing = std::move(value);
            return *this;
        }
    }
    values_.emplace_back(column, std::move(value));
    return *this;
}

// A column set to null counts as present, because get returns a pointer to the stored null and not
// nullptr.
bool LocalRowValues::has(const QString& column) const { return get(column) != nullptr; }

// The pointer refers into the vector, so a later set that adds a column may leave it dangling; use
// it before changing the set.
const SqlValue* LocalRowValues::get(const QString& column) const
{
    for (const auto& [name, value] : values_)
        if (name == column)
            return &value;
    return nullptr;
}

// Collects the problems of the whole value set before throwing, so one exception reports them
// together. An empty set passes for an update, while for an insert it fails on each required
// column.
void validateRowValues(const LocalTable& table, const LocalRowValues& values, bool forInsert)
{
    QStringList problems;
    for (const auto& [name, value] : values.values()) {
        const LocalColumn* c = table.column(name);
        if (!c)
            problems << QStringLiteral("%1: no such column").arg(name);
        else if (!c->nullable && std::holds_alternative<std::nullptr_t>(value))
            problems << QStringLiteral("%1: must not be null").arg(name);
        else if (c->kind == LocalColumnKind::boolean && !std::holds_alternative<std::nullptr_t>(value)) {
            // A boolean must be held as the integer 0 or 1; the text "1" or the integer 2 is
            // reported. A null reaches neither this test nor the message, since nullability was
            // settled in the branch above.
            const qint64* b = std::get_if<qint64>(&value);
            if (!b || (*b != 0 && *b != 1))
                problems << QStringLiteral("%1: must be 0 or 1").arg(name);
        }
    }
    // Only an insert needs the required columns, as an update may touch a single one. A NOT NULL
    // column with a default is not required: leaving out line_count gives 0, but setting it to
    // null is still refused above.
    if (forInsert)
        for (const LocalColumn& c : table.columns)
            if (c.required && !values.has(c.name))
                problems << QStringLiteral("%1: required").arg(c.name);
    if (!problems.isEmpty())
        throw LocalRowValidationError(
            QStringLiteral("invalid values for %1: %2").arg(table.name, problems.join(QStringLiteral("; "))).toStdString());
}

// Integer division cuts toward zero: 1700000000789 ms is stored as 1700000000, and a time before
// the epoch such as -1500 ms as -1. A record with milliseconds therefore does not compare equal to
// itself after a round trip.
SqlValue sqlTime(const QDateTime& t) { return qint64(t.toMSecsSinceEpoch() / 1000); }
SqlValue sqlOptTime(const std::optional<QDateTime>& t) { return t ? sqlTime(*t) : sqlNull(); }
// The result is in local time, but it is the same instant whatever the time zone, and QDateTime
// compares instants.
QDateTime timeFromSql(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime(); }

PendingOp PendingOp::fromRow(const SqlRow& r)
{
    // The braces fill the members by position, so this list must follow the declaration order of
    // the struct. Swapping two QString members there would still compile and would mix up the
    // data.
    return {needInt(r, "id"), need(r, "user_id"), need(r, "kind"), need(r, "row_id"), need(r, "payload_json"),
            needTime(r, "queued_at"), needInt(r, "attempts")};
}

LocalGenericRow LocalGenericRow::fromRow(const SqlRow& r)
{
    // Elements of a braced list are evaluated left to right, so with several bad columns the
    // exception names the first one in this order.
    return {need(r, "table_key"), need(r, "id"), need(r, "user_id"), need(r, "entity_json"), optInt(r, "user_seq"),
            needTime(r, "created_at"), optTime(r, "deleted_at")};
}

LocalRowValues LocalGenericRow::values() const
{
    LocalRowValues v;
    put(v, "table_key", tableKey);
    put(v, "id", id);
    put(v, "user_id", userId);
    put(v, "entity_json", entityJson);
    // Leaves user_seq out of the set when the row has no number yet, so an insert stores the
    // column's NULL default.
    setOpt(v, "user_seq", userSeq);
    put(v, "created_at", sqlTime(createdAt));
    setOpt(v, "deleted_at", deletedAt);
    return v;
}

LocalTree LocalTree::fromRow(const SqlRow& r)
{
    // updated_at comes before created_at here, as in the struct; both are QDateTime, so the
    // compiler would not notice a swap.
    return {need(r, "id"), need(r, "user_id"), need(r, "entity_json"), optInt(r, "user_seq"), needTime(r, "updated_at"),
            needTime(r, "created_at"), optTime(r, "deleted_at")};
}

LocalRowValues LocalTree::values() const
{
    LocalRowValues v;
    put(v, "id", id);
    put(v, "user_id", userId);
    put(v, "entity_json", entityJson);
    setOpt(v, "user_seq", userSeq);
    put(v, "updated_at", sqlTime(updatedAt));
    put(v, "created_at", sqlTime(createdAt));
    setOpt(v, "deleted_at", deletedAt);
    return v;
}

LocalCareLog LocalCareLog::fromRow(const SqlRow& r)
{
    return {need(r, "id"), need(r, "tree_id"), need(r, "user_id"), need(r, "entity_json"), optInt(r, "user_seq"),
            needTime(r, "performed_at"), needTime(r, "created_at"), optTime(r, "deleted_at")};
}

LocalRowValues LocalCareLog::values() const
{
    LocalRowValues v;
    put(v, "id", id);
    put(v, "tree_id", treeId);
    put(v, "user_id", userId);
    put(v, "entity_json", entityJson);
    setOpt(v, "user_seq", userSeq);
    put(v, "performed_at", sqlTime(performedAt));
    put(v, "created_at", sqlTime(createdAt));
    setOpt(v, "deleted_at", deletedAt);
    return v;
}

LocalPhoto LocalPhoto::fromRow(const SqlRow& r)
{
    // tree_id may be NULL, unlike in a care log, so a photo without a tree decodes with an empty
    // optional.
    return {need(r, "id"), need(r, "user_id"), optText(r, "tree_id"), need(r, "entity_json"), optInt(r, "user_seq"),
            needTime(r, "captured_at"), needTime(r, "created_at"), needTime(r, "updated_at"), optTime(r, "deleted_at")};
}

LocalRowValues LocalPhoto::values() const
{
    LocalRowValues v;
    put(v, "id", id);
    put(v, "user_id", userId);
    setOpt(v, "tree_id", treeId);
    put(v, "entity_json", entityJson);
    setOpt(v, "user_seq", userSeq);
    put(v, "captured_at", sqlTime(capturedAt));
    put(v, "created_at", sqlTime(createdAt));
    put(v, "updated_at", sqlTime(updatedAt));
    setOpt(v, "deleted_at", deletedAt);
    return v;
}

LocalDictionaryRow LocalDictionaryRow::fromRow(const SqlRow& r)
{
    return {need(r, "table_key"), need(r, "id"), need(r, "entity_json")};
}

LocalRowValues LocalDictionaryRow::values() const
{
    LocalRowValues v;
    put(v, "table_key", tableKey);
    put(v, "id", id);
    put(v, "entity_json", entityJson);
    return v;
}

LocalChatSession LocalChatSession::fromRow(const SqlRow& r)
{
    // The flag is stored as an integer, and anything other than 0 reads as deleted.
    return {need(r, "session_id"), need(r, "user_id"), need(r, "device_id"), optText(r, "title"), needInt(r, "line_count"),
            needInt(r, "byte_size"), optText(r, "forked_from"), optText(r, "project_id"), optText(r, "persona_id"),
            optText(r, "model_id"), needTime(r, "mtime"), needInt(r, "deleted") != 0};
}

// Writes each column on every call, with null for an empty optional. An update from this set
// therefore clears a title or project that the record no longer has, whereas the setOpt used by
// the other records would leave the column out.
LocalRowValues LocalChatSession::values() const
{
    LocalRowValues v;
    put(v, "session_id", sessionId);
    put(v, "user_id", userId);
    put(v, "device_id", deviceId);
    // An empty title is stored as NULL; readers derive one from the conversation.
    put(v, "title", title && !title->isEmpty() ? SqlValue(*title) : sqlNull());
    put(v, "line_count", lineCount);
    put(v, "byte_size", byteSize);
    put(v, "forked_from", sqlOpt(forkedFrom));
    put(v, "project_id", sqlOpt(projectId));
    put(v, "persona_id", sqlOpt(personaId));
    put(v, "model_id", sqlOpt(modelId));
    put(v, "mtime", sqlTime(mtime));
    put(v, "deleted", sqlBool(deleted));
    return v;
}

LocalFriendship LocalFriendship::fromRow(const SqlRow& r)
{
    return {need(r, "user_id"), need(r, "friend_id"), need(r, "status"), optText(r, "alias"), optText(r, "profile_username"),
            optText(r, "profile_display_name"), optText(r, "profile_gender"), optText(r, "avatar_url"), need(r, "remark_info"),
            needInt(r, "user_seq"), needTime(r, "mtime")};
}

LocalFriendMessage LocalFriendMessage::fromRow(const SqlRow& r)
{
    // content and payload must be non-NULL but may be empty; the text of payload is not parsed
    // here.
    return {need(r, "id"), need(r, "sender_id"), need(r, "receiver_id"), need(r, "msg_type"), need(r, "content"),
            need(r, "payload"), needInt(r, "user_seq"), needTime(r, "created_at")};
}

LocalRowValues LocalFriendMessage::values() const
{
    LocalRowValues v;
    put(v, "id", id);
    put(v, "sender_id", senderId);
    put(v, "receiver_id", receiverId);
    put(v, "msg_type", msgType);
    put(v, "content", content);
    put(v, "payload", payload);
    put(v, "user_seq", userSeq);
    put(v, "created_at", sqlTime(createdAt));
    return v;
}

} // namespace tallisk
