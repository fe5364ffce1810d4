/*
 * Checks the loopback HTTP server from the client's side: routing, the request log, body framing,
 * gated streams, dropped connections and keep-alive. Each test starts servers of its own, scripts
 * replies with route(), sends requests and checks what arrives. Most requests go through Fetch,
 * which gathers the body by signal and hands over a Fetched from wait(). A bare QTcpSocket takes
 * its place where exact bytes on the wire matter.
 */
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

using namespace tallisk::test;

namespace {

struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QNetworkReply* reply = nullptr; // valid until the manager goes
};

// Starts a request and collects the body from readyRead as it streams in.
class Fetch {
public:
    Fetch(QNetworkAccessManager& nam, const QUrl& url, const QByteArray& method = "GET", const QByteArray& body = {},
          const HttpHeaders& headers = {})
    {
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        reply_ = nam.sendCustomRequest(request, method, body);
        // The lambda holds this, so a Fetch must stay in place, uncopied, until its reply has
        // finished. A temporary such as Fetch(...).wait() lives to the end of the full expression,
        // after wait() has returned.
        QObject::connect(reply_, &QNetworkReply::readyRead, reply_, [this] { result_.body += reply_->readAll(); });
    }

    bool finished() const { return reply_->isFinished(); }
    const QByteArray& soFar() const { return result_.body; }

    // A wait that runs out is recorded as a failure but does not stop here, so the result may then
    // hold a partial body. The status is 0 when no HTTP status arrived.
    Fetched wait()
    {
        EXPECT_TRUE(waitUntil([this] { return reply_->isFinished(); }, 10000));
        // Takes what no readyRead has delivered yet; bytes already read are gone from the reply,
        // so nothing is added twice.
        result_.body += reply_->readAll();
        result_.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result_.error = reply_->error();
        result_.reply = reply_;
        return result_;
    }

private:
    QNetworkReply* reply_ = nullptr;
    Fetched result_;
};

} // namespace

TEST(LoopbackHttpServer, RoutesRepliesAndLogsRequests)
{
    LoopbackHttpServer server;
    QNetworkAccessManager nam;
    HttpReply created = HttpReply::json(201, R"({"id":7})");
    created.headers << std::pair{QByteArray("X-Request-Id"), QByteArray("abc")};
    server.route("POST", "/v1/items", created);
    // Newer than the plain route, so it is asked first: full=yes fails the predicate and falls
    // back to the 201 route, dry=1 passes and gets 202.
    server.route("POST", "/v1/items", [](const RecordedRequest& r) { return r.query == "dry=1"; },
                 [](const RecordedRequest&) { return HttpReply::text(202, "dry run"); });

    Fetched a = Fetch(nam, server.url("/v1/items?full=yes"), "POST", R"({"name":"x"})",
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}})
                    .wait();
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, R"({"id":7})");
    EXPECT_EQ(a.reply->rawHeader("X-Request-Id"), "abc");
    EXPECT_EQ(a.reply->header(QNetworkRequest::ContentTypeHeader).toString(), "application/json");

    EXPECT_EQ(Fetch(nam, server.url("/v1/items?dry=1"), "POST", "{}").wait().body, "dry run");
    Fetched missing = Fetch(nam, server.url("/nowhere")).wait();
    EXPECT_EQ(missing.status, 404);

    const QList<RecordedRequest> log = server.requests();
    // The request answered with 404 is logged too, so the entries are full=yes, dry=1 and
    // /nowhere.
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v1/items");
    EXPECT_EQ(log[0].query, "full=yes");
    EXPECT_EQ(log[0].header("authorization"), "Bearer t");
    EXPECT_EQ(log[0].body, R"({"name":"x"})");
    EXPECT_EQ(log[2].method, "GET");
    EXPECT_EQ(log[2].path, "/nowhere");
}

TEST(LoopbackHttpServer, BodySurvivesEveryChunkAndPieceSplit)
{
    LoopbackHttpServer server;
    QNetworkAccessManager nam;
    const QByteArray body = "hello, world";
    for (bool chunked : {false, true}) {
        // The body has 12 bytes. With chunkAt 5 and pieceAt 4 the chunks are "hello", "," and "
        // world" while the pieces are "hell", "o," and " world", so one cut falls inside a chunk
        // and the other on a chunk's end.
        for (int chunkAt = 1; chunkAt < body.size(); ++chunkAt) {
            for (int pieceAt = 0; pieceAt <= body.size(); ++pieceAt) {
                // Leaves the piece loop at once, so plain replies run for chunkAt 1 alone: 13
                // requests, against 11 times 13 for chunked ones.
                if (!chunked && chunkAt > 1)
                    break; // chunk sizes mean nothing without chunked transfer
                SCOPED_TRACE(testing::Message() << "chunked " << chunked << " chunk " << chunkAt << " piece " << pieceAt);
                HttpReply reply;
                reply.chunked = chunked;
                reply.chunkSizes = {chunkAt, 1};
                reply.pieces = splitAt(body, {pieceAt, pieceAt + 2});
                // Added anew in each round; the newest route wins, so this round's reply answers.
                server.route("GET", "/split", reply);
                Fetched f = Fetch(nam, server.url("/split")).wait();
                EXPECT_EQ(f.error, QNetworkReply::NoError);
                EXPECT_EQ(f.body, body);
            }
        }
    }
}

TEST(LoopbackHttpServer, StreamsServerSentEventsPieceByPiece)
{
    LoopbackHttpServer server;
    QNetworkAccessManager nam;
    HttpReply reply = sseReply({{"{\"n\":1}", "delta"}, {"line one\nline two"}, {"[DONE]"}});
    // Without split offsets piece n is event n, so the gate holds back the second event and, as
    // pieces go out in order, the third.
    reply.pieces[1].gate = "second";
    reply.pieces[2].delayMs = 20;
    server.route("GET", "/stream", reply);

    Fetch fetch(nam, server.url("/stream"));
    ASSERT_TRUE(waitUntil([&] { return !fetch.soFar().isEmpty(); }));
    EXPECT_EQ(fetch.soFar(), "event: delta\ndata: {\"n\":1}\n\n");
    EXPECT_FALSE(fetch.finished());
    EXPECT_EQ(server.waitingAt("second"), 1);

    // Must come before wait(), which would otherwise run out with the reply still held at the
    // gate.
    server.release("second");
    Fetched f = fetch.wait();
    EXPECT_EQ(f.error, QNetworkReply::NoError);
    EXPECT_EQ(f.reply->rawHeader("Content-Type"), "text/event-stream");
    EXPECT_EQ(f.body, "event: delta\ndata: {\"n\":1}\n\ndata: line one\ndata: line two\n\ndata: [DONE]\n\n");

    // An opened gate lets later replies through at once.
    EXPECT_EQ(Fetch(nam, server.url("/stream")).wait().body, f.body);
}

// Checked on the wire: QNetworkAccessManager does not reliably report a chunked body cut
// mid-chunk as an error (now and then it finishes the reply with NoError and the bytes so far),
// so only the bytes sent before the close show that the server drops where it is told to.
TEST(LoopbackHttpServer, DropClosesTheConnectionAtTheChosenPoint)
{
    struct Case {
        const char* name;
        HttpReply::Drop drop;
        bool chunked;
        QByteArray sent;
    };
    // Both pieces are 11 bytes long, so the length announced is the full 22 even when the reply is
    // cut short.
    const QByteArray plainHead = "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n";
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // An empty chunkSizes makes the whole body one chunk, whose size line is 22 in hexadecimal,
    // 16; the cut after the first piece falls inside it.
    const Case cases[] = {
        {"before headers", HttpReply::Drop::BeforeHeaders, false, ""},
        {"after headers", HttpReply::Drop::AfterHeaders, false, plainHead},
        {"mid body", HttpReply::Drop::MidBody, false, plainHead + "first half "},
        {"mid chunked body", HttpReply::Drop::MidBody, true, chunkedHead + "16\r\nfirst half "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackHttpServer server;
        HttpReply reply;
        reply.pieces = {"first half ", "second half"};
        reply.chunked = tc.chunked;
        reply.drop = tc.drop;
        reply.dropAfterPieces = 1;
        server.route("GET", "/drop", reply);

        QTcpSocket socket;
        QByteArray received;
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        socket.connectToHost("127.0.0.1", server.port());
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        received += socket.readAll();
        EXPECT_EQ(received, tc.sent);
        EXPECT_EQ(server.requests().size(), 1);
    }
}

TEST(LoopbackHttpServer, DelaysAndKeepAlive)
{
    LoopbackHttpServer server;
    QNetworkAccessManager nam;
    HttpReply slow;
    slow.headerDelayMs = 50;
    slow.pieces = {BodyPiece("slow ", 20), BodyPiece("but ", 20), BodyPiece("whole", 20)};
    server.route("GET", "/slow", slow);
    HttpReply closing = HttpReply::text(200, "bye");
    closing.closeAfter = true;
    server.route("GET", "/close", closing);

    EXPECT_EQ(Fetch(nam, server.url("/slow")).wait().body, "slow but whole");
    EXPECT_EQ(Fetch(nam, server.url("/close")).wait().body, "bye");
    EXPECT_EQ(Fetch(nam, server.url("/slow")).wait().body, "slow but whole");

    const QList<RecordedRequest> log = server.requests();
    ASSERT_EQ(log.size(), 3);
    // Requests made one after another through one manager reuse the open connection; closeAfter
    // ends it after "bye", so the third needs a new one.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_NE(log[1].connection, log[2].connection);
}

TEST(LoopbackHttpServer, ReadsChunkedAndPipelinedRequestBodies)
{
    LoopbackHttpServer server;
    server.route("POST", "/upload", [](const RecordedRequest& r) { return HttpReply::text(200, "got " + r.body); });
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", server.port());
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // Both requests go out in one write, so the server must find where the first ends. Its chunks
    // of 5 and 7 bytes join to "hello, there", and the extension after the second size is no part
    // of the body.
    socket.write("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n7;ext=1\r\n, there\r\n0\r\n\r\n"
                 "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    ASSERT_TRUE(waitUntil([&] { return received.contains("got abc"); }));
    // "got " and the 12 decoded bytes make 16, so no chunk framing was left in the body.
    EXPECT_TRUE(received.contains("Content-Length: 16\r\n\r\ngot hello, there"));

    const QList<RecordedRequest> log = server.requests();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].body, "hello, there");
    EXPECT_EQ(log[1].body, "abc");
}
