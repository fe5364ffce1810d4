#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace tallisk {

class BackendClient;
class LastLoginAccountStore;

struct LoginChallenge {
    QString status = QStringLiteral("pending");
    std::optional<QString> hashedToken;
    std::optional<QString> deviceName;

    bool isPending() const { return status == QLatin1String("pending"); }
    bool isConfirmed() const { return status == QLatin1String("confirmed"); }
    bool isExpired() const { return status == QLatin1String("expired"); }
};

class LoginChallengeException : public std::runtime_error {
public:
    explicit LoginChallengeException(const QString& message) : std::runtime_error(message.toStdString()), message(message) {}
    QString message;
};

// QR-code sign-in through the backend function "login-challenge".
class LoginChallengeService {
public:
    // lastLogin (optional) remembers the e-mail of a successful exchange.
    explicit LoginChallengeService(BackendClient* client, LastLoginAccountStore* lastLogin = nullptr);

    Task<QString> createChallenge(QString deviceName);
    Task<LoginChallenge> getChallenge(QString challengeId);
    Task<void> confirmChallenge(QString challengeId);
    Task<void> exchangeSession(QString hashedToken);

private:
    BackendClient* client_;
    LastLoginAccountStore* lastLogin_;
};

} // namespace tallisk
