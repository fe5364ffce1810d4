/*
 * Signs the application in to MCP servers over OAuth and keeps their tokens usable. A sign-in
 * first finds the authorization server's endpoints, then obtains a client id, sends the user to
 * the browser, waits for the local callback and trades the returned code for a token that goes
 * into the store. Later calls read that token back, renew it shortly before it expires and turn it
 * into an Authorization header value. Discovery and both token requests share the request builder
 * and the worker-side JSON reader, and token requests pass an endpoint check before anything is
 * sent. Everything that waits is a coroutine, so what a step needs after a wait must live in its
 * own frame or in that of the caller awaiting it.
 */
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "utils/log_text.h"

#include "services/api/llm_http.h"
#include "services/mcp/auth/oauth_callback_server.h"
#include "utils/async/on_worker.h"
#include "utils/failures.h"
#include "utils/json_limits.h"
#include "utils/i18n/i18n.h"
#include "utils/open_url.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QLocale>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrlQuery>

#include <cstdio>

namespace tallisk {

namespace {

const QByteArray kProtocolVersion = "2025-06-18";

// The value must already be known to be a string; each caller tests is_string() first.
QString qs(const Json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

// Gives nothing for a key that is missing, not a string, empty, malformed or relative. The scheme
// test catches the last kind: "/token" is a valid QUrl, but no request could be sent to it.
std::optional<QUrl> parseUri(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    const QString text = qs(*it);
    if (text.isEmpty())
        return std::nullopt;
    QUrl u(text, QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty())
        return std::nullopt;
    return u;
}

// A config without a url is a StateError and a malformed one a FormatError. The host test matters
// because text such as "myhost/mcp" parses as a valid relative path with no host.
QUrl serverUrlOf(const McpServerConfig& config)
{
    if (!config.url)
        throw StateError(QStringLiteral("server has no url"));
    QUrl u(*config.url, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty())
        throw FormatError(QStringLiteral("Invalid server url: ") + *config.url);
    return u;
}

bool isLoopback(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

// Codes and refresh tokens travel to the token endpoint; over plain http they may go only to
// the server's own host or to this machine.
void requireSafeEndpoint(const QUrl& endpoint, const QString& serverUrl)
{
    const QString scheme = endpoint.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return;
    // Only the hosts are compared, without regard to case: a plain http endpoint on another port
    // of the server's host is accepted, one on a different host is not.
    const QUrl server(serverUrl);
    if (scheme == QLatin1String("http") &&
        (isLoopback(endpoint.host()) || endpoint.host().compare(server.host(), Qt::CaseInsensitive) == 0))
        return;
    // The endpoint is named without user info and query, since either may hold credentials and
    // this text reaches error messages.
    throw StateError(QStringLiteral("OAuth endpoint ") + endpoint.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
                     QStringLiteral(" must use https to receive credentials"));
}

// Every answer of an authorization server is read here: on a worker, through the peer reader,
// so a document of a million keys costs neither the loop nor more than its first keys.
Task<std::optional<Json>> readAuthAnswer(QByteArray body)
{
    // The body is moved into the closure, so the worker owns the bytes it parses.
    Task<std::optional<Json>> reading = onWorker<std::optional<Json>>(blockingWorkPool(), [body = std::move(body)] { return tryParsePeerJson(body); });
    co_return co_await std::move(reading);
}

// Throws only when the body cannot be read as JSON. An array or a number still comes back as a
// value, so callers test is_object() themselves.
Task<Json> decodeObjectOrThrow(QByteArray body)
{
    Task<std::optional<Json>> reading = readAuthAnswer(std::move(body));
    std::optional<Json> answer = co_await std::move(reading);
    if (!answer)
        throw FormatError(I(QStringLiteral("The authorization server's answer is not JSON, nests too deep or holds an object of more than {limit} members"),
                            {{QStringLiteral("limit"), QLocale().toString(kMaxPeerObjectMembers)}}));
    co_return std::move(*answer);
}

// Built outside the coroutines: g++ 12 rejects brace lists of literals inside them.
LlmHttpRequest makeRequest(const QUrl& url, const QByteArray& method, const QByteArray& contentType, QByteArray body)
{
    LlmHttpRequest req;
    req.url = url;
    req.method = method;
    req.timeoutMs = McpOAuthProvider::kRequestTimeoutMs;
    req.body = std::move(body);
    // An empty content type means a request without a body, and the header is then left out.
    if (!contentType.isEmpty())
        req.headers.append({QByteArray("Content-Type"), contentType});
    req.headers.append({QByteArray("Accept"), QByteArray("application/json")});
    // GET is used for the metadata lookups alone; registration and token requests are POSTs and do
    // not carry this header.
    if (method == "GET")
        req.headers.append({QByteArray("MCP-Protocol-Version"), kProtocolVersion});
    return req;
}

// Turns a token endpoint's answer into a token. A member that is null counts as missing, while one
// of the wrong type throws rather than being ignored. The resource is left unset here and filled
// in by postToken.
McpOAuthToken readTokenAnswer(const Json& obj, const std::optional<QString>& fallbackRefresh, const QDateTime& now)
{
    auto text = [&](const char* key) -> std::optional<QString> {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string())
            throw JsonTypeError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
        return qs(*it);
    };
    McpOAuthToken t;
    const auto access = text("access_token");
    if (!access || access->isEmpty())
        throw StateError(QStringLiteral("OAuth token response missing access_token"));
    t.accessToken = *access;
    // The lifetime is relative, so it is added to now: 3600 received at 12:00 gives 13:00, and a
    // fraction such as 3599.9 is cut to 3599. Without expires_in the expiry stays unset, and
    // readOrRefreshToken then uses the token without ever renewing it.
    auto exp = obj.find("expires_in");
    if (exp != obj.end() && !exp->is_null()) {
        if (!exp->is_number())
            throw JsonTypeError(QStringLiteral("\"expires_in\" must be a number"));
        const qint64 seconds = exp->is_number_float() ? qint64(exp->get<double>()) : exp->get<qint64>();
        t.expiresAt = now.addSecs(seconds);
    }
    const auto refresh = text("refresh_token");
    // A refresh answer may leave out refresh_token, meaning the old one stays in use. Without the
    // fallback the first such answer would end all later refreshes.
    t.refreshToken = refresh ? refresh : fallbackRefresh;
    t.tokenType = text("token_type").value_or(QStringLiteral("Bearer"));
    return t;
}

} // namespace

// Both the authorization and the token endpoint are required; registration is optional, and
// without it registerClient returns no id.
AuthServerMetadata AuthServerMetadata::fromJson(const Json& json)
{
    const auto auth = parseUri(json, "authorization_endpoint");
    const auto token = parseUri(json, "token_endpoint");
    if (!auth || !token)
        throw FormatError(QStringLiteral("OAuth metadata missing authorization_endpoint or token_endpoint"));
    AuthServerMetadata m{*auth, *token, std::nullopt};
    // The second key is read only when the first is absent. A registration_endpoint that is
    // present but unusable gives no endpoint and does not fall through to the other name.
    if (json.contains("registration_endpoint"))
        m.registrationEndpoint = parseUri(json, "registration_endpoint");
    else
        m.registrationEndpoint = parseUri(json, "dynamic_registration_endpoint");
    return m;
}

AuthMetadataDiscovery::AuthMetadataDiscovery() : http_(std::make_unique<LlmHttpClient>()) {}
AuthMetadataDiscovery::~AuthMetadataDiscovery() = default;

// Puts the well-known part between the host and the URL's own path: path /mcp with suffix
// oauth-protected-resource gives /.well-known/oauth-protected-resource/mcp. Scheme, host and
// explicit port are kept; user info, query and fragment are dropped.
QUrl AuthMetadataDiscovery::wellKnownFor(const QUrl& url, const QString& suffix)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    if (url.port() != -1)
        origin.setPort(url.port());
    // A bare "/" is treated as no path, so the result does not end in a slash that would name a
    // different document.
    QString path = url.path(QUrl::FullyEncoded);
    if (path == QLatin1String("/"))
        path.clear();
    else if (!path.isEmpty() && !path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    // The path is already percent-encoded. TolerantMode keeps its escapes, where setPath's default
    // mode would encode the percent sign again and turn %20 into %2520.
    origin.setPath(QStringLiteral("/.well-known/") + suffix + path, QUrl::TolerantMode);
    return origin;
}

namespace {

// Lets a URL that spells out its default port equal one that leaves it out. An unknown scheme
// gives -1, the value QUrl itself uses for no port.
int portOfScheme(const QString& scheme)
{
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    return -1;
}

// The parts a resource identifier is compared by; its query and fragment do not change where
// the document is looked up, so they do not take part.
QString resourceKey(const QUrl& u)
{
    const QString scheme = u.scheme().toLower();
    // With https, no port and an explicit 443 both yield 443 here.
    const int port = u.port(portOfScheme(scheme));
    // An empty path and "/" are the same resource, but /mcp and /mcp/ stay different because no
    // other trailing slash is evened out.
    QString path = u.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        path = QStringLiteral("/");
    return scheme + QStringLiteral("://") + u.userInfo(QUrl::FullyEncoded) + QLatin1Char('@') + u.host(QUrl::FullyEncoded).toLower() +
           QLatin1Char(':') + QString::number(port) + path;
}

// A URL as a status line may show it: no user info or query, which may carry credentials, and
// never longer than a line.
QString shownUrl(const QString& text)
{
    const QUrl u(text);
    // Text that does not parse as an absolute URL is shown as it came, so the control character
    // and length steps below apply to it too.
    QString shown = u.isValid() && !u.scheme().isEmpty() ? u.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment) : text;
    // Line breaks and other control characters become spaces, so a peer's text cannot split the
    // message over several lines.
    shown.replace(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")), QStringLiteral(" "));
    constexpr int kMax = 200;
    if (shown.size() > kMax)
        shown = shown.left(kMax) + QChar(0x2026);
    return shown;
}

} // namespace

// The name must be an absolute URL with a host before the keys are compared; a relative one never
// matches.
bool AuthMetadataDiscovery::namesResource(const QString& resource, const QUrl& serverUrl)
{
    const QUrl named(resource, QUrl::StrictMode);
    if (!named.isValid() || named.scheme().isEmpty() || named.host().isEmpty())
        return false;
    return resourceKey(named) == resourceKey(serverUrl);
}

// Asks the MCP server which authorization server it uses. There are three outcomes: a server, a
// refusal when the document names another resource, or an empty Probe when there is nothing
// usable. Network and parse failures count as the last, so discover can go on with the server's
// own address.
Task<AuthMetadataDiscovery::Probe> AuthMetadataDiscovery::probe(QUrl serverUrl)
{
    Probe found;
    try {
        LlmHttpRequest req = makeRequest(wellKnownFor(serverUrl, QStringLiteral("oauth-protected-resource")), "GET", {}, {});
        const LlmHttpResponse r = co_await http_->post(std::move(req));
        if (r.status >= 400)
            co_return found;
        Task<std::optional<Json>> reading = readAuthAnswer(r.body);
        const std::optional<Json> doc = co_await std::move(reading);
        if (!doc || !doc->is_object())
            co_return found;
        // A document for another resource must not choose where this server's sign-in goes.
        if (auto resource = doc->find("resource"); resource != doc->end() && !resource->is_null()) {
            // A resource that is not a string is refused as well; its JSON text is used only to
            // show it in the message.
            const QString named = resource->is_string() ? qs(*resource) : QString::fromStdString(resource->dump());
            if (!resource->is_string() || !namesResource(named, serverUrl)) {
                found.refusal = QStringLiteral("OAuth protected resource metadata is for \"%1\", not for this server (\"%2\")")
                                    .arg(shownUrl(named), shownUrl(serverUrl.toString()));
                co_return found;
            }
        }
        // Only the first listed server is considered. If that entry is not a string, the rest of
        // the list is not tried.
        auto servers = doc->find("authorization_servers");
        if (servers == doc->end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
            co_return found;
        QUrl u(qs((*servers)[0]), QUrl::StrictMode);
        if (u.isValid())
            found.authorizationServer = u;
        co_return found;
    } catch (const CancelledError&) {
        // Cancellation has to pass through ahead of the catch-all, or a cancelled sign-in would
        // look like a server without metadata and carry on.
        throw;
    } catch (...) {
        co_return Probe();
    }
}

// Gives no server both when nothing was found and when the document was refused; discover uses
// probe directly because it must tell the two apart.
Task<std::optional<QUrl>> AuthMetadataDiscovery::discoverAuthorizationServer(QUrl serverUrl)
{
    const Probe found = co_await probe(std::move(serverUrl));
    co_return found.authorizationServer;
}

// Loads one metadata document from exactly this address. Statuses from 400 up, redirects and
// bodies that are not JSON objects each throw, so a caller that gets a value has both required
// endpoints.
Task<AuthServerMetadata> AuthMetadataDiscovery::fetchMetadata(QUrl url)
{
    LlmHttpRequest req = makeRequest(url, "GET", {}, {});
    const LlmHttpResponse r = co_await http_->post(std::move(req));
    // discover looks for "(404)" in this message to decide whether to try its second address, so
    // the status must stay in parentheses.
    if (r.status >= 400)
        throw StateError(QStringLiteral("OAuth metadata discovery failed (%1) at %2").arg(r.status).arg(url.toString()));
    // Sign-in follows no redirect here: where the metadata lives decides where tokens go.
    if (r.status >= 300) {
        QString target;
        // Header names are matched without regard to case, and if several match, the last one is
        // reported.
        for (const auto& [name, value] : r.headers)
            if (name.compare("location", Qt::CaseInsensitive) == 0)
                target = QString::fromUtf8(value);
        throw StateError(I(QStringLiteral("The sign-in metadata at {url} redirected to {target}; sign-in does not follow redirects there. "
                                          "Set the metadata address to where it lives."),
                           {{QStringLiteral("url"), shownUrl(url.toString())},
                            {QStringLiteral("target"), target.isEmpty() ? I(QStringLiteral("an unnamed address")) : shownUrl(target)}}));
    }
    Task<std::optional<Json>> reading = readAuthAnswer(r.body);
    const std::optional<Json> doc = co_await std::move(reading);
    if (!doc || !doc->is_object())
        throw FormatError(I(QStringLiteral("The sign-in metadata at {url} is not a JSON object (it answered {status})."),
                            {{QStringLiteral("url"), shownUrl(url.toString())}, {QStringLiteral("status"), QString::number(r.status)}}));
    co_return AuthServerMetadata::fromJson(*doc);
}

// A configured metadata address is used as it is, with no probe and no fallback. Otherwise the
// issuer is the probed server or, failing that, the MCP server itself. An issuer with path /tenant
// is tried at /.well-known/oauth-authorization-server/tenant and, after a 404, at
// /.well-known/oauth-authorization-server.
Task<AuthServerMetadata> AuthMetadataDiscovery::discover(std::optional<QUrl> metadataUrl, QUrl serverUrl)
{
    if (metadataUrl)
        co_return co_await fetchMetadata(*metadataUrl);
    const Probe probed = co_await probe(serverUrl);
    if (probed.refusal)
        throw StateError(*probed.refusal);
    const QUrl issuer = probed.authorizationServer.value_or(serverUrl);
    const QUrl a = wellKnownFor(issuer, QStringLiteral("oauth-authorization-server"));
    bool notFound = false;
    try {
        co_return co_await fetchMetadata(a);
    } catch (const StateError& e) {
        // Only a missing document leads to the second address; other statuses, redirects and
        // malformed documents end discovery here.
        if (!e.message().contains(QLatin1String("(404)")))
            throw;
        // C++ allows no co_await inside a catch handler, so the second lookup has to wait until
        // after it.
        notFound = true;
    }
    // wellKnownFor serves here just to copy the origin; its path is replaced on the next line. For
    // an issuer without a path both addresses are the same, and the 404 is reported instead of
    // asking twice.
    QUrl b = wellKnownFor(issuer, QString());
    b.setPath(QStringLiteral("/.well-known/oauth-authorization-server"));
    if (!notFound || b == a)
        throw StateError(QStringLiteral("OAuth metadata discovery failed (404) at %1").arg(a.toString()));
    co_return co_await fetchMetadata(b);
}

// An empty opener or clock is replaced by the system browser and the current time, so both can be
// called later without a test.
McpOAuthProvider::McpOAuthProvider(std::shared_ptr<McpOAuthTokenStore> store, UrlOpener opener, Clock clock)
    : store_(std::move(store)),
      opener_(opener ? std::move(opener) : UrlOpener([](QUrl u) { return openUrlInSystemBrowser(std::move(u)); })),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })),
      discovery_(std::make_unique<AuthMetadataDiscovery>()),
      http_(std::make_unique<LlmHttpClient>()),
      callbackWaitMs_(OAuthCallbackServer::kWaitMs)
{
}

McpOAuthProvider::~McpOAuthProvider() = default;

// Used for both the state and the PKCE verifier, so the characters come from the system's secure
// generator. The alphabet has 66 characters that need no escaping in a URL, and bounded() picks an
// index from 0 to 65.
QString McpOAuthProvider::randomPkceText(int length)
{
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~");
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i)
        out += alphabet.at(int(QRandomGenerator::system()->bounded(quint32(alphabet.size()))));
    return out;
}

// The S256 form of the verifier: the 32 digest bytes give 44 base64 characters, of which the
// single padding sign is dropped, leaving 43. The server repeats this on the verifier it receives,
// so alphabet and padding must match exactly.
QString McpOAuthProvider::codeChallenge(const QString& verifier)
{
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray McpOAuthProvider::formEncode(const QList<std::pair<QString, QString>>& fields)
{
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty())
            out += '&';
        // Spaces become plus signs, as form encoding has them. A real plus is already %2B by then,
        // so the two stay distinct: "a b+c" becomes "a+b%2Bc".
        out += QUrl::toPercentEncoding(name).replace("%20", "+") + '=' + QUrl::toPercentEncoding(value).replace("%20", "+");
    }
    return out;
}

// Registers this application for the given redirect address and returns the new client id. No
// registration endpoint, or an answer that is not an object, gives nothing and leaves the error to
// authorize; an error status or an object without a usable client_id throws.
Task<std::optional<QString>> McpOAuthProvider::registerClient(const AuthServerMetadata& metadata, QString redirectUri)
{
    if (!metadata.registrationEndpoint)
        co_return std::nullopt;
    Json body = Json::object();
    body["client_name"] = std::string("Tallisk MCP");
    body["redirect_uris"] = Json::array();
    body["redirect_uris"].push_back(redirectUri.toStdString());
    body["grant_types"] = Json::array();
    body["grant_types"].push_back(std::string("authorization_code"));
    body["grant_types"].push_back(std::string("refresh_token"));
    body["response_types"] = Json::array();
    body["response_types"].push_back(std::string("code"));
    // Registers a public client without a secret, which fits the token requests here: they send a
    // client_id but no secret.
    body["token_endpoint_auth_method"] = std::string("none");
    LlmHttpRequest req = makeRequest(*metadata.registrationEndpoint, "POST", "application/json", toJsonBytes(body));
    const LlmHttpResponse r = co_await http_->post(std::move(req));
    if (r.status >= 400)
        throw StateError(QStringLiteral("OAuth dynamic registration failed (%1): %2").arg(r.status).arg(QString::fromUtf8(r.body)));
    Task<Json> decoding = decodeObjectOrThrow(r.body);
    const Json answer = co_await std::move(decoding);
    if (!answer.is_object())
        co_return std::nullopt;
    auto id = answer.find("client_id");
    if (id == answer.end() || !id->is_string() || id->get<std::string>().empty())
        throw StateError(QStringLiteral("OAuth dynamic registration response missing client_id"));
    co_return qs(*id);
}

// Shared by the code exchange and the refresh; the flag changes only the error texts. serverUrl is
// a reference that is read again after the waits, so the caller's string must live until the task
// ends. Both callers pass a string from their own frame and await at once.
Task<McpOAuthToken> McpOAuthProvider::postToken(QUrl endpoint, QList<std::pair<QString, QString>> fields, const QString& serverUrl,
                                                std::optional<QString> fallbackRefresh, bool refreshing)
{
    // Must come before the request, because the fields hold the code with its verifier or the
    // refresh token.
    requireSafeEndpoint(endpoint, serverUrl);
    LlmHttpRequest req = makeRequest(endpoint, "POST", "application/x-www-form-urlencoded", formEncode(fields));
    const LlmHttpResponse r = co_await http_->post(std::move(req));
    if (r.status >= 400)
        throw StateError(QString::fromLatin1(refreshing ? "OAuth refresh failed (%1): %2" : "OAuth token exchange failed (%1): %2")
                             .arg(r.status)
                             .arg(QString::fromUtf8(r.body)));
    Task<Json> decoding = decodeObjectOrThrow(r.body);
    const Json answer = co_await std::move(decoding);
    if (!answer.is_object())
        throw FormatError(QString::fromLatin1(refreshing ? "OAuth refresh response must be JSON object" : "OAuth token response must be JSON object"));
    // The clock is read once the answer is in, so the lifetime counts from its arrival and not
    // from when the request was sent.
    McpOAuthToken token = readTokenAnswer(answer, fallbackRefresh, clock_());
    // Ties the token to the server url it was issued for; readOrRefreshToken hands the store the
    // same url when it asks for the token.
    token.resource = serverUrl;
    co_return token;
}

// Runs the whole interactive sign-in. Discovery comes first, so a server without usable metadata
// fails before a port is opened or a browser shown.
Task<McpOAuthToken> McpOAuthProvider::authorize(McpServerConfig config, QString serverName)
{
    const QUrl serverUrl = serverUrlOf(config);
    if (!config.oauth)
        throw StateError(QStringLiteral("OAuth config missing for server \"%1\"").arg(serverName));
    const McpOAuthConfig oauth = *config.oauth;
    std::optional<QUrl> metadataUrl;
    if (oauth.authServerMetadataUrl)
        metadataUrl = QUrl(*oauth.authServerMetadataUrl);
    const AuthServerMetadata metadata = co_await discovery_->discover(metadataUrl, serverUrl);

    // The same value goes to the callback server and into the browser's request, which ties the
    // answer that comes back to this sign-in.
    const QString state = randomPkceText(24);
    // The listener is bound before registration and before the browser opens, since both need its
    // final redirect address.
    std::unique_ptr<OAuthCallbackServer> callback = OAuthCallbackServer::bind(state, oauth.callbackPort);
    // Failures are kept here and rethrown at the end, so that the callback server is closed on
    // both paths.
    std::exception_ptr failure;
    McpOAuthToken token;
    try {
        const QString redirect = callback->redirectUri();
        // The client id comes from the config, then the store, then a fresh registration. Only a
        // newly registered id is saved, so later sign-ins reuse it rather than registering again;
        // a blank id counts as none throughout.
        std::optional<QString> clientId = oauth.clientId;
        if (!clientId || clientId->trimmed().isEmpty())
            clientId = co_await store_->readClientId(serverName);
        if (!clientId || clientId->trimmed().isEmpty()) {
            clientId = co_await registerClient(metadata, redirect);
            if (clientId && !clientId->trimmed().isEmpty())
                co_await store_->saveClientId(serverName, *clientId);
        }
        if (!clientId || clientId->trimmed().isEmpty())
            throw StateError(QStringLiteral("OAuth client_id is required. Set oauth.clientId or provide a registration endpoint on the auth server."));

        // The verifier stays in this frame until the code exchange. The browser sees only its
        // hash, so the code alone is not enough to get a token.
        const QString verifier = randomPkceText(64);
        QUrl authUrl = metadata.authorizationEndpoint;
        QList<std::pair<QString, QString>> params;
        // The endpoint may bring a query of its own, which is kept. With "audience=x&state=y" on
        // it, audience goes through unchanged and state is replaced by ours.
        for (const auto& item : QUrlQuery(authUrl).queryItems(QUrl::FullyDecoded))
            params.append({item.first, item.second});
        // Overwrites the first parameter of that name or appends a new one, so the names set below
        // are not added a second time.
        auto set = [&params](const QString& name, const QString& value) {
            for (auto& p : params)
                if (p.first == name) {
                    p.second = value;
                    return;
                }
            params.append({name, value});
        };
        set(QStringLiteral("response_type"), QStringLiteral("code"));
        set(QStringLiteral("client_id"), *clientId);
        set(QStringLiteral("redirect_uri"), redirect);
        set(QStringLiteral("code_challenge"), codeChallenge(verifier));
        set(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        set(QStringLiteral("state"), state);
        set(QStringLiteral("resource"), *config.url);
        // formEncode has already escaped the names and values, so the query is handed over as
        // encoded text.
        authUrl.setQuery(QString::fromLatin1(formEncode(params)), QUrl::StrictMode);
        co_await opener_(authUrl);

        const OAuthCallbackResult result = co_await callback->waitForResult(callbackWaitMs_);
        if (result.error)
            throw StateError(QStringLiteral("OAuth authorization failed: ") + *result.error + QLatin1Char(' ') + result.errorDescription.value_or(QString()));
        if (!result.code || result.code->isEmpty())
            throw StateError(QStringLiteral("OAuth callback missing authorization code"));

        QList<std::pair<QString, QString>> fields;
        fields.append({QStringLiteral("grant_type"), QStringLiteral("authorization_code")});
        fields.append({QStringLiteral("code"), *result.code});
        // Must be the same string that went into the authorization request, as the server compares
        // the two.
        fields.append({QStringLiteral("redirect_uri"), redirect});
        fields.append({QStringLiteral("client_id"), *clientId});
        fields.append({QStringLiteral("code_verifier"), verifier});
        fields.append({QStringLiteral("resource"), *config.url});
        token = co_await postToken(metadata.tokenEndpoint, fields, *config.url, std::nullopt, false);
        // Saving is part of the sign-in: if the store fails, the caller gets that error and not
        // the token.
        co_await store_->saveToken(serverName, token);
    } catch (...) {
        failure = std::current_exception();
    }
    callback->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return token;
}

// Trades a refresh token for a new token without the user. Endpoints are discovered anew each
// time, and the old refresh token is passed on as the fallback in case the answer brings no new
// one.
Task<McpOAuthToken> McpOAuthProvider::refresh(QString refreshToken, McpServerConfig config, QString serverName)
{
    const QUrl serverUrl = serverUrlOf(config);
    if (!config.oauth)
        throw StateError(QStringLiteral("OAuth config missing for server \"%1\"").arg(serverName));
    std::optional<QUrl> metadataUrl;
    if (config.oauth->authServerMetadataUrl)
        metadataUrl = QUrl(*config.oauth->authServerMetadataUrl);
    const AuthServerMetadata metadata = co_await discovery_->discover(metadataUrl, serverUrl);
    std::optional<QString> clientId = config.oauth->clientId;
    if (!clientId || clientId->isEmpty())
        clientId = co_await store_->readClientId(serverName);
    QList<std::pair<QString, QString>> fields;
    fields.append({QStringLiteral("grant_type"), QStringLiteral("refresh_token")});
    fields.append({QStringLiteral("refresh_token"), refreshToken});
    // Unlike authorize, this never registers a client; with no id in config or store the field is
    // simply left out.
    if (clientId && !clientId->isEmpty())
        fields.append({QStringLiteral("client_id"), *clientId});
    fields.append({QStringLiteral("resource"), *config.url});
    McpOAuthToken token = co_await postToken(metadata.tokenEndpoint, fields, *config.url, refreshToken, true);
    co_await store_->saveToken(serverName, token);
    co_return token;
}

// Allows one refresh per server name at a time; callers arriving meanwhile wait for the running
// one and share its result or its error. This matters because a server may accept a refresh token
// only once, so a second parallel request could fail.
Task<McpOAuthToken> McpOAuthProvider::runRefresh(QString refreshToken, McpServerConfig config, QString serverName)
{
    auto it = refreshing_.find(serverName);
    if (it != refreshing_.end()) {
        // The future is copied out of the hash before waiting, as the entry is removed while this
        // coroutine is suspended.
        auto pending = it.value();
        std::optional<McpOAuthToken> shared = co_await pending;
        co_return *shared;
    }
    Completer<std::optional<McpOAuthToken>> done;
    // No co_await may come between the lookup above and this insert, or two callers could both
    // find nothing and both start a refresh.
    refreshing_.insert(serverName, done.future());
    try {
        McpOAuthToken token = co_await refresh(refreshToken, config, serverName);
        // The entry goes before the waiters are woken, here and in the failure path, so one that
        // asks again at once starts a new refresh instead of joining a finished one.
        refreshing_.remove(serverName);
        done.complete(token);
        co_return token;
    } catch (...) {
        refreshing_.remove(serverName);
        done.completeError(std::current_exception());
        throw;
    }
}

// Gives the stored token while it has more than kRefreshAheadSeconds left, and tries to renew it
// below that. A token without an expiry is returned as it is, and one that has expired with no
// refresh token counts as none.
Task<std::optional<McpOAuthToken>> McpOAuthProvider::readOrRefreshToken(McpServerConfig config, QString serverName)
{
    const std::optional<McpOAuthToken> stored = co_await store_->readToken(serverName, config.url.value_or(QString()));
    if (!stored)
        co_return std::nullopt;
    if (!stored->expiresAt)
        co_return stored;
    // Whole seconds, cut toward zero: with 900 ms left this is 0, which already counts as expired.
    const qint64 remaining = (stored->expiresAt->toMSecsSinceEpoch() - clock_().toMSecsSinceEpoch()) / 1000;
    const bool canRefresh = stored->refreshToken && !stored->refreshToken->isEmpty();
    if (remaining <= 0 && !canRefresh)
        co_return std::nullopt;
    // A token near its end that cannot be renewed is still used for the time it has left.
    if (remaining > kRefreshAheadSeconds || !canRefresh)
        co_return stored;
    std::exception_ptr failure;
    try {
        co_return co_await runRefresh(*stored->refreshToken, config, serverName);
    } catch (...) {
        // A failed refresh does not fail the caller: the reason goes to stderr and the stored
        // token is returned.
        failure = std::current_exception();
    }
    std::fprintf(stderr, "%s\n", logSafeText(QStringLiteral("[mcp/oauth/%1] refresh failed: %2").arg(serverName, failureText(failure))).toUtf8().constData());
    co_return stored;
}

// Gives the header's value, such as "Bearer abc", or nothing when there is no token to send. This
// may wait on a refresh, since the token is read through readOrRefreshToken.
Task<std::optional<QString>> McpOAuthProvider::buildAuthorizationHeader(McpServerConfig config, QString serverName)
{
    const std::optional<McpOAuthToken> token = co_await readOrRefreshToken(config, serverName);
    if (!token || token->accessToken.isEmpty())
        co_return std::nullopt;
    // readTokenAnswer fills in Bearer only for a missing type; this covers one that is present but
    // empty. Any other type is sent in the spelling the server gave.
    const QString type = token->tokenType.isEmpty() ? QStringLiteral("Bearer") : token->tokenType;
    co_return type + QLatin1Char(' ') + token->accessToken;
}

Task<void> McpOAuthProvider::clearToken(QString serverName)
{
    co_await store_->clearToken(serverName);
}

} // namespace tallisk
