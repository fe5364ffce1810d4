/*
 * Keeps the session with the backend's auth service: signs in, refreshes the token before it
 * expires and signs out. Requests go through call, which turns a reply into JSON or a
 * BackendError; only the logout request is built apart. A sign-in passes through callUnder to
 * adopt, which stores the session, sets the refresh timer and emits the change. epoch_ ties a
 * request to the account it was started for: adopt moves it on for a new session and clear for an
 * ended one, and callUnder drops a reply whose epoch is past with CancelledError.
 */
#include "platform/backend/backend_auth.h"

#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "utils/async/timeout.h"
#include "utils/delay_timer.h"
#include "utils/error.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrlQuery>

namespace tallisk {

namespace {
constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// Refresh this long before the access token expires.
constexpr qint64 kRefreshMarginSecs = 60;
} // namespace

BackendSession BackendSession::fromJson(const Json& j)
{
    BackendSession s;
    s.accessToken = QString::fromStdString(j.value("access_token", std::string()));
    s.refreshToken = QString::fromStdString(j.value("refresh_token", std::string()));
    s.expiresAt = j.value("expires_at", qint64(0));
    // A lifetime is turned into a moment by the local clock: expires_in 3600 read at second 1000
    // gives 1000 + 3600 = 4600. With neither field expiresAt stays 0, which scheduleRefresh treats
    // as already due.
    if (s.expiresAt == 0 && j.contains("expires_in"))
        s.expiresAt = QDateTime::currentSecsSinceEpoch() + j.value("expires_in", qint64(0));
    s.user = j.value("user", Json());
    return s;
}

BackendAuth::BackendAuth(BackendHttp* http, QString url, QString anonKey, QObject* parent)
    : QObject(parent), http_(http), url_(std::move(url)), anonKey_(std::move(anonKey)), refreshTimer_(new DelayTimer(this))
{
    // One shot for each session or retry: a refresh that succeeds sets the next one through adopt,
    // a failed one through refreshOnTimer.
    refreshTimer_->setSingleShot(true);
    connect(refreshTimer_, &DelayTimer::timeout, this, [this] { scope_.spawn([this] { return refreshOnTimer(); }, "backend.auth.refresh"); });
}

Task<void> BackendAuth::refreshOnTimer()
{
    co_await scope_.enter();
    try {
        co_await refreshSession();
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // A refused refresh token has ended the session; any other failure (network,
        // a server error) keeps it, so try again shortly.
        if (session_)
            refreshTimer_->start(kRefreshRetryMs);
    }
}

BackendAuth::~BackendAuth() = default;

// Hashes the verifier's text, not the random bytes it was encoded from, because the server hashes
// the text it receives at the exchange. The 32-byte digest gives 43 URL-safe characters, without
// the closing "=".
QString BackendAuth::pkceChallenge(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256).toBase64(kB64));
}

// Sends one auth request and returns the parsed body of a 2xx reply, or null JSON when that body
// does not parse; other statuses throw. Epochs are not looked at here, so a caller that changes
// the session from the reply goes through callUnder.
Task<Json> BackendAuth::call(QByteArray method, QString path, Json body, bool withSession, std::optional<AbortSignal> stop)
{
    co_await scope_.enter();
    BackendHttpRequest req;
    req.method = method;
    req.url = QUrl(url_ + QStringLiteral("/auth/v1/") + path);
    req.isAuthCall = true;
    req.headers = {{"apikey", anonKey_.toUtf8()}, {"Content-Type", "application/json"}};
    // Without a session, or when the caller wants none, the anon key serves as the bearer too.
    const QString bearer = withSession && session_ ? session_->accessToken : anonKey_;
    req.headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer " + bearer.toUtf8())));
    if (!body.is_null())
        req.body = toJsonBytes(body);
    if (stop)
        req.abortSignal = std::make_shared<AbortSignal>(*stop);
    BackendHttpResponse resp = co_await http_->send(std::move(req));
    const std::optional<Json> parsed = tryParseJson(resp.body);
    Json j = parsed.value_or(Json());
    if (resp.status >= 200 && resp.status < 300)
        co_return j;
    // An error body that is not a JSON object gets a kind of its own. refreshSession ends the
    // session only on AuthApi, so a 403 with an HTML page leaves the user signed in.
    if (!parsed || !j.is_object())
        throw BackendError(BackendError::Kind::AuthUnknown, resp.status, QString(), QString::fromUtf8(resp.body), j);
    // The field names are tried in turn: {"error":"invalid_grant","error_description":"expired"}
    // gives the code "invalid_grant" and the message "expired". With no message field the raw body
    // is used.
    QString code = QString::fromStdString(j.is_object() ? j.value("error_code", j.value("error", std::string())) : std::string());
    QString msg = QString::fromStdString(j.is_object() ? j.value("msg", j.value("message", j.value("error_description", std::string()))) : std::string());
    if (msg.isEmpty())
        msg = QString::fromUtf8(resp.body);
    auto kind = code == QLatin1String("weak_password") ? BackendError::Kind::AuthWeakPassword : BackendError::Kind::AuthApi;
    throw BackendError(kind, resp.status, code, msg, j);
}

Task<Json> BackendAuth::callUnder(quint64 epoch, QByteArray method, QString path, Json body, bool withSession)
{
    co_await scope_.enter();
    // Checked before sending as well, so a request for an account that is already gone never
    // leaves.
    if (epoch != epoch_)
        throw CancelledError(QStringLiteral("the account this was asked for is no longer signed in"));
    Json j = co_await call(std::move(method), std::move(path), std::move(body), withSession);
    // A reply that lands after a sign-out (or another account's sign-in) is that gone session's.
    if (epoch != epoch_)
        throw CancelledError(QStringLiteral("the account this was asked for is no longer signed in"));
    co_return j;
}

// Of two sign-ins started under epoch 4, the first to land moves it to 5 through adopt; the second
// then fails the check in callUnder and cannot replace the session.
Task<BackendSession> BackendAuth::signInUnder(quint64 epoch, QString path, Json body)
{
    co_await scope_.enter();
    Json j = co_await callUnder(epoch, QByteArray("POST"), std::move(path), std::move(body), false);
    BackendSession s = BackendSession::fromJson(j);
    adopt(s, AuthEvent::SignedIn);
    co_return s;
}

void BackendAuth::adopt(BackendSession session, AuthEvent event)
{
    // A refresh or a user update keeps the account; anything else makes a new one current.
    if (event != AuthEvent::TokenRefreshed && event != AuthEvent::UserUpdated)
        ++epoch_;
    // The session is stored before the signal, so listeners see the new one.
    session_ = std::move(session);
    scheduleRefresh();
    Q_EMIT authStateChanged(event, SignOutReason::UserInitiated);
}

// Ends the session locally, without a request. The epoch moves even when there was no session,
// which drops sign-ins still under way, but SignedOut is emitted only if there was one to end.
void BackendAuth::clear(SignOutReason reason)
{
    refreshTimer_->stop();
    ++epoch_;
    const bool had = session_.has_value();
    session_.reset();
    codeVerifier_.clear();
    if (had)
        Q_EMIT authStateChanged(AuthEvent::SignedOut, reason);
}

void BackendAuth::scheduleRefresh()
{
    if (!session_ || session_->refreshToken.isEmpty())
        return;
    // With 3600 seconds left the timer runs 3540. A moment already past is clamped to 0 and
    // refreshes at once, and the cap of one day, 86,400,000 ms, keeps the value within an int.
    const qint64 wait = session_->expiresAt - kRefreshMarginSecs - QDateTime::currentSecsSinceEpoch();
    refreshTimer_->start(int(std::clamp<qint64>(wait, 0, 24 * 3600) * 1000));
}

void BackendAuth::setSession(BackendSession session)
{
    adopt(std::move(session), AuthEvent::InitialSession);
}

Task<std::optional<BackendSession>> BackendAuth::signUp(QString email, QString password, Json data)
{
    co_await scope_.enter();
    // Taken once for both requests, so an account change between the sign-up and the sign-in that
    // follows stops the second.
    const quint64 epoch = epoch_;
    const Json requestBody = Json{{"email", email.toStdString()}, {"password", password.toStdString()}, {"data", data}};
    Json j = co_await callUnder(epoch, QByteArray("POST"), QString::fromLatin1("signup"), requestBody, false);
    if (j.contains("access_token")) {
        BackendSession s = BackendSession::fromJson(j);
        adopt(s, AuthEvent::SignedIn);
        co_return s;
    }
    // The backend answers a new address and a taken one alike, without a session: the new
    // account's password signs in, a taken address's does not (unless it is that account's).
    const Json signInBody = Json{{"email", email.toStdString()}, {"password", password.toStdString()}};
    // A refusal by the auth service means there is no session to give and becomes nullopt; other
    // failures reach the caller.
    try {
        co_return co_await signInUnder(epoch, QString::fromLatin1("token?grant_type=password"), signInBody);
    } catch (const CancelledError&) {
        throw;
    } catch (const BackendError& e) {
        if (!e.isAuth())
            throw;
    }
    co_return std::nullopt;
}

Task<BackendSession> BackendAuth::signInWithPassword(QString email, QString password)
{
    co_await scope_.enter();
    const Json requestBody = Json{{"email", email.toStdString()}, {"password", password.toStdString()}};
    co_return co_await signInUnder(epoch_, QString::fromLatin1("token?grant_type=password"), requestBody);
}

Task<void> BackendAuth::signInWithOtp(QString email, bool createUser, bool pkce)
{
    co_await scope_.enter();
    Json body{{"email", email.toStdString()}, {"create_user", createUser}};
    if (pkce) {
        // 48 random bytes encode to 64 characters with no padding. The verifier stays in memory
        // until the exchange, and a new PKCE request replaces it, so only the latest one's code
        // can be redeemed.
        QByteArray raw(48, Qt::Uninitialized);
        QRandomGenerator::system()->generate(raw.begin(), raw.end());
        codeVerifier_ = QString::fromLatin1(raw.toBase64(kB64));
        body["code_challenge"] = pkceChallenge(codeVerifier_).toStdString();
        body["code_challenge_method"] = "s256";
    }
    co_await call(QByteArray("POST"), QString::fromLatin1("otp"), body, false);
}

Task<BackendSession> BackendAuth::verifyOtp(QString email, QString token, QString type)
{
    co_await scope_.enter();
    const Json requestBody = Json{{"email", email.toStdString()}, {"token", token.toStdString()}, {"type", type.toStdString()}};
    co_return co_await signInUnder(epoch_, QString::fromLatin1("verify"), requestBody);
}

Task<BackendSession> BackendAuth::verifyTokenHash(QString tokenHash, QString type)
{
    co_await scope_.enter();
    const Json requestBody = Json{{"token_hash", tokenHash.toStdString()}, {"type", type.toStdString()}};
    co_return co_await signInUnder(epoch_, QString::fromLatin1("verify"), requestBody);
}

Task<BackendSession> BackendAuth::exchangeCodeForSession(QString authCode)
{
    co_await scope_.enter();
    // Fails before any request; status 0 marks an error that no server reply caused.
    if (codeVerifier_.isEmpty())
        throw BackendError(BackendError::Kind::AuthApi, 0, QStringLiteral("pkce_verifier_missing"), QStringLiteral("No PKCE code verifier is waiting for an exchange"));
    const Json requestBody = Json{{"auth_code", authCode.toStdString()}, {"code_verifier", codeVerifier_.toStdString()}};
    BackendSession s = co_await signInUnder(epoch_, QString::fromLatin1("token?grant_type=pkce"), requestBody);
    // Cleared only after success, so a failed exchange can be tried again with the same verifier.
    codeVerifier_.clear();
    co_return s;
}

Task<BackendSession> BackendAuth::refreshSession()
{
    co_await scope_.enter();
    if (!session_ || session_->refreshToken.isEmpty())
        throw BackendError(BackendError::Kind::AuthSessionMissing, 0, QStringLiteral("session_missing"), QStringLiteral("Auth session missing!"));
    // Token and epoch are copied before the wait, because session_ may be replaced or cleared
    // before the reply is handled.
    const QString token = session_->refreshToken;
    const quint64 epoch = epoch_;
    try {
        const Json requestBody = Json{{"refresh_token", token.toStdString()}};
        Json j = co_await callUnder(epoch, QByteArray("POST"), QString::fromLatin1("token?grant_type=refresh_token"), requestBody, false);
        BackendSession s = BackendSession::fromJson(j);
        adopt(s, AuthEvent::TokenRefreshed);
        co_return s;
    } catch (const BackendError& e) {
        // A refused refresh token ends the session; the user did not ask for it.
        if (e.kind == BackendError::Kind::AuthApi && e.status >= 400 && e.status < 500 && epoch == epoch_ && session_ && session_->refreshToken == token)
            clear(SignOutReason::SessionExpired);
        throw;
    }
}

Task<Json> BackendAuth::getUser(AbortSignal stop)
{
    co_await scope_.enter();
    if (!session_)
        throw BackendError(BackendError::Kind::AuthSessionMissing, 0, QStringLiteral("session_missing"), QStringLiteral("Auth session missing!"));
    co_return co_await call(QByteArray("GET"), QString::fromLatin1("user"), nullptr, true, std::move(stop));
}

Task<Json> BackendAuth::updateUser(Json attributes, std::optional<QString> currentPassword)
{
    co_await scope_.enter();
    if (!session_)
        throw BackendError(BackendError::Kind::AuthSessionMissing, 0, QStringLiteral("session_missing"), QStringLiteral("Auth session missing!"));
    if (currentPassword)
        attributes["current_password"] = currentPassword->toStdString();
    Json user = co_await callUnder(epoch_, QByteArray("PUT"), QString::fromLatin1("user"), attributes, true);
    // session_ is still set here, since clear moves the epoch and callUnder would have thrown.
    // Only the user part is replaced, so tokens renewed during the request are kept and the timer
    // is left alone.
    session_->user = user;
    Q_EMIT authStateChanged(AuthEvent::UserUpdated, SignOutReason::UserInitiated);
    co_return user;
}

// The returned key is the handle for removeBeforeSignOut; the counter only goes up, so a removed
// step's key is not handed out again.
int BackendAuth::addBeforeSignOut(BeforeSignOut step)
{
    const int key = nextBeforeSignOutKey_++;
    beforeSignOut_.emplace_back(key, std::move(step));
    return key;
}

void BackendAuth::removeBeforeSignOut(int key)
{
    std::erase_if(beforeSignOut_, [key](const auto& entry) { return entry.first == key; });
}

// Runs the steps one after another, each with its own time limit, while the session still exists
// and its token can be used. A step added meanwhile waits for the next sign-out.
Task<void> BackendAuth::runBeforeSignOut()
{
    // A copy: a step may remove itself (its owner went away) while it runs.
    const std::vector<std::pair<int, BeforeSignOut>> steps = beforeSignOut_;
    for (const auto& entry : steps) {
        try {
            co_await withTimeout(entry.second, kBeforeSignOutMs);
        } catch (...) {
            // The step reports its own failure; the sign-out goes on.
        }
    }
}

Task<void> BackendAuth::signOut(SignOutReason reason, QString scope)
{
    co_await scope_.enter();
    if (!session_)
        co_return;
    co_await runBeforeSignOut();
    // Another sign-out may have ended the session meanwhile.
    if (!session_)
        co_return;
    // Read after the steps, because a refresh during them may have replaced the token.
    const QString token = session_->accessToken;
    std::exception_ptr failure;
    try {
        // Not sent through call, which throws for a 401 as for other statuses outside 2xx; here
        // only 500 and above counts as a failure.
        BackendHttpRequest req;
        req.method = "POST";
        req.url = QUrl(url_ + QStringLiteral("/auth/v1/logout?scope=") + scope);
        req.isAuthCall = true;
        req.headers = {{"apikey", anonKey_.toUtf8()}, {"Authorization", "Bearer " + token.toUtf8()}};
        BackendHttpResponse resp = co_await http_->send(std::move(req));
        // An already ended session (401, 403, 404) counts as signed out.
        if (resp.status >= 500)
            throw BackendError(BackendError::Kind::AuthApi, resp.status, QStringLiteral("unexpected_failure"), QString::fromUtf8(resp.body));
    } catch (...) {
        failure = std::current_exception();
        // Its owner is gone: there is no session left to clear.
        if (isCancellation(failure))
            throw;
    }
    // The local session ends even when the server could not be told; the caller still gets the
    // failure, after listeners have heard SignedOut.
    clear(reason);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tallisk
