#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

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
    struct Options {
        // Where a change of the profile row waits until the backend has it; empty keeps it in
        // memory only.
        QString pendingPath;
        // Now in the backend's clock as far as it is known (ms since the epoch).
        std::function<qint64()> nowMs;
        // Runs with the columns whose change here gave way to a later change made elsewhere.
        std::function<void(QStringList)> onSetAside;
    };

    // lastLogin (optional) is emptied after an account deletion.
    explicit AccountRepository(BackendClient* client, LastLoginAccountStore* lastLogin = nullptr, Options options = {});

    // The profile row's own columns are local-first: the change is kept (on disk) before it is
    // sent, succeeds while the backend is out of reach, and goes with the next send.
    Task<void> updateDisplayName(std::optional<QString> name);
    Task<void> updateAvatarUrl(QString url);
    // The profile columns changed here that the backend does not have yet, by column.
    Json pendingProfileColumns() const;
    // Sends what waits; a change of a column that another device changed later gives way and is
    // told. Throws when the backend cannot be reached (the change keeps waiting).
    Task<void> sendPendingProfile();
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
    // The username is decided by the backend (it must be free), so it is written there at once.
    Task<void> runProfileUpdate(QString uid, QByteArray columnsJson);
    Task<void> writeProfileColumn(QString uid, const char* column, Json value);
    Json readPending() const;
    void keepPending(const Json& pending) const;
    qint64 nowMs() const;

    BackendClient* client_;
    LastLoginAccountStore* lastLogin_;
    Options options_;
    // Kept here too when there is no file.
    mutable Json memoryPending_ = Json::object();
};

} // namespace tallisk
