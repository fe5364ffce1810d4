// The model clients' HTTP client against loopback servers: what it verifies, what it sends once
// and how a response that ends early or points elsewhere comes back.
#include "services/api/llm_http.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tls_front.h"
#include "utils/network_error.h"

#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A small JSON POST, the shape each test here sends. The 20000 ms bound the wait for the whole
// reply, so a client that hangs fails its test instead of stalling the run.
LlmHttpRequest requestTo(const QUrl& url)
{
    LlmHttpRequest req;
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"q":1})";
    req.timeoutMs = 20000;
    return req;
}

// The failure of a call, or nullopt when it answered.
std::optional<NetworkFailure> failureOf(const std::function<void()>& call)
{
    // Only a NetworkError is turned into a value; any other exception passes through and fails the
    // test that made the call.
    try {
        call();
    } catch (const NetworkError& e) {
        return e.failure();
    }
    return std::nullopt;
}

// An HTTP proxy that tunnels (CONNECT) every connection to one loopback port, whatever host it
// names, and keeps the request lines it was asked.
class TunnellingProxy {
public:
    explicit TunnellingProxy(quint16 target) : target_(target)
    {
        // No port is named, so the system picks a free one, and port() means something only after
        // this call.
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // emptied each time.
            while (QTcpSocket* in = server_.nextPendingConnection())
                tunnel(in);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QList<QByteArray> asked;

private:
    // Joins one client socket to the target in two phases told apart by the state of out: while it
    // is unconnected, bytes are collected as the CONNECT head; after connectToHost they are passed
    // on untouched.
    void tunnel(QTcpSocket* in)
    {
        // Shared because the head may arrive over several readyRead calls, long after this
        // function has returned.
        auto head = std::make_shared<QByteArray>();
        // A child of in, so deleting the client's socket also frees this one.
        auto* out = new QTcpSocket(in);
        QObject::connect(in, &QTcpSocket::readyRead, in, [this, in, out, head] {
            if (out->state() != QAbstractSocket::UnconnectedState) {
                out->write(in->readAll());
                return;
            }
            *head += in->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            asked << head->left(head->indexOf("\r\n"));
            // Whatever came in behind the blank line already belongs to the tunnel; it is kept and
            // written once the target is connected.
            const QByteArray rest = head->mid(end + 4);
            QObject::connect(out, &QTcpSocket::connected, in, [in, out, rest] {
                in->write("HTTP/1.1 200 Connection established\r\n\r\n");
                out->write(rest);
            });
            out->connectToHost(QHostAddress::LocalHost, target_);
        });
        QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        // The target's close is passed on, so a client reading up to the end of the connection
        // sees that end.
        QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
    }

    QTcpServer server_;
    quint16 target_;
};

} // namespace

// The same request is sent before and after the certificate is trusted. The refusal has to come
// first, since the later trust would let both calls through.
TEST(LlmHttpClientTls, OnlyAServerTheTrustStoreVouchesForIsAnswered)
{
    LoopbackHttpServer server;
    server.route(QStringLiteral("POST"), QStringLiteral("/v1"), HttpReply::json(200, R"({"ok":true})"));
    LoopbackTlsFront front(server.port());
    ASSERT_TRUE(front.isListening()) << front.error().toStdString();
    LlmHttpClient http;
    // Its certificate is its own until the process trusts it: no request may reach the server.
    EXPECT_EQ(failureOf([&] { runTask(http.post(requestTo(front.url(QStringLiteral("/v1"))))); }), NetworkFailure::tls);
    EXPECT_TRUE(server.requests().isEmpty());
    front.trustForProcess();
    const LlmHttpResponse r = runTask(http.post(requestTo(front.url(QStringLiteral("/v1")))));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, QByteArray(R"({"ok":true})"));
    // One request after two calls: only the trusted one got as far as the server.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().body, QByteArray(R"({"q":1})"));
}

TEST(LlmHttpClientWire, AResponseComesBackAsTheServerEndedItAndIsNeverAskedTwice)
{
    // A 307 asks for the same POST again at the new place, so a client that followed it would show
    // up as a second request.
    HttpReply redirect = HttpReply::text(307, "moved");
    redirect.headers << std::pair{QByteArray("Location"), QByteArray("/elsewhere")};
    HttpReply dropped = HttpReply::text(200, "never");
    dropped.drop = HttpReply::Drop::BeforeHeaders;
    HttpReply shortBody = HttpReply::json(200, R"({"a":"0123456789"})");
    // The body is split at 5 and the connection dropped after one piece, so the reply ends short
    // of its announced length.
    shortBody.pieces = splitAt(shortBody.body(), {5});
    shortBody.drop = HttpReply::Drop::MidBody;
    shortBody.dropAfterPieces = 1;
    struct Case {
        const char* name;
        HttpReply reply;
        // nullopt means the call must answer; only then is status compared.
        std::optional<NetworkFailure> failure;
        int status;
    };
    const QList<Case> cases = {
        {"a redirect is an answer, not followed", redirect, std::nullopt, 307},
        {"a connection dropped before the head", dropped, NetworkFailure::reset, 0},
        {"a body shorter than its length", shortBody, NetworkFailure::reset, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new server for each case, so the request count below starts from zero.
        LoopbackHttpServer server;
        server.route(QStringLiteral("POST"), QStringLiteral("/v1"), k.reply);
        // A real route, so a followed redirect would come back as 200 and not as the expected 307.
        server.route(QStringLiteral("POST"), QStringLiteral("/elsewhere"), HttpReply::json(200, "{}"));
        LlmHttpClient http;
        LlmHttpResponse r;
        EXPECT_EQ(failureOf([&] { r = runTask(http.post(requestTo(server.url(QStringLiteral("/v1"))))); }), k.failure);
        if (!k.failure)
            EXPECT_EQ(r.status, k.status);
        // A POST is sent once, whatever became of its answer.
        EXPECT_EQ(server.requests().size(), 1);
    }
}

// The application's proxy carries the call (loopback itself is never proxied, so the server is
// named by a host only the proxy resolves).
TEST(LlmHttpClientWire, TheApplicationsProxyCarriesTheCall)
{
    LoopbackHttpServer server;
    server.route(QStringLiteral("POST"), QStringLiteral("/v1"), HttpReply::json(200, R"({"ok":true})"));
    TunnellingProxy proxy(server.port());
    // The proxy is global to the application. It is put back before the first ASSERT, which
    // returns from the test when it fails and would leave later tests on this proxy.
    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    LlmHttpClient http;
    LlmHttpResponse r;
    // Names under .invalid never resolve, so an answer proves that the client left the lookup to
    // the proxy.
    const auto failure = failureOf([&] { r = runTask(http.post(requestTo(QUrl(QStringLiteral("http://model.invalid:8123/v1"))))); });
    QNetworkProxy::setApplicationProxy(before);
    ASSERT_FALSE(failure);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, QByteArray(R"({"ok":true})"));
    EXPECT_EQ(proxy.asked, QList<QByteArray>{"CONNECT model.invalid:8123 HTTP/1.1"});
    ASSERT_EQ(server.requests().size(), 1);
    // Inside the tunnel the request still names the host and port of its URL, not those of the
    // proxy or the loopback server.
    EXPECT_EQ(server.requests().first().header("Host"), QByteArray("model.invalid:8123"));
}
