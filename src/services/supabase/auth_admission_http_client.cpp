/*
 * Builds two interceptors that sit before the backend's send step and sort requests by their URL.
 * One throws before next is called when a data request is refused; the other puts a time limit on
 * token refreshes and hands on the rest unchanged. Neither keeps state between requests.
 */
#include "services/supabase/auth_admission_http_client.h"

#include "utils/async/timeout.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QUrlQuery>

namespace tallisk {

namespace {

Task<BackendHttpResponse> guarded(BackendHttpRequest request, BackendHttp::Send next, AuthAdmissionHttpClient::Predicate shouldBlock)
{
    // The predicate is asked anew for each request, so a change of its answer takes effect without
    // a new interceptor. An empty predicate blocks nothing.
    if (shouldBlock && shouldBlock() && !AuthAdmissionHttpClient::isAuthenticationBootstrapRequest(request.url))
        throw DataRequestBlockedError();
    auto sent = next(std::move(request));
    co_return co_await std::move(sent);
}

Task<BackendHttpResponse> limited(BackendHttpRequest request, BackendHttp::Send next, int limitMs)
{
    if (!RefreshTimeoutHttpClient::isRefreshRequest(request)) {
        auto sent = next(std::move(request));
        co_return co_await std::move(sent);
    }
    // The time covers connecting, sending and the whole body; when it runs out the request
    // is abandoned, not left running behind the caller's back.
    auto send = [&](const AbortSignal& stop) {
        // The signal from withTimeout travels with the request, which is how running out of time
        // reaches the send. The request is moved from on the next line, so send works for one call
        // only.
        request.abortSignal = std::make_shared<AbortSignal>(stop);
        return next(std::move(request));
    };
    std::optional<BackendHttpResponse> response = co_await withTimeout(send, limitMs);
    if (!response)
        throw TimeoutError(QStringLiteral("token refresh took longer than %1 ms").arg(limitMs));
    co_return std::move(*response);
}

} // namespace

bool AuthAdmissionHttpClient::isAuthenticationBootstrapRequest(const QUrl& url)
{
    const QString path = url.path();
    if (path.contains(QLatin1String("/auth/v1/")))
        return true;
    if (path.endsWith(QLatin1String("/functions/v1/login-challenge")))
        return true;
    if (path.contains(QLatin1String("/rest/v1/rpc/"))) {
        // Only the last segment counts: "/rest/v1/rpc/check_invite_code" passes, while a trailing
        // slash leaves it empty and the call is not exempt.
        const QString last = path.section(QLatin1Char('/'), -1);
        return last == QLatin1String("check_invite_code") || last == QLatin1String("redeem_invite_code");
    }
    return false;
}

BackendHttp::Interceptor AuthAdmissionHttpClient::interceptor(Predicate shouldBlock)
{
    return [shouldBlock = std::move(shouldBlock)](BackendHttpRequest request, BackendHttp::Send next) {
        return guarded(std::move(request), std::move(next), shouldBlock);
    };
}

bool RefreshTimeoutHttpClient::isRefreshRequest(const BackendHttpRequest& request)
{
    // A token request with another grant_type gets no time limit.
    return request.method == "POST" && request.url.path().endsWith(QLatin1String("/auth/v1/token"))
        && QUrlQuery(request.url).queryItemValue(QStringLiteral("grant_type")) == QLatin1String("refresh_token");
}

BackendHttp::Interceptor RefreshTimeoutHttpClient::interceptor(int limitMs)
{
    return [limitMs](BackendHttpRequest request, BackendHttp::Send next) { return limited(std::move(request), std::move(next), limitMs); };
}

} // namespace tallisk
