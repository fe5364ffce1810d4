/*
 * Runs a WindowsBrowserAgentBridge against live WebviewController pages served by a loopback HTTP
 * server. A session is begun for an owner, a view whose profile name comes from that owner is
 * attached, and the runtime source is installed where page scripts or input are needed. Replies
 * and events come from the bridge, but the effects are read elsewhere: page variables through the
 * controller, cookies from the requests the server recorded. Calls meant to succeed go through
 * runTask, and those meant to be refused go through failureOf, which yields the exception to
 * inspect.
 */
#include "services/browser_agent/windows_browser_agent_bridge.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_network_log.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "utils/async/timeout.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtWidgets/QWidget>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Limit in milliseconds for one wait, not for a whole test, which makes many of them in a row.
constexpr int kViewMs = 60000;

// A small stand-in for the page runtime: the envelope, a verify that refuses on request, and
// the image list.
const char* const kRuntime = R"JS(
if (!globalThis.__browserAgent) {
  globalThis.__browserAgent = {
    capture: async (f) => {
      try { return {browserRuntimeResult: 1, value: await f()}; }
      catch (e) { return {browserRuntimeResult: 1, error: {code: e.code || 'ScriptError', message: String(e.message), phase: e.phase || 'runtime', dispatchState: e.dispatchState || 'uncertain'}}; }
    },
    verify: (check) => {
      if (check.refuse) { const e = new Error('The point is outside the target.'); e.code = 'TargetMoved'; e.phase = 'verify'; e.dispatchState = 'notSent'; throw e; }
      globalThis.__checks = (globalThis.__checks || 0) + 1;
      return true;
    },
    resources: () => ({items: [...document.images].map(i => ({src: i.currentSrc || i.src, w: i.naturalWidth, h: i.naturalHeight, y: 0})), links: [], truncated: false}),
    cancelPrepare: () => {},
  };
}
)JS";

// The fixed positions are what the tests aim at. The button covers x 10 to 110 and y 10 to 50, so
// (60, 30) is its centre; the field holds (100, 95); the two squares have their centres at (40,
// 180) and (330, 180). Moving an element means changing those coordinates too. Handlers append to
// log in the order events arrive, and secret exists only to probe whether page globals are
// visible.
const char* const kPage = R"HTML(<!doctype html><title>Agent</title>
<body style="margin:0">
<button id="b" style="position:absolute;left:10px;top:10px;width:100px;height:40px">B</button>
<input id="f" style="position:absolute;left:10px;top:80px;width:200px;height:30px">
<div id="src" style="position:absolute;left:10px;top:150px;width:60px;height:60px;background:#c00"></div>
<div id="dst" style="position:absolute;left:300px;top:150px;width:60px;height:60px;background:#0c0"></div>
<script>
  var secret = 1, log = [];
  document.getElementById('b').addEventListener('click', e => log.push('click' + e.detail));
  document.getElementById('b').addEventListener('dblclick', () => log.push('dblclick'));
  document.getElementById('b').addEventListener('contextmenu', e => { e.preventDefault(); log.push('context'); });
  document.getElementById('f').addEventListener('keydown', e => log.push('key:' + e.key + ':' + e.ctrlKey));
  document.getElementById('src').addEventListener('mousedown', () => log.push('down:src'));
  document.getElementById('dst').addEventListener('mouseup', () => log.push('up:dst'));
</script>)HTML";

// GoogleTest builds a new fixture for each test, so the server, its recorded requests and the load
// state start fresh, while the engine preparation is done once for the suite.
class WindowsBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }

    void SetUp() override
    {
        // Both pages set no cookies, so a Cookie header seen later comes from what a test stored
        // or imported.
        server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, kPage, "text/html"));
        server.route(QStringLiteral("GET"), QStringLiteral("/other"), HttpReply::text(200, "<!doctype html><title>Other</title>", "text/html"));
    }

    // A fresh account each time: its engine profile starts without cookies.
    static QString newOwner() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

    // Brings up a visible view on the owner's profile and returns once the page has loaded. The
    // same owner must later be given to attach, which refuses a view on another account's profile.
    void open(WebviewController& controller, const QString& owner, const QString& path)
    {
        controller.profileName = windowsBrowserProfile(owner);
        runTask(controller.initialize(), kViewMs, 0);
        // Shown, so the page draws frames: pointer moves are delivered with them.
        if (QWidget* view = webviewPlugin().viewWidget(controller.textureId())) {
            // All targets of kPage lie inside this area: the rightmost edge is at 360 and the
            // lowest at 210, so nothing needs scrolling before it is clicked.
            view->resize(640, 480);
            view->show();
        }
        load(controller, path);
    }

    // Starts a navigation and waits until the view reports it completed. An ASSERT that fails in
    // here leaves only this helper; the calling test continues with the failure recorded.
    void load(WebviewController& controller, const QString& path)
    {
        // Cleared before the navigation starts, because a true left from the previous load would
        // end the wait at once.
        loaded = false;
        // Only one view is watched at a time. Without this, each load would add another handler,
        // and an earlier view could still change the flag.
        QObject::disconnect(watching);
        // The connection stays in place after load returns, so a test may clear the flag and call
        // loadUrl itself. The flag follows the latest state, so it drops back to false when a new
        // navigation begins to load.
        watching = QObject::connect(&controller, &WebviewController::loadingStateChanged, &controller,
                                    [this](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        runTask(controller.loadUrl(server.url(path).toString()), kViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    }

    // Waits for the operation to finish before returning, so consecutive actions reach the page
    // one after another and the order in its log can be compared exactly.
    Json call(WindowsBrowserAgentBridge& bridge, const char* operation, Json arguments)
    {
        return runTask(bridge.call(QLatin1String(operation), std::move(arguments)), kViewMs, 0);
    }

    // Takes the arguments by value, so a Json that a test reuses, such as click, is not altered by
    // adding the id.
    Json onPage(qint64 id, Json arguments = Json::object())
    {
        arguments["id"] = id;
        return arguments;
    }

    tallisk::test::LoopbackHttpServer server;
    bool loaded = false;
    // Handle of the current load watcher, kept so that the next load can replace it.
    QMetaObject::Connection watching;
};

// One page is kept through the whole test, so the steps depend on each other: its log gathers the
// input of every action and is compared once, which also shows that the refused actions left no
// trace.
TEST_F(WindowsBridgeTest, AnAttachedPageRunsScriptsInItsOwnWorldAndTakesInput)
{
    const QString owner = newOwner();
    WebviewController controller;
    open(controller, owner, QStringLiteral("/page"));
    const auto owned = std::make_shared<WindowsBrowserAgentBridge>(); // shared, as the service holds it
    WindowsBrowserAgentBridge& bridge = *owned;
    EXPECT_EQ(call(bridge, "beginSession", Json{{"owner", owner}, {"session", "s1"}}), Json::parse(R"({"restore":true})"));
    runTask(bridge.attach(&controller, owner), kViewMs, 0);
    // Attaching the same view again must succeed. Were events delivered twice because of it, the
    // navigation check near the end would read /other twice instead of /other and then /page.
    runTask(bridge.attach(&controller, owner), kViewMs, 0);
    const qint64 id = controller.textureId();
    QList<Json> events;
    bool throwOnce = true;
    bridge.listen(id, [&](const Json& e) {
        // Stored before the throw, so even the event whose handling fails is in the list.
        events << e;
        // A listener that fails must not cost the view its later events.
        if (std::exchange(throwOnce, false))
            throw std::runtime_error("listener failed");
    });
    call(bridge, "install", onPage(id, Json{{"source", kRuntime}}));

    // The runtime lives in its own world: the page cannot see it, it cannot see the page's globals.
    EXPECT_EQ(call(bridge, "evaluate", onPage(id, Json{{"code", "return typeof secret + ':' + typeof __browserAgent;"}})), Json("undefined:object"));
    // This script runs through the controller in the page's own world, where secret is the number
    // 1. It is a plain expression, while evaluate takes a function body and therefore needs a
    // return.
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("typeof __browserAgent + ':' + typeof secret")), kViewMs, 0), Json("undefined:number"));
    const Json metrics = call(bridge, "metrics", onPage(id));
    EXPECT_GT(jsonNumber(metrics, "width"), 0) << metrics.dump();
    // A page script that throws is a script error with its description.
    const auto thrown = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("evaluate"), onPage(id, Json{{"code", "throw new TypeError('bad thing');"}})), kViewMs);
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code(), QStringLiteral("ScriptError"));
    EXPECT_TRUE(thrown->message().contains(QLatin1String("TypeError: bad thing"))) << thrown->text().toStdString();

    // Input is refused until the agent drives the view.
    const Json click = Json{{"kind", "click"}, {"x", 60}, {"y", 30}};
    const auto idle = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("action"), onPage(id, click)), kViewMs);
    ASSERT_TRUE(idle);
    // The text carries the code and the message together, so one comparison covers both.
    EXPECT_EQ(idle->text(), QStringLiteral("Interrupted: Browser input is no longer active."));
    // The log bears this out: had this click been sent, there would be one more click1 in it.
    EXPECT_EQ(idle->dispatchState(), QStringLiteral("notSent"));
    call(bridge, "setAgentActive", onPage(id, Json{{"active", true}}));

    call(bridge, "action", onPage(id, click));
    // Expected to give click1, click2 and dblclick. Together with the plain click before it the
    // log starts click1, click1, click2, so the earlier click at the same point must not count
    // towards the double click.
    call(bridge, "action", onPage(id, Json{{"kind", "dblClick"}, {"x", 60}, {"y", 30}}));
    // The right button adds only the context entry, since browsers fire no click event for it. The
    // page's handler prevents the default, so no menu opens over the view.
    call(bridge, "action", onPage(id, Json{{"kind", "click"}, {"x", 60}, {"y", 30}, {"button", "right"}}));
    // A refused re-check sends nothing.
    const auto refused = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("action"), onPage(id, Json{{"kind", "click"}, {"x", 60}, {"y", 30}, {"refuse", true}})), kViewMs);
    ASSERT_TRUE(refused);
    // These three values are the ones that verify in kRuntime puts on its error when the arguments
    // contain refuse, so they must survive the way from the page to the exception.
    EXPECT_EQ(refused->code(), QStringLiteral("TargetMoved"));
    EXPECT_EQ(refused->phase(), QStringLiteral("verify"));
    EXPECT_EQ(refused->dispatchState(), QStringLiteral("notSent"));
    call(bridge, "setAgentActive", onPage(id, Json{{"active", true}}));
    // Lands in the text field and gives it the focus; the type and key actions that follow carry
    // no coordinates and go to the focused element.
    call(bridge, "action", onPage(id, Json{{"kind", "click"}, {"x", 100}, {"y", 95}}));
    // The accented letter covers text outside ASCII. Typing leaves no key entries in the log, so
    // the text arrives without keydown events.
    call(bridge, "action", onPage(id, Json{{"kind", "type"}, {"text", "héllo"}, {"ref", "e1"}}));
    // With selectAll the new text replaces what is there, so the field ends as new; without it the
    // earlier text would still be part of the value.
    call(bridge, "action", onPage(id, Json{{"kind", "type"}, {"text", "new"}, {"selectAll", true}}));
    // Logged as key:a:true only: the modifier shows up as the ctrlKey flag of the letter, not as a
    // keydown of its own.
    call(bridge, "action", onPage(id, Json{{"kind", "key"}, {"key", "Control+a"}}));
    call(bridge, "action", onPage(id, Json{{"kind", "key"}, {"key", "Enter"}}));
    // Pressed in the middle of the first square and released in the middle of the second, which
    // gives down:src and up:dst. The destination is named by both toRef and toFingerprint.
    call(bridge, "action", onPage(id, Json{{"kind", "drag"}, {"x", 40}, {"y", 180}, {"toX", 330}, {"toY", 180}, {"toRef", "e2"}, {"toFingerprint", "fp"}}));
    // The same drag without toFingerprint is refused before the button goes down, as the log has a
    // single down:src.
    const auto drag = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("action"), onPage(id, Json{{"kind", "drag"}, {"x", 40}, {"y", 180}, {"toX", 330}, {"toY", 180}, {"toRef", "e2"}})), kViewMs);
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->text(), QStringLiteral("InvalidInput: A drag requires two current visible targets."));

    // The field's final value is appended to the events, so a single comparison checks the input
    // order and the typed text.
    const Json log = runTask(controller.executeScript(QStringLiteral("log.concat([document.getElementById('f').value])")), kViewMs, 0);
    EXPECT_EQ(log.dump(), R"(["click1","click1","click2","dblclick","context","key:a:true","key:Enter:false","down:src","up:dst","new"])") << log.dump();

    // Scripts that outlast their wait are collected later, once.
    const Json pending = call(bridge, "runScript", onPage(id, Json{{"code", "await new Promise(r => setTimeout(r, 400)); return 7;"}, {"timeoutMs", 0}}));
    ASSERT_TRUE(pending.contains("deferredResultId")) << pending.dump();
    // Asks by id and sends no code; 10000 ms is ample for the rest of the 400 ms.
    const Json later = call(bridge, "runScript", onPage(id, Json{{"deferredResultId", pending["deferredResultId"]}, {"timeoutMs", 10000}}));
    EXPECT_EQ(later, Json::parse(R"({"result":7})"));
    const auto again = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("runScript"), onPage(id, Json{{"deferredResultId", pending["deferredResultId"]}})), kViewMs);
    ASSERT_TRUE(again);
    // Collecting the result used up the id, so asking again fails instead of repeating the 7.
    EXPECT_EQ(again->code(), QStringLiteral("TargetChanged"));
    // Unlike evaluate, which fails the call, runScript returns a thrown page error as text in the
    // reply's error field.
    EXPECT_TRUE(jsonString(call(bridge, "runScript", onPage(id, Json{{"code", "throw new Error('nope');"}})), "error").startsWith(QLatin1String("ScriptError: Error: nope\n")));

    // Navigations reach the listener, the first one through a listener that failed.
    load(controller, QStringLiteral("/other"));
    load(controller, QStringLiteral("/page"));
    QStringList navigations;
    // The list is rebuilt from all events on each poll, because events keep arriving while the
    // wait runs.
    ASSERT_TRUE(waitUntil([&] {
        navigations.clear();
        for (const Json& e : events)
            if (e["type"] == "navigation")
                navigations << jsonString(e, "message");
        return navigations.size() >= 2;
    }, kViewMs, 0));
    EXPECT_TRUE(navigations.first().endsWith(QLatin1String("/other"))) << navigations.join(u' ').toStdString();
    EXPECT_TRUE(navigations.at(1).endsWith(QLatin1String("/page")));
    // The runtime came back by itself in the new document.
    EXPECT_EQ(call(bridge, "evaluate", onPage(id, Json{{"code", "return typeof __browserAgent.verify;"}})), Json("function"));

    // Answers null while the page is attached; after uninstall the same call fails with
    // PageClosed.
    EXPECT_EQ(call(bridge, "notify", onPage(id)), Json(nullptr));
    const auto unknown = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("teleport"), onPage(id)), kViewMs);
    ASSERT_TRUE(unknown);
    // The unknown operation's name is repeated in the message, so a caller can tell which one was
    // refused.
    EXPECT_EQ(unknown->text(), QStringLiteral("Unavailable: teleport is not yet supported by the Windows browser backend."));
    call(bridge, "uninstall", onPage(id));
    const auto closed = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("notify"), onPage(id)), kViewMs);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text(), QStringLiteral("PageClosed: The Windows browser page was closed."));
    // The bridge goes first because attach was given a plain pointer to the controller.
    bridge.dispose();
    runTask(controller.dispose(), kViewMs, 0);
}

// Follows one login cookie from the first account's view, through an export, into a second account
// whose profile is still empty, and then checks that a later import does not add to it.
TEST_F(WindowsBridgeTest, CookiesMoveOnlyIntoAnEmptyProfileOfTheSession)
{
    HttpReply setCookie = HttpReply::text(200, "<!doctype html><title>Set</title>", "text/html");
    // Max-Age gives the cookie an expiry, which the export must report as a number. HttpOnly hides
    // it from page scripts, so the export cannot have been read through document.cookie.
    setCookie.headers << std::pair<QByteArray, QByteArray>("Set-Cookie", "sid=abc123; Path=/; Max-Age=3600; HttpOnly");
    server.route(QStringLiteral("GET"), QStringLiteral("/set"), setCookie);

    const QString first = newOwner();
    WebviewController source;
    // The cookie is set before the bridge exists, so the export has to include what the profile
    // already held when the view was attached.
    open(source, first, QStringLiteral("/set"));
    // Declared outside the block because it outlives the first bridge and serves as the second
    // account's saved snapshot.
    Json exported;
    {
        const auto owned = std::make_shared<WindowsBrowserAgentBridge>(); // shared, as the service holds it
        WindowsBrowserAgentBridge& bridge = *owned;
        call(bridge, "beginSession", Json{{"owner", first}, {"session", "s1"}});
        // Another session, or the same one under another owner, is refused.
        for (const Json& other : {Json{{"owner", first}, {"session", "s2"}}, Json{{"owner", "someone"}, {"session", "s1"}}}) {
            const auto refused = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("beginSession"), other), kViewMs);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->code(), QStringLiteral("SessionChanged"));
        }
        // With no view attached the export fails instead of returning an empty list, which a
        // caller could mistake for an account without cookies and save over a good snapshot.
        const auto none = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("exportCookies"), Json{{"session", "s1"}}), kViewMs);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->text(), QStringLiteral("Unavailable: No browser profile is open; its login snapshot was not changed."));
        runTask(bridge.attach(&source, first), kViewMs, 0);
        // The engine reports a new cookie on its own time.
        for (int tries = 0; tries < 300 && exported.empty(); ++tries) {
            // Up to 300 tries with 100 ms between them give the cookie roughly 30 seconds to
            // appear. A default Json is null and counts as empty, so the loop runs at least once.
            exported = call(bridge, "exportCookies", Json{{"session", "s1"}});
            if (exported.empty())
                runTask(sleepFor(100), kViewMs, 0);
        }
        // Must stop the test here, as the next lines index the first element.
        ASSERT_FALSE(exported.empty());
        EXPECT_EQ(exported[0]["name"], "sid");
        EXPECT_EQ(exported[0]["httpOnly"], Json(true));
        EXPECT_TRUE(exported[0]["expires"].is_number()) << exported.dump();
        const auto stale = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("exportCookies"), Json{{"session", "old"}}), kViewMs);
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->text(), QStringLiteral("SessionChanged: The browser account changed."));
        // A view of another account's profile never attaches.
        WebviewController foreign;
        // A view on a newly made owner's profile, offered under the session's owner, so only the
        // profile differs from a valid attach.
        foreign.profileName = windowsBrowserProfile(newOwner());
        runTask(foreign.initialize(), kViewMs, 0);
        const auto attach = tallisk::test::failureOf<BrowserAgentException>(bridge.attach(&foreign, first), kViewMs);
        ASSERT_TRUE(attach);
        EXPECT_EQ(attach->code(), QStringLiteral("SessionChanged"));
        runTask(foreign.dispose(), kViewMs, 0);
        // Ending is final for this bridge: the same owner and session, accepted earlier, are
        // refused from here on.
        call(bridge, "endSession", Json{{"session", "s1"}});
        const auto ended = tallisk::test::failureOf<BrowserAgentException>(bridge.call(QStringLiteral("beginSession"), Json{{"owner", first}, {"session", "s1"}}), kViewMs);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->text(), QStringLiteral("SessionChanged: This browser session has ended. Reopen the tab."));
    }
    runTask(source.dispose(), kViewMs, 0);

    // Restored before the new account's first view exists: kept, then written when it attaches.
    const QString second = newOwner();
    const auto owned = std::make_shared<WindowsBrowserAgentBridge>(); // shared, as the service holds it
    WindowsBrowserAgentBridge& bridge = *owned;
    call(bridge, "beginSession", Json{{"owner", second}, {"session", "s2"}});
    Json withExpired = exported;
    // Expired one second ago. It is there to show that a stale cookie in a snapshot does not reach
    // the new profile.
    withExpired.push_back(Json{{"name", "old"}, {"value", "1"}, {"domain", "127.0.0.1"}, {"path", "/"}, {"secure", false}, {"httpOnly", false},
                               {"sameSite", 7}, {"expires", double(QDateTime::currentSecsSinceEpoch() - 1)}});
    // No view is attached yet, so 2 counts the cookies handed over, the expired one included. The
    // requests below carry only sid.
    EXPECT_EQ(call(bridge, "importCookies", Json{{"session", "s2"}, {"cookies", withExpired}}), Json(2));
    WebviewController target;
    target.profileName = windowsBrowserProfile(second);
    runTask(target.initialize(), kViewMs, 0);
    // Attached before anything is loaded, while the profile is still empty.
    runTask(bridge.attach(&target, second), kViewMs, 0);
    load(target, QStringLiteral("/page"));
    load(target, QStringLiteral("/other"));
    const QList<tallisk::test::RecordedRequest> requests = server.requests();
    ASSERT_FALSE(requests.isEmpty());
    // The exact match shows both that sid was restored and that the expired cookie was left out.
    EXPECT_EQ(requests.last().header("Cookie"), QByteArray("sid=abc123")) << requests.last().header("Cookie").toStdString();

    // A profile with cookies of its own keeps them.
    EXPECT_EQ(call(bridge, "importCookies", Json{{"session", "s2"}, {"cookies", Json::parse(R"([{"name":"intruder","value":"x","domain":"127.0.0.1","path":"/"}])")}}),
              Json(1));
    load(target, QStringLiteral("/page"));
    EXPECT_EQ(server.requests().last().header("Cookie"), QByteArray("sid=abc123"));
    bridge.dispose();
    runTask(target.dispose(), kViewMs, 0);
}

// Checks that import and export keep the difference between a cookie for one host and one for a
// whole domain, first by the exported domains and then by what the engine sends to a subdomain.
TEST_F(WindowsBridgeTest, RestoredCookiesKeepTheHostsTheirSitesGaveThem)
{
    const QString owner = newOwner();
    WebviewController view;
    // The page at /other sets no cookies, so the profile is still empty when the import comes.
    open(view, owner, QStringLiteral("/other"));
    const auto owned = std::make_shared<WindowsBrowserAgentBridge>(); // shared, as the service holds it
    WindowsBrowserAgentBridge& bridge = *owned;
    call(bridge, "beginSession", Json{{"owner", owner}, {"session", "s1"}});
    runTask(bridge.attach(&view, owner), kViewMs, 0);
    // One cookie of the host alone, one of the whole domain, and one the prefix binds to its host.
    const Json saved = Json::parse(R"([
        {"name":"only","value":"1","domain":"site.localhost","path":"/","secure":false,"httpOnly":false,"sameSite":1},
        {"name":"wide","value":"2","domain":".site.localhost","path":"/","secure":false,"httpOnly":false,"sameSite":1},
        {"name":"__Host-id","value":"3","domain":"site.localhost","path":"/","secure":true,"httpOnly":true,"sameSite":1}])");
    EXPECT_EQ(call(bridge, "importCookies", Json{{"session", "s1"}, {"cookies", saved}}), Json(3));
    std::map<std::string, std::string> domains;
    for (int tries = 0; tries < 300 && domains.size() < 3; ++tries) {
        // Emptied on each try so that the map reflects a single export, not a mixture of several.
        domains.clear();
        for (const Json& cookie : call(bridge, "exportCookies", Json{{"session", "s1"}}))
            domains[cookie.value("name", "")] = cookie.value("domain", "");
        if (domains.size() < 3)
            runTask(sleepFor(100), kViewMs, 0);
    }
    EXPECT_EQ(domains, (std::map<std::string, std::string>{{"only", "site.localhost"}, {"wide", ".site.localhost"}, {"__Host-id", "site.localhost"}}));

    // A subdomain is sent the domain's cookie only.
    QUrl sub = server.url(QStringLiteral("/page"));
    // Chromium resolves names below localhost to the loopback address, so this request reaches the
    // test server without any DNS entry.
    sub.setHost(QStringLiteral("sub.site.localhost"));
    // Done by hand because load builds its address from a path on the server's own host. The
    // watcher that open left on this view still sets the flag.
    loaded = false;
    runTask(view.loadUrl(sub.toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    ASSERT_FALSE(server.requests().isEmpty());
    // The host name is 18 characters long; the header goes on with the port, which is cut off
    // here.
    EXPECT_EQ(server.requests().last().header("Host").left(18), QByteArray("sub.site.localhost"));
    // The cookies only and __Host-id belong to site.localhost itself, so the subdomain gets just
    // the one stored with the dot.
    EXPECT_EQ(server.requests().last().header("Cookie"), QByteArray("wide=2"));
    bridge.dispose();
    runTask(view.dispose(), kViewMs, 0);
}

// Uses one page for two subjects: its file input drives the chooser, and its own address and its
// fetch give the log queries to leave out.
TEST_F(WindowsBridgeTest, AFileChooserIsFilledAndTheNetworkLogKeepsNoQueries)
{
    // The input covers 200 by 40 pixels from the corner, so the click at (100, 20) hits its
    // centre. The change handler keeps name and size, which shows that the page received the real
    // file.
    server.route(QStringLiteral("GET"), QStringLiteral("/upload"),
                 HttpReply::text(200, "<!doctype html><title>U</title><body style='margin:0'>"
                                      "<input id='u' type='file' accept='.txt' style='position:absolute;left:0;top:0;width:200px;height:40px'>"
                                      "<script>var picked=[];document.getElementById('u').addEventListener('change',e=>picked=[...e.target.files].map(f=>f.name+':'+f.size));"
                                      "fetch('/data?token=secret#x')</script>", "text/html"));
    server.route(QStringLiteral("GET"), QStringLiteral("/data"), HttpReply::text(200, "{}", "application/json"));
    // Removes its files when it is destroyed. It is declared before the view and the bridge, so
    // the file exists for as long as they might read it.
    QTemporaryDir files;
    QFile note(files.filePath(QStringLiteral("note.txt")));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("hello");
    note.close();

    const QString owner = newOwner();
    WebviewController controller;
    open(controller, owner, QStringLiteral("/page"));
    const auto owned = std::make_shared<WindowsBrowserAgentBridge>(); // shared, as the service holds it
    WindowsBrowserAgentBridge& bridge = *owned;
    call(bridge, "beginSession", Json{{"owner", owner}, {"session", "s1"}});
    runTask(bridge.attach(&controller, owner), kViewMs, 0);
    const qint64 id = controller.textureId();
    QList<Json> events;
    bridge.listen(id, [&](const Json& e) { events << e; });
    call(bridge, "install", onPage(id, Json{{"source", kRuntime}}));
    // Started before the navigation so that the requests of /upload are reported. The log is
    // started with the same observation id as the events it will be given.
    call(bridge, "observeNetwork", onPage(id, Json{{"observationId", "obs-1"}}));
    BrowserNetworkLog log;
    log.start(QStringLiteral("obs-1"), QStringLiteral("cdp"));
    load(controller, QStringLiteral("/upload?session=abc"));

    call(bridge, "setAgentActive", onPage(id, Json{{"active", true}}));
    call(bridge, "action", onPage(id, Json{{"kind", "click"}, {"x", 100}, {"y", 20}}));
    Json chooser;
    // The chooser is announced as an event some time after the click, so the test polls; the Json
    // stays null until one arrives.
    ASSERT_TRUE(waitUntil([&] {
        for (const Json& e : events)
            if (e["type"] == "fileChooser")
                chooser = e;
        return chooser.is_object();
    }, kViewMs, 0));
    EXPECT_EQ(chooser["accept"], ".txt");
    EXPECT_EQ(chooser["multiple"], Json(false));
    const QString dialogId = jsonString(chooser, "dialogId");
    // A file the input does not take, or two for a single-file input, send nothing.
    for (const Json& wrong : {Json::array({files.filePath(QStringLiteral("a.pdf"))}),
                              Json::array({note.fileName(), files.filePath(QStringLiteral("b.txt"))})}) {
        Json reply = onPage(id, Json{{"dialogId", dialogId}, {"selectFiles", wrong}});
        const auto refused = tallisk::test::failureOf<BrowserAgentException>(bridge.handleDialogWithGuard(reply, {}), kViewMs);
        ASSERT_TRUE(refused);
        // A refusal leaves the chooser open: the same dialogId is accepted below.
        EXPECT_EQ(refused->code(), QStringLiteral("InvalidInput"));
    }
    const Json snapshot = call(bridge, "snapshotUpload", onPage(id, Json{{"dialogId", dialogId}, {"path", note.fileName()}}));
    // The file holds hello, which is 5 bytes.
    EXPECT_EQ(snapshot["size"], Json(5)) << snapshot.dump();
    runTask(bridge.handleDialogWithGuard(onPage(id, Json{{"dialogId", dialogId}, {"selectFiles", Json::array({note.fileName()})}}), {}), kViewMs, 0);
    // The page's change event fires on its own time, so the value is polled until it reads
    // note.txt:5.
    ASSERT_TRUE(waitUntil([&] { return runTask(controller.executeScript(QStringLiteral("picked.join(',')")), kViewMs, 0) == Json("note.txt:5"); }, kViewMs, 0));
    // The same chooser cannot be answered twice.
    const auto again = tallisk::test::failureOf<BrowserAgentException>(
        bridge.handleDialogWithGuard(onPage(id, Json{{"dialogId", dialogId}, {"selectFiles", Json::array({note.fileName()})}}), {}), kViewMs);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), QStringLiteral("TargetChanged: The native file chooser changed or was cancelled."));

    // The page's requests, as the log keeps them.
    ASSERT_TRUE(waitUntil([&] {
        for (const Json& e : std::as_const(events))
            if (e["type"] == "network")
                log.record(e);
        // Events already recorded are dropped, so a later poll does not record them a second time.
        events.removeIf([](const Json& e) { return e["type"] == "network"; });
        return log.render(QString()).contains(QLatin1String("/data => 200; finished"));
    }, kViewMs, 0)) << log.render(QString()).toStdString();
    const QString text = log.render(QString());
    // The status follows directly after /upload, so the ?session=abc that was loaded must have
    // been cut from the address.
    EXPECT_TRUE(text.contains(server.url(QStringLiteral("/upload")).toString() + QStringLiteral(" => 200"))) << text.toStdString();
    // Covers the query of the page's address as well as the query and the fragment of the fetch.
    for (const char* leak : {"token", "secret", "session=abc", "#x"})
        EXPECT_FALSE(text.contains(QLatin1String(leak))) << leak;
    bridge.dispose();
    runTask(controller.dispose(), kViewMs, 0);
}

} // namespace
