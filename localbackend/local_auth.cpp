// Authentication routes: e-mail and password, refresh, PKCE, one-time tokens, sign-out.
#include "localbackend/client_json.h"
#include "localbackend/backend_http.h"
#include "localbackend/jwt.h"
#include "localbackend/local_backend.h"
#include "localbackend/local_sql.h"
#include "utils/files/owner_only_files.h"
#include "localbackend/route_table.h"
#include "utils/json.h"
#include "utils/same_secret.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QStorageInfo>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

namespace tallisk::localbackend {

namespace {

constexpr qint64 kFlowStateSeconds = 600;
// A code ends after this many wrong guesses; an address gets this many codes per window.
constexpr int kOtpAttempts = 5;
constexpr int kOtpRequestsPerWindow = 5;
constexpr qint64 kOtpRequestWindowSeconds = 3600;
constexpr qsizetype kMaxEmailLength = 255;
// The mailed code that lets a signed-in user without their password change the password or the
// address: it proves the mailbox, and signs nobody in.
constexpr const char* kReauthentication = "reauthentication";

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

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool validEmail(const QString& email)
{
    static const QRegularExpression re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    return email.size() <= kMaxEmailLength && re.match(email).hasMatch();
}

std::optional<Json> parseBody(const HttpRequest& req)
{
    if (req.body.trimmed().isEmpty())
        return Json::object();
    auto j = parseClientJson(req.body);
    if (!j || !j->is_object())
        return std::nullopt;
    return j;
}

HttpResponse weakPassword()
{
    Json j{{"code", 422}, {"error_code", "weak_password"}, {"msg", "Password should be at least 6 characters."},
           {"weak_password", Json{{"reasons", Json::array({"length"})}}}};
    return HttpResponse::json(422, toJsonBytes(j));
}

HttpResponse invalidEmail(const QString& email)
{
    if (email.size() > kMaxEmailLength)
        return authError(400, "validation_failed", QStringLiteral("An email address is too long"));
    return authError(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
}

Json metadataOf(const SqlRow& user)
{
    return parseClientJson(user.text(u"user_metadata").toUtf8()).value_or(Json::object());
}

// What a route asks of its caller before it runs.
enum class Access {
    Open,        // nothing: links opened from a mail
    ApiKey,      // the project's key (and a valid bearer token when one is sent)
    User,        // a signed-in user
    LiveSession, // a signed-in user whose session still exists
};

struct AuthCall {
    const HttpRequest& req;
    Caller caller;
    Json body = Json::object();
    qint64 now = 0;
};

} // namespace

Json LocalBackend::userJson(const QString& userId)
{
    auto row = db_->queryOne(QStringLiteral("SELECT * FROM auth_users WHERE id = ?"), {userId});
    if (!row)
        return nullptr;
    auto text = [&](const char16_t* k) { return jsonValue(row->value(k)); };
    return Json{{"id", text(u"id")},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", text(u"email")},
                {"email_confirmed_at", text(u"email_confirmed_at")},
                {"phone", ""},
                {"confirmed_at", text(u"email_confirmed_at")},
                {"last_sign_in_at", text(u"last_sign_in_at")},
                {"app_metadata", Json{{"provider", "email"}, {"providers", Json::array({"email"})}}},
                {"user_metadata", metadataOf(*row)},
                {"identities", Json::array()},
                {"created_at", text(u"created_at")},
                {"updated_at", text(u"updated_at")},
                {"is_anonymous", false}};
}

Json LocalBackend::issueSession(const QString& userId, const QString& existingSession)
{
    QString sessionId = existingSession;
    const QString now = nowText();
    const bool fresh = sessionId.isEmpty();
    if (fresh)
        sessionId = newId();
    const QString refresh = QString::fromLatin1(randomToken(24));
    try {
        db_->transaction([&] {
            if (fresh) {
                db_->execute(QStringLiteral("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)"), {sessionId, userId, now});
                db_->execute(QStringLiteral("UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?"), {now, userId});
            }
            db_->execute(QStringLiteral("INSERT INTO auth_refresh_tokens (token, session_id, user_id, created_at) VALUES (?, ?, ?, ?)"),
                         {refresh, sessionId, userId, now});
        });
    } catch (const SqlError& e) {
        // The session needs no row to be checked now: held in memory until the disk has room.
        if (!e.isDiskFull() || (!heldSessions_.contains(sessionId) && heldSessions_.size() >= kMaxHeldSessions))
            throw;
        const bool had = heldSessions_.contains(sessionId);
        HeldSessionRows& held = heldSessions_[sessionId];
        held.userId = userId;
        held.createdAt = now;
        held.refreshTokens << refresh;
        // Acknowledged only once it would outlive a crash.
        if (!persistHeld()) {
            if (had)
                heldSessions_[sessionId].refreshTokens.removeLast();
            else
                heldSessions_.remove(sessionId);
            throw;
        }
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
    return Json{{"access_token", signJwt(claims, secret_).toStdString()},
                {"token_type", "bearer"},
                {"expires_in", options_.accessTokenSeconds},
                {"expires_at", exp},
                {"refresh_token", refresh.toStdString()},
                {"user", user}};
}

QString LocalBackend::createOneTimeToken(const QString& userId, const QString& type, QString* otpOut, const QString& flowId,
                                        const std::function<void(const QString& tokenHash)>& deliver, const QString& newEmail,
                                        const std::pair<QString, QString>& pending)
{
    const QString tokenHash = QString::fromLatin1(QCryptographicHash::hash(randomToken(32), QCryptographicHash::Sha256).toHex());
    SqlValue otpHash = nullptr;
    if (otpOut) {
        auto row = db_->queryOne(QStringLiteral("SELECT email FROM auth_users WHERE id = ?"), {userId});
        const QString email = row ? row->text(u"email") : QString();
        *otpOut = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
        otpHash = sha256Hex(email + *otpOut);
    }
    db_->transaction([&] {
        // One live mail per address: a new code and link replace the earlier ones.
        if (otpOut)
            db_->execute(QStringLiteral("DELETE FROM auth_one_time_tokens WHERE user_id = ? AND otp_hash IS NOT NULL"), {userId});
        auto orNull = [](const QString& v) { return v.isEmpty() ? SqlValue(nullptr) : SqlValue(v); };
        db_->execute(QStringLiteral("INSERT INTO auth_one_time_tokens (token_hash, otp_hash, user_id, type, created_at, flow_id, new_email,"
                                    " pending_password_hash, pending_metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                     {tokenHash, otpHash, userId, type, QDateTime::currentSecsSinceEpoch(), orNull(flowId), orNull(newEmail), orNull(pending.first),
                      orNull(pending.second)});
        if (deliver)
            deliver(tokenHash);
    });
    return tokenHash;
}

// The auth routes: each a named step of its own, behind the access its row names.
class AuthRoutes {
public:
    explicit AuthRoutes(LocalBackend& backend) : b_(backend), db_(*backend.db_) {}

    HttpResponse dispatch(const HttpRequest& req, const QString& path);

private:
    using Step = HttpResponse (AuthRoutes::*)(const AuthCall&);
    struct Route {
        Access access;
        Step run;
    };
    static const RouteTable<Route>& routes();

    std::optional<HttpResponse> admit(Access access, AuthCall& call);

    HttpResponse verifyLink(const AuthCall& call);
    HttpResponse signUp(const AuthCall& call);
    HttpResponse token(const AuthCall& call);
    HttpResponse passwordGrant(const AuthCall& call);
    HttpResponse refreshGrant(const AuthCall& call);
    HttpResponse pkceGrant(const AuthCall& call);
    HttpResponse sendOtp(const AuthCall& call);
    HttpResponse verifyOtp(const AuthCall& call);
    HttpResponse logout(const AuthCall& call);
    // Ends the user's sessions of a logout scope ("local", "others", "global") as the caller sees them.
    void endSessions(const Caller& caller, const QString& scope);
    HttpResponse getUser(const AuthCall& call);
    HttpResponse updateUser(const AuthCall& call);
    HttpResponse reauthenticate(const AuthCall& call);

    // What the hashing pool found of an update's passwords, against the hash the account had.
    struct PasswordChecks {
        QString stored;
        bool currentMatched = false;
        bool samePassword = false;
        QString newHash;
    };
    HttpResponse finishUserUpdate(const AuthCall& call, const PasswordChecks& checks);
    std::optional<HttpResponse> refuseWithoutReauthentication(const AuthCall& call, const SqlRow& user, const PasswordChecks& checks);
    void askEmailChange(const SqlRow& user, const QString& newEmail);
    bool applyEmailChange(const SqlRow& token);
    // What a spent link or code makes: the e-mail change it asked, or the account a sign-up
    // waited with; false when the address was taken meanwhile.
    bool applyToken(const SqlRow& token);
    bool applySignUp(const SqlRow& token);
    void insertAccount(const QString& id, const QString& email, const QString& hash, const Json& meta, const QString& ts);
    QUrl redirectWithLogin(QUrl target, const QString& userId, const QString& type, const QString& flowId);
    std::optional<HttpResponse> refuseOtpRequest(const QString& email, qint64 now);
    std::optional<SqlRow> liveCode(const QString& email, const QString& code, qint64 now, bool reauthentication = false);
    std::optional<HttpResponse> refuseUsername(const Json& meta, Json& username);
    // The rows of a new account whose password was hashed, unless the address is taken.
    HttpResponse createAccount(const AuthCall& call, const QString& email, const QString& hash, const Json& meta);
    QString createOtpUser(const QString& email, const Json& body);
    QString recordFlowState(const QString& userId, const AuthCall& call);
    void mail(const QString& email, const QString& type, const QString& otp, const QString& tokenHash);

    LocalBackend& b_;
    SqlConnection& db_;
};

const RouteTable<AuthRoutes::Route>& AuthRoutes::routes()
{
    static const RouteTable<Route> table{
        {QStringLiteral("GET"), QStringLiteral("verify"), {Access::Open, &AuthRoutes::verifyLink}},
        {QStringLiteral("POST"), QStringLiteral("signup"), {Access::ApiKey, &AuthRoutes::signUp}},
        {QStringLiteral("POST"), QStringLiteral("token"), {Access::ApiKey, &AuthRoutes::token}},
        {QStringLiteral("POST"), QStringLiteral("otp"), {Access::ApiKey, &AuthRoutes::sendOtp}},
        {QStringLiteral("POST"), QStringLiteral("verify"), {Access::ApiKey, &AuthRoutes::verifyOtp}},
        {QStringLiteral("POST"), QStringLiteral("logout"), {Access::User, &AuthRoutes::logout}},
        {QStringLiteral("GET"), QStringLiteral("user"), {Access::LiveSession, &AuthRoutes::getUser}},
        {QStringLiteral("PUT"), QStringLiteral("user"), {Access::LiveSession, &AuthRoutes::updateUser}},
        {QStringLiteral("GET"), QStringLiteral("reauthenticate"), {Access::LiveSession, &AuthRoutes::reauthenticate}},
    };
    return table;
}

HttpResponse AuthRoutes::dispatch(const HttpRequest& req, const QString& path)
{
    const Route* route = routes().find(req.method, path);
    // An unknown route passes every check before it is refused, as the hosted service answers it.
    const Access access = route ? route->access : Access::LiveSession;
    AuthCall call{req, {}};
    if (access != Access::Open) {
        if (auto refused = admit(access, call))
            return *refused;
    }
    call.now = QDateTime::currentSecsSinceEpoch();
    if (!route)
        return authError(404, "not_found", QStringLiteral("Not found"));
    return (this->*route->run)(call);
}

std::optional<HttpResponse> AuthRoutes::admit(Access access, AuthCall& call)
{
    HttpResponse error;
    auto caller = b_.authorize(call.req, error, true);
    if (!caller)
        return error;
    call.caller = *caller;
    auto body = parseBody(call.req);
    if (!body)
        return authError(400, "bad_json", QStringLiteral("Could not parse request body as JSON"));
    call.body = std::move(*body);
    if (access == Access::ApiKey)
        return std::nullopt;
    if (caller->role != Caller::Role::Authenticated)
        return authError(401, "no_authorization", QStringLiteral("This endpoint requires a valid Bearer token"));
    if (access == Access::User)
        return std::nullopt;
    if (!b_.sessionLive(caller->sessionId))
        return authError(403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist"));
    return std::nullopt;
}

// The flow's id, or empty when the request starts no PKCE flow.
QString AuthRoutes::recordFlowState(const QString& userId, const AuthCall& call)
{
    const QString challenge = jsonString(call.body, "code_challenge");
    if (challenge.isEmpty())
        return {};
    const QString method = jsonString(call.body, "code_challenge_method").toLower();
    const QString id = newId();
    db_.execute(QStringLiteral("INSERT INTO auth_flow_states (id, user_id, code_challenge, method, created_at) VALUES (?, ?, ?, ?, ?)"),
                {id, userId, challenge, method.isEmpty() ? QStringLiteral("s256") : method, call.now});
    return id;
}

void AuthRoutes::mail(const QString& email, const QString& type, const QString& otp, const QString& tokenHash)
{
    // The local server's outbox: what would be sent as a sign-in mail. A mail that is not
    // written is not sent, and the request that asked for it hears so.
    const QString path = b_.options_.dataDir + QStringLiteral("/mail.jsonl");
    Json record{{"to", email.toStdString()}, {"type", type.toStdString()}, {"otp", otp.toStdString()},
                {"token_hash", tokenHash.toStdString()}, {"at", nowText().toStdString()}};
    // The link the mail's reader opens, for a mail that confirms an address.
    if (type == QLatin1String("signup"))
        record["link"] = QString(b_.url() + QStringLiteral("/auth/v1/verify?type=signup&token=") + tokenHash).toStdString();
    const QByteArray line = toJsonBytes(record) + '\n';
    QFile f(path);
    // Unbuffered: a failed write is known here, and nothing of it is written later.
    const bool opened = openOwnerOnly(f, QIODevice::Append | QIODevice::Unbuffered);
    const qint64 before = opened ? f.size() : 0;
    if (opened && f.write(line) == line.size())
        return;
    const bool full = f.error() == QFileDevice::ResourceError || QStorageInfo(b_.options_.dataDir).bytesAvailable() < line.size();
    const std::string why = opened ? f.errorString().toStdString() : std::string("the outbox cannot be opened");
    // A torn line would run into the next mail.
    if (opened)
        f.resize(before);
    if (full)
        throw DiskFullError("the sign-in mail could not be written: " + why);
    throw std::runtime_error("the sign-in mail could not be written: " + why);
}

// The link in a sign-in mail: it is opened without the API key.
HttpResponse AuthRoutes::verifyLink(const AuthCall& call)
{
    const QString tokenHash = call.req.queryValue(QStringLiteral("token"));
    const QString redirect = call.req.queryValue(QStringLiteral("redirect_to"));
    auto row = db_.queryOne(QStringLiteral("SELECT * FROM auth_one_time_tokens WHERE token_hash = ? AND used = 0 AND created_at > ?"),
                            {tokenHash, call.now - b_.options_.oneTimeTokenSeconds});
    QUrl target(redirect.isEmpty() ? b_.url() : redirect);
    if (row && (!b_.oneTimeTokenUnspent(tokenHash) || row->text(u"type") == QLatin1String(kReauthentication)))
        row.reset();
    if (!row) {
        target.setFragment(QStringLiteral("error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired"));
        return HttpResponse{303, {{"Location", target.toEncoded()}}, {}};
    }
    const QString userId = row->text(u"user_id");
    if (!applyToken(*row)) {
        target.setFragment(QStringLiteral("error=access_denied&error_code=email_exists&error_description=Email+address+already+registered"));
        return HttpResponse{303, {{"Location", target.toEncoded()}}, {}};
    }
    // The flow's code is written first: a full disk refuses it before the link is spent.
    target = redirectWithLogin(target, userId, row->text(u"type"), row->text(u"flow_id"));
    b_.spendOneTimeToken(tokenHash, userId);
    return HttpResponse{303, {{"Location", target.toEncoded()}}, {}};
}

// The PKCE flow the link was mailed for gets a code in the query; a link of no flow puts the
// session in the fragment. Other flows of the user are not this link's to complete.
QUrl AuthRoutes::redirectWithLogin(QUrl target, const QString& userId, const QString& type, const QString& flowId)
{
    if (!flowId.isEmpty()) {
        auto flow = db_.queryOne(QStringLiteral("SELECT id FROM auth_flow_states WHERE id = ? AND user_id = ? AND used = 0 AND auth_code IS NULL AND created_at > ?"),
                                 {flowId, userId, QDateTime::currentSecsSinceEpoch() - kFlowStateSeconds});
        if (!flow) {
            target.setFragment(QStringLiteral("error=access_denied&error_code=flow_state_expired&error_description=Flow+state+has+expired"));
            return target;
        }
        const QString code = newId();
        db_.execute(QStringLiteral("UPDATE auth_flow_states SET auth_code = ? WHERE id = ?"), {code, flow->value(u"id")});
        QUrlQuery q(target);
        q.addQueryItem(QStringLiteral("code"), code);
        target.setQuery(q);
        return target;
    }
    Json s = b_.issueSession(userId);
    QUrlQuery f;
    f.addQueryItem(QStringLiteral("access_token"), QString::fromStdString(s["access_token"].get<std::string>()));
    f.addQueryItem(QStringLiteral("expires_at"), QString::number(s["expires_at"].get<qint64>()));
    f.addQueryItem(QStringLiteral("expires_in"), QString::number(s["expires_in"].get<qint64>()));
    f.addQueryItem(QStringLiteral("refresh_token"), QString::fromStdString(s["refresh_token"].get<std::string>()));
    f.addQueryItem(QStringLiteral("token_type"), QStringLiteral("bearer"));
    f.addQueryItem(QStringLiteral("type"), type);
    target.setFragment(f.toString(QUrl::FullyEncoded));
    return target;
}

// A username in the sign-up data must fit the profile rule and be free.
std::optional<HttpResponse> AuthRoutes::refuseUsername(const Json& meta, Json& username)
{
    if (!meta.contains("username") || !meta["username"].is_string())
        return std::nullopt;
    const QString u = QString::fromStdString(meta["username"].get<std::string>()).trimmed().toLower();
    static const QRegularExpression rule(QStringLiteral("^[a-z0-9_]{3,30}$"));
    if (!rule.match(u).hasMatch())
        return authError(422, "unexpected_failure", QStringLiteral("username_invalid"));
    if (db_.queryOne(QStringLiteral("SELECT id FROM profiles WHERE username = ?"), {u}))
        return authError(500, "unexpected_failure", QStringLiteral("Database error saving new user"));
    username = u.toStdString();
    return std::nullopt;
}

// A taken address gets the answer a new one gets, so that sign-up tells nobody which addresses
// have an account: the new user's record without a session, built from the request alone. The
// account is made when the link mailed to a free address is opened; the client then signs in
// with the password it chose.
HttpResponse AuthRoutes::signUp(const AuthCall& call)
{
    const QString email = jsonString(call.body, "email").trimmed().toLower();
    const QString password = jsonString(call.body, "password");
    if (email.isEmpty() && password.isEmpty())
        return authError(422, "validation_failed", QStringLiteral("Signup requires a valid password"));
    if (!validEmail(email))
        return invalidEmail(email);
    if (password.size() < 6)
        return weakPassword();
    const Json meta = call.body.contains("data") && call.body["data"].is_object() ? call.body["data"] : Json::object();
    Json username = nullptr;
    if (auto refused = refuseUsername(meta, username))
        return *refused;
    // Hashed either way, so that the time of the answer tells nothing either; on a worker, and
    // the rows written once it is done, here.
    auto hash = std::make_shared<QString>();
    auto work = b_.hashOffThread([hash, password, rounds = b_.options_.passwordHashRounds](const PasswordHashes& h) { *hash = h.hash(password, rounds); });
    if (!work)
        return tooManyRequestsResponse(1000);
    LocalBackend* b = &b_;
    auto req = std::make_shared<HttpRequest>(call.req);
    return HttpResponse::after(*work, [b, hash, req, caller = call.caller, body = call.body, now = call.now, email, meta] {
        return AuthRoutes(*b).createAccount(AuthCall{*req, caller, body, now}, email, *hash, meta);
    });
}

void AuthRoutes::insertAccount(const QString& id, const QString& email, const QString& hash, const Json& meta, const QString& ts)
{
    // The name the sign-up asked for, while it is still free and fits the rule.
    Json username = nullptr;
    if (refuseUsername(meta, username))
        username = nullptr;
    db_.transaction([&] {
        db_.execute(QStringLiteral("INSERT INTO auth_users (id, email, password_hash, user_metadata, created_at, updated_at, email_confirmed_at)"
                                   " VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    {id, email, hash, QString::fromStdString(meta.dump()), ts, ts, ts});
        db_.execute(QStringLiteral("INSERT INTO profiles (id, username, created_at, updated_at) VALUES (?, ?, ?, ?)"), {id, sqlValue(username), ts, ts});
    });
}

HttpResponse AuthRoutes::createAccount(const AuthCall& call, const QString& email, const QString& hash, const Json& meta)
{
    // Another sign-up may have taken the name while this one's hash ran.
    Json still = nullptr;
    if (auto refused = refuseUsername(meta, still))
        return *refused;
    QString id = newId();
    const QString ts = nowText();
    if (!db_.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {email})) {
        if (!b_.options_.confirmSignUps) {
            insertAccount(id, email, hash, meta, ts);
            recordFlowState(id, call);
        } else {
            // Nothing exists yet that anyone could look up: the account, its profile and its name
            // are made when the mailbox opens the link, as this sign-up asked. Each sign-up of the
            // address waits with its own link, so only the mailbox's owner chooses the password.
            const QString flowId = recordFlowState(id, call);
            b_.createOneTimeToken(
                id, QStringLiteral("signup"), nullptr, flowId, [&](const QString& tokenHash) { mail(email, QStringLiteral("signup"), {}, tokenHash); },
                email, {hash, QString::fromStdString(meta.dump())});
        }
    }
    return HttpResponse::json(200, toJsonBytes(Json{{"id", id.toStdString()},
                                                    {"aud", "authenticated"},
                                                    {"role", "authenticated"},
                                                    {"email", email.toStdString()},
                                                    {"phone", ""},
                                                    {"app_metadata", Json{{"provider", "email"}, {"providers", Json::array({"email"})}}},
                                                    {"user_metadata", meta},
                                                    {"identities", Json::array()},
                                                    {"created_at", ts.toStdString()},
                                                    {"updated_at", ts.toStdString()},
                                                    {"is_anonymous", false}}));
}

HttpResponse AuthRoutes::token(const AuthCall& call)
{
    static const std::pair<const char*, Step> grants[] = {
        {"password", &AuthRoutes::passwordGrant},
        {"refresh_token", &AuthRoutes::refreshGrant},
        {"pkce", &AuthRoutes::pkceGrant},
    };
    const QString grant = call.req.queryValue(QStringLiteral("grant_type"));
    for (const auto& [name, run] : grants)
        if (grant == QLatin1String(name))
            return (this->*run)(call);
    return authError(400, "unsupported_grant_type", QStringLiteral("unsupported_grant_type"));
}

HttpResponse AuthRoutes::passwordGrant(const AuthCall& call)
{
    const QString email = jsonString(call.body, "email").trimmed().toLower();
    const QString client = call.req.peer;
    // Refused before any hash, whether or not the address has an account.
    if (const qint64 wait = b_.guesses_->waitMs(email, client))
        return tooManyRequestsResponse(wait);
    auto row = db_.queryOne(QStringLiteral("SELECT id, password_hash FROM auth_users WHERE email = ?"), {email});
    const QString password = jsonString(call.body, "password");
    // An address without a password costs the hash a wrong password costs, so that the time
    // of the answer does not tell which addresses have an account.
    const QString stored = row && !row->isNull(u"password_hash") ? row->text(u"password_hash") : QString();
    const QString userId = row ? row->text(u"id") : QString();
    auto matched = std::make_shared<bool>(false);
    auto work = b_.hashOffThread([matched, password, stored, rounds = b_.options_.passwordHashRounds](const PasswordHashes& h) {
        if (stored.isEmpty())
            h.hash(password, rounds);
        else
            *matched = h.matches(password, stored);
    });
    if (!work)
        return tooManyRequestsResponse(1000);
    LocalBackend* b = &b_;
    return HttpResponse::after(*work, [b, matched, email, client, userId] {
        if (!*matched) {
            b->guesses_->failed(email, client);
            return authError(400, "invalid_credentials", QStringLiteral("Invalid login credentials"));
        }
        b->guesses_->succeeded(email);
        return HttpResponse::json(200, toJsonBytes(b->issueSession(userId)));
    });
}

HttpResponse AuthRoutes::refreshGrant(const AuthCall& call)
{
    const QString token = jsonString(call.body, "refresh_token");
    if (token.isEmpty())
        return authError(400, "validation_failed", QStringLiteral("refresh_token required"));
    auto row = db_.queryOne(QStringLiteral("SELECT t.*, s.id AS live FROM auth_refresh_tokens t LEFT JOIN auth_sessions s ON s.id = t.session_id WHERE t.token = ?"),
                            {token});
    // Its row could not be written yet: the disk is still full, and the token stays good.
    if (!row && b_.isHeldRefreshToken(token))
        return diskFullResponse();
    if (!row || row->isNull(u"live"))
        return authError(400, "refresh_token_not_found", QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    if (row->integer(u"revoked") != 0) {
        // A spent token used again after the grace for a lost reply was stolen or leaked: the
        // whole session ends, its newer tokens with it.
        const bool inGrace = !row->isNull(u"revoked_at") && call.now - row->integer(u"revoked_at") < b_.options_.refreshReuseSeconds;
        if (!inGrace) {
            db_.transaction([&] {
                db_.execute(QStringLiteral("DELETE FROM auth_refresh_tokens WHERE session_id = ?"), {row->value(u"session_id")});
                db_.execute(QStringLiteral("DELETE FROM auth_sessions WHERE id = ?"), {row->value(u"session_id")});
            });
        }
        return authError(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
    }
    db_.execute(QStringLiteral("UPDATE auth_refresh_tokens SET revoked = 1, revoked_at = ? WHERE token = ?"), {call.now, token});
    return HttpResponse::json(200, toJsonBytes(b_.issueSession(row->text(u"user_id"), row->text(u"session_id"))));
}

HttpResponse AuthRoutes::pkceGrant(const AuthCall& call)
{
    const QString code = jsonString(call.body, "auth_code");
    const QString verifier = jsonString(call.body, "code_verifier");
    if (code.isEmpty() || verifier.isEmpty())
        return authError(400, "validation_failed", QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    auto flow = db_.queryOne(QStringLiteral("SELECT * FROM auth_flow_states WHERE auth_code = ? AND used = 0 AND created_at > ?"),
                             {code, call.now - kFlowStateSeconds});
    if (!flow)
        return authError(404, "flow_state_not_found", QStringLiteral("invalid flow state, no valid flow state found"));
    const QString computed = flow->text(u"method") == QLatin1String("plain")
        ? verifier
        : QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    if (computed != flow->text(u"code_challenge"))
        return authError(403, "bad_code_verifier", QStringLiteral("code challenge does not match previously saved code verifier"));
    db_.execute(QStringLiteral("UPDATE auth_flow_states SET used = 1 WHERE id = ?"), {flow->value(u"id")});
    return HttpResponse::json(200, toJsonBytes(b_.issueSession(flow->text(u"user_id"))));
}

// A new user made by a sign-in mail request, without a password.
QString AuthRoutes::createOtpUser(const QString& email, const Json& body)
{
    const QString userId = newId();
    const QString ts = nowText();
    const Json meta = body.contains("data") && body["data"].is_object() ? body["data"] : Json::object();
    db_.transaction([&] {
        db_.execute(QStringLiteral("INSERT INTO auth_users (id, email, user_metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?)"),
                    {userId, email, QString::fromStdString(meta.dump()), ts, ts});
        db_.execute(QStringLiteral("INSERT INTO profiles (id, created_at, updated_at) VALUES (?, ?, ?)"), {userId, ts, ts});
    });
    return userId;
}

HttpResponse AuthRoutes::sendOtp(const AuthCall& call)
{
    const QString email = jsonString(call.body, "email").trimmed().toLower();
    if (!validEmail(email))
        return invalidEmail(email);
    if (auto refused = refuseOtpRequest(email, call.now))
        return *refused;
    auto row = db_.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {email});
    QString userId;
    if (row) {
        userId = row->text(u"id");
    } else {
        // Answered as a sent mail, so that the answer does not tell which addresses have an account.
        if (call.body.contains("create_user") && call.body["create_user"] == false)
            return HttpResponse::json(200, "{}");
        userId = createOtpUser(email, call.body);
    }
    QString otp;
    const QString flowId = recordFlowState(userId, call);
    b_.createOneTimeToken(userId, QStringLiteral("magiclink"), &otp, flowId,
                          [&](const QString& tokenHash) { mail(email, QStringLiteral("magiclink"), otp, tokenHash); });
    return HttpResponse::json(200, "{}");
}

// Mails per address are counted over a window, so that codes cannot be asked for in bulk.
std::optional<HttpResponse> AuthRoutes::refuseOtpRequest(const QString& email, qint64 now)
{
    const qint64 since = now - kOtpRequestWindowSeconds;
    db_.execute(QStringLiteral("DELETE FROM auth_otp_requests WHERE at <= ?"), {since});
    auto sent = db_.queryOne(QStringLiteral("SELECT count(*) AS n FROM auth_otp_requests WHERE email = ?"), {email});
    if (sent && sent->integer(u"n") >= kOtpRequestsPerWindow)
        return authError(429, "over_email_send_rate_limit", QStringLiteral("email rate limit exceeded"));
    db_.execute(QStringLiteral("INSERT INTO auth_otp_requests (email, at) VALUES (?, ?)"), {email, now});
    return std::nullopt;
}

// The address's one live code when the guess matches it. A wrong guess counts against the
// code, which ends after a few.
std::optional<SqlRow> AuthRoutes::liveCode(const QString& email, const QString& code, qint64 now, bool reauthentication)
{
    auto user = db_.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {email});
    if (!user)
        return std::nullopt;
    auto row = db_.queryOne(QStringLiteral("SELECT * FROM auth_one_time_tokens WHERE user_id = ? AND otp_hash IS NOT NULL AND used = 0 AND created_at > ?"
                                           " ORDER BY created_at DESC LIMIT 1"),
                            {user->value(u"id"), now - b_.options_.oneTimeTokenSeconds});
    if (!row || !b_.oneTimeTokenUnspent(row->text(u"token_hash")))
        return std::nullopt;
    // A re-authentication code proves the mailbox to a signed-in user; it signs nobody in.
    if ((row->text(u"type") == QLatin1String(kReauthentication)) != reauthentication)
        return std::nullopt;
    if (sameSecret(row->text(u"otp_hash"), sha256Hex(email + code)))
        return row;
    b_.countWrongGuess(row->text(u"token_hash"), user->text(u"id"), row->integer(u"attempts"), kOtpAttempts);
    return std::nullopt;
}

HttpResponse AuthRoutes::verifyOtp(const AuthCall& call)
{
    const QString type = jsonString(call.body, "type");
    static const QStringList types{QStringLiteral("signup"), QStringLiteral("magiclink"), QStringLiteral("email"), QStringLiteral("recovery"),
                                   QStringLiteral("invite"), QStringLiteral("email_change")};
    if (!types.contains(type))
        return authError(400, "validation_failed", QStringLiteral("Verify requires a verification type"));
    std::optional<SqlRow> row;
    const qint64 since = call.now - b_.options_.oneTimeTokenSeconds;
    if (!jsonString(call.body, "token_hash").isEmpty()) {
        row = db_.queryOne(QStringLiteral("SELECT * FROM auth_one_time_tokens WHERE token_hash = ? AND used = 0 AND created_at > ?"),
                           {jsonString(call.body, "token_hash"), since});
        if (row && (!b_.oneTimeTokenUnspent(row->text(u"token_hash")) || row->text(u"type") == QLatin1String(kReauthentication)))
            row.reset();
    } else {
        const QString email = jsonString(call.body, "email").trimmed().toLower();
        const QString token = jsonString(call.body, "token");
        if (email.isEmpty() || token.isEmpty())
            return authError(400, "validation_failed", QStringLiteral("Verify requires either a token or a token hash"));
        row = liveCode(email, token, call.now);
    }
    if (!row)
        return authError(403, "otp_expired", QStringLiteral("Token has expired or is invalid"));
    const QString userId = row->text(u"user_id");
    if (!applyToken(*row))
        return authError(422, "email_exists", QStringLiteral("A user with this email address has already been registered"));
    // On a full disk the code is spent in memory and the session held, as a password sign-in's.
    b_.spendOneTimeToken(row->text(u"token_hash"), userId);
    return HttpResponse::json(200, toJsonBytes(b_.issueSession(userId)));
}

HttpResponse AuthRoutes::logout(const AuthCall& call)
{
    const Caller& caller = call.caller;
    if (!b_.sessionLive(caller.sessionId))
        return HttpResponse{204, {}, {}};
    const QString scope = call.req.queryValue(QStringLiteral("scope"));
    if (!scope.isEmpty() && scope != QLatin1String("local") && scope != QLatin1String("others") && scope != QLatin1String("global"))
        return authError(400, "validation_failed", QStringLiteral("Unsupported logout scope"));
    endSessions(caller, scope);
    return HttpResponse{204, {}, {}};
}

void AuthRoutes::endSessions(const Caller& caller, const QString& scope)
{
    SqlParams args{caller.userId};
    QString where = QStringLiteral("user_id = ?");
    if (scope == QLatin1String("local")) {
        where += QStringLiteral(" AND id = ?");
        args.push_back(caller.sessionId);
    } else if (scope == QLatin1String("others")) {
        where += QStringLiteral(" AND id <> ?");
        args.push_back(caller.sessionId);
    }
    b_.forgetHeldSessions(caller.userId, [&](const QString& id) {
        return scope == QLatin1String("local") ? id == caller.sessionId : scope == QLatin1String("others") ? id != caller.sessionId : true;
    });
    db_.transaction([&] {
        db_.execute(QStringLiteral("DELETE FROM auth_refresh_tokens WHERE session_id IN (SELECT id FROM auth_sessions WHERE ") + where + QLatin1Char(')'), args);
        db_.execute(QStringLiteral("DELETE FROM auth_sessions WHERE ") + where, args);
    });
}

HttpResponse AuthRoutes::getUser(const AuthCall& call)
{
    return HttpResponse::json(200, toJsonBytes(b_.userJson(call.caller.userId)));
}

// A session alone does not change the password or the address: whoever holds one (a device left
// signed in, a stolen token) would take the account. The current password, or the code mailed to
// the current address, shows the account's owner asks. The password was checked on the hashing
// pool against the hash the account had then; a hash changed since proves nothing.
std::optional<HttpResponse> AuthRoutes::refuseWithoutReauthentication(const AuthCall& call, const SqlRow& user, const PasswordChecks& checks)
{
    if (call.body.contains("current_password")) {
        if (checks.currentMatched && user.text(u"password_hash") == checks.stored)
            return std::nullopt;
        return authError(400, "invalid_credentials", QStringLiteral("Current password required when setting new password"));
    }
    const QString nonce = jsonString(call.body, "nonce");
    if (nonce.isEmpty())
        return authError(400, "reauthentication_needed", QStringLiteral("Password update requires reauthentication"));
    auto code = liveCode(user.text(u"email"), nonce, call.now, true);
    if (!code)
        return authError(400, "reauthentication_not_valid", QStringLiteral("Verification code not found or has expired"));
    b_.spendOneTimeToken(code->text(u"token_hash"), user.text(u"id"));
    return std::nullopt;
}

// The new address gets a link that makes the change; the current one hears that a change was
// asked. A taken address gets no link, and the answer is the same, so that it tells nothing.
void AuthRoutes::askEmailChange(const SqlRow& user, const QString& newEmail)
{
    const QString userId = user.text(u"id");
    const bool free = !db_.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {newEmail});
    // A later request replaces the link of an earlier one.
    const QString dropEarlier = QStringLiteral("DELETE FROM auth_one_time_tokens WHERE user_id = ? AND type = 'email_change' AND token_hash <> ?");
    if (free)
        b_.createOneTimeToken(
            userId, QStringLiteral("email_change"), nullptr, {},
            [&](const QString& tokenHash) {
                db_.execute(dropEarlier, {userId, tokenHash});
                mail(newEmail, QStringLiteral("email_change"), {}, tokenHash);
            },
            newEmail);
    else
        db_.execute(dropEarlier, {userId, QString()});
    mail(user.text(u"email"), QStringLiteral("email_change_notice"), {}, {});
}

// A spent e-mail change link moves the account to its address; false when another account took
// the address meanwhile. Other links change nothing here.
bool AuthRoutes::applyEmailChange(const SqlRow& token)
{
    if (token.text(u"type") != QLatin1String("email_change"))
        return true;
    const QString email = token.text(u"new_email");
    const QString userId = token.text(u"user_id");
    if (email.isEmpty() || db_.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ? AND id <> ?"), {email, userId}))
        return false;
    const QString ts = nowText();
    db_.execute(QStringLiteral("UPDATE auth_users SET email = ?, email_confirmed_at = ?, updated_at = ? WHERE id = ?"), {email, ts, ts, userId});
    return true;
}

bool AuthRoutes::applyToken(const SqlRow& token)
{
    return token.text(u"type") == QLatin1String("signup") ? applySignUp(token) : applyEmailChange(token);
}

// A sign-up's link makes its account. An address that has an account by now keeps it as it is;
// the other sign-ups that waited for the address end with this one.
bool AuthRoutes::applySignUp(const SqlRow& token)
{
    const QString email = token.text(u"new_email");
    const QString userId = token.text(u"user_id");
    if (email.isEmpty() || token.isNull(u"pending_password_hash") || db_.queryOne(QStringLiteral("SELECT id FROM auth_users WHERE email = ?"), {email}))
        return false;
    const Json meta = parseClientJson(token.text(u"pending_metadata").toUtf8()).value_or(Json::object());
    insertAccount(userId, email, token.text(u"pending_password_hash"), meta, nowText());
    db_.execute(QStringLiteral("DELETE FROM auth_one_time_tokens WHERE type = 'signup' AND new_email = ? AND user_id <> ?"), {email, userId});
    return true;
}

HttpResponse AuthRoutes::reauthenticate(const AuthCall& call)
{
    auto row = db_.queryOne(QStringLiteral("SELECT email FROM auth_users WHERE id = ?"), {call.caller.userId});
    if (!row)
        return authError(404, "user_not_found", QStringLiteral("User not found"));
    const QString email = row->text(u"email");
    if (auto refused = refuseOtpRequest(email, call.now))
        return *refused;
    QString nonce;
    b_.createOneTimeToken(call.caller.userId, QString::fromLatin1(kReauthentication), &nonce, {},
                          [&](const QString&) { mail(email, QString::fromLatin1(kReauthentication), nonce, {}); });
    return HttpResponse::json(200, "{}");
}

HttpResponse AuthRoutes::updateUser(const AuthCall& call)
{
    const QString& userId = call.caller.userId;
    auto row = db_.queryOne(QStringLiteral("SELECT * FROM auth_users WHERE id = ?"), {userId});
    if (!row)
        return authError(404, "user_not_found", QStringLiteral("User not found"));
    // Every change is checked before any is made, so a refused request changes nothing.
    const bool setPassword = call.body.contains("password");
    const QString password = jsonString(call.body, "password");
    if (setPassword && password.size() < 6)
        return weakPassword();
    const QString email = jsonString(call.body, "email").trimmed().toLower();
    const bool setEmail = call.body.contains("email") && email != row->text(u"email");
    if (setEmail && !validEmail(email))
        return invalidEmail(email);
    if (call.body.contains("data") && !call.body["data"].is_object())
        return authError(400, "validation_failed", QStringLiteral("data must be an object"));
    const bool withCurrent = (setPassword || setEmail) && call.body.contains("current_password");
    auto checks = std::make_shared<PasswordChecks>();
    checks->stored = row->text(u"password_hash");
    if (!setPassword && !withCurrent)
        return finishUserUpdate(call, *checks);
    // The passwords are checked and the new one hashed on the hashing pool; the rest is done
    // here once they are.
    auto work = b_.hashOffThread([checks, setPassword, password, withCurrent, current = jsonString(call.body, "current_password"),
                                  rounds = b_.options_.passwordHashRounds](const PasswordHashes& h) {
        const bool stored = !checks->stored.isEmpty();
        checks->currentMatched = withCurrent && stored && h.matches(current, checks->stored);
        checks->samePassword = setPassword && stored && h.matches(password, checks->stored);
        if (setPassword && !checks->samePassword)
            checks->newHash = h.hash(password, rounds);
    });
    if (!work)
        return tooManyRequestsResponse(1000);
    LocalBackend* b = &b_;
    auto req = std::make_shared<HttpRequest>(call.req);
    return HttpResponse::after(*work, [b, checks, req, caller = call.caller, body = call.body, now = call.now] {
        return AuthRoutes(*b).finishUserUpdate(AuthCall{*req, caller, body, now}, *checks);
    });
}

HttpResponse AuthRoutes::finishUserUpdate(const AuthCall& call, const PasswordChecks& checks)
{
    const QString& userId = call.caller.userId;
    auto row = db_.queryOne(QStringLiteral("SELECT * FROM auth_users WHERE id = ?"), {userId});
    if (!row)
        return authError(404, "user_not_found", QStringLiteral("User not found"));
    const bool setPassword = call.body.contains("password");
    if (setPassword && checks.samePassword)
        return authError(422, "same_password", QStringLiteral("New password should be different from the old password."));
    const QString email = jsonString(call.body, "email").trimmed().toLower();
    const bool setEmail = call.body.contains("email") && email != row->text(u"email");
    const bool setData = call.body.contains("data");
    if (setPassword || setEmail) {
        if (auto refused = refuseWithoutReauthentication(call, *row, checks))
            return *refused;
    }
    const QString ts = nowText();
    db_.transaction([&] {
        if (setPassword)
            db_.execute(QStringLiteral("UPDATE auth_users SET password_hash = ?, updated_at = ? WHERE id = ?"), {checks.newHash, ts, userId});
        if (setData) {
            Json meta = metadataOf(*row);
            for (auto it = call.body["data"].begin(); it != call.body["data"].end(); ++it)
                meta[it.key()] = it.value();
            db_.execute(QStringLiteral("UPDATE auth_users SET user_metadata = ?, updated_at = ? WHERE id = ?"),
                        {QString::fromStdString(meta.dump()), ts, userId});
        }
    });
    // Whoever held another session (a stolen token among them) keeps no way in; this one stays.
    if (setPassword)
        endSessions(call.caller, QStringLiteral("others"));
    if (setEmail)
        askEmailChange(*row, email);
    Json user = b_.userJson(userId);
    if (setEmail) {
        user["new_email"] = email.toStdString();
        user["email_change_sent_at"] = ts.toStdString();
    }
    return HttpResponse::json(200, toJsonBytes(user));
}

HttpResponse LocalBackend::handleAuth(const HttpRequest& req, const QString& path)
{
    return AuthRoutes(*this).dispatch(req, path);
}

} // namespace tallisk::localbackend
