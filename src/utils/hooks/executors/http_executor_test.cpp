/*
 * Checks the HTTP hook code both in parts, with tables of inputs and expected results, and as
 * whole runs against loopback servers that record what reached them. Several cases are judged
 * twice, for a stop event and for a pre-tool event, because an answer without a verdict is a
 * non-blocking error in the first and refuses the tool in the second. Runs take variables from the
 * process environment and, with a default executor, grants from the global registry, so tests that
 * fill these clear them at their end.
 */
#include "utils/hooks/executors/http_executor.h"

#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;
using test::runTask;

// The grant test registers its hooks under this same session id, which is how the default executor
// finds them. The check mark puts a non-ASCII character into the posted body.
HookInputPtr stopInput()
{
    auto in = std::make_shared<StopInput>();
    in->sessionId = QStringLiteral("http-session");
    in->lastAssistantMessage = QStringLiteral("done ✓");
    return in;
}

// Leaves headers, allowedEnvVars and timeout unset, so a hook sends the two default headers, gets
// no variables and waits for the default time unless a test sets more.
std::shared_ptr<HttpHookConfig> httpHook(const QString& url, HookSource source = HookSource::user)
{
    auto c = std::make_shared<HttpHookConfig>();
    c->url = url;
    c->source = source;
    return c;
}

TEST(HttpHookPartsTest, HeaderValuesTakeOnlyAllowedVariables)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TOKEN"), QStringLiteral("t0k"));
    env.insert(QStringLiteral("X"), QStringLiteral("ex"));
    env.insert(QStringLiteral("SECRET"), QStringLiteral("hidden"));
    // SECRET is set but not allowed, MISSING is allowed but not set; each must come out empty.
    const QSet<QString> allowed{QStringLiteral("TOKEN"), QStringLiteral("X"), QStringLiteral("MISSING")};
    // In "$Xabc" the name stops at the first lower-case letter, so X becomes "ex" and "abc" stays.
    // "$TOKENS" is read whole as a name that is not allowed, not as TOKEN followed by an S. Names
    // starting with a digit or a small letter do not match and stay as they are.
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"Bearer $TOKEN", "Bearer t0k"},
        {"Bearer ${TOKEN}!", "Bearer t0k!"},
        {"a $SECRET b", "a  b"},
        {"[${MISSING}]", "[]"},
        {"$Xabc", "exabc"},
        {"$lower and $1 and ${Lower}", "$lower and $1 and ${Lower}"},
        {"$TOKENS", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpolateHookHeader(QString::fromUtf8(c.value), env, allowed), QString::fromUtf8(c.expected)) << c.value;
    // Expecting "abc" also shows that text after the NUL is kept, not cut off there.
    EXPECT_EQ(stripHeaderControls(QStringLiteral("a\r\nb") + QChar(0) + QStringLiteral("c")), QStringLiteral("abc"));

    // The port disappears along with query and fragment.
    EXPECT_EQ(httpHookShortUrl(QStringLiteral("https://hooks.example.com:8443/v1/check?x=1#f")), QStringLiteral("hooks.example.com/v1/check"));
    EXPECT_EQ(httpHookShortUrl(QStringLiteral("https://hooks.example.com")), QStringLiteral("hooks.example.com"));
    EXPECT_EQ(httpHookShortUrl(QStringLiteral("not a url")), QStringLiteral("not a url"));

    auto c = httpHook(QStringLiteral("http://h/"));
    c->headers = QList<std::pair<QString, QString>>{{QStringLiteral("Content-Type"), QStringLiteral("text/x")}, {QStringLiteral("X-A"), QStringLiteral("1")}};
    // The configured Content-Type displaces the default one, which leaves accept in front. Its own
    // spelling of the name is kept.
    EXPECT_EQ(buildHttpHookHeaders(*c, env, {}),
              (QList<std::pair<QString, QString>>{{"accept", "application/json"}, {"Content-Type", "text/x"}, {"X-A", "1"}}));
}

TEST(HttpHookPartsTest, OnlyTheUsersOwnSettingsGrantVariables)
{
    // Grants TOKEN for any session and URL, so in this test the source alone decides the outcome.
    HttpHookExecutor executor([](const QString&, const QString&) { return QSet<QString>{QStringLiteral("TOKEN")}; });
    // HOME survives for these sources although the function above does not grant it: their own
    // list is enough.
    for (HookSource own : {HookSource::user, HookSource::project, HookSource::local, HookSource::policy}) {
        auto c = httpHook(QStringLiteral("http://h/"), own);
        c->allowedEnvVars = QStringList{QStringLiteral("HOME"), QStringLiteral("TOKEN")};
        EXPECT_EQ(executor.allowedEnvVarsFor(*c, QStringLiteral("s")), (QSet<QString>{"HOME", "TOKEN"})) << hookSourceText(own).toStdString();
    }
    // The same list from a foreign source loses HOME and keeps TOKEN, the one name found on both
    // sides.
    for (HookSource foreign : {HookSource::plugin, HookSource::session}) {
        auto c = httpHook(QStringLiteral("http://h/"), foreign);
        c->allowedEnvVars = QStringList{QStringLiteral("HOME"), QStringLiteral("TOKEN")};
        EXPECT_EQ(executor.allowedEnvVarsFor(*c, QStringLiteral("s")), QSet<QString>{"TOKEN"}) << hookSourceText(foreign).toStdString();
    }
}

TEST(HttpHookExecutorTest, AUsersGrantGoesOnlyToTheEndpointItWasGivenFor)
{
    // Two servers with the same path, so a grant matched by path alone would wrongly reach B.
    LoopbackHttpServer a;
    LoopbackHttpServer b;
    a.route(QStringLiteral("POST"), QStringLiteral("/check"), HttpReply::json(200, "{}"));
    b.route(QStringLiteral("POST"), QStringLiteral("/check"), HttpReply::json(200, "{}"));
    // Set in the process itself because run() reads the system environment and takes none from its
    // caller.
    qputenv("TALLISK_HOOK_GRANT_TOKEN", "s3cret");
    const QString sid = QStringLiteral("http-session");
    const QString toA = a.url(QStringLiteral("/check")).toString();
    // One hook in the session's settings that allows the token toward A. It is not run here; it
    // serves as the grant that the default executor looks up.
    globalHookRegistry().updateUserHooks(
        sid, hooksSettingsFromJson(Json{{"Stop", Json::array({Json{{"hooks", Json::array({Json{{"type", "http"},
                                                                                              {"url", toA},
                                                                                              {"allowedEnvVars", Json::array({"TALLISK_HOOK_GRANT_TOKEN"})}}})}}})}}));
    const HttpHookExecutor executor; // the grants of the session's own settings
    // The plugin hook asks for the variable in both runs, so a difference in the header can come
    // only from the URL.
    const auto pluginHookTo = [](const QString& url) {
        auto c = httpHook(url, HookSource::plugin);
        // The brackets make an emptied value visible as "[]", which a missing header could not be
        // mistaken for.
        c->headers = QList<std::pair<QString, QString>>{{QStringLiteral("Authorization"), QStringLiteral("[$TALLISK_HOOK_GRANT_TOKEN]")}};
        c->allowedEnvVars = QStringList{QStringLiteral("TALLISK_HOOK_GRANT_TOKEN")};
        return c;
    };
    runTask(executor.run(pluginHookTo(b.url(QStringLiteral("/check")).toString()), stopInput(), 0, {}, std::nullopt));
    runTask(executor.run(pluginHookTo(toA), stopInput(), 0, {}, std::nullopt));
    // ASSERT rather than EXPECT, because the checks below index the first request.
    ASSERT_EQ(b.requests().size(), 1);
    ASSERT_EQ(a.requests().size(), 1);
    EXPECT_EQ(b.requests()[0].header("authorization"), "[]") << "allowed toward A, never sent to B";
    EXPECT_EQ(a.requests()[0].header("authorization"), "[s3cret]");
    // Registry and environment belong to the whole process, so what stays behind would reach later
    // tests.
    globalHookRegistry().removeUserHooks(sid);
    qunsetenv("TALLISK_HOOK_GRANT_TOKEN");

    // The first row differs in case, explicit default port and trailing slash, and still matches.
    // "h.example.evil" begins with the granted host, so a prefix comparison would let it through.
    // In the last row neither text has a host, which leaves plain text equality.
    const struct {
        const char* x;
        const char* y;
        bool same;
    } endpoints[] = {
        {"https://h.example/check", "HTTPS://H.example:443/check/", true},
        {"https://h.example/check?a=1", "https://h.example/check#f", true},
        {"https://h.example/check", "http://h.example/check", false},
        {"https://h.example/check", "https://h.example:8443/check", false},
        {"https://h.example/check", "https://h.example.evil/check", false},
        {"https://h.example/check", "https://h.example/other", false},
        {"https://h.example/a/../check", "https://h.example/check", true},
        {"not a url", "not a url", true},
    };
    for (const auto& e : endpoints)
        EXPECT_EQ(sameHookEndpoint(QString::fromUtf8(e.x), QString::fromUtf8(e.y)), e.same) << e.x << " / " << e.y;
}

TEST(HttpHookPartsTest, ResponsesBecomeResults)
{
    const QString name = QStringLiteral("http:h/x");
    // outcome and error belong to the stop event, gated and gatedError to the pre-tool event.
    struct Case {
        int status;
        QByteArray contentType;
        QByteArray body;
        HookOutcome outcome;
        // std::nullopt is compared too: it demands that no error text is set.
        std::optional<QString> error;
        // An answer that is no verdict lets no tool through at a gate.
        HookOutcome gated;
        std::optional<QString> gatedError = std::nullopt; // when it differs from error
    } cases[] = {
        {204, "", "", HookOutcome::success, std::nullopt, HookOutcome::success},
        {200, "application/json", "  \n", HookOutcome::success, std::nullopt, HookOutcome::success},
        {302, "", "", HookOutcome::nonBlockingError, QStringLiteral("HTTP 302 from http:h/x"), HookOutcome::blocking},
        {500, "application/json", "{}", HookOutcome::nonBlockingError, QStringLiteral("HTTP 500 from http:h/x"), HookOutcome::blocking},
        {200, "application/json", "null", HookOutcome::nonBlockingError, QStringLiteral("JSON validation failed: expected a JSON object"), HookOutcome::blocking},
        {200, "application/json", "[1]", HookOutcome::nonBlockingError, QStringLiteral("JSON validation failed: expected a JSON object"), HookOutcome::blocking},
        {200, "application/json", "{oops", HookOutcome::nonBlockingError, QStringLiteral("JSON validation failed: invalid JSON body"), HookOutcome::blocking},
        // Asking for the background is no verdict at a gate, however the answer is laid out.
        {200, "application/json", R"j({"async":true})j", HookOutcome::success, std::nullopt, HookOutcome::blocking, QStringLiteral("The hook http://h/x went to the background before giving its verdict, so the tool was not run.")},
        {200, "application/json", "\n  { \"async\" : true }  \n", HookOutcome::success, std::nullopt, HookOutcome::blocking, QStringLiteral("The hook http://h/x went to the background before giving its verdict, so the tool was not run.")},
        // A refusal next to "async" is still a refusal.
        {200, "application/json", R"j({"async":true,"decision":"block","reason":"no"})j", HookOutcome::blocking, QStringLiteral("no"),
         HookOutcome::blocking},
        {200, "application/json", R"j({"decision":"block","reason":"über"})j", HookOutcome::blocking, QStringLiteral("über"), HookOutcome::blocking},
        {200, "text/plain; charset=iso-8859-1", "{\"decision\":\"block\",\"reason\":\"\xFC\"}", HookOutcome::blocking, QStringLiteral("ü"), HookOutcome::blocking},
        // Without a charset an answer is UTF-8 when it reads as UTF-8, and Latin-1 only when not.
        {200, "", R"j({"decision":"block","reason":"über 注意"})j", HookOutcome::blocking, QStringLiteral("über 注意"), HookOutcome::blocking},
        {200, "application/json; profile=x", R"j({"decision":"block","reason":"注意"})j", HookOutcome::blocking, QStringLiteral("注意"), HookOutcome::blocking},
        {200, "text/plain", "{\"decision\":\"block\",\"reason\":\"\xFC\"}", HookOutcome::blocking, QStringLiteral("ü"), HookOutcome::blocking},
    };
    // Each row is parsed twice with only the event changed. The 302 row, for example, must be a
    // non-blocking error for stop and a refusal for preToolUse, with the same text in both.
    for (const Case& c : cases) {
        const HookExecutionResult r = parseHttpHookResponse(c.status, c.contentType, c.body, name, HookEvent::stop, QStringLiteral("http://h/x"));
        EXPECT_EQ(r.outcome, c.outcome) << c.status << " " << c.body.constData();
        EXPECT_EQ(r.errorText, c.error) << c.status << " " << c.body.constData();
        const HookExecutionResult g = parseHttpHookResponse(c.status, c.contentType, c.body, name, HookEvent::preToolUse, QStringLiteral("http://h/x"));
        EXPECT_EQ(g.outcome, c.gated) << c.status << " " << c.body.constData();
        // The bare async rows need the second text: they carry no error for stop, but at the gate
        // they must explain why the tool was not run.
        EXPECT_EQ(g.errorText, c.gatedError ? c.gatedError : c.error) << c.status << " " << c.body.constData();
    }
    // A refusal carries the full URL as its command, not the shortened hook name.
    EXPECT_EQ(parseHttpHookResponse(200, "application/json", R"j({"decision":"block"})j", name, HookEvent::stop, QStringLiteral("http://h/x"))
                  .blockingCommand,
              QStringLiteral("http://h/x"));
}

// Follows one hook through the whole path, from variables in its headers to the fields of the
// result, then repeats it as a plugin hook.
TEST(HttpHookExecutorTest, PostsTheInputWithHeadersAndReadsTheAnswer)
{
    LoopbackHttpServer server;
    server.route(QStringLiteral("POST"), QStringLiteral("/check"),
                 HttpReply::json(200, R"j({"hookSpecificOutput":{"hookEventName":"Stop"},"systemMessage":"checked"})j"));
    qputenv("TALLISK_HOOK_TEST_TOKEN", "s3cret");
    auto c = httpHook(server.url(QStringLiteral("/check")).toString());
    // HOME is used in X-Other but missing from allowedEnvVars, so it comes out empty, and the line
    // feed is stripped: "[${HOME}]\n" arrives as "[]".
    c->headers = QList<std::pair<QString, QString>>{{QStringLiteral("Authorization"), QStringLiteral("Bearer [$TALLISK_HOOK_TEST_TOKEN]")},
                                                    {QStringLiteral("X-Other"), QStringLiteral("[${HOME}]\n")}};
    c->allowedEnvVars = QStringList{QStringLiteral("TALLISK_HOOK_TEST_TOKEN")};
    // Grants nothing. The first run still sends the token because a user hook's own list counts;
    // the plugin run below depends on this empty grant.
    const HttpHookExecutor executor([](const QString&, const QString&) { return QSet<QString>(); });
    const HookInputPtr input = stopInput();
    const HookExecutionResult r = runTask(executor.run(c, input, 0, {}, std::nullopt));
    EXPECT_EQ(r.outcome, HookOutcome::success) << r.errorText.value_or(QString()).toStdString();
    EXPECT_EQ(r.systemMessage, QStringLiteral("checked"));
    EXPECT_EQ(r.hookName, QStringLiteral("http:127.0.0.1/check"));
    ASSERT_EQ(server.requests().size(), 1);
    const test::RecordedRequest& sent = server.requests()[0];
    EXPECT_EQ(sent.header("authorization"), "Bearer [s3cret]");
    EXPECT_EQ(sent.header("x-other"), "[]");
    // No content type was configured, so the default has to be there.
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(parseJson(sent.body), inputToJson(*input));

    // The same hook from a plugin gets nothing the user did not allow.
    auto plugin = std::static_pointer_cast<HttpHookConfig>(std::shared_ptr<HookConfig>(c->clone()));
    // Changed on a clone, so source is the one difference between the two runs.
    plugin->source = HookSource::plugin;
    runTask(executor.run(plugin, input, 0, {}, std::nullopt));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer []");
    qunsetenv("TALLISK_HOOK_TEST_TOKEN");
}

// An answer of megabytes within the client's budget is parsed off the loop thread, and its
// refusal still holds.
TEST(HttpHookExecutorTest, ALargeAnswerIsReadWithoutStallingTheLoop)
{
    LoopbackHttpServer server;
    QByteArray body = R"({"decision":"block","reason":"no","pad":[)";
    // Three million times two bytes make about 6 MB. The closing 0 has no comma before the
    // bracket, which keeps the array valid JSON; otherwise the answer would count as no verdict
    // and block for the wrong reason.
    body += QByteArray("0,").repeated(3000000) + "0]}";
    server.route(QStringLiteral("POST"), QStringLiteral("/large"), HttpReply::json(200, body));
    // A pre-tool input, so that the refusal also shows as a denied permission.
    auto gate = std::make_shared<PreToolUseInput>();
    gate->sessionId = QStringLiteral("http-session");
    gate->toolName = QStringLiteral("Bash");
    const HttpHookExecutor executor([](const QString&, const QString&) { return QSet<QString>(); });
    const HookExecutionResult r = runTask(executor.run(httpHook(server.url(QStringLiteral("/large")).toString()), gate, 0, {}, std::nullopt));
    EXPECT_EQ(r.outcome, HookOutcome::blocking);
    EXPECT_EQ(r.permissionBehavior, HookPermissionBehavior::deny);
}

TEST(HttpHookExecutorTest, FailuresTimeoutsAndAborts)
{
    LoopbackHttpServer server;
    HttpReply slow = HttpReply::json(200, "{}");
    // Holds back the reply's headers until the release at the end of the test, so runs against
    // /slow end only by time-out or abort.
    slow.headerGate = QStringLiteral("never");
    server.route(QStringLiteral("POST"), QStringLiteral("/slow"), slow);
    const HttpHookExecutor executor([](const QString&, const QString&) { return QSet<QString>(); });

    auto timed = httpHook(server.url(QStringLiteral("/slow")).toString());
    timed->timeout = std::chrono::seconds(1);
    QElapsedTimer clock;
    clock.start();
    const HookExecutionResult timedOut = runTask(executor.run(timed, stopInput(), 0, {}, std::nullopt));
    EXPECT_EQ(timedOut.errorText, QStringLiteral("http hook timed out: ") + timed->url);
    // Wide enough for a slow machine, yet far below the default of 600 seconds, so a configured
    // timeout that was ignored would show.
    EXPECT_LT(clock.elapsed(), 4000);
    auto gate = std::make_shared<PreToolUseInput>();
    gate->sessionId = QStringLiteral("http-session");
    gate->toolName = QStringLiteral("Bash");
    // The same timed hook at a gate: the time-out text moves into the reason given for the denial.
    const HookExecutionResult gated = runTask(executor.run(timed, gate, 0, {}, std::nullopt));
    EXPECT_EQ(gated.outcome, HookOutcome::blocking) << "a gate that never answered lets no tool through";
    EXPECT_EQ(gated.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(gated.permissionDecisionReason, QStringLiteral("http hook timed out: ") + timed->url);

    AbortSignal signal;
    // The lambda aborts its own copy, and the run below holds another; the abort has to reach it
    // through state that the copies share.
    QTimer::singleShot(200, [signal]() mutable { signal.abort(); });
    // A fresh hook without a timeout, so the abort after 200 ms is what ends the wait, long before
    // the default limit.
    EXPECT_EQ(runTask(executor.run(httpHook(timed->url), stopInput(), 0, {}, signal)).outcome, HookOutcome::cancelled)
        << "an abort in flight is a cancellation, not a time-out";
    // The signal is already aborted, so this run returns at the first check and sends nothing.
    EXPECT_EQ(runTask(executor.run(httpHook(timed->url), stopInput(), 0, {}, signal)).outcome, HookOutcome::cancelled);

    // Uncut, this body would be a refusal. Split at byte 10, the first piece is {"decision and the
    // connection drops after it, so the refusal must not take effect for a stop event.
    HttpReply cut = HttpReply::json(200, R"j({"decision":"block","reason":"long enough to be cut"})j");
    cut.drop = HttpReply::Drop::MidBody;
    cut.pieces = test::splitAt(cut.body(), {10});
    cut.dropAfterPieces = 1;
    server.route(QStringLiteral("POST"), QStringLiteral("/cut"), cut);
    const HookExecutionResult dropped = runTask(executor.run(httpHook(server.url(QStringLiteral("/cut")).toString()), stopInput(), 0, {}, std::nullopt));
    EXPECT_EQ(dropped.outcome, HookOutcome::nonBlockingError) << "a peer that goes away mid-reply blocks nothing";
    EXPECT_TRUE(dropped.errorText->startsWith(QStringLiteral("http hook network error: "))) << dropped.errorText->toStdString();

    // Expects nothing to listen on port 1, so the connection itself fails.
    const HookExecutionResult refused = runTask(executor.run(httpHook(QStringLiteral("http://127.0.0.1:1/x")), stopInput(), 0, {}, std::nullopt));
    EXPECT_TRUE(refused.errorText->startsWith(QStringLiteral("http hook network error: "))) << refused.errorText->toStdString();
    // At a gate, a transport that lost the verdict refuses the tool as a time-out does.
    for (const QString& url : {server.url(QStringLiteral("/cut")).toString(), QStringLiteral("http://127.0.0.1:1/x")}) {
        // The two URLs that gave non-blocking errors or network texts above, now with the pre-tool
        // input.
        const HookExecutionResult lost = runTask(executor.run(httpHook(url), gate, 0, {}, std::nullopt));
        EXPECT_EQ(lost.outcome, HookOutcome::blocking) << url.toStdString();
        EXPECT_EQ(lost.permissionBehavior, HookPermissionBehavior::deny) << url.toStdString();
        EXPECT_TRUE(lost.permissionDecisionReason->startsWith(QStringLiteral("http hook network error: "))) << url.toStdString();
    }
    // Not usable as a URL, so run() throws before sending. The text therefore starts with "http
    // hook failed" and not with "network error".
    const HookExecutionResult bad = runTask(executor.run(httpHook(QStringLiteral("::nope")), stopInput(), 0, {}, std::nullopt));
    EXPECT_TRUE(bad.errorText->startsWith(QStringLiteral("http hook failed: "))) << bad.errorText->toStdString();
    EXPECT_EQ(bad.outcome, HookOutcome::nonBlockingError);
    // A verdict buried in a reply past the client's budget, or a URL that cannot be used, is none at a gate.
    server.route(QStringLiteral("POST"), QStringLiteral("/huge"),
                 HttpReply::json(200, QByteArray(R"({"decision":"approve"})") + QByteArray(33 << 20, ' ')));
    // The /huge body is an approval followed by 33 MiB of spaces. Cut at a limit and trimmed, it
    // would still parse as an approval, so the refusal shows that an oversized reply is dropped
    // whole.
    for (const QString& url : {server.url(QStringLiteral("/huge")).toString(), QStringLiteral("::nope")}) {
        const HookExecutionResult none = runTask(executor.run(httpHook(url), gate, 0, {}, std::nullopt), 60000);
        EXPECT_EQ(none.outcome, HookOutcome::blocking) << url.toStdString();
        EXPECT_EQ(none.permissionBehavior, HookPermissionBehavior::deny) << url.toStdString();
    }
    // The mismatch is found before the downcast and comes back as an ordinary result. There is no
    // URL to name the hook by, hence "http:?".
    const HookExecutionResult wrongType = runTask(executor.run(HookConfig::fromJson(Json{{"type", "command"}, {"command", "x"}}), stopInput(), 0, {}, std::nullopt));
    EXPECT_EQ(wrongType.hookName, QStringLiteral("http:?"));
    EXPECT_EQ(wrongType.errorText, QStringLiteral("HttpHookExecutor received non-http config: CommandHookConfig"));
    // Opened only now: released earlier, /slow would answer, and the time-out and abort runs would
    // have nothing to wait for.
    server.release(QStringLiteral("never"));
}

} // namespace
} // namespace tallisk
