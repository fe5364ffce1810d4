/*
 * Carries out changes to the signed-in user's account: profile columns, avatar files, password,
 * username, sign-out and deletion. The display name and avatar URL take a path through local
 * storage: writeProfileColumn keeps the change first, then sendPendingProfile merges what is
 * waiting with the server's row and removes what was settled. The kept JSON has one entry per
 * changed column, plus "known", the values last seen on or written to the server. Username and
 * password changes go straight to the server, and their errors are translated into account
 * exceptions.
 */
#include "services/auth/account_repository.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "services/auth/last_login_account_store.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_storage.h"
#include "services/auth/account_exceptions.h"
#include "services/sync/push_refusal.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/i18n/i18n.h"

#include "utils/files/atomic_file.h"
#include "utils/files/regular_file.h"
#include "utils/network_error.h"
#include "utils/time.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>

namespace tallisk {

namespace {
constexpr qint64 kPendingProfileMaxBytes = 1024 * 1024;
// Each attempt costs one read of the row and at most one conditional update.
constexpr int kProfileSendAttempts = 5;
const char* const kAvatarMarker = "/object/public/avatars/";
constexpr int kPasswordTimeoutMs = 30000;
} // namespace

AccountRepository::AccountRepository(BackendClient* client, LastLoginAccountStore* lastLogin, Options options)
    : client_(client), lastLogin_(lastLogin), options_(std::move(options))
{
}

// Returns a copy, so a coroutine goes on with the user it started for even if the session changes
// while it is suspended.
QString AccountRepository::requireUid() const
{
    const auto& s = client_->auth().session();
    if (!s || s->userId().isEmpty())
        throw std::logic_error("Not signed in.");
    return s->userId();
}

// Writes without the pending store: a failure reaches the caller and nothing is kept for a later
// send.
Task<void> AccountRepository::runProfileUpdate(QString uid, QByteArray columnsJson)
{
    co_await client_->from(QStringLiteral("profiles")).update(parseJson(columnsJson)).eq(QStringLiteral("id"), uid.toStdString()).execute();
}

qint64 AccountRepository::nowMs() const { return options_.nowMs ? options_.nowMs() : QDateTime::currentMSecsSinceEpoch(); }

// A failed read, malformed JSON or a value that is not an object all count as nothing pending, so
// callers get an object to work on whenever a file is used.
Json AccountRepository::readPending() const
{
    if (options_.pendingPath.isEmpty())
        return memoryPending_;
    const RegularFileRead read = readOwnRegularFile(options_.pendingPath, kPendingProfileMaxBytes);
    if (!read.ok())
        return Json::object();
    std::optional<Json> file = tryParseJson(read.bytes);
    return file && file->is_object() ? std::move(*file) : Json::object();
}

void AccountRepository::keepPending(const Json& pending) const
{
    if (options_.pendingPath.isEmpty()) {
        memoryPending_ = pending;
        return;
    }
    const AtomicWriteResult written = writeFileAtomically(options_.pendingPath, toJsonBytes(pending), {.createParents = true, .secret = true, .durable = false});
    // Thrown so that a change which could not be stored does not pass for a waiting one;
    // writeProfileColumn then stops before sending.
    if (!written.ok)
        throw Error(ErrorKind::file, QStringLiteral("The profile change could not be kept on this device: ") + written.error);
}

// Gives the values the user has set but the server has not yet settled, to be laid over the
// profile. For example {"display_name": {"user_id": "u1", "value": "Bea"}} yields {"display_name":
// "Bea"} for u1 and an empty object for another user. It accepts a missing client or session, in
// which case the id compared is empty.
Json AccountRepository::pendingProfileColumns() const
{
    Json out = Json::object();
    const QString uid = client_ && client_->auth().session() ? client_->auth().session()->userId() : QString();
    const Json pending = readPending();
    for (const auto& [column, change] : pending.items())
        if (column != "known" && change.is_object() && change.value("user_id", std::string()) == uid.toStdString() && change.contains("value"))
            out[column] = change["value"];
    return out;
}

Task<void> AccountRepository::writeProfileColumn(QString uid, const char* column, Json value)
{
    Json pending = readPending();
    // A copy, because pending[column] on the next line may insert an entry and so move what a
    // reference would point to.
    const Json known = pending.value("known", Json::object());
    Json& change = pending[column];
    // Made on the version last read here; an earlier change still waiting keeps its own.
    std::optional<Json> was;
    // Suppose the server holds "Ann" and the user picks "Bea" and then "Cleo" while offline: the
    // second change keeps "was" as "Ann", the value the server still has, not "Bea", which it
    // never received.
    if (change.is_object() && change.value("user_id", std::string()) == uid.toStdString() && change.contains("was"))
        was = change["was"];
    else if (known.value("user_id", std::string()) == uid.toStdString() && known.contains(column))
        was = known[column];
    change = Json{{"user_id", uid.toStdString()}, {"value", std::move(value)}, {"made_at_ms", nowMs()}};
    // Without a known value "was" is left out, and sendPendingProfile then treats the column as
    // changed elsewhere and lets the times decide.
    if (was)
        change["was"] = *was;
    // Kept before anything is sent, so the change survives a send that fails or is cancelled.
    keepPending(pending);
    try {
        auto sending = sendPendingProfile();
        co_await std::move(sending);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        // Out of reach for now: the change waits. Refused for what it is: not kept to be
        // refused again, and the caller is told.
        if (!isTransientPushError(e)) {
            // Read again because the store may have changed during the send; changes to other
            // columns made meanwhile are preserved.
            Json now = readPending();
            now.erase(column);
            keepPending(now);
            throw;
        }
    }
}

// Sends the user's waiting changes as one update, guarded by the row's updated_at. Each attempt
// starts over from the store and the current row, so a lost race is decided on fresh values.
// Entries of other users are left where they are.
Task<void> AccountRepository::sendPendingProfile()
{
    const QString uid = requireUid();
    for (int attempt = 0; attempt < kProfileSendAttempts; ++attempt) {
        const Json pending = readPending();
        Json mine = Json::object();
        for (const auto& [column, change] : pending.items())
            if (column != "known" && change.is_object() && change.value("user_id", std::string()) == uid.toStdString() && change.contains("value"))
                mine[column] = change;
        if (mine.empty())
            co_return;
        BackendQuery read = client_->from(QStringLiteral("profiles"));
        read.select(QStringLiteral("display_name,avatar_url,updated_at")).eq(QStringLiteral("id"), uid.toStdString()).maybeSingle();
        const Json row = co_await read.execute();
        // The server's own text is kept for the equality filter below, which has to match exactly;
        // the parsed time serves the comparisons.
        const std::optional<QString> version = row.is_object() ? jsonOptString(row, "updated_at") : std::nullopt;
        const std::optional<QDateTime> versionTime = version ? parseIsoUtc(*version) : std::nullopt;
        Json values = Json::object();
        QStringList setAside;
        for (const auto& [column, change] : mine.items()) {
            const Json stored = row.is_object() ? row.value(column, Json()) : Json();
            // Another device changed this column since the version this change was made on, and
            // did so later: its value stays.
            const bool changedElsewhere = !change.contains("was") || stored != change["was"];
            const bool later = versionTime && versionTime->toMSecsSinceEpoch() > change.value("made_at_ms", qint64(0));
            // Take "was" as "Ann" and a change to "Bea" made at 1000. If the row says "Cleo" with
            // time 2000, "Bea" is set aside; with time 500, "Bea" is sent. If the row still says
            // "Ann", "Bea" is sent whatever the time.
            if (stored != change["value"] && changedElsewhere && later)
                setAside << QString::fromStdString(column);
            else
                values[column] = change["value"];
        }
        Json written = Json::array();
        // When each change was set aside there is nothing to write, but the store is still cleaned
        // up below.
        if (!values.empty()) {
            // Dated so that a device deciding later sees which change came last; never before
            // the version it goes over, so the next one differs from it.
            QDateTime at = QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC);
            // If this device's clock says 12:00:00.000 and the row is dated 12:00:05.000, the
            // update is dated 12:00:05.001.
            if (versionTime && at <= *versionTime)
                at = versionTime->addMSecs(1);
            values["updated_at"] = isoUtc(at).toStdString();
            BackendQuery q = client_->from(QStringLiteral("profiles"));
            q.update(values).eq(QStringLiteral("id"), uid.toStdString());
            // Makes the update match only the version the decision was based on. A row without a
            // readable version is updated by id alone.
            if (version)
                q.eq(QStringLiteral("updated_at"), version->toStdString());
            // Asks for the updated rows back; an empty array is how a lost race shows.
            q.select(QStringLiteral("id"));
            written = co_await q.execute();
            if (!written.is_array() || written.empty())
                continue; // the row changed in between: decided again over it
        }
        // What was sent or gave way leaves; a change made meanwhile stays for the next send.
        Json left = readPending();
        // The new baseline for later changes: the row as read, overlaid with the values just sent.
        // A column that gave way keeps the server's value here.
        Json known{{"user_id", uid.toStdString()}};
        for (const char* column : {"display_name", "avatar_url"})
            known[column] = row.is_object() ? row.value(column, Json()) : Json();
        for (const auto& [column, change] : mine.items()) {
            if (values.contains(column) && column != "updated_at")
                known[column] = values[column];
            // Compares the whole entry, including made_at_ms, so a newer change with the same text
            // but another time is still kept.
            if (left.contains(column) && left[column] == change)
                left.erase(column);
        }
        left["known"] = std::move(known);
        keepPending(left);
        // Called after the store is updated, so a handler that asks for the pending columns no
        // longer finds the ones that gave way.
        if (!setAside.isEmpty() && options_.onSetAside)
            options_.onSetAside(setAside);
        co_return;
    }
    // Reached when each attempt found the row changed between its read and its update; the entries
    // are still in the store at this point.
    throw Error(ErrorKind::network, QStringLiteral("The profile kept changing on the server while it was saved"), QStringLiteral("profile_conflict"));
}

Task<void> AccountRepository::updateDisplayName(std::optional<QString> name)
{
    const QString uid = requireUid();
    std::optional<QString> normalized;
    // A missing name or one made of spaces becomes JSON null, which clears the nickname; "  Ann "
    // is stored as "Ann".
    if (name && !name->trimmed().isEmpty())
        normalized = name->trimmed();
    // size() counts UTF-16 units, so an emoji outside the basic plane takes two of the 30.
    if (normalized && (normalized->size() == 0 || normalized->size() > 30))
        throw DisplayNameInvalidException(I(QStringLiteral("The nickname must be 1-30 characters long.")));
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    Json value = normalized ? Json(normalized->toStdString()) : Json(nullptr);
    auto writing = writeProfileColumn(uid, "display_name", std::move(value));
    co_await std::move(writing);
}

// Takes the same kept-then-sent path as the nickname, so the new picture can show in
// pendingProfileColumns before the server has it.
Task<void> AccountRepository::updateAvatarUrl(QString url)
{
    const QString uid = requireUid();
    Json value(url.toStdString());
    auto writing = writeProfileColumn(uid, "avatar_url", std::move(value));
    co_await std::move(writing);
}

// Gives a lower-case extension with its dot: "photo.PNG" becomes ".png", "a.tar.gz" becomes ".gz",
// and a name without a suffix counts as ".jpg".
QString AccountRepository::normalizeExt(const QString& filePath)
{
    QString ext = QFileInfo(filePath).suffix();
    if (ext.isEmpty())
        return QStringLiteral(".jpg");
    if (!ext.startsWith(QLatin1Char('.')))
        ext.prepend(QLatin1Char('.'));
    return ext.toLower();
}

// Judges by the extension alone, without looking at the bytes, and expects the leading dot that
// normalizeExt adds.
QString AccountRepository::contentTypeFor(const QString& ext)
{
    const QString e = ext.toLower();
    if (e == QLatin1String(".jpg") || e == QLatin1String(".jpeg"))
        return QStringLiteral("image/jpeg");
    if (e == QLatin1String(".png"))
        return QStringLiteral("image/png");
    if (e == QLatin1String(".webp"))
        return QStringLiteral("image/webp");
    if (e == QLatin1String(".gif"))
        return QStringLiteral("image/gif");
    if (e == QLatin1String(".heic") || e == QLatin1String(".heif"))
        return QStringLiteral("image/heic");
    return QStringLiteral("application/octet-stream");
}

// Returns what follows the marker: a URL ending in "/object/public/avatars/u1/a.png" gives
// "u1/a.png", the path that remove expects.
std::optional<QString> AccountRepository::objectPathFromPublicUrl(const QString& url)
{
    const int at = url.indexOf(QLatin1String(kAvatarMarker));
    if (at < 0)
        return std::nullopt;
    return url.mid(at + int(qstrlen(kAvatarMarker)));
}

// Stores the file and returns its public URL; the profile is not touched, so the caller still has
// to pass the URL to updateAvatarUrl.
Task<QString> AccountRepository::uploadAvatarFromFile(QString filePath)
{
    const QString uid = requireUid();
    const QString ext = normalizeExt(filePath);
    // A new UUID for each upload gives each picture its own URL, so a cached copy of the old one
    // is not shown in its place.
    const QString path = uid + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + ext;
    QFile f(filePath);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("cannot read ") + filePath, QStringLiteral("avatar_read"));
    StorageUploadOptions options;
    options.contentType = contentTypeFor(ext);
    options.cacheControl = QStringLiteral("3600");
    options.upsert = false;
    BackendBucket bucket = client_->storage(QStringLiteral("avatars"));
    co_await bucket.upload(path, f.readAll(), options);
    co_return bucket.publicUrl(path);
}

Task<void> AccountRepository::deleteAvatarByUrl(QString publicUrl)
{
    auto path = objectPathFromPublicUrl(publicUrl);
    // A URL without the marker is not a file of this bucket, and no request is made for it.
    if (!path)
        co_return;
    try {
        QStringList paths;
        paths << *path;
        co_await client_->storage(QStringLiteral("avatars")).remove(paths);
    } catch (...) {
        // Removing an old picture is best effort.
    }
}

// Codes and message text are compared in lower case. The order matters: a weak_password code wins
// whatever the message says, and the "same password" text is tested before the wording about the
// current password. Anything unmatched gets the general failure text.
QString AccountRepository::passwordChangeErrorMessage(const QString& rawCode, const QString& rawMessage)
{
    const QString code = rawCode.toLower();
    const QString text = rawMessage.toLower();
    if (code == QLatin1String("weak_password"))
        return I(QStringLiteral("The new password does not meet the account's security requirements; please choose a stronger one."));
    if (code == QLatin1String("same_password") || text.contains(QLatin1String("same password")))
        return I(QStringLiteral("The new password cannot be the same as the current one."));
    if (code == QLatin1String("invalid_credentials") || code == QLatin1String("reauthentication_needed") || code == QLatin1String("reauthentication_not_valid")
        || text.contains(QLatin1String("current_password")) || text.contains(QLatin1String("current password")) || text.contains(QLatin1String("reauthentication")))
        return I(QStringLiteral("The current password could not be verified. Check it and try again."));
    if (code == QLatin1String("too_many_requests") || code == QLatin1String("over_email_send_rate_limit"))
        return I(QStringLiteral("Too many attempts. Please try again later."));
    return I(QStringLiteral("Updating the password failed. Please try again later."));
}

Task<void> AccountRepository::changePassword(QString currentPassword, QString newPassword)
{
    if (currentPassword.isEmpty())
        throw ChangePasswordException(I(QStringLiteral("Enter the current password.")), false);
    if (newPassword.isEmpty())
        throw ChangePasswordException(I(QStringLiteral("Enter the new password.")), false);
    // Counted in code points: four emoji are eight UTF-16 units but only four characters here, so
    // they are refused.
    if (newPassword.toUcs4().size() < 8)
        throw ChangePasswordException(I(QStringLiteral("The new password needs at least 8 characters.")), false);
    if (newPassword == currentPassword)
        throw ChangePasswordException(I(QStringLiteral("The new password cannot be the same as the current one.")), false);
    const QString networkUnknown = I(QStringLiteral("The network connection dropped, so the change is not confirmed yet. Please sign in again later to check before trying again."));
    try {
        Json attributes = Json::object();
        attributes["password"] = newPassword.toStdString();
        auto update = [&] { return client_->auth().updateUser(attributes, currentPassword); };
        // Running out of time says nothing about whether the server applied the change, hence the
        // separate handler that reports the outcome as unknown.
        co_await withTimeoutOrThrow(update, kPasswordTimeoutMs);
    } catch (const TimeoutError&) {
        throw ChangePasswordException(I(QStringLiteral("The request timed out, so the change is not confirmed yet. Please sign in again later to check before trying again.")), true);
    } catch (const BackendError& e) {
        // The flag is false where the request was refused or no session was there to make it, and
        // true where the reply was lost or unclear.
        switch (e.kind) {
        case BackendError::Kind::AuthWeakPassword:
        case BackendError::Kind::AuthApi:
            throw ChangePasswordException(passwordChangeErrorMessage(e.code, e.message), false);
        case BackendError::Kind::AuthUnknown:
            throw ChangePasswordException(I(QStringLiteral("The service cannot confirm the change right now. Please sign in again later to check before trying again.")), true);
        case BackendError::Kind::AuthSessionMissing:
            throw ChangePasswordException(I(QStringLiteral("The sign-in has expired; please sign in again before changing the password.")), false);
        case BackendError::Kind::Network:
            throw ChangePasswordException(networkUnknown, true);
        default:
            throw ChangePasswordException(networkUnknown, true);
        }
    } catch (const ChangePasswordException&) {
        throw;
    } catch (const std::exception&) {
        throw ChangePasswordException(networkUnknown, true);
    }
}

Task<void> AccountRepository::updateUsername(QString name)
{
    const QString uid = requireUid();
    static const QRegularExpression rule(QStringLiteral("^[a-z0-9_]{3,30}$"));
    // Normalized before the check, so " Ann_1 " is accepted and sent as "ann_1", while "an" and
    // "ann-1" fail the pattern.
    const QString normalized = name.trimmed().toLower();
    if (normalized.isEmpty() || !rule.match(normalized).hasMatch())
        throw UsernameInvalidException();
    try {
        Json columns = Json::object();
        columns["username"] = normalized.toStdString();
        co_await runProfileUpdate(uid, toJsonBytes(columns));
    } catch (const BackendError& e) {
        // Errors of other kinds, such as a lost connection, pass unchanged so the caller can tell
        // them from a refused name.
        if (e.kind != BackendError::Kind::Rest)
            throw;
        // SQLSTATE for a unique violation: whether a name is free is decided by the database
        // during the update, not by an earlier lookup.
        if (e.code == QLatin1String("23505"))
            throw UsernameTakenException();
        if (e.code == QLatin1String("23514"))
            throw UsernameInvalidException();
        // This code is less specific than the two above, so the message has to name the reason as
        // well.
        if (e.code == QLatin1String("22023") && e.message.toLower().contains(QLatin1String("username_change_too_soon")))
            throw UsernameChangeTooSoonException();
        throw;
    }
}

Task<void> AccountRepository::signOut()
{
    co_await client_->auth().signOut(SignOutReason::UserInitiated);
}

Task<void> AccountRepository::deleteAccount()
{
    try {
        FunctionResponse r = co_await client_->invoke(QStringLiteral("delete-account"));
        // Not a BackendError, so it leaves past the handler below; that handler gives the same
        // exception when the function call itself reports the failure.
        if (r.status != 200)
            throw DeleteAccountException();
    } catch (const BackendError& e) {
        if (e.kind == BackendError::Kind::Function)
            throw DeleteAccountException();
        throw;
    }
    // Reached only after a 200 reply, so a failed deletion leaves the session and the remembered
    // login as they were.
    co_await signOut();
    if (lastLogin_)
        lastLogin_->clear();
}

} // namespace tallisk
