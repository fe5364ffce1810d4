#pragma once

#include "platform/backend/backend_session.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class BackendAuth;

// Checks once per stored session that its user still exists on the server. Signs out only on
// errors that say the user or token is gone for good; network trouble is reported, never a
// reason to sign out.
class SessionUserValidator {
public:
    static constexpr int timeoutMs = 5000;

    SessionUserValidator(BackendAuth* auth, std::function<void()> reportNetworkFailure, int limitMs = timeoutMs);

    // Completes when the check of the current session is done; calls for the same session share
    // one check. Destroying the validator abandons its check (the future then fails as
    // cancelled).
    SharedFuture<void> validate();
    void onAuthState(AuthEvent event);

    static bool isDefinitiveAuthError(const QString& message);

private:
    Task<void> run(QString accessToken, int generation);

    BackendAuth* auth_;
    std::function<void()> reportNetworkFailure_;
    int limitMs_;
    std::optional<QString> lastToken_;
    std::optional<SharedFuture<void>> inFlight_;
    int generation_ = 0;
    TaskScope scope_;
};

} // namespace tallisk
