/*
 * Drives BrowserAgentService end to end against a real web view, a loopback HTTP server and an
 * in-memory secure store. The fixture writes stub runtime assets and routes a sign-in page, a
 * plain page and a picture; AgentTab joins a view to the page record that the service registers. A
 * test attaches the view to the bridge, restores cookies, registers the page and only then loads
 * an address, since network records, events and cookies are checked afterwards. The asynchronous
 * steps are run to their end by runTask or polled with waitUntil, so the test bodies read as plain
 * sequences.
 */
#include "services/browser_agent/browser_agent_service.h"

#include "platform/in_memory_secure_store.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_runtime_source.h"
#include "services/browser_agent/browser_cookie_store.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// One minute in milliseconds, given to each wait here. It is a ceiling for slow machines rather
// than a delay: a wait that is met earlier returns earlier.
constexpr int kServiceViewMs = 60000;

// Creates the parent folders first, because an asset key may hold a path with slashes. A failed
// ASSERT_TRUE leaves only this helper, not the test that called it; the file is flushed and closed
// when the QFile goes out of scope.
void writeTestAsset(const QString& root, const char* key, const QByteArray& text)
{
    const QString path = QDir(root).filePath(QLatin1String(key));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A browser tab as far as the agent sees it: one view and the page record built over it.
struct AgentTab {
    WebviewController view;
    QString url;
    bool loaded = false;
    std::shared_ptr<BrowserAgentPage> page = std::make_shared<BrowserAgentPage>();

    // The page's callbacks capture this tab by pointer while the page itself is shared with the
    // service. Whoever still holds the page after the tab is destroyed must not call url or
    // loading.
    AgentTab(const QString& owner, const QString& pageId)
    {
        view.profileName = windowsBrowserProfile(owner);
        runTask(view.initialize(), kServiceViewMs, 0);
        if (QWidget* widget = webviewPlugin().viewWidget(view.textureId())) {
            widget->resize(640, 480);
            widget->show();
        }
        QObject::connect(&view, &WebviewController::urlChanged, &view, [this](const QString& u) { url = u; });
        // Only navigationCompleted sets the flag; another state clears it again, so loading
        // answers true from the start of a navigation to its completion.
        QObject::connect(&view, &WebviewController::loadingStateChanged, &view,
                         [this](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        page->pageId = pageId;
        page->nativeId = view.textureId();
        page->url = [this] { return url; };
        page->title = [] { return QString(); };
        page->loading = [this] { return !loaded; };
    }
    ~AgentTab() { runTask(view.dispose(), kServiceViewMs, 0); }

    void load(const QUrl& address)
    {
        // Cleared before the navigation starts. Otherwise the completion of the previous page
        // would satisfy the wait below at once, and the test would go on with the old document.
        loaded = false;
        runTask(view.loadUrl(address.toString()), kServiceViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kServiceViewMs, 0));
    }
};

class BrowserAgentServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }

    void SetUp() override
    {
        // The version in this text matters: the last test swaps in a bundle marked v0.1 and
        // expects it to be refused.
        writeTestAsset(assets.path(), BrowserAgentRuntimeSource::kBundleAsset, "/* Playwright DOM algorithms v1.65.0 */ globalThis.__qvPlaywrightDom = {};");
        writeTestAsset(assets.path(), BrowserAgentRuntimeSource::kRuntimeAsset,
                   "if (!globalThis.__browserAgent) globalThis.__browserAgent = {capture: async f => ({browserRuntimeResult: 1, value: await f()}),"
                   " cancelPrepare() {}, resources: () => ({items: []})};");
        runtime = std::make_shared<BrowserAgentRuntimeSource>(assets.path());
        HttpReply signIn = HttpReply::text(200, "<!doctype html><title>In</title><img src='/pic.png?v=1'>", "text/html");
        // Max-Age makes this a persistent cookie with an hour to live, not one that ends with the
        // browser session.
        signIn.headers << std::pair<QByteArray, QByteArray>("Set-Cookie", "sid=s3cr3t; Path=/; Max-Age=3600");
        server.route(QStringLiteral("GET"), QStringLiteral("/signin"), signIn);
        server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>P</title>", "text/html"));
        server.route(QStringLiteral("GET"), QStringLiteral("/pic.png"), HttpReply::text(404, "", "image/png"));
    }

    // A fresh id for each test. The browser profile and the cookie store key both derive from it,
    // so cookies left by one test can't reach another.
    static QString newOwner() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

    // Looks at the newest request only, so it needs a load to have gone before. A request without
    // the header is expected to give an empty array.
    QByteArray cookieSent() const { return server.requests().last().header("Cookie"); }

    QTemporaryDir assets;
    std::shared_ptr<BrowserAgentRuntimeSource> runtime;
    InMemorySecureStore secure;
    tallisk::test::LoopbackHttpServer server;
};

// Follows one page through its whole life: shared, registered, signed in, saved, unshared, shared
// again, unregistered, and finally refused by a disposed service.
TEST_F(BrowserAgentServiceTest, APageRegistersSharesAndItsSignInIsSavedForItsUser)
{
    const QString owner = newOwner();
    BrowserAgentService service(owner, &secure, runtime);
    int notifications = 0;
    QObject::connect(&service, &BrowserAgentService::changed, &service, [&] { ++notifications; });
    AgentTab tab(owner, QStringLiteral("sk_1"));
    runTask(service.bridge().attach(&tab.view, owner), kServiceViewMs, 0);
    runTask(service.restoreCookies(), kServiceViewMs, 0);
    // Shared before its page existed: the page takes the wish when it registers.
    service.setShared(QStringLiteral("sk_1"), true);
    runTask(service.registerPage(tab.page), kServiceViewMs, 0);
    EXPECT_EQ(service.pageFor(QStringLiteral("sk_1")), tab.page);
    EXPECT_TRUE(service.isShared(QStringLiteral("sk_1")));
    // Waited for before the load, since the checks below count on the sign-in page's picture
    // request having been recorded.
    runTask(awaitShared(tab.page->networkReady), kServiceViewMs, 0);

    tab.load(server.url(QStringLiteral("/signin?next=%2Fhome")));
    service.markPageReady(QStringLiteral("sk_1"), tab.page);
    EXPECT_TRUE(tab.page->ready.isCompleted());
    ASSERT_TRUE(waitUntil([&] { return tab.page->network.render(QString()).contains(QLatin1String("/pic.png => 404")); }, kServiceViewMs, 0))
        << tab.page->network.render(QString()).toStdString();
    // Both addresses were requested with a query, next= on the page and v=1 on the picture.
    // Neither may show up in the rendered network list, because queries can carry private values.
    EXPECT_FALSE(tab.page->network.render(QString()).contains(QLatin1String("next=")));
    EXPECT_FALSE(tab.page->network.render(QString()).contains(QLatin1String("v=1")));
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(tab.page->events.begin(), tab.page->events.end(), [](const Json& e) { return e["type"] == "navigation"; });
    }, kServiceViewMs, 0));
    EXPECT_EQ(tab.page->navigationGeneration, 1);
    EXPECT_GT(notifications, 0);

    // The sign-in is saved under this user, once the engine has the cookie.
    for (int tries = 0; tries < 100; ++tries) {
        runTask(service.persistCookies(), kServiceViewMs, 0);
        const Json saved = runTask(BrowserCookieStore(secure).read(owner), kServiceViewMs, 0);
        if (!saved.empty())
            break;
        runTask(sleepFor(100), kServiceViewMs, 0);
    }
    const Json saved = runTask(BrowserCookieStore(secure).read(owner), kServiceViewMs, 0);
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved[0]["value"], "s3cr3t");

    // Unsharing forgets what the agent saw but keeps the page registered.
    const qint64 generation = tab.page->navigationGeneration;
    // One load made the generation 1, so unsharing makes it 2. Work tied to the old number, such
    // as a clipboard approval, then no longer matches the page.
    service.setShared(QStringLiteral("sk_1"), false);
    EXPECT_TRUE(tab.page->unshared.isCompleted());
    EXPECT_EQ(tab.page->navigationGeneration, generation + 1);
    EXPECT_TRUE(tab.page->recentUrls.isEmpty());
    EXPECT_EQ(tab.page->network.snapshot()["count"], Json(0));
    service.setShared(QStringLiteral("sk_1"), true);
    // Sharing again must give the page an uncompleted unshared signal; a completed one would look
    // like a page that is still withdrawn.
    EXPECT_FALSE(tab.page->unshared.isCompleted());

    // A stale record changes nothing; the current one goes.
    auto stale = std::make_shared<BrowserAgentPage>();
    // The id is the same but the record differs, so unregistering goes by the record's identity. A
    // late call for a replaced page must not remove its successor.
    service.unregisterPage(QStringLiteral("sk_1"), stale);
    EXPECT_EQ(service.pageFor(QStringLiteral("sk_1")), tab.page);
    service.unregisterPage(QStringLiteral("sk_1"), tab.page);
    EXPECT_TRUE(tab.page->closed.isCompleted());
    EXPECT_FALSE(service.pageFor(QStringLiteral("sk_1")));
    service.dispose();
    // The second call checks that disposing twice does no harm.
    service.dispose();
    const auto disposed = tallisk::test::failureOf<BrowserAgentException>(service.registerPage(tab.page), kServiceViewMs);
    ASSERT_TRUE(disposed);
    EXPECT_EQ(disposed->text(), QStringLiteral("Unavailable: The browser agent was disposed."));
}

// Seeds the store before the service exists, then checks through the Cookie header the server
// receives that the saved sign-in reached the engine and that deletion removed it there too.
TEST_F(BrowserAgentServiceTest, SavedSignInsGoOnlyIntoAnEmptyProfileAndCanBeDeleted)
{
    const QString owner = newOwner();
    Json cookie = Json::array();
    // The domain is the loopback host that the test server is reached by. The header therefore
    // reads sid=kept on the first load, and is empty on the load after deletion.
    cookie.push_back(Json{{"name", "sid"}, {"value", "kept"}, {"domain", "127.0.0.1"}, {"path", "/"}, {"secure", false}, {"httpOnly", true}, {"sameSite", 1}});
    runTask(BrowserCookieStore(secure).write(owner, cookie), kServiceViewMs, 0);

    BrowserAgentService service(owner, &secure, runtime);
    // Restored before the first tab: kept until a view of the profile attaches.
    runTask(service.restoreCookies(), kServiceViewMs, 0);
    {
        AgentTab tab(owner, QStringLiteral("t1"));
        runTask(service.bridge().attach(&tab.view, owner), kServiceViewMs, 0);
        runTask(service.registerPage(tab.page), kServiceViewMs, 0);
        tab.load(server.url(QStringLiteral("/page")));
        EXPECT_EQ(cookieSent(), QByteArray("sid=kept"));

        // Deleting the saved sign-ins takes the profile's cookies too.
        runTask(service.clearWebsiteData(true, false), kServiceViewMs, 0);
        EXPECT_EQ(runTask(BrowserCookieStore(secure).read(owner), kServiceViewMs, 0), Json::array());
        tab.load(server.url(QStringLiteral("/page")));
        EXPECT_EQ(cookieSent(), QByteArray());
        // Done inside the block, while the tab that the page's callbacks point to is still alive.
        service.unregisterPage(QStringLiteral("t1"), tab.page);
    }
    service.dispose();
}

TEST_F(BrowserAgentServiceTest, AnUnreadableSnapshotIsSetAsideAndAMissingRuntimeFailsRegistration)
{
    const QString owner = newOwner();
    // Written to the secure store directly, past BrowserCookieStore::write, to plant bytes that
    // don't parse as JSON. Restoring must not throw, and the same bytes must turn up under the
    // set-aside key.
    runTask(secure.write(BrowserCookieStore::key(owner), "{broken"), kServiceViewMs, 0);
    // The folder named here is never created. Constructing the service and restoring cookies still
    // work; the gap shows only when a page is registered and the runtime is needed.
    BrowserAgentService service(owner, &secure, std::make_shared<BrowserAgentRuntimeSource>(QDir(assets.path()).filePath(QStringLiteral("nothing"))));
    runTask(service.restoreCookies(), kServiceViewMs, 0);
    EXPECT_EQ(runTask(secure.read(BrowserCookieStore::setAsideKey(owner)), kServiceViewMs, 0), std::optional<QByteArray>("{broken"));

    AgentTab tab(owner, QStringLiteral("t2"));
    runTask(service.bridge().attach(&tab.view, owner), kServiceViewMs, 0);
    try {
        runTask(service.registerPage(tab.page), kServiceViewMs, 0);
        ADD_FAILURE() << "registered without a runtime";
    } catch (const StateError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String("Browser agent DOM bundle is missing (assets/browser_agent/browser_agent_dom.js)")))
            << e.what();
    }
    // A failed registration is rolled back: the page can't be found under its id, and its closed
    // signal is completed for anyone waiting on it.
    EXPECT_FALSE(service.pageFor(QStringLiteral("t2")));
    EXPECT_TRUE(tab.page->closed.isCompleted());
    service.dispose();

    // A bundle of another version is refused by name.
    QTemporaryDir other;
    // Only the bundle is written, not the runtime asset, so the version mismatch has to be what
    // load reports.
    writeTestAsset(other.path(), BrowserAgentRuntimeSource::kBundleAsset, "/* DOM algorithms v0.1 */");
    BrowserAgentRuntimeSource stale(other.path());
    try {
        runTask(awaitShared(stale.load()), kServiceViewMs, 0);
        ADD_FAILURE() << "a stale bundle loaded";
    } catch (const StateError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QLatin1String("does not match the pinned upstream version"))) << e.what();
    }
}

} // namespace
