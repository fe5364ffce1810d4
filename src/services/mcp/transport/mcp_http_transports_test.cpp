// The two HTTP transports against a scripted loopback server: headers, sessions, reply forms,
// endpoints, and servers that fail or go away mid-reply.
#include "services/mcp/mcp_json_rpc.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_sse_decoder.h"
#include "services/mcp/transport/mcp_sse_transport.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "utils/failures.h"

#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::BodyPiece;
using test::HttpReply;
using test::LoopbackHttpServer;
using test::RecordedRequest;
using test::failureOf;
using test::runTask;
using test::SseEvent;
using test::waitUntil;

// Records what a transport emits. Build it before sending or connecting, since signals emitted
// earlier have no receiver, and keep it in place, since the connections hold its address.
struct Inbox {
    explicit Inbox(McpTransportConnection& t)
    {
        QObject::connect(&t, &McpTransportConnection::message, [this](const Json& m) { messages << m; });
        QObject::connect(&t, &McpTransportConnection::incomingError, [this](std::exception_ptr) { ++errors; });
        QObject::connect(&t, &McpTransportConnection::incomingDone, [this] { done = true; });
    }
    QList<Json> messages;
    int errors = 0;
    bool done = false;
};

// Takes the reply by value, so a shared reply stays unchanged and each use can add its own header.
HttpReply withHeader(HttpReply r, QByteArray name, QByteArray value)
{
    r.headers << std::pair{std::move(name), std::move(value)};
    return r;
}

// Has both an id and a method, so the transport treats it as a request and waits for an answer
// with id 1.
const Json kPing = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};

TEST(McpHttpTransportTest, HeadersAndTheSessionIdFollowTheServer)
{
    LoopbackHttpServer server;
    int n = 0;
    // Replies 1 and 3 name a session, in different letter case; replies 2 and 4 name none, which
    // must not clear the one in use.
    server.route("POST", "/mcp", [&](const RecordedRequest&) {
        ++n;
        HttpReply r = HttpReply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
        if (n == 1)
            return withHeader(r, "Mcp-Session-Id", "s1");
        if (n == 3)
            return withHeader(r, "mcp-session-id", "s2");
        return r;
    });
    server.route("GET", "/mcp", HttpReply::text(405, ""));
    // The lower-case name has to replace the transport's own Content-Type rather than be sent
    // beside it.
    McpHttpTransport transport(server.url("/mcp"), {{"content-type", "application/json; charset=utf-8"}, {"X-Api-Key", "k"}});
    for (int i = 0; i < 4; ++i)
        runTask(transport.send(kPing));
    runTask(transport.openServerStream()); // 405: no stream, no failure
    const auto requests = server.requests();
    // Four POSTs and the GET.
    ASSERT_EQ(requests.size(), 5);
    // A session id shows up one request after the reply that set it: nothing at first, s1 after
    // reply 1, still s1 after the silent reply 2, and s2 after reply 3.
    EXPECT_EQ(requests[0].header("Mcp-Session-Id"), "");
    EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s1");
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s1");
    EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s2");
    EXPECT_EQ(requests[4].header("Mcp-Session-Id"), "s2"); // the GET too
    EXPECT_EQ(requests[4].method, "GET");
    // Counts the raw header list, because a lookup by name would not show a duplicate.
    int contentTypes = 0;
    for (const auto& [k, v] : requests[0].headers)
        contentTypes += k.compare("content-type", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(contentTypes, 1);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[0].header("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(requests[0].header("X-Api-Key"), "k");
    EXPECT_EQ(requests[0].body, toJsonBytes(kPing));
    runTask(transport.close());
    // After close() the send fails with a state error and does not reach the server.
    auto closed = failureOf<StateError>(transport.send(kPing));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->message(), "McpHttpTransport is closed");
}

// Runs one request against each form of reply and checks the number of messages delivered, the
// exact failure text, and the session id.
TEST(McpHttpTransportTest, ReplyForms)
{
    const QByteArray progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})";
    const QByteArray response = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    struct Case {
        const char* name;
        HttpReply reply;
        // Counts messages that reach the inbox, also for replies that fail the send in the end.
        int delivered;
        std::optional<QString> failure;
    };
    // The array delivers two, as 7 is not an object. In the event stream the text that is not JSON
    // and the array are passed over, leaving the notification and the answer. The answer split
    // over two data lines still parses, since the newline between them is plain JSON whitespace.
    const QList<Case> cases = {
        {"202 with a body", HttpReply::text(202, response, "application/json"), 0, {}},
        {"one JSON object", HttpReply::json(200, response), 1, {}},
        {"a JSON array", HttpReply::json(200, "[" + progress + "," + response + ",7]"), 2, {}},
        // A request's reply that holds no answer fails it at once, as an event stream does.
        {"not JSON", HttpReply::text(200, "hello"), 0, QStringLiteral("the MCP server's reply ended before it answered request 1")},
        {"empty", HttpReply::text(200, ""), 0, QStringLiteral("the MCP server's reply ended before it answered request 1")},
        {"event stream", test::sseReply({{progress}, {"not json"}, {"[1]"}, {response, "message"}}, {3, 40}), 2, {}},
        {"data over two lines", test::sseReply({{R"({"jsonrpc":"2.0",)" "\n" R"("id":1,"result":{}})"}}), 1, {}},
        {"stream that ends unanswered", test::sseReply({{progress}}), 1, QStringLiteral("the MCP server ended the event stream before answering request 1")},
        {"401", HttpReply::json(401, "{}"), 0, QStringLiteral("McpHttpException(401): authentication required")},
        {"500", HttpReply::text(500, "oops"), 0, QStringLiteral("McpHttpException(500): POST returned 500")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        // The header is added to the failing replies too, because the transport takes the session
        // before it looks at the status.
        server.route("POST", "/mcp", withHeader(c.reply, "mcp-session-id", "err-too"));
        McpHttpTransport transport(server.url("/mcp"));
        Inbox inbox(transport);
        if (c.failure) {
            auto e = failureOf<Error>(transport.send(kPing));
            ASSERT_TRUE(e);
            EXPECT_EQ(QString::fromUtf8(e->what()), *c.failure);
        } else {
            runTask(transport.send(kPing));
        }
        // Checked after failures as well: the stream that ends unanswered has still delivered its
        // notification.
        EXPECT_EQ(inbox.messages.size(), c.delivered);
        EXPECT_EQ(transport.sessionId(), QStringLiteral("err-too"));
        runTask(transport.close());
    }
}

// What arrived whole before the break is delivered, and the send then fails because its answer was
// lost.
TEST(McpHttpTransportTest, StreamThatBreaksOffFailsTheSendAfterWhatArrived)
{
    LoopbackHttpServer server;
    // Cut inside the second event, so that the break is inside a chunk.
    HttpReply reply = test::sseReply({{R"({"jsonrpc":"2.0","method":"a"})"}, {R"({"jsonrpc":"2.0","id":1,"result":{}})"}}, {50});
    reply.drop = HttpReply::Drop::MidBody;
    // The connection drops after the first piece, which holds the complete first event and the
    // start of the answer.
    reply.dropAfterPieces = 1;
    server.route("POST", "/mcp", reply);
    McpHttpTransport transport(server.url("/mcp"));
    Inbox inbox(transport);
    EXPECT_THROW(runTask(transport.send(kPing)), Error);
    EXPECT_EQ(inbox.messages.size(), 1);
}

// Covers both kinds of open stream: a push stream with an event half delivered to the test, and a
// POST whose reply has started but brings no data.
TEST(McpHttpTransportTest, CloseEndsStreamsStillOpen)
{
    LoopbackHttpServer server;
    HttpReply held = test::sseReply({{R"({"jsonrpc":"2.0","method":"pushed"})"}});
    // Waits on a name that this test does not release, so the stream stays open after the first
    // event.
    held.pieces << BodyPiece("data: {}\n\n", 0, "never");
    server.route("GET", "/mcp", held);
    HttpReply slow = test::sseReply({});
    // Replaces the pieces but keeps the event-stream headers, so the POST gets its head and then
    // waits for a body.
    slow.pieces = {BodyPiece("", 0, "never")};
    server.route("POST", "/slow", slow);
    McpHttpTransport transport(server.url("/mcp"));
    Inbox inbox(transport);
    runTask(transport.openServerStream());
    ASSERT_TRUE(waitUntil([&] { return !inbox.messages.isEmpty(); }));
    EXPECT_EQ(inbox.messages[0]["method"], "pushed");

    McpHttpTransport stalled(server.url("/slow"));
    auto pending = stalled.send(kPing);
    // The condition cannot come true; the call just runs the event loop for 100 ms so that the
    // POST is under way when close() comes.
    waitUntil([] { return false; }, 100);
    runTask(stalled.close());
    // The waiting send must end with an error rather than hang.
    EXPECT_THROW(runTask(std::move(pending)), Error);
    runTask(transport.close());
    // Closing also tells the receivers that nothing more will come in.
    EXPECT_TRUE(inbox.done);
}

// The counterpart of the tolerated 405: other error statuses do fail the call, with 401 getting
// its own text in place of the general one.
TEST(McpHttpTransportTest, ServerStreamFailures)
{
    for (const auto& [status, text] : {std::pair{401, "McpHttpException(401): authentication required"}, std::pair{500, "McpHttpException(500): server-stream GET failed"}}) {
        LoopbackHttpServer server;
        server.route("GET", "/mcp", HttpReply::text(status, "no"));
        McpHttpTransport transport(server.url("/mcp"));
        auto e = failureOf<McpHttpException>(transport.openServerStream());
        ASSERT_TRUE(e);
        EXPECT_STREQ(e->what(), text);
    }
}

// A server that floods a body or an event past the budget, dies mid-reply or hangs after its
// head: each costs its own call, with the reason, and the session goes on; a call that timed
// out lets its connection go.
TEST(McpHttpTransportTest, AHostileServerCostsOneCallAtATime)
{
    LoopbackHttpServer server;
    // Keeps the last method seen on a connection, which later finds the connection that the
    // hanging call used.
    QHash<int, std::string> methodOf;
    // Written a megabyte at a time from one shared block, so that the peer itself never holds
    // up the loop.
    const QByteArray block(1 << 20, 'x');
    const auto flood = [&](QByteArray head, QByteArray tail, QByteArray contentType) {
        HttpReply r;
        r.headers << std::pair{QByteArray("Content-Type"), contentType};
        r.pieces << BodyPiece(head);
        // The "<=" gives one block more than fits in the limit, so the blocks alone exceed it,
        // whatever the head adds.
        for (qsizetype i = 0; i <= kMcpMaxMessageBytes / block.size(); ++i)
            r.pieces << BodyPiece(block);
        r.pieces << BodyPiece(tail);
        return r;
    };
    // The method name selects the server's behaviour, and a name without a case of its own, such
    // as "ping", gets a good answer. The request's id is put into the reply so that the answer
    // matches.
    server.route("POST", "/mcp", [&](const RecordedRequest& r) {
        const Json m = parseJson(r.body);
        const std::string method = m.value("method", "");
        methodOf.insert(r.connection, method);
        const QByteArray id = toJsonBytes(m["id"]);
        if (method == "flood")
            return flood(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"x":")", "\"}}", "application/json");
        // The event stays open through the whole flood, so the limit has to act on an unfinished
        // event and not just on complete ones.
        if (method == "floodEvents")
            return flood("data: ", "\n\n", "text/event-stream");
        // A whole body that holds half a reply, as a server that went away can leave it.
        if (method == "cut")
            return HttpReply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"o)");
        HttpReply ok = HttpReply::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"ok":true}})");
        if (method == "dies") {
            ok.drop = HttpReply::Drop::MidBody;
            // Cut right after the id, so what arrives is not complete JSON.
            ok.pieces = {BodyPiece(R"({"jsonrpc":"2.0","id":)" + id), BodyPiece(",")};
            ok.dropAfterPieces = 1;
        } else if (method == "hang") {
            // The first piece is sent and the rest withheld, which leaves the call to end by its
            // own time limit.
            ok.pieces = {BodyPiece(R"({"jsonrpc":"2.0","id":)"), BodyPiece(id + "}", 0, "never")};
        }
        return ok;
    });
    server.route("GET", "/mcp", HttpReply::text(405, ""));
    auto transport = std::make_shared<McpHttpTransport>(server.url("/mcp"));
    McpJsonRpc rpc(transport);
    // Turns a result or a failure into one string, so that each step is a single comparison. The
    // runs between failures call "ping" to show that the session still works.
    const auto outcome = [&](const char* method, int timeoutMs = 60000) -> QString {
        try {
            return QString::fromStdString(runTask(rpc.request(QString::fromUtf8(method), std::chrono::milliseconds(timeoutMs))).dump());
        } catch (const std::exception& e) {
            return QStringLiteral("failed: ") + QString::fromUtf8(e.what());
        }
    };
    EXPECT_EQ(outcome("ping"), R"({"ok":true})");
    // One flood is a plain body and the other a single event; they pass through different limit
    // checks but must give the same reason.
    for (const char* method : {"flood", "floodEvents"}) {
        const QString flooded = outcome(method);
        EXPECT_TRUE(flooded.contains("larger than 32 MB")) << method << ": " << flooded.toStdString();
        EXPECT_EQ(outcome("ping"), R"({"ok":true})") << method;
    }
    EXPECT_TRUE(outcome("dies").startsWith("failed: "));
    EXPECT_EQ(outcome("ping"), R"({"ok":true})");
    const QString cut = outcome("cut", 20000);
    // The text matters here: the call has to fail because the reply ended, not because its 20
    // seconds ran out.
    EXPECT_TRUE(cut.contains("ended before it answered")) << cut.toStdString();

    EXPECT_TRUE(outcome("hang", 100).contains("timed out"));
    int hung = -1;
    // Just one call hangs, so at most one connection can match.
    for (auto it = methodOf.constBegin(); it != methodOf.constEnd(); ++it)
        if (it.value() == "hang")
            hung = it.key();
    ASSERT_GE(hung, 0);
    // Looks at both ends: the server sees its connection closed, and the transport has dropped the
    // exchange. Either alone could leave something of the timed-out request behind.
    EXPECT_TRUE(waitUntil([&] { return !server.connectionOpen(hung) && transport->openExchanges() == 0; }));
    EXPECT_EQ(outcome("ping"), R"({"ok":true})");
    runTask(transport->close());
}

// Feeds the same bytes in two parts, split at every position inside them, so a cut may fall within
// a field name, between CR and LF, or at a blank line. The events must come out the same.
TEST(McpSseDecoderTest, EventsHoweverTheBytesAreCut)
{
    // Mixes CRLF and LF line ends, extra spaces before a value, a comment and an id. The name
    // "named" comes without data and is no event by itself; it stays for the data that follows.
    const QByteArray stream = "event: endpoint\r\ndata:   /messages?s=1\r\n\r\nevent: named\n\n"
                              "data: {\"a\":\n"
                              "data:1}\n\n: comment\nid: 3\ndata: last";
    // Two data lines are joined with a newline, and "last" has no blank line after it, so it is
    // finish() that ends it.
    const QList<McpSseEvent> expected = {{"/messages?s=1", QStringLiteral("endpoint")}, {"{\"a\":\n1}", QStringLiteral("named")}, {"last", std::nullopt}};
    for (int cut = 1; cut < stream.size(); ++cut) {
        McpSseDecoder decoder(kMcpMaxMessageBytes);
        QList<McpSseEvent> events = decoder.feed(QByteArrayView(stream).first(cut));
        events << decoder.feed(QByteArrayView(stream).sliced(cut));
        events << decoder.finish();
        ASSERT_EQ(events, expected) << "cut at " << cut;
    }
}

// A stream that passes the budget or breaks UTF-8 loses that event alone, whatever the cuts,
// and never holds more than the budget.
TEST(McpSseDecoderTest, AnEventOverTheBudgetOrNotUtf8IsDroppedAndTheStreamGoesOn)
{
    // A refused event is expected without data and without its name, even where the stream gave
    // one.
    const McpSseEvent tooLarge{{}, std::nullopt, McpSseRefusal::tooLarge};
    const McpSseEvent notUtf8{{}, std::nullopt, McpSseRefusal::notUtf8};
    const struct {
        QByteArray stream;
        QList<McpSseEvent> expected;
    } cases[] = {
        {"data: " + QByteArray(40, 'x') + "\n\ndata: ok\n\n", {tooLarge, {"ok", std::nullopt}}},
        {"event: big\ndata: 0123456789\ndata: 0123456789\ndata: 0123456789\n\ndata: ok\n\n", {tooLarge, {"ok", std::nullopt}}},
        {"data: a\xff\xfe\ndata: b\n\nevent: e\ndata: ok\r\n\r\n", {notUtf8, {"ok", QStringLiteral("e")}}},
        {"data: ok\n\ndata: " + QByteArray(100, 'y'), {{"ok", std::nullopt}, tooLarge}},
    };
    for (const auto& c : cases)
        for (int cut = 1; cut < c.stream.size(); ++cut) {
            // A fresh decoder for each cut, so no state carries over from the previous split.
            McpSseDecoder decoder(32);
            QList<McpSseEvent> events = decoder.feed(QByteArrayView(c.stream).first(cut));
            events << decoder.feed(QByteArrayView(c.stream).sliced(cut));
            events << decoder.finish();
            ASSERT_EQ(events, c.expected) << c.stream.toStdString() << " cut at " << cut;
        }
}

// A loopback server that offers the event stream at /sse; calling stream() again sets what the
// following connections receive.
struct SseServer {
    LoopbackHttpServer server;
    // The event stream: the given events, then held open until the test ends.
    void stream(QList<SseEvent> events, int status = 200)
    {
        HttpReply r = test::sseReply(events);
        r.status = status;
        // Without this held piece the reply would end after the events, and the transport would
        // see the end of its stream.
        r.pieces << BodyPiece(": keep-alive\n\n", 0, "end");
        server.route("GET", "/sse", r);
    }
    QUrl url() const { return server.url("/sse"); }
};

// A relative endpoint is resolved against the stream's URL, and an absolute one is accepted for
// the same origin. A different port or host must fail the connect.
TEST(McpSseTransportTest, EndpointResolution)
{
    SseServer s;
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(s.server.port());
    struct Case {
        const char* name;
        QString data;
        std::optional<QString> endpoint; // none: the connect fails with the format error
    };
    const QList<Case> cases = {
        {"path with query", "/messages?sessionId=abc", origin + "/messages?sessionId=abc"},
        {"same origin absolute", origin + "/post", origin + "/post"},
        {"other port", QStringLiteral("http://127.0.0.1:1/post"), std::nullopt},
        {"other host", QStringLiteral("http://example.invalid:%1/post").arg(s.server.port()), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected endpoint is the first one announced, not "/second". Messages count with the
        // name "message" or with no name, which gives "m" and "n"; the array is no message here.
        s.stream({{c.data.toUtf8(), "endpoint"}, {"/second", "endpoint"}, {R"({"jsonrpc":"2.0","method":"m"})", "message"}, {R"({"jsonrpc":"2.0","method":"n"})"}, {"[{}]"}});
        // This transport takes the headers before the URL, the reverse of McpHttpTransport.
        McpSseTransport transport({{"Authorization", "Bearer t"}}, s.url());
        Inbox inbox(transport);
        if (c.endpoint) {
            runTask(transport.connect());
            EXPECT_EQ(transport.endpoint()->toString(), *c.endpoint);
            // connect() returns once the endpoint is known, so the messages may still be on their
            // way.
            ASSERT_TRUE(waitUntil([&] { return inbox.messages.size() == 2; }));
            EXPECT_EQ(inbox.messages[0]["method"], "m");
            EXPECT_EQ(inbox.messages[1]["method"], "n");
        } else {
            auto e = failureOf<FormatError>(transport.connect());
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message(), "Invalid endpoint payload: " + c.data);
        }
        runTask(transport.close());
    }
    // The first recorded request is the GET of the first case.
    const RecordedRequest get = s.server.requests().first();
    EXPECT_EQ(get.header("Accept"), "text/event-stream");
    EXPECT_EQ(get.header("Cache-Control"), "no-cache");
    EXPECT_EQ(get.header("Authorization"), "Bearer t");
}

// Follows one transport through its states: sending before connect, working, a failed POST, closed
// twice, and a refused reconnect. Then it checks how a refused GET is reported.
TEST(McpSseTransportTest, PostsAndFailures)
{
    SseServer s;
    s.stream({{"/messages?s=1", "endpoint"}});
    s.server.route("POST", "/messages", [](const RecordedRequest& r) {
        // The body decides the reply, so one route serves both the ping and the failing message.
        if (r.body.contains("fail"))
            return HttpReply::text(500, "it broke");
        return HttpReply::text(202, "");
    });
    // Not connected, so it has no address to post to and must fail before any request goes out.
    McpSseTransport early({}, s.url());
    auto notYet = failureOf<StateError>(early.send(kPing));
    ASSERT_TRUE(notYet);
    EXPECT_EQ(notYet->message(), "SSE endpoint not yet announced; call connect() first");

    McpSseTransport transport({{"X-Key", "v"}}, s.url());
    runTask(transport.connect());
    runTask(transport.send(kPing));
    auto failed = failureOf<StateError>(transport.send({{"method", "fail"}}));
    ASSERT_TRUE(failed);
    // The server's own text is part of the message, after the status.
    EXPECT_EQ(failed->message(), "SSE POST returned 500: it broke");
    // Index 0 is the GET and index 1 the ping. This also relies on the early transport having sent
    // nothing.
    const RecordedRequest post = s.server.requests()[1];
    // The query of the announced endpoint has to survive into the POST, as it carries the session.
    EXPECT_EQ(post.query, "s=1");
    EXPECT_EQ(post.header("X-Key"), "v");
    EXPECT_EQ(post.header("Accept"), "");
    runTask(transport.close());
    // Closing a second time must do no harm.
    runTask(transport.close());
    auto closed = failureOf<StateError>(transport.connect());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->message(), "McpSseTransport is closed");

    // A 401 has an exception type of its own, while 503 arrives as a plain state error; check
    // selects which of the two is expected.
    for (const auto& [status, check] : {std::pair{401, 0}, std::pair{503, 1}}) {
        SseServer refusing;
        refusing.server.route("GET", "/sse", HttpReply::text(status, "no"));
        McpSseTransport t({}, refusing.url());
        if (check == 0) {
            auto e = failureOf<McpSseAuthException>(t.connect());
            ASSERT_TRUE(e);
            EXPECT_STREQ(e->what(), "SSE server returned 401 (authentication required)");
        } else {
            auto e = failureOf<StateError>(t.connect());
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message(), "SSE GET returned 503");
        }
    }
}

// The connection breaks after the endpoint and one message. The message must be delivered, and the
// break must show up as the end of incoming messages, so that receivers do not wait for more.
TEST(McpSseTransportTest, StreamThatEndsEndsIncoming)
{
    LoopbackHttpServer server;
    HttpReply r = test::sseReply({{"/m", "endpoint"}, {R"({"jsonrpc":"2.0","method":"bye"})"}});
    r.drop = HttpReply::Drop::MidBody;
    r.dropAfterPieces = 2;
    server.route("GET", "/sse", r);
    McpSseTransport transport({}, server.url("/sse"));
    Inbox inbox(transport);
    runTask(transport.connect());
    ASSERT_TRUE(waitUntil([&] { return inbox.done; }));
    EXPECT_EQ(inbox.messages.size(), 1);
}

} // namespace
} // namespace tallisk
