/*
 * Drives the browser agent's image downloads end to end: a live web view loads galleries from
 * loopback HTTP servers, and the service fetches and saves the pictures it is asked for by index.
 * A test first registers image routes, then calls show, which serves a page, loads it in the tab
 * and reads the resources view until the service has bound the expected list; an index means
 * nothing before that. Each image route can answer the page's own load and the agent's fetch
 * differently, so a picture may display well and still fail to download. Outcomes are judged from
 * three sides: the returned JSON or exception, the files on disk, and the requests the servers
 * recorded.
 */
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_download_cooldown.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/browser_tool_stand_ins.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/temp_app_root.h"
#include "tests/support/test_images.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/timeout.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUuid>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::failureOf;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::RecordedRequest;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Shared limit of 60 seconds for the tasks run and the conditions awaited below.
constexpr int kDownloadsMs = 60000;

// A JSON string comes back without its quotes and any other value as its JSON text, so the number
// 429 gives "429" and can be joined into an expected message.
QString dlText(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

// The agent's fetch of an image, as opposed to the page's own load of it.
bool dlAgentFetch(const RecordedRequest& r)
{
    // Browsers send "image" here for an img element and "empty" for a script's fetch, which tells
    // the two apart on one URL.
    return r.header("sec-fetch-dest") == "empty";
}

// Counts over the server's whole log, so a test that has already fetched from the server must
// compare with an earlier count.
int dlAgentFetches(const LoopbackHttpServer& server)
{
    int n = 0;
    for (const RecordedRequest& r : server.requests())
        n += dlAgentFetch(r);
    return n;
}

// An image route: the page loads the picture; the agent's fetch of the same URL gets `fetched`.
// Replies carry what a cross-origin page needs to read them with its credentials.
void dlServe(LoopbackHttpServer& server, const QString& path, const QByteArray& image, const QByteArray& type, HttpReply fetched, const QString& pageOrigin)
{
    // Server ports differ, so a page of one server is cross-origin to an image of another. A
    // request with credentials is refused a wildcard, hence the exact page origin.
    const auto withCors = [pageOrigin](HttpReply reply) {
        reply.headers.append(std::pair<QByteArray, QByteArray>("Access-Control-Allow-Origin", pageOrigin.toUtf8()));
        reply.headers.append(std::pair<QByteArray, QByteArray>("Access-Control-Allow-Credentials", "true"));
        // Scripts cannot read Retry-After from a cross-origin reply unless it is exposed.
        reply.headers.append(std::pair<QByteArray, QByteArray>("Access-Control-Expose-Headers", "Retry-After"));
        // Without this the browser could answer the agent's fetch from its cache, and the request
        // counts would no longer show what was asked.
        reply.headers.append(std::pair<QByteArray, QByteArray>("Cache-Control", "no-store"));
        return reply;
    };
    const HttpReply loaded = withCors(HttpReply::text(200, image, type));
    server.route(QStringLiteral("GET"), path, [loaded](const RecordedRequest&) { return loaded; });
    // The second route on the same path is narrowed by dlAgentFetch, so the page's img load still
    // gets the good picture whatever the agent is given.
    server.route(QStringLiteral("GET"), path, dlAgentFetch, [reply = withCors(std::move(fetched))](const RecordedRequest&) { return reply; });
}

HttpReply dlImage(const QByteArray& bytes, const QByteArray& type)
{
    return HttpReply::text(200, bytes, type);
}

// An empty retryAfter leaves the header out altogether, which is how a test gets a 429 that names
// no delay. The text/plain type shows up in the error expected for a 404.
HttpReply dlStatus(int status, const QByteArray& retryAfter = {})
{
    HttpReply reply = HttpReply::text(status, "no", "text/plain");
    if (!retryAfter.isEmpty())
        reply.headers.append(std::pair<QByteArray, QByteArray>("Retry-After", retryAfter));
    return reply;
}

// Scheme, host and port without a trailing slash, the form used both by
// Access-Control-Allow-Origin and by the origin in the results.
QString dlOrigin(const LoopbackHttpServer& server)
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(server.port());
}

// A browser tab of the workspace: its view and the record the service keeps of it.
struct DownloadsTab {
    WebviewController view;
    QString url;
    bool loaded = false;
    std::shared_ptr<BrowserAgentPage> page = std::make_shared<BrowserAgentPage>();

    // The callbacks given to the view and to the page record hold this, so a tab has to stay at
    // one address; the fixture keeps it behind a unique_ptr.
    explicit DownloadsTab(const QString& id)
    {
        QObject::connect(&view, &WebviewController::urlChanged, &view, [this](const QString& u) { url = u; });
        // Any state other than navigationCompleted sets loaded back to false, so a new navigation
        // also makes page->loading report true again.
        QObject::connect(&view, &WebviewController::loadingStateChanged, &view,
                         [this](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        page->pageId = id;
        page->url = [this] { return url; };
        page->title = [this] { return QString(QStringLiteral("Tab ") + page->pageId); };
        page->loading = [this] { return !loaded; };
        page->foreground = [] { return true; };
        page->load = [this](QString address) { return view.loadUrl(address); };
    }

    // The steps depend on their order: the profile is named before initialize, and the texture id
    // is read after it. That id becomes nativeId, which the service sends to the bridge as the
    // "id" of each image fetch and cancel.
    Task<void> start(BrowserAgentService* service, QString owner)
    {
        view.profileName = windowsBrowserProfile(owner);
        co_await view.initialize();
        if (QWidget* widget = webviewPlugin().viewWidget(view.textureId())) {
            widget->resize(800, 600);
            widget->show();
        }
        page->nativeId = view.textureId();
        co_await service->bridge().attach(&view, owner);
        service->setShared(page->pageId, true);
        co_await service->registerPage(page);
        service->markPageReady(page->pageId, page);
    }
    // Disposal is a task, so it is run to its end here, while the view is still a live member.
    ~DownloadsTab() { runTask(view.dispose(), kDownloadsMs, 0); }

    void load(const QUrl& address)
    {
        // The page before may have left this true, which would let the wait below succeed before
        // the new document has loaded.
        loaded = false;
        const qint64 generation = page->navigationGeneration;
        runTask(view.loadUrl(address.toString()), kDownloadsMs, 0);
        // Waits for the view to finish and for the service's navigation count to move, because a
        // download compares its list with that count. A failed ASSERT leaves this helper but not
        // the test that called it.
        ASSERT_TRUE(waitUntil([&] { return loaded && page->navigationGeneration > generation; }, kDownloadsMs, 0));
    }
};

// Stands in for bringing a tab to the front; the tab reports itself as foreground at all times, so
// there is nothing to do.
Task<void> downloadsNoActivation()
{
    co_return;
}

// Runs the task and stores its value or its exception, never both. The shared pointers are taken
// by value so the places written to outlive the RunningDownload that started the task, and
// catching everything keeps a failure from leaving the detached coroutine.
template <typename T>
Task<void> downloadsKeep(Task<T> task, std::shared_ptr<std::optional<T>> value, std::shared_ptr<std::exception_ptr> error)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
}

// A call left running while the test acts on the page meanwhile.
struct RunningDownload {
    // Both stay empty while the call runs; done() turns true as soon as either is filled.
    std::shared_ptr<std::optional<Json>> value = std::make_shared<std::optional<Json>>();
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();

    explicit RunningDownload(Task<Json> task) { spawnDetached(downloadsKeep(std::move(task), value, error), "test download"); }
    bool done() const { return value->has_value() || *error; }
    // Gives text in each state, so a failed comparison prints what happened: "(running)",
    // "(succeeded)" with the result, or the exception's own text, which for the service's errors
    // is the code, a colon and the message.
    QString failure() const
    {
        if (!*error)
            return value->has_value() ? QStringLiteral("(succeeded) ") + dlText(**value) : QStringLiteral("(running)");
        try {
            std::rethrow_exception(*error);
        } catch (const BrowserAgentException& e) {
            return e.text();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
};

// Gives each test its own app root, account, service, tab and pair of servers, so cooldowns, lists
// and files do not carry over from one test to the next.
class BrowserDownloadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }

    void SetUp() override
    {
        // The appRoot member is constructed before SetUp runs, so the sandbox is reset and warmed
        // with this test's root in place.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        service = std::make_unique<BrowserAgentService>(owner);
        // The host callbacks are inert: activation ends at once, and a request to choose a page is
        // answered with no page chosen.
        host = service->bindHost([](QString) { return downloadsNoActivation(); },
                                 [](std::optional<QString>, bool, AbortSignal) { return test::noBrowserPageChosen(); });
        tab = std::make_unique<DownloadsTab>(QStringLiteral("tab"));
        runTask(tab->start(service.get(), owner), kDownloadsMs, 0);
    }

    void TearDown() override
    {
        // The tab goes first because its view was attached to the service's bridge; the sandbox is
        // reset once nothing is left that writes through it.
        tab.reset();
        service.reset();
        FileToolsSandbox::resetForTests();
    }

    // A page of the site showing these images, loaded in the tab with its resource list read.
    void show(const QString& path, const QStringList& images)
    {
        QByteArray body;
        // Escaping keeps a quote or ampersand in an address from breaking the attribute. The order
        // of the images is the order of the indices a test asks for.
        for (const QString& src : images)
            body += "<img src=\"" + src.toHtmlEscaped().toUtf8() + "\">";
        site.route(QStringLiteral("GET"), path, HttpReply::text(200, "<!doctype html><title>Gallery</title><body>" + body + "</body>", "text/html"));
        tab->load(site.url(path));
        readResources(int(images.size()));
    }

    // The resources view, as the model reads it; the images may finish loading after the page.
    // The load's document events may still be on their way: a read overtaken by one is told to
    // read the page again, as the model is.
    void readResources(int expected)
    {
        // Reads again until the list has exactly the expected size: with four images, a read that
        // finds two returns false and is repeated. If the time runs out, the addresses found are
        // printed.
        ASSERT_TRUE(waitUntil(
            [&] {
                try {
                    runTask(service->readPage(QStringLiteral("tab"), QStringLiteral("c1"), {}, BrowserPageView::resources), kDownloadsMs, 0);
                } catch (const BrowserAgentException& e) {
                    // TargetChanged means a document event overtook the read, so it is tried
                    // again; any other error ends the wait and reaches the test.
                    if (e.code() != QLatin1String("TargetChanged"))
                        throw;
                    return false;
                }
                return tab->page->resourceUrls.size() == expected;
            },
            kDownloadsMs, 0))
            << tab->page->resourceUrls.join(u' ').toStdString();
    }

    // For calls expected to return a result, including results whose status is "failed"; an
    // exception from the service passes through to the test.
    Json download(const QList<int>& indices, const QString& scope = QStringLiteral("c1"), AbortSignal signal = {})
    {
        return runTask(service->downloadResources(QStringLiteral("tab"), indices, scope, signal), kDownloadsMs, 0);
    }

    // For calls expected to throw. A call that succeeds gives "(none)", which matches no expected
    // error text.
    QString downloadFailure(const QList<int>& indices)
    {
        const auto e = failureOf<BrowserAgentException>(service->downloadResources(QStringLiteral("tab"), indices, QStringLiteral("c1"), {}), kDownloadsMs);
        return e ? e->text() : QStringLiteral("(none)");
    }

    // Cleaned the same way as in downloadBatch, so the two paths can be compared as text.
    QString userRoot() const { return QDir::cleanPath(FileToolsSandbox::userRootPath(owner)); }

    // Every file below the app's root.
    QStringList filesBelowRoot() const
    {
        // Hidden and system files are listed too, so a stray file cannot go unnoticed because of
        // its attributes. Sorting makes two listings comparable.
        QStringList out;
        QDirIterator it(appRoot.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        out.sort();
        return out;
    }

    tallisk::test::TempAppRoot appRoot;
    // A fresh account id for each test gives it a browser profile, a user folder and a cooldown
    // key of its own.
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    LoopbackHttpServer site;
    // A second server is a second origin, since its port differs from the port of site.
    LoopbackHttpServer other;
    std::unique_ptr<BrowserAgentService> service;
    BrowserHostToken host;
    // Declared last and so destroyed first, should TearDown not have released it already.
    std::unique_ptr<DownloadsTab> tab;
};

// Four images on two origins: #0 gets a 429 with a delay of 120 s, #1 shares its origin, and #2
// and #3 live on the other one. That must give two saved, two failed and the status "partial".
TEST_F(BrowserDownloadsTest, ARateLimitedOriginIsSkippedWhileTheOtherOriginIsFetched)
{
    // Each picture differs in size and colour, so a file saved under the wrong index would not
    // match its bytes.
    const QByteArray a0 = tallisk::test::pngBytes(4, 4, Qt::red), a1 = tallisk::test::pngBytes(5, 5, Qt::green);
    const QByteArray b0 = tallisk::test::pngBytes(6, 6, Qt::blue), b1 = tallisk::test::pngBytes(7, 7, Qt::yellow);
    const QString page = dlOrigin(site);
    dlServe(site, QStringLiteral("/img/a0.png"), a0, "image/png", dlStatus(429, "120"), page);
    dlServe(site, QStringLiteral("/img/a1.png"), a1, "image/png", dlImage(a1, "image/png"), page);
    dlServe(other, QStringLiteral("/img/b0.png"), b0, "image/png", dlImage(b0, "image/png"), page);
    // The path has no extension, the type carries a parameter and the bytes are really PNG, so the
    // .jpg expected below can come from nothing but the declared type.
    dlServe(other, QStringLiteral("/img/b1"), b1, "image/jpeg", dlImage(b1, "image/jpeg; charset=binary"), page);
    show(QStringLiteral("/gallery"), {site.url(QStringLiteral("/img/a0.png")).toString(), site.url(QStringLiteral("/img/a1.png")).toString(),
                                      other.url(QStringLiteral("/img/b0.png")).toString(), other.url(QStringLiteral("/img/b1")).toString()});

    const Json result = download({0, 1, 2, 3});
    EXPECT_EQ(result["status"], "partial") << result.dump();
    EXPECT_EQ(result["downloaded"], 2);
    EXPECT_EQ(result["failed"], 2);
    EXPECT_EQ(result["paused"], true);
    // The "ok" key is absent from a partial result, while the failed results below carry it as
    // false.
    EXPECT_FALSE(result.contains("ok"));
    const QString directory = dlText(result["directory"]);
    // A UUID without braces has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(userRoot()) + QStringLiteral("/browser_downloads/[0-9a-f-]{36}$"))
                    .match(directory)
                    .hasMatch())
        << directory.toStdString();

    const Json& results = result["results"];
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["status"], 429);
    EXPECT_EQ(results[0]["retryAfter"], "120");
    EXPECT_EQ(results[0]["reason"], "rateLimited");
    EXPECT_EQ(results[0]["origin"], page.toStdString());
    EXPECT_EQ(results[0]["error"], "HTTP 429: the site rate-limited this resource.");
    // The remaining delay shrinks while the batch runs, so a range is checked rather than exactly
    // 120.
    EXPECT_GT(results[0]["retryAfterSeconds"].get<int>(), 100);
    EXPECT_LE(results[0]["retryAfterSeconds"].get<int>(), 120);
    // The rest of that origin is not asked at all; the other origin is.
    EXPECT_EQ(results[1]["skipped"], true);
    EXPECT_TRUE(dlText(results[1]["error"]).startsWith(QStringLiteral("Not requested: the site rate-limited ") + page + QStringLiteral(" (HTTP 429); ")))
        << results[1].dump();
    // One request for #0 and none for #1 on this origin, against two for #2 and #3 on the other.
    EXPECT_EQ(dlAgentFetches(site), 1);
    EXPECT_EQ(dlAgentFetches(other), 2);
    EXPECT_EQ(dlText(results[2]["path"]), directory + QStringLiteral("/2.png"));
    EXPECT_EQ(results[2]["bytes"], b0.size());
    EXPECT_EQ(dlText(results[3]["path"]), directory + QStringLiteral("/3.jpg"));
    for (const auto& [name, bytes] : {std::pair{QStringLiteral("2.png"), b0}, std::pair{QStringLiteral("3.jpg"), b1}}) {
        QFile saved(directory + u'/' + name);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(saved.readAll(), bytes) << name.toStdString();
    }
    // The exact listing also shows that no partial or temporary file was left beside the two
    // images.
    EXPECT_EQ(QDir(directory).entryList(QDir::Files), QStringList({"2.png", "3.jpg"}));
    const QString summary = dlText(result["summary"]);
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Downloaded 2/4 image(s) to ") + directory + QStringLiteral("\nFailed: #0 HTTP 429: the site rate-limited this resource.; #1 Not requested")))
        << summary.toStdString();
    // The number may be 100 to 119 by the first alternative or 120 by the second, again to allow
    // for time passing.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\nPaused: ") + QRegularExpression::escape(page) +
                                   QStringLiteral(" rate-limited a request and stays on cooldown for (1[01][0-9]|120)s; other origins in this batch were still requested\\.$"))
                    .match(summary)
                    .hasMatch())
        << summary.toStdString();

    // Another conversation of the account asking only that origin sends nothing at all.
    const int before = int(site.requests().size());
    // The cooldown lookup is given the account and not the scope, so a second conversation meets
    // the same cooldown.
    const Json cooling = download({1, 0}, QStringLiteral("c2"));
    // Counts all requests and not just the agent's, so a reload of the page would be noticed as
    // well.
    EXPECT_EQ(int(site.requests().size()), before);
    EXPECT_EQ(cooling["status"], "failed") << cooling.dump();
    EXPECT_EQ(cooling["ok"], false);
    EXPECT_EQ(cooling["error"], "RateLimited");
    // The answer comes from coolingOnlyDownload, before downloadBatch has made up a batch id and a
    // directory.
    EXPECT_FALSE(cooling.contains("directory"));
    EXPECT_GT(cooling["retryAfterSeconds"].get<int>(), 0);
    EXPECT_LE(cooling["retryAfterSeconds"].get<int>(), 120);
    // Results follow the order asked for, {1, 0}, and not the order of the list.
    EXPECT_EQ(cooling["results"][0]["index"], 1);
    EXPECT_TRUE(dlText(cooling["summary"]).startsWith(
        QStringLiteral("No request was sent: every requested origin is cooling down (the site rate-limited an earlier request). Retry in ")))
        << cooling.dump();

    // Signing out forgets the cooldown with the service.
    service->dispose();
    EXPECT_EQ(service->downloadCooldown().length(), 0);
}

// Runs a table of bad answers, each fetched twice: the first result shows how the failure is
// worded, the second whether the origin was put on cooldown.
TEST_F(BrowserDownloadsTest, AnswersThatAreNoImageFailTheirItemAndOnlyDenialsAndRateLimitsCool)
{
    const QByteArray png = tallisk::test::pngBytes(3, 3, Qt::black);
    // One byte more than 10,000,000, and sent chunked so that no length is announced up front.
    HttpReply huge = dlImage(QByteArray(10000001, 'x'), "image/png");
    huge.chunked = true;
    HttpReply uncorsed = dlImage(png, "image/png");
    const struct {
        const char* name;
        HttpReply reply;
        bool withCors;
        const char* error; // the item's error, or its start when it ends with "…"
        const char* code;  // of the whole result
        bool cools;
    } cases[] = {
        {"denied", dlStatus(403, "9999"), true, "HTTP 403: the site denied this resource (a denial, not a rate limit).", "DownloadDenied", true},
        {"rate limited without a delay", dlStatus(429), true, "HTTP 429: the site rate-limited this resource.", "RateLimited", true},
        {"a page, not an image", HttpReply::text(200, "<p>login</p>", "text/html"), true, "HTTP 200, type \"text/html\"", "DownloadFailed", false},
        {"missing", dlStatus(404), true, "HTTP 404, type \"text/plain\"", "DownloadFailed", false},
        {"beyond the size limit", huge, true, "…10 MB", "DownloadFailed", false},
        {"unreadable across origins", uncorsed, false,
         "The browser could not fetch this resource (possible CORS, CSP, or network error). The HTTP status is unavailable; this does not establish a "
         "website denial or rate limit.",
         "DownloadFailed", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has an image origin of its own, so one case's cooldown cannot reach the next.
        LoopbackHttpServer images;
        const QString path = QStringLiteral("/img.png");
        if (c.withCors) {
            dlServe(images, path, png, "image/png", c.reply, dlOrigin(site));
        } else {
            // An img element may show a cross-origin picture without any CORS headers, so the page
            // still lists it; what fails is the agent's attempt to read the bytes.
            images.route(QStringLiteral("GET"), path, HttpReply::text(200, png, "image/png"));
            images.route(QStringLiteral("GET"), path, dlAgentFetch, [reply = c.reply](const RecordedRequest&) { return reply; });
        }
        // The growing number gives each case a page address of its own, from /case1 to /case6.
        show(QStringLiteral("/case%1").arg(++n), {images.url(path).toString()});

        const Json result = download({0});
        const Json& entry = result["results"][0];
        const QString error = dlText(entry["error"]);
        const QString expected = QString::fromUtf8(c.error);
        // An expected text that begins with the ellipsis is searched for without it anywhere in
        // the error, so "…10 MB" accepts an error that mentions 10 MB. The others must match in
        // full.
        if (expected.startsWith(u'…'))
            EXPECT_TRUE(error.contains(expected.mid(1))) << result.dump();
        else
            EXPECT_EQ(error, expected) << result.dump();
        EXPECT_EQ(result["status"], "failed");
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["error"], c.code);
        EXPECT_EQ(result["message"], result["summary"]);
        // Rebuilds the line from the entry's own fields. A 403 with 30 s left reads "- index 0
        // HTTP 403 (cooldown 30s): " and then the error; a part whose field is absent is dropped.
        EXPECT_EQ(dlText(result["details"]), QStringLiteral("- index 0") + (entry.contains("status") ? QStringLiteral(" HTTP ") + dlText(entry["status"]) : QString()) +
                                               (entry.contains("retryAfterSeconds") ? QStringLiteral(" (cooldown %1s)").arg(dlText(entry["retryAfterSeconds"])) : QString()) +
                                               QStringLiteral(": ") + error);
        // The default covers results without the key, which count as not paused.
        EXPECT_EQ(result.value("paused", false), c.cools);
        // A directory that does not exist lists as empty too, so this holds whether or not the
        // batch created it.
        EXPECT_TRUE(QDir(dlText(result["directory"])).entryList(QDir::Files).isEmpty());
        if (c.cools) {
            // A denial cools for 30 s whatever Retry-After says, as does a 429 without one.
            EXPECT_GT(entry["retryAfterSeconds"].get<int>(), 25);
            EXPECT_LE(entry["retryAfterSeconds"].get<int>(), 30);
            const QString wording = QLatin1String(c.code) == QLatin1String("DownloadDenied") ? QStringLiteral("denied") : QStringLiteral("rate-limited");
            EXPECT_TRUE(dlText(result["summary"]).contains(QStringLiteral("\nPaused: ") + dlOrigin(images) + u' ' + wording + QStringLiteral(" a request")))
                << result.dump();
        }
        // Asked again: a cooling origin is not sent the request, any other is.
        const int fetched = dlAgentFetches(images);
        const Json again = download({0});
        EXPECT_EQ(dlAgentFetches(images), c.cools ? fetched : fetched + 1) << again.dump();
        EXPECT_EQ(again["error"], c.code);
        // A cooling origin is answered before a batch starts and names no directory; the others
        // run a new batch that does.
        EXPECT_EQ(again.contains("directory"), !c.cools);
    }
    // Two of the six cases cool, the 403 and the 429, each under its own origin.
    EXPECT_EQ(service->downloadCooldown().length(), 2);
}

// Walks through the checks made before any fetch: a list must exist and belong to the current
// document, the indices must fit it, and the page must be known and shared.
TEST_F(BrowserDownloadsTest, BadIndicesAndStaleListsFailBeforeAnythingIsFetched)
{
    const QByteArray png = tallisk::test::pngBytes(3, 3, Qt::black);
    QStringList images;
    for (int i = 0; i < 4; ++i) {
        const QString path = QStringLiteral("/img/%1.png").arg(i);
        dlServe(site, path, png, "image/png", dlImage(png, "image/png"), dlOrigin(site));
        images << site.url(path).toString();
    }
    site.route(QStringLiteral("GET"), QStringLiteral("/plain"), HttpReply::text(200, "<!doctype html><title>Plain</title><p>text</p>", "text/html"));

    // No list read for this document yet.
    tab->load(site.url(QStringLiteral("/plain")));
    EXPECT_EQ(downloadFailure({0}), QStringLiteral("NoResources: Read browser_snapshot view=resources again before downloading."));

    show(QStringLiteral("/gallery"), images);
    QList<int> eightyOne;
    // 81 entries, one past the limit, each of them within the range of the four images though
    // necessarily repeated.
    for (int i = 0; i < 81; ++i)
        eightyOne << i % 4;
    // In turn: nothing asked, a duplicate, one past the last index 3, a negative index, two good
    // indices spoiled by a bad one, and too many. One bad index refuses the whole request.
    const QList<int> refused[] = {{}, {2, 2}, {4}, {-1}, {0, 1, 4}, eightyOne};
    for (const QList<int>& indices : refused)
        EXPECT_EQ(downloadFailure(indices), QString::fromUtf8("InvalidInput: Provide 1–80 unique current resource indices.")) << indices.size();
    EXPECT_EQ(dlAgentFetches(site), 0);

    // The list belongs to the document it was read from.
    tab->load(site.url(QStringLiteral("/plain")));
    // The plain page has bound no list of its own, and the gallery's carries an older navigation
    // generation, so index 0 is not looked up in it.
    EXPECT_EQ(downloadFailure({0}), QStringLiteral("NoResources: Read browser_snapshot view=resources again before downloading."));
    EXPECT_EQ(dlAgentFetches(site), 0);
    EXPECT_EQ(failureOf<BrowserAgentException>(service->downloadResources(QStringLiteral("nowhere"), {0}, QStringLiteral("c1"), {}), kDownloadsMs).value().code(),
              QStringLiteral("PageNotFound"));
    service->setShared(QStringLiteral("tab"), false);
    EXPECT_EQ(failureOf<BrowserAgentException>(service->downloadResources(QStringLiteral("tab"), {0}, QStringLiteral("c1"), {}), kDownloadsMs).value().code(),
              QStringLiteral("NotShared"));
}

// Holds a fetch open in the middle of its body and ends it in five ways, checking the error the
// caller sees and, while the page stays open, that the connection is dropped too.
TEST_F(BrowserDownloadsTest, AFetchThatHangsMidBodyEndsWithTheListThePageOrTheCall)
{
    const QByteArray png = tallisk::test::pngBytes(3, 3, Qt::black);
    const QString path = QStringLiteral("/slow.png");
    HttpReply hanging = dlImage({}, "image/png");
    // The header promises the full size but the server sends 20 bytes and holds the rest at a gate
    // that the test never opens, so the fetch can neither finish nor fail by itself.
    hanging.headers.append(std::pair<QByteArray, QByteArray>("Content-Length", QByteArray::number(png.size())));
    hanging.pieces = {png.left(20), tallisk::test::BodyPiece(png.mid(20), 0, QStringLiteral("never"))};
    dlServe(other, path, png, "image/png", hanging, dlOrigin(site));

    const struct {
        const char* name;
        // What is done to the page or the call while the fetch hangs; most cases have no use for
        // the signal.
        std::function<void(AbortSignal&)> stop;
        const char* failure;
        bool pageStaysOpen;
    } cases[] = {
        {"the resources view read again",
         [this](AbortSignal&) { runTask(service->readPage(QStringLiteral("tab"), QStringLiteral("c1"), {}, BrowserPageView::resources), kDownloadsMs, 0); },
         "Interrupted: The page's resources changed during the download. Read the current resource list before downloading.", true},
        {"the call aborted", [](AbortSignal& signal) { signal.abort(); }, "Interrupted: The browser operation was interrupted by the user.", true},
        {"a navigation", [this](AbortSignal&) { tab->load(site.url(QStringLiteral("/gallery"))); },
         "Interrupted: The page's resources changed during the download. Read the current resource list before downloading.", true},
        {"the page unshared", [this](AbortSignal&) { service->setShared(QStringLiteral("tab"), false); }, "NotShared: Browser sharing was revoked.", true},
        {"the page closed", [this](AbortSignal&) { service->unregisterPage(QStringLiteral("tab"), tab->page); }, "PageClosed: The browser page was closed.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the sharing that the unsharing case took away. Closing the page comes last in
        // the table because the page is not registered again afterwards.
        service->setShared(QStringLiteral("tab"), true);
        show(QStringLiteral("/gallery"), {other.url(path).toString()});
        // The other server's log runs on through the cases, so a new fetch shows as a count above
        // this one.
        const int before = dlAgentFetches(other);
        AbortSignal signal;
        RunningDownload running(service->downloadResources(QStringLiteral("tab"), {0}, QStringLiteral("c1"), signal));
        // Acts once the new request has arrived and the server is holding its body back; stopping
        // sooner would not test a fetch in progress.
        ASSERT_TRUE(waitUntil([&] { return dlAgentFetches(other) > before && other.waitingAt(QStringLiteral("never")) > 0; }, kDownloadsMs, 0));
        EXPECT_FALSE(running.done());
        // The loop leaves the connection of the latest agent fetch, which is the one this case
        // started.
        int connection = -1;
        for (const RecordedRequest& r : other.requests())
            if (dlAgentFetch(r))
                connection = r.connection;
        // Copies of a signal share one state, so aborting this copy reaches the signal the service
        // was given.
        AbortSignal stopSignal = signal;
        c.stop(stopSignal);
        ASSERT_TRUE(waitUntil([&] { return running.done(); }, kDownloadsMs, 0));
        // An interruption is worded as the user's when the caller's own signal is aborted;
        // otherwise fetchResource replaces it with the message about changed resources. Unsharing
        // and closing keep their own errors.
        EXPECT_EQ(running.failure(), QString::fromUtf8(c.failure));
        // The page's own fetch is aborted too, not left to run on.
        if (c.pageStaysOpen)
            EXPECT_TRUE(waitUntil([&] { return !other.connectionOpen(connection); }, kDownloadsMs, 0));
    }
}

TEST_F(BrowserDownloadsTest, FileNamesComeFromTheIndexWhateverTheUrlOrTypeSays)
{
    const QByteArray png = tallisk::test::pngBytes(3, 3, Qt::black);
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" height=\"4\"/></svg>";
    const struct {
        const char* path;
        QByteArray bytes;
        QByteArray type;
        const char* file;
    } cases[] = {
        {"/img/..%2F..%2F..%2Fescape.png", png, "image/png", "0.png"},
        {"/img/..%5C..%5Cwin.png", png, "image/png", "1.png"},
        {"/img/..%2F..%2Fdots.svg", svg, "image/svg+xml", "2.svg"},
        {"/img/line%0Abreak%0D.gif", png, "image/gif", "3.gif"},
        {"/img/CON", png, "image/webp", "4.webp"},
        {"/img/%E2%80%AEgnp.exe", png, "image/x-icon", "5.bin"},
        {"/img/a.avif", png, "IMAGE/AVIF", "6.avif"},
        {"/img/~", png, "image/jpeg", "7.jpg"},
        {"/img/long-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png",
         png, "image/png", "8.png"},
    };
    QStringList images;
    QList<int> indices;
    for (const auto& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        // A file name the server suggests counts for nothing either.
        HttpReply fetched = dlImage(c.bytes, c.type);
        fetched.headers.append(std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"../../../suggested.png\""));
        dlServe(site, path, c.bytes, c.type, fetched, dlOrigin(site));
        // Joined as text, without the trailing slash of the site's address, so the percent escapes
        // stay exactly as the table spells them.
        images << site.url(QStringLiteral("/")).toString().chopped(1) + path;
        indices << int(indices.size());
    }
    show(QStringLiteral("/odd"), images);
    // Every image was asked by the URL the page itself shows.
    ASSERT_EQ(tab->page->resourceUrls, images);

    // Taken after the page has loaded, so files written up to then are not counted as part of the
    // download.
    const QStringList before = filesBelowRoot();
    const Json result = download(indices);
    EXPECT_EQ(result["status"], "completed") << result.dump();
    const QString directory = dlText(result["directory"]);
    QStringList expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(dlText(result["results"][i]["path"]), QString(directory + u'/' + QLatin1String(cases[i].file))) << cases[i].path;
        expected << directory + u'/' + QLatin1String(cases[i].file);
    }
    expected.sort();
    // Nothing lands anywhere else below the app's root.
    QStringList added = filesBelowRoot();
    // What remains after removing the earlier files must be exactly the nine images; both lists
    // are sorted, so they compare directly.
    added.removeIf([&](const QString& f) { return before.contains(f); });
    EXPECT_EQ(added, expected);
}

} // namespace
