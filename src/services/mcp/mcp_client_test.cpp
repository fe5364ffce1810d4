/*
 * Drives McpClient against a scripted server and checks both what it sends and what it makes of
 * the answers. Peer joins a scripted transport, a recording wrapper around it and the client, and
 * replies from a table that a test can change between calls. The tests follow the client's own
 * order, with the handshake first and then lists, calls and aborts, while requests from the server
 * are pushed straight into the transport. The plain functions for root URIs, text cleaning and
 * environment references are checked with tables at the end.
 */
#include "services/mcp/mcp_client.h"

#include "services/mcp/env_expansion.h"
#include "utils/shell/process_environment.h"
#include "tests/support/async_test.h"
#include "tests/support/mcp_test_transports.h"
#include "utils/failures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tallisk {
namespace {

using test::failureOf;
using test::RecordingMcpTransport;
using test::runTask;
using test::ScriptedMcpTransport;
using test::waitUntil;

// Plays a server that answers each request of the client from a table by method; `recording`
// holds what reached it.
struct Peer {
    // Declaration order matters: recording wraps transport, and client is built on recording.
    // roots comes after client, which works because the lambda reads it only when a roots/list
    // request arrives.
    std::shared_ptr<ScriptedMcpTransport> transport = std::make_shared<ScriptedMcpTransport>();
    std::shared_ptr<RecordingMcpTransport> recording = std::make_shared<RecordingMcpTransport>(transport);
    QMap<QString, Json> answers;
    McpClient client{recording, [this] { return roots; }};
    QStringList roots;

    Peer()
    {
        // "resources" is true rather than an object, so the client is expected to report it as not
        // offered.
        answers["initialize"] = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}, {"resources", true}}}};
        transport->onSend = [this](const Json& m) {
            // Notifications carry no id and the client's own answers carry no method; neither gets
            // a reply.
            if (!m.contains("id") || !m.contains("method"))
                return;
            const QString method = QString::fromStdString(m["method"].get<std::string>());
            // A method that is not in the table is left unanswered, which keeps its request
            // pending. The abort test relies on this.
            if (answers.contains(method)) {
                Json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", answers.value(method)}};
                // Queued, so the reply arrives from the event loop after the client's send has
                // returned, not from inside it. The lambda holds its own copies of the transport
                // pointer and the reply.
                QMetaObject::invokeMethod(transport.get(), [t = transport, reply] { t->push(reply); }, Qt::QueuedConnection);
            }
        };
    }
    QList<Json> sentWithMethod(const char* method) const
    {
        QList<Json> out;
        // The default "" covers the client's answers, which have no method field.
        for (const Json& m : transport->sent)
            if (m.value("method", "") == method)
                out << m;
        return out;
    }
};

TEST(McpClientTest, InitializeSendsTheHandshakeOnceAndKeepsTheAnswer)
{
    Peer p;
    // An empty serverInfo is still an object, so the client must fill in both defaults rather than
    // report no server info.
    p.answers["initialize"]["serverInfo"] = Json::object();
    p.answers["initialize"]["instructions"] = "use me";
    const McpServerCapabilities caps = runTask(p.client.initialize());
    EXPECT_EQ(caps, (McpServerCapabilities{true, false, false}));
    EXPECT_EQ(p.client.serverInfo(), (McpServerInfo{"unknown", "0.0.0"}));
    EXPECT_EQ(p.client.instructions(), QStringLiteral("use me"));
    EXPECT_EQ(p.client.protocolVersion(), QStringLiteral("2025-06-18"));
    const Json expected = {{"protocolVersion", "2025-06-18"},
                           {"capabilities", {{"roots", Json::object()}, {"elicitation", Json::object()}}},
                           {"clientInfo", {{"name", "tallisk"}, {"version", "0.1.0"}}}};
    ASSERT_EQ(p.sentWithMethod("initialize").size(), 1);
    // Comparing the dumped text instead of the values makes the order of the keys part of the
    // check.
    EXPECT_EQ(p.sentWithMethod("initialize")[0]["params"].dump(), expected.dump()); // key order too
    EXPECT_EQ(p.sentWithMethod("notifications/initialized").size(), 1);
    // The second call must return the stored capabilities; the count of initialize requests stays
    // at 1.
    EXPECT_EQ(runTask(p.client.initialize()), caps);
    EXPECT_EQ(p.sentWithMethod("initialize").size(), 1);
}

TEST(McpClientTest, FailedInitializeLeavesTheClientUninitialized)
{
    struct Case {
        const char* name;
        Json answer;
    };
    // The two cases fail at different points: the array is refused as a reply, the number 3 while
    // the capabilities are parsed. Both must happen before notifications/initialized goes out,
    // which the last check of the loop confirms.
    for (const Case& c : {Case{"not an object", Json::array()}, Case{"experimental of the wrong type", {{"capabilities", {{"experimental", 3}}}}}}) {
        SCOPED_TRACE(c.name);
        Peer p;
        p.answers["initialize"] = c.answer;
        EXPECT_TRUE(failureOf<Error>(p.client.initialize()));
        EXPECT_FALSE(p.client.isInitialized());
        auto before = failureOf<StateError>(p.client.listTools());
        ASSERT_TRUE(before);
        EXPECT_EQ(before->message(), "Cannot call listTools before initialize() succeeds");
        EXPECT_TRUE(p.sentWithMethod("notifications/initialized").isEmpty());
    }
}

TEST(McpClientTest, ListsAreParsedSanitisedAndOnePageOnly)
{
    Peer p;
    runTask(p.client.initialize());
    // A tool with characters to remove in its name, its description and one schema property name.
    // Name and description must come back clean, while the property name must not change.
    Json dirty = Json::object();
    dirty["name"] = "b\u200B\u202E";
    dirty["description"] = "d\uFEFF😀\U000E0041";
    dirty["inputSchema"] = Json::object();
    dirty["inputSchema"]["properties"]["p\u2066"] = Json{{"type", "string"}};
    Json toolsAnswer = Json::object();
    // Three entries but two tools: the bare string "x" is skipped. nextCursor names a further
    // page, yet exactly one tools/list request is expected below.
    toolsAnswer["tools"] = Json::array({Json("x"), Json{{"name", "a"}}, dirty});
    toolsAnswer["nextCursor"] = "2";
    p.answers["tools/list"] = toolsAnswer;
    p.answers["resources/list"] = {{"resources", {{{"uri", "file:///a"}}, {{"uri", "u"}, {"name", "n"}, {"mimeType", "text/plain"}}}}};
    p.answers["prompts/list"] = {{"prompts", {{{"name", "p"}, {"arguments", {1, {{"name", "x"}}}}}}}};
    const auto tools = runTask(p.client.listTools());
    ASSERT_EQ(tools.size(), 2);
    EXPECT_EQ(tools[0], (McpToolDescriptor{"a", "", Json::object(), Json::object(), Json::object()}));
    EXPECT_EQ(tools[1].name, "b");
    // The byte order mark and the tag character U+E0041 are gone. The emoji is also a surrogate
    // pair but lies outside the filtered ranges, so it stays.
    EXPECT_EQ(tools[1].description, QStringLiteral("d😀"));
    EXPECT_EQ(tools[1].listedName, QStringLiteral("b\u200B\u202E")) << "a call names the tool as it was listed";
    // A schema's keys are what the server reads back: they stay as listed.
    EXPECT_TRUE(tools[1].inputSchema["properties"].contains("p\u2066"));
    EXPECT_EQ(p.sentWithMethod("tools/list").size(), 1);
    EXPECT_FALSE(p.sentWithMethod("tools/list")[0].contains("params"));
    const auto resources = runTask(p.client.listResources());
    // The first resource has no name and takes its URI instead; a missing mimeType stays unset
    // rather than becoming empty text.
    EXPECT_EQ(resources, (QList<McpResourceDescriptor>{{"file:///a", "file:///a", "", std::nullopt}, {"u", "n", "", QStringLiteral("text/plain")}}));
    const auto prompts = runTask(p.client.listPrompts());
    ASSERT_EQ(prompts.size(), 1);
    // The number 1 in the prompt's arguments is dropped, leaving the one object.
    EXPECT_EQ(prompts[0].arguments, (Json::array({{{"name", "x"}}})));

    // Three malformed answers: a name that is not text and a "tools" that is not a list both
    // throw, whereas a reply without the key counts as an empty list.
    p.answers["tools/list"] = {{"tools", {{{"name", 5}}}}};
    EXPECT_TRUE(failureOf<JsonTypeError>(p.client.listTools()));
    p.answers["tools/list"] = {{"tools", "none"}};
    EXPECT_TRUE(failureOf<JsonTypeError>(p.client.listTools()));
    p.answers["tools/list"] = Json::object();
    EXPECT_TRUE(runTask(p.client.listTools()).isEmpty());
}

// A server's list of any kind offers at most kMcpMaxListedItems entries, and says what it left out.
TEST(McpClientTest, AListPastTheLimitKeepsItsFirstEntriesWithANote)
{
    Peer p;
    runTask(p.client.initialize());
    const auto entries = [](const char* field, qsizetype count) {
        Json list = Json::array();
        for (qsizetype i = 0; i < count; ++i)
            list.push_back(Json{{field, "e" + std::to_string(i)}});
        return list;
    };
    const struct {
        const char* key;
        const char* method;
        const char* field;
        // Wrapped as a function returning a size because the three list methods return different
        // element types.
        std::function<qsizetype()> list;
    } kinds[] = {
        {"tools", "tools/list", "name", [&] { return runTask(p.client.listTools()).size(); }},
        {"resources", "resources/list", "uri", [&] { return runTask(p.client.listResources()).size(); }},
        {"prompts", "prompts/list", "name", [&] { return runTask(p.client.listPrompts()).size(); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.key);
        // Exactly at the limit nothing is cut, so there must be neither a note nor a total.
        p.answers[kind.method] = {{kind.key, entries(kind.field, kMcpMaxListedItems)}};
        EXPECT_EQ(kind.list(), kMcpMaxListedItems);
        EXPECT_TRUE(p.client.listCutNote(kind.key).isEmpty());
        EXPECT_FALSE(p.client.listCutFrom(kind.key));
        // Five past the limit: 1000 entries come back, while listCutFrom() gives the full 1005.
        p.answers[kind.method] = {{kind.key, entries(kind.field, kMcpMaxListedItems + 5)}};
        EXPECT_EQ(kind.list(), kMcpMaxListedItems);
        EXPECT_EQ(p.client.listCutFrom(kind.key), kMcpMaxListedItems + 5);
        // Formatted with %L1 as in the client, so digit grouping matches whatever the locale is.
        EXPECT_TRUE(p.client.listCutNote(kind.key).contains(QStringLiteral("%L1").arg(kMcpMaxListedItems + 5))) << p.client.listCutNote(kind.key).toStdString();
    }
}

TEST(McpClientTest, CallToolParamsAndResults)
{
    Peer p;
    runTask(p.client.initialize());
    // The 3 among the content blocks is dropped, toolResult 42 becomes the text "42", and the
    // explicit null of error becomes the text "null".
    p.answers["tools/call"] = {{"content", {{{"type", "text"}, {"text", "x"}}, 3}}, {"toolResult", 42}, {"error", nullptr}};
    const auto r = runTask(p.client.callTool("t", {{"a", 1}}, AbortSignal(), Json::object(), {}, 5s));
    EXPECT_EQ(r.content, (QList<Json>{{{"type", "text"}, {"text", "x"}}}));
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.toolResult, QStringLiteral("42"));
    EXPECT_EQ(r.error, QStringLiteral("null"));
    // Compares the whole params object, so it also shows that no _meta is sent when there are no
    // extras and no progress callback.
    EXPECT_EQ(p.sentWithMethod("tools/call").back()["params"], (Json{{"name", "t"}, {"arguments", {{"a", 1}}}}));

    runTask(p.client.callTool("t", Json::object(), AbortSignal(), Json::object(), [](const McpProgress&) {}, 5s));
    // This is the client's third request, after initialize and the first call, and the expected
    // progress token is 3.
    EXPECT_EQ(p.sentWithMethod("tools/call").back()["params"]["_meta"], (Json{{"progressToken", 3}}));
    runTask(p.client.callTool("t", Json::object(), AbortSignal(), Json{{"k", "v"}}, {}, 5s));
    EXPECT_EQ(p.sentWithMethod("tools/call").back()["params"]["_meta"], (Json{{"k", "v"}}));

    // Text in place of a boolean is a type error and is not read as true. A reply that is no
    // object at all fails earlier, with its value quoted in the message.
    p.answers["tools/call"] = {{"isError", "yes"}};
    EXPECT_TRUE(failureOf<JsonTypeError>(p.client.callTool("t", Json::object(), AbortSignal(), Json::object(), {}, 5s)));
    p.answers["tools/call"] = Json(7);
    auto notObject = failureOf<StateError>(p.client.callTool("t", Json::object(), AbortSignal(), Json::object(), {}, 5s));
    ASSERT_TRUE(notObject);
    EXPECT_EQ(notObject->message(), "tools/call response is not a JSON object: 7");
}

TEST(McpClientTest, AbortCancelsTheCallInFlightAndAnAbortedCallIsNeverSent)
{
    Peer p;
    runTask(p.client.initialize());
    AbortSignal signal;
    // The table has no answer for tools/call, so the call stays open until the abort ends it.
    auto call = p.client.callTool("slow", Json::object(), signal, Json::object(), {}, 30s);
    signal.abort();
    auto inFlight = failureOf<McpRequestCancelled>(std::move(call));
    ASSERT_TRUE(inFlight);
    // The order matters: the request had gone out before the abort, so the server must be told
    // with a cancellation. The next check ties that message to the request's id.
    EXPECT_EQ(p.recording->sentMethods(), (QStringList{"initialize", "notifications/initialized", "tools/call", "notifications/cancelled"}));
    EXPECT_EQ(p.recording->sent.back()["params"]["requestId"], inFlight->requestId());

    const qsizetype before = p.recording->sent.size();
    // Uses the signal that is already aborted. The listener has no id to cancel with yet, so the
    // check made when the id is assigned has to stop the call before it is sent.
    auto early = failureOf<McpRequestCancelled>(p.client.callTool("slow", Json::object(), signal, Json::object(), {}, 30s));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->reason(), QStringLiteral("cancelled by the host app"));
    EXPECT_EQ(p.recording->sent.size(), before) << "neither the request nor a cancellation of it reaches the server";

    // Its id is spent all the same: the next call goes out under the next one.
    p.answers["tools/call"] = {{"content", Json::array()}};
    runTask(p.client.callTool("t", Json::object(), AbortSignal(), Json::object(), {}, 5s));
    EXPECT_EQ(p.recording->sentMethods().mid(before), QStringList{"tools/call"});
    // The call that was never sent took an id of its own, so the next one on the wire is higher by
    // exactly one.
    EXPECT_EQ(p.recording->sent.back()["id"], early->requestId() + 1);
}

TEST(McpClientTest, AnswersPingAndRootsItself)
{
    // initialize() is not called here: the client must answer these requests even before the
    // handshake.
    Peer p;
    p.roots = {QStringLiteral("/home/u/my project"), QString()};
    p.transport->push({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    p.transport->push({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "roots/list"}});
    p.transport->push({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "elicitation/create"}});
    ASSERT_TRUE(waitUntil([&] { return p.transport->sent.size() == 3; }));
    // Collected by id, so the checks do not depend on the order in which the answers went out.
    QMap<qint64, Json> byId;
    for (const Json& m : p.transport->sent)
        byId.insert(m["id"].get<qint64>(), m);
    EXPECT_EQ(byId[1]["result"], Json::object());
    // The empty path among the roots is left out. The space is encoded in the URI, but the name
    // stays as the plain path.
    EXPECT_EQ(byId[2]["result"], (Json{{"roots", {{{"uri", "file:///home/u/my%20project"}, {"name", "/home/u/my project"}}}}}));
    // No handler was set for elicitation/create, so the answer is JSON-RPC's "method not found".
    EXPECT_EQ(byId[3]["error"]["code"], -32601);
}

TEST(McpClientTest, RootUrisAreValidFileUris)
{
    struct Case {
        QString path;
        PathStyle style;
        QString uri;
    };
    // The posix case shows UTF-8 encoding, with ü as the two bytes C3 BC, and an encoded '#'. The
    // windows cases cover both slash styles, a share whose server becomes the authority, and a
    // device prefix that is stripped.
    const QList<Case> cases = {
        {"/home/a", PathStyle::posix, "file:///home/a"},
        {"/tmp/ü #1", PathStyle::posix, "file:///tmp/%C3%BC%20%231"},
        {"C:\\Users\\x y", PathStyle::windows, "file:///C:/Users/x%20y"},
        {"d:/work", PathStyle::windows, "file:///d:/work"},
        {"\\\\server\\share\\dir", PathStyle::windows, "file://server/share/dir"},
        {"\\\\?\\C:\\long", PathStyle::windows, "file:///C:/long"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mcpRootUri(c.path, c.style), c.uri) << c.path.toStdString();
}

TEST(McpClientTest, SanitisingRemovesWholeCodePointsOnly)
{
    // One character from each of four filtered ranges. U+E0020 and U+1F600 are both surrogate
    // pairs: the first must vanish as a whole and the second stay as a whole.
    EXPECT_EQ(McpClient::sanitizeUnicodeString(QStringLiteral("a\u200Bb\u202Ac\uE000d\U000E0020e\U0001F600")), QStringLiteral("abcde\U0001F600"));
    // The deep form cleans the key as well as the string inside the array, and leaves the number,
    // the boolean and the null alone.
    const Json deep = McpClient::sanitizeUnicodeDeep({{"k\u200D", {"v\u2069", 1, true, nullptr}}});
    EXPECT_EQ(deep, (Json{{"k", {"v", 1, true, nullptr}}}));
    EXPECT_EQ(mcpTransportText(McpTransport::ws), "McpTransport.ws");
}

TEST(EnvExpansionTest, ReferencesDefaultsAndMissingNames)
{
    const QMap<QString, QString> vars = {{"HOME", "/home/u"}, {"EMPTY", ""}, {"NESTED", "${HOME}"}};
    struct Case {
        QString text;
        QString expanded;
        QStringList missing;
    };
    // A default applies only to a name that is not set: EMPTY is set, so "[${EMPTY:-d}]" gives
    // "[]". The default starts after the first ":-", so the rest may contain another. A value is
    // not expanded again, which leaves NESTED as "${HOME}". An unknown name without a default
    // stays in the text and is reported once per occurrence.
    const QList<Case> cases = {
        {"${HOME}/x", "/home/u/x", {}},
        {"${UNSET:-x}", "x", {}},
        {"${UNSET:-}", "", {}},
        {"[${EMPTY:-d}]", "[]", {}},
        {"${UNSET}-${UNSET}", "${UNSET}-${UNSET}", {"UNSET", "UNSET"}},
        {"${A:-b:-c}", "b:-c", {}},
        {"${NESTED}", "${HOME}", {}},
        {"no refs $HOME ${} $", "no refs $HOME ${} $", {}},
        {"${unterminated", "${unterminated", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expandEnvVarsInString(c.text, vars), (ExpandResult{c.expanded, c.missing})) << c.text.toStdString();
    // Without a map the names are looked up in the process environment. A map replaces it
    // entirely, even an empty one, so the same name then counts as missing.
    qputenv("TALLISK_EXPANSION_PROBE", "from-process");
    EXPECT_EQ(expandEnvVarsInString(QStringLiteral("${TALLISK_EXPANSION_PROBE}")).expanded, "from-process");
    EXPECT_EQ(expandEnvVarsInString(QStringLiteral("${TALLISK_EXPANSION_PROBE}"), QMap<QString, QString>()).missingVars, QStringList{"TALLISK_EXPANSION_PROBE"});
}

} // namespace
} // namespace tallisk
