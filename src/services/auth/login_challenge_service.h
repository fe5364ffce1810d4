#pragma once

#include "utils/async/task.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <optional>
#include <stdexcept>

#include "utils/error.h"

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

// The challenge was refused: the text is shown as it is.
class LoginChallengeException : public Error {
public:
    explicit LoginChallengeException(const QString& message)
        : Error(ErrorKind::generic, message, QStringLiteral("login_challenge")), message(message)
    {
    }
    QString message;
};

// QR-code sign-in through the backend function "login-challenge".
class LoginChallengeService {
public:
    // lastLogin (optional) remembers the e-mail of a successful exchange.
    explicit LoginChallengeService(BackendClient* client, LastLoginAccountStore* lastLogin = nullptr);

    // The id to show as the code. The secret that comes with it stays here: only a reader that
    // sends it is given the token of the confirmed challenge.
    Task<QString> createChallenge(QString deviceName);
    // From the device that created the challenge, the answer carries the confirmed token.
    Task<LoginChallenge> getChallenge(QString challengeId);
    Task<void> confirmChallenge(QString challengeId);
    Task<void> exchangeSession(QString hashedToken);

private:
    // Throws once the client is gone: a view may outlive the application that made it.
    BackendClient& client() const;

    QPointer<BackendClient> client_;
    LastLoginAccountStore* lastLogin_;
    QHash<QString, QString> secrets_; // challenge id → the secret that proves we created it
};

} // namespace tallisk
