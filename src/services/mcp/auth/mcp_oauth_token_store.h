#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class SecureStore;

struct McpOAuthToken {
    QString accessToken;
    std::optional<QString> refreshToken;
    QString tokenType = QStringLiteral("Bearer");
    std::optional<QDateTime> expiresAt; // local wall-clock time
    // The server URL the token was issued for; it is offered to that URL only.
    QString resource;

    bool operator==(const McpOAuthToken&) const = default;

    Json toJson() const;
    // Lenient on absent members; throws JsonTypeError for a member of the wrong type.
    static McpOAuthToken fromJson(const Json& json);
};

// Per server name, the OAuth token and the registered client id, kept in the secure store and
// nowhere else.
class McpOAuthTokenStore {
public:
    explicit McpOAuthTokenStore(std::shared_ptr<SecureStore> store);

    Task<void> saveToken(QString serverName, McpOAuthToken token);
    // None when nothing usable is stored, or when the token was issued for another URL than
    // serverUrl. Invalid stored JSON throws FormatError.
    Task<std::optional<McpOAuthToken>> readToken(QString serverName, QString serverUrl);
    Task<void> saveClientId(QString serverName, QString clientId);
    Task<std::optional<QString>> readClientId(QString serverName);
    Task<void> clearToken(QString serverName);

    static QString tokenKey(const QString& serverName) { return QStringLiteral("mcp_oauth_") + serverName; }
    static QString clientKey(const QString& serverName) { return QStringLiteral("mcp_oauth_client_") + serverName; }

private:
    std::shared_ptr<SecureStore> store_;
};

} // namespace tallisk
