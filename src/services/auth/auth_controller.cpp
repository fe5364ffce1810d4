#include "services/auth/auth_controller.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "services/auth/last_login_account_store.h"
#include "utils/async/timeout.h"
#include "utils/json.h"

#include <QtCore/QRegularExpression>

#include <cstdio>

namespace tallisk {

AuthController::AuthController(BackendClient* client, LastLoginAccountStore* lastLogin, QObject* parent)
    : QObject(parent), client_(client), lastLogin_(lastLogin)
{
}

void AuthController::set(AuthUiState s)
{
    state_ = std::move(s);
    Q_EMIT stateChanged();
}

void AuthController::clearError()
{
    set({state_.isBusy, std::nullopt});
}

QString AuthController::humanize(std::exception_ptr error)
{
    const QString usernameRequired = QStringLiteral("注册必须填写用户名。");
    const QString usernameTaken = QStringLiteral("用户名已被占用，请换一个。");
    const QString usernameInvalid = QStringLiteral("用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。");
    const QString dbTaken = QStringLiteral("注册失败：用户名已被占用，请换一个。");
    QString text;
    bool isAuth = false;
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return QStringLiteral("登录超时，请检查网络后重试。");
    } catch (const BackendError& e) {
        isAuth = e.isAuth();
        text = e.message;
        // A transport failure is told by its kind; Qt's wording of it varies.
        if (e.kind == BackendError::Kind::Network)
            return e.failure() == NetworkFailure::timeout ? QStringLiteral("登录超时，请检查网络后重试。") : QStringLiteral("网络连接失败，请检查网络后重试。");
        if (e.kind == BackendError::Kind::AuthApi || e.kind == BackendError::Kind::AuthWeakPassword) {
            const QString m = e.message.toLower();
            if (m.contains(QLatin1String("for security purposes")) && m.contains(QLatin1String("you can only request this after"))) {
                static const QRegularExpression after(QStringLiteral("after\\s+(\\d+)\\s+seconds"));
                auto match = after.match(m);
                return match.hasMatch() ? QStringLiteral("请求过于频繁，请在 ") + match.captured(1) + QStringLiteral(" 秒后再试。") : QStringLiteral("请求过于频繁，请稍后再试。");
            }
            if (e.code == QLatin1String("over_email_send_rate_limit") || m.contains(QLatin1String("email rate limit exceeded")))
                return QStringLiteral("当前邮件发送配额已用完，请稍后重试（默认配额下可能需要约 1 小时）。");
            if (e.code == QLatin1String("user_already_exists"))
                return QStringLiteral("该邮箱已注册，请直接登录。");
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
        if (e.failure() != NetworkFailure::httpStatus)
            return e.failure() == NetworkFailure::timeout ? QStringLiteral("登录超时，请检查网络后重试。") : QStringLiteral("网络连接失败，请检查网络后重试。");
        text = e.message();
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    if (text.contains(QLatin1String("Invalid login credentials")))
        return QStringLiteral("邮箱或密码错误。");
    if (text.contains(QLatin1String("Email not confirmed")))
        return QStringLiteral("邮箱尚未确认，请先完成邮件确认。");
    if (text.contains(QLatin1String("User already registered")))
        return QStringLiteral("该邮箱已注册，请直接登录。");
    const QString t = text.toLower();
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
    if (t.contains(QLatin1String("socket")) || t.contains(QLatin1String("network")) || t.contains(QLatin1String("connection")))
        return QStringLiteral("网络连接失败，请检查网络后重试。");
    if (t.contains(QLatin1String("timeout")) || t.contains(QLatin1String("timed out")))
        return QStringLiteral("登录超时，请检查网络后重试。");
    for (const char* s : {"500", "502", "503", "service unavailable"})
        if (t.contains(QLatin1String(s)))
            return QStringLiteral("服务暂时不可用，请稍后重试。");
    return QStringLiteral("登录失败，请稍后重试。");
}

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
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logFailure("signIn", failure);
        set({false, humanize(failure)});
        std::rethrow_exception(failure);
    }
    if (lastLogin_)
        lastLogin_->write(email);
    set({false, std::nullopt});
}

Task<void> AuthController::signUp(QString email, QString inviteCode, QString password, QString username)
{
    co_await scope_.enter();
    set({true, std::nullopt});
    std::exception_ptr failure;
    try {
        Json codeArgs = Json::object();
        codeArgs["p_code"] = inviteCode.toStdString();
        Json valid = co_await client_->rpc(QStringLiteral("check_invite_code"), codeArgs);
        if (valid != Json(true)) {
            set({false, QStringLiteral("邀请码无效或已被使用。")});
            co_return;
        }
        Json data = Json::object();
        data["username"] = username.trimmed().toLower().toStdString();
        auto session = co_await client_->auth().signUp(email, password, data);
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
                set({false, QStringLiteral("请先到邮箱完成账号确认，再回来登录。")});
                co_return;
            }
        }
        Json redeemed = co_await client_->rpc(QStringLiteral("redeem_invite_code"), codeArgs);
        if (redeemed == Json(true)) {
            if (lastLogin_)
                lastLogin_->write(email);
            set({false, std::nullopt});
        } else {
            co_await client_->auth().signOut(SignOutReason::UserInitiated);
            set({false, QStringLiteral("邀请码已被使用，请更换邀请码。")});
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
