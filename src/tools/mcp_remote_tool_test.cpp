/*
 * Tests the remote tool at two levels. The first tests use a scripted server inside the process,
 * where each tools/call takes the next prepared reply, and a harness that records session failures
 * and URL waits and hands out a further server after each failure. The later ones start the npm
 * reference server over stdio and check real results, stored files, progress and elicitations. In
 * both, runTask drives a call to its end, while tests that must act during a call keep the Task
 * and poll with waitUntil.
 */
#include "tools/mcp_remote_tool.h"

#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_elicitation.h"
#include "services/mcp/mcp_result_display.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_transport_connection.h"
#include "tests/support/async_test.h"
#include "tests/support/mcp_test_transports.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QFile>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::ScriptedMcpTransport;
using test::waitUntil;

// Fills in only a name and annotations; description, input schema and meta keep their defaults
// unless a test sets them, which lets the fallbacks be tested.
McpToolDescriptor descriptor(const QString& name, Json annotations = Json::object())
{
    McpToolDescriptor d;
    d.name = name;
    d.annotations = std::move(annotations);
    return d;
}

// A server played by the test: initialize is answered, each tools/call takes the next reply
// of the script ({"result": ...} or {"error": ...}; {"hang": true} never answers).
struct ScriptedServer {
    std::shared_ptr<ScriptedMcpTransport> transport = std::make_shared<ScriptedMcpTransport>();
    // Must stay below transport: members are initialized in declaration order, and this
    // initializer reads transport.
    std::shared_ptr<McpClient> client = std::make_shared<McpClient>(transport);
    QList<Json> replies;
    // Holds the params of each tools/call, recorded before the reply is chosen, so a call that
    // hangs is still seen here.
    QList<Json> calls;
    QList<Json> notifications;

    ScriptedServer()
    {
        // Captures this, so a ScriptedServer must keep its address for as long as its transport
        // can send.
        transport->onSend = [this](const Json& m) {
            // A JSON-RPC message without an id is a notification and gets no reply; it is only
            // kept for the tests to inspect.
            if (!m.contains("id")) {
                notifications << m;
                return;
            }
            const std::string method = m.value("method", "");
            Json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
            if (method == "initialize") {
                reply["result"] = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}};
            } else if (method == "tools/call") {
                calls << m["params"];
                // An unscripted call succeeds with empty content, so a test only has to queue the
                // replies it cares about.
                const Json next = replies.isEmpty() ? Json{{"result", {{"content", Json::array()}}}} : replies.takeFirst();
                if (next.contains("hang"))
                    return;
                // Merges the scripted "result" or "error" into the envelope, leaving "jsonrpc" and
                // the request's own id in place so the client can match the answer.
                reply.update(next);
            } else {
                return;
            }
            // Queued, so the reply arrives from the event loop and not from inside the client's
            // own send. The lambda holds its own shared_ptr, which keeps the transport alive until
            // the push has run.
            QMetaObject::invokeMethod(transport.get(), [t = transport, reply] { t->push(reply); }, Qt::QueuedConnection);
        };
        // The handshake is finished before the constructor returns, and initialize takes nothing
        // from replies, so the first scripted entry belongs to the first tools/call.
        runTask(client->initialize());
    }
};

// Builds one entry for ScriptedServer::replies. A null data leaves the "data" key out altogether,
// as for an error that carries none.
Json rpcError(qint64 code, const char* message, Json data = nullptr)
{
    Json e = {{"code", code}, {"message", message}};
    if (!data.is_null())
        e["data"] = data;
    return Json{{"error", e}};
}

Json textResult(const char* text)
{
    return Json{{"result", {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}};
}

// Builds tools whose callbacks all point back into this object, so a Harness has to outlive the
// tools it makes. The number of recorded session failures selects the server: none gives server 0,
// one gives server 1, and so on.
struct Harness {
    // Held through unique_ptr because each server's onSend captures its address; growing the
    // vector then moves only the pointers.
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    QStringList sessionFailures;
    McpProgressReporter reporter;
    // One entry for each wait, in the order server name, message, URL, elicitation id.
    QList<QStringList> urlWaits;
    QStringList urlAnswers;
    // Runs inside ensureConnected before a client is returned, which gives a test a point to act
    // between the start of execute and the request.
    std::function<void()> whileReconnecting;

    // Creates the servers up to and including i on first use. A test can therefore script server 1
    // ahead of the reconnect that will reach it, and servers.size() shows how far the tool got.
    ScriptedServer& server(int i)
    {
        while (int(servers.size()) <= i)
            servers.push_back(std::make_unique<ScriptedServer>());
        return *servers[size_t(i)];
    }
    std::shared_ptr<McpRemoteTool> tool(McpToolDescriptor d, bool http = false)
    {
        // Makes sure a first server exists, since clientGetter calls front(), which is undefined
        // on an empty vector.
        server(0);
        McpRemoteToolConfig c;
        c.serverName = "srv";
        c.descriptor = std::move(d);
        c.clientGetter = [this] { return servers.front()->client; };
        // Each reconnect hands out the next server's client.
        c.ensureConnected = [this]() -> Task<std::shared_ptr<McpClient>> {
            if (whileReconnecting)
                whileReconnecting();
            // The tool reports a failure before it reconnects, so after the first report the size
            // is 1 and server 1 is handed out. Without a report the same server is returned again.
            co_return server(int(sessionFailures.size())).client;
        };
        c.onSessionFailure = [this](const QString& name, std::exception_ptr) { sessionFailures << name; };
        c.isStreamableHttp = http;
        c.progressReporter = &reporter;
        c.waitUrlCompletion = [this](QString s, QString m, QString u, std::optional<QString> id) -> Task<QString> {
            urlWaits << QStringList{s, m, u, id.value_or("<none>")};
            // Accepts by default; queued answers are used up first, one for each wait.
            co_return urlAnswers.isEmpty() ? QStringLiteral("accept") : urlAnswers.takeFirst();
        };
        return std::make_shared<McpRemoteTool>(c);
    }
};

TEST(McpRemoteTool, PresentsTheServersToolToTheModel)
{
    Harness h;
    McpToolDescriptor d = descriptor("fetch.page", {{"readOnlyHint", "true"}, {"destructiveHint", true}});
    // One character over the limit: 2049 are cut to 2048 and the truncation mark is added after
    // them, so the final text is longer than 2048. The second descriptor below has exactly 2048
    // and stays as it is.
    d.description = QString(2049, u'd');
    d.meta = {{"rarudarud/searchHint", "  fetch \n\t web   pages "}};
    auto t = h.tool(d);
    // The dot is replaced in the name given to the model, while the user-facing name further down
    // keeps the server's spelling.
    EXPECT_EQ(t->name(), "mcp__srv__fetch_page");
    EXPECT_EQ(t->description(), QString(2048, u'd') + QString::fromUtf8("\xE2\x80\xA6 [truncated]"));
    // The descriptor sets no input schema, so an empty object schema takes its place.
    EXPECT_EQ(t->parametersSchema(), (Json{{"type", "object"}, {"properties", Json::object()}}));
    EXPECT_EQ(t->searchHint(), "fetch web pages");
    EXPECT_EQ(t->userFacingName({}), QString::fromUtf8("srv \xC2\xB7 fetch.page"));
    EXPECT_FALSE(t->isConcurrencySafe({})) << "a text \"true\" is not the boolean";
    EXPECT_EQ(t->displayKind(), ToolDisplayKind::normal);
    EXPECT_TRUE(t->isDestructive({}));
    EXPECT_EQ(t->maxResultSizeChars(), -1);
    EXPECT_EQ(t->renderToolUseMessage({}, false), "");
    // The URL is 21 + 90 = 111 characters, long enough to be shortened in the brief form and shown
    // whole in the verbose one.
    const Json input = {{"url", "https://example.test/" + std::string(90, 'a')}, {"n", 2}};
    const QString shortForm = *t->renderToolUseMessage(input, false);
    EXPECT_TRUE(shortForm.startsWith("url: \"https://example.test/aaa"));
    EXPECT_TRUE(shortForm.endsWith(QString::fromUtf8("\xE2\x80\xA6, n: 2"))) << shortForm.toStdString();
    // Counts the full line: 5 for "url: ", a quote, 21 + 90 for the URL, the closing quote and 6
    // for ", n: 2", which makes 124.
    EXPECT_EQ(t->renderToolUseMessage(input, true)->size(), 5 + 1 + 21 + 90 + 1 + 6);
    // With no arguments to show, the classifier text falls back to the tool's own name instead of
    // being empty.
    EXPECT_EQ(t->toAutoClassifierInput({}), "fetch.page");
    EXPECT_EQ(t->toAutoClassifierInput({{"q", "x y"}, {"n", 2}}), "q=x y n=2");

    // Here readOnlyHint is a real boolean, so the same methods now report a concurrency-safe tool
    // of the read kind, and the title annotation replaces the name shown to the user.
    McpToolDescriptor exact = descriptor("t", {{"readOnlyHint", true}, {"title", "Nice Title"}});
    exact.description = QString(2048, u'e');
    exact.inputSchema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
    auto r = h.tool(exact);
    EXPECT_EQ(r->description().size(), 2048);
    EXPECT_EQ(r->parametersSchema(), exact.inputSchema);
    EXPECT_TRUE(r->isConcurrencySafe({}));
    EXPECT_EQ(r->displayKind(), ToolDisplayKind::read);
    EXPECT_EQ(r->userFacingName({}), QString::fromUtf8("srv · Nice Title"));
}

TEST(McpRemoteTool, RecoversOnceFromAnExpiredSession)
{
    Harness h;
    auto t = h.tool(descriptor("t"));
    // Server 0 fails with -32001, the failure is recorded, and the reconnect then picks server 1,
    // whose reply ends the call.
    h.server(0).replies << rpcError(-32001, "Session expired");
    h.server(1).replies << textResult("second try");
    const ToolOutcome ok = runTask(t->execute({{"_tool_use_id", "call-1"}, {"q", 1}}));
    EXPECT_EQ(ok.data["content"][0]["text"], "second try");
    EXPECT_EQ(h.sessionFailures, QStringList{"srv"});
    ASSERT_EQ(h.server(1).calls.size(), 1);
    EXPECT_EQ(h.server(1).calls[0]["arguments"], (Json{{"q", 1}})) << "the tool use id is not an argument";
    EXPECT_EQ(h.server(1).calls[0]["_meta"]["zavezerozo/toolUseId"], "call-1");

    Harness twice;
    // Both servers report an expired session. The retry happens once per execute, so the second
    // error reaches the caller.
    twice.server(0).replies << rpcError(-32001, "Session expired");
    twice.server(1).replies << rpcError(-32001, "Session expired again");
    EXPECT_THROW(runTask(twice.tool(descriptor("t"))->execute({})), JsonRpcError);
    EXPECT_EQ(twice.sessionFailures.size(), 2) << "the second failure is reported too, then it propagates";

    // A transport that closed is reported but not retried.
    Harness closed;
    closed.server(0).replies << Json{{"hang", true}};
    // Kept in a variable because the task is still running several statements later and uses the
    // tool.
    const std::shared_ptr<McpRemoteTool> hanging = closed.tool(descriptor("t"));
    Task<ToolOutcome> cut = hanging->execute({});
    // The transport may end only once the request is out; otherwise the test would cover a failed
    // send and not a call cut off while waiting.
    ASSERT_TRUE(waitUntil([&] { return !closed.server(0).calls.isEmpty(); }));
    closed.server(0).transport->end();
    EXPECT_THROW(runTask(std::move(cut)), McpTransportClosedError);
    EXPECT_EQ(closed.sessionFailures, QStringList{"srv"});
    // Still one server: a reconnect after the recorded failure would have asked for server 1 and
    // created it.
    EXPECT_EQ(closed.servers.size(), 1u);

    // "Connection closed" counts only for streamable HTTP servers.
    Harness plain;
    // The tool is built with http left false, so this error is neither reported as a session
    // failure nor retried.
    plain.server(0).replies << rpcError(-32000, "Connection closed");
    EXPECT_THROW(runTask(plain.tool(descriptor("t"))->execute({})), JsonRpcError);
    EXPECT_TRUE(plain.sessionFailures.isEmpty());
    Harness http;
    // The text has a prefix before "Connection closed", so recognizing it cannot depend on the
    // whole message being equal.
    http.server(0).replies << rpcError(-32000, "MCP error: Connection closed");
    http.server(1).replies << textResult("over http");
    EXPECT_EQ(runTask(http.tool(descriptor("t"), true)->execute({})).data["content"][0]["text"], "over http");
}

TEST(McpRemoteTool, AnswersUrlElicitationDemands)
{
    // Only the first entry is usable: the second has the mode "form" and is passed over, so each
    // demand leads to a single wait.
    const Json demand = {{"elicitations", Json::array({Json{{"mode", "url"}, {"url", "https://example.test/a"}, {"elicitationId", "e1"}, {"message", "Go"}},
                                                       Json{{"mode", "form"}, {"url", "x"}, {"elicitationId", "f"}, {"message", "no"}}})}};
    Harness h;
    auto t = h.tool(descriptor("needs.login"));
    // Three demands, each accepted by default, then a result: the first call and three repeats
    // make the 4 calls and 3 waits checked below. All of them go to server 0, since a demand is
    // not a session failure.
    for (int i = 0; i < 3; ++i)
        h.server(0).replies << rpcError(-32042, "URL elicitation required", demand);
    h.server(0).replies << textResult("done");
    EXPECT_EQ(runTask(t->execute({})).data["content"][0]["text"], "done");
    EXPECT_EQ(h.server(0).calls.size(), 4);
    EXPECT_EQ(h.urlWaits.size(), 3);
    EXPECT_EQ(h.urlWaits[0], (QStringList{"srv", "Go", "https://example.test/a", "e1"}));

    // One more demand than a call will answer. The four sends also empty the script, which matters
    // because the next part queues its reply on the same server.
    for (int i = 0; i < 4; ++i)
        h.server(0).replies << rpcError(-32042, "URL elicitation required", demand);
    EXPECT_THROW(runTask(t->execute({})), JsonRpcError) << "a fourth demand propagates";

    // Declining gives an ordinary text result that tells the model why the tool stopped; nothing
    // is thrown.
    h.urlAnswers << "decline";
    // A short form of the data, with a bare url and no elicitations list. The URL is trimmed, a
    // message is made up from the server name, and the id is passed as an empty string, not left
    // out.
    h.server(0).replies << rpcError(-32042, "needs a browser", Json{{"url", " https://example.test/b "}});
    const ToolOutcome declined = runTask(t->execute({}));
    EXPECT_EQ(declined.data["content"][0]["text"],
              "URL elicitation was declined by the user. The tool \"needs.login\" could not complete because it requires the user to open a URL.");
    EXPECT_EQ(h.urlWaits.back(), (QStringList{"srv", "Server \"srv\" needs you to complete a step in the browser before this call can continue.",
                                              "https://example.test/b", ""}));

    // Trimming leaves nothing of this URL, so the error names no usable elicitation and propagates
    // like any other error.
    h.server(0).replies << rpcError(-32042, "blank", Json{{"url", "  "}});
    EXPECT_THROW(runTask(t->execute({})), JsonRpcError);
}

TEST(McpRemoteTool, ToolErrorsAndCalls)
{
    Harness h;
    auto t = h.tool(descriptor("t"));
    // An error with no text block to quote: the message becomes "Unknown error", while the image
    // block is still kept in content.
    h.server(0).replies << Json{{"result", {{"isError", true}, {"content", Json::array({Json{{"type", "image"}, {"data", "AA"}}})}}}};
    EXPECT_EQ(runTask(t->execute({})).data,
              (Json{{"ok", false}, {"error", "McpToolError"}, {"message", "Unknown error"}, {"content", Json::array({Json{{"type", "image"}, {"data", "AA"}}})}}));
    // Content is empty here, so the message comes from the result's "error" field;
    // structuredContent is passed on as "structured".
    h.server(0).replies << Json{{"result", {{"isError", true}, {"content", Json::array()}, {"error", "quota used up"}, {"structuredContent", {{"q", 0}}}}}};
    const Json failed = runTask(t->execute({})).data;
    EXPECT_EQ(failed["message"], "quota used up");
    EXPECT_EQ(failed["structured"], (Json{{"q", 0}}));

    // Without a tool use id nothing goes under "_meta" and no progress is kept.
    h.server(0).replies << textResult("plain");
    const ToolOutcome plain = runTask(t->execute({{"a", 1}}));
    EXPECT_FALSE(h.server(0).calls.back().contains("_meta"));
    EXPECT_EQ(plain.data, (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "plain"}}})}, {"model_text", "plain"}}));
    // Uses model_text when the data has it. The next check has none, so the text is made from the
    // blocks, with a placeholder for the image.
    EXPECT_EQ(t->formatToolResult(plain.data), "plain");
    EXPECT_EQ(t->formatToolResult(Json{{"content", Json::array({Json{{"type", "image"}}})}}), "[image block]");
    EXPECT_TRUE(h.reporter.state().isEmpty());
}

// Global because qInstallMessageHandler takes a plain function pointer, which cannot capture a
// test's local variable.
QStringList g_logged;
void keepLogLine(QtMsgType, const QMessageLogContext&, const QString& line)
{
    g_logged << line;
}

// A server's error of twice 20 MB reaches the model, the transcript and the log within the result
// budget, with the note that it was cut.
TEST(McpRemoteTool, AHugeResultKeepsToTheOneBudget)
{
    Harness h;
    auto t = h.tool(descriptor("t"));
    // 20 * 1024 * 1024 = 20,971,520 characters; the two blocks together bring 41,943,040, far more
    // than any of the limits below.
    const std::string huge(20 * 1024 * 1024, 'e');
    const Json blocks = Json::array({Json{{"type", "text"}, {"text", huge}}, Json{{"type", "text"}, {"text", huge}}});
    h.server(0).replies << Json{{"result", {{"isError", true}, {"content", blocks}}}};
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(&keepLogLine);
    // The scripted transport hands the reply over on the loop, which is its own cost, not the tool's.
    const Json failed = runTask(t->execute({}), 60000, 5000).data;
    // Put back before the checks, so that only lines logged during the call are counted and later
    // tests log as usual.
    qInstallMessageHandler(previous);
    const QString message = mcpTextField(failed, "message");
    EXPECT_LE(message.size(), kMcpTruncatedChars);
    EXPECT_TRUE(message.startsWith(u'e'));
    EXPECT_TRUE(message.contains(QStringLiteral("OUTPUT TRUNCATED")));
    // Adds up the text of all blocks, since a limit kept by each block alone could still let the
    // total pass the budget. The extra 1000 leaves room for the truncation note.
    qsizetype kept = 0;
    for (const Json& b : failed["content"])
        kept += mcpTextField(b, "text").size();
    EXPECT_LE(kept, kMcpTruncatedChars + 1000) << "the transcript's copy keeps to the budget too";
    // Sums all captured lines, so an error split over many log lines would be caught as well.
    qsizetype logged = 0;
    for (const QString& line : g_logged)
        logged += line.size();
    EXPECT_LT(logged, 10000) << "the log holds the error's start, not all of it";
}

TEST(McpRemoteTool, CancellingFromTheCardEndsTheCallAsInterrupted)
{
    Harness h;
    auto t = h.tool(descriptor("slow"));
    // The reply never comes, so cancelling is the only thing that can finish this call.
    h.server(0).replies << Json{{"hang", true}};
    Task<ToolOutcome> call = t->execute({{"_tool_use_id", "call-9"}});
    // Waits for both: the progress entry is what the cancel refers to, and the request must have
    // been sent for the server to be told of its cancellation.
    ASSERT_TRUE(waitUntil([&] { return h.reporter.entry("call-9").has_value() && !h.server(0).calls.isEmpty(); }));
    h.reporter.cancel("call-9");
    ASSERT_TRUE(waitUntil([&] { return call.isDone(); }));
    // Cancelling produces a normal outcome with "Interrupted" as its error, so result() can be
    // read here without an exception.
    EXPECT_EQ(call.result().data,
              (Json{{"ok", false}, {"error", "Interrupted"}, {"message", "[Request interrupted by user for tool use]"}, {"content", Json::array()}}));
    EXPECT_FALSE(h.reporter.entry("call-9")) << "the progress entry goes with the call";
    // Polled separately, because the call may be done before the notification has gone out.
    ASSERT_TRUE(waitUntil([&] { return !h.server(0).notifications.isEmpty(); }));
    EXPECT_EQ(h.server(0).notifications.back()["method"], "notifications/cancelled");
}

TEST(McpRemoteTool, ACallStoppedWhileReconnectingNeverReachesTheServer)
{
    Harness h;
    auto t = h.tool(descriptor("slow"));
    // Cancels from within ensureConnected, when the tool has registered its call but has no client
    // yet. The abort must be noticed after the reconnect and before the request is sent.
    h.whileReconnecting = [&] { h.reporter.cancel("call-r"); };
    EXPECT_EQ(runTask(t->execute({{"_tool_use_id", "call-r"}})).data["error"], "Interrupted");
    EXPECT_TRUE(h.server(0).calls.isEmpty());
    // No request was sent, so there is nothing to cancel on the server. The loop checks each
    // notification by method, since others may be present.
    for (const Json& n : h.server(0).notifications)
        EXPECT_NE(n.value("method", ""), "notifications/cancelled");
}

// Against the reference server from npm, over stdio.
struct EverythingTest : ::testing::Test {
    void SetUp() override
    {
        TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("@modelcontextprotocol/server-everything")}));
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        auto stdio = std::make_shared<McpStdioTransport>(
            QStringLiteral("node"),
            QStringList{test::npmModulePath(QStringLiteral("@modelcontextprotocol/server-everything/dist/index.js")), QStringLiteral("stdio")},
            QMap<QString, QString>{{QStringLiteral("NODE_PATH"), test::npmModulePath(QString())}}, [](const QString&) {});
        runTask(stdio->start(), 20000);
        // Wraps the started stdio transport in a recorder; the client talks through the wrapper,
        // and tests read what went out from its sent list.
        transport = std::make_shared<test::RecordingMcpTransport>(stdio);
        client = std::make_shared<McpClient>(transport);
        // Registered before initialize, so server requests have a handler from the first exchange
        // on. Each one is passed to the fixture's elicitation controller, which the tests answer
        // in the user's place.
        client->onServerRequest([this](Json params) { return handleElicitationCreate(std::move(params), handler(), "everything"); });
        runTask(client->initialize(), 20000);
        // Keeps the server's own descriptors by name, so the tools under test are built from a
        // real listing and not from hand-written data.
        for (const McpToolDescriptor& d : runTask(client->listTools(), 20000))
            descriptors.insert(d.name, d);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp stopped early, and then no client has been
        // created.
        if (client)
            runTask(client->close(), 10000);
        FileToolsSandbox::resetForTests();
    }
    McpElicitationHandle handler()
    {
        return [this](McpElicitationRequest r, QString s) { return elicitations.handle(std::move(r), std::move(s)); };
    }
    std::shared_ptr<McpRemoteTool> tool(const char* name)
    {
        // Reports a name the server does not list; without it the lookup below would quietly give
        // a default descriptor. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        EXPECT_TRUE(descriptors.contains(name)) << name;
        McpRemoteToolConfig c;
        c.serverName = "everything";
        c.descriptor = descriptors.value(name);
        // ensureConnected stays unset in this configuration, so the getter serves every call and
        // no reconnect is tried.
        c.clientGetter = [this] { return client; };
        // The ids "u1" and "p1" decide the directory for stored results; the test of the large
        // result looks for its file under the same pair.
        c.binaryStore = mcpBinaryOutputStoreFor([] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); });
        c.progressReporter = &reporter;
        c.waitUrlCompletion = [this](QString s, QString m, QString u, std::optional<QString> id) {
            return elicitations.waitUrlCompletion(std::move(s), std::move(m), std::move(u), std::move(id));
        };
        return std::make_shared<McpRemoteTool>(c);
    }
    ToolOutcome call(const char* name, Json input, int timeoutMs = 20000)
    {
        // The temporary tool lives until the end of the full expression, so it is still there
        // while runTask finishes the call.
        return runTask(tool(name)->execute(std::move(input)), timeoutMs);
    }

    // Declared first and so destroyed last, after the client, the transport and the controllers
    // below it.
    test::TempAppRoot appRoot;
    std::shared_ptr<test::RecordingMcpTransport> transport;
    std::shared_ptr<McpClient> client;
    QMap<QString, McpToolDescriptor> descriptors;
    McpProgressReporter reporter;
    McpElicitationController elicitations;
};

TEST_F(EverythingTest, EchoGivesTheResultMapAndTheModelText)
{
    // Mixes characters of two, three and four UTF-8 bytes; the last also needs a surrogate pair in
    // QString, so a faulty conversion in either direction would change the echo.
    const QString greeting = QString::fromUtf8("h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x8C\xB1");
    const ToolOutcome out = call("echo", {{"message", greeting.toStdString()}, {"_tool_use_id", "tu-1"}});
    EXPECT_EQ(out.data["content"], Json::array({Json{{"type", "text"}, {"text", QString("Echo: " + greeting).toStdString()}}}));
    EXPECT_EQ(out.data["model_text"], QString("Echo: " + greeting).toStdString());
    EXPECT_TRUE(out.extraMessages.isEmpty());
    bool sentId = false;
    // The method is compared first, so params and "_meta" are read only from tools/call messages.
    for (const Json& m : transport->sent)
        sentId = sentId || (m.value("method", "") == "tools/call" && m["params"]["_meta"].value("zavezerozo/toolUseId", "") == "tu-1");
    EXPECT_TRUE(sentId);
}

TEST_F(EverythingTest, AResultOf400000CharactersIsStoredWithReadingInstructions)
{
    const std::string big(400000, 'z');
    const ToolOutcome out = call("echo", {{"message", big}});
    const QString text = QString::fromStdString(out.data["model_text"].get<std::string>());
    EXPECT_TRUE(text.startsWith("Error: result (")) << text.left(200).toStdString();
    EXPECT_TRUE(text.contains("\nFormat: JSON array with schema: [{type: string, text: string}]\n"));
    // Cuts the path out of the sentence: the part after " saved to " up to the first dot followed
    // by a line break. The dot in ".txt" does not end it, as no line break follows.
    const QString path = text.section(" saved to ", 1).section(".\n", 0, 0);
    EXPECT_TRUE(path.startsWith(FileToolsSandbox::toolResultsPath("u1", "p1"))) << path.toStdString();
    EXPECT_TRUE(path.endsWith(".txt"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json stored = parseJson(f.readAll());
    // The server puts "Echo: " in front, 6 characters, so 400,006 are expected. The file holds the
    // content array as JSON, in the form the reading instructions describe.
    EXPECT_EQ(stored[0]["text"].get<std::string>().size(), big.size() + 6);
    EXPECT_EQ(out.data["content"][0]["text"].get<std::string>().size(), big.size() + 6) << "the card keeps the whole text";
}

TEST_F(EverythingTest, AnImageBecomesAFollowUpMessage)
{
    const ToolOutcome out = call("get-tiny-image", {});
    ASSERT_EQ(out.extraMessages.size(), 1);
    // The image does not travel in the tool result itself: the model text only points to this
    // follow-up message, which refers to a file on disk.
    const ExtraMessage& m = out.extraMessages[0];
    EXPECT_EQ(m.caption, "<image: mcp everything/get-tiny-image>");
    EXPECT_TRUE(m.isMeta);
    EXPECT_FALSE(m.isToolDelivery);
    ASSERT_TRUE(m.photoRefs && m.photoRefs->size() == 1);
    EXPECT_TRUE(QFile::exists(QUrl(m.photoRefs->front().sourceUrl).toLocalFile()));
    EXPECT_TRUE(QString::fromStdString(out.data["model_text"].get<std::string>())
                    .contains("<image from MCP server \"everything\" attached as a follow-up user message>"));
    // The result still has its image block, but the data is replaced by a short note, so the
    // base64 text is not carried along with it. rfind with position 0 tests for a prefix.
    bool stripped = false;
    for (const Json& b : out.data["content"])
        stripped = stripped || (b.value("type", "") == "image" && b.value("data", "").rfind("<base64 omitted: ", 0) == 0);
    EXPECT_TRUE(stripped);
}

TEST_F(EverythingTest, ProgressReachesTheReporterAndStructuredContentTheModel)
{
    QList<McpToolProgress> seen;
    QObject::connect(&reporter, &McpProgressReporter::changed, [&] {
        // A change that leaves no entry is not recorded, so the last element of seen is real
        // progress and not the clearing at the end.
        if (auto e = reporter.entry("tu-long"))
            seen << *e;
    });
    const ToolOutcome out = call("trigger-long-running-operation", {{"duration", 1}, {"steps", 3}, {"_tool_use_id", "tu-long"}});
    // The "ok" key appears in failed outcomes, so its absence marks success.
    EXPECT_FALSE(out.data.contains("ok"));
    ASSERT_GE(seen.size(), 3);
    EXPECT_EQ(seen.back().total, 3.0);
    EXPECT_FALSE(reporter.entry("tu-long")) << "cleared at the end";

    const ToolOutcome weather = call("get-structured-content", {{"location", "Chicago"}});
    ASSERT_TRUE(weather.data.contains("structured"));
    // Parsed before comparing, so spacing and key order in the model text do not matter.
    EXPECT_EQ(parseJson(QString::fromStdString(weather.data["model_text"].get<std::string>())), weather.data["structured"]);
}

TEST_F(EverythingTest, AFormElicitationIsAnsweredAndChecked)
{
    // The tool outlives its calls, as the registry keeps it while dispatching.
    const std::shared_ptr<McpRemoteTool> trigger = tool("trigger-elicitation-request");
    // Started without runTask, because the server asks its question during the call and will not
    // finish until the answer below is submitted.
    Task<ToolOutcome> running = trigger->execute({});
    ASSERT_TRUE(waitUntil([&] { return elicitations.state() != nullptr; }, 20000));
    EXPECT_EQ(elicitations.state()->serverName, "everything");
    EXPECT_GE(elicitations.state()->fields.size(), 10);
    elicitations.submit(Json{{"name", "Ann"}, {"integer", 7}, {"email", "ann@example.test"}});
    ASSERT_TRUE(waitUntil([&] { return running.isDone(); }, 20000));
    EXPECT_TRUE(QString::fromStdString(running.result().data["content"][1]["text"].get<std::string>()).contains("- Name: Ann"));

    // An answer that fails the schema never reaches the server as an answer.
    Task<ToolOutcome> again = trigger->execute({});
    // The state must have gone back to null after the first answer; otherwise this wait would end
    // at once on the old form.
    ASSERT_TRUE(waitUntil([&] { return elicitations.state() != nullptr; }, 20000));
    // Breaks two rules at once: 500 is above the maximum of 100 and the required name is missing.
    // Both must be listed in the message checked below.
    elicitations.submit(Json{{"integer", 500}});
    ASSERT_TRUE(waitUntil([&] { return again.isDone(); }, 20000));
    const Json failed = again.result().data;
    // The server learns of the rejected answer as an error and returns a failed tool result, so
    // the call ends with an outcome and does not throw.
    EXPECT_EQ(failed.value("error", ""), "McpToolError");
    EXPECT_TRUE(QString::fromStdString(failed.value("message", "")).contains(
        "elicitation content validation failed: # (root): must have required property 'name', /integer: must be <= 100"))
        << failed.dump();
}

} // namespace
} // namespace tallisk
