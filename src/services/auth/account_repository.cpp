#include "services/auth/account_repository.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "services/auth/last_login_account_store.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_storage.h"
#include "services/auth/account_exceptions.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>

namespace tallisk {

namespace {
const char* const kAvatarMarker = "/object/public/avatars/";
constexpr int kPasswordTimeoutMs = 30000;
} // namespace

AccountRepository::AccountRepository(BackendClient* client, LastLoginAccountStore* lastLogin)
    : client_(client), lastLogin_(lastLogin)
{
}

QString AccountRepository::requireUid() const
{
    const auto& s = client_->auth().session();
    if (!s || s->userId().isEmpty())
        throw std::logic_error("Not signed in.");
    return s->userId();
}

Task<void> AccountRepository::runProfileUpdate(QString uid, QByteArray columnsJson)
{
    co_await client_->from(QStringLiteral("profiles")).update(parseJson(columnsJson)).eq(QStringLiteral("id"), uid.toStdString()).execute();
}

Task<void> AccountRepository::updateDisplayName(std::optional<QString> name)
{
    const QString uid = requireUid();
    std::optional<QString> normalized;
    if (name && !name->trimmed().isEmpty())
        normalized = name->trimmed();
    if (normalized && (normalized->size() == 0 || normalized->size() > 30))
        throw DisplayNameInvalidException(I(QStringLiteral("The nickname must be 1-30 characters long.")));
    Json columns = Json::object();
    columns["display_name"] = normalized ? Json(normalized->toStdString()) : Json(nullptr);
    co_await runProfileUpdate(uid, toJsonBytes(columns));
}

Task<void> AccountRepository::updateAvatarUrl(QString url)
{
    const QString uid = requireUid();
    Json columns = Json::object();
    columns["avatar_url"] = url.toStdString();
    co_await runProfileUpdate(uid, toJsonBytes(columns));
}

QString AccountRepository::normalizeExt(const QString& filePath)
{
    QString ext = QFileInfo(filePath).suffix();
    if (ext.isEmpty())
        return QStringLiteral(".jpg");
    if (!ext.startsWith(QLatin1Char('.')))
        ext.prepend(QLatin1Char('.'));
    return ext.toLower();
}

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

std::optional<QString> AccountRepository::objectPathFromPublicUrl(const QString& url)
{
    const int at = url.indexOf(QLatin1String(kAvatarMarker));
    if (at < 0)
        return std::nullopt;
    return url.mid(at + int(qstrlen(kAvatarMarker)));
}

Task<QString> AccountRepository::uploadAvatarFromFile(QString filePath)
{
    const QString uid = requireUid();
    const QString ext = normalizeExt(filePath);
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
    if (newPassword.toUcs4().size() < 8)
        throw ChangePasswordException(I(QStringLiteral("The new password needs at least 8 characters.")), false);
    if (newPassword == currentPassword)
        throw ChangePasswordException(I(QStringLiteral("The new password cannot be the same as the current one.")), false);
    const QString networkUnknown = I(QStringLiteral("The network connection dropped, so the change is not confirmed yet. Please sign in again later to check before trying again."));
    try {
        Json attributes = Json::object();
        attributes["password"] = newPassword.toStdString();
        auto update = [&] { return client_->auth().updateUser(attributes, currentPassword); };
        co_await withTimeoutOrThrow(update, kPasswordTimeoutMs);
    } catch (const TimeoutError&) {
        throw ChangePasswordException(I(QStringLiteral("The request timed out, so the change is not confirmed yet. Please sign in again later to check before trying again.")), true);
    } catch (const BackendError& e) {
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
    const QString normalized = name.trimmed().toLower();
    if (normalized.isEmpty() || !rule.match(normalized).hasMatch())
        throw UsernameInvalidException();
    try {
        Json columns = Json::object();
        columns["username"] = normalized.toStdString();
        co_await runProfileUpdate(uid, toJsonBytes(columns));
    } catch (const BackendError& e) {
        if (e.kind != BackendError::Kind::Rest)
            throw;
        if (e.code == QLatin1String("23505"))
            throw UsernameTakenException();
        if (e.code == QLatin1String("23514"))
            throw UsernameInvalidException();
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
        if (r.status != 200)
            throw DeleteAccountException();
    } catch (const BackendError& e) {
        if (e.kind == BackendError::Kind::Function)
            throw DeleteAccountException();
        throw;
    }
    co_await signOut();
    if (lastLogin_)
        lastLogin_->clear();
}

} // namespace tallisk
