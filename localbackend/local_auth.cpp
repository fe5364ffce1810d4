// Authentication routes: e-mail and password, refresh, PKCE, one-time tokens, sign-out.
#include "localbackend/backend_http.h"
#include "localbackend/jwt.h"
#include "localbackend/local_backend.h"
#include "localbackend/local_db.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>
#include <QtNetwork/QPasswordDigestor>

namespace tallisk::localbackend {

namespace {

constexpr int kPbkdf2Rounds = 20000;
constexpr qint64 kOneTimeTokenSeconds = 3600;
constexpr qint64 kFlowStateSeconds = 600;

HttpResponse authError(int status, const char* code, const QString& msg)
{
    return HttpResponse::json(status, toJsonBytes(Json{{"code", status}, {"error_code", code}, {"msg", msg.toStdString()}}));
}

QString nowText()
{
    return isoUtc(QDateTime::currentDateTimeUtc());
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString hashPassword(const QString& password)
{
    QByteArray salt = randomToken(16);
    QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, kPbkdf2Rounds, 32);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3").arg(kPbkdf2Rounds).arg(QString::fromLatin1(salt), QString::fromLatin1(key.toBase64()));
}

bool checkPassword(const QString& password, const QString& stored)
{
    QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), parts[2].toLatin1(), parts[1].toInt(), 32);
    QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    if (key.size() != expected.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < key.size(); ++i)
        diff |= static_cast<unsigned char>(key[i] ^ expected[i]);
    return diff == 0;
}

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool validEmail(const QString& email)
{
    static const QRegularExpression re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    return re.match(email).hasMatch();
}

std::optional<Json> parseBody(const HttpRequest& req)
{
    if (req.body.trimmed().isEmpty())
        return Json::object();
    auto j = tryParseJson(req.body);
    if (!j || !j->is_object())
        return std::nullopt;
    return j;
}

QString str(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

Json LocalBackend::userJson(const QString& userId)
{
    auto row = db_->queryOne(QStringLiteral("SELECT * FROM auth_users WHERE id = ?"), {userId.toStdString()});
    if (!row)
        return nullptr;
    auto text = [&](const char* k) { return (*row)[k].is_null() ? Json(nullptr) : (*row)[k]; };
    Json meta = tryParseJson(QByteArray::fromStdString((*row)["user_metadata"].get<std::string>())).value_or(Json::object());
    return Json{{"id", (*row)["id"]},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", (*row)["email"]},
                {"email_confirmed_at", text("email_confirmed_at")},
                {"phone", ""},
                {"confirmed_at", text("email_confirmed_at")},
                {"last_sign_in_at", text("last_sign_in_at")},
                {"app_metadata", Json{{"provider", "email"}, {"providers", Json::array({"email"})}}},
                {"user_metadata", meta},
                {"identities", Json::array()},
                {"created_at", text("created_at")},
                {"updated_at", text("updated_at")},
                {"is_anonymous", false}};
}

Json LocalBackend::issueSession(const QString& userId, const QString& existingSession)
{
    QString sessionId = existingSession;
    const QString now = nowText();
    if (sessionId.isEmpty()) {
        sessionId = newId();
        db_->exec(QStringLiteral("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)"),
                  {sessionId.toStdString(), userId.toStdString(), now.toStdString()});
        db_->exec(QStringLiteral("UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?"), {now.toStdString(), userId.toStdString()});
    }
    Json user = userJson(userId);
    const qint64 iat = QDateTime::currentSecsSinceEpoch();
    const qint64 exp = iat + options_.accessTokenSeconds;
    Json claims{{"iss", url().toStdString() + "/auth/v1"},
                {"sub", userId.toStdString()},
                {"aud", "authenticated"},
                {"exp", exp},
                {"iat", iat},
                {"email", user["email"]},
                {"phone", ""},
                {"app_metadata", user["app_metadata"]},
                {"user_metadata", user["user_metadata"]},
                {"role", "authenticated"},
                {"aal", "aal1"},
                {"session_id", sessionId.toStdString()},
                {"is_anonymous", false}};
    QByteArray refresh = randomToken(24);
    db_->exec(QStringLiteral("INSERT INTO auth_refresh_tokens (token, session_id, user_id, created_at) VALUES (?, ?, ?, ?)"),
              {refresh.toStdString(), sessionId.toStdString(), userId.toStdString(), now.toStdString()});
    return Json{{"access_token", signJwt(claims, secret_).toStdString()},
                {"token_type", "bearer"},
                {"expires_in", options_.accessTokenSeconds},
                {"expires_at", exp},
                {"refresh_token", refresh.toStdString()},
                {"user", user}};
}

QString LocalBackend::createOneTimeToken(const QString& userId, const QString& type, QString* otpOut)
{
    auto row = db_->queryOne(QStringLiteral("SELECT email FROM auth_users WHERE id = ?"), {userId.toStdString()});
    QString email = row ? QString::fromStdString((*row)["email"].get<std::string>()) : QString();
    QString otp = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
    QString tokenHash = sha256Hex(email + otp + QString::fromLatin1(randomToken(8)));
    db_->exec(QStringLiteral("INSERT INTO auth_one_time_tokens (token_hash, otp_hash, user_id, type, created_at) VALUES (?, ?, ?, ?, ?)"),
              {tokenHash.toStdString(), sha256Hex(email + otp).toStdString(), userId.toStdString(), type.toStdString(),
               QDateTime::currentSecsSinceEpoch()});
    if (otpOut)
        *otpOut = otp;
    return tokenHash;
}

HttpResponse LocalBackend::handleAuth(const HttpRequest& req, const QString& path)
{
    // The link in a sign-in mail is opened without the API key.
    if (path == QLatin1String("verify") && req.method == QLatin1String("GET")) {
        const QString tokenHash = req.queryValue(QStringLiteral("token"));
        const QString redirect = req.queryValue(QStringLiteral("redirect_to"));
        auto row = db_->queryOne(QStringLiteral("SELECT * FROM auth_one_time_tokens WHERE token_hash = ? AND used = 0 AND created_at > ?"),
                                 {tokenHash.toStdString(), QDateTime::currentSecsSinceEpoch() - kOneTimeTokenSeconds});
        QUrl target(redirect.isEmpty() ? url() : redirect);
        if (!row) {
            target.setFragment(QStringLiteral("error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired"));
            return HttpResponse{303, {{"Location", target.toEncoded()}}, {}};
        }
        const QString userId = QString::fromStdString((*row)["user_id"].get<std::string>());
        db_->exec(QStringLiteral("UPDATE auth_one_time_tokens SET used = 1 WHERE token_hash = ?"), {tokenHash.toStdString()});
        db_->exec(QStringLiteral("UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?) WHERE id = ?"),
                  {nowText().toStdString(), userId.toStdString()});
        auto flow = db_->queryOne(QStringLiteral("SELECT id FROM auth_flow_states WHERE user_id = ? AND used = 0 AND auth_code IS NULL AND created_at > ?"
                                                 " ORDER BY created_at DESC LIMIT 1"),
                                  {userId.toStdString(), QDateTime::currentSecsSinceEpoch() - kFlowStateSeconds});
        if (flow) {
            QString code = newId();
            db_->exec(QStringLiteral("UPDATE auth_flow_states SET auth_code = ? WHERE id = ?"), {code.toStdString(), (*flow)["id"]});
            QUrlQuery q(target);
            q.addQueryItem(QStringLiteral("code"), code);
            target.setQuery(q);
        } else {
            Json s = issueSession(userId);
            QUrlQuery f;
            f.addQueryItem(QStringLiteral("access_token"), QString::fromStdString(s["access_token"].get<std::string>()));
            f.addQueryItem(QStringLiteral("expires_at"), QString::number(s["expires_at"].get<qint64>()));
            f.addQueryItem(QStringLiteral("expires_in"), QString::number(s["expires_in"].get<qint64>()));
            f.addQueryItem(QStringLiteral("refresh_token"), QString::fromStdString(s["refresh_token"].get<std::string>()));
            f.addQueryItem(QStringLiteral("token_type"), QStringLiteral("bearer"));
            f.addQueryItem(QStringLiteral("type"), QString::fromStdString((*row)["type"].get<std::string>()));
            target.setFragment(f.toString(QUrl::FullyEncoded));
        }
        return HttpResponse{303, {{"Location", target.toEncoded()}}, {}};
    }

    HttpResponse error;
    auto caller = authorize(req, error, true);
    if (!caller)
        return error;
    auto body = parseBody(req);
    if (!body)
        return authError(400, "bad_json", QStringLiteral("Could not parse request body as JSON"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    auto recordFlowState = [&](const QString& userId) {
        const QString challenge = str(*body, "code_challenge");
        if (challenge.isEmpty())
            return;
        QString method = str(*body, "code_challenge_method").toLower();
        db_->exec(QStringLiteral("INSERT INTO auth_flow_states (id, user_id, code_challenge, method, created_at) VALUES (?, ?, ?, ?, ?)"),
                  {newId().toStdString(), userId.toStdString(), challenge.toStdString(), method.isEmpty() ? "s256" : method.toStdString(), now});
    };
    auto mail = [&](const QString& email, const QString& type, const QString& otp, const QString& tokenHash) {
        // The local server's outbox: what would be sent as a sign-in mail.
        QFile f(options_.dataDir + QStringLiteral("/mail.jsonl"));
        if (f.open(QIODevice::Append)) {
            f.write(toJsonBytes(Json{{"to", email.toStdString()}, {"type", type.toStdString()}, {"otp", otp.toStdString()},
                                     {"token_hash", tokenHash.toStdString()}, {"at", nowText().toStdString()}}) + '\n');
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    };

    if (path == QLatin1String("signup") && req.method == QLatin1String("POST")) {
        const QString email = str(*body, "email").trimmed().toLower();
        const QString password = str(*body, "password");
        if (email.isEmpty() && password.isEmpty())
            return authError(422, "validation_failed", QStringLiteral("Signup requires a valid password"));
        if (!validEmail(email))
            return authError(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
        if (password.size() < 6) {
            Json j{{"code", 422}, {"error_code", "weak_password"}, {"msg", "Password should be at least 6 characters."},
                   {"weak_password", Json{{"reasons", Json::array({"length"})}}}};
            return HttpResponse::json(422, toJsonBytes(j));
        }
        if (db_->queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {email.toStdString()}))
            return authError(422, "user_already_exists", QStringLiteral("User already registered"));
        Json meta = body->contains("data") && (*body)["data"].is_object() ? (*body)["data"] : Json::object();
        Json username = nullptr;
        if (meta.contains("username") && meta["username"].is_string()) {
            QString u = QString::fromStdString(meta["username"].get<std::string>()).trimmed().toLower();
            static const QRegularExpression rule(QStringLiteral("^[a-z0-9_]{3,30}$"));
            if (!rule.match(u).hasMatch())
                return authError(422, "unexpected_failure", QStringLiteral("username_invalid"));
            if (db_->queryOne(QStringLiteral("SELECT id FROM profiles WHERE username = ?"), {u.toStdString()}))
                return authError(500, "unexpected_failure", QStringLiteral("Database error saving new user"));
            username = u.toStdString();
        }
        const QString id = newId();
        const QString ts = nowText();
        db_->transaction([&] {
            db_->exec(QStringLiteral("INSERT INTO auth_users (id, email, password_hash, user_metadata, created_at, updated_at, email_confirmed_at)"
                                     " VALUES (?, ?, ?, ?, ?, ?, ?)"),
                      {id.toStdString(), email.toStdString(), hashPassword(password).toStdString(), meta.dump(), ts.toStdString(),
                       ts.toStdString(), ts.toStdString()});
            db_->exec(QStringLiteral("INSERT INTO profiles (id, username, created_at, updated_at) VALUES (?, ?, ?, ?)"),
                      {id.toStdString(), username, ts.toStdString(), ts.toStdString()});
        });
        recordFlowState(id);
        return HttpResponse::json(200, toJsonBytes(issueSession(id)));
    }

    if (path == QLatin1String("token") && req.method == QLatin1String("POST")) {
        const QString grant = req.queryValue(QStringLiteral("grant_type"));
        if (grant == QLatin1String("password")) {
            const QString email = str(*body, "email").trimmed().toLower();
            auto row = db_->queryOne(QStringLiteral("SELECT id, password_hash FROM auth_users WHERE email = ?"), {email.toStdString()});
            if (!row || (*row)["password_hash"].is_null()
                || !checkPassword(str(*body, "password"), QString::fromStdString((*row)["password_hash"].get<std::string>())))
                return authError(400, "invalid_credentials", QStringLiteral("Invalid login credentials"));
            return HttpResponse::json(200, toJsonBytes(issueSession(QString::fromStdString((*row)["id"].get<std::string>()))));
        }
        if (grant == QLatin1String("refresh_token")) {
            const QString token = str(*body, "refresh_token");
            if (token.isEmpty())
                return authError(400, "validation_failed", QStringLiteral("refresh_token required"));
            auto row = db_->queryOne(QStringLiteral("SELECT t.*, s.id AS live FROM auth_refresh_tokens t LEFT JOIN auth_sessions s ON s.id = t.session_id WHERE t.token = ?"),
                                     {token.toStdString()});
            if (!row || (*row)["live"].is_null())
                return authError(400, "refresh_token_not_found", QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
            if ((*row)["revoked"].get<qint64>() != 0)
                return authError(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
            db_->exec(QStringLiteral("UPDATE auth_refresh_tokens SET revoked = 1 WHERE token = ?"), {token.toStdString()});
            return HttpResponse::json(200, toJsonBytes(issueSession(QString::fromStdString((*row)["user_id"].get<std::string>()),
                                                                    QString::fromStdString((*row)["session_id"].get<std::string>()))));
        }
        if (grant == QLatin1String("pkce")) {
            const QString code = str(*body, "auth_code");
            const QString verifier = str(*body, "code_verifier");
            if (code.isEmpty() || verifier.isEmpty())
                return authError(400, "validation_failed", QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
            auto flow = db_->queryOne(QStringLiteral("SELECT * FROM auth_flow_states WHERE auth_code = ? AND used = 0 AND created_at > ?"),
                                      {code.toStdString(), now - kFlowStateSeconds});
            if (!flow)
                return authError(404, "flow_state_not_found", QStringLiteral("invalid flow state, no valid flow state found"));
            const QString challenge = QString::fromStdString((*flow)["code_challenge"].get<std::string>());
            const QString method = QString::fromStdString((*flow)["method"].get<std::string>());
            QString computed = method == QLatin1String("plain")
                ? verifier
                : QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            if (computed != challenge)
                return authError(403, "bad_code_verifier", QStringLiteral("code challenge does not match previously saved code verifier"));
            db_->exec(QStringLiteral("UPDATE auth_flow_states SET used = 1 WHERE id = ?"), {(*flow)["id"]});
            return HttpResponse::json(200, toJsonBytes(issueSession(QString::fromStdString((*flow)["user_id"].get<std::string>()))));
        }
        return authError(400, "unsupported_grant_type", QStringLiteral("unsupported_grant_type"));
    }

    if (path == QLatin1String("otp") && req.method == QLatin1String("POST")) {
        const QString email = str(*body, "email").trimmed().toLower();
        if (!validEmail(email))
            return authError(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
        auto row = db_->queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {email.toStdString()});
        QString userId;
        if (row) {
            userId = QString::fromStdString((*row)["id"].get<std::string>());
        } else {
            if (body->contains("create_user") && (*body)["create_user"] == false)
                return authError(422, "otp_disabled", QStringLiteral("Signups not allowed for otp"));
            userId = newId();
            const QString ts = nowText();
            Json meta = body->contains("data") && (*body)["data"].is_object() ? (*body)["data"] : Json::object();
            db_->transaction([&] {
                db_->exec(QStringLiteral("INSERT INTO auth_users (id, email, user_metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?)"),
                          {userId.toStdString(), email.toStdString(), meta.dump(), ts.toStdString(), ts.toStdString()});
                db_->exec(QStringLiteral("INSERT INTO profiles (id, created_at, updated_at) VALUES (?, ?, ?)"),
                          {userId.toStdString(), ts.toStdString(), ts.toStdString()});
            });
        }
        QString otp;
        QString tokenHash = createOneTimeToken(userId, QStringLiteral("magiclink"), &otp);
        recordFlowState(userId);
        mail(email, QStringLiteral("magiclink"), otp, tokenHash);
        return HttpResponse::json(200, "{}");
    }

    if (path == QLatin1String("verify") && req.method == QLatin1String("POST")) {
        const QString type = str(*body, "type");
        static const QStringList types{QStringLiteral("signup"), QStringLiteral("magiclink"), QStringLiteral("email"), QStringLiteral("recovery"),
                                       QStringLiteral("invite"), QStringLiteral("email_change")};
        if (!types.contains(type))
            return authError(400, "validation_failed", QStringLiteral("Verify requires a verification type"));
        std::optional<Json> row;
        const qint64 since = now - kOneTimeTokenSeconds;
        if (!str(*body, "token_hash").isEmpty()) {
            row = db_->queryOne(QStringLiteral("SELECT * FROM auth_one_time_tokens WHERE token_hash = ? AND used = 0 AND created_at > ?"),
                                {str(*body, "token_hash").toStdString(), since});
        } else {
            const QString email = str(*body, "email").trimmed().toLower();
            const QString token = str(*body, "token");
            if (email.isEmpty() || token.isEmpty())
                return authError(400, "validation_failed", QStringLiteral("Verify requires either a token or a token hash"));
            row = db_->queryOne(QStringLiteral("SELECT * FROM auth_one_time_tokens WHERE otp_hash = ? AND used = 0 AND created_at > ?"),
                                {sha256Hex(email + token).toStdString(), since});
        }
        if (!row)
            return authError(403, "otp_expired", QStringLiteral("Token has expired or is invalid"));
        db_->exec(QStringLiteral("UPDATE auth_one_time_tokens SET used = 1 WHERE token_hash = ?"), {(*row)["token_hash"]});
        const QString userId = QString::fromStdString((*row)["user_id"].get<std::string>());
        db_->exec(QStringLiteral("UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?) WHERE id = ?"),
                  {nowText().toStdString(), userId.toStdString()});
        return HttpResponse::json(200, toJsonBytes(issueSession(userId)));
    }

    // The remaining routes act for a signed-in user with a live session.
    if (caller->role != Caller::Role::Authenticated)
        return authError(401, "no_authorization", QStringLiteral("This endpoint requires a valid Bearer token"));
    const bool live = db_->queryOne(QStringLiteral("SELECT id FROM auth_sessions WHERE id = ?"), {caller->sessionId.toStdString()}).has_value();

    if (path == QLatin1String("logout") && req.method == QLatin1String("POST")) {
        if (!live)
            return HttpResponse{204, {}, {}};
        const QString scope = req.queryValue(QStringLiteral("scope"));
        std::vector<Json> args{caller->userId.toStdString()};
        QString where = QStringLiteral("user_id = ?");
        if (scope == QLatin1String("local")) {
            where += QStringLiteral(" AND id = ?");
            args.push_back(caller->sessionId.toStdString());
        } else if (scope == QLatin1String("others")) {
            where += QStringLiteral(" AND id <> ?");
            args.push_back(caller->sessionId.toStdString());
        } else if (!scope.isEmpty() && scope != QLatin1String("global")) {
            return authError(400, "validation_failed", QStringLiteral("Unsupported logout scope"));
        }
        db_->transaction([&] {
            db_->exec(QStringLiteral("DELETE FROM auth_refresh_tokens WHERE session_id IN (SELECT id FROM auth_sessions WHERE ") + where + QLatin1Char(')'), args);
            db_->exec(QStringLiteral("DELETE FROM auth_sessions WHERE ") + where, args);
        });
        return HttpResponse{204, {}, {}};
    }
    if (!live)
        return authError(403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist"));

    if (path == QLatin1String("user") && req.method == QLatin1String("GET"))
        return HttpResponse::json(200, toJsonBytes(userJson(caller->userId)));

    if (path == QLatin1String("user") && req.method == QLatin1String("PUT")) {
        auto row = db_->queryOne(QStringLiteral("SELECT * FROM auth_users WHERE id = ?"), {caller->userId.toStdString()});
        if (!row)
            return authError(404, "user_not_found", QStringLiteral("User not found"));
        const QString ts = nowText();
        // Every change is checked before any is made, so a refused request changes nothing.
        const bool setPassword = body->contains("password");
        const QString password = str(*body, "password");
        if (setPassword) {
            const QString stored = (*row)["password_hash"].is_null() ? QString() : QString::fromStdString((*row)["password_hash"].get<std::string>());
            if (body->contains("current_password") && !checkPassword(str(*body, "current_password"), stored))
                return authError(400, "invalid_credentials", QStringLiteral("Current password required when setting new password"));
            if (password.size() < 6) {
                Json j{{"code", 422}, {"error_code", "weak_password"}, {"msg", "Password should be at least 6 characters."},
                       {"weak_password", Json{{"reasons", Json::array({"length"})}}}};
                return HttpResponse::json(422, toJsonBytes(j));
            }
            if (!stored.isEmpty() && checkPassword(password, stored))
                return authError(422, "same_password", QStringLiteral("New password should be different from the old password."));
        }
        const bool setEmail = body->contains("email");
        const QString email = str(*body, "email").trimmed().toLower();
        if (setEmail) {
            if (!validEmail(email))
                return authError(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
            auto other = db_->queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ? AND id <> ?"), {email.toStdString(), caller->userId.toStdString()});
            if (other)
                return authError(422, "email_exists", QStringLiteral("A user with this email address has already been registered"));
        }
        const bool setData = body->contains("data");
        if (setData && !(*body)["data"].is_object())
            return authError(400, "validation_failed", QStringLiteral("data must be an object"));
        db_->transaction([&] {
            if (setPassword)
                db_->exec(QStringLiteral("UPDATE auth_users SET password_hash = ?, updated_at = ? WHERE id = ?"),
                          {hashPassword(password).toStdString(), ts.toStdString(), caller->userId.toStdString()});
            if (setEmail)
                db_->exec(QStringLiteral("UPDATE auth_users SET email = ?, updated_at = ? WHERE id = ?"), {email.toStdString(), ts.toStdString(), caller->userId.toStdString()});
            if (setData) {
                Json meta = tryParseJson(QByteArray::fromStdString((*row)["user_metadata"].get<std::string>())).value_or(Json::object());
                for (auto it = (*body)["data"].begin(); it != (*body)["data"].end(); ++it)
                    meta[it.key()] = it.value();
                db_->exec(QStringLiteral("UPDATE auth_users SET user_metadata = ?, updated_at = ? WHERE id = ?"), {meta.dump(), ts.toStdString(), caller->userId.toStdString()});
            }
        });
        return HttpResponse::json(200, toJsonBytes(userJson(caller->userId)));
    }

    return authError(404, "not_found", QStringLiteral("Not found"));
}

} // namespace tallisk::localbackend
