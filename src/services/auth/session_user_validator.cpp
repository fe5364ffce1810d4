/*
 * Asks the auth server whether the user of the current session still exists and acts on the
 * answer. validate() starts one run() per access token and gives later callers the same future;
 * run() awaits the request under a time limit and sorts a failure into a sign-out, a network
 * report or a debug line. onAuthState() must be fed the auth events: a sign-out there advances
 * generation_, which makes the answer of an earlier check stale.
 */
#include "services/auth/session_user_validator.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_error.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {
// Aborts stop when owner fires too, for as long as the request runs.
Task<Json> linkedGetUser(BackendAuth* auth, AbortSignal owner, AbortSignal stop)
{
    const AbortListenerId link = owner.addAbortListener([stop]() mutable { stop.abort(); });
    // Removes the listener on every way out, exceptions included, so finished requests leave
    // nothing behind on the owner's signal.
    struct Unlink {
        AbortSignal& owner;
        AbortListenerId id;
        ~Unlink() { owner.removeAbortListener(id); }
    } unlink{owner, link};
    // Awaiting here, instead of handing the task on, keeps the link in place until the request has
    // ended.
    co_return co_await auth->getUser(stop);
}
} // namespace

SessionUserValidator::SessionUserValidator(BackendAuth* auth, std::function<void()> reportNetworkFailure, int limitMs)
    : auth_(auth), reportNetworkFailure_(std::move(reportNetworkFailure)), limitMs_(limitMs)
{
}

bool SessionUserValidator::isDefinitiveAuthError(const QString& message)
{
    // Lower-cased, so "User NOT Found" matches. "invalid JWT: token is expired" does not: it names
    // the jwt but no sub claim, and an expired token says nothing about the user.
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
    // Token and generation are copied at the start, for run() to compare with the values of the
    // moment the answer comes. The future is kept after it completes, so a session already checked
    // is not checked again.
    inFlight_ = shareTask(scope_.run([this, token = session->accessToken, generation = generation_] { return run(token, generation); }));
    return *inFlight_;
}

void SessionUserValidator::onAuthState(AuthEvent event)
{
    if (event != AuthEvent::SignedOut)
        return;
    // Covers even a new sign-in with the same token: the old check then still differs by
    // generation. Forgetting the token lets the next validate() start afresh.
    ++generation_;
    lastToken_.reset();
    inFlight_.reset();
}

Task<void> SessionUserValidator::run(QString accessToken, int generation)
{
    co_await scope_.enter();
    // The handlers only set these flags, because C++ does not allow co_await inside a catch block
    // and the sign-out has to be awaited.
    bool networkFailure = false;
    bool signOut = false;
    try {
        // The request stops on the wire when its time runs out or this validator goes away.
        auto user = [this](const AbortSignal& timeUp) {
            AbortSignal stop = timeUp;
            return linkedGetUser(auth_, scope_.signal(), stop);
        };
        co_await withTimeoutOrThrow(user, limitMs_);
    } catch (const CancelledError&) {
        // Must come before the general handlers, which would log the cancellation and let the
        // future complete as if the check were done.
        throw;
    } catch (const BackendError& e) {
        // A sign-out or a new session since the check began makes a definitive answer stale.
        const auto& current = auth_->session();
        signOut = e.isAuth() && isDefinitiveAuthError(e.message) && generation == generation_ && current
            && current->accessToken == accessToken;
        // An error that is not definitive, or is stale, keeps the session; it is reported only if
        // it is retryable network trouble.
        if (!signOut) {
            networkFailure = e.isRetryableNetwork();
            qDebug().noquote() << "[auth] session validation failed: " + e.message;
        }
    } catch (const TimeoutError& e) {
        networkFailure = true;
        qDebug().noquote() << "[auth] non-fatal session validation error: " + QString::fromUtf8(e.what());
    } catch (const Error& e) {
        networkFailure = e.kind() == ErrorKind::network;
        qDebug().noquote() << "[auth] non-fatal session validation error: " + e.message();
    } catch (const std::exception& e) {
        qDebug().noquote() << "[auth] non-fatal session validation error: " + QString::fromUtf8(e.what());
    }
    if (networkFailure && reportNetworkFailure_)
        reportNetworkFailure_();
    if (signOut) {
        try {
            co_await auth_->signOut(SignOutReason::SessionExpired);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& e) {
            // A failed sign-out is only logged, so those waiting on validate() still see it
            // complete.
            qDebug().noquote() << "[auth] session validation failed: " + QString::fromUtf8(e.what());
        }
    }
}

} // namespace tallisk
