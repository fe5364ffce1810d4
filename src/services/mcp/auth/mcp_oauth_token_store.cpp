/*
 * Turns OAuth tokens into JSON text and back, and files them under a key made from the server
 * name. A read goes from bytes to parsed JSON to a token, and gives up with none at the first
 * stage that yields nothing usable. The client id takes a plainer path as raw UTF-8 text under its
 * own key.
 */
#include "services/mcp/auth/mcp_oauth_token_store.h"

#include "platform/secure_store.h"
#include "utils/failures.h"

namespace tallisk {

namespace {

// Absent and null both read as none, while a number or object under the key throws instead of
// being converted.
std::optional<QString> member(const Json& json, const char* key)
{
    auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

Json McpOAuthToken::toJson() const
{
    Json j = Json::object();
    j["access_token"] = accessToken.toStdString();
    if (refreshToken)
        j["refresh_token"] = refreshToken->toStdString();
    j["token_type"] = tokenType.toStdString();
    // Written as local time without an offset, so 09:30 is stored as 09:30 and fromJson must read
    // it back as local.
    if (expiresAt)
        j["expires_at"] = expiresAt->toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    if (!resource.isEmpty())
        j["resource"] = resource.toStdString();
    return j;
}

McpOAuthToken McpOAuthToken::fromJson(const Json& json)
{
    McpOAuthToken t;
    t.accessToken = member(json, "access_token").value_or(QString());
    t.refreshToken = member(json, "refresh_token");
    t.tokenType = member(json, "token_type").value_or(QStringLiteral("Bearer"));
    // Text that does not parse as a date leaves expiresAt unset instead of failing the whole
    // token.
    if (auto at = member(json, "expires_at")) {
        QDateTime d = QDateTime::fromString(*at, Qt::ISODateWithMs);
        if (d.isValid())
            t.expiresAt = d.toLocalTime();
    }
    t.resource = member(json, "resource").value_or(QString());
    return t;
}

McpOAuthTokenStore::McpOAuthTokenStore(std::shared_ptr<SecureStore> store) : store_(std::move(store)) {}

Task<void> McpOAuthTokenStore::saveToken(QString serverName, McpOAuthToken token)
{
    co_await store_->write(tokenKey(serverName), toJsonBytes(token.toJson()));
}

Task<std::optional<McpOAuthToken>> McpOAuthTokenStore::readToken(QString serverName, QString serverUrl)
{
    const std::optional<QByteArray> bytes = co_await store_->read(tokenKey(serverName));
    // Blank bytes must be caught before parsing, where they would count as invalid JSON and throw.
    if (!bytes || bytes->trimmed().isEmpty())
        co_return std::nullopt;
    Json json;
    try {
        json = parseJson(*bytes);
    } catch (const Json::exception& e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
    if (!json.is_object())
        co_return std::nullopt;
    // This runs outside the try block, so a member of the wrong type leaves as JsonTypeError, not
    // FormatError.
    McpOAuthToken token = McpOAuthToken::fromJson(json);
    if (token.accessToken.isEmpty())
        co_return std::nullopt;
    // A renamed or repointed entry must not carry the old server's token to a new URL.
    if (token.resource != serverUrl)
        co_return std::nullopt;
    co_return token;
}

Task<void> McpOAuthTokenStore::saveClientId(QString serverName, QString clientId)
{
    co_await store_->write(clientKey(serverName), clientId.toUtf8());
}

Task<std::optional<QString>> McpOAuthTokenStore::readClientId(QString serverName)
{
    const std::optional<QByteArray> bytes = co_await store_->read(clientKey(serverName));
    if (!bytes)
        co_return std::nullopt;
    // Trimming only tests for blankness; the id is returned exactly as stored.
    const QString text = QString::fromUtf8(*bytes);
    if (text.trimmed().isEmpty())
        co_return std::nullopt;
    co_return text;
}

Task<void> McpOAuthTokenStore::clearToken(QString serverName)
{
    // The client id goes with the token, so the next sign-in starts without either.
    co_await store_->remove(tokenKey(serverName));
    co_await store_->remove(clientKey(serverName));
}

} // namespace tallisk
