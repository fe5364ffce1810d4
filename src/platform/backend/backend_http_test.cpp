#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtNetwork/QNetworkAccessManager>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A reply cut short must never reach a caller as a complete one.
TEST(BackendHttp, ACutReplyIsANetworkErrorAndAnHttpErrorStatusIsNot)
{
    struct Case {
        const char* name;
        HttpReply::Drop drop;
        bool failsWithNetwork;
    };
    const Case cases[] = {
        {"whole reply", HttpReply::Drop::None, false},
        {"before headers", HttpReply::Drop::BeforeHeaders, true},
        {"after headers", HttpReply::Drop::AfterHeaders, true},
        {"mid body", HttpReply::Drop::MidBody, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        HttpReply reply;
        reply.pieces = {"{\"half\":", "\"two\"}"};
        reply.drop = c.drop;
        reply.dropAfterPieces = 1;
        reply.closeAfter = true;
        server.route("GET", "/file", reply);
        QNetworkAccessManager net;
        BackendHttp http(&net);
        try {
            const BackendHttpResponse r = runTask(http.send({"GET", server.url("/file"), {}, {}}));
            EXPECT_FALSE(c.failsWithNetwork) << "came back as status " << r.status;
            EXPECT_EQ(r.body, "{\"half\":\"two\"}");
        } catch (const BackendError& e) {
            EXPECT_TRUE(c.failsWithNetwork) << e.message.toStdString();
            EXPECT_EQ(e.kind, BackendError::Kind::Network);
        }
    }

    LoopbackHttpServer server;
    server.route("GET", "/missing", HttpReply::json(404, "{\"message\":\"nope\"}"));
    QNetworkAccessManager net;
    BackendHttp http(&net);
    const BackendHttpResponse r = runTask(http.send({"GET", server.url("/missing"), {}, {}}));
    EXPECT_EQ(r.status, 404) << "an error status is an answer, for the caller to read";
    EXPECT_EQ(r.body, "{\"message\":\"nope\"}");
}

} // namespace
