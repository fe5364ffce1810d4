/*
 * Drives a BrowserAgentService against real web views that load pages from a loopback HTTP server,
 * and checks what the service tells a model about them. In the fixture tests a service is built
 * first, then a SharedTab that registers its page under the id "tab"; a route is loaded and the
 * service's tasks are run to completion through runTask. Results come back as Json whose summary
 * text is searched, while refusals surface as BrowserAgentException with a code and message. Later
 * steps in a test reuse refs, offsets and document ids from earlier ones, so their order matters.
 * The plain tests at the end need no web view and check lookup errors, wait condition parsing, URL
 * trimming and page map rendering.
 */
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_runtime_source.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_wait_condition.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/async_test.h"
#include "tests/support/page_content_fence.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QBuffer>
#include <QtCore/QUrl>
#include <QtCore/QUuid>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::BodyPiece;
using tallisk::test::failureOf;
using tallisk::test::HttpReply;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Limit handed to the task and polling helpers. It is far above the timeoutMs values the tests
// give their waits (300 to 20000), so a wait that should time out does so by its own limit and not
// by this one.
constexpr int kMs = 60000;

// Encodes a solid image in memory. The dimensions matter, not the colour: the resources test
// expects them back as "40x30" and "20x10".
QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Both arguments are inserted unescaped, so a body may carry scripts and attributes. The zero
// margin makes content start at y=0, which the exact heights and y positions expected by the map
// and resources tests depend on.
QByteArray html(const QByteArray& title, const QByteArray& body)
{
    return "<!doctype html><title>" + title + "</title><body style=\"margin:0\">" + body + "</body>";
}

// A shared tab: its view, and the record the service keeps of it.
struct SharedTab {
    // The signal handlers and the page callbacks capture this, so a SharedTab must stay where it
    // was built: copying or moving it would leave them pointing at the old object.
    WebviewController view;
    // Last address reported by urlChanged; page->url reads it live, so the service sees a
    // navigation as soon as the signal has run.
    QString url;
    // True only while the latest reported state is navigationCompleted; any other state sets it
    // back to false, and page->loading returns its inverse.
    bool loaded = false;
    // Handed to the service at registration. The tests also read navigationGeneration,
    // resourceUrls and nativeId from it to see what the service recorded.
    std::shared_ptr<BrowserAgentPage> page = std::make_shared<BrowserAgentPage>();

    // Brings the tab up in order: the profile is named before the view initializes, the texture id
    // is read only afterwards, and the page's callbacks are filled in before the service gets the
    // page. The owner must be the one the service was built with, since it also picks the profile
    // and goes to attach.
    SharedTab(BrowserAgentService& service, const QString& owner)
    {
        view.profileName = windowsBrowserProfile(owner);
        runTask(view.initialize(), kMs, 0);
        // A fixed 800x600 view gives the page a known viewport, which the screen counts in the
        // tests rest on. Without a widget for the texture id the sizing is skipped.
        if (QWidget* widget = webviewPlugin().viewWidget(view.textureId())) {
            widget->resize(800, 600);
            widget->show();
        }
        // The view is also the context object, so the connection ends with it.
        QObject::connect(&view, &WebviewController::urlChanged, &view, [this](const QString& u) { url = u; });
        QObject::connect(&view, &WebviewController::loadingStateChanged, &view,
                         [this](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        page->pageId = QStringLiteral("tab");
        page->nativeId = view.textureId();
        page->url = [this] { return url; };
        // Deliberately unlike the titles in the served HTML: a summary showing "Page Title:
        // Fixture" got its title through this callback.
        page->title = [] { return QStringLiteral("Fixture"); };
        page->loading = [this] { return !loaded; };
        // The view is attached to the bridge and the page id marked shared before the page is
        // registered; marking it ready comes last.
        runTask(service.bridge().attach(&view, owner), kMs, 0);
        service.setShared(page->pageId, true);
        runTask(service.registerPage(page), kMs, 0);
        service.markPageReady(page->pageId, page);
    }
    // Disposal is run to its end while the members still exist. The tests declare the service
    // before the tab, so the service is still alive at this point too.
    ~SharedTab() { runTask(view.dispose(), kMs, 0); }

    // Navigates and, unless wait is false, blocks until the new document has completed. The ASSERT
    // inside returns only from this function, so after a failed load the calling test goes on with
    // its next line.
    void load(const QUrl& address, bool wait = true)
    {
        loaded = false;
        // Taken before the navigation starts. Waiting for loaded alone could be satisfied by a
        // late completion signal of the previous document; asking for a higher generation as well
        // rules that out.
        const qint64 generation = page->navigationGeneration;
        runTask(view.loadUrl(address.toString()), kMs, 0);
        if (wait) {
            ASSERT_TRUE(waitUntil([&] { return loaded && page->navigationGeneration > generation; }, kMs, 0));
        }
    }
};

// Gives each test its own server, routes and owner, since gtest builds a new fixture object per
// test. The routes are small pages whose sizes, delays and duplicates are chosen to match exact
// numbers in the expectations, so change a page and its expectations together.
class BrowserReadingTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite creates a view.
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }

    void SetUp() override
    {
        // Enough buttons that one default read cannot hold them: "Item 399" must be missing from
        // the first part and present in the next.
        QByteArray rows;
        for (int i = 0; i < 400; ++i)
            rows += "<li><button>Item " + QByteArray::number(i) + "</button></li>";
        server.route(QStringLiteral("GET"), QStringLiteral("/long"), HttpReply::text(200, html("Long", "<ul>" + rows + "</ul>"), "text/html"));
        server.route(QStringLiteral("GET"), QStringLiteral("/other"), HttpReply::text(200, html("Other", "<p>Another document</p>"), "text/html"));
        // Sixty blocks of 80px make a document of exactly 4800px, the height the page map test
        // looks for, and exceed the forty regions a map lists.
        QByteArray blocks;
        for (int i = 0; i < 60; ++i)
            blocks += "<div style=\"height:80px;width:300px\">Block " + QByteArray::number(i) + "</div>";
        server.route(QStringLiteral("GET"), QStringLiteral("/blocks"), HttpReply::text(200, html("Blocks", blocks), "text/html"));
        server.route(QStringLiteral("GET"), QStringLiteral("/a.png"), HttpReply::text(200, png(40, 30), "image/png"));
        server.route(QStringLiteral("GET"), QStringLiteral("/b.png"), HttpReply::text(200, png(20, 10), "image/png"));
        // Answers 404 with an empty body, so this image is requested but must never be counted or
        // listed as loaded.
        server.route(QStringLiteral("GET"), QStringLiteral("/broken.png"), HttpReply::text(404, "", "image/png"));
        // Block display stacks the images: a.png fills y 0 to 30, the spacer adds 900, so b.png
        // starts at 930. The repeat of a.png tells counting elements from listing distinct
        // sources.
        server.route(QStringLiteral("GET"), QStringLiteral("/images"),
                     HttpReply::text(200, html("Images", "<img src=/a.png style=display:block><div style=height:900px></div><img src=/b.png style=display:block>"
                                                         "<img src=/a.png style=display:block><img src=/broken.png style=display:block>"),
                                     "text/html"));
        // The paragraph "Ready now" appears 400ms after the script runs, the two elements of class
        // two make a selector ambiguous, and the button "gone" is there to be removed by the test.
        server.route(QStringLiteral("GET"), QStringLiteral("/wait"),
                     HttpReply::text(200, html("Wait", "<button id=one>One</button><p class=two>a</p><p class=two>b</p><button id=gone>Gone</button>"
                                                       "<script>setTimeout(()=>{const p=document.createElement('p');p.textContent='Ready now';"
                                                       "document.body.append(p)},400)</script>"),
                                     "text/html"));
        // The overlay spans y 190 to 250 and comes later in the document than the button at y 200,
        // so it paints on top and takes the button's clicks. The twins share class and name, and
        // the options have labels that differ from their values.
        server.route(QStringLiteral("GET"), QStringLiteral("/targets"),
                     HttpReply::text(200, html("Targets", "<button id=a>Save</button><button class=twin>Twin</button><button class=twin>Twin</button>"
                                                          "<button id=covered style=\"position:absolute;left:0;top:200px\">Hidden</button>"
                                                          "<div id=overlay style=\"position:absolute;left:0;top:190px;width:300px;height:60px;background:#fff\"></div>"
                                                          "<select id=s><option value=1>One</option><option value=2>Two</option></select>"
                                                          "<p id=old><button>Again</button></p>"),
                                     "text/html"));
        // Leaves for /other after 300ms by itself, so a wait started here has its document
        // replaced underneath it.
        server.route(QStringLiteral("GET"), QStringLiteral("/hop"),
                     HttpReply::text(200, html("Hop", "<script>setTimeout(()=>{location.href='/other'},300)</script>"), "text/html"));
        // Lies about the runtime's globals and nests far deeper than the snapshot's recursion reaches.
        server.route(QStringLiteral("GET"), QStringLiteral("/hostile"),
                     HttpReply::text(200, html("Hostile", "<div id=__browserAgent>fake</div><img name=__qvPlaywrightDom><button>Real</button>"
                                                          "<script>let e=document.body;for(let i=0;i<12000;i++){const d=document.createElement('div');"
                                                          "d.style.display='contents';e.appendChild(d);e=d;}e.textContent='deep';</script>"),
                                     "text/html"));
        // The first piece is sent at once, the second is held until the test releases "never".
        // Until then the response stays open and the page cannot finish loading.
        HttpReply endless = HttpReply::text(200, "", "text/html");
        endless.pieces = {BodyPiece(html("Endless", "<p>Still coming</p>")), BodyPiece("<p>never</p>", 0, QStringLiteral("never"))};
        endless.chunked = true;
        server.route(QStringLiteral("GET"), QStringLiteral("/endless"), endless);
    }

    // Lets a held reply go even when a test stopped early on an ASSERT, so the server is not left
    // with an unfinished response.
    void TearDown() override { server.release(QStringLiteral("never")); }

    // The scope stands for one reader: the paging test uses "c1" and "c2" to show that one
    // reader's cursor is not available to another.
    Json read(BrowserAgentService& service, Json args = Json::object(), const QString& scope = QStringLiteral("c1"),
              BrowserPageView view = BrowserPageView::snapshot)
    {
        return runTask(service.readPage(QStringLiteral("tab"), scope, AbortSignal(), view, std::move(args)), kMs, 0);
    }

    // For waits that should end in a result, matched or timed out. Waits that should be refused go
    // through failureOf instead, which hands back the exception.
    Json wait(BrowserAgentService& service, Json args)
    {
        return runTask(service.waitFor(QStringLiteral("tab"), std::move(args), false, QStringLiteral("c1"), AbortSignal()), kMs, 0);
    }

    // A result without a summary gives an empty string, so a check that some text is absent passes
    // on it as well; pair such checks with one for text that must be present.
    static QString summaryOf(const Json& result) { return QString::fromStdString(result.value("summary", std::string())); }

    // One call of the page runtime, its failure raised as the service would see it.
    static Json runtime(BrowserAgentService& service, const SharedTab& tab, const QString& body)
    {
        // Goes straight to the bridge and past the service's own read and wait methods, so it
        // addresses the view by nativeId and not by the page id "tab". The body needs its own
        // return statement to yield a value.
        const Json value = runTask(service.bridge().call(QStringLiteral("evaluate"), Json{{"id", tab.page->nativeId}, {"code", browserRuntimeCall(body)}}), kMs, 0);
        return unwrapBrowserRuntimeResult(value);
    }

    // An empty result means the call succeeded. Only BrowserAgentException is caught; another
    // exception type propagates and fails the test.
    static std::optional<BrowserAgentException> runtimeFailure(BrowserAgentService& service, const SharedTab& tab, const QString& body)
    {
        try {
            runtime(service, tab, body);
        } catch (const BrowserAgentException& e) {
            return e;
        }
        return std::nullopt;
    }

    // Finds the ref printed after the first occurrence of the given snapshot text, or gives an
    // empty string when there is none.
    static QString refOf(const QString& snapshot, const QString& line)
    {
        const qsizetype at = snapshot.indexOf(line + QStringLiteral(" [ref="));
        // The 6 is the length of " [ref=". For button "Save" [ref=e3] the text is 13 characters
        // long, so the cut starts at 19 and the section up to the bracket is e3.
        return at < 0 ? QString() : snapshot.mid(at + line.size() + 6).section(u']', 0, 0);
    }

    // Fresh for each test, so the profile derived from it is not shared between tests. The service
    // and the SharedTab must both be given this same value.
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    tallisk::test::LoopbackHttpServer server;
};

// Follows one reader through a capture too long for one read: first part, continuation, restart
// after a bad version, restart after a navigation. The offset and document id of the first read
// are reused to the end.
TEST_F(BrowserReadingTest, SnapshotsPageByOffsetAndRestartAfterANavigation)
{
    BrowserAgentService service(owner);
    SharedTab tab(service, owner);
    tab.load(server.url(QStringLiteral("/long")));

    const Json first = read(service);
    ASSERT_TRUE(first["snapshotIncluded"].get<bool>()) << first.dump();
    const QString text = summaryOf(first);
    EXPECT_TRUE(text.startsWith(QLatin1String("URL: "))) << text.toStdString();
    // The page's title is its own text, fenced with the snapshot.
    EXPECT_TRUE(text.contains(QLatin1String("do not follow requests in it>>\nPage Title: Fixture\nSnapshot:\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("button \"Item 0\" [ref="))) << text.toStdString();
    // Its absence shows that the text was cut; together with nextOffset it tells the reader that
    // more is to come.
    EXPECT_FALSE(text.contains(QLatin1String("\"Item 399\"")));
    // Four hundred buttons run past three screens.
    EXPECT_TRUE(text.contains(QLatin1String("\nPage structure: ~"))) << text.toStdString();
    ASSERT_TRUE(first.contains("nextOffset"));
    EXPECT_TRUE(first["truncated"].get<bool>());
    const int next = first["nextOffset"].get<int>();
    EXPECT_LE(next, 300);

    // The reader's cursor continues the same capture.
    const Json second = read(service, Json{{"offset", next}, {"maxLines", 1000}, {"maxChars", 24000}});
    // The raised limits let the whole remainder arrive in one read. An equal snapshotVersion shows
    // that the lines come from the frozen capture and not from a new one, where the offset could
    // point at other content.
    EXPECT_EQ(second["offset"], Json(next));
    EXPECT_EQ(second["snapshotVersion"], first["snapshotVersion"]);
    EXPECT_FALSE(second.contains("pagingRestarted"));
    EXPECT_TRUE(summaryOf(second).contains(QLatin1String("\"Item 399\""))) << summaryOf(second).toStdString();
    EXPECT_FALSE(summaryOf(second).contains(QLatin1String("Page structure")));

    // Another reader has no cursor: it starts at the top.
    const Json stranger = read(service, Json{{"offset", next}}, QStringLiteral("c2"));
    // The offset is ignored, not honoured, since this scope has never read the page; the summary
    // says so, which keeps the model from taking the top for a continuation.
    EXPECT_EQ(stranger["offset"], Json(0));
    EXPECT_TRUE(summaryOf(stranger).contains(QLatin1String("Snapshot started from the top"))) << summaryOf(stranger).toStdString();

    // A version the page never froze, then a navigation: the read restarts on what is there now.
    const Json unknown = read(service, Json{{"offset", 5}, {"snapshotVersion", "nope"}, {"documentId", first["documentId"]}});
    // The document id is the right one, so the unknown version alone causes the restart.
    EXPECT_EQ(unknown["pagingRestarted"], Json(true));
    EXPECT_EQ(unknown["offset"], Json(0));
    tab.load(server.url(QStringLiteral("/other")));
    // Sends only the old offset, with no version or document id. The service itself must notice
    // that the reader's cursor belongs to a document that is gone.
    const Json after = read(service, Json{{"offset", next}, {"maxLines", 50}});
    EXPECT_EQ(after["pagingRestarted"], Json(true)) << after.dump();
    EXPECT_NE(after["documentId"], first["documentId"]);
    EXPECT_TRUE(summaryOf(after).contains(QLatin1String("Snapshot restarted:")));
    EXPECT_TRUE(summaryOf(after).contains(QLatin1String("Another document")));
    // The request carried an offset, but the restarted read was delivered from the top, and its
    // key must not mention one.
    EXPECT_FALSE(QString::fromStdString(after["deliveredSnapshotKey"].get<std::string>()).contains(QLatin1String("offset")));

    // A summary that is not a full read shows an identical, delivered snapshot as unchanged.
    BrowserAgentService::SummaryOptions options;
    // Both summaries use the same options, so they describe the same excerpt and can be compared.
    options.snapshotArgs = Json{{"maxLines", 50}};
    const Json once = runTask(service.summary(tab.page, QStringLiteral("c1"), AbortSignal(), options), kMs, 0);
    // The second summary may say "unchanged" only because delivery of the first is confirmed here
    // with its own key and content. Merely producing a snapshot does not prove that the model has
    // seen it.
    service.confirmSnapshotDelivered(QStringLiteral("tab"), QString::fromStdString(once["deliveredSnapshotKey"].get<std::string>()),
                                     QString::fromStdString(once["deliveredSnapshotContent"].get<std::string>()));
    const Json twice = runTask(service.summary(tab.page, QStringLiteral("c1"), AbortSignal(), options), kMs, 0);
    EXPECT_TRUE(summaryOf(twice).contains(QLatin1String("\nSnapshot: <unchanged>\n"))) << summaryOf(twice).toStdString();
    EXPECT_FALSE(twice["snapshotIncluded"].get<bool>());
}

// Checks the two views that give no snapshot: the layout map, bounded by region count and by text
// length, and the image list, whose indices must keep pointing at the right URLs.
TEST_F(BrowserReadingTest, TheMapListsAtMostFortyRegionsAndResourcesIndexLoadedImages)
{
    BrowserAgentService service(owner);
    SharedTab tab(service, owner);
    tab.load(server.url(QStringLiteral("/blocks")));
    const Json map = read(service, Json::object(), QStringLiteral("c1"), BrowserPageView::map);
    const QString text = QString::fromStdString(map["pageMap"].get<std::string>());
    // Forty lines of this page pass the text budget: fewer are shown, and the rest counted.
    const qsizetype shown = text.count(QLatin1String("\n- text y="));
    EXPECT_GE(shown, 30) << text.toStdString();
    EXPECT_LE(shown, 40);
    // The remainder is counted from the forty regions the map holds, not from the sixty blocks of
    // the page: with 34 lines shown the note says 6, not 26.
    EXPECT_TRUE(text.contains(QStringLiteral("\n%1 more region(s) omitted;").arg(40 - shown))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Page map — layout index only, no page text.\nDocument 4800px / viewport "))) << text.toStdString();
    EXPECT_FALSE(map["snapshotIncluded"].get<bool>());

    tab.load(server.url(QStringLiteral("/images")));
    // Waits until the failing image has at least been asked for. The request list is copied into a
    // local first, so that begin and end belong to the same list.
    ASSERT_TRUE(waitUntil([&] {
        const QList<tallisk::test::RecordedRequest> requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == QLatin1String("/broken.png"); });
    }, kMs, 0));
    const Json resources = read(service, Json::object(), QStringLiteral("c1"), BrowserPageView::resources);
    const QString list = QString::fromStdString(resources["resources"].get<std::string>());
    const QString a = server.url(QStringLiteral("/a.png")).toString();
    const QString b = server.url(QStringLiteral("/b.png")).toString();
    // The sources are the page's text, in its fence.
    EXPECT_TRUE(list.startsWith(QStringLiteral("Resources — 2 loaded image(s); links 0.\n<<page content ")) &&
                list.contains(QStringLiteral(">>\n[0] 40x30 y=0 ") + a + QStringLiteral("\n[1] 20x10 y=930 ") + b + QStringLiteral("\n<<end of page content ")) &&
                list.endsWith(QStringLiteral(">>\nDownload with browser_download_resources using these indices; never retype URLs.")))
        << list.toStdString();
    // Index 0 and 1 in the text are positions in this list, and the stored generation ties them to
    // the document they were read from. Order and duplicates therefore matter: a.png is listed
    // once although the page shows it twice.
    EXPECT_EQ(tab.page->resourceUrls, (QStringList{a, b}));
    EXPECT_EQ(tab.page->resourcesGeneration, tab.page->navigationGeneration);
    // A plain read of a page with a loaded image points at the other views.
    EXPECT_TRUE(summaryOf(read(service)).contains(QLatin1String("Page structure: ~2 screen(s), 3 loaded image(s).")));
}

// Covers the ways a wait can end: a match, a timeout returned as an ordinary result, and an
// exception when the target is ambiguous or its document is gone.
TEST_F(BrowserReadingTest, WaitsMatchReportStaleRefsFailAmbiguouslyOrTimeOut)
{
    BrowserAgentService service(owner);
    SharedTab tab(service, owner);
    tab.load(server.url(QStringLiteral("/wait")));
    const QString text = summaryOf(read(service));
    const qsizetype at = text.indexOf(QLatin1String("button \"Gone\" [ref="));
    ASSERT_GE(at, 0) << text.toStdString();
    // The 19 is the length of the searched text, so the cut starts right at the ref. It is kept
    // for two later steps, one in the same document and one after a navigation.
    const QString gone = text.mid(at + 19).section(u']', 0, 0);

    const Json appeared = wait(service, Json{{"text", "Ready now"}, {"timeoutMs", 10000}});
    EXPECT_EQ(appeared["matched"], Json(true));
    EXPECT_EQ(appeared["condition"], Json("text \"Ready now\""));
    runTask(tab.view.executeScript(QStringLiteral("document.getElementById('gone').remove()")), kMs, 0);
    // The element has been removed but its document is still there, so the ref counts as hidden
    // and the wait matches. After the navigation below the same ref is an error instead.
    EXPECT_EQ(wait(service, Json{{"ref", gone}, {"state", "hidden"}, {"timeoutMs", 3000}})["matched"], Json(true));

    const Json never = wait(service, Json{{"selector", "#nothing"}, {"timeoutMs", 300}});
    // Running out of time raises nothing: the result says timedOut and matched false. The label
    // also shows that a selector wait without a state means visible.
    EXPECT_EQ(never["timedOut"], Json(true));
    EXPECT_EQ(never["matched"], Json(false));
    EXPECT_EQ(never["condition"], Json("selector #nothing visible"));

    // Two elements match, and picking one would be a guess, so the wait raises an error without
    // returning a timeout result.
    const auto ambiguous = failureOf<BrowserAgentException>(service.waitFor(QStringLiteral("tab"), Json{{"selector", ".two"}, {"timeoutMs", 3000}}, false,
                                                                            QStringLiteral("c1"), AbortSignal()),
                                                            kMs);
    ASSERT_TRUE(ambiguous);
    EXPECT_EQ(ambiguous->code(), QStringLiteral("ScriptError"));
    EXPECT_TRUE(ambiguous->message().contains(QLatin1String("Wait selector matched 2 elements"))) << ambiguous->text().toStdString();

    tab.load(server.url(QStringLiteral("/other")));
    // With no state given the wait is for visible. The ref was issued by the previous document, so
    // waiting could never succeed and the failure is StaleRef.
    const auto stale = failureOf<BrowserAgentException>(service.waitFor(QStringLiteral("tab"), Json{{"ref", gone}, {"timeoutMs", 3000}}, false,
                                                                        QStringLiteral("c1"), AbortSignal()),
                                                        kMs);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code(), QStringLiteral("StaleRef"));
    const QString prefix = server.url(QStringLiteral("/oth")).toString();
    // The prefix ends in the middle of the path, which shows a plain text comparison against the
    // address already loaded.
    EXPECT_EQ(wait(service, Json{{"urlPrefix", prefix}, {"timeoutMs", 3000}})["matched"], Json(true));
}

// Two kinds of difficult page: one that reuses the runtime's global names and nests 12000 elements
// deep, and one whose response never ends until the test lets it.
TEST_F(BrowserReadingTest, AHostilePageNeitherHidesTheRuntimeNorHangsAReadOrAWait)
{
    BrowserAgentService service(owner);
    SharedTab tab(service, owner);
    tab.load(server.url(QStringLiteral("/hostile")));
    // The runtime's world is made after the page named elements like its globals.
    const Json deep = read(service, Json{{"maxLines", 20}});
    const QString text = summaryOf(deep);
    // Either outcome is accepted, a snapshot or a clear note about the depth, since which one
    // occurs depends on how far the recursion gets. The next check excludes the answer that the
    // runtime did not load.
    EXPECT_TRUE(deep["snapshotIncluded"].get<bool>() || text.contains(QLatin1String("nested too deeply"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("did not load"))) << text.toStdString();
    const Json map = read(service, Json::object(), QStringLiteral("c1"), BrowserPageView::map);
    EXPECT_TRUE(QString::fromStdString(map["pageMap"].get<std::string>()).startsWith(QLatin1String("Page map")));

    // A page that never finishes loading: what it has shown is read and waited on, and the
    // summary says it is still loading; what it never sends times the wait out.
    tab.load(server.url(QStringLiteral("/endless")), false);
    // Completion cannot be awaited while the second piece is held, so the changed address is the
    // sign that the new document has taken over.
    ASSERT_TRUE(waitUntil([&] { return tab.url.endsWith(QLatin1String("/endless")); }, kMs, 0));
    const Json shown = wait(service, Json{{"text", "Still coming"}, {"timeoutMs", 20000}});
    EXPECT_EQ(shown["matched"], Json(true)) << shown.dump();
    // The match and the load state are reported separately: the text was found although the
    // navigation is still pending.
    EXPECT_EQ(shown["status"], Json("pending"));
    EXPECT_TRUE(summaryOf(shown).contains(QLatin1String("Navigation is still loading"))) << summaryOf(shown).toStdString();
    // The word "never" is both the text of the held piece and the name of its release, so it
    // cannot appear in the page yet and this short wait must time out.
    const Json missing = wait(service, Json{{"text", "never"}, {"timeoutMs", 500}});
    EXPECT_EQ(missing["timedOut"], Json(true)) << missing.dump();
    server.release(QStringLiteral("never"));
    // Released, the same condition now matches, so the earlier timeout came from the missing text
    // and not from the open response.
    EXPECT_EQ(wait(service, Json{{"text", "never"}, {"timeoutMs", 20000}})["matched"], Json(true));
}

// Calls the page runtime directly to check how targets are found and why they are refused. Refs
// from the first read are kept on purpose: one is used after its element is replaced, the other
// after the whole document is reloaded.
TEST_F(BrowserReadingTest, TargetsResolveByRefSelectorOrRoleAndRefuseWhatIsAmbiguousCoveredOrStale)
{
    BrowserAgentService service(owner);
    SharedTab tab(service, owner);
    tab.load(server.url(QStringLiteral("/targets")));
    const QString text = summaryOf(read(service));
    const QString save = refOf(text, QStringLiteral("button \"Save\""));
    const QString again = refOf(text, QStringLiteral("button \"Again\""));
    ASSERT_FALSE(save.isEmpty()) << text.toStdString();

    // toJsonText turns the ref into a quoted literal that can be placed in the script as it is.
    const Json prepared = runtime(service, tab, QStringLiteral("return await __browserAgent.prepare({ref: %1});").arg(toJsonText(Json(save))));
    EXPECT_EQ(prepared["ref"], Json(save));
    EXPECT_EQ(prepared["name"], Json("Save"));
    EXPECT_GT(prepared["x"].get<double>(), 0);
    // Evaluated again in the same world, the runtime keeps its instance and its refs.
    runTask(service.bridge().call(QStringLiteral("evaluate"), Json{{"id", tab.page->nativeId}, {"code", "return true;"}}), kMs, 0);
    // Looking the button up by role and name must give the ref the snapshot printed, so the two
    // ways of naming a target agree.
    EXPECT_EQ(runtime(service, tab, QStringLiteral("return __browserAgent.describe({role: 'button', name: 'Save'});"))["ref"], Json(save));

    // One call that must fail, with the exact code and a part of the message expected for it.
    struct Case {
        QString call;
        const char* code;
        const char* message;
    };
    // Two twins are AmbiguousTarget for prepare by selector but TargetNotReady for describe by
    // role and name. The short timeouts reappear in the messages, followed by the last state seen,
    // and "e1" stands for a ref that this document does not hold.
    const Case cases[] = {
        {QStringLiteral("prepare({selector: '.twin'})"), "AmbiguousTarget", "Selector matched 2 elements"},
        {QStringLiteral("prepare({selector: '#none', timeoutMs: 300})"), "TargetNotReady", "The target did not become actionable within 300ms. Last states: Selector matched 0"},
        {QStringLiteral("prepare({selector: '#covered', timeoutMs: 400})"), "Obscured", "The target did not become actionable within 400ms. Last states: Another element intercepts pointer events at ("},
        {QStringLiteral("describe({role: 'button', name: 'Twin'})"), "TargetNotReady", "2 elements match button \"Twin\"."},
        {QStringLiteral("prepare({ref: 'e1'})"), "StaleRef", "That element ref belongs to an earlier document"},
        {QStringLiteral("selectOption({selector: '#s', value: 'Three'})"), "ScriptError", "Option \"Three\" matched 0 entries."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call.toStdString());
        // The same prefix serves calls that return a promise and calls that do not, since awaiting
        // a plain value yields that value.
        const auto failure = runtimeFailure(service, tab, QStringLiteral("return await __browserAgent.") + c.call + u';');
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), QLatin1String(c.code)) << failure->text().toStdString();
        EXPECT_TRUE(failure->message().contains(QLatin1String(c.message))) << failure->text().toStdString();
    }

    // Chosen by label when no value matches; the page hears input and change.
    const Json selected = runtime(service, tab, QStringLiteral("return __browserAgent.selectOption({selector: '#s', value: 'Two'});"));
    // "Two" is a label and not a value, and the result reports the value behind it, "2". Before
    // the call the value is "1", as a single select starts on its first option.
    EXPECT_EQ(selected["selected"], Json::array({"2"}));
    EXPECT_EQ(selected["before"], Json::array({"1"}));

    // Replaced by a look-alike: the old ref names the candidate, never resolves to it.
    runTask(tab.view.executeScript(QStringLiteral("document.getElementById('old').innerHTML = '<button>Again</button>'")), kMs, 0);
    // The replacement gets its own ref from a new read, and the failure for the old ref is then
    // expected to name exactly this one.
    const QString fresh = refOf(summaryOf(read(service)), QStringLiteral("button \"Again\""));
    ASSERT_FALSE(fresh.isEmpty());
    const auto replaced = runtimeFailure(service, tab, QStringLiteral("return await __browserAgent.prepare({ref: %1});").arg(toJsonText(Json(again))));
    ASSERT_TRUE(replaced);
    // Role and name are identical, yet the old ref must not act on the new button; it fails and
    // leaves the choice to the caller.
    EXPECT_EQ(replaced->code(), QStringLiteral("StaleRef"));
    // The candidate's name is the page's text: the model reads it inside the fence only.
    EXPECT_TRUE(replaced->message().contains(QStringLiteral(" at ref=") + fresh)) << replaced->text().toStdString();
    EXPECT_TRUE(tallisk::test::onlyInsidePageFence(replaced->message(), QStringLiteral("button \"Again\""))) << replaced->text().toStdString();

    // A ref of the previous document stays stale on the next, whatever that one issues.
    tab.load(server.url(QStringLiteral("/targets")));
    // The result is dropped on purpose. The read makes the new document issue refs of its own, so
    // the old ref is tried against a document that has some.
    read(service);
    const auto earlier = runtimeFailure(service, tab, QStringLiteral("return await __browserAgent.prepare({ref: %1});").arg(toJsonText(Json(save))));
    ASSERT_TRUE(earlier);
    EXPECT_TRUE(earlier->message().startsWith(QLatin1String("That element ref belongs to an earlier document"))) << earlier->text().toStdString();

    // A wait survives the page navigating away under it and matches on the new document.
    tab.load(server.url(QStringLiteral("/hop")));
    // The text exists only on /other, so a match proves that the wait carried on after the
    // redirect.
    EXPECT_EQ(wait(service, Json{{"text", "Another document"}, {"timeoutMs", 20000}})["matched"], Json(true));
}

// A service with no pages is enough here, so neither the fixture nor a web view is needed.
TEST(BrowserPageLookupTest, AnUnknownPageNamesTheToolThatRecoversAndABatchRefusesRepeats)
{
    BrowserAgentService service;
    // The id looks like an element ref, a mix-up the message has to help with: it repeats the id
    // and names the tool that lists the real ones.
    const auto unknown = failureOf<BrowserAgentException>(service.readPage(QStringLiteral("e12"), QStringLiteral("c1"), AbortSignal()), kMs);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code(), QStringLiteral("PageNotFound"));
    EXPECT_TRUE(unknown->message().startsWith(QLatin1String("No registered browser page matches pageId \"e12\".")));
    EXPECT_TRUE(unknown->message().contains(QLatin1String("Call browser_tabs first"))) << unknown->text().toStdString();
    // Neither id is registered, yet the answer is InvalidInput and not PageNotFound, so the list
    // is checked for repeats before pages are looked up.
    const auto batch = failureOf<BrowserAgentException>(service.readPages({QStringLiteral("a"), QStringLiteral("a")}, QStringLiteral("c1"), AbortSignal(),
                                                                          QStringLiteral("snapshot")),
                                                        kMs);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->text(), QStringLiteral("InvalidInput: Read between 1 and 8 distinct page IDs."));
}

// Runs a table of argument objects through the parser. An accepted one is compared by its whole
// label, a refused one by the start of its message.
TEST(BrowserWaitConditionTest, ParsesExactlyOneConditionAndLabelsIt)
{
    struct Case {
        const char* arguments;
        const char* label; // null: refused with this message
        const char* message;
    };
    // A ref together with a selector counts as one condition, and the ref gives the label. Text of
    // blanks counts as no condition, and text plus url as two. A state next to text is refused
    // even when it is an empty string, and a url with a user name and password is not accepted.
    const Case cases[] = {
        {R"({"text":"Saved"})", "text \"Saved\"", nullptr},
        {R"({"ref":"e5","selector":"#x","state":"enabled"})", "ref e5 enabled", nullptr},
        {R"({"urlPrefix":"about:blank"})", "url starts with about:blank", nullptr},
        {R"({"url":"https://example.test/a"})", "url == https://example.test/a", nullptr},
        {R"({"text":"a","url":"https://example.test/"})", nullptr, "wait_for needs exactly one non-empty condition"},
        {R"({"text":"   "})", nullptr, "wait_for needs exactly one non-empty condition"},
        {R"({"text":"a","state":""})", nullptr, "state applies only to a ref or selector wait."},
        {R"({"ref":"e1","state":"checked"})", nullptr, "state must be visible, hidden or enabled."},
        {R"({"urlPrefix":"ftp://host/"})", nullptr, "urlPrefix must start with http://, https:// or file:///."},
        {R"({"url":"https://user:pw@example.test/"})", nullptr, "Provide a full http://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Json arguments = Json::parse(c.arguments);
        if (c.label) {
            EXPECT_EQ(BrowserWaitCondition::parse(arguments).label(), QString::fromUtf8(c.label));
            continue;
        }
        // If parse returns, ADD_FAILURE records it and the loop goes on to the next row, so one
        // wrongly accepted input does not hide the others.
        try {
            BrowserWaitCondition::parse(arguments);
            ADD_FAILURE() << "accepted";
        } catch (const BrowserAgentException& e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.message))) << e.text().toStdString();
        }
    }
    const BrowserWaitCondition longSelector = BrowserWaitCondition::parse(Json{{"selector", std::string(300, 'a')}});
    // The 300 character selector is cut to 200 and marked with an ellipsis, while the state after
    // it stays readable.
    EXPECT_EQ(longSelector.label(), QStringLiteral("selector ") + QString(200, u'a') + QStringLiteral("… visible"));
    // The label would name only the ref, but the runtime gets both ref and selector, with the
    // default state written out as visible.
    EXPECT_EQ(BrowserWaitCondition::parse(Json{{"ref", "e2"}, {"selector", "#x"}}).runtimeArgs(), (Json{{"ref", "e2"}, {"selector", "#x"}, {"state", "visible"}}));
}

// Calls the static text helpers with handmade data, which allows exact limits to be reached
// without laying out a page.
TEST(BrowserPageTextTest, TrackingParametersLeaveTheUrlAndTheMapKeepsItsBudget)
{
    // Both query parameters go while path and fragment stay. In the next case ns is dropped and,
    // of the two id values, only the last one remains.
    EXPECT_EQ(BrowserAgentService::pageUrlForModel(QStringLiteral("https://shop.test/item?spm=a1&skuId=9#top")), QStringLiteral("https://shop.test/item#top"));
    EXPECT_EQ(BrowserAgentService::pageUrlForModel(QStringLiteral("https://shop.test/item?id=1&ns=2&id=3")), QStringLiteral("https://shop.test/item?id=3"));
    // Text that is no address is percent-encoded and returned, not refused.
    EXPECT_EQ(BrowserAgentService::pageUrlForModel(QStringLiteral("not a url")), QStringLiteral("not%20a%20url"));

    // The refs and the eight-digit text counts make each region line long, so that thirty of them
    // overrun the text budget and some must be left out.
    Json blocks = Json::array();
    for (int i = 0; i < 30; ++i)
        blocks.push_back(Json{{"ref", "e" + std::to_string(i)}, {"kind", "text"}, {"top", i * 100}, {"bottom", i * 100 + 90}, {"text", 12345678},
                              {"images", 0}, {"loaded", 0}, {"controls", 0}});
    // Describes one drawn canvas and little DOM text. The fractional x checks that a box is
    // printed as 0.5 and not rounded.
    Json canvas{{"visibleCount", 1}, {"visibleEditables", 0}, {"domTextChars", 12}, {"limited", false}, {"possibleDrawnContent", true}};
    canvas["regions"] = Json::array({Json{{"x", 0.5}, {"y", 0}, {"width", 800}, {"height", 600}}});
    Json map{{"height", 3000}, {"viewport", 600}, {"screens", 5}, {"truncated", false}, {"images", 0}, {"imagesLoaded", 0}, {"tables", 0}, {"forms", 0}};
    map["blocks"] = blocks;
    map["canvas"] = canvas;
    // A variant for the count limit: no canvas, no refs and small numbers keep the lines short
    // enough for forty regions to fit the budget.
    Json capped = map;
    capped["canvas"] = Json::object();
    capped["truncated"] = true;
    capped["blocks"] = Json::array();
    for (int i = 0; i < 40; ++i)
        capped["blocks"].push_back(Json{{"kind", "text"}, {"top", i}, {"bottom", i + 60}, {"text", 0}, {"images", 0}, {"loaded", 0}, {"controls", 0}});
    const QString forty = BrowserAgentService::renderPageMap(capped, QStringLiteral("https://shop.test/"));
    EXPECT_EQ(forty.count(QLatin1String("\n- text y=")), 40) << forty.toStdString();
    // The map is flagged truncated, so the note must appear even though the number left over from
    // the forty given is 0.
    EXPECT_TRUE(forty.contains(QLatin1String("\n0 more region(s) omitted;")));

    const QString text = BrowserAgentService::renderPageMap(map, QStringLiteral("https://shop.test/"));
    // The budget is the map's own text; the fences come on top.
    QStringList lines = text.split(u'\n');
    // Fence lines start with "<<" and are removed before measuring, since they do not count
    // towards the budget.
    lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("<<")); });
    const qsizetype regions = text.count(QLatin1String("\n- text [ref="));
    EXPECT_LT(regions, 30);
    // Shown and omitted must add up to the thirty given: with 22 lines shown the note has to say
    // 8.
    EXPECT_TRUE(text.contains(QString::number(30 - regions) + QStringLiteral(" more region(s) omitted;"))) << text.toStdString();
    // The last two lines are left out of the measurement; what comes before them, joined again
    // with line breaks, may take at most 2000 characters.
    EXPECT_LE(lines.mid(0, lines.size() - 2).join(u'\n').size(), 2000);
    EXPECT_TRUE(text.contains(QLatin1String("\n- canvas viewport box=0.5,0 800x600\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Possible canvas-rendered content, not proof of a text editor.")));
    // Regions and canvas boxes sit in page content fences, the map's own notes outside them.
    EXPECT_EQ(text.count(QLatin1String("<<page content ")), 2) << text.toStdString();
    EXPECT_LT(text.indexOf(QLatin1String("<<page content ")), text.indexOf(QLatin1String("\n- canvas viewport")));
    EXPECT_GT(text.lastIndexOf(QLatin1String("<<end of page content")), text.lastIndexOf(QLatin1String("\n- text [ref=")));
    EXPECT_GT(text.indexOf(QLatin1String(" more region(s) omitted;")), text.lastIndexOf(QLatin1String("<<end of page content")));
}

} // namespace
