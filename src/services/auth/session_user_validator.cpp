#include "services/auth/session_user_validator.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_error.h"
#include "utils/async/timeout.h"

#include <QtCore/QDebug>

namespace tallisk {

SessionUserValidator::SessionUserValidator(BackendAuth* auth, std::function<void()> reportNetworkFailure, int limitMs)
    : auth_(auth), reportNetworkFailure_(std::move(reportNetworkFailure)), limitMs_(limitMs)
{
}

bool SessionUserValidator::isDefinitiveAuthError(const QString& message)
{
    const QString m = message.toLower();
    return m.contains(QLatin1String("does not exist")) || m.contains(QLatin1String("user not found"))
        || (m.contains(QLatin1String("jwt")) && m.contains(QLatin1String("sub claim")))
        || m.contains(QLatin1String("refresh token not found")) || m.contains(QLatin1String("invalid refresh token"));
}

SharedFuture<void> SessionUserValidator::validate()
{
    const auto& session = auth_->session();
    if (!session)
        return completedFuture();
    // A refreshed or new session carries a new access token: that is a new session to check.
    if (lastToken_ == session->accessToken && inFlight_)
        return *inFlight_;
    lastToken_ = session->accessToken;
    Completer<void> done;
    inFlight_ = done.future();
    spawnDetached(run(session->accessToken, generation_, done), "session user validation");
    return *inFlight_;
}

void SessionUserValidator::onAuthState(AuthEvent event)
{
    if (event != AuthEvent::SignedOut)
        return;
    ++generation_;
    lastToken_.reset();
    inFlight_.reset();
}

Task<void> SessionUserValidator::run(QString accessToken, int generation, Completer<void> done)
{
    bool networkFailure = false;
    bool signOut = false;
    try {
        auto user = [this] { return auth_->getUser(); };
        co_await withTimeoutOrThrow(user, limitMs_);
    } catch (const BackendError& e) {
        // A sign-out or a new session since the check began makes a definitive answer stale.
        const auto& current = auth_->session();
        signOut = e.isAuth() && isDefinitiveAuthError(e.message) && generation == generation_ && current
            && current->accessToken == accessToken;
        if (!signOut) {
            networkFailure = e.isRetryableNetwork();
            qDebug().noquote() << "[auth] session validation failed: " + e.message;
        }
    } catch (const TimeoutError& e) {
        networkFailure = true;
        qDebug().noquote() << "[auth] non-fatal session validation error: " + QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        networkFailure = text.contains(QLatin1String("Failed host lookup")) || text.contains(QLatin1String("SocketException"));
        qDebug().noquote() << "[auth] non-fatal session validation error: " + text;
    }
    if (networkFailure && reportNetworkFailure_)
        reportNetworkFailure_();
    if (signOut) {
        try {
            co_await auth_->signOut(SignOutReason::SessionExpired);
        } catch (const std::exception& e) {
            qDebug().noquote() << "[auth] session validation failed: " + QString::fromUtf8(e.what());
        }
    }
    done.complete();
}

} // namespace tallisk
