/*
 * Carries a QR-code sign-in from creating the challenge to storing the session. Creating, reading
 * and confirming go to one backend function, told apart by the "action" field, while the exchange
 * goes to the auth client. createChallenge keeps the device secret in secrets_ and getChallenge
 * sends it back, so both must run on the same object for the token to come through. Refusals by
 * the function become texts for the user; other backend errors pass through unchanged.
 */
#include "services/auth/login_challenge_service.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "services/auth/last_login_account_store.h"
#include "utils/json.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

// An absent field and a JSON null both give none, but a value of another type throws. So "status":
// null later reads as pending, while "status": 5 is an error.
std::optional<QString> optionalText(const Json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("login challenge: \"") + key + "\" is not text");
    return QString::fromStdString(it->get<std::string>());
}

// A server whose disk is full says so: the code is not at fault, and the same step goes through
// once the server has room.
void refuseOnFullDisk(int status, const Json& body)
{
    // Either sign is enough: status 507 with any body, or the code "disk_full" under any status.
    // The body is looked into only when it is an object.
    if (status == 507 || (body.is_object() && jsonOptString(body, "code") == QStringLiteral("disk_full")))
        throw LoginChallengeException(I(QStringLiteral("The server's disk is full, so it cannot save anything now. Try again once it has room.")));
}

} // namespace

LoginChallengeService::LoginChallengeService(BackendClient* client, LastLoginAccountStore* lastLogin)
    : client_(client), lastLogin_(lastLogin)
{
}

BackendClient& LoginChallengeService::client() const
{
    // The QPointer turns null when the client is destroyed, which can happen between two calls, so
    // the test is made at each use and not once in the constructor.
    if (!client_)
        throw Error(ErrorKind::network, QStringLiteral("The backend client is gone"), QStringLiteral("client_gone"));
    return *client_;
}

Task<QString> LoginChallengeService::createChallenge(QString deviceName)
{
    FunctionResponse r;
    try {
        const Json body{{"action", "create"}, {"device_name", deviceName.toStdString()}};
        r = co_await client().invoke(QStringLiteral("login-challenge"), body);
    } catch (const BackendError& e) {
        if (e.kind != BackendError::Kind::Function)
            throw;
        // After a throw r still holds its defaults, so the full-disk check has to be given the
        // status and body of the exception here.
        refuseOnFullDisk(e.status, e.body);
    }
    refuseOnFullDisk(r.status, r.body);
    if (r.status != 200)
        throw std::logic_error(I(QStringLiteral("Could not create the sign-in QR code")).toStdString());
    if (!r.body.is_object() || !r.body.contains("challenge_id") || !r.body["challenge_id"].is_string())
        throw std::invalid_argument("login challenge: \"challenge_id\" is not text");
    const QString id = QString::fromStdString(r.body["challenge_id"].get<std::string>());
    // The secret is optional in the answer. Without one the challenge still works as a code, but
    // getChallenge has nothing to prove with.
    if (std::optional<QString> secret = optionalText(r.body, "device_secret"))
        secrets_.insert(id, *secret);
    co_return id;
}

Task<LoginChallenge> LoginChallengeService::getChallenge(QString challengeId)
{
    FunctionResponse r;
    try {
        Json body{{"action", "get"}, {"challenge_id", challengeId.toStdString()}};
        // An id that this object did not create, such as one scanned by a phone, is asked about
        // without a secret.
        if (auto it = secrets_.constFind(challengeId); it != secrets_.constEnd())
            body["device_secret"] = it->toStdString();
        r = co_await client().invoke(QStringLiteral("login-challenge"), body);
    } catch (const BackendError& e) {
        if (e.kind != BackendError::Kind::Function)
            throw;
    }
    if (r.status != 200)
        throw std::logic_error(I(QStringLiteral("Could not check the sign-in status")).toStdString());
    if (!r.body.is_object())
        throw std::invalid_argument("login challenge: the answer is not an object");
    LoginChallenge c;
    // A missing status counts as pending, so the caller goes on waiting.
    c.status = optionalText(r.body, "status").value_or(QStringLiteral("pending"));
    c.hashedToken = optionalText(r.body, "hashed_token");
    c.deviceName = optionalText(r.body, "device_name");
    co_return c;
}

Task<void> LoginChallengeService::confirmChallenge(QString challengeId)
{
    // A returned answer and a thrown function error both end up in status and body, so the
    // refusals below are decided in one place.
    int status = 200;
    Json body;
    try {
        const Json request{{"action", "confirm"}, {"challenge_id", challengeId.toStdString()}};
        FunctionResponse r = co_await client().invoke(QStringLiteral("login-challenge"), request);
        status = r.status;
        body = r.body;
    } catch (const BackendError& e) {
        if (e.kind != BackendError::Kind::Function)
            throw;
        status = e.status;
        body = e.body;
    }
    if (status == 200)
        co_return;
    // Has to come before the refusals below, or a 507 would be shown as a code that is no longer
    // valid.
    refuseOnFullDisk(status, body);
    // A 409 whose error reads "Challenge EXPIRED" gets the expired text; a 409 with other words,
    // or a 404, falls through to the last throw.
    if (status == 409 && body.is_object() && body.contains("error") && body["error"].is_string()
        && QString::fromStdString(body["error"].get<std::string>()).contains(QLatin1String("expired"), Qt::CaseInsensitive))
        throw LoginChallengeException(I(QStringLiteral("The QR code has expired. Refresh it on the computer.")));
    throw LoginChallengeException(I(QStringLiteral("The QR code is no longer valid. Refresh it on the computer.")));
}

Task<void> LoginChallengeService::exchangeSession(QString hashedToken)
{
    BackendSession s = co_await client().auth().verifyTokenHash(hashedToken, QStringLiteral("magiclink"));
    QString email = s.email();
    // The client is tested again because it may have been destroyed while the exchange was
    // awaited.
    if (email.isEmpty() && client_ && client_->auth().session())
        email = client_->auth().session()->email();
    if (!email.isEmpty() && lastLogin_)
        lastLogin_->write(email);
}

} // namespace tallisk
