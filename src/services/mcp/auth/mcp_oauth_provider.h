#pragma once

#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_config.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class LlmHttpClient;

struct AuthServerMetadata {
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    std::optional<QUrl> registrationEndpoint;

    // Throws FormatError when either required endpoint is missing or not a URI.
    static AuthServerMetadata fromJson(const Json& json);
};

// Finds an MCP server's authorisation server and reads its metadata.
class AuthMetadataDiscovery {
public:
    AuthMetadataDiscovery();
    ~AuthMetadataDiscovery();

    // Fails without asking anyone when the server's protected-resource document is for
    // another resource.
    Task<AuthServerMetadata> discover(std::optional<QUrl> metadataUrl, QUrl serverUrl);
    // The first authorisation server the resource names; none on any failure and when the
    // document is for another resource.
    Task<std::optional<QUrl>> discoverAuthorizationServer(QUrl serverUrl);
    static QUrl wellKnownFor(const QUrl& url, const QString& suffix);
    // Whether a protected-resource document's "resource" names the server URL: scheme and host
    // without regard to case, a default port as none, the path as written.
    static bool namesResource(const QString& resource, const QUrl& serverUrl);

private:
    struct Probe {
        std::optional<QUrl> authorizationServer;
        // Why the document was not used, when it was for another resource.
        std::optional<QString> refusal;
    };
    Task<Probe> probe(QUrl serverUrl);
    Task<AuthServerMetadata> fetchMetadata(QUrl url);

    std::unique_ptr<LlmHttpClient> http_;
};

// Obtains, refreshes and hands out one OAuth token per MCP server (authorisation code with
// PKCE for a public client, dynamic registration, resource indicators).
class McpOAuthProvider {
public:
    using UrlOpener = std::function<Task<void>(QUrl)>;
    using Clock = std::function<QDateTime()>;
    static constexpr int kRequestTimeoutMs = 20000;
    static constexpr int kRefreshAheadSeconds = 300;

    // The opener defaults to the system browser, the clock to local now.
    explicit McpOAuthProvider(std::shared_ptr<McpOAuthTokenStore> store, UrlOpener opener = {}, Clock clock = {});
    ~McpOAuthProvider();

    Task<McpOAuthToken> authorize(McpServerConfig config, QString serverName);
    Task<std::optional<QString>> buildAuthorizationHeader(McpServerConfig config, QString serverName);
    Task<std::optional<McpOAuthToken>> readOrRefreshToken(McpServerConfig config, QString serverName);
    Task<McpOAuthToken> refresh(QString refreshToken, McpServerConfig config, QString serverName);
    Task<void> clearToken(QString serverName);

    // A callback wait other than the standard one, for tests of the time limit.
    void setCallbackWaitMs(int ms) { callbackWaitMs_ = ms; }

    static QString randomPkceText(int length);
    static QString codeChallenge(const QString& verifier);
    // Name=value pairs encoded as query components, a space as "+".
    static QByteArray formEncode(const QList<std::pair<QString, QString>>& fields);

private:
    Task<std::optional<QString>> registerClient(const AuthServerMetadata& metadata, QString redirectUri);
    Task<McpOAuthToken> postToken(QUrl endpoint, QList<std::pair<QString, QString>> fields, const QString& serverUrl,
                                  std::optional<QString> fallbackRefresh, bool refreshing);
    Task<McpOAuthToken> runRefresh(QString refreshToken, McpServerConfig config, QString serverName);

    std::shared_ptr<McpOAuthTokenStore> store_;
    UrlOpener opener_;
    Clock clock_;
    std::unique_ptr<AuthMetadataDiscovery> discovery_;
    std::unique_ptr<LlmHttpClient> http_;
    QHash<QString, SharedFuture<std::optional<McpOAuthToken>>> refreshing_;
    int callbackWaitMs_;
};

} // namespace tallisk
