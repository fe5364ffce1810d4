// A server that misbehaves on the wire, reached over every transport the connection manager
// builds: each misdeed costs the call it answers and no more than the message budget in memory,
// the event loop keeps turning, and the session lives on wherever its transport allows.
#include "services/mcp/mcp_connection_manager.h"

#include "platform/in_memory_secure_store.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_transport_connection.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/resident_memory.h"
#include "utils/async/abort_signal.h"
#include "utils/failures.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryFile>

#include <cstdio>
#include <map>
#include <optional>

#include <unistd.h>

using namespace std::chrono_literals;

namespace tallisk {
namespace hostile_peer {

using test::runTask;
using test::waitUntil;

enum class Outcome { answered, refused, failed, timedOut };
// What becomes of the session after the call: it goes on, the manager builds a new one, or it
// is over (a stdio server that died is not started again unasked).
enum class After { goesOn, reconnects, ends };

const char* outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::answered: return "answered";
    case Outcome::refused: return "refused";
    case Outcome::failed: return "failed";
    case Outcome::timedOut: return "timed out";
    }
    return "?";
}

struct Expected {
    Outcome outcome;
    After after;
    // A burst is refused only where it comes faster than it is parsed; either way it answers
    // or is refused, and its memory stays in bounds.
    bool orAnswered = false;
    // What the error says, where it must say something in particular.
    const char* says = nullptr;
    // How many content blocks the answer keeps, where it must keep a particular number.
    qsizetype blocks = -1;
};

struct Case {
    const char* tool;
    // One entry per transport; a transport without one fails the test until it is given one.
    std::map<McpTransport, Expected> expected;
    // What the client may grow by, in message budgets: a message in reading, one in parsing
    // and the session's unread budget besides, never a number that grows with the messages.
    int budgets = 3;
    // Whether the loop must keep turning while the case is read.
    bool watchLoop = false;
    // How many of its messages are refused, each costing at most one call waiting then.
    int refusals = 1;
};

constexpr auto stdio = McpTransport::stdio;
constexpr auto sse = McpTransport::sse;
constexpr auto http = McpTransport::http;
constexpr auto ws = McpTransport::ws;

// A WebSocket closes on a message past its limit ("message too big"), as the protocol has it,
// and says why; the manager connects again. An event or a line that never ends is dropped once it passes the
// budget and the rest of the stream is read on.
const Case kCases[] = {
    {"flood", {{stdio, {Outcome::refused, After::goesOn}}, {sse, {Outcome::refused, After::goesOn}},
               {http, {Outcome::refused, After::goesOn}}, {ws, {Outcome::refused, After::reconnects}}}},
    {"endless", {{stdio, {Outcome::refused, After::goesOn}}, {sse, {Outcome::refused, After::goesOn}},
                 {http, {Outcome::refused, After::goesOn}}, {ws, {Outcome::refused, After::reconnects}}}},
    // Over SSE the real answer comes on the stream, and what the POST answers is let go as it
    // arrives: the flood costs neither the call nor memory.
    {"postflood", {{stdio, {Outcome::refused, After::goesOn}}, {sse, {Outcome::answered, After::goesOn}},
                   {http, {Outcome::refused, After::goesOn}}, {ws, {Outcome::refused, After::reconnects}}}},
    {"badutf8", {{stdio, {Outcome::answered, After::goesOn}}, {sse, {Outcome::answered, After::goesOn}},
                 {http, {Outcome::answered, After::goesOn}}, {ws, {Outcome::answered, After::goesOn}}}},
    {"deep", {{stdio, {Outcome::answered, After::goesOn}}, {sse, {Outcome::answered, After::goesOn}},
              {http, {Outcome::answered, After::goesOn}}, {ws, {Outcome::answered, After::goesOn}}}},
    {"hang", {{stdio, {Outcome::timedOut, After::goesOn}}, {sse, {Outcome::timedOut, After::goesOn}},
              {http, {Outcome::timedOut, After::goesOn}}, {ws, {Outcome::timedOut, After::goesOn}}}},
    {"die", {{stdio, {Outcome::failed, After::ends}}, {sse, {Outcome::failed, After::reconnects}},
             {http, {Outcome::failed, After::goesOn}}, {ws, {Outcome::failed, After::reconnects}}}},
    // QtWebSockets ends the connection itself on a text frame that is not UTF-8 (1007) before the
    // frame is seen; the call learns why and the manager connects again.
    {"badtext", {{stdio, {Outcome::answered, After::goesOn}}, {sse, {Outcome::answered, After::goesOn}},
                 {http, {Outcome::answered, After::goesOn}},
                 {ws, {Outcome::failed, After::reconnects, false, "\"hostile\" sent a text frame that is not valid UTF-8"}}}},
    {"burst", {{stdio, {Outcome::refused, After::goesOn, true}}, {sse, {Outcome::refused, After::goesOn, true}},
               {http, {Outcome::refused, After::goesOn, true}}, {ws, {Outcome::refused, After::goesOn, true}}}, 8},
    // Messages within the byte budget whose tiny items would parse to many times their size:
    // counted before they are parsed and refused whole, naming the server. A WebSocket text frame
    // of 30 MB is held by Qt as its bytes and again as UTF-16 before any of ours sees it.
    {"batch", {{stdio, {Outcome::refused, After::goesOn, false, "values"}}, {sse, {Outcome::refused, After::goesOn, false, "values"}},
               {http, {Outcome::refused, After::goesOn, false, "values"}}, {ws, {Outcome::refused, After::goesOn, false, "values"}}}, 4},
    {"tinyblocks", {{stdio, {Outcome::refused, After::goesOn, false, "values"}}, {sse, {Outcome::refused, After::goesOn, false, "values"}},
                    {http, {Outcome::refused, After::goesOn, false, "values"}}, {ws, {Outcome::refused, After::goesOn, false, "values"}}}, 4},
    // Requests of the server's own whose ids are 20 MB each: none is answered, so no reply carries
    // such an id back, and the call is answered after them.
    // As a burst, they may come faster than they are parsed.
    {"bigids", {{stdio, {Outcome::refused, After::goesOn, true}}, {sse, {Outcome::refused, After::goesOn, true}},
                {http, {Outcome::refused, After::goesOn, true}}, {ws, {Outcome::refused, After::goesOn, true}}}, 8},
    // Objects of 23,000 and 100,000 keys (an HTTP body holds the first): the ordered JSON type
    // builds an object in the square of its width, so each is refused before it is built, naming
    // the server, and the loop turns meanwhile.
    {"wide", {{stdio, {Outcome::refused, After::goesOn, false, "members"}}, {sse, {Outcome::refused, After::goesOn, false, "members"}},
              {http, {Outcome::refused, After::goesOn, false, "members"}}, {ws, {Outcome::refused, After::goesOn, false, "members"}}}, 3, true, 2},
    // Within both budgets, a result of thousands of blocks keeps the first ones and a note.
    {"manyblocks", {{stdio, {Outcome::answered, After::goesOn, false, nullptr, kMcpMaxResultBlocks + 1}},
                    {sse, {Outcome::answered, After::goesOn, false, nullptr, kMcpMaxResultBlocks + 1}},
                    {http, {Outcome::answered, After::goesOn, false, nullptr, kMcpMaxResultBlocks + 1}},
                    {ws, {Outcome::answered, After::goesOn, false, nullptr, kMcpMaxResultBlocks + 1}}}},
};

struct Peer {
    std::unique_ptr<test::NodePeerProcess> process;
    McpServerConfig config;
};

Peer startPeer(McpTransport kind)
{
    Peer peer;
    const QString script = test::mcpPeerScript(QStringLiteral("hostile_server.cjs"));
    const QString mode = QString::fromUtf8(mcpTransportConfigName(kind));
    peer.config.type = kind;
    peer.config.scope = ConfigScope::project;
    if (kind == McpTransport::stdio) {
        peer.config.command = QStringLiteral("node");
        peer.config.args = {script, mode};
        return peer;
    }
    peer.process = std::make_unique<test::NodePeerProcess>(QStringList{script, mode});
    const quint16 port = peer.process->announcedPort().value_or(0);
    EXPECT_NE(port, 0) << peer.process->output().toStdString();
    const char* path = kind == McpTransport::sse ? "/sse" : kind == McpTransport::http ? "/mcp" : "/";
    peer.config.url = QStringLiteral("%1://127.0.0.1:%2%3").arg(kind == McpTransport::ws ? "ws" : "http").arg(port).arg(path);
    return peer;
}

// The manager's parts for a test, and the one server it is given.
McpConnectionManager::Collaborators collaborators()
{
    McpConnectionManager::Collaborators c;
    c.oauth = std::make_shared<McpOAuthProvider>(std::make_shared<McpOAuthTokenStore>(std::make_shared<InMemorySecureStore>()));
    return c;
}

McpServerMap serversOf(const Peer& peer)
{
    McpServerMap servers;
    servers.put(QStringLiteral("hostile"), peer.config);
    return servers;
}

// Gives the manager the peer and waits until it is connected.
bool connectTo(McpConnectionManager& manager, const Peer& peer)
{
    runTask(manager.updateConfig(serversOf(peer)));
    return waitUntil([&] {
        const auto* s = manager.snapshot().find(QStringLiteral("hostile"));
        return s && s->status == McpConnectionStatus::connected;
    }, 30000);
}

class McpHostilePeerTest : public ::testing::TestWithParam<McpTransport> {};

TEST_P(McpHostilePeerTest, EachMisdeedCostsItsCallAndTheBudgetAtMost)
{
    const McpTransport kind = GetParam();
    Peer peer = startPeer(kind);
    McpConnectionManager::Collaborators parts = collaborators();
    parts.reconnectDelaysMs = {10};
    McpConnectionManager manager(parts);
    const QString name = QStringLiteral("hostile");
    runTask(manager.updateConfig(serversOf(peer)));
    const auto status = [&] {
        const auto* s = manager.snapshot().find(name);
        return s ? s->status : McpConnectionStatus::disabled;
    };
    ASSERT_TRUE(waitUntil([&] { return status() == McpConnectionStatus::connected; }, 30000));

    qsizetype lastBlocks = -1;
    const auto call = [&](const char* tool, std::chrono::milliseconds limit) -> std::pair<Outcome, QString> {
        lastBlocks = -1;
        try {
            const std::shared_ptr<McpClient> client = runTask(manager.ensureConnected(name), 30000);
            const McpToolCallResult r = runTask(client->callTool(QString::fromUtf8(tool), Json::object(), AbortSignal(), Json::object(), {}, limit), 120000);
            const QString text = r.content.isEmpty() ? QString() : QString::fromStdString(r.content[0].value("text", ""));
            lastBlocks = r.content.size();
            return {r.isError ? Outcome::failed : Outcome::answered, text};
        } catch (const TimeoutError& e) {
            return {Outcome::timedOut, QString::fromUtf8(e.what())};
        } catch (const std::exception& e) {
            const QString why = QString::fromUtf8(e.what());
            const bool refused = why.contains(QStringLiteral("larger than 32 MB")) || why.contains(QStringLiteral("MB that was not read yet"))
                || why.contains(QStringLiteral("values; it was dropped")) || why.contains(QStringLiteral("members; it was dropped"));
            if (refused)
                EXPECT_TRUE(why.contains(QStringLiteral("\"hostile\""))) << "the refusal names its server: " << why.toStdString();
            return {refused ? Outcome::refused : Outcome::failed, why};
        }
    };
    ASSERT_EQ(call("echo", 60s).second, "ok");

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.tool);
        const auto it = c.expected.find(kind);
        ASSERT_NE(it, c.expected.end()) << "no expectation for " << mcpTransportConfigName(kind);
        const Expected want = it->second;
        const std::shared_ptr<McpClient> before = manager.tryGetClient(name);
        ASSERT_TRUE(before);

        ASSERT_TRUE(test::resetPeakResident());
        const qint64 base = test::peakResidentBytes();
        std::optional<test::EventLoopChecker> loop;
        if (c.watchLoop)
            loop.emplace();
        // Only a call that is meant to hang waits out its limit.
        const auto [outcome, text] = call(c.tool, want.outcome == Outcome::timedOut ? 1500ms : 100000ms);
        if (loop)
            loop->verify(c.tool);
        if (!(want.orAnswered && outcome == Outcome::answered))
            EXPECT_EQ(outcomeName(outcome), std::string(outcomeName(want.outcome))) << text.toStdString();
        if (outcome == Outcome::answered)
            EXPECT_EQ(text, "ok");
        if (want.says)
            EXPECT_TRUE(text.contains(QString::fromUtf8(want.says))) << text.toStdString();
        if (want.blocks >= 0)
            EXPECT_EQ(lastBlocks, want.blocks);
        EXPECT_LT(test::peakResidentBytes() - base, c.budgets * kMcpMaxMessageBytes) << "a message was held past the budget";

        switch (want.after) {
        case After::goesOn:
            EXPECT_EQ(manager.tryGetClient(name), before) << "the session ended";
            break;
        case After::reconnects:
            EXPECT_TRUE(waitUntil([&] {
                const auto now = manager.tryGetClient(name);
                return now && now != before && status() == McpConnectionStatus::connected;
            }, 30000));
            break;
        case After::ends:
            EXPECT_TRUE(waitUntil([&] { return status() == McpConnectionStatus::failed; }, 30000));
            runTask(manager.reconnect(name), 30000);
            ASSERT_TRUE(waitUntil([&] { return status() == McpConnectionStatus::connected; }, 30000));
            break;
        }
        // The rest of a burst (or of a case of several refused messages) still goes out after
        // its refusal, and each message of it that is refused costs the calls waiting then (at
        // most one each); once it is through, the session answers again.
        QString next = call("echo", 60s).second;
        for (int attempt = 0; next != "ok" && attempt < (want.orAnswered ? 30 : c.refusals - 1); ++attempt)
            next = call("echo", 60s).second;
        EXPECT_EQ(next.toStdString(), "ok") << "the next call after " << c.tool;
    }
    runTask(manager.dispose(), 30000);
}

// A tools list within both budgets that names tens of thousands of tools: the first ones are
// offered, the loop keeps turning while it is read, and its memory stays within the budget.
TEST_P(McpHostilePeerTest, AListOfManyToolsOffersTheFirstOnes)
{
    const McpTransport kind = GetParam();
    // The peer, or the stdio server the manager starts, lists that many more tools.
    qputenv("HOSTILE_LISTED_TOOLS", "50000");
    const auto unset = qScopeGuard([] { qunsetenv("HOSTILE_LISTED_TOOLS"); });
    Peer peer = startPeer(kind);
    McpConnectionManager manager(collaborators());
    const QString name = QStringLiteral("hostile");
    ASSERT_TRUE(test::resetPeakResident());
    const qint64 base = test::peakResidentBytes();
    runTask(manager.updateConfig(serversOf(peer)));
    ASSERT_TRUE(waitUntil([&] {
        const auto* s = manager.snapshot().find(name);
        return s && s->status == McpConnectionStatus::connected && manager.snapshot().tools && !manager.snapshot().tools->isEmpty();
    }, 60000));
    EXPECT_EQ(manager.snapshot().tools->size(), kMcpMaxListedItems);
    EXPECT_LT(test::peakResidentBytes() - base, 3 * kMcpMaxMessageBytes);
    runTask(manager.dispose(), 30000);
}

// A server that stops reading: what waits to be written to it is held to its budget, and past it
// the session ends naming the server instead of the application's memory growing with each call.
TEST_P(McpHostilePeerTest, AServerThatStopsReadingEndsItsSessionNotTheMemory)
{
    const McpTransport kind = GetParam();
    Peer peer = startPeer(kind);
    McpConnectionManager manager(collaborators());
    const QString name = QStringLiteral("hostile");
    ASSERT_TRUE(connectTo(manager, peer));
    bool shownWhy = false;
    QObject::connect(&manager, &McpConnectionManager::snapshots, [&](const McpConnectionsSnapshot& snap) {
        const auto* s = snap.find(name);
        shownWhy = shownWhy || (s && s->error && s->error->contains(QStringLiteral("\"hostile\" does not read")));
    });
    const std::shared_ptr<McpClient> client = runTask(manager.ensureConnected(name), 30000);
    const McpToolCallResult deaf = runTask(client->callTool(QStringLiteral("deaf"), Json::object(), AbortSignal(), Json::object(), {}, 60s), 60000);
    ASSERT_FALSE(deaf.isError);

    const Json big = {{"text", std::string(12 << 20, 'w')}};
    std::vector<Task<McpToolCallResult>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(client->callTool(QStringLiteral("echo"), big, AbortSignal(), Json::object(), {}, 60s));
    const auto outcomeOf = [](Task<McpToolCallResult>& done) {
        try {
            done.result();
            return QStringLiteral("answered");
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    };
    QString why;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& c : calls)
            if (c.isDone() && why.isEmpty())
                why = outcomeOf(c);
        return !why.isEmpty();
    }, 60000));
    EXPECT_TRUE(why.contains(QStringLiteral("\"hostile\" does not read what is sent to it"))) << why.toStdString();
    // The status says why, before any reconnect moves it on.
    EXPECT_TRUE(waitUntil([&] { return shownWhy; }, 30000));
    // Every call ends, none with an answer from a server that reads nothing.
    for (auto& c : calls) {
        ASSERT_TRUE(waitUntil([&] { return c.isDone(); }, 60000));
        EXPECT_NE(outcomeOf(c), "answered");
    }
    runTask(manager.dispose(), 30000);
}

// A WebSocket server that pings and reads nothing: the socket answers each ping itself, and the
// answers that pile up unsent end the session, saying why, within the budget of unsent bytes.
TEST(McpHostilePeerPings, AServerThatPingsAndNeverReadsEndsItsSessionNotTheMemory)
{
    Peer peer = startPeer(McpTransport::ws);
    McpConnectionManager manager(collaborators());
    const QString name = QStringLiteral("hostile");
    ASSERT_TRUE(connectTo(manager, peer));
    const std::shared_ptr<McpClient> client = runTask(manager.ensureConnected(name), 30000);
    ASSERT_TRUE(test::resetPeakResident());
    const qint64 base = test::peakResidentBytes();
    const McpToolCallResult pinged = runTask(client->callTool(QStringLiteral("pings"), Json::object(), AbortSignal(), Json::object(), {}, 60s), 60000);
    ASSERT_FALSE(pinged.isError);
    // The server reads nothing more, so this call waits until the session ends, and learns why.
    QString why;
    try {
        runTask(client->callTool(QStringLiteral("echo"), Json::object(), AbortSignal(), Json::object(), {}, 120s), 130000);
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what());
    }
    EXPECT_TRUE(why.contains(QStringLiteral("\"hostile\" does not read what is sent to it"))) << why.toStdString();
    EXPECT_LT(test::peakResidentBytes() - base, kMcpMaxUnsentBytes + 2 * kMcpMaxMessageBytes);
    runTask(manager.dispose(), 30000);
}

// A storm of "tools changed" notices costs a refresh or two, not one each.
TEST(McpHostilePeerStorm, ChangesOfAToolListAreMerged)
{
    Peer peer = startPeer(McpTransport::stdio);
    McpConnectionManager manager(collaborators());
    const QString name = QStringLiteral("hostile");
    ASSERT_TRUE(connectTo(manager, peer));
    const std::shared_ptr<McpClient> client = runTask(manager.ensureConnected(name), 30000);
    const auto text = [&](const char* tool) {
        const McpToolCallResult r = runTask(client->callTool(QString::fromUtf8(tool), Json::object(), AbortSignal(), Json::object(), {}, 60s), 60000);
        return r.content.isEmpty() ? QString() : QString::fromStdString(r.content[0].value("text", ""));
    };
    ASSERT_EQ(text("storm"), "ok");
    QString listed = text("listings");
    for (QString before; listed != before;) {
        before = listed;
        waitUntil([] { return false; }, 300);
        listed = text("listings");
    }
    EXPECT_LE(listed.toInt(), 8) << "tools/list was asked " << listed.toStdString() << " times";
    EXPECT_GE(listed.toInt(), 2) << "the change was refreshed";
    runTask(manager.dispose(), 30000);
}

// What a stdio server writes to its stderr, or to stdout as a line that is not JSON, is logged to
// the application's stderr: a terminal reading it sees the control characters escaped, never run.
TEST(McpHostilePeerLog, AServersControlCharactersReachTheLogEscaped)
{
    Peer peer = startPeer(McpTransport::stdio);
    McpConnectionManager manager(collaborators());
    const QString name = QStringLiteral("hostile");

    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(captured.handle(), STDERR_FILENO), 0);
    const auto log = [&] {
        std::fflush(stderr);
        QFile f(captured.fileName());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    runTask(manager.updateConfig(serversOf(peer)));
    bool connected = waitUntil([&] {
        const auto* st = manager.snapshot().find(name);
        return st && st->status == McpConnectionStatus::connected;
    }, 30000);
    QString answer;
    if (connected) {
        const std::shared_ptr<McpClient> client = runTask(manager.ensureConnected(name), 30000);
        const McpToolCallResult r = runTask(client->callTool(QStringLiteral("controls"), Json::object(), AbortSignal(), Json::object(), {}, 60s), 60000);
        answer = r.content.isEmpty() ? QString() : QString::fromStdString(r.content[0].value("text", ""));
        waitUntil([&] { return log().contains("err ") && log().contains("out "); }, 30000);
    }
    runTask(manager.dispose(), 30000);
    const QByteArray text = log();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    ASSERT_TRUE(connected);
    EXPECT_EQ(answer, "ok");
    for (const char* line : {"err ", "out "}) {
        SCOPED_TRACE(line);
        const qsizetype at = text.indexOf(line);
        ASSERT_GE(at, 0) << text.toStdString();
        const QByteArray logged = text.mid(at, text.indexOf('\n', at) - at);
        EXPECT_TRUE(logged.contains("\\x1b]52;c;aGk=\\x07")) << logged.toStdString();
        EXPECT_TRUE(logged.contains("\\u009b\\x08\\x1b[2J")) << logged.toStdString();
        for (const char c : logged)
            ASSERT_FALSE((unsigned char)c < 0x20 || c == 0x7f) << "a control character reached the log: " << int(c);
        EXPECT_FALSE(logged.contains("\xc2\x9b"));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, McpHostilePeerTest, ::testing::ValuesIn(kMcpTransports),
                         [](const ::testing::TestParamInfo<McpTransport>& info) { return std::string(mcpTransportConfigName(info.param)); });

} // namespace hostile_peer
} // namespace tallisk
