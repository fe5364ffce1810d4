#pragma once

#include "platform/backend/backend_session.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

class DelayTimer;

class BackendHttp;

// The authentication client: e-mail and password, sign-up, one-time tokens (also with PKCE),
// token refresh ahead of expiry, user update and sign-out.
class BackendAuth : public QObject {
    Q_OBJECT
public:
    BackendAuth(BackendHttp* http, QString url, QString anonKey, QObject* parent = nullptr);
    ~BackendAuth() override;

    const std::optional<BackendSession>& session() const { return session_; }

    // The session, or none when the account waits for e-mail confirmation.
    Task<std::optional<BackendSession>> signUp(QString email, QString password, Json data = Json::object());
    Task<BackendSession> signInWithPassword(QString email, QString password);
    // Sends a one-time code; with pkce the mailed link ends in a code for exchangeCodeForSession.
    Task<void> signInWithOtp(QString email, bool createUser = true, bool pkce = false);
    Task<BackendSession> verifyOtp(QString email, QString token, QString type = QStringLiteral("email"));
    Task<BackendSession> verifyTokenHash(QString tokenHash, QString type);
    Task<BackendSession> exchangeCodeForSession(QString authCode);
    Task<BackendSession> refreshSession();
    // stop abandons the request on the wire (its owner went away, or its time ran out).
    Task<Json> getUser(AbortSignal stop = AbortSignal());
    // attributes: "email", "password", "data"; currentPassword re-authenticates a password change.
    Task<Json> updateUser(Json attributes, std::optional<QString> currentPassword = std::nullopt);
    // Ends the session locally in any case; the server call's failure is passed on after that.
    // The steps added with addBeforeSignOut run first, while the session still holds.
    Task<void> signOut(SignOutReason reason = SignOutReason::UserInitiated, QString scope = QStringLiteral("local"));

    // Work that must still reach the backend as this account before its session ends (a
    // settings change not yet written). Each step gets at most kBeforeSignOutMs; neither its
    // failure nor its time-out keeps the user signed in. The key removes it again.
    using BeforeSignOut = std::function<Task<void>()>;
    static constexpr int kBeforeSignOutMs = 3000;
    // A refresh that failed for another reason than a refused token is tried again this much later.
    static constexpr int kRefreshRetryMs = 5000;
    int addBeforeSignOut(BeforeSignOut step);
    void removeBeforeSignOut(int key);

    // Restores a stored session and announces it as the initial session.
    void setSession(BackendSession session);

    static QString pkceChallenge(const QString& verifier);

Q_SIGNALS:
    void authStateChanged(tallisk::AuthEvent event, tallisk::SignOutReason reason);

private:
    Task<Json> call(QByteArray method, QString path, Json body, bool withSession, std::optional<AbortSignal> stop = std::nullopt);
    // call for a step that changes the session with its reply: the reply counts only while the
    // account it was asked under is still the one signed in (epoch unchanged), else the step is
    // dropped as cancelled and nothing of it is kept.
    Task<Json> callUnder(quint64 epoch, QByteArray method, QString path, Json body, bool withSession);
    Task<BackendSession> signInUnder(quint64 epoch, QString path, Json body);
    Task<void> refreshOnTimer();
    void adopt(BackendSession session, AuthEvent event);
    void clear(SignOutReason reason);
    void scheduleRefresh();
    Task<void> runBeforeSignOut();

    BackendHttp* http_;
    QString url_;
    QString anonKey_;
    std::optional<BackendSession> session_;
    // Moves on with every change of who is signed in (a sign-in, a restored session, a sign-out).
    quint64 epoch_ = 0;
    QString codeVerifier_;
    DelayTimer* refreshTimer_;
    bool refreshing_ = false;
    std::vector<std::pair<int, BeforeSignOut>> beforeSignOut_;
    int nextBeforeSignOutKey_ = 1;
    TaskScope scope_;
};

} // namespace tallisk
