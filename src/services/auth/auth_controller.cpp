/*
 * Runs sign-in, sign-up and sign-out against the backend and keeps one AuthUiState for the page to
 * show. signIn() and signUp() first set isBusy, then await the backend and finish with no error or
 * with one sentence; set() stores the state and tells the listeners. A thrown failure goes to
 * logFailure() for the technical line and to humanize() for the translated one, and then on to the
 * caller. A refusal that sign-up decides itself, such as a used invite code, ends the task
 * normally and shows only in state().error.
 */
#include "services/auth/auth_controller.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "services/auth/last_login_account_store.h"
#include "utils/async/timeout.h"
#include "utils/json.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QRegularExpression>

#include <cstdio>

namespace tallisk {

AuthController::AuthController(BackendClient* client, LastLoginAccountStore* lastLogin, QObject* parent)
    : QObject(parent), client_(client), lastLogin_(lastLogin)
{
}

// Stores the state before emitting, so a slot that calls state() reads the new one. The signal
// goes out even when the new state equals the old.
void AuthController::set(AuthUiState s)
{
    state_ = std::move(s);
    Q_EMIT stateChanged();
}

// Keeps isBusy, so an error can be dismissed without hiding work that is still running.
void AuthController::clearError()
{
    set({state_.isBusy, std::nullopt});
}

// Rethrows the exception to sort it by type, going from the most exact evidence to the loosest:
// kinds and codes, then words in the backend's message, last a search through plain text. The
// first match wins, so the order of the tests decides the answer. The pointer must not be null, as
// std::rethrow_exception requires.
QString AuthController::humanize(std::exception_ptr error)
{
    const QString usernameRequired = I(QStringLiteral("A username is required to sign up."));
    const QString usernameTaken = I(QStringLiteral("The username is taken; please choose another."));
    const QString usernameInvalid = I(QStringLiteral("The username is not valid: 3-30 characters, lowercase letters, digits and underscores only."));
    const QString dbTaken = I(QStringLiteral("Sign-up failed: the username is taken; please choose another."));
    QString text;
    bool isAuth = false;
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return I(QStringLiteral("Sign-in timed out. Check the network and try again."));
    } catch (const BackendError& e) {
        isAuth = e.isAuth();
        text = e.message;
        // Asked before the kind, so a full disk gets its own sentence whatever kind the error has.
        if (isServerDiskFull(e))
            return I(QStringLiteral("The server's disk is full, so it cannot save anything now. Try again once it has room."));
        // A transport failure is told by its kind; Qt's wording of it varies.
        if (e.kind == BackendError::Kind::Network)
            return e.failure() == NetworkFailure::timeout ? I(QStringLiteral("Sign-in timed out. Check the network and try again.")) : I(QStringLiteral("The network connection failed. Check the network and try again."));
        if (e.kind == BackendError::Kind::AuthApi || e.kind == BackendError::Kind::AuthWeakPassword) {
            const QString m = e.message.toLower();
            if (m.contains(QLatin1String("for security purposes")) && m.contains(QLatin1String("you can only request this after"))) {
                // With "after 42 seconds" the capture is 42 and ICount words the sentence for that
                // number; without digits, as in "after a while", the answer names no time.
                static const QRegularExpression after(QStringLiteral("after\\s+(\\d+)\\s+seconds"));
                auto match = after.match(m);
                return match.hasMatch() ? ICount(match.captured(1).toLongLong(), QStringLiteral("Too many requests. Please try again in 1 second."), QStringLiteral("Too many requests. Please try again in {count} seconds.")) : I(QStringLiteral("Too many requests. Please try again later."));
            }
            if (e.code == QLatin1String("over_email_send_rate_limit") || m.contains(QLatin1String("email rate limit exceeded")))
                return I(QStringLiteral("The email sending quota is used up. Please try again later (with the default quota this can take about an hour)."));
            if (e.code == QLatin1String("user_already_exists"))
                return I(QStringLiteral("This email is already registered; please sign in."));
            if (m.contains(QLatin1String("username_required")))
                return usernameRequired;
            if (m.contains(QLatin1String("username_taken")))
                return usernameTaken;
            if (m.contains(QLatin1String("username_invalid")))
                return usernameInvalid;
            if (m.contains(QLatin1String("database error saving new user")) || (m.contains(QLatin1String("unexpected_failure")) && m.contains(QLatin1String("new user"))))
                return dbTaken;
        }
    } catch (const NetworkError& e) {
        // An HTTP status is left to the text search below, where a message with 503 in it gets the
        // unavailable sentence.
        if (e.failure() != NetworkFailure::httpStatus)
            return e.failure() == NetworkFailure::timeout ? I(QStringLiteral("Sign-in timed out. Check the network and try again.")) : I(QStringLiteral("The network connection failed. Check the network and try again."));
        text = e.message();
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    if (text.contains(QLatin1String("Invalid login credentials")))
        return I(QStringLiteral("Wrong email or password."));
    if (text.contains(QLatin1String("Email not confirmed")))
        return I(QStringLiteral("The email is not confirmed yet; please confirm it from the email first."));
    if (text.contains(QLatin1String("User already registered")))
        return I(QStringLiteral("This email is already registered; please sign in."));
    const QString t = text.toLower();
    // These words count here only for an authentication error; in another exception's text they
    // fall through to the tests below.
    if (isAuth) {
        if (t.contains(QLatin1String("username_required")))
            return usernameRequired;
        if (t.contains(QLatin1String("username_taken")))
            return usernameTaken;
        if (t.contains(QLatin1String("username_invalid")))
            return usernameInvalid;
    }
    if (t.contains(QLatin1String("database error saving new user")) || (t.contains(QLatin1String("unexpected_failure")) && t.contains(QLatin1String("new user"))))
        return dbTaken;
    // Comes before the timeout test, so a text like "socket operation timed out" reads as a
    // network failure here. Timeouts known by type or kind have been answered further up.
    if (t.contains(QLatin1String("socket")) || t.contains(QLatin1String("network")) || t.contains(QLatin1String("connection")))
        return I(QStringLiteral("The network connection failed. Check the network and try again."));
    if (t.contains(QLatin1String("timeout")) || t.contains(QLatin1String("timed out")))
        return I(QStringLiteral("Sign-in timed out. Check the network and try again."));
    for (const char* s : {"500", "502", "503", "service unavailable"})
        if (t.contains(QLatin1String(s)))
            return I(QStringLiteral("The service is temporarily unavailable. Please try again later."));
    return I(QStringLiteral("Sign-in failed. Please try again later."));
}

// Writes one line to stderr with the raw code and message that humanize() leaves out. It too needs
// a non-null pointer.
void AuthController::logFailure(const char* op, std::exception_ptr error)
{
    QString line;
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& e) {
        if (e.kind == BackendError::Kind::AuthApi || e.kind == BackendError::Kind::AuthWeakPassword)
            line = QStringLiteral("[auth][%1] code=%2, status=%3, message=%4").arg(QLatin1String(op), e.code).arg(e.status).arg(e.message);
        else if (e.isAuth())
            line = QStringLiteral("[auth][%1] message=%2").arg(QLatin1String(op), e.message);
        else
            line = QStringLiteral("[auth][%1] error=%2").arg(QLatin1String(op), QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        line = QStringLiteral("[auth][%1] error=%2").arg(QLatin1String(op), QString::fromUtf8(e.what()));
    } catch (...) {
        line = QStringLiteral("[auth][%1] error=unknown").arg(QLatin1String(op));
    }
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

Task<void> AuthController::signIn(QString email, QString password)
{
    co_await scope_.enter();
    set({true, std::nullopt});
    std::exception_ptr failure;
    try {
        auto signIn = [&] { return client_->auth().signInWithPassword(email, password); };
        co_await withTimeoutOrThrow(signIn, kSignInTimeoutMs);
    } catch (const CancelledError&) {
        // Cancelling is nothing to tell the user about, so it passes by before the catch-all can
        // log and translate it.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logFailure("signIn", failure);
        set({false, humanize(failure)});
        std::rethrow_exception(failure);
    }
    // Reached only once the backend has accepted the sign-in, so a mistyped address is not
    // remembered. Written before stateChanged goes out, so a slot can already read it.
    if (lastLogin_)
        lastLogin_->write(email);
    set({false, std::nullopt});
}

// Checks the invite code, creates the account, makes sure there is a session, then redeems the
// code. Returning without an exception does not mean success: refusals return too, so a caller
// must look at state().error.
Task<void> AuthController::signUp(QString email, QString inviteCode, QString password, QString username)
{
    co_await scope_.enter();
    set({true, std::nullopt});
    std::exception_ptr failure;
    try {
        Json codeArgs = Json::object();
        codeArgs["p_code"] = inviteCode.toStdString();
        Json valid = co_await client_->rpc(QStringLiteral("check_invite_code"), codeArgs);
        // Anything but a JSON true refuses, a null or a string included. Stopping here keeps an
        // account from being created for a bad code.
        if (valid != Json(true)) {
            set({false, I(QStringLiteral("The invite code is not valid or was already used."))});
            co_return;
        }
        Json data = Json::object();
        // "  NewBie " is sent as "newbie". The invite code, e-mail and password go as typed.
        data["username"] = username.trimmed().toLower().toStdString();
        auto session = co_await client_->auth().signUp(email, password, data);
        // Sign-up without a session can mean that the mail must be confirmed first, so a password
        // sign-in is tried to find out.
        if (!session) {
            bool signedIn = true;
            try {
                co_await client_->auth().signInWithPassword(email, password);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                signedIn = false;
            }
            if (!signedIn) {
                set({false, I(QStringLiteral("Please confirm the account from your email first, then come back to sign in."))});
                co_return;
            }
        }
        Json redeemed = co_await client_->rpc(QStringLiteral("redeem_invite_code"), codeArgs);
        // Another sign-up may have used the code since the check, so only this second answer
        // settles it.
        if (redeemed == Json(true)) {
            if (lastLogin_)
                lastLogin_->write(email);
            set({false, std::nullopt});
        } else {
            // The account has a session by now, so a refused code must end it. UserInitiated is
            // also the reason on which CurrentUserIdCache forgets its remembered id.
            co_await client_->auth().signOut(SignOutReason::UserInitiated);
            set({false, I(QStringLiteral("The invite code was already used; please use another one."))});
        }
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    logFailure("signUp", failure);
    set({false, humanize(failure)});
    std::rethrow_exception(failure);
}

Task<void> AuthController::signOut()
{
    co_await scope_.enter();
    co_await client_->auth().signOut(SignOutReason::UserInitiated);
    set({false, std::nullopt});
}

} // namespace tallisk
