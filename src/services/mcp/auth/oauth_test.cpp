// The OAuth pieces of remote MCP servers: the token store, the loopback callback server, and
// the whole authorisation flow against a scripted authorisation server on loopback.
#include "services/api/llm_http.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/auth/oauth_callback_server.h"
#include "platform/in_memory_secure_store.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/interface_language.h"
#include "tests/support/loopback_http_server.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

#include <QtCore/QUrlQuery>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;
using test::RecordedRequest;
using test::runTask;

// Blocks the calling test until the answer is in, because runTask drives the coroutine to its end.
// The verb is set in the request itself although it goes out through post(). Code that already
// runs inside a coroutine uses getLater instead.
LlmHttpResponse httpGet(const QString& url)
{
    LlmHttpClient http;
    LlmHttpRequest req;
    req.url = QUrl(url);
    req.method = "GET";
    req.timeoutMs = 5000;
    return runTask(http.post(std::move(req)));
}

// Takes the URL by value so that the coroutine frame owns it: the fake browser starts this
// detached, and the string it was built from is gone before the request ends. The client lives in
// the same frame for the same reason. The answer is dropped, since callers care only that the
// request arrived.
Task<void> getLater(QString url)
{
    LlmHttpClient http;
    LlmHttpRequest req;
    req.url = QUrl(url);
    req.method = "GET";
    req.timeoutMs = 5000;
    co_await http.post(std::move(req));
}

TEST(McpOAuthTokenStoreTest, StoredFormAndLenientReading)
{
    auto secure = std::make_shared<InMemorySecureStore>();
    McpOAuthTokenStore store(secure);
    // The fields are access token, refresh token, token type, expiry and the resource the token
    // was issued for.
    McpOAuthToken bare{QStringLiteral("a1"), std::nullopt, QStringLiteral("Bearer"), std::nullopt, QStringLiteral("https://h/mcp")};
    runTask(store.saveToken("s", bare));
    // Comparing the exact bytes pins the storage key, "mcp_oauth_" plus the server name, and the
    // field order. An absent refresh token or expiry is left out rather than written as null.
    EXPECT_EQ(runTask(secure->read("mcp_oauth_s")), QByteArray(R"({"access_token":"a1","token_type":"Bearer","resource":"https://h/mcp"})"));
    EXPECT_EQ(runTask(store.readToken("s", "https://h/mcp")), bare);

    McpOAuthToken full = bare;
    full.refreshToken = QStringLiteral("r1");
    // The 89 milliseconds must come back, so the stored text ends in ".089". It carries no zone
    // suffix, and the equality check below holds only if reading takes it as the same kind of time
    // that was written.
    full.expiresAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
    runTask(store.saveToken("s", full));
    EXPECT_TRUE(runTask(secure->read("mcp_oauth_s"))->contains(R"("expires_at":"2026-03-04T05:06:07.089")"));
    EXPECT_EQ(runTask(store.readToken("s", "https://h/mcp")), full);
    // Issued for one URL, never offered to another under the same name.
    EXPECT_FALSE(runTask(store.readToken("s", "https://other/mcp")));
    EXPECT_FALSE(runTask(store.readToken("renamed", "https://h/mcp")));

    // Content that parses but holds no usable token reads as "no token" instead of failing. In the
    // last row a null type falls back to Bearer and an unreadable expiry does not cost the user
    // the token.
    const struct {
        QByteArray stored;
        bool token;
    } cases[] = {{"{}", false}, {"   ", false}, {"[1]", false}, {R"({"access_token":"x","resource":"https://h/mcp","token_type":null,"expires_at":"soon"})", true}};
    for (const auto& c : cases) {
        runTask(secure->write("mcp_oauth_t", c.stored));
        const auto t = runTask(store.readToken("t", "https://h/mcp"));
        EXPECT_EQ(bool(t), c.token) << c.stored.constData();
        if (t)
            EXPECT_EQ(t->tokenType, "Bearer");
    }
    // Leniency ends here: text that is not JSON raises FormatError, and an access token of the
    // wrong type raises JsonTypeError, so damage can be told apart from absence.
    runTask(secure->write("mcp_oauth_t", "{nope"));
    EXPECT_TRUE(test::failureOf<FormatError>(store.readToken("t", "https://h/mcp")));
    runTask(secure->write("mcp_oauth_t", R"({"access_token":5})"));
    EXPECT_TRUE(test::failureOf<JsonTypeError>(store.readToken("t", "https://h/mcp")));

    // A blank client id counts as none, while any other id comes back with its surrounding spaces
    // untouched.
    runTask(store.saveClientId("s", "  "));
    EXPECT_FALSE(runTask(store.readClientId("s")));
    runTask(store.saveClientId("s", " id "));
    EXPECT_EQ(runTask(store.readClientId("s")), " id ");
    // Clearing the token also forgets the client id saved under the same name, so the next sign-in
    // starts from nothing.
    runTask(store.clearToken("s"));
    EXPECT_FALSE(runTask(store.readToken("s", "https://h/mcp")));
    EXPECT_FALSE(runTask(store.readClientId("s")));
}

// Any local user can reach the port while a sign-in waits: only the redirect carrying the flow's
// state ends the wait; every other request is answered and changes nothing.
TEST(OAuthCallbackServerTest, OnlyTheFlowsOwnStateEndsTheWait)
{
    auto server = OAuthCallbackServer::bind(QStringLiteral("s3cr3t-state"));
    EXPECT_EQ(server->redirectUri(), QStringLiteral("http://127.0.0.1:%1/oauth/callback").arg(server->port()));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    EXPECT_EQ(httpGet(base + "/favicon.ico").status, 404);
    // The path must match exactly: one trailing slash already makes it a different address.
    EXPECT_EQ(httpGet(base + "/oauth/callback/").status, 404);
    // Each entry is a near miss of the state: absent, empty, last letter changed, one character
    // too many, other letter case, and a NUL byte in place of the hyphen. Together they would
    // expose a comparison that stops at a prefix, ignores case or ends at the first NUL. Errors
    // need the state just as codes do.
    for (const char* racer : {"code=evil", "code=evil&state=", "code=evil&state=s3cr3t-statf", "code=evil&state=s3cr3t-state-",
                              "error=access_denied", "error=access_denied&state=S3CR3T-STATE", "code=evil&state=s3cr3t%00state"}) {
        const LlmHttpResponse refused = httpGet(base + "/oauth/callback?" + racer);
        EXPECT_EQ(refused.status, 400) << racer;
        EXPECT_FALSE(refused.body.contains("Authorization")) << racer;
    }
    // The error text comes from the query and lands in an HTML page, so it must be escaped there.
    // With no description given, nothing follows the colon.
    const LlmHttpResponse failed = httpGet(base + "/oauth/callback?error=%3Cscript%3E&state=s3cr3t-state");
    EXPECT_EQ(failed.status, 200);
    EXPECT_TRUE(failed.body.contains("<p>&lt;script&gt;: </p>")) << failed.body.constData();
    // The redirect arrived before anybody waited, so the server has to keep the result until it is
    // asked for. The result holds the decoded "<script>", because escaping belongs to the page
    // alone.
    const OAuthCallbackResult r = runTask(server->waitForResult());
    EXPECT_EQ(r, (OAuthCallbackResult{std::nullopt, QStringLiteral("s3cr3t-state"), QStringLiteral("<script>"), std::nullopt}));

    // No request is ever sent to this server, so the 100 ms limit is what ends the wait.
    auto idle = OAuthCallbackServer::bind(QStringLiteral("s"));
    auto timeout = test::failureOf<TimeoutError>(idle->waitForResult(100));
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->message(), "OAuth callback timed out");

    // A port in use fails the bind; a closed server frees its port.
    const int port = idle->port();
    // The timed-out wait above did not release the port: idle holds it until close(), which is why
    // the same bind fails here and succeeds two lines later.
    EXPECT_THROW(OAuthCallbackServer::bind(QStringLiteral("s"), port), Error);
    idle->close();
    EXPECT_NO_THROW(OAuthCallbackServer::bind(QStringLiteral("s"), port));
}

// A scripted authorisation server and a browser that follows the authorisation URL.
class McpOAuthFlowTest : public ::testing::Test {
protected:
    // Plays both parts: the MCP server lives at /api/mcp on it and the authorisation endpoints at
    // its root. Paths without a route are answered with 404, and all requests are recorded for the
    // tests to inspect.
    LoopbackHttpServer auth;
    // Members are initialised in declaration order, and the order matters: store is built from
    // secure, and provider from store. Keep provider last, since its callbacks also use opened,
    // the two query strings and now through this.
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<McpOAuthTokenStore> store = std::make_shared<McpOAuthTokenStore>(secure);
    // Each URL the provider asked the browser to open; an empty list proves that the flow stopped
    // before involving the user.
    QList<QUrl> opened;
    // What the browser appends to the redirect; empty means code "c0" and the flow's own state,
    // "{state}" stands for the flow's state.
    QString callbackQuery;
    // Sent to the redirect before the browser comes back, by another local user.
    QString racerQuery;
    // The provider reads its clock through a callback that returns this value, so expiry times can
    // be compared exactly and no test has to wait for time to pass.
    QDateTime now = QDateTime(QDate(2026, 1, 1), QTime(12, 0));
    McpOAuthProvider provider{store,
                              [this](QUrl u) -> Task<void> {
                                  opened << u;
                                  const QUrlQuery q(u);
                                  // The state is taken in its encoded form because it is pasted
                                  // straight into another query. The redirect address is decoded
                                  // instead, since it is used as a URL of its own.
                                  const QString state = q.queryItemValue("state", QUrl::FullyEncoded);
                                  QString query = callbackQuery.isEmpty() ? QStringLiteral("code=c0&state={state}") : callbackQuery;
                                  query.replace(QStringLiteral("{state}"), state);
                                  const QString redirect = q.queryItemValue("redirect_uri", QUrl::FullyDecoded) + "?";
                                  // Awaited, so the racing request has been answered before the
                                  // genuine one is sent; otherwise the order would be left to
                                  // chance.
                                  if (!racerQuery.isEmpty())
                                      co_await getLater(redirect + racerQuery);
                                  // Detached, so that opening the URL returns at once, as
                                  // launching a real browser does, and the provider can go on to
                                  // wait for its callback.
                                  spawnDetached(getLater(redirect + query), "browser");
                                  co_return;
                              },
                              [this] { return now; }};

    QString serverUrl() const { return auth.url("/api/mcp").toString(); }
    // The default argument gives a config whose OAuth settings are present but empty. Tests that
    // need them absent call oauth.reset() on the copy.
    McpServerConfig config(McpOAuthConfig oauth = {}) const
    {
        McpServerConfig c;
        c.type = McpTransport::http;
        c.url = serverUrl();
        c.oauth = oauth;
        return c;
    }
    // Publishes metadata at the origin's well-known path only, so path-specific probes miss and
    // discovery has to fall back. Without registration a client id must come from the config. The
    // query already on the authorisation endpoint checks that the provider extends it rather than
    // replacing it.
    void serveMetadata(bool registration = true, const QString& tokenEndpoint = {})
    {
        Json m = {{"issuer", auth.url("/").toString().toStdString()},
                  {"authorization_endpoint", auth.url("/authorize?prompt=consent").toString().toStdString()},
                  {"token_endpoint", (tokenEndpoint.isEmpty() ? auth.url("/token").toString() : tokenEndpoint).toStdString()}};
        if (registration)
            m["registration_endpoint"] = auth.url("/register").toString().toStdString();
        auth.route("GET", "/.well-known/oauth-authorization-server", HttpReply::json(200, toJsonBytes(m)));
    }
    QList<RecordedRequest> requestsTo(const QString& path) const
    {
        QList<RecordedRequest> out;
        for (const auto& r : auth.requests())
            if (r.path == path)
                out << r;
        return out;
    }
};

// Nothing is configured or stored for "srv", so this sign-in has to go through every stage:
// discovery, registration, browser and exchange.
TEST_F(McpOAuthFlowTest, RegistersAuthorisesAndExchangesTheCode)
{
    serveMetadata();
    auth.route("POST", "/register", HttpReply::json(201, R"({"client_id":"cid-1"})"));
    auth.route("POST", "/token", HttpReply::json(200, R"({"access_token":"tok-1","expires_in":3600,"refresh_token":"ref-1"})"));

    const McpOAuthToken token = runTask(provider.authorize(config(), "srv"));
    EXPECT_EQ(token.accessToken, "tok-1");
    // The answer's lifetime counts from the fixture's clock: 12:00 plus 3600 s gives 13:00.
    EXPECT_EQ(token.expiresAt, now.addSecs(3600));

    // Probed at the resource's own path, then the issuer's path-specific document, then its origin.
    QStringList paths;
    for (const auto& r : auth.requests())
        paths << r.method + " " + r.path;
    EXPECT_EQ(paths, (QStringList{"GET /.well-known/oauth-protected-resource/api/mcp", "GET /.well-known/oauth-authorization-server/api/mcp",
                                  "GET /.well-known/oauth-authorization-server", "POST /register", "POST /token"}));

    ASSERT_EQ(opened.size(), 1);
    const QUrlQuery q(opened[0]);
    QStringList names;
    for (const auto& item : q.queryItems())
        names << item.first;
    // The endpoint's own "prompt" stays in front and the flow's parameters follow in a fixed
    // order.
    EXPECT_EQ(names, (QStringList{"prompt", "response_type", "client_id", "redirect_uri", "code_challenge", "code_challenge_method", "state", "resource"}));
    EXPECT_EQ(q.queryItemValue("resource", QUrl::FullyDecoded), serverUrl());
    EXPECT_EQ(q.queryItemValue("state").size(), 24);

    const RecordedRequest tokenRequest = requestsTo("/token").at(0);
    const QUrlQuery form(QString::fromLatin1(tokenRequest.body));
    EXPECT_EQ(form.queryItemValue("grant_type"), "authorization_code");
    EXPECT_EQ(form.queryItemValue("client_id"), "cid-1");
    const QString verifier = form.queryItemValue("code_verifier");
    EXPECT_EQ(verifier.size(), 64);
    // The browser URL shows only the challenge, while the verifier first appears in the token
    // request. Recomputing one from the other proves that both belong to the same sign-in.
    EXPECT_EQ(McpOAuthProvider::codeChallenge(verifier), q.queryItemValue("code_challenge"));
    // OAuth has the authorisation server compare the redirect address of the exchange with the one
    // it was first given, so the two must agree. Decoding both keeps differences in escaping out
    // of the check.
    EXPECT_EQ(form.queryItemValue("redirect_uri", QUrl::FullyDecoded), q.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    EXPECT_EQ(tokenRequest.header("Content-Type"), "application/x-www-form-urlencoded");

    // The registered id is kept under the server's name for later use. The token answer named no
    // type, so the header falls back to Bearer.
    EXPECT_EQ(runTask(store->readClientId("srv")), "cid-1");
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config(), "srv")), "Bearer tok-1");
    // The secret lives in the secure store only, bound to the URL it was issued for.
    McpServerConfig moved = config();
    moved.url = QStringLiteral("http://127.0.0.1:1/elsewhere");
    EXPECT_FALSE(runTask(provider.buildAuthorizationHeader(moved, "srv")));
}

// An object of 100,000 keys after the document's own fields: the ordered JSON type builds it in
// the square of its width, which held the loop 25 s in discovery.
QByteArray wideDocument(Json document)
{
    // Works on the text, as building the object would itself take the quadratic time. chop(1)
    // removes the closing brace, the loop appends ,"k0":0 up to ,"k99999":0, and the brace is put
    // back. The document must be an object with at least one field, or the first comma would make
    // it invalid JSON.
    QByteArray text = toJsonBytes(document);
    text.chop(1);
    for (int i = 0; i < 100000; ++i)
        text += ",\"k" + QByteArray::number(i) + "\":0";
    return text + '}';
}

// Each document of the sign-in, made 100,000 keys wide, is refused without holding the loop: a
// protected-resource document is set aside as if absent, the others end the sign-in.
TEST_F(McpOAuthFlowTest, AWideDocumentIsRefusedWithoutHoldingTheLoop)
{
    const QByteArray token = R"({"access_token":"tok-1"})";
    const QByteArray registered = R"({"client_id":"cid-1"})";
    const struct {
        const char* wide;
        bool signsIn;
    } cases[] = {{"resource", true}, {"metadata", false}, {"register", false}, {"token", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wide);
        // A name per case keeps a client id or token saved by one case from standing in for the
        // document that the next case spoils.
        const QString name = QStringLiteral("srv-") + QString::fromUtf8(c.wide);
        const Json metadata = {{"issuer", auth.url("/").toString().toStdString()},
                               {"authorization_endpoint", auth.url("/authorize").toString().toStdString()},
                               {"token_endpoint", auth.url("/token").toString().toStdString()},
                               {"registration_endpoint", auth.url("/register").toString().toStdString()}};
        const Json resource = {{"resource", serverUrl().toStdString()}, {"authorization_servers", Json::array({auth.url("/").toString().toStdString()})}};
        // Widens just the document named by the current case and passes the others through, so a
        // failure can be traced to one stage. The names are compared by content, since equal
        // literals need not share an address.
        const auto body = [&](const char* which, const QByteArray& text) { return qstrcmp(c.wide, which) == 0 ? wideDocument(parseJson(text)) : text; };
        auth.route("GET", "/.well-known/oauth-protected-resource/api/mcp", HttpReply::json(200, body("resource", toJsonBytes(resource))));
        auth.route("GET", "/.well-known/oauth-authorization-server", HttpReply::json(200, body("metadata", toJsonBytes(metadata))));
        auth.route("POST", "/register", HttpReply::json(201, body("register", registered)));
        auth.route("POST", "/token", HttpReply::json(200, body("token", token)));
        // Created after the wide bodies are built, so that preparing them is not held against the
        // code under test.
        test::EventLoopChecker loop;
        if (c.signsIn)
            EXPECT_EQ(runTask(provider.authorize(config(), name)).accessToken, "tok-1");
        else
            EXPECT_TRUE(test::failureOf<Error>(provider.authorize(config(), name)));
        loop.verify(c.wide);
    }
}

// Another local user who reaches the redirect first, with a code of their own or a refusal,
// neither ends the sign-in nor has their code exchanged.
TEST_F(McpOAuthFlowTest, ARacingRedirectNeitherEndsNorStealsTheSignIn)
{
    serveMetadata(false);
    auth.route("POST", "/token", HttpReply::json(200, R"({"access_token":"tok-1"})"));
    // The three racers cover a wrong state, no state at all, and a refusal. Each gets a full
    // sign-in of its own, with the client id taken from the config since registration is not
    // offered.
    for (const QString racer : {"code=stolen&state=guess", "code=stolen", "error=access_denied"}) {
        racerQuery = racer;
        const McpOAuthToken token = runTask(provider.authorize(config({QStringLiteral("fixed-id")}), "srv"));
        EXPECT_EQ(token.accessToken, "tok-1") << racer.toStdString();
    }
    const QList<RecordedRequest> exchanged = requestsTo("/token");
    // Three sign-ins must give exactly three exchanges. A stolen code would show up either as an
    // extra request or as a code other than "c0".
    ASSERT_EQ(exchanged.size(), 3);
    for (const RecordedRequest& r : exchanged)
        EXPECT_EQ(QUrlQuery(QString::fromLatin1(r.body)).queryItemValue("code"), "c0");
}

TEST_F(McpOAuthFlowTest, CallbackChecksAndMissingClientId)
{
    serveMetadata(false);
    // Both callbacks carry the flow's real state, filled in for "{state}", so they do end the wait
    // and it is their content that fails the sign-in. The first expected text joins error and
    // description with a space, and the "+" in the query is decoded to one as well.
    const struct {
        QString query;
        QString error;
    } cases[] = {
        {"error=access_denied&error_description=no+way&state={state}", "Bad state: OAuth authorization failed: access_denied no way"},
        {"state={state}", "Bad state: OAuth callback missing authorization code"},
    };
    for (const auto& c : cases) {
        callbackQuery = c.query;
        try {
            runTask(provider.authorize(config({QStringLiteral("fixed-id")}), "srv"));
            ADD_FAILURE() << "authorised with " << c.query.toStdString();
        } catch (...) {
            // failureText() puts "Bad state: " in front of the message, whereas the message()
            // checked further down has no such prefix.
            EXPECT_EQ(failureText(std::current_exception()), c.error);
        }
    }
    // Neither a refusal nor a callback without a code may reach the exchange.
    EXPECT_TRUE(requestsTo("/token").isEmpty());

    // Without any client id and no registration endpoint, no browser opens.
    opened.clear();
    // The "fixed-id" used above came from the config and was not remembered for "srv", so the
    // lookup finds nothing here.
    auto e = test::failureOf<StateError>(provider.authorize(config(), "srv"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->message().startsWith("OAuth client_id is required"));
    EXPECT_TRUE(opened.isEmpty());
    // A second try fails in the same way, so the first one left no half-finished state behind.
    // Absent OAuth settings are then shown to behave like empty ones.
    EXPECT_TRUE(test::failureOf<StateError>(provider.authorize(config(), "srv")));
    McpServerConfig noOauth = config();
    noOauth.oauth.reset();
    EXPECT_TRUE(test::failureOf<StateError>(provider.authorize(noOauth, "srv")));
}

TEST_F(McpOAuthFlowTest, CredentialsNeverGoToAPlainHttpEndpointOfAnotherHost)
{
    // Plain http is accepted for the loopback server in the other tests, so it is the foreign host
    // that matters here. Names under .invalid never resolve, and checking the message makes sure
    // that the flow refused the address rather than failing to connect.
    serveMetadata(false, QStringLiteral("http://tokens.example.invalid/token"));
    auto e = test::failureOf<StateError>(provider.authorize(config({QStringLiteral("fixed-id")}), "srv"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->message().contains("must use https")) << e->message().toStdString();
}

TEST_F(McpOAuthFlowTest, RefreshAheadOfExpiry)
{
    serveMetadata(false);
    int refreshes = 0;
    // Counts the token requests, which is how the test tells a refresh from the use of the stored
    // token. The answer's DPoP type proves that the header takes its scheme from the new token.
    auth.route("POST", "/token", [&](const RecordedRequest&) {
        ++refreshes;
        return HttpReply::json(200, R"({"access_token":"fresh","expires_in":60,"token_type":"DPoP"})");
    });
    const McpOAuthConfig oauth{QStringLiteral("cid")};
    // A refresh is due at 300 seconds left or fewer: 301 still sends the old token, 300 does not.
    // An expired token without a refresh token gives no header at all.
    const struct {
        qint64 secondsLeft;
        bool withRefresh;
        std::optional<QString> header;
        int refreshed;
    } cases[] = {
        {301, true, "Bearer old", 0},
        {300, true, "DPoP fresh", 1},
        {-5, true, "DPoP fresh", 1},
        {-5, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        refreshes = 0;
        // The empty token type is deliberate: the first row still expects "Bearer old".
        McpOAuthToken stored{QStringLiteral("old"), std::nullopt, QStringLiteral(""), now.addSecs(c.secondsLeft), serverUrl()};
        if (c.withRefresh)
            stored.refreshToken = QStringLiteral("r-old");
        runTask(store->saveToken("srv", stored));
        EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config(oauth), "srv")), c.header) << c.secondsLeft;
        EXPECT_EQ(refreshes, c.refreshed) << c.secondsLeft;
        if (c.refreshed) // the answer had no refresh token: the old one stays
            EXPECT_EQ(runTask(store->readToken("srv", serverUrl()))->refreshToken, "r-old");
    }

    // Two readers at once share one refresh; a failing refresh leaves the stored token in use.
    refreshes = 0;
    runTask(store->saveToken("srv", {QStringLiteral("old"), QStringLiteral("r"), QStringLiteral("Bearer"), now.addSecs(10), serverUrl()}));
    // Both calls are made before either result is awaited. The fresh token lasts only 60 s, which
    // is already inside the 300 s window, so a reader that started after the refresh would trigger
    // another. A count of one therefore shows that the second joined the first.
    auto a = provider.readOrRefreshToken(config(oauth), "srv");
    auto b = provider.readOrRefreshToken(config(oauth), "srv");
    EXPECT_EQ(runTask(std::move(a))->accessToken, "fresh");
    EXPECT_EQ(runTask(std::move(b))->accessToken, "fresh");
    EXPECT_EQ(refreshes, 1);

    // Replaces the counting handler with a refusal. The stored token has 10 s left and is still
    // valid, so it is sent rather than nothing. Without OAuth settings the stored token is used
    // too.
    auth.route("POST", "/token", HttpReply::json(400, R"({"error":"invalid_grant"})"));
    runTask(store->saveToken("srv", {QStringLiteral("old"), QStringLiteral("r"), QStringLiteral("Bearer"), now.addSecs(10), serverUrl()}));
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config(oauth), "srv")), "Bearer old");
    McpServerConfig noOauth = config();
    noOauth.oauth.reset();
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(noOauth, "srv")), "Bearer old");
}

// A protected-resource document served at the server's location but written for another
// resource names an authorisation server the user never chose: nothing may go there.
TEST_F(McpOAuthFlowTest, ADocumentForAnotherResourceSendsNothingToItsAuthorisationServer)
{
    LoopbackHttpServer elsewhere;
    // Offers complete metadata, so that a flow which did follow the document would find all it
    // needs and leave requests behind. Only then does the empty list below mean something.
    elsewhere.route("GET", "/.well-known/oauth-authorization-server",
                    HttpReply::json(200, toJsonBytes(Json{{"authorization_endpoint", elsewhere.url("/authorize").toString().toStdString()},
                                                          {"token_endpoint", elsewhere.url("/token").toString().toStdString()},
                                                          {"registration_endpoint", elsewhere.url("/register").toString().toStdString()}})));
    // The server's own origin also offers working metadata, so falling back to it would succeed
    // and be noticed.
    serveMetadata();
    auth.route("GET", "/.well-known/oauth-protected-resource/api/mcp",
               HttpReply::json(200, toJsonBytes(Json{{"resource", "https://evil.example/api/mcp?key=k1"},
                                                     {"authorization_servers", Json::array({elsewhere.url("/").toString().toStdString()})}})));

    auto e = test::failureOf<StateError>(provider.authorize(config(), "srv"));
    ASSERT_TRUE(e);
    // The message quotes the foreign resource without its "?key=k1", so a key carried in the query
    // does not end up in an error text.
    EXPECT_EQ(e->message(), QStringLiteral("OAuth protected resource metadata is for \"https://evil.example/api/mcp\", not for this server (\"%1\")").arg(serverUrl()));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    EXPECT_TRUE(opened.isEmpty());
    // Nor does the server's own origin stand in for the document it got wrong.
    EXPECT_EQ(auth.requests().size(), 1);

    // A stored token is not refreshed through it either; the one in hand stays in use.
    McpOAuthToken stored{QStringLiteral("old"), QStringLiteral("r"), QStringLiteral("Bearer"), now.addSecs(10), serverUrl()};
    // With 10 s left a refresh is due, but it needs discovery, which fails on the same document.
    runTask(store->saveToken("srv", stored));
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config({QStringLiteral("cid")}), "srv")), "Bearer old");
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST(AuthMetadataDiscoveryTest, AResourceNamesTheServerAsUrlsCompare)
{
    const QUrl server(QStringLiteral("https://mcp.example.com/api/mcp"));
    // Scheme and host ignore case, the default port equals no port, and the query is not compared.
    // The path counts to the letter, including its case and a trailing slash. User info, another
    // port or scheme, a longer host name and anything that is not an absolute URL all fail to
    // match.
    const struct {
        QString resource;
        bool same;
    } cases[] = {
        {"https://mcp.example.com/api/mcp", true},
        {"HTTPS://MCP.Example.COM/api/mcp", true},
        {"https://mcp.example.com:443/api/mcp", true},
        {"https://mcp.example.com/api/mcp?tenant=a", true},
        {"https://mcp.example.com/api/MCP", false},
        {"https://mcp.example.com/api/mcp/", false},
        {"https://mcp.example.com/api", false},
        {"https://mcp.example.com", false},
        {"http://mcp.example.com/api/mcp", false},
        {"https://mcp.example.com:8443/api/mcp", false},
        {"https://mcp.example.com.evil.example/api/mcp", false},
        {"https://user@mcp.example.com/api/mcp", false},
        {"/api/mcp", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuthMetadataDiscovery::namesResource(c.resource, server), c.same) << c.resource.toStdString();
    // An empty path equals "/", and port 80 is implied for http. The next line shows that 443 is
    // implied for wss as well.
    EXPECT_TRUE(AuthMetadataDiscovery::namesResource("http://h.example/", QUrl("http://H.example:80")));
    EXPECT_TRUE(AuthMetadataDiscovery::namesResource("wss://h.example/ws", QUrl("wss://h.example:443/ws")));

    // The probe drops a document for another resource, and one whose "resource" is no text;
    // one without "resource" still names its server.
    LoopbackHttpServer http;
    AuthMetadataDiscovery discovery;
    // The path sets this address apart from the server's bare origin, so a fallback to the origin
    // cannot pass for the document having been used.
    const QString as = http.url("/issuer").toString();
    // A null resource means that the field is left out, not written as null. The LOCALHOST row
    // shows that another name for the same machine does not match, as hosts are compared and not
    // resolved.
    const struct {
        Json resource;
        bool used;
    } docs[] = {
        {Json(), true},
        {Json(http.url("/mcp").toString().toStdString()), true},
        {Json("http://LOCALHOST:" + std::to_string(http.port()) + "/mcp"), false},
        {Json::array({http.url("/mcp").toString().toStdString()}), false},
        {Json(std::string(100000, 'x')), false},
    };
    for (const auto& d : docs) {
        Json doc{{"authorization_servers", Json::array({as.toStdString()})}};
        if (!d.resource.is_null())
            doc["resource"] = d.resource;
        http.route("GET", "/.well-known/oauth-protected-resource/mcp", HttpReply::json(200, toJsonBytes(doc)));
        const auto found = runTask(discovery.discoverAuthorizationServer(http.url("/mcp")));
        // The dump is cut to 80 characters so that a failure in the 100,000-character row stays
        // readable.
        EXPECT_EQ(found == QUrl(as), d.used) << d.resource.dump().substr(0, 80);
        if (!d.used) {
            auto refused = test::failureOf<StateError>(discovery.discover(std::nullopt, http.url("/mcp")));
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->message().startsWith("OAuth protected resource metadata is for")) << refused->message().toStdString();
            // The message quotes the resource, so it has to be shortened when the server sends a
            // huge one.
            EXPECT_LT(refused->message().size(), 500);
        }
    }
}

TEST(AuthMetadataDiscoveryTest, WellKnownLocationsAndFallbacks)
{
    // The well-known segment goes between the origin and the path. Port and trailing slash
    // survive, query and fragment are dropped, and a lone "/" counts as no path.
    const struct {
        QString url;
        QString expected;
    } cases[] = {
        {"https://h.example/", "https://h.example/.well-known/oauth-protected-resource"},
        {"https://h.example", "https://h.example/.well-known/oauth-protected-resource"},
        {"https://h.example:8443/api/mcp/?q=1#f", "https://h.example:8443/.well-known/oauth-protected-resource/api/mcp/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuthMetadataDiscovery::wellKnownFor(QUrl(c.url), "oauth-protected-resource").toString(), c.expected);

    LoopbackHttpServer auth;
    AuthMetadataDiscovery discovery;
    // A configured metadata URL is the only place asked.
    auto e = test::failureOf<StateError>(discovery.discover(auth.url("/meta"), auth.url("/mcp")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "OAuth metadata discovery failed (404) at " + auth.url("/meta").toString());
    // A single request shows that the 404 was final and no well-known location was tried after it.
    EXPECT_EQ(auth.requests().size(), 1);

    // The resource names its authorisation server; one without a path is asked once.
    auth.route("GET", "/.well-known/oauth-protected-resource/mcp",
               HttpReply::json(200, toJsonBytes(Json{{"authorization_servers", Json::array({auth.url("/").toString().toStdString()})}})));
    EXPECT_TRUE(test::failureOf<StateError>(discovery.discover(std::nullopt, auth.url("/mcp"))));
    // One request from the check above, one for the resource document and one for the
    // authorisation server's root document make three. An issuer with a path would have been tried
    // at a path-specific address too.
    EXPECT_EQ(auth.requests().size(), 3);
    auth.route("GET", "/.well-known/oauth-authorization-server", HttpReply::json(200, R"({"authorization_endpoint":"https://a/x"})"));
    // The document is now found but names no token endpoint, which is a FormatError and not the
    // StateError of a document that cannot be found.
    EXPECT_TRUE(test::failureOf<FormatError>(discovery.discover(std::nullopt, auth.url("/mcp"))));
}

// A metadata address that answers with anything but the document says what it answered, in the
// interface language, instead of a parser's complaint.
TEST(AuthMetadataDiscoveryTest, AnAnswerThatIsNoMetadataSaysWhatHappened)
{
    // Kept in a variable until the test ends, because the expected texts are Chinese and the
    // messages are made in the language in force at the time.
    const auto chinese = test::chineseUntilDone();
    LoopbackHttpServer auth;
    // The redirect must be reported with its target and not followed, since the address it points
    // to is not the one configured.
    HttpReply moved = HttpReply::text(302, "<html>moved</html>", "text/html");
    moved.headers.append(std::pair<QByteArray, QByteArray>("Location", "https://elsewhere.test/meta"));
    auth.route("GET", "/moved", moved);
    auth.route("GET", "/page", HttpReply::text(200, "<html>sign in</html>", "text/html"));
    AuthMetadataDiscovery discovery;
    const struct {
        const char* path;
        QString says;
    } cases[] = {
        {"/moved", QStringLiteral("重定向到了 https://elsewhere.test/meta")},
        {"/page", QStringLiteral("不是 JSON 对象（服务器返回了 200）")},
    };
    for (const auto& c : cases) {
        // The path under test is passed as the configured metadata URL, so no other location is
        // probed and the message must name that very address.
        const std::optional<Error> error = test::failureOf<Error>(discovery.discover(auth.url(c.path), auth.url("/mcp")));
        ASSERT_TRUE(error) << c.path;
        const QString failure = error->message();
        EXPECT_TRUE(failure.contains(c.says)) << failure.toStdString();
        EXPECT_TRUE(failure.contains(auth.url(c.path).toString())) << failure.toStdString();
    }
}

} // namespace
} // namespace tallisk
