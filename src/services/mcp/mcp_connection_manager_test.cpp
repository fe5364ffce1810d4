// The connection manager against real servers: the tailored SDK server over stdio and SSE, and
// a scripted streamable-HTTP server on loopback that demands OAuth from a scripted
// authorisation server.
#include "services/mcp/mcp_connection_manager.h"

#include "feature_flags.h"
#include "platform/in_memory_secure_store.h"
#include "services/api/llm_http.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/mcp_tool_names.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/node_peer_process.h"
#include "tool.h"
#include "skills/skill_registry.h"
#include "tools/invoke_skill_tool.h"
#include "tools/mcp_auth_tool.h"
#include "tools/mcp_remote_tool.h"
#include "tools/mcp_resource_tools.h"
#include "tool_registry.h"
#include "utils/permissions/former_tool_names.h"
#include "utils/permissions/permission_engine.h"
#include "utils/async/abort_signal.h"
#include "utils/failures.h"
#include "utils/known_secret_values.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QUrlQuery>

#include <list>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;
using test::RecordedRequest;
using test::runTask;
using test::waitUntil;

// A browser: follows redirects, as one does from the consent page back to the app.
Task<void> browse(QString url)
{
    LlmHttpClient http;
    // Five requests at most, so that two addresses redirecting to each other end the walk instead
    // of looping for ever.
    for (int hop = 0; hop < 5; ++hop) {
        LlmHttpRequest req;
        // The request is built anew on each hop, because the call below moves it away and `url`
        // has changed since.
        req.url = QUrl(url);
        req.method = "GET";
        req.timeoutMs = 5000;
        const LlmHttpResponse r = co_await http.post(std::move(req));
        QString location;
        // Header names are compared without case, since HTTP treats "Location" and "location" as
        // the same field. Should the field come twice, the last one is taken.
        for (const auto& [name, value] : r.headers)
            if (name.compare("location", Qt::CaseInsensitive) == 0)
                location = QString::fromUtf8(value);
        // Anything but a 3xx with a Location ends the walk, error replies included. Nothing is
        // thrown here for a 404 or 500, so a failed visit shows only in what the test waits for
        // afterwards.
        if (r.status < 300 || r.status >= 400 || location.isEmpty())
            co_return;
        url = QUrl(url).resolved(QUrl(location)).toString(QUrl::FullyEncoded);
    }
}

struct Fixture {
    // The same store is handed to the provider, so a test that clears or reads a token here works
    // on what the manager itself uses.
    std::shared_ptr<McpOAuthTokenStore> tokens = std::make_shared<McpOAuthTokenStore>(std::make_shared<InMemorySecureStore>());
    QList<QUrl> opened;
    std::shared_ptr<McpConnectionManager> manager;
    QList<McpConnectionsSnapshot> published;
    // The browser goes to the authorisation server instead of straight back with a code.
    bool followAuthorizationUrl = false;

    explicit Fixture(QList<int> delays = {1000, 2000, 4000, 8000})
    {
        McpConnectionManager::Collaborators c;
        // The provider calls this with the authorisation address when it wants the user's consent.
        // It records the address, starts the browser and returns without waiting for it.
        c.oauth = std::make_shared<McpOAuthProvider>(tokens, [this](QUrl u) -> Task<void> {
            opened << u;
            if (followAuthorizationUrl) {
                // Detached, so that this callback can finish while the browser is still following
                // redirects. Awaiting the walk here would hold the provider up inside its own
                // request to open a page.
                spawnDetached(browse(u.toString(QUrl::FullyEncoded)), "browser");
                co_return;
            }
            // The short way skips the consent page: the return address and the state are read out
            // of the authorisation address and sent back with the fixed code "c1". The redirect
            // address is decoded because it becomes an address itself, while the state stays
            // encoded because it goes straight into another query.
            const QUrlQuery q(u);
            spawnDetached(browse(q.queryItemValue("redirect_uri", QUrl::FullyDecoded) + "?code=c1&state=" + q.queryItemValue("state", QUrl::FullyEncoded)),
                          "browser");
            co_return;
        });
        c.reconnectDelaysMs = delays;
        manager = std::make_shared<McpConnectionManager>(c);
        // Each snapshot is copied into `published` when it is delivered, so a test can check
        // states that have already passed, such as the numbered reconnect attempts, and not just
        // the one in force when it looks.
        QObject::connect(manager.get(), &McpConnectionManager::snapshots, [this](const McpConnectionsSnapshot& s) { published << s; });
    }
    ~Fixture()
    {
        // The manager may already be gone, as ManagerGoneMidConnect resets it on purpose.
        // Otherwise it is disposed to the end here, while the members its callbacks use still
        // exist.
        if (manager)
            runTask(manager->dispose());
    }

    McpConnectionStatus status(const QString& name) const
    {
        const auto* s = manager->snapshot().find(name);
        // A name the snapshot does not hold reads as disabled, so a mistyped name makes a wait for
        // connected or failed time out instead of crashing.
        return s ? s->status : McpConnectionStatus::disabled;
    }
    // Every server of the configuration connected or failed.
    bool settled(const McpServerMap& config) const
    {
        // A server that is pending, disabled or waiting for sign-in keeps this false, so a
        // configuration holding a disabled entry would never settle. An empty configuration is
        // settled at once.
        for (const QString& name : config.names())
            if (status(name) != McpConnectionStatus::connected && status(name) != McpConnectionStatus::failed)
                return false;
        return true;
    }
    // Keeps the order of the snapshot's list and any repeats. Tests that compare whole lists
    // depend on the order, and NoTwoLiveToolsShareAName depends on repeats not being dropped.
    QStringList toolNames() const
    {
        QStringList out;
        for (const auto& t : *manager->snapshot().tools)
            out << t->name();
        return out;
    }
    // Gives the first tool of that name, or null. The caller receives shared ownership, so a tool
    // it holds outlives a later list that no longer contains it.
    std::shared_ptr<AiTool> tool(const QString& name) const
    {
        for (const auto& t : *manager->snapshot().tools)
            if (t->name() == name)
                return t;
        return nullptr;
    }
};

// A stdio entry for the tailored server run under Node. `extra` goes after the "stdio" argument,
// which gives a test a different command line, and so a different wire, for what is the same
// server.
McpServerConfig tailoredStdio(QStringList extra = {})
{
    McpServerConfig c;
    c.command = QStringLiteral("node");
    c.args = QStringList{test::mcpPeerScript(QStringLiteral("tailored_server.cjs")), QStringLiteral("stdio")} + extra;
    // Node looks in NODE_PATH for packages it does not find next to the script, which lets the
    // peer script load its modules wherever it is kept.
    c.env = {{QStringLiteral("NODE_PATH"), test::npmModulePath(QString())}};
    c.scope = ConfigScope::project;
    return c;
}

// Takes two stdio servers through a changed scope, a changed command line, disabling, a crash and
// an on-demand reconnect, then adds one that cannot start. Each stage builds on the state the one
// before it left.
TEST(McpConnectionManagerTest, ReconnectsOnlyChangedServersAndStdioDeathIsNotRetried)
{
    Fixture f;
    McpServerMap servers;
    servers.put("a", tailoredStdio());
    servers.put("b", tailoredStdio());
    runTask(f.manager->updateConfig(servers));
    // updateConfig returns once the teardown is done and connecting goes on behind it, so the
    // result has to be waited for. The long limit leaves room for two Node processes to start.
    ASSERT_TRUE(waitUntil([&] { return f.status("a") == McpConnectionStatus::connected && f.status("b") == McpConnectionStatus::connected; }, 20000));
    EXPECT_TRUE(f.toolNames().contains("mcp__a__wait") && f.toolNames().contains("mcp__b__wait"));
    EXPECT_EQ(f.manager->snapshot().find("a")->serverInfo->name, "tailored");
    // The clients are kept to compare by pointer later: the same pointer means the connection was
    // left alone. Holding them also keeps a new client from being given the old one's address,
    // which would make the comparison lie.
    const auto clientA = f.manager->tryGetClient("a");
    const auto clientB = f.manager->tryGetClient("b");

    // b changes its command line; a only moves to another scope file.
    McpServerConfig movedA = tailoredStdio();
    movedA.scope = ConfigScope::local;
    servers.put("a", movedA);
    servers.put("b", tailoredStdio({QStringLiteral("again")}));
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("b") == McpConnectionStatus::connected; }, 20000));
    EXPECT_EQ(f.manager->tryGetClient("a"), clientA);
    EXPECT_NE(f.manager->tryGetClient("b"), clientB);
    // The state still shows the project scope although the map now says local. Scope does not
    // count when entries are compared, so `a` was not reconnected and keeps the entry it was
    // connected with.
    EXPECT_EQ(f.manager->snapshot().find("a")->config.scope, ConfigScope::project);

    // Disabling goes through the same call as any other change. When it returns, the client and
    // its tools must already be gone, so the checks below do not wait.
    servers.put("a", movedA.copyWith(true));
    runTask(f.manager->updateConfig(servers));
    EXPECT_EQ(f.status("a"), McpConnectionStatus::disabled);
    EXPECT_FALSE(f.manager->tryGetClient("a"));
    EXPECT_FALSE(f.toolNames().contains("mcp__a__wait"));
    EXPECT_EQ(f.manager->connectedServerNames(), QStringList{"b"});

    // A stdio server that exits stays failed with its tools listed, until a call reconnects it;
    // its status reads in the interface language.
    {
        // The language applies to this block alone. The checks further down expect English text
        // again, so the guard has to go out of scope before them.
        const auto chinese = test::chineseUntilDone();
        auto die = f.manager->tryGetClient("b")->callTool("die", Json::object(), AbortSignal(), Json::object(), {}, std::chrono::milliseconds(5000));
        // The server exits instead of answering, so the call itself fails. Which exception comes
        // is left open; the status that follows is the point.
        EXPECT_ANY_THROW(runTask(std::move(die)));
        ASSERT_TRUE(waitUntil([&] { return f.status("b") == McpConnectionStatus::failed; }));
        EXPECT_TRUE(f.manager->snapshot().find("b")->error->startsWith(QStringLiteral("连接已断开："))) << f.manager->snapshot().find("b")->error->toStdString();
    }
    // The condition is never true, so this is a plain pause of 300 ms. The configured waits lie
    // between attempts, four waits for five attempts, so a retry would have shown itself at once
    // and not after the first wait of 1000 ms.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(f.status("b"), McpConnectionStatus::failed);
    EXPECT_TRUE(f.toolNames().contains("mcp__b__wait"));
    // The failed server is brought back because someone asks for its client, not by a timer.
    // Success must also clear the old error, which is checked two lines on.
    EXPECT_TRUE(runTask(f.manager->ensureConnected("b"), 20000));
    EXPECT_EQ(f.status("b"), McpConnectionStatus::connected);
    EXPECT_FALSE(f.manager->snapshot().find("b")->error);

    McpServerConfig broken;
    broken.url = QStringLiteral("http://127.0.0.1:1/mcp"); // no "type": stdio without a command
    servers.put("c", broken);
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("c") == McpConnectionStatus::failed; }));
    EXPECT_EQ(f.manager->snapshot().find("c")->error, "The server's program could not be started\nDetails: Bad state: stdio server \"c\" missing command");
    // A name outside the configuration is an error for the caller and not a null client.
    EXPECT_TRUE(test::failureOf<StateError>(f.manager->ensureConnected("nope")));
}

// A key a server's URL carries is known from its first connect on: the server's own lines (its
// errors, a stderr that quotes the request) never show it in an export.
TEST(McpConnectionManagerTest, AKeyInTheServersUrlIsAKnownSecret)
{
    Fixture f({20});
    McpServerConfig keyed;
    keyed.type = McpTransport::http;
    keyed.url = QStringLiteral("http://127.0.0.1:1/mcp?api_key=Q7tmjuomZfhGfvIuh47&v=2");
    McpServerMap servers;
    servers.put("keyed", keyed);
    // Nothing is expected to listen at the address, so the connect fails. The key must therefore
    // be known from the attempt itself, not from a connection that succeeded.
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("keyed") == McpConnectionStatus::failed; }, 20000));
    // The line quotes the key without its address, so only a lookup by value can hide it. The
    // words around it have to stay readable.
    EXPECT_EQ(hideKnownSecretValues(QStringLiteral("rejected api_key Q7tmjuomZfhGfvIuh47")), "rejected api_key [REDACTED]");
}

TEST(McpConnectionManagerTest, DroppedRemoteServerIsRetriedThenGivenUp)
{
    // The peer is a process of its own so that killing it cuts a real connection. The manager gets
    // no orderly goodbye, only a dead stream and then refused connects.
    test::NodePeerProcess peer({test::mcpPeerScript(QStringLiteral("tailored_server.cjs")), QStringLiteral("sse")});
    const auto port = peer.announcedPort();
    ASSERT_TRUE(port);
    // Four short waits instead of the default seconds let all five attempts pass within the test.
    // The list is as long as the gaps between five attempts.
    Fixture f({20, 40, 60, 80});
    McpServerConfig sse;
    sse.type = McpTransport::sse;
    sse.url = QStringLiteral("http://127.0.0.1:%1/sse").arg(*port);
    McpServerMap servers;
    servers.put("remote", sse);
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("remote") == McpConnectionStatus::connected; }, 20000));
    ASSERT_TRUE(f.toolNames().contains("mcp__remote__wait"));

    // What was published during the first connect is dropped, so the attempts counted below come
    // from the lost connection alone.
    f.published.clear();
    QElapsedTimer clock;
    QList<qint64> startedAt; // when each attempt was first published
    // Notes the time when each attempt is first seen. With nothing recorded it looks for attempt
    // 1; once that is in, size() + 1 is 2, so a second snapshot still showing attempt 1 adds
    // nothing.
    QObject::connect(f.manager.get(), &McpConnectionManager::snapshots, [&](const McpConnectionsSnapshot& s) {
        if (const auto* st = s.find("remote"); st && st->status == McpConnectionStatus::pending && st->reconnectAttempt == startedAt.size() + 1)
            startedAt << clock.elapsed();
    });
    // The clock has to run before the peer dies, since the first attempt may be published at once
    // and elapsed() means nothing on a timer that was not started.
    clock.start();
    peer.kill();
    // The tools stay listed while attempts go on, so their disappearance is the sign that the
    // manager has given up. Waiting for the failed status alone could not tell that from a failure
    // along the way.
    ASSERT_TRUE(waitUntil([&] { return !f.toolNames().contains("mcp__remote__wait"); }, 20000));
    EXPECT_EQ(f.status("remote"), McpConnectionStatus::failed);
    EXPECT_TRUE(f.manager->snapshot().find("remote")->error.has_value());
    // Collects each attempt number once, in the order first seen. The comparison thus catches a
    // skipped attempt, a sixth one and a wrong order together.
    QList<int> attempts;
    for (const auto& s : f.published)
        if (const auto* st = s.find("remote"); st && st->status == McpConnectionStatus::pending && st->reconnectAttempt > 0 && !attempts.contains(st->reconnectAttempt))
            attempts << st->reconnectAttempt;
    EXPECT_EQ(attempts, (QList<int>{1, 2, 3, 4, 5}));
    // The waits grow as configured between attempts (a coarse timer may fire up to 5% early).
    ASSERT_EQ(startedAt.size(), 5);
    // The lower bounds are whole milliseconds: for waits of 20, 40, 60 and 80 the sum gives 18,
    // 37, 56 and 75. Taking 94 percent instead of 95 leaves room for rounding; there is no upper
    // bound, since a busy machine may be late.
    for (int i = 1; i < 5; ++i)
        EXPECT_GE(startedAt[i] - startedAt[i - 1], 20 * i * 94 / 100) << i;
    // This test replaced the default waits with short ones, so the defaults are checked apart.
    EXPECT_EQ(McpConnectionManager::Collaborators().reconnectDelaysMs, (QList<int>{1000, 2000, 4000, 8000}));
}

// A streamable-HTTP MCP server that wants "Bearer tok-1", and the authorisation server beside it.
struct ScriptedRemote {
    LoopbackHttpServer http;
    // Read again for each request, so a test can switch it after construction. It has to be off
    // before updateConfig when the server is meant to connect without sign-in.
    bool requireAuth = true;
    // The list is sent as it stands at the moment of each "tools/list". Tests replace it before
    // connecting to choose what the server offers.
    Json tools = Json::parse(R"([{"name":"echo","description":"echo","inputSchema":{"type":"object"}}])");
    // Answers a request its own way when it gives a reply.
    std::function<std::optional<HttpReply>(const Json& message)> answer;

    ScriptedRemote()
    {
        // The handler captures `this` and reads the members live, so the object must not move once
        // built. Tests that need several keep them in a std::list.
        http.route("POST", "/mcp", [this](const RecordedRequest& r) {
            // Checked before the body is parsed, so even "initialize" gets the 401, which is what
            // turns the first connect into needsAuth. The token wanted here is the one the /token
            // route below hands out.
            if (requireAuth && r.header("Authorization") != "Bearer tok-1")
                return HttpReply::text(401, "unauthorised");
            const Json msg = parseJson(r.body);
            const std::string method = msg.value("method", "");
            // A JSON-RPC message without an id is a notification and must not be answered with a
            // result, so it is acknowledged with 202 and an empty body.
            if (!msg.contains("id"))
                return HttpReply::text(202, "");
            // The hook comes after the sign-in check and the notification reply, so it sees only
            // requests that carry an id. Returning nothing falls through to the standard answers
            // below, which lets a test change one method and keep the rest.
            if (answer)
                if (std::optional<HttpReply> own = answer(msg))
                    return *own;
            Json result;
            if (method == "initialize")
                result = Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"scripted","version":"1"}})");
            else if (method == "tools/list")
                result = Json{{"tools", tools}};
            else if (method == "resources/list")
                result = Json::parse(R"({"resources":[{"uri":"mem://a","name":"A","description":"","mimeType":"text/plain"},{"uri":"mem://b"}]})");
            else if (method == "resources/read")
                result = Json{{"contents", Json::array({Json{{"uri", msg["params"]["uri"]}, {"text", "\n\n  first line\nsecond"}},
                                                        Json{{"uri", "mem://blob"}, {"blob", std::string(300, 'A')}}})}};
            else
                return HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "no"}}}}));
            // The reply repeats the request's id, since that is how a JSON-RPC client matches it
            // to the call that is waiting.
            return HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}));
        });
        // In the streamable-HTTP transport a 405 to GET says the server offers no standing event
        // stream. The client then works with the replies to its POSTs.
        http.route("GET", "/mcp", HttpReply::text(405, ""));
        // The metadata points back at this same loopback server. /authorize has no route here,
        // because the fixture's browser normally goes straight back with a code and does not visit
        // it.
        Json meta = {{"authorization_endpoint", http.url("/authorize").toString().toStdString()},
                     {"token_endpoint", http.url("/token").toString().toStdString()},
                     {"registration_endpoint", http.url("/register").toString().toStdString()}};
        http.route("GET", "/.well-known/oauth-authorization-server", HttpReply::json(200, toJsonBytes(meta)));
        // Dynamic registration gives one fixed client id, and the token route accepts whatever it
        // is sent. The details of the exchange are left to the test against the SDK's own
        // authorisation server.
        http.route("POST", "/register", HttpReply::json(201, R"({"client_id":"cid"})"));
        http.route("POST", "/token", HttpReply::json(200, R"({"access_token":"tok-1","token_type":"Bearer"})"));
    }
    McpServerConfig config() const
    {
        McpServerConfig c;
        c.type = McpTransport::http;
        c.url = http.url("/mcp").toString();
        return c;
    }
};

TEST(McpConnectionManagerTest, UnauthorisedServerOffersAuthenticateThenItsTools)
{
    ScriptedRemote remote;
    Fixture f;
    McpServerMap servers;
    servers.put("my server", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("my server") == McpConnectionStatus::needsAuth; }));
    // Until sign-in the server's own tools cannot be listed, so a single authenticate tool takes
    // their place. The space in "my server" becomes an underscore in the tool name.
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__my_server__authenticate"});
    auto auth = f.tool("mcp__my_server__authenticate");
    EXPECT_TRUE(auth->description().contains("(http at " + *remote.config().url + ")"));

    // The tool answers "started" without waiting for the user, so the connected state has to be
    // waited for separately.
    const ToolOutcome started = runTask(auth->execute(Json::object()));
    EXPECT_EQ(started.data["status"], "started");
    ASSERT_TRUE(waitUntil([&] { return f.status("my server") == McpConnectionStatus::connected; }));
    // An exact comparison, because the authenticate tool must leave when the real tools arrive.
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__my_server__echo"});
    // One sign-in opens one page. A second entry would mean the flow was started twice.
    EXPECT_EQ(f.opened.size(), 1);
    EXPECT_FALSE(f.manager->snapshot().find("my server")->error);

    // A failed authorisation puts the authenticate tool back with the reason.
    remote.http.route("POST", "/token", HttpReply::json(400, R"({"error":"invalid_grant"})"));
    // With the stored token gone, authorize() has to go through the token endpoint, which now
    // refuses. Calling it directly also hands the error to the caller, whereas the tool above only
    // reports that it started.
    runTask(f.tokens->clearToken("my server"));
    EXPECT_TRUE(test::failureOf<StateError>(f.manager->authorize("my server")));
    EXPECT_EQ(f.status("my server"), McpConnectionStatus::needsAuth);
    // The whole reason is kept in the state, so the user can see why the sign-in failed while the
    // server waits for another try.
    EXPECT_TRUE(f.manager->snapshot().find("my server")->error->startsWith("Bad state: OAuth token exchange failed (400)"));
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__my_server__authenticate"});

    // So does a protected-resource document written for another resource.
    remote.http.route("GET", "/.well-known/oauth-protected-resource/mcp",
                      HttpReply::json(200, R"({"resource":"https://other.example/mcp","authorization_servers":["https://other.example/"]})"));
    // The document just routed names another resource than the server's own address. A token
    // obtained on its word would be meant for somebody else, so the flow has to stop with an error
    // instead of going on to the named authorisation server.
    EXPECT_TRUE(test::failureOf<StateError>(f.manager->authorize("my server")));
    EXPECT_EQ(f.status("my server"), McpConnectionStatus::needsAuth);
    EXPECT_TRUE(f.manager->snapshot().find("my server")->error->startsWith("Bad state: OAuth protected resource metadata is for \"https://other.example/mcp\""))
        << f.manager->snapshot().find("my server")->error->toStdString();
}

// The SDK's own authorisation server and bearer check in front of an SDK server.
TEST(McpConnectionManagerTest, OAuthWithTheSdkAuthorisationServer)
{
    test::NodePeerProcess peer({test::mcpPeerScript(QStringLiteral("oauth_guarded_server.cjs"))});
    const auto port = peer.announcedPort();
    ASSERT_TRUE(port) << peer.output().toStdString();
    Fixture f;
    // This authorisation server issues its own codes and would not know the fixed "c1", so the
    // browser has to visit the authorisation address and follow the redirect back.
    f.followAuthorizationUrl = true;
    McpServerConfig guarded;
    guarded.type = McpTransport::http;
    guarded.url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(*port);
    McpServerMap servers;
    servers.put("guarded", guarded);
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("guarded") == McpConnectionStatus::needsAuth; }, 10000));
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__guarded__authenticate"});

    // Runs the whole round: the page is opened, the browser returns with a code, and the code is
    // exchanged for a token. The status is still waited for afterwards, and the peer's output is
    // printed if it does not come.
    runTask(f.manager->authorize("guarded"), 20000);
    ASSERT_TRUE(waitUntil([&] { return f.status("guarded") == McpConnectionStatus::connected; }, 10000)) << peer.output().toStdString();
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__guarded__whoami"});
    // A token is read by server name and address together. Its expiry and the registered client id
    // are checked too, since this server gives real ones where the scripted one gives neither an
    // expiry nor a fresh id.
    const auto token = runTask(f.tokens->readToken("guarded", *guarded.url));
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->expiresAt.has_value());
    EXPECT_TRUE(runTask(f.tokens->readClientId("guarded")).has_value());
}

// The manager goes (sign-out, quit) while a connect waits on the initialize reply; the peer then
// answers, drops the connection or never answers. The connect ends without touching the manager,
// an awaited call ends too, and the connection it opened is closed.
TEST(McpConnectionManagerTest, ManagerGoneMidConnect)
{
    // `Path` is how the connect under test begins, and `Peer` is what the server does once the
    // manager is gone. The loops try each pair, twelve runs in all.
    enum class Path { configured, reconnect, reconnectLoop, ensureConnected };
    enum class Peer { answers, dies, silent };
    const Json initResult = Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"slow","version":"1"}})");
    for (const Path path : {Path::configured, Path::reconnect, Path::reconnectLoop, Path::ensureConnected})
        for (const Peer peer : {Peer::answers, Peer::dies, Peer::silent}) {
            SCOPED_TRACE(testing::Message() << "path " << int(path) << ", peer " << int(peer));
            // A new server for each run, so its request list and gates start empty and the counts
            // below belong to this run alone.
            ScriptedRemote remote;
            remote.requireAuth = false;
            // Before the connect under test, a first one connects (or fails, for ensureConnected).
            int initializes = 0;
            // The extra condition takes only "initialize"; other messages to the same address
            // still reach the scripted server's ordinary handler.
            remote.http.route(
                "POST", "/mcp", [](const RecordedRequest& r) { return parseJson(r.body).value("method", "") == "initialize"; },
                [&](const RecordedRequest& r) {
                    HttpReply reply = HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", parseJson(r.body)["id"]}, {"result", initResult}}));
                    // The first "initialize" is let through unless the configured connect is
                    // itself under test. For `reconnect` the first gets its reply and the second
                    // is held; for `ensureConnected` the first fails with 500, so that the server
                    // is down when it is asked for.
                    if (initializes++ == 0 && path != Path::configured)
                        return path == Path::ensureConnected ? HttpReply::text(500, "not yet") : reply;
                    // The reply is held back at the "init" gate until the test releases it, which
                    // keeps the connect waiting for as long as the test needs.
                    reply.headerGate = "init";
                    if (peer == Peer::dies)
                        reply.drop = HttpReply::Drop::BeforeHeaders;
                    return reply;
                });
            Fixture f({20, 40, 60, 80});
            McpServerMap servers;
            servers.put("slow", remote.config());
            runTask(f.manager->updateConfig(servers));
            // These hold the calls that somebody awaits. They cannot be run to their end here,
            // because the gate is still closed; they are finished after the manager has gone.
            std::optional<Task<void>> reconnecting;
            std::optional<Task<std::shared_ptr<McpClient>>> ensuring;
            if (path == Path::reconnect || path == Path::reconnectLoop) {
                ASSERT_TRUE(waitUntil([&] { return f.status("slow") == McpConnectionStatus::connected; }, 20000));
            }
            if (path == Path::reconnect)
                reconnecting = f.manager->reconnect("slow");
            if (path == Path::reconnectLoop)
                runTask(f.manager->tryGetClient("slow")->close()); // the connection drops
            if (path == Path::ensureConnected) {
                // The first connect must have failed before this is asked for. Otherwise there
                // would be no second "initialize" to hold.
                ASSERT_TRUE(waitUntil([&] { return f.status("slow") == McpConnectionStatus::failed; }, 20000));
                ensuring = f.manager->ensureConnected("slow");
            }
            // Waits until the request is really being held. Destroying the manager any earlier
            // might hit the time before the connect and prove nothing about the wait in the
            // middle.
            ASSERT_TRUE(waitUntil([&] { return remote.http.waitingAt("init") == 1; }, 20000));
            // The loop overwrites its result, so the last "initialize" wins. In the paths with two
            // of them, that is the connect under test and not the finished first one.
            int connection = -1;
            for (const RecordedRequest& r : remote.http.requests())
                if (r.method == "POST" && parseJson(r.body).value("method", "") == "initialize")
                    connection = r.connection;

            // No dispose() comes first, so the destructor alone has to release the connect, just
            // as when the application drops the manager.
            f.manager.reset();
            // The connect's connection closes with the manager, whatever the peer does.
            EXPECT_TRUE(waitUntil([&] { return !remote.http.connectionOpen(connection); }, 10000));
            // The late reply, or the late drop, is let go only now that the manager no longer
            // exists. For the silent peer the gate stays shut, so the connect has to end without
            // any help from the server.
            if (peer != Peer::silent)
                remote.http.release("init");
            // reconnect() has no result to deliver, so it simply ends. ensureConnected() owes its
            // caller a client it can no longer give, so it ends with a cancellation.
            if (reconnecting) {
                EXPECT_NO_THROW(runTask(std::move(*reconnecting)));
            }
            if (ensuring) {
                EXPECT_TRUE(test::failureOf<CancelledError>(std::move(*ensuring)));
            }
            // Whatever resumes late finds nothing of the manager to run into.
            waitUntil([] { return false; }, 100);
        }
}

TEST(McpConnectionManagerTest, ResourceToolsReadConnectedServers)
{
    ScriptedRemote remote;
    remote.requireAuth = false;
    Fixture f;
    // The tools ask for the manager on each run instead of keeping one, so the same objects work
    // before and after servers are connected.
    ListMcpResourcesTool list([&] { return f.manager; });
    ReadMcpResourceTool read([&] { return f.manager; });
    // No connected server is an empty listing and not an error, as long as no server was named.
    EXPECT_EQ(runTask(list.execute(Json::object())).data, Json::parse(R"({"count":0,"resources":[]})"));

    McpServerMap servers;
    servers.put("docs", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("docs") == McpConnectionStatus::connected; }));

    const Json listed = runTask(list.execute(Json::object())).data;
    // The second resource has no name, so its URI stands in for one. The empty description of the
    // first and the missing MIME type of the second are left out rather than sent as blanks.
    EXPECT_EQ(listed, Json::parse(R"({"count":2,"resources":[{"server":"docs","uri":"mem://a","name":"A","mime_type":"text/plain"},{"server":"docs","uri":"mem://b","name":"mem://b"}]})"));
    EXPECT_EQ(ListMcpResourcesTool::cardSummary(listed), "Found 2 resources");
    // The name is trimmed before it is looked up, as the message shows. A server that is not
    // connected comes back as data with "ok" false, so the model can read the reason instead of
    // the call throwing.
    EXPECT_EQ(runTask(list.execute(Json{{"server_name", " other "}})).data,
              Json::parse(R"({"ok":false,"error":"MCP server \"other\" is not connected. Check MCP settings and retry."})"));

    const Json got = runTask(read.execute(Json{{"server_name", "  docs "}, {"uri", "mem://a"}})).data;
    EXPECT_EQ(got["server_name"], "docs");
    ASSERT_EQ(got["content"].size(), 2u);
    // The raw text keeps its leading blank lines and indentation. Trimming is left to what is made
    // for display, such as the card below.
    EXPECT_EQ(got["content"][0]["raw"]["text"], "\n\n  first line\nsecond");
    EXPECT_FALSE(toJsonText(got).contains(QString(300, 'A'))); // the blob went before normalising

    // A malformed entry costs itself: the read keeps the others and says what it left out.
    remote.answer = [](const Json& msg) -> std::optional<HttpReply> {
        if (msg.value("method", "") != "resources/read")
            return std::nullopt;
        // Entries 1 and 2 are malformed in two ways: a "type" that is a number and a "text" that
        // is an array. The entries on either side are sound, which shows that reading goes on
        // after a bad one.
        const Json contents = Json::array({Json{{"uri", "mem://m"}, {"text", "kept one"}}, Json{{"uri", "mem://m"}, {"type", 7}, {"text", "x"}},
                                           Json{{"uri", "mem://m"}, {"type", "text"}, {"text", Json::array()}},
                                           Json{{"uri", "mem://m"}, {"text", "kept two"}}});
        return HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"contents", contents}}}}));
    };
    const Json mixed = runTask(read.execute(Json{{"server_name", "docs"}, {"uri", "mem://m"}})).data;
    // Still four blocks: each bad entry is replaced by a note at its own position, so the good
    // ones stay at 0 and 3.
    ASSERT_EQ(mixed["content"].size(), 4u) << mixed.dump();
    EXPECT_EQ(mixed["content"][0]["raw"]["text"], "kept one");
    EXPECT_EQ(mixed["content"][3]["raw"]["text"], "kept two");
    for (int i : {1, 2})
        EXPECT_TRUE(QString::fromStdString(mixed["content"][i].value("text", "")).startsWith("[a content block of docs at mem://m was left out: "))
            << mixed["content"][i].dump();
    EXPECT_TRUE(QString::fromStdString(mixed["summary"].get<std::string>()).contains("was left out")) << mixed["summary"].dump();
    // Puts the server back on its standard answers, so that nothing below meets the malformed
    // contents.
    remote.answer = nullptr;
    // The card shows the block count and the first line of the summary that is not blank. That
    // line keeps its own two spaces, hence three after the dash. An empty summary drops the dash,
    // and no blocks at all give the fixed text.
    const struct {
        Json data;
        QString summary;
    } cards[] = {
        {Json{{"content", Json::array({1, 2})}, {"summary", "\n  \n  first\nsecond"}}, "Read 2 block(s) —   first"},
        {Json{{"content", Json::array({1})}, {"summary", ""}}, "Read 1 block(s)"},
        {Json{{"content", Json::array()}}, "(No content)"},
    };
    for (const auto& c : cards)
        EXPECT_EQ(ReadMcpResourceTool::cardSummary(c.data), c.summary);

    // server_name is checked before uri, so empty input reports only the first. A uri of spaces
    // counts as missing.
    const struct {
        Json input;
        QString error;
    } bad[] = {{Json::object(), "server_name is required"}, {Json{{"server_name", "docs"}, {"uri", "  "}}, "uri is required"}};
    for (const auto& c : bad) {
        // Caught by hand because the message is compared as well as the type. If nothing is
        // thrown, ADD_FAILURE reports the input that was wrongly accepted.
        try {
            runTask(read.execute(c.input));
            ADD_FAILURE() << c.input.dump();
        } catch (const ToolArgumentError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// Invisible and direction characters are cleaned for showing and for the model's names, but a
// call names the tool, prompt or resource as the server listed it, and a schema keeps its keys.
TEST(McpConnectionManagerTest, CallsNameWhatTheServerListed)
{
    ScriptedRemote remote;
    remote.requireAuth = false;
    // The escapes sit in a raw string, so the JSON parser and not the compiler turns them into
    // characters. Cleaned, the first name reads "xy", the second is empty, and the third was "xy"
    // from the start. The two property names would also read alike once cleaned.
    remote.tools = Json::parse(R"([
        {"name": "x\u202ey", "inputSchema": {"type": "object", "properties": {"a\u200db": {"type": "string"}, "ab": {"type": "number"}}}},
        {"name": "\u200b\u2066", "inputSchema": {"type": "object"}},
        {"name": "xy", "inputSchema": {"type": "object"}}])");
    QList<Json> received;
    remote.answer = [&](const Json& msg) -> std::optional<HttpReply> {
        const std::string method = msg.value("method", "");
        // Recorded before the method is looked at, so requests answered by the standard handler
        // are kept as well. The test filters them at the end.
        received << msg;
        Json result;
        if (method == "tools/call")
            result = {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}};
        else if (method == "resources/list")
            result = {{"resources", Json::array({Json{{"uri", "mem://a\u200Bb"}, {"name", "A"}}})}};
        else if (method == "resources/read")
            result = {{"contents", Json::array({Json{{"uri", msg["params"]["uri"]}, {"text", "t"}}})}};
        else
            return std::nullopt;
        return HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}));
    };
    Fixture f;
    McpServerMap servers;
    servers.put("srv", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("srv") == McpConnectionStatus::connected; }));
    // The empty name is refused; the later "xy" would take the cleaned one's name and is refused too.
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__srv__xy"});
    const std::shared_ptr<AiTool> tool = f.tool("mcp__srv__xy");
    ASSERT_TRUE(tool);
    // Two properties prove the schema keys were left alone. Cleaning them would turn both into
    // "ab" and silently lose one.
    EXPECT_EQ(tool->parametersSchema()["properties"].size(), 2u) << tool->parametersSchema().dump();
    runTask(tool->execute(Json::object()));

    ListMcpResourcesTool list([&] { return f.manager; });
    ReadMcpResourceTool read([&] { return f.manager; });
    const Json listed = runTask(list.execute(Json::object())).data;
    // The model is shown the cleaned address and will send that back. The read that follows uses
    // it on purpose, to see that the listed original goes out instead.
    ASSERT_EQ(listed["resources"][0]["uri"], "mem://ab") << listed.dump();
    runTask(read.execute(Json{{"server_name", "srv"}, {"uri", "mem://ab"}}));

    // Picks out what went over the wire, in order: the tool call first, then the read. Both must
    // carry the invisible characters, since the server knows its tool and resource by those exact
    // names.
    QStringList sent;
    for (const Json& m : received) {
        if (m.value("method", "") == "tools/call")
            sent << QString::fromStdString(m["params"]["name"].get<std::string>());
        if (m.value("method", "") == "resources/read")
            sent << QString::fromStdString(m["params"]["uri"].get<std::string>());
    }
    EXPECT_EQ(sent, (QStringList{QStringLiteral("x\u202Ey"), QStringLiteral("mem://a\u200Bb")}));
}

// A tools list that lands after a newer one, or after its server was removed, installs nothing.
TEST(McpConnectionManagerTest, OnlyTheNewestToolsListOfALiveServerIsInstalled)
{
    ScriptedRemote remote;
    remote.requireAuth = false;
    int lists = 0;
    // Each list holds "echo", so the tool can be called whichever list is in force, and a second
    // tool whose name tells which reply was installed. A gate holds the reply back until it is
    // released.
    const auto toolsReply = [](const Json& id, const char* name, QString gate = {}) {
        const Json tools = Json::array({Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                                        Json{{"name", name}, {"inputSchema", {{"type", "object"}}}}});
        HttpReply r = HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", tools}}}}));
        r.headerGate = std::move(gate);
        return r;
    };
    remote.answer = [&](const Json& msg) -> std::optional<HttpReply> {
        const std::string method = msg.value("method", "");
        if (method == "tools/call") {
            // Each call says the list changed before it answers.
            const Json changed = {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}};
            // Both messages travel in the one event stream, the notice ahead of the result, so the
            // client has been told of the change by the time the call returns.
            const Json done = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}}};
            return test::sseReply({{toJsonBytes(changed)}, {toJsonBytes(done)}});
        }
        if (method != "tools/list")
            return std::nullopt;
        // The first list belongs to the connect. The second is held while more changes arrive, the
        // third is the single follow-up, and any later one is held under "gone" until its server
        // has been removed.
        switch (++lists) {
        case 1: return toolsReply(msg["id"], "first");
        case 2: return toolsReply(msg["id"], "stale", "stale");
        case 3: return toolsReply(msg["id"], "fresh");
        default: return toolsReply(msg["id"], "gone", "gone");
        }
    };
    Fixture f;
    McpServerMap servers;
    servers.put("docs", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.toolNames().contains("mcp__docs__first"); }));
    // The ASSERT leaves only this lambda, not the test. Fetching the client anew on each call
    // means a lost connection shows up here instead of being hidden by an old pointer.
    const auto echo = [&] {
        const std::shared_ptr<McpClient> client = f.manager->tryGetClient("docs");
        ASSERT_TRUE(client);
        runTask(client->callTool("echo", Json::object(), AbortSignal(), Json::object(), {}, std::chrono::seconds(30)));
    };

    // Changes told while a refresh runs ask for one more, however many, and it asks after it.
    echo();
    ASSERT_TRUE(waitUntil([&] { return remote.http.waitingAt("stale") == 1; }));
    echo();
    echo();
    // A fixed pause gives a wrongly started third request time to arrive. The counter must still
    // stand at 2, as the running refresh has not finished.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(lists, 2);
    remote.http.release("stale");
    ASSERT_TRUE(waitUntil([&] { return f.toolNames().contains("mcp__docs__fresh"); }));
    EXPECT_FALSE(f.toolNames().contains("mcp__docs__stale"));
    // Two notices came during the held refresh, and yet one more list was fetched: 2 became 3, not
    // 4.
    EXPECT_EQ(lists, 3);
    echo();
    ASSERT_TRUE(waitUntil([&] { return remote.http.waitingAt("gone") == 1; }));
    // The list in force stays in place while a refresh waits, so a slow server does not lose its
    // tools in the meantime.
    EXPECT_TRUE(f.toolNames().contains("mcp__docs__fresh"));

    runTask(f.manager->updateConfig(McpServerMap()));
    // Checked without waiting, because updateConfig returns only after the removed server is torn
    // down.
    ASSERT_TRUE(f.toolNames().isEmpty());
    remote.http.release("gone");
    McpServerMap other;
    // Bringing up another server makes the manager build its combined list again. Had the late
    // reply been stored for the removed server, its tools would show up in that list.
    other.put("other", tailoredStdio());
    runTask(f.manager->updateConfig(other));
    ASSERT_TRUE(waitUntil([&] { return f.settled(other); }, 30000));
    for (const QString& name : f.toolNames())
        EXPECT_FALSE(name.startsWith("mcp__docs__")) << name.toStdString();
}

// Whatever tool reaches a server, its rules judge the call: a resource tool takes the server
// from the model, a deny of the server stands in every mode, and its ask is never waved
// through by auto mode's list of harmless tools.
TEST(McpConnectionManagerTest, EveryToolThatReachesAServerIsJudgedByItsRules)
{
    ScriptedRemote remote;
    remote.requireAuth = false;
    Fixture f;
    McpServerMap servers;
    servers.put("docs", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("docs") == McpConnectionStatus::connected; }));

    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<ListMcpResourcesTool>([&] { return f.manager; }));
    registry->registerTool(std::make_shared<ReadMcpResourceTool>([&] { return f.manager; }));
    // Built by hand because a connected server no longer offers its authenticate tool, though its
    // rules must hold for that one too. The skill registry is empty, which does no harm: calls are
    // only judged here and not run.
    registry->registerTool(std::make_shared<McpAuthTool>("docs", McpTransport::http, remote.config().url, [] { return Task<void>(); }));
    registry->registerTool(std::make_shared<InvokeSkillTool>(std::make_shared<SkillRegistry>(), InvokeSkillToolCallbacks{}));
    ASSERT_TRUE(f.tool("mcp__docs__echo"));
    registry->registerTool(f.tool("mcp__docs__echo"));
    const PermissionEngine engine(registry);
    const struct {
        const char* tool;
        const char* args;
    } calls[] = {
        {"list_mcp_resources", R"({"server_name":" docs "})"},
        {"list_mcp_resources", "{}"}, // every connected server
        {"read_mcp_resource", R"({"server_name":"docs","uri":"file:///etc/passwd"})"},
        {"mcp__docs__authenticate", "{}"},
        {"mcp__docs__echo", "{}"},
        {"Skill", R"({"skill":"mcp__docs__brief"})"}, // a prompt of the server as a skill
    };
    // Each decision starts from a fresh context, and `set` writes its one rule into the user's
    // set, so no rule or mode carries over from the call before.
    const auto decide = [&](PermissionMode mode, const auto& call, auto set) {
        QvPermissionContext x;
        x.mode = mode;
        x.isBypassPermissionsModeAvailable = true;
        set(x.rules.user);
        return runTask(engine.decide(x, QString::fromUtf8(call.args), QString::fromUtf8(call.tool))).decision;
    };
    const PermissionMode modes[] = {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::bypassPermissions,
                                    PermissionMode::plan,        PermissionMode::dontAsk,     PermissionMode::autoMode};
    // Two ways to write the server, six modes and six calls make 72 combinations, each judged once
    // under a deny and once under an ask.
    for (const char* form : {"mcp__docs", "mcp__docs__*"})
        for (PermissionMode mode : modes)
            for (const auto& call : calls) {
                const std::string where = std::string(form) + " " + call.tool + call.args + " mode " + std::to_string(int(mode));
                const PermissionDecision denied = decide(mode, call, [&](PermissionRuleSet& r) { r.deny = {PermissionRule{form, std::nullopt}}; });
                EXPECT_TRUE(std::holds_alternative<PermissionDeny>(denied)) << where;
                // Auto mode without a classifier: no fast path answers the user's ask for them.
                const PermissionDecision asked = decide(mode, call, [&](PermissionRuleSet& r) { r.ask = {PermissionRule{form, std::nullopt}}; });
                // Asserts that the call is not allowed rather than that it is asked, so a mode
                // that turns an ask into a refusal passes as well.
                EXPECT_FALSE(std::holds_alternative<PermissionAllow>(asked)) << where;
            }
    // Another server's deny leaves the resource reads alone.
    for (const char* form : {"mcp__doc", "mcp__other", "mcp__docs__echo"})
        for (const auto& call : calls)
            if (QString::fromUtf8(call.tool).endsWith("_resource") || QString::fromUtf8(call.tool).endsWith("_resources"))
                EXPECT_TRUE(std::holds_alternative<PermissionAllow>(decide(PermissionMode::defaultMode, call, [&](PermissionRuleSet& r) {
                    // "mcp__doc" is the beginning of "mcp__docs" as text but names another server,
                    // so plain prefix matching would fail here. "mcp__docs__echo" names a single
                    // tool and so does not cover reading resources.
                    r.deny = {PermissionRule{form, std::nullopt}};
                }))) << form << " " << call.tool << call.args;
}

// A listing across every server runs over the servers it was judged on: one that connects while
// the user is being asked (and that the rules were never asked about) is not listed.
TEST(McpConnectionManagerTest, AListingRunsOverTheServersItWasJudgedOn)
{
    ScriptedRemote first, late;
    first.requireAuth = late.requireAuth = false;
    Fixture f;
    McpServerMap servers;
    servers.put("docs", first.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("docs") == McpConnectionStatus::connected; }));
    auto registry = std::make_shared<ToolRegistry>();
    auto list = std::make_shared<ListMcpResourcesTool>([&] { return f.manager; });
    registry->registerTool(list);
    const PermissionEngine engine(registry);
    QvPermissionContext x;
    // The rule names a server that is not configured yet. It cannot affect the first decision,
    // which is what makes the later arrival matter.
    x.rules.user.deny = {PermissionRule{"mcp__late", std::nullopt}};
    PermissionDecideOptions judged;
    // The id links a decision to the run that follows it. The tool is run below under the same id
    // and has to find the servers it was judged on.
    judged.toolUseId = QStringLiteral("call-1");
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(runTask(engine.decide(x, "{}", "list_mcp_resources", judged)).decision));

    servers.put("late", late.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("late") == McpConnectionStatus::connected; }));
    // Runs the listing as the given call. The scope makes the id visible to the tool while it
    // executes, and the set gives the servers that appeared in the result.
    const auto listedServers = [&](const QString& callId) {
        ToolCallValues values;
        values.toolUseId = callId;
        ToolCallScope scope(values);
        QSet<QString> out;
        const Json data = runTask(list->execute(Json::object())).data;
        EXPECT_TRUE(data.contains("resources")) << data.dump();
        for (const Json& r : data.value("resources", Json::array()))
            out << QString::fromStdString(r["server"].get<std::string>());
        return out;
    };
    // "late" is connected by now, but this call was allowed when only "docs" was there. Listing
    // both would reach a server whose deny was never weighed.
    EXPECT_EQ(listedServers("call-1"), QSet<QString>{"docs"});
    // Judged now, the late server's deny answers for it.
    PermissionDecideOptions again;
    again.toolUseId = QStringLiteral("call-2");
    // The same arguments under a new id are judged on the present servers. A listing without a
    // server name covers "late" too, so one denied server refuses the whole call.
    EXPECT_TRUE(std::holds_alternative<PermissionDeny>(runTask(engine.decide(x, "{}", "list_mcp_resources", again)).decision));
    // The call is over, so the tool is told to let go of it. The next check uses an id that was
    // never judged: the tool has no list to keep to, and execute() does not weigh rules itself, so
    // both servers appear.
    list->finishToolCall("call-1");
    EXPECT_EQ(listedServers("call-3"), (QSet<QString>{"docs", "late"})) << "a call no permission step saw lists what is connected";
}

// A tool's schema goes into every request: one over its budget (large or deep) is refused, and
// a server's tools stop where together they would pass the request budget.
TEST(McpConnectionManagerTest, ToolSchemasAreOfferedWithinBudget)
{
    const auto tool = [](const std::string& name, Json schema) { return Json{{"name", name}, {"inputSchema", std::move(schema)}}; };
    // A valid schema with one string property whose description is `bytes` characters long. The
    // serialised schema is a little larger than that because of the JSON around it.
    const auto described = [](size_t bytes) {
        return Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}, {"description", std::string(bytes, 'd')}}}}}};
    };
    // Each round wraps the schema in another object under "x", forty times over. The result is
    // small in bytes, so it can only be refused for its depth.
    Json deep = Json::object();
    for (int i = 0; i < 40; ++i)
        deep = Json{{"type", "object"}, {"properties", {{"x", deep}}}};
    ScriptedRemote remote;
    remote.requireAuth = false;
    // The two unacceptable tools come first, to show that refusing them does not stop the ones
    // behind. Twelve more follow with 50,000 characters of description each, 600,000 together.
    remote.tools = Json::array({tool("big", described(200000)), tool("deep", deep), tool("ok", described(10))});
    for (int i = 0; i < 12; ++i)
        remote.tools.push_back(tool("t" + std::to_string(i), described(50000)));
    Fixture f;
    McpServerMap servers;
    servers.put("srv", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("srv") == McpConnectionStatus::connected; }));
    const QStringList names = f.toolNames();
    EXPECT_FALSE(names.contains("mcp__srv__big"));
    EXPECT_FALSE(names.contains("mcp__srv__deep"));
    EXPECT_TRUE(names.contains("mcp__srv__ok"));
    // The first of the large tools is in and the last is out, so the list was cut somewhere
    // between them. Just where is left open, since it depends on the size of everything around the
    // descriptions.
    EXPECT_TRUE(names.contains("mcp__srv__t0"));
    EXPECT_FALSE(names.contains("mcp__srv__t11"));
    // Measures the tools in the form sent to the model and not the server's own schemas. The sum
    // must stay within 600 * 1024 = 614,400 bytes.
    qsizetype offered = 0;
    for (const auto& t : *f.manager->snapshot().tools)
        offered += toJsonBytes(t->toOpenAiSchema()).size();
    EXPECT_LE(offered, 600 * 1024);
}

// Each kind of failed connect reads as one sentence of the interface language; what the
// transport or the server said follows only as the detail.
TEST(McpConnectionManagerTest, ConnectFailuresReadInTheInterfaceLanguage)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    // One server fails all three remote transports with the same 500. Differences between the
    // sentences below thus come from the transport and not from the reply.
    LoopbackHttpServer failing;
    failing.route("POST", "/mcp", HttpReply::text(500, "down"));
    failing.route("GET", "/sse", HttpReply::text(500, "down"));
    failing.route("GET", "/ws", HttpReply::text(500, "down"));
    McpServerMap servers;
    McpServerConfig spawn;
    spawn.command = QStringLiteral("/nonexistent/prog");
    servers.put("spawn", spawn);
    const auto remote = [&](McpTransport type, const char* path) {
        McpServerConfig c;
        c.type = type;
        c.url = failing.url(path).toString();
        if (type == McpTransport::ws)
            c.url->replace(0, 4, QStringLiteral("ws"));
        return c;
    };
    servers.put("http", remote(McpTransport::http, "/mcp"));
    servers.put("sse", remote(McpTransport::sse, "/sse"));
    servers.put("ws", remote(McpTransport::ws, "/ws"));
    Fixture f;
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.settled(servers); }, 30000));
    const struct {
        const char* server;
        QString sentence;
    } cases[] = {
        {"spawn", QString::fromUtf8("无法启动服务器程序\n详情：")},
        {"http", QString::fromUtf8("服务器返回了 HTTP 状态 500\n详情：")},
        {"sse", QString::fromUtf8("无法打开服务器的事件流\n详情：")},
        {"ws", QString::fromUtf8("与服务器的 WebSocket 握手失败\n详情：")},
    };
    // Only the beginning is compared, up to the label that introduces the detail. What follows
    // comes from the system or the server and may differ between platforms.
    for (const auto& c : cases) {
        const McpConnectionState* s = f.manager->snapshot().find(QString::fromUtf8(c.server));
        ASSERT_TRUE(s) << c.server;
        EXPECT_EQ(s->status, McpConnectionStatus::failed) << c.server;
        EXPECT_TRUE(s->error.value_or(QString()).startsWith(c.sentence)) << c.server << ": " << s->error.value_or(QString()).toStdString();
    }
}

// A session that fails once connected reads in the interface language too, with what the server
// said only as the detail.
TEST(McpConnectionManagerTest, SessionFailuresReadInTheInterfaceLanguage)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    ScriptedRemote remote;
    remote.requireAuth = false;
    // Only tool calls fail, so the connect and the tools list succeed first. The failure then
    // belongs to a session that was already working.
    remote.answer = [](const Json& m) -> std::optional<HttpReply> {
        if (m.value("method", "") == "tools/call")
            return HttpReply::json(200, toJsonBytes(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32001}, {"message", "Session expired"}}}}));
        return std::nullopt;
    };
    Fixture f({20});
    McpServerMap servers;
    servers.put("srv", remote.config());
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("srv") == McpConnectionStatus::connected; }));
    EXPECT_ANY_THROW(runTask(f.tool("mcp__srv__echo")->execute(Json::object())));
    // The error does not stay with the one call: it marks the whole server as failed, and the
    // state carries the text a user would see.
    ASSERT_TRUE(waitUntil([&] { return f.status("srv") == McpConnectionStatus::failed; }));
    const QString shown = f.manager->snapshot().find("srv")->error.value_or(QString());
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8("与服务器的会话已失败\n详情："))) << shown.toStdString();
}

// A renamed server's tools still answer to the deny and ask rules the user wrote for their old
// names, in every mode; an allow for the old name grants nothing, since that name may now be
// another server's too.
TEST(McpConnectionManagerTest, RulesForARenamedServersOldToolNamesStillDenyAndAsk)
{
    ScriptedRemote remote;
    remote.requireAuth = false;
    Fixture f;
    McpServerConfig renamed = remote.config();
    // The former name lacks the "@mkt" part. Tidied, old and new give "plugin_tools_db" and
    // "plugin_tools_mkt_db", so a rule written for one does not match the other by text.
    renamed.formerNames = {"plugin:tools:db"};
    ScriptedRemote locked; // offers only its authenticate tool
    McpServerConfig renamedLocked = locked.config();
    renamedLocked.formerNames = {"plugin:web:api"};
    McpServerMap servers;
    servers.put("plugin:tools@mkt:db", renamed);
    servers.put("plugin:web@mkt:api", renamedLocked);
    runTask(f.manager->updateConfig(servers));
    ASSERT_TRUE(waitUntil([&] { return f.status("plugin:tools@mkt:db") == McpConnectionStatus::connected; }));
    ASSERT_TRUE(waitUntil([&] { return f.status("plugin:web@mkt:api") == McpConnectionStatus::needsAuth; }));
    const QString called = "mcp__plugin_tools_mkt_db__echo";
    ASSERT_TRUE(f.tool(called)) << f.toolNames().join(", ").toStdString();
    // Permission checks learn of old names through this interface, so the tool has to implement
    // it. The old server name is expanded to a full tool name, ready to compare with a rule.
    const auto* former = dynamic_cast<const FormerToolNames*>(f.tool(called).get());
    ASSERT_TRUE(former);
    EXPECT_EQ(former->formerNames(), QStringList{"mcp__plugin_tools_db__echo"});
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(f.tool(called));
    registry->registerTool(std::make_shared<ListMcpResourcesTool>([&] { return f.manager; }));
    registry->registerTool(std::make_shared<ReadMcpResourceTool>([&] { return f.manager; }));
    ASSERT_TRUE(f.tool("mcp__plugin_web_mkt_api__authenticate"));
    registry->registerTool(f.tool("mcp__plugin_web_mkt_api__authenticate"));
    const PermissionEngine engine(registry);
    // Bypass mode as a desktop build with it released runs.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    // Puts one rule into the chosen list and names the outcome with the same words as the
    // behaviours, so that expectation and rule can be compared directly.
    const auto decide = [&](PermissionMode mode, const std::string& rule, const std::string& behavior, const QString& tool,
                            const QString& args) -> std::string {
        QvPermissionContext x;
        x.mode = mode;
        x.isBypassPermissionsModeAvailable = true;
        // A reference into the context, so the assignment below fills the list that the engine
        // will read. A copy would leave the context without any rule.
        auto& list = behavior == "deny" ? x.rules.user.deny : behavior == "ask" ? x.rules.user.ask : x.rules.user.allow;
        list = {PermissionRule{rule, std::nullopt}};
        const PermissionDecision d = runTask(engine.decide(x, args, tool)).decision;
        return std::holds_alternative<PermissionDeny>(d) ? "deny" : isPermissionAsk(d) ? "ask" : "allow";
    };
    // The tools that take the server from the model reach it under its former name too.
    const std::pair<QString, QString> reaching[] = {
        {"list_mcp_resources", R"({"server_name":"plugin:tools@mkt:db"})"},
        {"list_mcp_resources", "{}"},
        {"read_mcp_resource", R"({"server_name":"plugin:tools@mkt:db","uri":"mem://a"})"},
    };
    // Old and new name, three ways to write the rule and two modes: twelve rounds.
    for (const std::string server : {"mcp__plugin_tools_db", "mcp__plugin_tools_mkt_db"})
        for (const std::string& rule : {server, server + "__*", server + "__echo"})
            for (PermissionMode mode : {PermissionMode::defaultMode, PermissionMode::bypassPermissions}) {
                const bool old = server == "mcp__plugin_tools_db";
                const std::string where = rule + " mode " + std::to_string(int(mode));
                EXPECT_EQ(decide(mode, rule, "deny", called, "{}"), "deny") << where;
                EXPECT_EQ(decide(mode, rule, "ask", called, "{}"), "ask") << where;
                // An allow under the old name must not count, so default mode still asks. Bypass
                // mode allows the call without any rule, which is why "ask" is expected only for
                // the old name in default mode.
                EXPECT_EQ(decide(mode, rule, "allow", called, "{}"), old && mode == PermissionMode::defaultMode ? "ask" : "allow") << where;
                // A rule that ends in "__echo" names that one tool. It says nothing about signing
                // in or resources, so the remaining checks apply only to rules for the whole
                // server.
                if (rule.ends_with("__echo"))
                    continue;
                // The same form of rule is carried over to the other server by keeping what
                // follows the server name: "mcp__plugin_tools_db__*" becomes
                // "mcp__plugin_web_api__*".
                const std::string web = old ? "mcp__plugin_web_api" : "mcp__plugin_web_mkt_api";
                for (const char* behavior : {"deny", "ask"})
                    EXPECT_EQ(decide(mode, web + rule.substr(server.size()), behavior, "mcp__plugin_web_mkt_api__authenticate", "{}"), behavior)
                        << where << " authenticate";
                // These tools get the server as an argument, or cover every connected one, so
                // their own names do not mention it. The rule must reach them through the server,
                // under its old name as well.
                for (const auto& [tool, args] : reaching) {
                    EXPECT_EQ(decide(mode, rule, "deny", tool, args), "deny") << where << " " << tool.toStdString() << args.toStdString();
                    EXPECT_EQ(decide(mode, rule, "ask", tool, args), "ask") << where << " " << tool.toStdString() << args.toStdString();
                }
            }
}

// Names that tidy to one model-facing name: with all of them live, each name is one tool's,
// so that no call or rule meant for one reaches another.
TEST(McpConnectionManagerTest, NoTwoLiveToolsShareAName)
{
    const struct {
        const char* server;
        QStringList tools;
    } servers[] = {
        {"my server", {"echo", "a.b", "a_b"}},
        // "a__b" with a tool "c" would read as "a" with "b__c": it never starts (below).
        {"a", {"b__c"}},
        {"\xE6\x96\x87\xE4\xBB\xB6", {"echo"}},
        {"\xE6\x96\x87\xE6\xA1\xA3", {"echo"}},
    };
    // A std::list keeps its elements in place as it grows. The servers' handlers hold their own
    // address, so a container that moves them would break the earlier ones.
    std::list<ScriptedRemote> remotes;
    McpServerMap config;
    QSet<QString> distinct;
    for (const auto& s : servers) {
        ScriptedRemote& r = remotes.emplace_back();
        r.requireAuth = false;
        r.tools = Json::array();
        for (const QString& t : s.tools) {
            r.tools.push_back(Json{{"name", t.toStdString()}, {"inputSchema", {{"type", "object"}}}});
            // The expected names come from the same function that names tools, so the set states
            // what must be offered without spelling out how two alike names, such as "a.b" and
            // "a_b", are told apart.
            distinct.insert(buildMcpToolName(QString::fromUtf8(s.server), t));
        }
        config.put(QString::fromUtf8(s.server), r.config());
    }
    Fixture f;
    runTask(f.manager->updateConfig(config));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& s : servers)
            if (f.status(QString::fromUtf8(s.server)) != McpConnectionStatus::connected)
                return false;
        return true;
    }));
    const QStringList names = f.toolNames();
    // The first check finds repeats, since a set drops them and would be shorter than the list.
    // The second finds a tool that is missing or was not expected. Neither would do alone.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size()) << names.join(", ").toStdString();
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()), distinct);
    // A server named in Chinese keeps a name its own rules can name.
    EXPECT_TRUE(names.contains("mcp__u6587u4ef6__echo"));
    // These two servers share their first character and differ in the second, 4ef6 against 6863.
    // Writing each character as "u" and its code keeps them apart, where replacing it with an
    // underscore would make them one.
    EXPECT_TRUE(names.contains("mcp__u6587u6863__echo"));
}

// Servers whose names tidy to one would share tool names and every rule written for that name:
// the first in the configuration holds it, each later one is refused naming both, whichever came
// up first and however it is asked to connect; once the holder goes, the next one starts.
// Servers of these names, each with one "echo" tool and no sign-in.
McpServerMap echoServers(std::list<ScriptedRemote>& remotes, std::initializer_list<const char*> names)
{
    // The returned entries hold addresses of the servers in `remotes`, so the caller declares that
    // list before its fixture: the manager is then gone before the servers are. The order of the
    // names is kept by the map and decides who holds a shared one.
    McpServerMap config;
    for (const char* name : names) {
        ScriptedRemote& r = remotes.emplace_back();
        r.requireAuth = false;
        r.tools = Json::array({Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}});
        config.put(QString::fromUtf8(name), r.config());
    }
    return config;
}

// "mcp__<server>__<tool>" cannot tell "my" + "db__query" from "my__db" + "query", and a rule
// for "mcp__my__db" is refused as naming a tool: such a server never starts, from whatever file
// it comes, so no tool exists that its rules could not reach.
TEST(McpConnectionManagerTest, ServersWhoseNamesNoRuleCanTellApartNeverStart)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    std::list<ScriptedRemote> remotes;
    // Three ways to be refused: a double underscore in the name, an underscore at its end, and two
    // spaces that only become a double underscore when tidied. "my" is sound and shows that the
    // others do not hold it back.
    const McpServerMap config = echoServers(remotes, {"my", "my__db", "db_", "two  spaces"});
    Fixture f;
    runTask(f.manager->updateConfig(config));
    ASSERT_TRUE(waitUntil([&] { return f.settled(config); }));
    EXPECT_EQ(f.manager->connectedServerNames(), QStringList{"my"});
    EXPECT_EQ(f.toolNames(), QStringList{"mcp__my__echo"});
    const struct {
        const char* name;
        const char* tidied;
    } refused[] = {{"my__db", "my__db"}, {"db_", "db_"}, {"two  spaces", "two__spaces"}};
    // A refused server is not left out quietly: it stays in the snapshot as failed, with a text
    // giving both the name as written and the name it would get.
    for (const auto& r : refused) {
        const McpConnectionState* s = f.manager->snapshot().find(QString::fromUtf8(r.name));
        ASSERT_TRUE(s) << r.name;
        EXPECT_EQ(s->status, McpConnectionStatus::failed) << r.name;
        EXPECT_TRUE(s->error.value_or(QString()).startsWith(QStringLiteral("未启动：“%1”在工具名称和权限规则中会写作“%2”").arg(QString::fromUtf8(r.name), QString::fromUtf8(r.tidied))))
            << s->error.value_or(QString()).toStdString();
    }
}

TEST(McpConnectionManagerTest, ServersWhoseNamesTidyToOneAreNeverBothLive)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    std::list<ScriptedRemote> remotes;
    // Two groups: the first three names all tidy to "my_server" and the last two to "a_b". One
    // server of each group may run.
    McpServerMap config = echoServers(remotes, {"my server", "my.server", "my_server", "a.b", "a_b"});
    Fixture f;
    runTask(f.manager->updateConfig(config));
    const auto settled = [&] { return f.settled(config); };
    ASSERT_TRUE(waitUntil(settled));
    // Maps each live tool name to the server that really answers for it. The names alone could not
    // show this, since each server of a group would offer the same one.
    const auto holders = [&] {
        QMap<QString, QString> out;
        for (const QString& tool : f.toolNames())
            if (const auto* remote = dynamic_cast<const McpRemoteTool*>(f.tool(tool).get()))
                out.insert(tool, remote->serverName());
        return out;
    };
    const QMap<QString, QString> held{{"mcp__a_b__echo", "a.b"}, {"mcp__my_server__echo", "my server"}};
    EXPECT_EQ(holders(), held);
    QStringList live = f.manager->connectedServerNames();
    // Sorted because servers connect side by side, and which comes up first is not fixed. Who is
    // allowed to run does not depend on that.
    live.sort();
    EXPECT_EQ(live, (QStringList{"a.b", "my server"}));
    const struct {
        const char* refused;
        const char* holder;
        const char* tidied;
    } refusals[] = {{"my.server", "my server", "my_server"}, {"my_server", "my server", "my_server"}, {"a_b", "a.b", "a_b"}};
    for (const auto& r : refusals) {
        const McpConnectionState* s = f.manager->snapshot().find(QString::fromUtf8(r.refused));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->status, McpConnectionStatus::failed);
        EXPECT_EQ(s->error, QStringLiteral("未启动：“%1”与“%2”在工具名和权限规则中是同一个名字（“%3”）。请重命名其中一个。")
                                .arg(QString::fromUtf8(r.refused), QString::fromUtf8(r.holder), QString::fromUtf8(r.tidied)));
    }

    // Asking for a refused server directly must not get round the refusal. reconnect() returns and
    // leaves it failed, while ensureConnected() throws because it has no client to give.
    runTask(f.manager->reconnect("my_server"));
    EXPECT_TRUE(test::failureOf<StateError>(f.manager->ensureConnected("my.server")));
    // The holder's own connection goes down and comes up again here. Its name stays taken
    // throughout, so neither of the refused ones may slip in meanwhile.
    runTask(f.manager->reconnect("my server"));
    ASSERT_TRUE(waitUntil([&] { return f.status("my server") == McpConnectionStatus::connected; }));
    EXPECT_EQ(holders(), held);
    EXPECT_EQ(f.status("my_server"), McpConnectionStatus::failed);
    EXPECT_EQ(f.status("my.server"), McpConnectionStatus::failed);

    // The other entries are unchanged, yet "my.server" must now start, because the refusals are
    // worked out again for the new configuration. "my_server" stays refused, with "my.server" now
    // named as the reason.
    config.remove("my server");
    runTask(f.manager->updateConfig(config));
    ASSERT_TRUE(waitUntil([&] { return f.status("my.server") == McpConnectionStatus::connected; }));
    EXPECT_EQ(holders().value("mcp__my_server__echo"), "my.server");
    ASSERT_TRUE(f.manager->snapshot().find("my_server"));
    EXPECT_TRUE(f.manager->snapshot().find("my_server")->error.value_or(QString()).contains(QStringLiteral("“my.server”")));
    EXPECT_FALSE(f.manager->tryGetClient("my_server"));
}

// An agent's own servers are its own: one whose name reads like a configured server's (live or
// not) or like another of the agent's own is refused before anything connects, so that no call
// of the agent lands on the user's server or is judged by its rules.
TEST(McpConnectionManagerTest, AnAgentsOwnServersNeverTakeAnothersName)
{
    std::list<ScriptedRemote> remotes;
    // Gives a pointer to the new list element, which stays valid while more are added. Each server
    // has a tool of its own name, so a tool in the result tells which server it came from.
    const auto remote = [&](const char* tool) {
        ScriptedRemote& r = remotes.emplace_back();
        r.requireAuth = false;
        r.tools = Json::array({Json{{"name", tool}, {"inputSchema", {{"type", "object"}}}}});
        return &r;
    };
    ScriptedRemote* configured = remote("user_tool");
    ScriptedRemote* off = remote("off_tool");
    McpServerMap config;
    config.put("github", configured->config());
    McpServerConfig disabled = off->config();
    // Disabled entries are in the configuration without a connection. Their names still count as
    // taken, which the agent's "my.notes" tests against "my notes".
    disabled.disabled = true;
    config.put("my notes", disabled);
    Fixture f;
    runTask(f.manager->updateConfig(config));
    ASSERT_TRUE(waitUntil([&] { return f.status("github") == McpConnectionStatus::connected; }));
    // The number of requests from the ordinary connect. It must not grow, or something the agent
    // did has reached the user's server.
    const qsizetype configuredRequests = configured->http.requests().size();

    // "github" and "my.notes" read like configured servers. "my local" is free and is kept;
    // "my.local" tidies to the same name and the second "my local" repeats it, so both come too
    // late.
    const struct {
        const char* name;
        ScriptedRemote* server;
        bool kept;
    } specs[] = {
        {"github", remote("agent_tool"), false},
        {"my.notes", remote("agent_notes"), false},
        {"my local", remote("first_tool"), true},
        {"my.local", remote("second_tool"), false},
        {"my local", remote("third_tool"), false},
    };
    // The list opens with a reference to the shared "github", without an inline entry. It adds no
    // tool to the agent's own, as the comparison of names below shows.
    QList<McpAgentServerSpec> list{McpAgentServerSpec{"github", std::nullopt}};
    for (const auto& s : specs)
        list << McpAgentServerSpec{s.name, s.server->config()};
    const AgentMcpConnections got = runTask(f.manager->connectAgentServers(list));
    QStringList names;
    for (const auto& t : got.tools)
        names << t->name();
    EXPECT_EQ(names, QStringList{"mcp__my_local__first_tool"});
    // A refused server must not have received a single request, which proves the refusal comes
    // before the connect and not after it.
    for (const auto& s : specs)
        EXPECT_EQ(s.server->http.requests().isEmpty(), !s.kept) << s.name;
    EXPECT_EQ(configured->http.requests().size(), configuredRequests) << "the user's server heard nothing of the agent";
    EXPECT_TRUE(off->http.requests().isEmpty());
    // The agent's connections do not end with the result object. Whoever asked for them has to run
    // the cleanup.
    runTask(got.cleanup());
}

TEST(McpAuthToolTest, TextsAndTransportsWithoutOAuth)
{
    // Set by the callback, which stands for the real sign-in. The tool answers "started" first, so
    // the flag has to be waited for.
    bool started = false;
    McpAuthTool noUrl("s", McpTransport::sse, std::nullopt, [&]() -> Task<void> {
        started = true;
        co_return;
    });
    // Without an address the text gives the transport alone, where the HTTP server earlier was
    // described with "at" and its address.
    EXPECT_TRUE(noUrl.description().contains("MCP server (sse) is installed"));
    // The tool takes no parameters, and an unexpected one is passed over instead of refused.
    EXPECT_EQ(runTask(noUrl.execute(Json{{"ignored", 1}})).data["status"], "started");
    EXPECT_TRUE(waitUntil([&] { return started; }));
    EXPECT_EQ(noUrl.formatToolResult(Json{{"message", "hi"}}), "hi");

    McpAuthTool ws("w s", McpTransport::ws, QStringLiteral("ws://h"), [] { return Task<void>(); });
    // The refusal comes back as data and not as an exception, with a code for programs and a
    // sentence telling the model what to ask of the user. The sentence uses the server's real
    // name, while the tool's own name is the tidied one.
    const Json r = runTask(ws.execute(Json::object())).data;
    EXPECT_EQ(r["error"], "McpAuthUnsupported");
    EXPECT_EQ(r["message"], "Server \"w s\" uses ws transport which does not support OAuth from this tool. Ask the user to open Settings → MCP and authenticate manually.");
    EXPECT_EQ(ws.name(), "mcp__w_s__authenticate");
}

} // namespace
} // namespace tallisk
