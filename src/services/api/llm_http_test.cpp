// The model clients' HTTP client against loopback servers: what it verifies, what it sends once
// and how a response that ends early or points elsewhere comes back.
#include "services/api/llm_http.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tls_front.h"
#include "utils/network_error.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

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
    try {
        call();
    } catch (const NetworkError& e) {
        return e.failure();
    }
    return std::nullopt;
}

} // namespace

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
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().body, QByteArray(R"({"q":1})"));
}

TEST(LlmHttpClientWire, AResponseComesBackAsTheServerEndedItAndIsNeverAskedTwice)
{
    HttpReply redirect = HttpReply::text(307, "moved");
    redirect.headers << std::pair{QByteArray("Location"), QByteArray("/elsewhere")};
    HttpReply dropped = HttpReply::text(200, "never");
    dropped.drop = HttpReply::Drop::BeforeHeaders;
    HttpReply shortBody = HttpReply::json(200, R"({"a":"0123456789"})");
    shortBody.pieces = splitAt(shortBody.body(), {5});
    shortBody.drop = HttpReply::Drop::MidBody;
    shortBody.dropAfterPieces = 1;
    struct Case {
        const char* name;
        HttpReply reply;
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
        LoopbackHttpServer server;
        server.route(QStringLiteral("POST"), QStringLiteral("/v1"), k.reply);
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
