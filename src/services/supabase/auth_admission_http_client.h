#pragma once

#include "platform/backend/backend_http.h"
#include "utils/error.h"

#include <functional>

namespace tallisk {

// A data request refused because this instance has not admitted the signed-in account.
class DataRequestBlockedError : public Error {
public:
    DataRequestBlockedError()
        : Error(ErrorKind::generic, QStringLiteral("Account data requests are blocked until this session is admitted."),
                QStringLiteral("data_request_blocked"))
    {
    }
};

// Refuses backend data requests while the predicate says so; authentication and the few
// sign-up and login calls pass.
class AuthAdmissionHttpClient {
public:
    using Predicate = std::function<bool()>;

    static bool isAuthenticationBootstrapRequest(const QUrl& url);
    // The interceptor to install on the backend's HTTP stack.
    static BackendHttp::Interceptor interceptor(Predicate shouldBlock);
};

// Gives token refreshes a hard time limit so a hanging refresh cannot stall sign-in.
class RefreshTimeoutHttpClient {
public:
    static constexpr int timeoutMs = 5000;
    static bool isRefreshRequest(const BackendHttpRequest& request);
    static BackendHttp::Interceptor interceptor(int limitMs = timeoutMs);
};

} // namespace tallisk
