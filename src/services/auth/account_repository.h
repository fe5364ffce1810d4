#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class BackendClient;
class BackendError;
class LastLoginAccountStore;

// The account operations of the settings pages: profile fields, avatar picture, password,
// username, sign-out and account deletion.
class AccountRepository {
public:
    // lastLogin (optional) is emptied after an account deletion.
    explicit AccountRepository(BackendClient* client, LastLoginAccountStore* lastLogin = nullptr);

    Task<void> updateDisplayName(std::optional<QString> name);
    Task<void> updateAvatarUrl(QString url);
    Task<QString> uploadAvatarFromFile(QString filePath);
    Task<void> deleteAvatarByUrl(QString publicUrl);
    Task<void> changePassword(QString currentPassword, QString newPassword);
    Task<void> updateUsername(QString name);
    Task<void> signOut();
    Task<void> deleteAccount();

    static QString normalizeExt(const QString& filePath);
    static QString contentTypeFor(const QString& ext);
    static std::optional<QString> objectPathFromPublicUrl(const QString& url);
    static QString passwordChangeErrorMessage(const QString& code, const QString& message);

private:
    QString requireUid() const;
    Task<void> runProfileUpdate(QString uid, QByteArray columnsJson);

    BackendClient* client_;
    LastLoginAccountStore* lastLogin_;
};

} // namespace tallisk
