/*
 * Drives the language-server client, the instance and manager built on it, and the diagnostics
 * store, and checks what both ends saw. The peer tests share one path: a ScriptedServer gets a
 * JSON script of replies keyed by method, a client or manager starts it as a child process,
 * runTask waits for a task to end, and the messages the server received are compared. Work that
 * nobody awaits is followed with waitUntil, because the server's side catches up later. Managers
 * and diagnostics are kept outside the test objects, so tests that use them shut down or reset
 * them before they end. Framing, process trees, PATH lookup and diagnostic limits are tested
 * without a scripted peer.
 */
#include "services/lsp/lsp_client.h"
#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_log.h"
#include "services/lsp/lsp_server_instance.h"
#include "services/lsp/lsp_server_manager.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"
#include "tests/support/scripted_lsp_server.h"
#include "test_paths.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/error.h"
#include "utils/shell/child_output.h"
#include "utils/shell/shell_exec.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk::test {
namespace {

// Each case feeds its chunks one at a time, as reads from a pipe would arrive, and cuts frames
// after each one. A frame that spans chunks therefore has to survive in the buffer between calls.
TEST(LspFraming, CutsFramesByBytesAtTheNearestHeaderEnd)
{
    // Takes 13 bytes but only 10 characters: six before the text, two and three bytes for the two
    // letters, two after. A cutter that counted characters would take three bytes too many or too
    // few, which the "bytes, not characters" case would show.
    const QByteArray uni = QString::fromUtf8("{\"a\":\"\u00e9\u4e2d\"}").toUtf8();
    struct Case {
        const char* name;
        QList<QByteArray> chunks;
        QList<QByteArray> bodies;
        QByteArray rest;
    };
    // The bodies are compared byte for byte, so a declared length has to cover padding too: the 16
    // in the lower case row is 14 bytes of JSON and two spaces. In the last row a header that is
    // complete but whose body is short leaves the whole frame in the buffer, header included, so
    // that the next call can start over from it.
    const std::vector<Case> cases{
        {"two in one chunk", {"Content-Length: 2\r\n\r\n{}Content-Length: 7\r\n\r\n{\"a\":1}"}, {"{}", "{\"a\":1}"}, ""},
        {"split three ways", {"Content-Le", "ngth: 7\r\n\r\n{\"a\"", ":1}"}, {"{\"a\":1}"}, ""},
        {"lower case and more headers",
         {"content-length: 16\r\nContent-Type: application/vscode-jsonrpc\r\n\r\n{\"method\":\"x\"}  "},
         {"{\"method\":\"x\"}  "}, ""},
        {"bare line feeds", {"Content-Length: 2\n\n{}"}, {"{}"}, ""},
        {"bare line feeds between header lines", {"Content-Type: application/vscode-jsonrpc\nContent-Length: 2\n\n{}"}, {"{}"}, ""},
        {"mixed line ends", {"Content-Length: 3\nContent-Type: x\r\n\r\n[1]"}, {"[1]"}, ""},
        {"split inside a line end", {"Content-Length: 2\r", "\n\r", "\n{}"}, {"{}"}, ""},
        {"bytes, not characters", {"Content-Length: " + QByteArray::number(uni.size()) + "\r\n\r\n" + uni + "Con"}, {uni}, "Con"},
        // The first frame ends its header with LF LF; the CR LF CR LF further on belongs to the next frame.
        {"nearest terminator", {"Content-Length: 2\n\n{}Content-Length: 3\r\n\r\n[1]"}, {"{}", "[1]"}, ""},
        {"no length", {"X-Other: 1\r\n\r\nContent-Length: 2\r\n\r\n{}"}, {"{}"}, ""},
        {"waits for the body", {"Content-Length: 10\r\n\r\n{\"a\""}, {}, "Content-Length: 10\r\n\r\n{\"a\""},
    };
    for (const Case& c : cases) {
        QByteArray buffer;
        QList<QByteArray> bodies;
        for (const QByteArray& chunk : c.chunks) {
            // The buffer is appended to and never cleared here; takeLspFrames removes what it has
            // cut. The bodies of the separate calls are joined, so a case states the total and not
            // which chunk completed which frame.
            buffer += chunk;
            bodies += takeLspFrames(buffer);
        }
        EXPECT_EQ(bodies, c.bodies) << c.name;
        // The rest is checked as well as the bodies: bytes dropped too early would spoil the next
        // frame, and bytes left behind would be cut twice.
        EXPECT_EQ(buffer, c.rest) << c.name;
    }
    // The body is 30 characters and 31 bytes, since the accented letter takes two bytes in UTF-8.
    // The expected header thus fails if the length is counted before the text is encoded, and the
    // cut that follows confirms that writer and reader agree.
    QByteArray round = lspFrame(Json{{"jsonrpc", "2.0"}, {"method", QString::fromUtf8("\u00e9")}});
    EXPECT_TRUE(round.startsWith("Content-Length: 31\r\n\r\n{")) << round.toStdString();
    EXPECT_EQ(takeLspFrames(round).size(), 1);
}

// Runs the task to its end and returns what it threw, or null when it completed; a result is
// thrown away. Returning the exception rather than catching one type lets a test compare the text
// of failures of different classes. Some tests ignore the returned value because they want only
// the effect of the request, such as a crash.
template <typename T>
std::exception_ptr failureOf(Task<T> task, int timeoutMs = 10000)
{
    try {
        runTask(std::move(task), timeoutMs);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

QString textOf(const std::exception_ptr& e)
{
    // A null pointer becomes a fixed text, so a comparison with an expected error fails with a
    // readable difference when the task unexpectedly succeeds.
    return e ? failureText(e) : QStringLiteral("<no failure>");
}

// Builds a finding that covers the first character of its line and leaves the two optional fields
// empty. Two findings made with the same arguments are equal, which the tests on repeated findings
// rely on.
LspDiagnostic diagnostic(const QString& message, LspDiagnosticSeverity severity = LspDiagnosticSeverity::error, int line = 0)
{
    return LspDiagnostic{message, severity, {{line, 0}, {line, 1}}, std::nullopt, std::nullopt};
}

// Base of the tests that talk to a real child process. It checks that node is present before a
// test runs and redirects the debug log into a list the test can read.
class LspPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TALLISK_REQUIRE_PEERS(test::missingPrograms({"node"}));
        // The sink captures this fixture, so it must not stay installed after the test. The one it
        // replaces is kept and put back in TearDown.
        previousSink = setLspDebugSink([this](const QString& line) { log << line; });
    }
    void TearDown() override { setLspDebugSink(previousSink); }
    std::function<void(const QString&)> previousSink;
    // Collects lines from all clients and managers of one test, in the order they were logged.
    // Checks on its last entry therefore depend on which client logged last.
    QStringList log;
};

// Covers one whole session: a request refused before the handshake, answers with a result, an
// error and neither, two requests from the server, the error stream, and an orderly stop that does
// not count as a crash.
TEST_F(LspPeerTest, ClientMatchesResponsesAndAnswersServerRequests)
{
    // No handler is registered for this method, so the client itself has to answer it with -32601;
    // a server left without an answer could wait for it indefinitely.
    const Json applyEdit = {{"jsonrpc", "2.0"}, {"id", 77}, {"method", "workspace/applyEdit"}, {"params", Json::object()}};
    // The id is a string here and a number above: JSON-RPC allows both, and the answer must carry
    // the id back with its type unchanged.
    const Json config = {{"jsonrpc", "2.0"}, {"id", "c1"}, {"method", "workspace/configuration"},
                         {"params", {{"items", Json::array({1, 2})}}}};
    // The raw reply to "bare" names id 4 and a body of 24 bytes. That id is right only while
    // initialize, "slow" and "busy" take 1, 2 and 3 and the request refused before the handshake
    // takes none. Adding a request before "bare" means changing the number, or the answer will
    // match nothing.
    ScriptedServer server(Json{
        {"replies",
         {{"initialize", Json::array({{{"result", {{"capabilities", {{"hoverProvider", true}}}}}}})},
          {"slow", Json::array({{{"send", Json::array({applyEdit, config})}, {"result", 1}}})},
          {"busy", Json::array({{{"error", {{"code", -32801}, {"message", "content modified"}}}}})},
          {"bare", Json::array({{{"raw", "Content-Length: 24\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":4}"}}})}}},
        {"stderr", "line one\n\nline two\n"}});
    int crashes = 0;
    LspClient client("peer", [&crashes](const LspError&) { ++crashes; });
    // Answers with the number of items asked for, [2] in this script, which shows that the params
    // reached the handler and its result went back under the right id.
    client.onRequest("workspace/configuration", [](Json params) -> Task<Json> { co_return Json::array({params["items"].size()}); });
    runTask(client.start(server.command(), server.args(), server.dir.path(), {}));

    const std::exception_ptr early = failureOf(client.sendRequest("slow", Json::object()));
    EXPECT_EQ(textOf(early), "LspError(-32002): LSP server not initialized");

    const Json init = runTask(client.initialize(Json{{"processId", 1}}));
    EXPECT_TRUE(init["capabilities"]["hoverProvider"].get<bool>());
    // The server sends its own two requests before this result, so the client has to deal with
    // them while a request of its own is still open.
    EXPECT_EQ(runTask(client.sendRequest("slow", Json::object())), Json(1));
    try {
        runTask(client.sendRequest("busy", Json::object()));
        ADD_FAILURE();
    } catch (const LspError& e) {
        EXPECT_EQ(e.code(), -32801);
        EXPECT_EQ(e.lspMessage(), "content modified");
    }
    // A response without a "result" member gives an empty optional. That differs from a result of
    // null, which comes back as an optional holding a null Json.
    EXPECT_EQ(runTask(client.sendRequest("bare", Json::object())), std::nullopt);

    // Seven is five messages from the client's side of the session (initialize, initialized, slow,
    // busy, bare) plus two answers to the server. The answers are not awaited by any task here, so
    // the count has to be polled for.
    ASSERT_TRUE(waitUntil([&] { return server.received().size() >= 7; }));
    QList<Json> answers;
    // A message without "method" is a response, which picks the two answers out of what the client
    // sent. They are expected in the order of the questions.
    for (const Json& m : server.received())
        if (!m.contains("method"))
            answers << m;
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0], (Json{{"jsonrpc", "2.0"}, {"id", 77}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
    EXPECT_EQ(answers[1], (Json{{"jsonrpc", "2.0"}, {"id", "c1"}, {"result", Json::array({2})}}));
    EXPECT_EQ(server.receivedMethod("initialized").size(), 1);
    EXPECT_TRUE(log.contains("[lsp/peer/stderr] line one"));
    EXPECT_TRUE(log.contains("[lsp/peer/stderr] line two"));

    runTask(client.stop());
    EXPECT_EQ(server.receivedMethod("shutdown").size(), 1);
    EXPECT_EQ(server.receivedMethod("exit").size(), 1);
    // The server process has ended by now, but because stop asked for it the crash callback must
    // stay silent.
    EXPECT_EQ(crashes, 0);
    // After stop the code is -32000, not the -32002 given before the handshake, so a caller can
    // tell a client without a server from one that is not ready yet.
    EXPECT_EQ(textOf(failureOf(client.sendRequest("slow", Json::object()))), "LspError(-32000): LSP client not started");
}

// A message too large to read on the loop thread is read on a worker; those after it, small or
// large, and the answer that follows, still arrive in the order they were sent.
TEST_F(LspPeerTest, LargeMessagesKeepTheirPlaceInOrder)
{
    const auto note = [](const char* method, qsizetype size) {
        return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", {{"text", std::string(size_t(size), 'x')}}}};
    };
    // The two large texts are 3145728 and 2097152 bytes, with small ones before, between and after
    // them. A small message handled at once would overtake the large one before it, and the result
    // sent last would overtake them all.
    ScriptedServer server(Json{
        {"replies",
         {{"initialize", Json::array({{{"result", {{"capabilities", Json::object()}}}}})},
          {"burst", Json::array({{{"send", Json::array({note("a", 10), note("b", 3 << 20), note("c", 10), note("d", 2 << 20), note("e", 10)})},
                                  {"result", "done"}}})}}}});
    LspClient client("order", [](const LspError&) {});
    QStringList seen;
    // Handlers are registered before start, so none of the burst can arrive unhandled. Each notes
    // its method and the length of the text, for example "a10", so one list shows both the order
    // and that nothing was cut short. The captured method is a pointer to a string literal, which
    // outlives the client.
    for (const char* method : {"a", "b", "c", "d", "e"})
        client.onNotification(QString::fromLatin1(method), [&seen, method](const Json& params) {
            seen << QString::fromLatin1(method) + QString::number(params["text"].get<std::string>().size());
        });
    runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
    runTask(client.initialize(Json{{"processId", 1}}));
    EXPECT_EQ(runTask(client.sendRequest("burst", Json::object())), Json("done"));
    // Added only once the request has returned. If the response were handed over before the queued
    // notifications, "answer" would stand ahead of some of them.
    seen << QStringLiteral("answer");
    EXPECT_EQ(seen, (QStringList{"a10", "b" + QString::number(3 << 20), "c10", "d" + QString::number(2 << 20), "e10", "answer"}));
    runTask(client.stop());
}

// A notice of nearly ten megabytes is framed off the loop, and what is sent after it still reaches
// the server after it.
TEST_F(LspPeerTest, ALargeNoticeIsFramedOffTheLoopInItsPlace)
{
    // An empty script still gives a working peer: it takes the handshake and answers an unknown
    // request with a null result, as the check on "after" shows.
    ScriptedServer server(Json::object());
    LspClient client("peer", {});
    runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
    runTask(client.initialize(Json::object()));
    std::string text;
    // Control characters, quotes and non-ASCII text: the dearest to write out.
    const std::string line = "\x01\x02\x1f\"\\\t\xe6\xb1\x89\xe5\xad\x97\n";
    // The line is 13 bytes, so the loop stops at 753846 copies, or 9799998 bytes. As JSON each
    // copy needs at least 32 bytes (three controls of 6, four escapes of 2, six bytes of text),
    // about 24 MB in all and still well under the 64 MB frame limit.
    while (text.size() + line.size() < 9800000)
        text += line;
    Json big{{"textDocument", {{"uri", "file:///p/a.ts"}, {"text", text}}}};
    // The coroutine reads its captures through this lambda object, so the lambda is kept in a
    // named variable that lives until runTask returns.
    auto inOrder = [&]() -> Task<std::optional<Json>> {
        co_await sleepFor(0);
        // Started without being awaited, so the small notice below is sent while this one may
        // still be on a worker. Awaiting it would put the two in order by itself and the test
        // would prove nothing.
        spawnDetached(client.sendNotification(QStringLiteral("textDocument/didChange"), std::move(big)), "large notice");
        Json saved{{"textDocument", {{"uri", "file:///p/a.ts"}}}};
        co_await client.sendNotification(QStringLiteral("textDocument/didSave"), std::move(saved));
        // A request closes the sequence because its answer shows that the server has read what
        // came before it; the received list can then be examined without polling.
        co_return co_await client.sendRequest(QStringLiteral("after"), Json::object());
    };
    EXPECT_EQ(runTask(inOrder(), 20000), std::optional<Json>(nullptr));
    const QList<Json> received = server.received();
    QStringList methods;
    for (const Json& m : received)
        methods << jsonString(m, "method");
    // The whole list is compared, so a message that is missing, doubled or out of place fails the
    // test.
    EXPECT_EQ(methods, (QStringList{"initialize", "initialized", "textDocument/didChange", "textDocument/didSave", "after"}));
    // Guards the index below: without it a short list would be read past its end instead of being
    // reported.
    ASSERT_GE(received.size(), 3);
    EXPECT_EQ(received[2]["params"]["textDocument"]["text"], text);
    runTask(client.stop());
}

// Looks at the ways a server can end badly: it dies with requests open, it refuses to go when
// asked, or it never starts.
TEST_F(LspPeerTest, ClientReportsACrashOnceAndStopsStubbornServers)
{
    ScriptedServer server(Json{{"replies", {{"wait", Json::array({{{"noReply", true}}})}, {"die", Json::array({{{"exit", 3}}})}}}});
    std::vector<QString> crashes;
    LspClient client("peer", [&crashes](const LspError& e) { crashes.push_back(e.toString()); });
    runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
    runTask(client.initialize(Json::object()));
    std::exception_ptr first;
    std::exception_ptr second;
    // Takes the client and the place for the failure as parameters rather than captures, so the
    // detached coroutines do not depend on the lambda object. The exception is kept because a
    // detached task has no caller to throw to.
    auto waitFailing = [](LspClient& c, std::exception_ptr& out) -> Task<void> {
        try {
            co_await c.sendRequest("wait", Json::object());
        } catch (...) {
            out = std::current_exception();
        }
    };
    spawnDetached(waitFailing(client, first), "test");
    spawnDetached(waitFailing(client, second), "test");
    // The last two waiters write to the same variable, since it only matters that several requests
    // are open. With "die" that makes four pending requests failing from one exit.
    spawnDetached(waitFailing(client, second), "test");
    const std::exception_ptr died = failureOf(client.sendRequest("die", Json::object()));
    // The failure of "die" may reach this function before the detached waiters have run on, so
    // their results are waited for separately.
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    const QString crash = "LspError(3): LSP server peer crashed with exit code 3";
    EXPECT_EQ(textOf(first), crash);
    EXPECT_EQ(textOf(died), crash);
    // Four requests failed but the callback list holds one entry: the crash is reported per
    // server, not per request.
    EXPECT_EQ(crashes, std::vector<QString>{crash});
    EXPECT_FALSE(client.isInitialized());
    runTask(client.stop());

    // This peer answers neither the shutdown request nor the exit notice, and is told to ignore a
    // termination signal as well, so stop has to go through its whole sequence.
    ScriptedServer stubborn(Json{{"replies", {{"shutdown", Json::array({{{"noReply", true}}})}}}, {"ignoreExit", true}, {"ignoreTerm", true}});
    LspClient slow("slow", {});
    runTask(slow.start(stubborn.command(), stubborn.args(), stubborn.dir.path(), {}));
    runTask(slow.initialize(Json::object()));
    QElapsedTimer timer;
    timer.start();
    runTask(slow.stop(), 10000);
    // The lower bound shows that the server was given time to leave by itself, the upper one that
    // stop still ends in a few seconds. They are kept loose because a real process and real timers
    // are measured.
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_FALSE(slow.hasProcess());

    LspClient missing("missing", {});
    // A program that does not exist must fail the start itself, with its name in the text, rather
    // than show up later as a crash. The folder is borrowed from the first server simply because
    // it exists.
    EXPECT_TRUE(textOf(failureOf(missing.start(server.dir.filePath("no-such-server"), {}, {}, {}))).contains("no-such-server"));
    EXPECT_TRUE(log.last().startsWith("[lsp/missing] failed to start: "));
}

TEST_F(LspPeerTest, AServerPastItsOutputBudgetIsStoppedWithoutStallingTheLoop)
{
    // Whole messages, each read on a worker, written faster than they are read; and questions
    // asked while the answers are never read.
    const Json slowToRead{{"jsonrpc", "2.0"}, {"method", "big"}, {"params", {{"items", Json(std::vector<int>(600000, 0))}}}};
    // Its answer will be a string of 1024 bytes, counted with another 1024 for the write. At 2 KB
    // or slightly more each, the 16 MB budget is reached after about 8192 unread answers.
    const Json question{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "workspace/configuration"}, {"params", Json::object()}};
    ScriptedServer server(Json{{"replies",
                                {{"endlessHeader", Json::array({{{"flood", "stdout"}}})},
                                 {"hugeLength", Json::array({{{"raw", "Content-Length: 99999999999\r\n\r\n{"}, {"flood", "stdout"}}})},
                                 {"endlessMessages", Json::array({{{"floodWith", slowToRead}}})},
                                 {"endlessQuestions", Json::array({{{"stopReading", true}, {"floodWith", question}}})},
                                 {"deaf", Json::array({{{"stopReading", true}, {"result", "deaf now"}}})},
                                 {"chatty", Json::array({{{"flood", "stderr"}, {"result", "still here"}}})}}}});
    // Each row names a reply in the script and the full error expected. The limits appear as
    // numbers in these texts, so changing a constant in the header means changing the row.
    const struct {
        const char* method;
        const char* error;
    } cases[] = {
        {"endlessHeader", "The language server sent a message header longer than 8 KB."},
        {"hugeLength", "The language server announced a message of 99999999999 bytes; at most 64 MB are read."},
        {"endlessMessages", "The language server peer sent messages faster than they could be read (more than 64 MB waiting) and was stopped."},
        {"endlessQuestions", "The language server peer did not read its answers (more than 16 MB waiting) and was stopped."},
    };
    for (const auto& c : cases) {
        std::vector<QString> crashes;
        LspClient client("peer", [&crashes](const LspError& e) { crashes.push_back(e.lspMessage()); });
        // Registered in each round but of use only to "endlessQuestions", where the size of the
        // answers decides how soon the budget is reached.
        client.onRequest("workspace/configuration", [](Json) -> Task<Json> { co_return Json(std::string(1 << 10, 'c')); });
        runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
        runTask(client.initialize(Json::object()));
        // The open request fails with the reason the server was stopped, under -32700, and not
        // with a timeout or an exit code. The callback below has to receive that same reason once.
        EXPECT_EQ(textOf(failureOf(client.sendRequest(c.method, Json::object()), 20000)), QStringLiteral("LspError(-32700): ") + c.error);
        EXPECT_EQ(crashes, std::vector<QString>{c.error}) << c.method;
        EXPECT_FALSE(client.isInitialized());
        // The client starts afresh; the stopped server is left to end on its own.
        runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
        runTask(client.initialize(Json::object()));
        // "quiet" is not in the script, so a null result is the peer's plain answer. It arrives
        // only if nothing of the stopped server, such as half a frame or a used-up budget, is
        // carried over into the new one.
        EXPECT_EQ(runTask(client.sendRequest("quiet", Json::object())), std::optional<Json>(nullptr)) << c.method;
        runTask(client.stop());
    }

    // A server that stops reading while it is sent documents is stopped before they fill memory.
    {
        std::vector<QString> crashes;
        LspClient deaf("deaf", [&crashes](const LspError& e) { crashes.push_back(e.lspMessage()); });
        runTask(deaf.start(server.command(), server.args(), server.dir.path(), {}));
        runTask(deaf.initialize(Json::object()));
        // The server confirms that it has stopped reading before any document is sent, so what
        // follows piles up on the client's side.
        EXPECT_EQ(runTask(deaf.sendRequest("deaf", Json::object())), Json("deaf now"));
        const Json document{{"text", std::string(4 << 20, 't')}};
        std::exception_ptr refused;
        // Each document is a little over 4 MB, so the 256 MB limit is reached after about 64 of
        // them, give or take what the pipe holds. The loop allows 100 so that it ends even if the
        // limit never bites, and stops at the first refusal.
        for (int i = 0; i < 100 && !refused; ++i)
            refused = failureOf(deaf.sendNotification("textDocument/didChange", document));
        const char* error = "The language server deaf stopped reading what it is sent (more than 256 MB waiting) and was stopped.";
        EXPECT_EQ(textOf(refused), QStringLiteral("LspError(-32700): ") + error);
        EXPECT_EQ(crashes, std::vector<QString>{error});
        // The notice that broke the limit fails with the LspError; one sent later gets a
        // StateError, because there is no longer a server to send to.
        EXPECT_THROW(runTask(deaf.sendNotification("textDocument/didChange", document)), StateError);
    }

    // An error stream that never ends a line is logged in pieces, and the answers still come.
    LspClient client("chatty", {});
    runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
    runTask(client.initialize(Json::object()));
    EXPECT_EQ(runTask(client.sendRequest("chatty", Json::object())), Json("still here"));
    ASSERT_TRUE(waitUntil([&] { return log.size() > 200; }, 20000)) << "64 KB pieces of a 12 MB line";
    EXPECT_TRUE(log.last().startsWith("[lsp/chatty/stderr] xxxx"));
    // The 32 characters beyond the piece leave room for the prefix "[lsp/chatty/stderr] ", which
    // takes 20.
    EXPECT_LE(log.last().size(), kLspStderrLineBytes + 32);
    runTask(client.stop());
}

// A server that stays silent must not block its caller for ever. The handshake takes its limit as
// an argument, while requests use the one set on the client.
TEST_F(LspPeerTest, TheHandshakeAndEveryRequestHaveATimeLimit)
{
    // Replies to one method are used in turn: the first initialize gets none and the second
    // succeeds. This allows the same client to try the handshake again after a timeout without a
    // new start.
    ScriptedServer server(Json{{"replies", {{"initialize", Json::array({{{"noReply", true}}, {{"result", Json::object()}}})},
                                            {"hang", Json::array({{{"noReply", true}}})}}}});
    LspClient client("peer", {});
    runTask(client.start(server.command(), server.args(), server.dir.path(), {}));
    EXPECT_EQ(textOf(failureOf(client.initialize(Json::object(), 300))),
              "TimeoutException: LSP server 'peer' timed out after 300ms during initialization");
    runTask(client.initialize(Json::object(), 5000));
    client.setRequestTimeout(300);
    // A late request fails with LspError -32803 and names the method, whereas the late handshake
    // above gives a TimeoutException. Callers that tell the two apart depend on this.
    EXPECT_EQ(textOf(failureOf(client.sendRequest("hang", Json::object()))),
              "LspError(-32803): The language server peer did not answer hang within 0.3 s.");
    // The server is told to drop both the handshake and the request it never answered.
    ASSERT_TRUE(waitUntil([&] { return server.receivedMethod("$/cancelRequest").size() == 2; }));
    // The cancel notice must carry the id the server saw for "hang"; with any other id it would
    // leave the work running or drop something else.
    EXPECT_EQ(server.receivedMethod("$/cancelRequest").last()["params"]["id"], server.receivedMethod("hang")[0]["id"]);
    runTask(client.stop());
}

// Tests the layer above the client: which states accept a request, how -32801 is retried, and how
// start is limited in time and in number.
TEST_F(LspPeerTest, InstanceRetriesContentModifiedAndBoundsItsStart)
{
    // The script lists this twice before a result for "twice" and once alone for "always". The
    // last reply of a list is repeated, so "always" fails however often it is asked.
    const Json modified = {{"error", {{"code", -32801}, {"message", "content modified"}}}};
    ScriptedServer server(Json{{"replies",
                                {{"twice", Json::array({modified, modified, {{"result", "done"}}})},
                                 {"always", Json::array({modified})},
                                 {"die", Json::array({{{"exit", 5}}})}}}});
    LspServerInstance instance("peer", server.config(), server.dir.path());
    EXPECT_EQ(textOf(failureOf(instance.sendRequest("twice", Json::object()))),
              "Bad state: Cannot send request to LSP server 'peer': server is stopped");
    runTask(instance.start());
    EXPECT_TRUE(instance.isHealthy());
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(runTask(instance.sendRequest("twice", Json::object())), Json("done"));
    // Two retries have to take at least 1400 ms and three at least 3300 ms. That fits pauses of
    // 500, 1000 and 2000 ms, which add up to 1500 and 3500, with a margin for timers; the log line
    // below confirms the third pause.
    EXPECT_GE(timer.elapsed(), 1400);
    timer.restart();
    // Once the third retry has failed, the server's error is wrapped in one that names the method
    // and the server. The longer limit on the task leaves room for the pauses.
    EXPECT_EQ(textOf(failureOf(instance.sendRequest("always", Json::object()), 15000)),
              "Bad state: LSP request 'always' failed for server 'peer': LspError(-32801): content modified");
    EXPECT_GE(timer.elapsed(), 3300);
    EXPECT_TRUE(log.contains("[lsp/peer] ContentModified, retrying always in 2000ms (attempt 3/3)"));

    // The failure is ignored because the request is there only to make the process exit. The
    // instance learns of the exit through the crash report, so its state is polled for.
    failureOf(instance.sendRequest("die", Json::object()));
    ASSERT_TRUE(waitUntil([&] { return instance.state() == LspServerState::error; }));
    EXPECT_EQ(textOf(failureOf(instance.sendRequest("twice", Json::object()))),
              "Bad state: Cannot send request to LSP server 'peer': server is error, last error: LspError(5): LSP "
              "server peer crashed with exit code 5");
    runTask(instance.stop());

    // Without a reply to initialize, start would hang; the configured 500 ms ends it and leaves
    // the instance in the error state instead of starting.
    ScriptedServer silent(Json{{"replies", {{"initialize", Json::array({{{"noReply", true}}})}}}});
    LspServerConfig bounded = silent.config();
    bounded.startupTimeout = 500;
    LspServerInstance slow("silent", bounded, silent.dir.path());
    EXPECT_EQ(textOf(failureOf(slow.start())), "TimeoutException: LSP server 'silent' timed out after 500ms during initialization");
    EXPECT_EQ(slow.state(), LspServerState::error);

    LspServerConfig once = server.config();
    // With no restarts allowed the first start still works, since it follows no crash. The start
    // after the crash is the one refused.
    once.maxRestarts = 0;
    LspServerInstance fragile("fragile", once, server.dir.path());
    runTask(fragile.start());
    failureOf(fragile.sendRequest("die", Json::object()));
    ASSERT_TRUE(waitUntil([&] { return fragile.state() == LspServerState::error; }));
    EXPECT_EQ(textOf(failureOf(fragile.start())), "Bad state: LSP server 'fragile' exceeded max crash recovery attempts (0)");

    LspServerConfig unsupported = server.config();
    // Setting the field at all is an error, even to false, so a configuration cannot appear to
    // control something that has no effect. Two such fields are set and the message names this
    // one.
    unsupported.restartOnCrash = false;
    unsupported.shutdownTimeout = 10;
    try {
        LspServerInstance rejected("odd", unsupported, "/tmp");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "LSP server 'odd': restartOnCrash is not yet implemented. Remove this field from the configuration.");
    }
    const Json params = LspServerInstance("named", server.config(), "C:\\work\\app").initializeParams();
    // The folder name is the last part of the path even when the separators are backslashes, so a
    // Windows path gives "app" on other platforms too.
    EXPECT_EQ(params["workspaceFolders"][0]["name"], "app");
    EXPECT_EQ(params["capabilities"]["general"]["positionEncodings"], Json::array({"utf-16"}));
}

// Follows files through the manager: which server an extension leads to, when a server is started,
// and which open, change and save notices it then gets.
TEST_F(LspPeerTest, ManagerRoutesFilesAndKeepsDocumentsInStep)
{
    const Json askConfig = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "workspace/configuration"},
                            {"params", {{"items", Json::array({1, 2, 3})}}}};
    // This server asks its question as soon as it is initialized, before the test does anything
    // else with it, so the manager's answer has to be ready from the start.
    ScriptedServer first(Json{{"onInitialized", Json::array({askConfig})}});
    ScriptedServer second(Json::object());
    const QString root = first.dir.path();
    // Has no command and so cannot be started. It is there to show that one bad entry is logged
    // and skipped while the others stay usable.
    LspServerConfig broken;
    broken.extensionToLanguage = {{".rs", "rust"}};
    // Two servers claim the same extension, written in different case. The lookups below expect
    // the case to be ignored and the earlier entry to win.
    initializeLspServerManager({{"first", first.config({{".TS", "typescript"}})},
                                {"second", second.config({{".ts", "typescript"}, {".py", "python"}})},
                                {"broken", broken}},
                               root);
    runTask(waitForInitialization(root));
    EXPECT_EQ(getInitializationStatus(root), LspInitStatus::success);
    EXPECT_EQ(getInitializationStatus("/unknown/root"), LspInitStatus::notStarted);
    EXPECT_TRUE(isLspConnected(root));
    EXPECT_TRUE(log.contains("[lsp] failed to initialize server broken: Bad state: Server broken missing required 'command' field"));
    const auto manager = getLspServerManager(root);
    ASSERT_TRUE(manager);
    // A second call for a root that already has a manager changes nothing, even with an empty
    // list; replacing the manager would lose its running servers and open documents.
    initializeLspServerManager({}, root);
    EXPECT_EQ(getLspServerManager(root), manager);

    EXPECT_EQ(manager->getServerForFile(root + "/a.TS")->name(), "first");
    EXPECT_EQ(manager->getServerForFile("README"), nullptr);
    // The dot is in the folder name, so the file has no extension. Taking what follows the last
    // dot of the whole path would give "old/Makefile".
    EXPECT_EQ(manager->getServerForFile("C:/proj.old/Makefile"), nullptr);
    EXPECT_EQ(runTask(manager->sendRequest(root + "/x.xyz", "textDocument/hover", Json::object())), std::nullopt);
    // Looking up a server does not start it: this one has had no file yet, so no process has been
    // spent on it.
    EXPECT_EQ(manager->getServerForFile(root + "/x.py")->state(), LspServerState::stopped);

    const QString file = root + "/src/app.ts";
    // The same call serves both cases: the first change of an unknown file becomes an open with
    // version 1, the second a change with version 2 that carries the whole text.
    runTask(manager->changeFile(file, "let a = 1;"));
    runTask(manager->changeFile(file, "let a = 2;"));
    // The save reaches the server although the file was never opened, and it opens nothing. As the
    // last message sent, it also marks the point where the open and the change before it must have
    // arrived.
    runTask(manager->saveFile(root + "/never-opened.ts"));
    EXPECT_TRUE(manager->isFileOpen(file));
    ASSERT_TRUE(waitUntil([&] { return first.receivedMethod("textDocument/didSave").size() == 1; }));
    const QList<Json> opened = first.receivedMethod("textDocument/didOpen");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0]["params"]["textDocument"],
              (Json{{"uri", LspServerManager::documentUri(file)}, {"languageId", "typescript"}, {"version", 1}, {"text", "let a = 1;"}}));
    const QList<Json> changed = first.receivedMethod("textDocument/didChange");
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0]["params"]["textDocument"]["version"], 2);
    EXPECT_EQ(changed[0]["params"]["contentChanges"], Json::array({{{"text", "let a = 2;"}}}));
    // The file also matches the second server's extension, but a document goes to one server only.
    EXPECT_TRUE(second.received().isEmpty());

    // The server's "workspace/configuration" request gets one empty value per item.
    auto answered = [&] {
        // Picks the answer by the id of the scripted question. Three items have to give three
        // nulls, since the protocol pairs values with items by position.
        for (const Json& m : first.received())
            if (m.value("id", Json()) == Json(9))
                return m["result"] == Json::array({nullptr, nullptr, nullptr});
        return false;
    };
    EXPECT_TRUE(waitUntil(answered));

    runTask(shutdownLspServerManager());
    EXPECT_EQ(getInitializationStatus(root), LspInitStatus::notStarted);
    EXPECT_EQ(first.receivedMethod("shutdown").size(), 1);
}

// A write far past what a server is given: the loop keeps turning, the server never gets the text,
// and the copy it had open is closed rather than left stale; the next small write opens it again.
TEST_F(LspPeerTest, AnEditPastTheDocumentLimitReachesNoServer)
{
    ScriptedServer server(Json::object());
    const QString root = server.dir.path();
    initializeLspServerManager({{"ts", server.config({{".ts", "typescript"}})}}, root);
    runTask(waitForInitialization(root));
    const auto manager = getLspServerManager(root);
    ASSERT_TRUE(manager);
    const QString file = root + "/big.ts";
    const QString other = root + "/small.ts";
    runTask(manager->changeFile(file, "let a = 1;"));
    // 32 << 20 is 33554432 characters, all of them plain letters, so the text is just as long in
    // bytes once it is encoded.
    const QString big(qsizetype(32) << 20, u'x');
    auto edits = [&]() -> Task<void> {
        // Gives control back once, so that the edits below are issued from a turn of the loop,
        // where a long copy or conversion would hold up everything else.
        co_await sleepFor(0);
        notifyLspFileEdited(root, file, big);
        // Comes after the oversized edit to show that refusing one document does not block those
        // behind it.
        notifyLspFileEdited(root, other, "let b = 1;");
    };
    runTask(edits());
    // The edit calls return before their work is done, so the second open is waited for: the first
    // was big.ts itself, the second is small.ts.
    ASSERT_TRUE(waitUntil([&] { return server.receivedMethod("textDocument/didOpen").size() == 2; }, 20000));
    EXPECT_TRUE(server.receivedMethod("textDocument/didChange").isEmpty());
    const QList<Json> closed = server.receivedMethod("textDocument/didClose");
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0]["params"]["textDocument"]["uri"], LspServerManager::documentUri(file).toStdString());
    // Once closed the file must also count as not open here. Otherwise the next small edit would
    // go out as a change to a document the server no longer has.
    EXPECT_FALSE(manager->isFileOpen(file));
    EXPECT_EQ(server.receivedMethod("textDocument/didOpen")[1]["params"]["textDocument"]["uri"], LspServerManager::documentUri(other).toStdString());

    runTask(manager->changeFile(file, "let a = 2;"));
    EXPECT_TRUE(manager->isFileOpen(file));
    runTask(shutdownLspServerManager());
}

// Edits that come while the server is still starting wait for it rather than being turned away:
// the server ends with the last text of each file, and opens each once.
TEST_F(LspPeerTest, EditsWhileTheServerStartsReachItInOrder)
{
    ScriptedServer server(Json::object());
    const QString root = server.dir.path();
    // The manager is ready after this but the server has not been started; the first edit below
    // does that, so the two after it arrive during its handshake.
    initializeLspServerManager({{"ts", server.config({{".ts", "typescript"}})}}, root);
    runTask(waitForInitialization(root));
    const QString a = root + "/a.ts", b = root + "/b.ts";
    auto edits = [&]() -> Task<void> {
        co_await sleepFor(0);
        notifyLspFileEdited(root, a, "let a = 1;");
        notifyLspFileEdited(root, a, "let a = 2;");
        notifyLspFileEdited(root, b, "let b = 1;");
    };
    runTask(edits());
    // Rebuilds what the server believes a file contains by replaying the messages in order: an
    // open sets the text and a change replaces it whole. Comparing the end state catches edits
    // that were swapped, which counting the messages would not.
    auto serverText = [&](const QString& path) {
        QString text;
        for (const Json& m : server.received()) {
            const Json& params = m.value("params", Json::object());
            // Skips the handshake and other messages that have no document, and those about
            // another file, before the members are read.
            if (!params.is_object() || !params.contains("textDocument") || params["textDocument"].value("uri", "") != LspServerManager::documentUri(path).toStdString())
                continue;
            if (jsonString(m, "method") == "textDocument/didOpen")
                text = params["textDocument"]["text"].get<QString>();
            else if (jsonString(m, "method") == "textDocument/didChange")
                text = params["contentChanges"][0]["text"].get<QString>();
        }
        return text;
    };
    // Each of the three edits ends in a save, so three saves mean that the edits have all gone
    // through; the text of the files is compared only then.
    ASSERT_TRUE(waitUntil([&] { return server.receivedMethod("textDocument/didSave").size() == 3; }, 20000))
        << log.join('\n').toStdString();
    EXPECT_EQ(serverText(a), "let a = 2;");
    EXPECT_EQ(serverText(b), "let b = 1;");
    // Two opens for three edits: the second edit of a.ts has to be sent as a change although the
    // server was not yet running when it was made.
    EXPECT_EQ(server.receivedMethod("textDocument/didOpen").size(), 2);
    runTask(shutdownLspServerManager());
}

// Starts server for the .ts files of its folder, asks it to "publish" (a request whose reply in
// its script sends the notifications) and waits until they are taken in.
void takeInWhatItPublishes(const ScriptedServer& server)
{
    const QString root = server.dir.path();
    initializeLspServerManager({{"ts", server.config({{".ts", "typescript"}})}}, root);
    runTask(waitForInitialization(root));
    const auto manager = getLspServerManager(root);
    // A fatal assertion leaves only this helper, not the test that called it, which is why the
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(manager);
    // The server sends its notifications before this answer and messages are handled in order, so
    // on return they have been received. They may still be in work elsewhere, which the wait below
    // covers.
    EXPECT_EQ(runTask(manager->sendRequest(root + "/x.ts", "publish", Json::object()), 20000), Json("sent"));
    runTask([]() -> Task<void> { co_await lspDiagnosticsTakenIn(); }(), 20000);
}

// A server that publishes a hundred thousand findings at once: the loop keeps turning while they
// are taken in, a later publish of a file still replaces an earlier one, and a check hands out
// errors first.
TEST_F(LspPeerTest, AHugePublishIsTakenInWithoutHoldingTheLoop)
{
    // Findings are kept outside any manager and would otherwise carry over from an earlier test,
    // both those that wait and those remembered as handed out.
    resetLspDiagnosticsForTests();
    // Makes one publish message with the given number of warnings (severity 2) and then, unless
    // the last text is empty, one error (severity 1) on the line after them. The error comes last
    // on purpose, so it can be handed out first only if the findings are sorted.
    auto publish = [](const QString& path, int warnings, const QString& last) {
        Json diagnostics = Json::array();
        auto add = [&](const QString& message, int severity, int line) {
            diagnostics.push_back({{"message", message},
                                   {"severity", severity},
                                   {"source", "ts"},
                                   {"code", 6133},
                                   {"range", {{"start", {{"line", line}, {"character", 0}}}, {"end", {{"line", line}, {"character", 4}}}}}});
        };
        for (int i = 0; i < warnings; ++i)
            add(QStringLiteral("unused variable v%1").arg(i), 2, i);
        if (!last.isEmpty())
            add(last, 1, warnings);
        return Json{{"jsonrpc", "2.0"},
                    {"method", "textDocument/publishDiagnostics"},
                    {"params", {{"uri", LspServerManager::documentUri(path).toStdString()}, {"diagnostics", diagnostics}}}};
    };
    // b.ts is published twice, first with 40001 findings and then with one. The short list is much
    // quicker to take in, so if the two were handled side by side the stale one could finish last
    // and win.
    ScriptedServer server(Json{{"replies",
                                {{"publish", Json::array({{{"send", Json::array({publish("/p/a.ts", 100000, "broken"),
                                                                                 publish("/p/b.ts", 40000, "stale"),
                                                                                 publish("/p/b.ts", 0, "fresh"),
                                                                                 publish("/p/c.ts", 0, "last")})},
                                                           {"result", "sent"}}})}}}});
    const QString root = server.dir.path();
    ASSERT_NO_FATAL_FAILURE(takeInWhatItPublishes(server));
    // Handing out is on the loop too.
    const QList<LspDiagnosticBatch> batches = runTask([&]() -> Task<QList<LspDiagnosticBatch>> {
        // The lambda is a temporary, but it lives until runTask returns because both belong to one
        // expression, so its captures stay valid across this wait.
        co_await sleepFor(0);
        co_return checkForLSPDiagnostics(root);
    }());
    QMap<QString, QList<LspDiagnostic>> handedOut;
    for (const LspDiagnosticBatch& batch : batches)
        for (const LspDiagnosticFile& file : batch.files)
            handedOut[file.uri] = file.diagnostics;
    EXPECT_EQ(handedOut.keys(), (QStringList{"/p/a.ts", "/p/b.ts", "/p/c.ts"}));
    // Of 100001 findings ten are handed out: the one error, then warnings from the first line on.
    ASSERT_EQ(handedOut.value("/p/a.ts").size(), 10);
    EXPECT_EQ(handedOut.value("/p/a.ts")[0].message, "broken");
    EXPECT_EQ(handedOut.value("/p/a.ts")[1].message, "unused variable v0");
    ASSERT_EQ(handedOut.value("/p/b.ts").size(), 1);
    EXPECT_EQ(handedOut.value("/p/b.ts")[0].message, "fresh");
    runTask(shutdownLspServerManager());
    resetLspDiagnosticsForTests();
}

// A server that names file after file, each with findings longer than a summary shows: what waits
// stays within its budget of files and bytes, the earliest files going first, and each finding
// keeps only what can be handed out.
TEST_F(LspPeerTest, AServerNamingFileAfterFileIsHeldWithinABudget)
{
    resetLspDiagnosticsForTests();
    const int files = 120;
    // Used for both the message and the source, each far longer than what is kept, so both are
    // shortened when taken in.
    const std::string wordy(5000, 'w');
    Json sent = Json::array();
    for (int f = 0; f < files; ++f) {
        Json diagnostics = Json::array();
        for (int line = 0; line < 10; ++line)
            diagnostics.push_back({{"message", std::to_string(f) + wordy},
                                   {"source", wordy},
                                   {"range", {{"start", {{"line", line}, {"character", 0}}}, {"end", {{"line", line}, {"character", 1}}}}}});
        sent.push_back({{"jsonrpc", "2.0"},
                        {"method", "textDocument/publishDiagnostics"},
                        {"params", {{"uri", LspServerManager::documentUri(QStringLiteral("/p/f%1.ts").arg(f)).toStdString()}, {"diagnostics", diagnostics}}}});
    }
    ScriptedServer server(Json{{"replies", {{"publish", Json::array({{{"send", sent}, {"result", "sent"}}})}}}});
    const QString root = server.dir.path();
    ASSERT_NO_FATAL_FAILURE(takeInWhatItPublishes(server));

    const LspDiagnosticsHeld held = lspDiagnosticsHeld();
    EXPECT_LE(held.pendingBytes, kLspPendingBytes);
    EXPECT_GT(held.pendingFiles, 0);
    // Fewer files than were sent shows that the byte budget really dropped some; otherwise the
    // bound above could hold just because the input was small.
    EXPECT_LT(held.pendingFiles, files) << "every file still waits at its full length";
    const QList<LspDiagnosticBatch> batches = checkForLSPDiagnostics(root);
    ASSERT_EQ(batches.size(), 1);
    EXPECT_NE(batches[0].files.first().uri, QStringLiteral("/p/f0.ts")) << "the earliest file should have gone first";
    for (const LspDiagnosticFile& file : batches[0].files)
        for (const LspDiagnostic& d : file.diagnostics) {
            // The length is exact and the last character is the ellipsis, so the mark counts
            // within the limit and is not added on top of it.
            EXPECT_EQ(d.message.size(), kLspFindingMessageChars);
            EXPECT_TRUE(d.message.endsWith(QChar(0x2026)));
            EXPECT_LE(d.source.value_or(QString()).size(), kLspFindingLabelChars);
        }
    // A check empties what waits for the root, including files it did not hand out. Findings left
    // out come back only with a new publish.
    EXPECT_EQ(lspDiagnosticsHeld().pendingFiles, 0);
    runTask(shutdownLspServerManager());
    resetLspDiagnosticsForTests();
}

TEST_F(LspPeerTest, QuittingEndsTheServerProcesses)
{
    // The peer does not leave when told to exit, so a quit that only sent the notice would leave
    // the process behind.
    ScriptedServer server(Json{{"ignoreExit", true}});
    const QString root = server.dir.path();
    initializeLspServerManager({{"peer", server.config()}}, root);
    runTask(waitForInitialization(root));
    const auto manager = getLspServerManager(root);
    // Opening a file is what starts the server; before that there is no process id to follow.
    runTask(manager->openFile(root + "/a.ts", "x"));
    const qint64 pid = manager->getServerForFile(root + "/a.ts")->client().processId();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    stopLspServersNow();
    EXPECT_EQ(getInitializationStatus(root), LspInitStatus::notStarted);
    // Still held here, the manager keeps no running process.
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)) ||
                                       QFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).size() == 0; }));
}

// A process of pid that is neither gone nor a zombie.
bool runs(qint64 pid)
{
    // The line has the form "42 (sleep) S ...", with the state after the program name in brackets.
    // The name may itself hold spaces and brackets, so the last closing one is looked for. In "42
    // (a b) Z 1" it is at index 7, and the state Z stands two further on, at 9. A file that cannot
    // be opened, or a line without the bracket, means that the process is gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.mid(close + 2, 1) != "Z";
}

// A server none of the enabled plugins brings any longer stops with its folder's manager, and a
// manager still held elsewhere starts it no more; what is still wanted keeps running.
TEST_F(LspPeerTest, AServerNoLongerWantedStopsAndStaysStopped)
{
    ScriptedServer kept(Json::object());
    ScriptedServer gone(Json::object());
    const QString root = kept.dir.path();
    // Kept as one list so that the calls below can pass parts of it with the same content, which
    // is how a server is recognised as still wanted.
    const LspServerConfigs both{{"kept", kept.config({{".ts", "typescript"}})}, {"gone", gone.config({{".py", "python"}})}};
    initializeLspServerManager(both, root);
    runTask(waitForInitialization(root));
    const auto manager = getLspServerManager(root);
    ASSERT_TRUE(manager);
    runTask(manager->openFile(root + "/a.py", "x = 1"));
    const qint64 pid = manager->getServerForFile(root + "/a.py")->client().processId();
    ASSERT_GT(pid, 0);

    // The same two servers in the other order: the order must not count as a change, or the
    // manager would be dropped for nothing.
    retainLspServers(LspServerConfigs{both[1], both[0]});
    EXPECT_EQ(getLspServerManager(root), manager) << "the same servers are still wanted";
    retainLspServers(LspServerConfigs{both[0]});
    // Dropping one server takes the whole manager out of its folder's place, though the object
    // lives on through the pointer held here.
    EXPECT_EQ(getLspServerManager(root), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !runs(pid); }));
    // The retired manager answers as if no server handled the extension: no result and no error,
    // so a holder that has not noticed needs no special case.
    EXPECT_EQ(runTask(manager->sendRequest(root + "/b.py", "textDocument/hover", Json::object())), std::nullopt);
    runTask(manager->openFile(root + "/c.py", "y = 2"));
    // The one open is that of a.py above. A second would mean that c.py had started the server
    // again.
    EXPECT_EQ(gone.receivedMethod("textDocument/didOpen").size(), 1) << "started again after it was retired";
    runTask(shutdownLspServerManager());
}

// A server and its own helpers, one of them in a session of its own with an empty environment
// (nothing marks it as the server's), end however it goes.
TEST(LspClientTree, AServersHelpersEndWithIt)
{
    // Both ways to end a client are tried: stop, which can be waited for, and the destructor,
    // which cannot and still has to reach the helpers.
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "stopped");
        QTemporaryDir dir;
        const QString pids = dir.filePath("pids");
        auto client = std::make_unique<LspClient>("tree", LspClient::CrashCallback{});
        // Bash stands in for a server, as no handshake is needed to test the process tree. Its
        // first helper is an ordinary child; the second is moved to a new session with an emptied
        // environment, so neither its group nor a variable links it to the server. Each writes its
        // id to the file, and the final sleep keeps the parent alive meanwhile.
        runTask(client->start("/bin/bash",
                              {"-c", "sleep 300 & echo $! >> '" + pids + "'; setsid env -i sleep 301 & echo $! >> '" + pids + "'; sleep 302"},
                              dir.path(), {}));
        QList<qint64> helpers;
        ASSERT_TRUE(waitUntil([&] {
            QFile f(pids);
            // The check runs repeatedly until both ids are there, so the list is emptied first;
            // otherwise ids from an earlier, partial read would be counted again.
            helpers.clear();
            if (f.open(QIODevice::ReadOnly))
                for (const QByteArray& line : f.readAll().split('\n'))
                    if (!line.trimmed().isEmpty())
                        helpers << line.trimmed().toLongLong();
            return helpers.size() == 2;
        }));
        // The server's own id has to be read before the client is stopped or destroyed, since the
        // client no longer has it afterwards.
        helpers << client->processId();
        if (destroyed)
            client.reset();
        else
            runTask(client->stop(), 20000);
        for (const qint64 pid : helpers)
            EXPECT_TRUE(waitUntil([&] { return !runs(pid); }, 10000)) << pid;
    }
}

// A server's program named by a bare name is looked up only on the PATH the server is given:
// with a PATH that does not hold it, an MCP server, a language server and any child started
// through the process tree fail with "not found" instead of running the application's own.
TEST(ServerProgramLookup, ABareNameIsFoundOnlyOnThePathTheChildIsGiven)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("emptybin"));
    // The folder exists and is empty, so the lookup fails because the program is not in it and not
    // because the PATH is invalid.
    ASSERT_TRUE(QDir().mkpath(empty));
    // The script creates this file as its first act, so its absence after each row proves that no
    // shell ran, whatever error was reported.
    const QString ran = dir.filePath(QStringLiteral("ran"));
    const QStringList script{QStringLiteral("-c"), QStringLiteral("echo ran > '") + ran + QStringLiteral("'; sleep 5")};
    const QMap<QString, QString> env{{QStringLiteral("PATH"), empty}};
    // Each row starts "sh" through a different layer with the same PATH. The layers report the
    // failure in their own way, so each row checks its own form of it.
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"mcp stdio",
         [&] {
             McpStdioTransport transport(QStringLiteral("sh"), script, env, {});
             try {
                 runTask(transport.start());
                 ADD_FAILURE() << "started";
             } catch (const Error& e) {
                 EXPECT_TRUE(e.message().contains(QStringLiteral("command not found: sh"))) << e.message().toStdString();
             }
             // Closing after a failed start has to work too, as a caller cannot know how far the
             // start got.
             runTask(transport.close());
         }},
        {"language server",
         [&] {
             LspClient client(QStringLiteral("path"), LspClient::CrashCallback{});
             EXPECT_THROW(runTask(client.start(QStringLiteral("sh"), script, dir.path(), env)), std::exception);
             EXPECT_FALSE(client.hasProcess());
         }},
        {"process tree",
         [&] {
             QProcess process;
             QProcessEnvironment childEnv;
             childEnv.insert(QStringLiteral("PATH"), empty);
             process.setProcessEnvironment(childEnv);
             process.setProgram(QStringLiteral("sh"));
             process.setArguments(script);
             // Attached before the process is started, so that what it writes from the beginning
             // is collected.
             ChildOutput output(process);
             EXPECT_EQ(runTask(runProcessToEnd(process, 20000), 30000), ProcessWait::finished);
             output.drain();
             // Here the start itself succeeds and the process ends with 127, the code shells use
             // for a command that is not found; the reason is on its error stream.
             EXPECT_EQ(process.exitCode(), 127);
             EXPECT_TRUE(output.standardError().contains("not in any folder of the PATH")) << output.standardError().toStdString();
         }},
    };
    for (const auto& [name, run] : rows) {
        SCOPED_TRACE(name);
        run();
        EXPECT_FALSE(QFile::exists(ran));
    }
}

// Clears what the diagnostics store holds on both sides of each test, so that a finding handed out
// in one is not held back as a repeat in the next.
class LspDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override { resetLspDiagnosticsForTests(); }
    void TearDown() override { resetLspDiagnosticsForTests(); }
};

TEST_F(LspDiagnosticsTest, ConvertsNotifications)
{
    // Four findings of which three are kept. The one whose range has no end is dropped without
    // spoiling the others, so "numeric code" moves up to index 1 and "no severity" to index 2.
    const Json params = Json::parse(R"({"uri":"file:///work/src/main.ts","diagnostics":[
        {"message":"Unused import.","severity":2,"code":"unused_import","source":"eslint",
         "range":{"start":{"line":3,"character":8},"end":{"line":3,"character":12}}},
        {"message":"no end","range":{"start":{"line":1,"character":1}}},
        {"message":"numeric code","code":2304,"severity":4,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},
        {"message":"no severity","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}}]})");
    const QList<LspDiagnosticFile> files = formatDiagnosticsForAttachment(params);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].uri, "/work/src/main.ts");
    ASSERT_EQ(files[0].diagnostics.size(), 3);
    // A numeric code is turned into text, and below a finding without a severity counts as an
    // error, so neither is lost for being written differently.
    EXPECT_EQ(files[0].diagnostics[1].code, "2304");
    EXPECT_EQ(files[0].diagnostics[2].severity, LspDiagnosticSeverity::error);
    EXPECT_EQ(formatDiagnosticsSummary(files),
              QString::fromUtf8("main.ts:\n  \u26a0 [Line 4:9] Unused import. [unused_import] (eslint)\n  \u2022 [Line 1:1] numeric "
                                "code [2304]\n  \u2717 [Line 1:1] no severity"));
    // A uri that is not a string gives an empty list, while a source of the wrong type, below,
    // throws a FormatError. Callers have to be ready for both.
    EXPECT_TRUE(formatDiagnosticsForAttachment(Json{{"uri", 5}, {"diagnostics", Json::array()}}).isEmpty());
    EXPECT_THROW(formatDiagnosticsForAttachment(Json::parse(
                     R"({"uri":"x","diagnostics":[{"message":"m","source":1,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}}}]})")),
                 FormatError);
    // A path with backslashes is printed whole; only the last part of a path with forward slashes
    // is shown, as with main.ts above.
    EXPECT_EQ(formatDiagnosticsSummary({{"C:\\proj\\a.ts", {diagnostic("m")}}}).split(u'\n').first(), "C:\\proj\\a.ts:");
}

TEST_F(LspDiagnosticsTest, HandsOutEachFindingOnceWithinLimits)
{
    // Eleven hints and then one error: two more than a file may hand out at a time, with the most
    // important at the end.
    QList<LspDiagnostic> twelve;
    for (int i = 0; i < 12; ++i)
        twelve << diagnostic(QString("e%1").arg(i), i == 11 ? LspDiagnosticSeverity::error : LspDiagnosticSeverity::hint, i);
    registerPendingLSPDiagnostic({{"/r/a.ts", twelve}}, "ts", "/r");
    // Belongs to another root. The checks for "/r" must leave it alone, and it is collected near
    // the end of the test to prove that they did.
    registerPendingLSPDiagnostic({{"/other/b.ts", {diagnostic("elsewhere")}}}, "ts", "/other");
    QList<LspDiagnosticBatch> batches = checkForLSPDiagnostics("/r");
    ASSERT_EQ(batches.size(), 1);
    ASSERT_EQ(batches[0].files.size(), 1);
    EXPECT_EQ(batches[0].files[0].diagnostics.size(), 10);
    EXPECT_EQ(batches[0].files[0].diagnostics[0].message, "e11");  // errors first
    // Empty at once, although two findings were cut off: a check does not keep the remainder for
    // the next one.
    EXPECT_TRUE(checkForLSPDiagnostics("/r").isEmpty());
    // The two cut off come back only when published again; the ten handed out do not.
    registerPendingLSPDiagnostic({{"/r/a.ts", twelve}}, "ts", "/r");
    batches = checkForLSPDiagnostics("/r");
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0].files[0].diagnostics.size(), 2);
    registerPendingLSPDiagnostic({{"/r/a.ts", twelve}}, "ts", "/r");
    EXPECT_TRUE(checkForLSPDiagnostics("/r").isEmpty());
    // Given as a uri while the findings were registered by path; both must lead to the same file,
    // or nothing would be forgotten.
    clearDeliveredDiagnosticsForFile("file:///r/a.ts");
    registerPendingLSPDiagnostic({{"/r/a.ts", {twelve[0]}}}, "ts", "/r");
    // Two servers report the same finding. It is handed out once, with both names joined.
    registerPendingLSPDiagnostic({{"/r/a.ts", {twelve[0]}}}, "clangd", "/r");
    batches = checkForLSPDiagnostics("/r");
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0].files.size(), 1);
    EXPECT_EQ(batches[0].serverName, "ts, clangd");

    // Four files with ten findings each make 40, but a check hands out 30 in all, so the fourth
    // file is left out entirely.
    for (int f = 0; f < 4; ++f) {
        QList<LspDiagnostic> ten;
        for (int i = 0; i < 10; ++i)
            ten << diagnostic(QString("f%1-%2").arg(f).arg(i));
        registerPendingLSPDiagnostic({{QString("/r/f%1.ts").arg(f), ten}}, "ts", "/r");
    }
    batches = checkForLSPDiagnostics("/r");
    ASSERT_EQ(batches[0].files.size(), 3);
    EXPECT_EQ(batches[0].files[2].diagnostics.size(), 10);
    EXPECT_EQ(checkForLSPDiagnostics("/other").size(), 1);

    // The messages alone come to 5090 characters, past the limit of the summary.
    QList<LspDiagnostic> wordy;
    for (int i = 0; i < 50; ++i)
        wordy << diagnostic(QString(100, u'w') + QString::number(i));
    const QString summary = formatDiagnosticsSummary({{"/r/long.ts", wordy}});
    // The mark for the cut is part of the 4000, so a reader with a fixed budget can rely on that
    // number.
    EXPECT_EQ(summary.size(), 4000);
    EXPECT_TRUE(summary.endsWith(QString::fromUtf8("\u2026[truncated]")));
}

// A publish is the file's whole list: a later one replaces what still waits, an empty one says the
// file was fixed, and a finding that comes back after that is handed out again.
TEST_F(LspDiagnosticsTest, TheLatestPublishOfAFileIsWhatIsHandedOut)
{
    const LspDiagnostic old = diagnostic("old"), fresh = diagnostic("fresh");
    registerPendingLSPDiagnostic({{"/r/a.ts", {old}}}, "ts", "/r");
    registerPendingLSPDiagnostic({{"/r/a.ts", {old}}}, "lint", "/r");
    // Replaces what "ts" said about a.ts and leaves the list from "lint". The new entry takes its
    // place at the end, which is why lint's comes first below.
    registerPendingLSPDiagnostic({{"/r/a.ts", {fresh}}}, "ts", "/r");
    registerPendingLSPDiagnostic({{"/r/b.ts", {old}}}, "ts", "/r");
    // The empty list withdraws the finding still waiting for b.ts, so that file does not appear at
    // all.
    registerPendingLSPDiagnostic({{"/r/b.ts", {}}}, "ts", "/r");
    QList<LspDiagnosticBatch> batches = checkForLSPDiagnostics("/r");
    ASSERT_EQ(batches.size(), 1);
    ASSERT_EQ(batches[0].files.size(), 2);
    EXPECT_EQ(batches[0].files[0].uri, "/r/a.ts");
    EXPECT_EQ(batches[0].files[0].diagnostics, QList<LspDiagnostic>{old}); // the other server's list stands
    EXPECT_EQ(batches[0].files[1].diagnostics, QList<LspDiagnostic>{fresh});

    // "fresh" has been handed out already and would be held back as a repeat. The empty publish
    // clears that memory, so its return counts as news.
    registerPendingLSPDiagnostic({{"/r/a.ts", {}}}, "ts", "/r");
    registerPendingLSPDiagnostic({{"/r/a.ts", {fresh}}}, "ts", "/r");
    batches = checkForLSPDiagnostics("/r");
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0].files[0].diagnostics, QList<LspDiagnostic>{fresh});
    EXPECT_TRUE(checkForLSPDiagnostics("/r").isEmpty());
}

// Beside the bytes, what waits and what is remembered is held to a number of files and, per file,
// of findings; a remembered finding costs its digest, not its message.
TEST_F(LspDiagnosticsTest, WaitingAndHandedOutFindingsAreHeldToTheirLimits)
{
    // One hundred files too many: f0 to f99 are pushed out and f100 becomes the oldest one left.
    for (int f = 0; f < kLspPendingFiles + 100; ++f)
        registerPendingLSPDiagnostic({{QString("/r/f%1.ts").arg(f), {diagnostic("short")}}}, "ts", "/r");
    EXPECT_EQ(lspDiagnosticsHeld().pendingFiles, kLspPendingFiles);
    EXPECT_EQ(checkForLSPDiagnostics("/r").first().files.first().uri, QString("/r/f100.ts"));

    // One file whose server finds something new at every turn, in long messages.
    const QString wordy(kLspFindingMessageChars, u'w');
    // Ten new findings a round, for three times as many as are remembered per file, so the limit
    // is not just reached but held for many rounds.
    for (int round = 0; round < 3 * kLspDeliveredPerFile / 10; ++round) {
        QList<LspDiagnostic> fresh;
        for (int i = 0; i < 10; ++i)
            fresh << diagnostic(QString::number(round * 10 + i) + wordy, LspDiagnosticSeverity::error, i);
        registerPendingLSPDiagnostic({{"/r/busy.ts", fresh}}, "ts", "/r");
        const QList<LspDiagnosticBatch> batches = checkForLSPDiagnostics("/r");
        ASSERT_EQ(batches.size(), 1);
        EXPECT_EQ(batches[0].files.first().diagnostics.size(), 10);
        const LspDiagnosticsHeld held = lspDiagnosticsHeld();
        // The 30 are the findings the check above handed out for other files; the rest may come
        // from this one file, up to its limit.
        EXPECT_LE(held.deliveredKeys, qsizetype(30) + kLspDeliveredPerFile);
        // Allows 64 bytes for each file and 32 for each finding. The long messages would break
        // this bound soon if they were stored.
        EXPECT_LE(held.deliveredBytes, held.deliveredFiles * 64 + held.deliveredKeys * 32) << "a remembered finding holds its message";
    }
}

TEST_F(LspDiagnosticsTest, RemembersAtMostFiveHundredFiles)
{
    // Files 0 to 500, one more than the limit, so the last one pushes out the memory of 0.ts. Each
    // is checked at once, because only findings that were handed out are remembered.
    for (int i = 0; i < 501; ++i) {
        registerPendingLSPDiagnostic({{QString("/r/%1.ts").arg(i), {diagnostic("same")}}}, "ts", "/r");
        ASSERT_EQ(checkForLSPDiagnostics("/r").size(), 1);
    }
    // The same finding is published again for the file just forgotten and for the next oldest.
    // Only 0.ts comes back, which shows that exactly one file was dropped, and that it was the
    // oldest.
    registerPendingLSPDiagnostic({{"/r/0.ts", {diagnostic("same")}}}, "ts", "/r");
    registerPendingLSPDiagnostic({{"/r/1.ts", {diagnostic("same")}}}, "ts", "/r");
    const QList<LspDiagnosticBatch> again = checkForLSPDiagnostics("/r");
    ASSERT_EQ(again.size(), 1);
    ASSERT_EQ(again[0].files.size(), 1);
    EXPECT_EQ(again[0].files[0].uri, "/r/0.ts");
}

} // namespace
} // namespace tallisk::test
