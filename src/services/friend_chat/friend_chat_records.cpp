/*
 * Turns JSON rows from the backend into typed friendship, message and profile records. Each
 * fromJson first checks that the row is an object, then reads its fields through small helpers
 * that share one lookup, where an absent key and a null look the same. A field of the wrong type
 * throws FriendRowFormatError, so a caller gets a complete record or none. Client id and gender
 * are the lenient exceptions.
 */
#include "services/friend_chat/friend_chat_records.h"

#include "services/sync/sync_table_sink.h"
#include "utils/time.h"

namespace tallisk {

namespace {

// The static null gives absent keys something to refer to after the return. A found value is a
// reference into row and lives no longer than it does.
const Json& field(const Json& row, const char* key)
{
    static const Json null;
    const auto it = row.find(key);
    return it == row.end() ? null : *it;
}

void requireObject(const Json& row, const char* what)
{
    if (!row.is_object())
        throw FriendRowFormatError(std::string(what) + " row is not an object");
}

// Null and absent are refused, but an empty string passes.
QString requiredText(const Json& row, const char* key)
{
    const Json& v = field(row, key);
    if (!v.is_string())
        throw FriendRowFormatError(std::string("expected text in ") + key + ", got " + v.type_name());
    return QString::fromStdString(v.get<std::string>());
}

// An empty string stays a present, empty value; only null or absent gives nullopt.
std::optional<QString> optionalText(const Json& row, const char* key)
{
    const Json& v = field(row, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string())
        throw FriendRowFormatError(std::string("expected text or null in ") + key + ", got " + v.type_name());
    return QString::fromStdString(v.get<std::string>());
}

QDateTime requiredTime(const Json& row, const char* key)
{
    const QString text = requiredText(row, key);
    const std::optional<QDateTime> t = parseIsoUtc(text);
    if (!t)
        throw FriendRowFormatError(std::string("unparsable time in ") + key + ": " + text.toStdString());
    return *t;
}

// Null or absent is the empty object; anything else must be one.
Json objectOrEmpty(const Json& row, const char* key)
{
    const Json& v = field(row, key);
    if (v.is_null())
        return Json::object();
    if (!v.is_object())
        throw FriendRowFormatError(std::string("expected an object in ") + key + ", got " + v.type_name());
    return v;
}

// Rethrows the sync layer's error as this module's own type, so callers have one exception to
// catch for a bad row.
qint64 sequence(const Json& row)
{
    try {
        return syncAsInt(field(row, "user_seq"));
    } catch (const SyncRowFormatError& e) {
        throw FriendRowFormatError(e.what());
    }
}

// Rows written before client ids, or by other clients, have none; that never fails a row.
std::optional<QString> clientIdOf(const Json& row)
{
    const Json& v = field(row, "client_id");
    if (!v.is_string() || v.get<std::string>().empty())
        return std::nullopt;
    return QString::fromStdString(v.get<std::string>());
}

// Text is kept as it is and other values become their JSON text: the number 1 gives "1" and true
// gives "true".
std::optional<QString> valueText(const Json& v)
{
    if (v.is_null())
        return std::nullopt;
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(v.dump());
}

} // namespace

RemoteFriendshipRow RemoteFriendshipRow::fromJson(const Json& row)
{
    requireObject(row, "friendship");
    // The values are matched to members by position, so this order must follow the struct's
    // declaration; two swapped text fields would still compile.
    return {requiredText(row, "user_id"), requiredText(row, "friend_id"), requiredText(row, "status"), optionalText(row, "alias"),
            objectOrEmpty(row, "remark_info"),  sequence(row),               requiredTime(row, "mtime")};
}

RemoteFriendMessageRow RemoteFriendMessageRow::fromJson(const Json& row)
{
    requireObject(row, "message");
    // Positional as well. Braced values are evaluated left to right, so with several bad fields
    // the error names the first one in this order.
    return {requiredText(row, "id"),
            requiredText(row, "sender_id"),
            requiredText(row, "receiver_id"),
            requiredText(row, "msg_type"),
            optionalText(row, "content").value_or(QString()),
            objectOrEmpty(row, "payload"),
            sequence(row),
            requiredTime(row, "created_at"),
            clientIdOf(row)};
}

RemoteUserRow RemoteUserRow::fromJson(const Json& row)
{
    requireObject(row, "profile");
    RemoteUserRow out;
    out.id = requiredText(row, "id");
    out.username = optionalText(row, "username").value_or(QString());
    out.displayName = optionalText(row, "display_name");
    out.avatarUrl = optionalText(row, "avatar_url");
    out.gender = valueText(field(row, "gender"));
    // Falls back only when gender is null or absent; an empty gender string counts as an answer
    // and sex is not read.
    if (!out.gender)
        out.gender = valueText(field(row, "sex"));
    return out;
}

OutsideText RemoteUserRow::preferredName() const
{
    // A display name of only blanks counts as missing: "  " with username "bo" gives "bo", while "
    // Ann " gives "Ann".
    if (displayName && !displayName->trimmed().isEmpty())
        return OutsideText(displayName->trimmed());
    if (!username.trimmed().isEmpty())
        return OutsideText(username);
    return OutsideText(id);
}

} // namespace tallisk
