#include "localbackend/http/http_request_parser.h"
#include "localbackend/http/http_response_head.h"
#include "localbackend/http/http_server.h"
#include "tests/support/async_test.h"

#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

using namespace tallisk;
using namespace tallisk::http;

namespace {

constexpr HttpLimits kLimits{64, 16};
const QByteArray kChunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpRequestParser, TakesWholeRequestsAndRefusesMalformedOnes)
{
    using State = ParseResult::State;
    struct Case {
        const char* name;
        QByteArray input;
        State state;
        int status;      // when refused
        QByteArray body; // when complete
        QByteArray left; // what stays in the buffer
    };
    const Case cases[] = {
        {"pipelined", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b", State::Complete, 0, "", "GET /b"},
        {"sized body", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", State::Complete, 0, "abc", "def"},
        {"body still coming", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", State::Incomplete, 0, "", ""},
        {"chunked with extension and trailer", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nZ",
         State::Complete, 0, "abcde", "Z"},
        {"chunked without its last chunk", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", State::Incomplete, 0, "", ""},
        {"head still coming", "GET /a HTTP/1.1\r\nHost:", State::Incomplete, 0, "", ""},
        {"head past the limit", "GET /a HTTP/1.1\r\nX: " + QByteArray(80, 'a'), State::Refused, 431, "", ""},
        {"request line", "NONSENSE\r\n\r\n", State::Refused, 400, "", ""},
        {"not HTTP/1", "GET / HTTP/2\r\n\r\n", State::Refused, 400, "", ""},
        {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", State::Refused, 400, "", ""},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: zz\r\n\r\n", State::Refused, 400, "", ""},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::Refused, 400, "", ""},
        {"length past the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", State::Refused, 413, "", ""},
        {"chunks past the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n", State::Refused,
         413, "", ""},
        {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::Refused, 400, "", ""},
        {"head past the limit in one piece", "GET /a HTTP/1.1\r\nX: " + QByteArray(80, 'a') + "\r\n\r\n", State::Refused, 431, "", ""},
        {"chunk size line without its end", kChunked + "1;" + QByteArray(9000, 'x'), State::Refused, 400, "", ""},
        {"tiny chunks with long extensions", kChunked + QByteArray("1;" + QByteArray(1000, 'x') + "\r\na\r\n").repeated(10), State::Refused, 413,
         "", ""},
        {"chunk size past the limit before its data", kChunked + "ffff\r\nabc", State::Refused, 413, "", ""},
        {"chunk data without its line end", kChunked + "3\r\nabcXY0\r\n\r\n", State::Refused, 400, "", ""},
        {"trailer line without its end, past the head limit first", kChunked + "1\r\na\r\n0\r\nT: " + QByteArray(9000, 'x'), State::Refused, 431,
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer = c.input;
        const ParseResult r = takeRequest(buffer, kLimits);
        ASSERT_EQ(r.state, c.state);
        if (c.state == State::Refused) {
            EXPECT_EQ(r.refusal.status, c.status);
        }
        if (c.state == State::Complete) {
            EXPECT_EQ(r.request.body, c.body);
            EXPECT_EQ(buffer, c.left);
        }
        if (c.state == State::Incomplete) {
            EXPECT_EQ(buffer, c.input);
        }
    }
}

TEST(HttpRequestParser, RequestArrivingByteByByteIsTakenOnceWhole)
{
    const QByteArray body = QStringLiteral("grüße, 世界 \U0001F600").toUtf8();
    const QByteArray wire = "PUT /x?q=%20 HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
        + QByteArray::number(body.size() - 4, 16) + "\r\n" + body.left(body.size() - 4) + "\r\n4\r\n" + body.right(4) + "\r\n0\r\n\r\n";
    QByteArray buffer;
    for (qsizetype i = 0; i < wire.size(); ++i) {
        buffer += wire[i];
        const ParseResult r = takeRequest(buffer, HttpLimits{});
        if (i + 1 < wire.size()) {
            ASSERT_EQ(r.state, ParseResult::State::Incomplete) << "after " << i + 1 << " bytes";
            continue;
        }
        ASSERT_EQ(r.state, ParseResult::State::Complete);
        EXPECT_EQ(r.request.method, "PUT");
        EXPECT_EQ(r.request.target, "/x?q=%20");
        EXPECT_EQ(r.request.body, body);
        EXPECT_EQ(r.request.header("X-A"), "1");
        EXPECT_EQ(r.request.joinedHeader("x-a"), "1, 2");
        EXPECT_TRUE(buffer.isEmpty());
    }
}

// A request that comes in many small reads is read once: each call goes on where the last one
// stopped, so a client trickling tiny chunks or a long head costs the server its bytes, not
// their square.
TEST(HttpRequestParser, ARequestInManySmallReadsIsReadOnce)
{
    QByteArray headers;
    for (int i = 0; i < 1500; ++i)
        headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(24, 'f') + "\r\n";
    const struct {
        const char* name;
        QByteArray wire;
    } cases[] = {
        {"one-byte chunks", kChunked + QByteArray("1\r\na\r\n").repeated(20000) + "0\r\nT: x\r\n\r\n"},
        {"a long head", "GET / HTTP/1.1\r\n" + headers + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer;
        RequestProgress progress;
        ParseResult r;
        qsizetype scanned = 0;
        for (qsizetype i = 0; i < c.wire.size(); ++i) {
            buffer += c.wire[i];
            scanned = progress.scanned;
            r = takeRequest(buffer, HttpLimits{}, progress);
            ASSERT_EQ(r.state, i + 1 < c.wire.size() ? ParseResult::State::Incomplete : ParseResult::State::Complete) << "after " << i + 1 << " bytes";
        }
        EXPECT_LT(scanned, 4 * c.wire.size());
        if (c.wire.startsWith("POST")) {
            EXPECT_EQ(r.request.body, QByteArray(20000, 'a'));
        }
        EXPECT_TRUE(buffer.isEmpty());
    }
}

// A server must answer the same whatever the network's reads cut the stream into: each wire
// given whole and byte by byte ends in the same refusal or the same request.
TEST(HttpRequestParser, OutcomeDoesNotDependOnWhereTheStreamWasCut)
{
    constexpr HttpLimits limits{1024, 2048, 256};
    const QByteArray endOfBody = kChunked + "1\r\na\r\n0\r\n";
    const QByteArray wires[] = {
        // Earlier trailers leave less room for the head than one line may take.
        endOfBody + QByteArray("T: " + QByteArray(200, 'x') + "\r\n").repeated(4) + "U: " + QByteArray(300, 'y') + "\r\n\r\n",
        // A line exactly at the limit whose CRLF arrives in two reads.
        endOfBody + "T: " + QByteArray(253, 'x') + "\r\n\r\n",
        kChunked + "1;" + QByteArray(254, 'x') + "\r\na\r\n0\r\n\r\n",
        // Past the sending limit, a malformed size line is never reached.
        kChunked + QByteArray("1;" + QByteArray(200, 'x') + "\r\na\r\n").repeated(21) + "zz\r\n",
        // Past the sending limit, a chunk without its line end is never reached.
        kChunked + QByteArray("1;" + QByteArray(200, 'x') + "\r\na\r\n").repeated(21) + "3\r\nabcXY",
    };
    auto describe = [](const ParseResult& r) {
        if (r.state == ParseResult::State::Refused)
            return QByteArray::number(r.refusal.status);
        return r.state == ParseResult::State::Complete ? "complete " + r.request.body : QByteArray("incomplete");
    };
    for (const QByteArray& wire : wires) {
        SCOPED_TRACE(wire.left(120).toStdString());
        QByteArray whole = wire;
        const QByteArray expected = describe(takeRequest(whole, limits));
        ASSERT_NE(expected, "incomplete");
        QByteArray buffer;
        QByteArray got = "incomplete";
        for (qsizetype i = 0; i < wire.size() && got == "incomplete"; ++i) {
            buffer += wire[i];
            got = describe(takeRequest(buffer, limits));
        }
        EXPECT_EQ(got, expected);
    }
}

struct Client {
    QTcpSocket socket;
    QByteArray received;

    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    }
};

// Replies that finish later keep pipelined requests in order, and a peer gone mid-reply leaves
// its exchange harmless.
TEST(HttpServer, RepliesInTurnAndOutliveTheirPeer)
{
    std::vector<std::pair<HttpExchange, QByteArray>> pending;
    HttpServer server(HttpLimits{}, [&](HttpExchange ex, ParsedRequest req) { pending.emplace_back(ex, req.target); });
    ASSERT_TRUE(server.listen(0));
    {
        Client client(server.port());
        client.socket.write("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(test::waitUntil([&] { return !pending.empty(); }));
        test::waitUntil([] { return false; }, 50);
        ASSERT_EQ(pending.size(), 1u) << "the second request waits for the first reply";
        for (int i = 0; i < 2; ++i) {
            auto [ex, target] = pending.back();
            ex.write(responseHead(200, {}, target.size(), ConnectionHeader::Unsaid) + target);
            ex.finish();
            if (i == 0) {
                ASSERT_TRUE(test::waitUntil([&] { return pending.size() == 2; }));
            }
        }
        ASSERT_TRUE(test::waitUntil([&] { return client.received.contains("/2"); }));
        EXPECT_LT(client.received.indexOf("/1"), client.received.indexOf("/2"));
        client.socket.write("GET /3 HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(test::waitUntil([&] { return pending.size() == 3; }));
    }
    const HttpExchange orphan = pending.back().first;
    ASSERT_TRUE(test::waitUntil([&] { return !orphan.alive(); }));
    EXPECT_EQ(orphan.context(), nullptr);
    orphan.write("late");
    orphan.finish();
}

TEST(HttpServer, RefusesMalformedRequestsAndHandsUpgradesOverUnread)
{
    HttpServer server(HttpLimits{}, [](HttpExchange ex, ParsedRequest) {
        ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
        ex.finish();
    });
    QByteArray upgradeHead;
    server.setUpgradeHandler([&](QTcpSocket* s) {
        upgradeHead = s->peek(1024);
        s->deleteLater();
    });
    ASSERT_TRUE(server.listen(0));

    Client bad(server.port());
    bad.socket.write("GET / HTTP/1.1\r\nbroken\r\n\r\n");
    ASSERT_TRUE(test::waitUntil([&] { return bad.socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(bad.received, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    const QByteArray handshake = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    Client ws(server.port());
    ws.socket.write(handshake.left(20));
    test::waitUntil([] { return false; }, 50);
    ws.socket.write(handshake.mid(20));
    ASSERT_TRUE(test::waitUntil([&] { return !upgradeHead.isEmpty(); }));
    EXPECT_EQ(upgradeHead, handshake);
}

// Half-open and slow connections do not hold the server: a head that drips in gets 408, an idle
// connection is closed, and a connection whose reply is under way is left alone.
TEST(HttpServer, SlowAndIdleConnectionsAreClosed)
{
    HttpLimits limits;
    limits.headerTimeoutMs = 200;
    limits.idleTimeoutMs = 400;
    std::vector<HttpExchange> pending;
    HttpServer server(limits, [&](HttpExchange ex, ParsedRequest) { pending.push_back(ex); });
    ASSERT_TRUE(server.listen(0));

    Client drip(server.port());
    Client idle(server.port());
    Client busy(server.port());
    busy.socket.write("GET /slow HTTP/1.1\r\n\r\n");
    QTimer dripper;
    QObject::connect(&dripper, &QTimer::timeout, &drip.socket, [&] { drip.socket.write("x"); });
    drip.socket.write("GET / HTTP/1.1\r\nX-Slow: ");
    dripper.start(50);
    ASSERT_TRUE(test::waitUntil([&] { return drip.socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(drip.received.startsWith("HTTP/1.1 408")) << drip.received.constData();
    ASSERT_TRUE(test::waitUntil([&] { return idle.socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(idle.received.isEmpty());

    ASSERT_EQ(pending.size(), 1u);
    test::waitUntil([] { return false; }, 2 * limits.idleTimeoutMs);
    EXPECT_EQ(busy.socket.state(), QAbstractSocket::ConnectedState);
    pending[0].write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
    pending[0].finish();
    ASSERT_TRUE(test::waitUntil([&] { return busy.socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(busy.received.startsWith("HTTP/1.1 204"));
}

// Requests sent behind one whose reply is under way stay in the kernel: the server reads no
// further than its socket's bounded buffer, and answers them all once the reply is done.
TEST(HttpServer, ReadsNoFurtherWhileAReplyIsUnderWay)
{
    HttpLimits limits;
    limits.maxPendingBytes = 16 * 1024;
    std::vector<HttpExchange> held;
    int answered = 0;
    HttpServer server(limits, [&](HttpExchange ex, ParsedRequest req) {
        if (req.target == "/slow") {
            held.push_back(ex);
            return;
        }
        ++answered;
        ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
        ex.finish();
    });
    ASSERT_TRUE(server.listen(0));
    Client client(server.port());
    const QByteArray one = "POST /f HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + QByteArray(4096, 'x');
    constexpr int kBehind = 256;
    client.socket.write("GET /slow HTTP/1.1\r\n\r\n" + one.repeated(kBehind));
    ASSERT_TRUE(test::waitUntil([&] { return !held.empty(); }));
    // Either the socket's buffer fills and reading stops, or the server reads on into memory.
    ASSERT_TRUE(test::waitUntil([&] {
        const HttpServer::Held h = server.held();
        return h.unread >= limits.maxPendingBytes || h.read > 4 * limits.maxPendingBytes;
    }));
    EXPECT_LE(server.held().read, limits.maxPendingBytes + one.size());
    EXPECT_EQ(answered, 0);
    held[0].write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
    held[0].finish();
    ASSERT_TRUE(test::waitUntil([&] { return answered == kBehind; }, 20000));
    EXPECT_EQ(client.received.count("HTTP/1.1 204"), kBehind + 1);
}

// A body that trickles in, each byte well within the idle time, still ends at the request's
// deadline.
TEST(HttpServer, TrickledBodyMeetsTheRequestDeadline)
{
    HttpLimits limits;
    limits.requestTimeoutMs = 300;
    HttpServer server(limits, [](HttpExchange ex, ParsedRequest) {
        ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
        ex.finish();
    });
    ASSERT_TRUE(server.listen(0));
    Client drip(server.port());
    drip.socket.write("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    QTimer dripper;
    QObject::connect(&dripper, &QTimer::timeout, &drip.socket, [&] { drip.socket.write("x"); });
    dripper.start(20);
    ASSERT_TRUE(test::waitUntil([&] { return drip.socket.state() == QAbstractSocket::UnconnectedState; }, 10000));
    EXPECT_TRUE(drip.received.startsWith("HTTP/1.1 408")) << drip.received.constData();
}

// Past a cap, a new connection takes the place of the quietest one that holds no request; when
// every one is busy it is refused, and closed connections give their places back.
TEST(HttpServer, ConnectionsPastACapDisplaceAQuietOneOrAreRefused)
{
    struct Case {
        const char* name;
        int total;
        int perPeer;
    };
    for (const Case& cap : {Case{"all told", 2, -1}, Case{"per peer", -1, 2}}) {
        SCOPED_TRACE(cap.name);
        HttpLimits limits;
        limits.maxConnections = cap.total;
        limits.maxConnectionsPerPeer = cap.perPeer;
        std::vector<HttpExchange> held;
        HttpServer server(limits, [&](HttpExchange ex, ParsedRequest req) {
            if (req.target == "/hold") {
                held.push_back(ex);
                return;
            }
            ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
            ex.finish();
        });
        ASSERT_TRUE(server.listen(0));
        auto first = std::make_unique<Client>(server.port());
        ASSERT_TRUE(test::waitUntil([&] { return server.openConnections() == 1; }));
        Client second(server.port());
        ASSERT_TRUE(test::waitUntil([&] { return server.openConnections() == 2; }));
        Client third(server.port());
        ASSERT_TRUE(test::waitUntil([&] { return first->socket.state() == QAbstractSocket::UnconnectedState; }));
        third.socket.write("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(test::waitUntil([&] { return third.received.startsWith("HTTP/1.1 204"); }));

        second.socket.write("GET /hold HTTP/1.1\r\n\r\n");
        third.socket.write("GET /hold HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(test::waitUntil([&] { return held.size() == 2 && server.openConnections() == 2; }));
        Client refused(server.port());
        ASSERT_TRUE(test::waitUntil([&] { return refused.socket.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_TRUE(refused.received.startsWith("HTTP/1.1 503")) << refused.received.constData();
        EXPECT_EQ(second.socket.state(), QAbstractSocket::ConnectedState);
        for (HttpExchange& ex : held) {
            ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
            ex.finish();
        }
        first.reset();
        ASSERT_TRUE(test::waitUntil([&] { return server.openConnections() == 2; }));
    }
}

// An upload refused as too large while it is still being sent is read on and dropped for a while,
// so that its client, busy sending, gets to read the refusal rather than a reset.
TEST(HttpServer, AnUploadRefusedWhileItIsSentIsAnsweredNotReset)
{
    HttpLimits limits;
    limits.maxBodyBytes = 1024 * 1024;
    HttpServer server(limits, [](HttpExchange ex, ParsedRequest) {
        ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
        ex.finish();
    });
    ASSERT_TRUE(server.listen(0));
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
    constexpr qint64 kSize = 8 * 1024 * 1024;
    s.write("POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(kSize) + "\r\n\r\n");
    const QByteArray piece(64 * 1024, 'x');
    qint64 sent = 0;
    test::waitUntil([&] {
        while (sent < kSize && s.bytesToWrite() < 256 * 1024 && s.state() == QAbstractSocket::ConnectedState) {
            s.write(piece);
            sent += piece.size();
        }
        return (sent >= kSize && s.bytesToWrite() == 0) || s.state() != QAbstractSocket::ConnectedState;
    }, 20000);
    QByteArray got;
    test::waitUntil([&] {
        got += s.readAll();
        return got.contains("\r\n\r\n") || s.state() == QAbstractSocket::UnconnectedState;
    }, 10000);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 413")) << got.left(200).constData() << " after " << sent << " bytes, " << s.errorString().toStdString();
}

// Connections that began a request and never finish it fill no cap for good: the one that began
// longest ago gives its place to a new connection, with a refusal that says why.
TEST(HttpServer, UnfinishedRequestsAtTheCapGiveWayToNewConnections)
{
    HttpLimits limits;
    limits.maxConnections = 3;
    HttpServer server(limits, [&](HttpExchange ex, ParsedRequest) {
        ex.write(responseHead(204, {}, 0, ConnectionHeader::Unsaid));
        ex.finish();
    });
    ASSERT_TRUE(server.listen(0));
    std::vector<std::unique_ptr<Client>> partial;
    for (int i = 0; i < 3; ++i) {
        partial.push_back(std::make_unique<Client>(server.port()));
        partial.back()->socket.write("G");
        // Each one's request has begun before the next connects.
        ASSERT_TRUE(test::waitUntil([&] { return server.held().read == i + 1; }));
    }
    Client ordinary(server.port());
    ordinary.socket.write("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::waitUntil([&] { return ordinary.received.startsWith("HTTP/1.1 204"); })) << ordinary.received.constData();
    ASSERT_TRUE(test::waitUntil([&] { return partial[0]->socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(partial[0]->received.startsWith("HTTP/1.1 503")) << partial[0]->received.constData();
    EXPECT_EQ(partial[1]->socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(partial[2]->socket.state(), QAbstractSocket::ConnectedState);
}

// A peer that asks and never reads gets no more answers queued than the limit allows, and is
// dropped once it has read nothing for the idle time.
TEST(HttpServer, RepliesWaitForAPeerThatDoesNotRead)
{
    HttpLimits limits;
    limits.maxPendingBytes = 64 * 1024;
    limits.idleTimeoutMs = 300;
    int answered = 0;
    const QByteArray big(1024 * 1024, 'r');
    HttpServer server(limits, [&](HttpExchange ex, ParsedRequest) {
        ++answered;
        ex.write(responseHead(200, {}, big.size(), ConnectionHeader::Unsaid) + big);
        ex.finish();
    });
    ASSERT_TRUE(server.listen(0));
    QTcpSocket deaf;
    deaf.setReadBufferSize(1);
    deaf.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(test::waitUntil([&] { return deaf.state() == QAbstractSocket::ConnectedState; }));
    constexpr int kAsked = 64;
    deaf.write(QByteArray("GET / HTTP/1.1\r\n\r\n").repeated(kAsked));
    ASSERT_TRUE(test::waitUntil([&] { return answered == kAsked || server.openConnections() == 0; }, 20000));
    EXPECT_LT(answered, kAsked);
}

// A WebSocket handshake that never ends is timed like any other head.
TEST(HttpServer, UnfinishedUpgradeHeadTimesOut)
{
    HttpLimits limits;
    limits.headerTimeoutMs = 200;
    HttpServer server(limits, [](HttpExchange ex, ParsedRequest) { ex.close(); });
    bool upgraded = false;
    server.setUpgradeHandler([&](QTcpSocket* s) {
        upgraded = true;
        s->deleteLater();
    });
    ASSERT_TRUE(server.listen(0));
    Client half(server.port());
    half.socket.write("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n");
    ASSERT_TRUE(test::waitUntil([&] { return half.socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_FALSE(upgraded);
}

} // namespace

// A header whose name or value could end its line is left out of the head, so a stored value
// (an upload's cache setting, an echoed content type) cannot add headers of its own.
TEST(HttpResponseHead, AHeaderThatCouldEndItsLineIsLeftOut)
{
    const QByteArray planted[] = {QByteArray("max-age=60\r\nSet-Cookie: s=1"), QByteArray("a\nSet-Cookie: s=1"), QByteArray("a\rSet-Cookie: s=1"),
                                  QByteArray("a\0Set-Cookie: s=1", 17)};
    for (const QByteArray& value : planted) {
        const QByteArray head = responseHead(200, {{"Cache-Control", value}, {"X-Kept", "yes"}}, 0, ConnectionHeader::Unsaid);
        EXPECT_FALSE(head.contains("Set-Cookie")) << head.toStdString();
        EXPECT_FALSE(head.contains("Cache-Control"));
        EXPECT_TRUE(head.contains("X-Kept: yes\r\n"));
    }
    EXPECT_FALSE(responseHead(200, {{"X-A: b\r\nSet-Cookie", "s=1"}}, 0, ConnectionHeader::Unsaid).contains("Set-Cookie"));
    EXPECT_TRUE(responseHead(200, {{"Cache-Control", "max-age=60"}}, 0, ConnectionHeader::Unsaid).contains("Cache-Control: max-age=60\r\n"));
}
