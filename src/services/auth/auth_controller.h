#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <optional>

namespace tallisk {

class BackendClient;
class LastLoginAccountStore;

struct AuthUiState {
    bool isBusy = false;
    std::optional<QString> error;
    bool operator==(const AuthUiState&) const = default;
};

// Signs in with e-mail and password, or signs up with an invite code and a username; every
// failure becomes one short sentence for the sign-in page.
class AuthController : public QObject {
    Q_OBJECT
public:
    // lastLogin (optional) remembers the e-mail of a successful sign-in.
    AuthController(BackendClient* client, LastLoginAccountStore* lastLogin = nullptr, QObject* parent = nullptr);

    const AuthUiState& state() const { return state_; }
    Task<void> signIn(QString email, QString password);
    Task<void> signUp(QString email, QString inviteCode, QString password, QString username);
    Task<void> signOut();
    void clearError();

    static QString humanize(std::exception_ptr error);

    static constexpr int kSignInTimeoutMs = 30000;

Q_SIGNALS:
    void stateChanged();

private:
    void set(AuthUiState s);
    void logFailure(const char* op, std::exception_ptr error);

    BackendClient* client_;
    LastLoginAccountStore* lastLogin_;
    AuthUiState state_;
    TaskScope scope_;
};

} // namespace tallisk
