/*
 * Runs the transport against a WebSocket server in a separate Node process on the local machine.
 * The tests steer that peer through the messages they send, whose "reply" list names what it
 * should do, and check which objects arrive, how a waiting request fails when the server closes,
 * and which errors come from calls made in the wrong state. Each test starts its own peer.
 */
#include "services/mcp/transport/mcp_websocket_transport.h"

#include "services/mcp/mcp_client.h"
#include "tests/support/async_test.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"
#include "utils/failures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

class WebSocketTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("ws")}));
        peer = std::make_unique<test::NodePeerProcess>(QStringList{test::mcpPeerScript(QStringLiteral("ws_frames_server.cjs"))});
        // Zero stands for a peer that announced no port; the assertion then shows its output.
        port = peer->announcedPort().value_or(0);
        ASSERT_NE(port, 0) << peer->output().toStdString();
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)); }

    std::unique_ptr<test::NodePeerProcess> peer;
    quint16 port = 0;
};

TEST_F(WebSocketTransportTest, FramesOfEveryKind)
{
    auto transport = std::make_shared<McpWebSocketTransport>(url(), McpHeaders{{"X-Extra", "yes"}});
    QList<Json> got;
    bool done = false;
    // Connected before connect is called, since objects that arrive with no listener are lost.
    QObject::connect(transport.get(), &McpTransportConnection::message, [&](const Json& m) { got << m; });
    QObject::connect(transport.get(), &McpTransportConnection::incomingDone, [&] { done = true; });
    runTask(transport->connect());
    // The peer prints from its own process, possibly after connect has finished, hence the wait.
    // The line shows that the default subprotocol and the extra header arrived.
    EXPECT_TRUE(waitUntil([&] { return peer->output().contains(QStringLiteral("PROTOCOLS mcp HEADER yes")); }));
    // Nine entries give five objects: 1, then 2 from the binary frame, nothing from the next four,
    // 3 and 4 from the array without "x", and 5 before the close.
    const Json script = {{"reply",
                          {R"({"n":1})", "binary:{\"n\":2,\"t\":\"ü\"}", "bad-binary", "", "not json", "42",
                           R"([{"n":3},"x",{"n":4}])", R"({"n":5})", "close"}}};
    runTask(transport->send(script));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    QList<int> order;
    for (const Json& m : got)
        order << m["n"].get<int>();
    EXPECT_EQ(order, (QList<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(got[1]["t"], "ü");
    auto notOpen = [&] {
        try {
            runTask(transport->send(Json::object()));
        } catch (const StateError& e) {
            return e.message();
        }
        return QString();
    };
    // The server ended the connection and close has not been called yet, so it is the socket's
    // state that refuses this send.
    EXPECT_EQ(notOpen(), "McpWebSocketTransport is not open");
    runTask(transport->close());
}

TEST_F(WebSocketTransportTest, ServerThatClosesFailsPendingRequests)
{
    auto transport = std::make_shared<McpWebSocketTransport>(url());
    runTask(transport->connect());
    McpJsonRpc rpc(transport);
    McpRequestOptions options;
    options.params = Json{{"reply", {"close"}}};
    auto pending = rpc.request(QStringLiteral("anything"), 30s, options);
    // The error must come from the closed channel, well before the 30 s timeout.
    EXPECT_THROW(runTask(std::move(pending)), McpTransportClosedError);
    EXPECT_TRUE(rpc.isClosed());
}

TEST_F(WebSocketTransportTest, LifecycleErrors)
{
    McpWebSocketTransport unopened(url());
    EXPECT_THROW(runTask(unopened.send(Json::object())), StateError);
    // Closing without a socket still sets closed_, so the connect that follows is refused before
    // it creates one.
    runTask(unopened.close()); // before connect: no error
    EXPECT_THROW(runTask(unopened.connect()), StateError);
    peer->kill();
    // A fresh transport is needed, as the first is closed for good; with the peer gone, the
    // failure comes from the connection attempt.
    McpWebSocketTransport refused(url());
    EXPECT_THROW(runTask(refused.connect()), Error);
}

} // namespace
} // namespace tallisk
