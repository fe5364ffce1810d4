/*
 * Reads and writes a user's conversation rows in the cc_chat_sessions table. Each request starts
 * at from() and carries the user's id; writes are built by rowBody(), and whole rows are read
 * through parseRow(), which refuses a row without a usable time or id but keeps one whose body is
 * damaged. The user_seq column ties the calls together: pullSinceSeq() reads what lies above a
 * known value, and pushOver() replaces a row only while it still has the value the caller saw.
 */
#include "services/sync/session_remote_data_source.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_query.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/session_body_codec.h"
#include "utils/error.h"
#include "utils/time.h"

#include <cmath>

namespace tallisk {

namespace {

const QString kSessionsTable = QStringLiteral("cc_chat_sessions");

// A missing key, null and a value of another type all give none, so callers need no type checks of
// their own.
std::optional<QString> optText(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> optInt(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    const double d = it->get<double>();
    // Converting an infinity or NaN to an integer is undefined, so these are turned away before
    // the cast. Finite fractions lose their decimals toward zero: 7.9 gives 7 and -7.9 gives -7.
    if (!std::isfinite(d))
        return std::nullopt;
    return qint64(std::trunc(d));
}

Json nullable(const std::optional<QString>& v)
{
    return v ? Json(v->toStdString()) : Json(nullptr);
}

} // namespace

std::optional<RemoteSessionRow> SessionRemoteDataSource::parseRow(const Json& row)
{
    if (!row.is_object())
        return std::nullopt;
    const auto mtimeText = optText(row, "mtime");
    const auto mtime = mtimeText ? parseIsoUtc(*mtimeText) : std::nullopt;
    if (!mtime)
        return std::nullopt;
    const auto sessionId = optText(row, "session_id");
    // The ids become a file and a folder name: anything else would reach outside the transcripts.
    if (!sessionId || !SessionPaths::isValidSessionId(*sessionId))
        return std::nullopt;
    RemoteSessionRow r;
    r.sessionId = *sessionId;
    r.projectId = optText(row, "project_id");
    // A row may lack a project id, but one that is present and invalid refuses the whole row.
    if (r.projectId && !SessionPaths::isValidProjectId(*r.projectId))
        return std::nullopt;
    r.mtime = *mtime;
    r.deviceId = optText(row, "device_id").value_or(QStringLiteral("unknown"));
    r.title = optText(row, "title");
    // On a const row, operator[] needs the key to exist, hence the contains() check. A missing
    // column is read as null, which decodes to an empty body and not to an unreadable one.
    const auto body = decodeSessionBody(row.contains("body_gz") ? row["body_gz"] : Json(nullptr));
    r.body = body.value_or(QString());
    // A damaged body keeps the row, with empty text and this flag set. Callers have to look at the
    // flag before they take the empty text as the transcript.
    r.bodyUnreadable = !body.has_value();
    r.lineCount = optInt(row, "line_count").value_or(0);
    r.byteSize = optInt(row, "byte_size").value_or(0);
    r.forkedFrom = optText(row, "forked_from");
    const auto del = row.find("deleted");
    // Only a JSON true marks a deletion; 1 or "true" leaves the row alive.
    r.deleted = del != row.end() && del->is_boolean() && del->get<bool>();
    r.userSeq = optInt(row, "user_seq");
    return r;
}

namespace {

// The sequence number is left out of what is written; pushOver() uses it only as a filter. An
// empty title is stored as null, like a missing one.
Json rowBody(const RemoteSessionRow& row, const QString& userId)
{
    const QString title = row.title.value_or(QString());
    return Json{{"user_id", userId.toStdString()},
                {"session_id", row.sessionId.toStdString()},
                {"device_id", row.deviceId.toStdString()},
                {"title", title.isEmpty() ? Json(nullptr) : Json(title.toStdString())},
                {"body_gz", encodeSessionBody(row.body).toStdString()},
                {"line_count", row.lineCount},
                {"byte_size", row.byteSize},
                {"forked_from", nullable(row.forkedFrom)},
                {"project_id", nullable(row.projectId)},
                {"mtime", isoUtc(row.mtime).toStdString()},
                {"deleted", row.deleted}};
}

} // namespace

// Sends the row without comparing sequence numbers. When another device's newer change must not be
// lost, pushOver() is the call to use.
Task<void> SessionRemoteDataSource::upsert(RemoteSessionRow row, QString userId)
{
    BackendQuery q = from();
    q.upsert(rowBody(row, userId));
    co_await q.execute();
}

// Without a seq the caller expects no row yet, so this inserts; with one it updates that version
// only. In both cases false means another write came first, while other failures are thrown.
Task<bool> SessionRemoteDataSource::pushOver(RemoteSessionRow row, QString userId, std::optional<qint64> seq)
{
    Json body = rowBody(row, userId);
    BackendQuery q = from();
    if (!seq) {
        q.insert(body);
        try {
            co_await q.execute();
        } catch (const BackendError& e) {
            // Another device created the row first.
            if (e.status == 409 && e.code == QLatin1String("23505"))
                co_return false;
            // Other errors go on to the caller, so a failed request is not mistaken for a lost
            // race.
            throw;
        }
        co_return true;
    }
    // These two identify the row and serve as filters below, so the update does not write them.
    body.erase("user_id");
    body.erase("session_id");
    // The comparison and the write are one request. If the caller saw 41 and the row has moved on
    // to 42, the filter matches nothing, the returned list is empty and the result is false.
    q.update(body)
        .eq(QStringLiteral("user_id"), userId.toStdString())
        .eq(QStringLiteral("session_id"), row.sessionId.toStdString())
        .eq(QStringLiteral("user_seq"), *seq)
        .select(QStringLiteral("user_seq"));
    const Json rows = co_await q.execute();
    co_return rows.is_array() && !rows.empty();
}

BackendQuery SessionRemoteDataSource::from()
{
    // Reported as a cancellation, so that callers can tell it from an error the backend returned.
    if (!client_)
        throw CancelledError(QStringLiteral("the account's backend client is gone"));
    return client_->from(kSessionsTable);
}

Task<std::vector<RemoteSessionRow>> SessionRemoteDataSource::pullSinceSeq(qint64 seq, QString userId)
{
    BackendQuery q = from();
    q.select().eq(QStringLiteral("user_id"), userId.toStdString()).gt(QStringLiteral("user_seq"), seq).order(QStringLiteral("user_seq"), true);
    const Json rows = co_await q.execute();
    std::vector<RemoteSessionRow> out;
    if (!rows.is_array())
        co_return out;
    // Refused rows are left out without an error, so the result can be shorter than what matched,
    // and its last sequence number lower.
    for (const Json& row : rows)
        if (auto parsed = parseRow(row))
            out.push_back(std::move(*parsed));
    co_return out;
}

// Takes the highest sequence number among the rows whose mtime is not after the given time. With 5
// at 10:00, 8 at 09:00 and 9 at 12:00, asking for 11:00 gives 8. No match gives 0, from which
// pullSinceSeq() reads every row with a positive number.
Task<qint64> SessionRemoteDataSource::seqAtOrBefore(QDateTime time, QString userId)
{
    BackendQuery q = from();
    q.select(QStringLiteral("user_seq"))
        .eq(QStringLiteral("user_id"), userId.toStdString())
        .lte(QStringLiteral("mtime"), isoUtc(time).toStdString())
        .order(QStringLiteral("user_seq"), false)
        .limit(1);
    const Json rows = co_await q.execute();
    if (!rows.is_array() || rows.empty())
        co_return 0;
    co_return optInt(rows[0], "user_seq").value_or(0);
}

Task<std::optional<RemoteSessionVersion>> SessionRemoteDataSource::remoteVersion(QString sessionId, QString userId)
{
    BackendQuery q = from();
    q.select(QStringLiteral("mtime,user_seq"))
        .eq(QStringLiteral("user_id"), userId.toStdString())
        .eq(QStringLiteral("session_id"), sessionId.toStdString())
        .limit(1);
    const Json rows = co_await q.execute();
    if (!rows.is_array() || rows.empty())
        co_return std::nullopt;
    const auto text = optText(rows[0], "mtime");
    const auto mtime = text ? parseIsoUtc(*text) : std::nullopt;
    const auto seq = optInt(rows[0], "user_seq");
    // None is kept for a row that does not exist. Returning it here would make an existing row
    // look absent, and a caller could then try to insert it.
    if (!mtime || !seq)
        throw BackendError(BackendError::Kind::Rest, 200, QStringLiteral("unreadable_row"), QStringLiteral("the conversation's row has no readable time or sequence"));
    co_return RemoteSessionVersion{*mtime, *seq};
}

Task<std::optional<RemoteSessionRow>> SessionRemoteDataSource::fetchRow(QString sessionId, QString userId)
{
    BackendQuery q = from();
    q.select().eq(QStringLiteral("user_id"), userId.toStdString()).eq(QStringLiteral("session_id"), sessionId.toStdString()).limit(1);
    const Json rows = co_await q.execute();
    if (!rows.is_array() || rows.empty())
        co_return std::nullopt;
    // None therefore has two meanings here: there is no such row, or parseRow() refused it.
    co_return parseRow(rows[0]);
}

} // namespace tallisk
