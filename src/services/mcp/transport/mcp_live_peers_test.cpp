// The client against real MCP servers over every transport: the reference server from npm and
// a tailored SDK server for what the reference one does not do (ping, elicitation, slow and
// dying tools).
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_sse_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_websocket_transport.h"
#include "tests/support/async_test.h"
#include "tests/support/mcp_test_transports.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"
#include "utils/async/timeout.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tallisk {
namespace {

using test::mcpPeerScript;
using test::NodePeerProcess;
using test::npmModulePath;
using test::runTask;

// Crossed with McpTransport in connectPeer(), this picks the command line, the way a port is
// agreed on and the URL path.
enum class Server { reference, tailored };

// Owns one live connection from end to end. `inner` is the real transport, kept for calls that
// only its own type has; `transport` wraps it and is the one the client talks through. `process`
// stays null for stdio, where the transport launches node by itself.
struct LivePeer {
    std::unique_ptr<NodePeerProcess> process;
    std::shared_ptr<McpTransportConnection> inner;
    std::shared_ptr<test::RecordingMcpTransport> transport;
    std::unique_ptr<McpClient> client;
    QStringList logs;

    // The close runs to its end here, before members are destroyed, so transport and server
    // process still exist while it works. `client` is null when connectPeer() threw before
    // creating it.
    ~LivePeer()
    {
        if (client)
            runTask(client->close());
    }
};

QString referenceServer()
{
    return npmModulePath(QStringLiteral("@modelcontextprotocol/server-everything/dist/index.js"));
}

// Starts the server for the transport and connects a client (not yet initialized).
std::unique_ptr<LivePeer> connectPeer(Server server, McpTransport kind, QStringList roots = {})
{
    // Built on the heap from the start, because the stdio log callback keeps a raw pointer to it
    // that must still hold after the unique_ptr is returned.
    auto peer = std::make_unique<LivePeer>();
    const QString tailored = mcpPeerScript(QStringLiteral("tailored_server.cjs"));
    const QMap<QString, QString> nodePath = {{QStringLiteral("NODE_PATH"), npmModulePath(QString())}};
    // Starts the server process and returns the URL to reach it. The tailored server announces the
    // port it listens on; the reference server has to be told one, so a free port is chosen first
    // and then polled until the server answers. Port 0 stands for failure in both branches.
    auto startNetworked = [&](const QStringList& args, const QString& path, const QString& scheme) -> QUrl {
        quint16 port = 0;
        if (server == Server::tailored) {
            peer->process = std::make_unique<NodePeerProcess>(args);
            port = peer->process->announcedPort().value_or(0);
        } else {
            port = test::freeLoopbackPort();
            QStringList withPort = args;
            // The bridge takes its port as an argument; the reference server reads PORT from its
            // environment, which is set in both cases.
            if (kind == McpTransport::ws)
                withPort << QStringLiteral("--port") << QString::number(port);
            peer->process = std::make_unique<NodePeerProcess>(withPort, QMap<QString, QString>{{QStringLiteral("PORT"), QString::number(port)}});
            if (!peer->process->waitForPort(port))
                port = 0;
        }
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda must
        // return a QUrl. The process output goes into the message to show why the start failed.
        EXPECT_NE(port, 0) << peer->process->output().toStdString();
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port).arg(path));
    };
    switch (kind) {
    case McpTransport::stdio: {
        const QStringList args = server == Server::reference ? QStringList{referenceServer(), QStringLiteral("stdio")} : QStringList{tailored, QStringLiteral("stdio")};
        auto stdio = std::make_shared<McpStdioTransport>(QStringLiteral("node"), args, nodePath, [p = peer.get()](const QString& l) { p->logs << l; });
        runTask(stdio->start());
        peer->inner = stdio;
        break;
    }
    case McpTransport::http: {
        const QUrl url = server == Server::reference ? startNetworked({referenceServer(), QStringLiteral("streamableHttp")}, QStringLiteral("/mcp"), QStringLiteral("http"))
                                                     : startNetworked({tailored, QStringLiteral("http")}, QStringLiteral("/mcp"), QStringLiteral("http"));
        // Nothing is connected here, unlike the other three kinds: the server stream is opened by
        // initialize(), after the handshake.
        peer->inner = std::make_shared<McpHttpTransport>(url);
        break;
    }
    case McpTransport::sse: {
        const QUrl url = server == Server::reference ? startNetworked({referenceServer(), QStringLiteral("sse")}, QStringLiteral("/sse"), QStringLiteral("http"))
                                                     : startNetworked({tailored, QStringLiteral("sse")}, QStringLiteral("/sse"), QStringLiteral("http"));
        auto sse = std::make_shared<McpSseTransport>(McpHeaders(), url);
        runTask(sse->connect(), 20000);
        peer->inner = sse;
        break;
    }
    case McpTransport::ws: {
        // The reference server has no WebSocket form; a stdio-to-WebSocket bridge from npm serves it.
        const QUrl url = server == Server::reference
            ? startNetworked({npmModulePath(QStringLiteral("supergateway/dist/index.js")), QStringLiteral("--stdio"),
                              QStringLiteral("node %1 stdio").arg(referenceServer()), QStringLiteral("--outputTransport"), QStringLiteral("ws"),
                              QStringLiteral("--logLevel"), QStringLiteral("none")},
                             QStringLiteral("/message"), QStringLiteral("ws"))
            : startNetworked({tailored, QStringLiteral("ws")}, QStringLiteral("/"), QStringLiteral("ws"));
        auto ws = std::make_shared<McpWebSocketTransport>(url);
        runTask(ws->connect(), 20000);
        peer->inner = ws;
        break;
    }
    }
    peer->transport = std::make_shared<test::RecordingMcpTransport>(peer->inner);
    // The roots are captured by value, because the client keeps the callback after this function's
    // parameter is gone.
    peer->client = std::make_unique<McpClient>(peer->transport, [roots] { return roots; }, PathStyle::posix);
    return peer;
}

// `kind` must be the one given to connectPeer(), as the cast below relies on it. The protocol
// version is known only once the handshake is done, and it is handed to the HTTP transport before
// the server stream is opened.
void initialize(LivePeer& peer, McpTransport kind)
{
    runTask(peer.client->initialize(), 20000);
    if (kind == McpTransport::http) {
        auto& http = static_cast<McpHttpTransport&>(*peer.inner);
        http.setProtocolVersion(peer.client->protocolVersion().value_or(QString()));
        runTask(http.openServerStream());
    }
}

// Looks at the first content item only. An empty list or an item without "text" gives an empty
// string, so a comparison fails instead of reading out of range.
QString firstText(const McpToolCallResult& r)
{
    return r.content.isEmpty() ? QString() : QString::fromStdString(r.content[0].value("text", ""));
}

class LivePeerTest : public ::testing::TestWithParam<McpTransport> {
protected:
    void SetUp() override
    {
        TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("@modelcontextprotocol/server-everything"), QStringLiteral("supergateway")}));
    }
};

TEST_P(LivePeerTest, ReferenceServerHandshakeListsToolsProgressAndRoots)
{
    // The space in the root is deliberate: it has to come back percent-encoded as "root%20one" in
    // the URI checked below.
    auto peer = connectPeer(Server::reference, GetParam(), {QStringLiteral("/tmp/root one")});
    initialize(*peer, GetParam());
    EXPECT_EQ(peer->client->protocolVersion(), QStringLiteral("2025-06-18"));
    EXPECT_TRUE(peer->client->capabilities().tools);
    const auto tools = runTask(peer->client->listTools());
    QStringList names;
    for (const auto& t : tools)
        names << t.name;
    // Checks for a subset, so further tools on the server do not break the test.
    for (const char* expected : {"echo", "trigger-long-running-operation", "get-roots-list"})
        EXPECT_TRUE(names.contains(QLatin1String(expected))) << expected;

    // The text mixes a two-byte and a four-byte UTF-8 character, the latter a surrogate pair in
    // QString, to prove that both directions keep the encoding.
    const auto echo = runTask(peer->client->callTool("echo", {{"message", "héllo 😀"}}, AbortSignal(), Json::object(), {}, 10s));
    EXPECT_TRUE(firstText(echo).contains(QStringLiteral("héllo 😀")));

    QList<McpProgress> progress;
    const auto longRun = runTask(peer->client->callTool("trigger-long-running-operation", {{"duration", 0.3}, {"steps", 3}}, AbortSignal(),
                                                        Json::object(), [&](const McpProgress& p) { progress << p; }, 10s));
    EXPECT_FALSE(longRun.isError);
    // Three steps give three reports, the last being 3 of 3. ASSERT, because back() on an empty
    // list is undefined.
    ASSERT_EQ(progress.size(), 3);
    EXPECT_EQ(progress.back(), (McpProgress{3, 3, std::nullopt}));

    // The WebSocket bridge rewrites the ids of what the client sends, answers to server requests
    // included, so its server never sees them; the tailored server's own WebSocket form covers roots.
    if (GetParam() != McpTransport::ws) {
        const auto roots = runTask(peer->client->callTool("get-roots-list", Json::object(), AbortSignal(), Json::object(), {}, 10s));
        EXPECT_TRUE(firstText(roots).contains(QStringLiteral("file:///tmp/root%20one"))) << firstText(roots).toStdString();
    }

    const auto prompts = runTask(peer->client->listPrompts());
    EXPECT_FALSE(prompts.isEmpty());
    const auto resources = runTask(peer->client->listResources());
    ASSERT_FALSE(resources.isEmpty());
    const Json read = runTask(peer->client->readResource(resources[0].uri));
    EXPECT_TRUE(read.contains("contents"));
}

TEST_P(LivePeerTest, ServerRequestsCancellationAndTimeLimits)
{
    auto peer = connectPeer(Server::tailored, GetParam(), {QStringLiteral("/srv/data")});
    // Answers the server's elicitation with a fixed name; the "elicit" tool is expected to return
    // that name in its text. Set before the handshake, so it is in place for any request the
    // server sends.
    peer->client->onServerRequest([](Json params) -> Task<Json> {
        co_return Json{{"action", "accept"}, {"content", {{"name", "Zoë"}}}};
    });
    initialize(*peer, GetParam());
    EXPECT_EQ(peer->client->serverInfo(), (McpServerInfo{"tailored", "1.2.3"}));
    EXPECT_EQ(peer->client->instructions(), QStringLiteral("for tests"));

    // Returns the task without waiting for it, so that a test can act while the call is pending.
    auto call = [&](const char* tool, Json args = Json::object(), std::chrono::milliseconds limit = 10s, AbortSignal signal = {},
                    std::function<void(const McpProgress&)> onProgress = {}) {
        return peer->client->callTool(tool, std::move(args), signal, Json::object(), std::move(onProgress), limit);
    };
    EXPECT_EQ(firstText(runTask(call("ping-client"))), "{}");
    EXPECT_EQ(firstText(runTask(call("roots"))), R"([{"uri":"file:///srv/data","name":"/srv/data"}])");
    EXPECT_TRUE(firstText(runTask(call("elicit"))).contains(QStringLiteral("Zoë")));

    AbortSignal stop;
    QElapsedTimer clock;
    clock.start();
    bool started = false;
    // The call gets going before runTask() is given it: waitUntil() turns the event loop until the
    // first progress report sets `started`.
    auto waiting = call("wait", {{"ms", 20000}}, 30s, stop, [&](const McpProgress&) { started = true; });
    // Cancel once the server is waiting, so that it has a request to cancel.
    ASSERT_TRUE(test::waitUntil([&] { return started; }, 10000));
    stop.abort();
    EXPECT_THROW(runTask(std::move(waiting)), McpRequestCancelled);
    // The clock has run since before the call was sent, so the 3 seconds include the wait for the
    // first report. The tool would take 20 seconds and the limit is 30, so only the abort can end
    // it this early.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(peer->transport->sentMethods().contains(QStringLiteral("notifications/cancelled")));
    // The server saw the cancellation with its reason.
    EXPECT_TRUE(test::waitUntil([&] { return firstText(runTask(call("cancelled"))).contains(QStringLiteral("cancelled by the host app")); }, 3000));

    clock.restart();
    // Here the limit of 300 ms ends the call, not a signal, and the error type must tell the two
    // apart.
    EXPECT_THROW(runTask(call("wait", {{"ms", 20000}}, 300ms)), TimeoutError);
    EXPECT_LT(clock.elapsed(), 2000);

    // A frame far larger than any pipe or socket buffer arrives whole, without holding up the loop.
    // Its bytes are still copied on the loop a few times (socket buffer, line, message), and on
    // a loaded machine fresh pages for megabytes cost tens of milliseconds each.
    constexpr int kBigFrameBlockMs = 250;
    const auto big = runTask(call("big", {{"chars", 1200000}}), 30000, kBigFrameBlockMs);
    // QString counts UTF-16 units, so 😀 counts as two of the 1200000.
    EXPECT_EQ(firstText(big).size(), 1200000);
    // The prefix holds characters of one, two, three and four UTF-8 bytes, so a wrong decoding of
    // any length shows.
    EXPECT_TRUE(firstText(big).startsWith(QStringLiteral("añ€😀 ")));
}

TEST_P(LivePeerTest, ServerThatDiesMidReplyFailsEveryPendingRequestAtOnce)
{
    auto peer = connectPeer(Server::tailored, GetParam());
    initialize(*peer, GetParam());
    // Both calls are pending before "die" is sent, so the lost connection has to fail requests
    // that were waiting as well as the one that caused it.
    auto a = peer->client->callTool("wait", {{"ms", 20000}}, AbortSignal(), Json::object(), {}, 30s);
    auto b = peer->client->callTool("wait", {{"ms", 20000}}, AbortSignal(), Json::object(), {}, 30s);
    QElapsedTimer clock;
    clock.start();
    auto die = peer->client->callTool("die", Json::object(), AbortSignal(), Json::object(), {}, 30s);
    // Any exception will do; what counts is that no task is left hanging. Each one is moved out,
    // as a task is consumed by running it.
    for (Task<McpToolCallResult>* t : {&a, &b, &die})
        EXPECT_THROW(runTask(std::move(*t), 10000), std::exception);
    // One bound for all three together, far below the 20 second waits and the 30 second limits, so
    // neither of those can be what ended them.
    EXPECT_LT(clock.elapsed(), 5000);
}

// The suffix left after cutting 13 characters becomes part of the test name, which gtest requires
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, LivePeerTest,
                         ::testing::ValuesIn(kMcpTransports),
                         [](const auto& info) { return mcpTransportText(info.param).mid(13).toStdString(); });

} // namespace
} // namespace tallisk
