#pragma once

#include "utils/json.h"

#include <QtCore/QString>

namespace tallisk {

struct BackendSession {
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0;  // seconds since the epoch
    Json user;             // the user record as the service sends it

    QString userId() const { return QString::fromStdString(user.value("id", std::string())); }
    QString email() const { return QString::fromStdString(user.value("email", std::string())); }
    static BackendSession fromJson(const Json& j);
};

enum class AuthEvent { InitialSession, SignedIn, SignedOut, TokenRefreshed, UserUpdated };

// Why a session ended: the user signed out, or the session could not be kept.
enum class SignOutReason { UserInitiated, SessionExpired };

} // namespace tallisk
