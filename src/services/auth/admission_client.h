#pragma once

#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// What the account admission needs of the backend's authentication client: the current
// session's user, signing out, and the stream of authentication changes.
class AdmissionClient : public QObject {
    Q_OBJECT
public:
    enum class AuthEvent { signedIn, initialSession, tokenRefreshed, signedOut, userUpdated };

    using QObject::QObject;
    virtual std::optional<QString> currentUserId() const = 0;
    virtual Task<void> signOut() = 0;

Q_SIGNALS:
    // userInitiated: a sign-out the user asked for (not an expired or missing session).
    void authStateChanged(tallisk::AdmissionClient::AuthEvent event, bool userInitiated);
};

} // namespace tallisk
