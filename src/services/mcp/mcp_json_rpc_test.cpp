/*
 * Drives the JSON-RPC session against a scripted transport: `sent` holds what the session put out,
 * while push, pushError and end play the server's side. A request shows up in `sent` as soon as it
 * is called, so tests index that list before running the task. The outcome is collected later,
 * with runTask for a value or failureOf for an exception of a given type. Answers to the server's
 * requests come out of handler tasks, so those tests poll with waitUntil before they look.
 */
#include "services/mcp/mcp_json_rpc.h"

#include "services/mcp/transport/mcp_transport_connection.h"
#include "tests/support/async_test.h"
#include "tests/support/mcp_test_transports.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tallisk {
namespace {

using test::failureOf;
using test::runTask;
using test::ScriptedMcpTransport;
using test::waitUntil;

// The order of the members matters: rpc's initializer uses transport, so transport must be built
// first. The test shares ownership of it, which keeps `sent` and closeCalls readable after rpc is
// closed or reset. Ids start at 1 in each new session, and the tests rely on that.
struct Session {
    std::shared_ptr<ScriptedMcpTransport> transport = std::make_shared<ScriptedMcpTransport>();
    std::unique_ptr<McpJsonRpc> rpc = std::make_unique<McpJsonRpc>(transport);

    // A null result still gives a "result" key that holds null, which is not the same message as
    // one without the key.
    Json reply(qint64 id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
};

TEST(McpJsonRpcTest, IdsCountUpAndAreNeverReused)
{
    Session s;
    auto first = s.rpc->request(QStringLiteral("a"), 30s);
    auto second = s.rpc->request(QStringLiteral("b"), 20ms);
    auto third = s.rpc->request(QStringLiteral("c"), 30s);
    ASSERT_EQ(s.transport->sent.size(), 3);
    EXPECT_EQ(s.transport->sent[0], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "a"}}));
    EXPECT_EQ(s.transport->sent[1]["id"], 2);
    // Request 3 has already gone out, so the server is told: the notice becomes the fourth
    // message, at index 3, ahead of request "d".
    s.rpc->cancelRequest(3);
    EXPECT_TRUE(failureOf<McpRequestCancelled>(std::move(third)));
    // Waiting for this failure also ensures that the 20ms have passed, so the reply to id 2 pushed
    // further down is really a late one.
    auto timedOut = failureOf<TimeoutError>(std::move(second));
    ASSERT_TRUE(timedOut);
    EXPECT_STREQ(timedOut->what(), "MCP request \"b\" timed out after 20ms");
    // Ids 2 and 3 are finished by now, yet the next id is 4. Were 2 handed out again, the late
    // reply to "b" would settle the wrong call.
    auto fourth = s.rpc->request(QStringLiteral("d"), 30s);
    EXPECT_EQ(s.transport->sent.back()["id"], 4);
    // A time-out sends no cancel notification; the cancel did.
    QStringList methods;
    for (const Json& m : s.transport->sent)
        methods << QString::fromStdString(m.value("method", ""));
    EXPECT_EQ(methods, (QStringList{"a", "b", "c", "notifications/cancelled", "d"}));
    EXPECT_EQ(s.transport->sent[3]["params"], (Json{{"requestId", 3}, {"reason", "cancelled by the host app"}}));
    s.transport->push(s.reply(1, {{"x", 1}}));
    s.transport->push(s.reply(2, {{"late", true}})); // after its time-out: dropped
    s.transport->push(s.reply(4, nullptr));
    EXPECT_EQ(runTask(std::move(first)), (Json{{"x", 1}}));
    EXPECT_TRUE(runTask(std::move(fourth)).is_null());
}

TEST(McpJsonRpcTest, ResponsesAreMatchedByIdAndTheirErrorsRead)
{
    // A row fills exactly one of result and error: the loop branches on result and reads error
    // unchecked otherwise. Json() in the result place is a present value holding null, while {}
    // means no result is expected.
    struct Case {
        const char* name;
        Json response; // "id" is filled in
        std::optional<Json> result;
        std::optional<std::pair<qint64, QString>> error;
    };
    // The code is cut toward zero: -32001.7 gives -32001, where rounding would give -32002. An
    // error object without a code falls back to -32603, the value of kInternalError.
    const QList<Case> cases = {
        {"result", {{"result", {{"ok", true}}}}, Json{{"ok", true}}, {}},
        {"no result key", Json::object(), Json(), {}},
        {"error object wins over result", {{"error", {{"code", -32000}, {"message", "boom"}}}, {"result", 1}}, {}, std::pair<qint64, QString>{-32000, "boom"}},
        {"error that is text is no error", {{"error", "nope"}, {"result", 7}}, Json(7), {}},
        {"error without fields", {{"error", Json::object()}}, {}, std::pair<qint64, QString>{-32603, "Unknown JSON-RPC error"}},
        {"real code truncated", {{"error", {{"code", -32001.7}, {"message", "x"}}}}, {}, std::pair<qint64, QString>{-32001, "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        auto call = s.rpc->request(QStringLiteral("m"), 30s);
        Json response = c.response;
        response["jsonrpc"] = "2.0";
        response["id"] = "1"; // text ids match by their number
        // Neither a null id nor the unknown 99 may settle the call. Both carry the result 0, which
        // no row expects, so a wrong match would show up.
        s.transport->push({{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", 0}});
        s.transport->push({{"jsonrpc", "2.0"}, {"id", 99}, {"result", 0}});
        s.transport->push(response);
        if (c.result) {
            EXPECT_EQ(runTask(std::move(call)), *c.result);
        } else {
            auto e = failureOf<JsonRpcError>(std::move(call));
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code(), c.error->first);
            EXPECT_EQ(e->message(), c.error->second);
        }
    }
}

TEST(McpJsonRpcTest, ErrorTextCarriesData)
{
    // Data, when given, follows the message as compact JSON after "data=".
    EXPECT_STREQ(JsonRpcError(-32602, QStringLiteral("bad"), Json{{"field", "x"}}).what(), "JsonRpcError(-32602): bad data={\"field\":\"x\"}");
    EXPECT_STREQ(McpRequestCancelled(4, QStringLiteral("cancelled by the host app")).what(), "MCP request 4 cancelled: cancelled by the host app");
}

TEST(McpJsonRpcTest, ProgressTokenIsTheIdAndProgressReachesItsRequest)
{
    Session s;
    QList<McpProgress> seen;
    McpRequestOptions withProgress;
    // The caller's own "_meta" has to survive: the token is added next to "keep" instead of
    // replacing the object.
    withProgress.params = Json{{"name", "t"}, {"_meta", {{"keep", 1}}}};
    withProgress.reportProgress = true;
    withProgress.onProgress = [&](const McpProgress& p) { seen << p; };
    // Asking for progress without a handler adds no token, so these params go out unchanged.
    McpRequestOptions noHandler;
    noHandler.params = Json{{"a", 1}};
    noHandler.reportProgress = true;
    auto call = s.rpc->request(QStringLiteral("tools/call"), 30s, withProgress);
    auto plain = s.rpc->request(QStringLiteral("x"), 30s, noHandler);
    EXPECT_EQ(s.transport->sent[0]["params"], (Json{{"name", "t"}, {"_meta", {{"keep", 1}, {"progressToken", 1}}}}));
    EXPECT_EQ(s.transport->sent[1]["params"], (Json{{"a", 1}}));

    // Takes the fields by value so that the token can be added before they are moved into the
    // message.
    auto progress = [&](Json token, Json fields) {
        fields["progressToken"] = std::move(token);
        s.transport->push({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(fields)}});
    };
    progress(1, {{"progress", 1}, {"total", 4}, {"message", "one"}});
    // A text token matches by its number, as text ids do. The missing total and message stay empty
    // in the McpProgress and are not carried over from the report before.
    progress("1", {{"progress", 2.5}});
    progress(2, {{"progress", 9}});             // a request without a handler
    progress(77, {{"progress", 9}});            // no such request
    progress(1, {{"progress", "not a number"}}); // wrongly typed: swallowed
    // The response ends the call and its progress handler together, so the report pushed next must
    // not reach `seen`, which stays at two entries.
    s.transport->push({{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}});
    progress(1, {{"progress", 3}});             // after the response
    runTask(std::move(call));
    EXPECT_EQ(seen, (QList<McpProgress>{{1, 4, QStringLiteral("one")}, {2.5, {}, {}}}));
    s.rpc->cancelRequest(2);
    EXPECT_TRUE(failureOf<McpRequestCancelled>(std::move(plain)));
}

TEST(McpJsonRpcTest, ServerRequestsAreAnsweredAndNotificationsDispatched)
{
    Session s;
    // Returning the params makes each reply show what the handler was given; for "s-1", sent
    // without params, that is an empty object.
    s.rpc->onRequest(QStringLiteral("echo"), [](Json params) -> Task<Json> { co_return params; });
    // The co_return after the throw is never reached but makes the lambda a coroutine. Without it
    // the exception would leave the call itself instead of passing through the task.
    s.rpc->onRequest(QStringLiteral("fail"), [](Json) -> Task<Json> {
        throw StateError(QStringLiteral("not now"));
        co_return Json();
    });
    QList<Json> notes;
    s.rpc->onNotification(QStringLiteral("notifications/tools/list_changed"), [&](const Json& p) { notes << p; });
    // This one is triggered before list_changed, so the entry in `notes` also proves that a
    // throwing handler does not stop later dispatch.
    s.rpc->onNotification(QStringLiteral("notifications/boom"), [](const Json&) { throw std::runtime_error("x"); });

    s.transport->push({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "echo"}, {"params", {{"v", 1}}}});
    s.transport->push({{"jsonrpc", "2.0"}, {"id", "s-1"}, {"method", "echo"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "echo"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "echo"}, {"params", "text"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"id", 6}, {"method", "sampling/createMessage"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "fail"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"method", "notifications/boom"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}, {"params", 3}});
    s.transport->push({{"jsonrpc", "2.0"}, {"method", 12}});
    s.transport->push({{"nothing", true}});
    // Six requests were pushed and four are answered: 0, "s-1", 6 and 7. The null id and the
    // params that are text get no reply.
    ASSERT_TRUE(waitUntil([&] { return s.transport->sent.size() == 4; }));
    QMap<QString, Json> byId;
    // Keyed by the dumped id so that the order of the answers does not matter; a text id keeps its
    // quotes in the key.
    for (const Json& m : s.transport->sent)
        byId.insert(QString::fromStdString(m["id"].dump()), m);
    EXPECT_EQ(byId.value("0"), (Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"v", 1}}}}));
    EXPECT_EQ(byId.value("\"s-1\""), (Json{{"jsonrpc", "2.0"}, {"id", "s-1"}, {"result", Json::object()}}));
    EXPECT_EQ(byId.value("6")["error"], (Json{{"code", -32601}, {"message", "Method not found: sampling/createMessage"}}));
    // The message is the exception's full text, with the "Bad state: " prefix, not just the words
    // the handler passed in.
    EXPECT_EQ(byId.value("7")["error"], (Json{{"code", -32603}, {"message", "Bad state: not now"}}));
    // One entry from two notifications: missing params arrive as an empty object, while params of
    // 3 are not delivered.
    EXPECT_EQ(notes, (QList<Json>{Json::object()}));
    EXPECT_FALSE(s.rpc->isClosed());
}

// A reply carries the request's id back: only an integer or a short string is answered, and a
// server waiting on many answers at once is told no beyond the limit instead of piling up tasks.
TEST(McpJsonRpcTest, ServerRequestsAreAnsweredOnlyForSmallIdsAndSoManyAtOnce)
{
    Session s;
    // All "slow" handlers wait on this one gate, so their places stay taken until the test
    // completes it.
    Completer<Json> gate;
    s.rpc->onRequest(QStringLiteral("slow"), [&](Json) -> Task<Json> { co_return co_await gate.future(); });
    // Exactly 256 bytes, the longest id still answered; one more "k" is too many.
    const std::string longest(McpJsonRpc::kMaxServerRequestIdBytes, 'k');
    const Json ids[] = {Json(1.5), Json{{"a", 1}}, Json::array({1}), Json(true), Json(longest + "k"), Json(std::string(20 << 20, 'i'))};
    // Each id goes to a known and an unknown method, since an error reply would carry the id back
    // just as a result does.
    for (const Json& id : ids) {
        s.transport->push({{"jsonrpc", "2.0"}, {"id", id}, {"method", "slow"}});
        s.transport->push({{"jsonrpc", "2.0"}, {"id", id}, {"method", "nosuch"}});
    }
    // The condition never holds, so this simply lets events run for a while and gives an unwanted
    // reply the chance to appear.
    waitUntil([] { return false; }, 50);
    // The streamed text is evaluated only on failure, so first() is not called on an empty list.
    EXPECT_TRUE(s.transport->sent.isEmpty()) << s.transport->sent.first().dump().substr(0, 200);

    const int limit = McpJsonRpc::kMaxServerRequestsInFlight;
    // With a limit of 16 this pushes 19 requests: ids 0 to 15 take the places and 16 to 18 are
    // refused. Those three errors and the one for "nosuch" make the four messages awaited below.
    for (int i = 0; i < limit + 3; ++i)
        s.transport->push({{"jsonrpc", "2.0"}, {"id", i}, {"method", "slow"}});
    s.transport->push({{"jsonrpc", "2.0"}, {"id", longest}, {"method", "nosuch"}});
    ASSERT_TRUE(waitUntil([&] { return s.transport->sent.size() == 4; }));
    for (const Json& m : s.transport->sent)
        EXPECT_TRUE(m.contains("error")) << m.dump().substr(0, 200);
    gate.complete(Json::object());
    ASSERT_TRUE(waitUntil([&] { return s.transport->sent.size() == 4 + limit; }));
    // The gate releases the handlers in the order they began waiting, so the last answer belongs
    // to id 15, the last one let in.
    EXPECT_EQ(s.transport->sent.last(), (Json{{"jsonrpc", "2.0"}, {"id", limit - 1}, {"result", Json::object()}}));
    // Answered ones free their places.
    s.transport->push({{"jsonrpc", "2.0"}, {"id", "again"}, {"method", "slow"}});
    ASSERT_TRUE(waitUntil([&] { return s.transport->sent.size() == 5 + limit; }));
    EXPECT_EQ(s.transport->sent.last()["result"], Json::object());
}

TEST(McpJsonRpcTest, HandlerThatFinishesAfterCloseSendsNothing)
{
    Session s;
    Completer<Json> gate;
    s.rpc->onRequest(QStringLiteral("slow"), [&](Json) -> Task<Json> { co_return co_await gate.future(); });
    s.transport->push({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "slow"}});
    // The handler is still waiting on the gate here; its result comes only after the close and
    // must be dropped.
    runTask(s.rpc->close());
    gate.complete(Json::object());
    waitUntil([] { return false; }, 50);
    EXPECT_TRUE(s.transport->sent.isEmpty());
}

TEST(McpJsonRpcTest, TransportEventsFailPendingRequests)
{
    Session s;
    auto a = s.rpc->request(QStringLiteral("a"), 30s);
    s.transport->pushError(std::make_exception_ptr(Error(ErrorKind::network, QStringLiteral("reset"))));
    auto e = failureOf<Error>(std::move(a));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "reset");
    EXPECT_FALSE(s.rpc->isClosed()); // an error event keeps the session

    auto b = s.rpc->request(QStringLiteral("b"), 30s);
    auto c = s.rpc->request(QStringLiteral("c"), 30s);
    s.transport->end();
    // Pointers, because the elements of an initializer list are const and could not be moved from.
    for (Task<Json>* t : {&b, &c}) {
        auto closed = failureOf<McpTransportClosedError>(std::move(*t));
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->message(), "MCP transport closed before request completed");
    }
    EXPECT_TRUE(s.rpc->isClosed());
    // The failure has to travel in the returned task: the argument is evaluated before failureOf
    // is entered, so a direct throw would escape it.
    auto late = failureOf<StateError>(s.rpc->request(QStringLiteral("d"), 30s));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->message(), "McpJsonRpc is closed");
    EXPECT_TRUE(failureOf<StateError>(s.rpc->notify(QStringLiteral("n"))));
    runTask(s.rpc->close());
    EXPECT_EQ(s.transport->closeCalls, 0); // the stream had ended: close does nothing at all
}

TEST(McpJsonRpcTest, CloseFailsPendingAndClosesTheTransportOnce)
{
    Session s;
    auto a = s.rpc->request(QStringLiteral("a"), 30s);
    runTask(s.rpc->close());
    runTask(s.rpc->close());
    // Read only after both closes: the task keeps its failure until someone asks for it.
    auto e = failureOf<McpTransportClosedError>(std::move(a));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "McpJsonRpc closed");
    EXPECT_EQ(s.transport->closeCalls, 1);
    s.rpc->cancelRequest(1);
    EXPECT_EQ(s.transport->sent.size(), 1); // no cancel after close
}

TEST(McpJsonRpcTest, SendFailureFailsTheRequestAndCancelAfterCompletionSendsNothing)
{
    Session s;
    // Throws for one method only, so the same session can show that a failed send leaves it
    // usable.
    s.transport->onSend = [](const Json& m) {
        if (m.value("method", "") == "broken")
            throw StateError(QStringLiteral("pipe closed"));
    };
    auto broken = failureOf<StateError>(s.rpc->request(QStringLiteral("broken"), 30s));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->message(), "pipe closed");
    auto ok = s.rpc->request(QStringLiteral("ok"), 30s);
    // The failed request used up id 1, so "ok" has id 2.
    s.transport->push(s.reply(2, 1));
    runTask(std::move(ok));
    s.rpc->cancelRequest(2);
    // The two messages are the two requests; a cancel for the finished call would have been a
    // third.
    EXPECT_EQ(s.transport->sent.size(), 2);
}

TEST(McpJsonRpcTest, DestroyingTheSessionReleasesWaitingCallers)
{
    Session s;
    auto a = s.rpc->request(QStringLiteral("a"), 30s);
    // No close beforehand: destruction alone must fail the pending call, or its caller would wait
    // forever.
    s.rpc.reset();
    EXPECT_TRUE(failureOf<McpTransportClosedError>(std::move(a)));
}

} // namespace
} // namespace tallisk
