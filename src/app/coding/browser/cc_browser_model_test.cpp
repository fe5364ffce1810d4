/*
 * Drives real browser tab models against pages from a loopback server and checks the address,
 * title, history, errors, zoom, device and find results they report. The fixture sets up the
 * routes, makeModel builds a model and waits until it is ready, and loadAndWait brings it to a
 * page. Results are read from several sides: the model's state, the calls logged by the recording
 * host, scripts run in the page and the headers the server received. Waiting takes two forms:
 * runTask finishes a started task, while waitUntil watches for engine state that may arrive after
 * that task has ended.
 */
#include "app/coding/browser/cc_browser_model.h"

#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/interface_language.h"
#include "utils/async/shared_task.h"
#include "utils/failures.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Chromium starts its processes on the first page; a loaded CI machine may take a while.
constexpr int kModelPageMs = 60000;

// Title and body go into the markup unescaped, which is what lets the /late route carry a script
// element in its body. Text with angle brackets would be parsed as HTML.
HttpReply page(const QByteArray& title, const QByteArray& body = {})
{
    return HttpReply::text(200, "<!doctype html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>",
                           "text/html");
}

// The agent of the newest request for the page itself, not for the icon the engine asks for.
QByteArray lastAgentOf(const tallisk::test::LoopbackHttpServer& server)
{
    QByteArray agent;
    const auto requests = server.requests();
    // There is no break on a match, so a later request overwrites an earlier one and the newest
    // agent wins. With no /agent request yet the result stays empty, and callers poll it through
    // waitUntil.
    for (const auto& r : requests)
        if (r.path == QLatin1String("/agent"))
            agent = r.header("User-Agent");
    return agent;
}

// Shared setup for the tests below. The host records the calls made to the view, the server
// answers the routes, and models keeps what makeModel built alive until TearDown.
class CcBrowserModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }

    void SetUp() override
    {
        // The host is in place before a test can call makeModel, so the calls of a model's view
        // are in its log from the start.
        host = std::make_unique<tallisk::test::RecordingWebviewHost>();
        server.route(QStringLiteral("GET"), QStringLiteral("/a"), page("A", "first"));
        server.route(QStringLiteral("GET"), QStringLiteral("/b"), page("B", "second"));
        server.route(QStringLiteral("GET"), QStringLiteral("/find"), page("F", "ababab aaa Ab"));
        server.route(QStringLiteral("GET"), QStringLiteral("/late"),
                     page("Early", "<script>setTimeout(function () { document.title = 'Later'; }, 200);</script>"));
        // This route answers through a function instead of a fixed page, because its body repeats
        // the agent header of the very request it serves.
        server.route(QStringLiteral("GET"), QStringLiteral("/agent"),
                     [](const tallisk::test::RecordedRequest& r) { return page("UA", r.header("User-Agent")); });
    }

    void TearDown() override
    {
        // Models go first, while the host and the server still exist. With the host reset first, a
        // model being destroyed would outlive the host its view runs on.
        models.clear();
        host.reset();
    }

    // Both callbacks may be left empty, which gives a model with no session check and no step
    // before navigation. The returned reference stays valid when a test builds further models: the
    // vector holds unique_ptrs, so growing it moves the pointers and not the models.
    CcBrowserModel& makeModel(CcBrowserModel::IsCurrentSession current = {}, CcBrowserModel::BeforeNavigate before = {})
    {
        models.push_back(std::make_unique<CcBrowserModel>(std::move(before), CcBrowserModel::ReadAccessRoot{}, QString(),
                                                          std::move(current), QStringLiteral("tests")));
        CcBrowserModel& model = *models.back();
        // Returning before ready() has finished would let a test use the controller or read
        // defaultUserAgent too early.
        runTask(awaitShared(model.ready()), kModelPageMs, 0);
        return model;
    }

    QString url(const char* path) const { return server.url(QLatin1String(path)).toString(); }

    // Loads and waits until the page has finished.
    void loadAndWait(CcBrowserModel& model, const QString& target, const QString& title)
    {
        // The end of this task is not taken as the end of the load, so the wait that follows looks
        // at the title and the loading flag together.
        runTask(model.loadURL(target), kModelPageMs, 0);
        // Pass a title that differs from the page now on show, or the condition may already hold
        // for the old page. A failed ASSERT leaves just this helper, and the calling test runs on
        // with its own checks.
        ASSERT_TRUE(waitUntil([&] { return model.title() == title && !model.isLoading(); }, kModelPageMs, 0))
            << model.title().toStdString() << " " << model.url().toStdString();
    }

    // Asks the document itself instead of model.title(), so a script that changed the page is seen
    // even if the model has not heard of it. A result that is not a string becomes an empty
    // QString, and the caller's comparison then fails without a JSON exception.
    QString pageTitle(CcBrowserModel& model)
    {
        const Json value = runTask(model.controller().runJavaScriptReturningResult(QStringLiteral("document.title")), kModelPageMs, 0);
        return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    }

    std::unique_ptr<tallisk::test::RecordingWebviewHost> host;
    tallisk::test::LoopbackHttpServer server;
    std::vector<std::unique_ptr<CcBrowserModel>> models;
};

// Visits /a and then /b, steps back and forward, and checks the history flags at both ends of the
// list.
TEST_F(CcBrowserModelTest, LoadsPagesAndWalksHistory)
{
    CcBrowserModel& model = makeModel();
    QStringList navigated;
    QObject::connect(&model, &CcBrowserModel::didNavigate, [&](const QString& u) { navigated << u; });
    loadAndWait(model, url("/a"), QStringLiteral("A"));
    // The first page has nothing before it, so whatever the view showed while starting must not
    // count as a step back.
    EXPECT_FALSE(model.canGoBack());
    loadAndWait(model, url("/b"), QStringLiteral("B"));
    EXPECT_TRUE(model.canGoBack());
    EXPECT_FALSE(model.canGoForward());

    runTask(model.goBack(), kModelPageMs, 0);
    // Title and history flags can change at different moments, so the wait asks for both before
    // the address is compared.
    ASSERT_TRUE(waitUntil([&] { return model.title() == QLatin1String("A") && model.canGoForward(); }, kModelPageMs, 0));
    EXPECT_EQ(model.url(), url("/a"));
    runTask(model.goForward(), kModelPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return model.title() == QLatin1String("B") && !model.canGoForward(); }, kModelPageMs, 0));
    EXPECT_EQ(model.url(), url("/b"));
    EXPECT_TRUE(navigated.contains(url("/a")));
    EXPECT_FALSE(model.error().has_value());

    // Without history the step does nothing.
    const int loads = int(host->calls({QStringLiteral("goForward")}).size());
    // The model is already at its newest entry. The host's count of goForward calls must stay as
    // it was, which shows that the model gave up before asking the view.
    runTask(model.goForward(), kModelPageMs, 0);
    EXPECT_EQ(host->calls({QStringLiteral("goForward")}).size(), loads);
}

// A title the page sets after it loaded reaches the model, and from it the tab.
TEST_F(CcBrowserModelTest, ATitleSetAfterLoadIsTaken)
{
    CcBrowserModel& model = makeModel();
    // The script in /late replaces the title 200 ms after it runs, so the model has to pass
    // through "Early" first and pick up "Later" without a new load.
    loadAndWait(model, url("/late"), QStringLiteral("Early"));
    EXPECT_TRUE(waitUntil([&] { return model.title() == QLatin1String("Later"); }, kModelPageMs, 0)) << model.title().toStdString();
}

// Builds a folder "site" with a page and a text file, plus a second text file one level above it.
// The page may read the first file but not the second.
TEST_F(CcBrowserModelTest, LoadsLocalFilesReadingOnlyUnderTheirRoot)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("site"));
    QDir().mkpath(root);
    {
        // The braces around these files matter: the QFile destructors flush and close them, so the
        // contents are on disk before the page is loaded.
        QFile inside(root + QStringLiteral("/inside.txt"));
        ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
        inside.write("in");
        QFile outside(dir.filePath(QStringLiteral("outside.txt")));
        ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
        outside.write("out");
        QFile html(root + QStringLiteral("/page.html"));
        ASSERT_TRUE(html.open(QIODevice::WriteOnly));
        html.write("<!doctype html><title>page</title>");
    }
    CcBrowserModel& model = makeModel();
    const QString page = QUrl::fromLocalFile(root + QStringLiteral("/page.html")).toString();
    loadAndWait(model, page, QStringLiteral("page"));
    // A file page runs no script of its own; a script run in it tries both files.
    EXPECT_EQ(runTask(model.controller().runJavaScriptReturningResult(QStringLiteral(
                          "(function () { function read(u) { try { var x = new XMLHttpRequest(); x.open('GET', u, false); x.send(); return x.responseText || '-'; }"
                          " catch (e) { return '-'; } } return read('inside.txt') + ',' + read('../outside.txt'); })()")),
                      kModelPageMs, 0),
              Json("in,-"));
    // Exactly two calls are expected, with the root set before the page is loaded. No read root
    // was given to the model, yet the recorded one begins with the folder that holds page.html.
    const QStringList calls = host->calls({QStringLiteral("setFileRoot"), QStringLiteral("loadUrl")});
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls[0].startsWith(QStringLiteral("setFileRoot \"") + root)) << calls[0].toStdString();
    EXPECT_TRUE(calls[1].startsWith(QStringLiteral("loadUrl \"file://"))) << calls[1].toStdString();

    const QString missing = QUrl::fromLocalFile(root + QStringLiteral("/missing.html")).toString();
    // A missing file needs no waitUntil: the error is expected to be there as soon as the task
    // ends, carrying the address that was asked for.
    runTask(model.loadURL(missing), kModelPageMs, 0);
    ASSERT_TRUE(model.error().has_value());
    EXPECT_EQ(*model.error(), (BrowserLoadError{missing, -6, QStringLiteral("File not found"), true}));
}

// Takes one model through addresses that cannot be loaded, then a good page, then two models whose
// step before navigation throws.
TEST_F(CcBrowserModelTest, FailuresBecomeTheTabsError)
{
    // The server is destroyed at the end of the inner block and its port is kept. Nothing of this
    // test listens there afterwards, so a connection to it should be refused.
    quint16 closedPort = 0;
    {
        tallisk::test::LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    struct Case {
        QString input;
        int code;
        QString description;
    };
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort);
    // The first address has an IPv6 bracket that is never closed, so it fails as a URL with -300.
    // The second parses well and fails at the connection, with code 12.
    const Case cases[] = {
        {QStringLiteral("http://[::1"), -300, QStringLiteral("Invalid URL")},
        {refused, 12, QStringLiteral("cannotConnect")},
    };
    CcBrowserModel& model = makeModel();
    // One model takes both cases in turn, so the second also shows that a new failure replaces the
    // old one: a leftover -300 would not match the expected 12.
    for (const Case& c : cases) {
        runTask(model.loadURL(c.input), kModelPageMs, 0);
        ASSERT_TRUE(waitUntil([&] { return model.error().has_value(); }, kModelPageMs, 0)) << c.input.toStdString();
        EXPECT_EQ(model.error()->code, c.code) << c.input.toStdString();
        EXPECT_EQ(model.error()->description, c.description) << c.input.toStdString();
        EXPECT_FALSE(model.isLoading());
    }
    // The engine's own error page does not take the error away.
    EXPECT_FALSE(waitUntil([&] { return !model.error().has_value(); }, 1500, 0));
    // The failed address stays with the error during those 1.5 seconds, so the tab still knows
    // what it tried to open.
    EXPECT_EQ(model.error()->url, refused);

    // Once a page loads the error view goes; a reload of a failed page retries its address.
    loadAndWait(model, url("/a"), QStringLiteral("A"));
    EXPECT_FALSE(model.error().has_value());

    // A failing step before navigation is shown with its text.
    CcBrowserModel& refusing = makeModel({}, []() -> Task<void> {
        throw StateError(QStringLiteral("This tab belongs to a previous account. Close and reopen it before browsing."));
        // Never reached, but it makes the lambda a coroutine. Without it the lambda would be a
        // plain function that throws at the call, instead of a task that fails when awaited.
        co_return;
    });
    runTask(refusing.loadURL(url("/a")), kModelPageMs, 0);
    ASSERT_TRUE(refusing.error().has_value());
    // An exception from the step before navigation does not escape loadURL. It ends as the tab's
    // error with code -2 and the exception's text as description.
    EXPECT_EQ(refusing.error()->code, -2);
    EXPECT_EQ(refusing.error()->description, QStringLiteral("This tab belongs to a previous account. Close and reopen it before browsing."));

    // In Chinese the error page says what went wrong in Chinese, the English reason its detail.
    const auto chinese = test::chineseUntilDone();
    CcBrowserModel& uncatalogued = makeModel({}, []() -> Task<void> {
        throw StateError(QStringLiteral("Made-up reason."));
        co_return;
    });
    runTask(uncatalogued.loadURL(url("/a")), kModelPageMs, 0);
    ASSERT_TRUE(uncatalogued.error().has_value());
    EXPECT_EQ(uncatalogued.error()->description, QStringLiteral("无法完成此操作（Made-up reason.）"));
}

// Leaves a good page for a refused address and goes back. The error belongs to the failed address
// and must not stay over the page that is shown again.
TEST_F(CcBrowserModelTest, ErrorClearsWhenTheTabGoesBackToAPage)
{
    quint16 closedPort = 0;
    {
        tallisk::test::LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    CcBrowserModel& model = makeModel();
    loadAndWait(model, url("/a"), QStringLiteral("A"));
    runTask(model.loadURL(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)), kModelPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return model.error().has_value() && !model.isLoading(); }, kModelPageMs, 0));
    // Going back works only once the failed address has its own history entry, and that may come
    // later than the error, so it gets its own wait.
    ASSERT_TRUE(waitUntil([&] { return model.canGoBack(); }, kModelPageMs, 0));
    runTask(model.goBack(), kModelPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return model.url() == url("/a") && !model.isLoading(); }, kModelPageMs, 0));
    EXPECT_FALSE(model.error().has_value());
}

// Starts a load that hangs, replaces it with another, and checks that giving up the first one is
// not shown as a failure.
TEST_F(CcBrowserModelTest, AReplacedNavigationIsNoError)
{
    tallisk::test::HttpReply slow = page("slow");
    // The gate holds back the reply's headers until release() is called, so the navigation stays
    // unfinished for as long as the test needs.
    slow.headerGate = QStringLiteral("slow");
    server.route(QStringLiteral("GET"), QStringLiteral("/slow"), slow);
    CcBrowserModel& model = makeModel();
    runTask(model.loadURL(url("/slow")), kModelPageMs, 0);
    // Waits until the request is held at the server. Without this, /b could replace a navigation
    // that had not yet been sent, and the case under test would not occur.
    ASSERT_TRUE(waitUntil([&] { return server.waitingAt(QStringLiteral("slow")) == 1; }, kModelPageMs, 0));
    loadAndWait(model, url("/b"), QStringLiteral("B"));
    server.release(QStringLiteral("slow"));
    // An error could still arrive after the held reply is let go, so the model is watched for 1.5
    // seconds. The streamed text is evaluated only when the check fails, which is when an error
    // exists to read.
    EXPECT_FALSE(waitUntil([&] { return model.error().has_value(); }, 1500, 0)) << model.error()->description.toStdString();
    EXPECT_EQ(model.url(), url("/b"));

    // A view that reports the replaced load as cancelled shows no error either; a real failure
    // reaches the tab with the address being loaded.
    WebviewViewChannel* channel = host->viewChannel(model.controller().webview().textureId());
    ASSERT_NE(channel, nullptr);
    // These events are put straight into the view's channel, without the engine. The checks follow
    // with no wait, so the model has to handle an event while it is being emitted. Value 14 is
    // passed over, while 13 becomes an error.
    Q_EMIT channel->event(Json::parse(R"({"type":"onLoadError","value":14})"));
    EXPECT_FALSE(model.error().has_value());
    Q_EMIT channel->event(Json::parse(R"({"type":"onLoadError","value":13})"));
    ASSERT_TRUE(model.error().has_value());
    EXPECT_EQ(*model.error(), (BrowserLoadError{url("/b"), 13, QStringLiteral("hostNameNotResolved")}));
}

// Feeds several spellings of a script address to loadURL from page A. Had one of them run, the
// document's title would read "pwned".
TEST_F(CcBrowserModelTest, ScriptAddressesNeverRunInThePage)
{
    CcBrowserModel& model = makeModel();
    loadAndWait(model, url("/a"), QStringLiteral("A"));
    // URL parsers drop leading blanks and control characters, remove tabs inside the address and
    // ignore the case of the scheme, so these spellings can all mean the same scheme. In the last
    // one the escape ends after 01, because j is not a hex digit.
    const QString inputs[] = {
        QStringLiteral("javascript:document.title='pwned'"),
        QStringLiteral("  JavaScript:document.title='pwned';void 0"),
        QStringLiteral("javascript:void(document.title='pwned')"),
        QStringLiteral("java\tscript:document.title='pwned'"),
        QStringLiteral("\x01javascript:document.title='pwned'"),
    };
    for (const QString& input : inputs) {
        runTask(model.loadURL(input), kModelPageMs, 0);
        EXPECT_EQ(pageTitle(model), QStringLiteral("A")) << input.toStdString();
    }
    // An unchanged title could also mean that the script was passed on and failed. The log rules
    // that out: no recorded loadUrl contains "script".
    EXPECT_TRUE(host->calls({QStringLiteral("loadUrl")}).filter(QStringLiteral("script")).isEmpty());
}

// Ends the session under a tab that has history. The next action must close the tab for good and
// leave an error that names the page it was on.
TEST_F(CcBrowserModelTest, AnEndedSessionRefusesToBrowse)
{
    bool current = true;
    // The lambda reads the local flag by reference, so setting it to false further down ends the
    // session for a model that is already running.
    CcBrowserModel& model = makeModel([&] { return current; });
    loadAndWait(model, url("/a"), QStringLiteral("A"));
    loadAndWait(model, url("/b"), QStringLiteral("B"));
    ASSERT_TRUE(model.canGoBack());

    current = false;
    runTask(model.reload(), kModelPageMs, 0);
    EXPECT_TRUE(model.sessionClosed());
    ASSERT_TRUE(model.error().has_value());
    // The error carries /b, the page on show when the reload was refused. The history flag, true a
    // moment ago, is false as well.
    EXPECT_EQ(*model.error(), (BrowserLoadError{url("/b"), -2,
                                               QStringLiteral("This tab belongs to a previous session. Close and reopen it before browsing."), true}));
    EXPECT_FALSE(model.canGoBack());
    EXPECT_TRUE(model.controller().isClosed());

    // Counted after the refusal, so later calls are measured alone. Through the model they end
    // quietly and leave both the count and the address /b unchanged, while the closed controller
    // itself throws StateError.
    const int loads = int(host->calls({QStringLiteral("loadUrl"), QStringLiteral("goBack"), QStringLiteral("reload")}).size());
    runTask(model.loadURL(url("/a")), kModelPageMs, 0);
    runTask(model.goBack(), kModelPageMs, 0);
    runTask(model.zoomIn(), kModelPageMs, 0);
    EXPECT_EQ(model.url(), url("/b"));
    EXPECT_EQ(host->calls({QStringLiteral("loadUrl"), QStringLiteral("goBack"), QStringLiteral("reload")}).size(), loads);
    EXPECT_THROW(runTask(model.controller().reload(), kModelPageMs, 0), StateError);
}

TEST_F(CcBrowserModelTest, ZoomAndEmulationReachThePage)
{
    CcBrowserModel& model = makeModel();
    loadAndWait(model, url("/agent"), QStringLiteral("UA"));
    ASSERT_TRUE(model.defaultUserAgent().has_value());
    // Clearing the log drops calls made while loading, so the list compared below holds just this
    // test's zoom calls.
    host->log.clear();
    runTask(model.zoomIn(), kModelPageMs, 0);
    runTask(model.zoomIn(), kModelPageMs, 0);
    // The factor sent to the view is the zoom step times the emulation scale: 1.25 * 0.5 = 0.625.
    // The next call differs from 0.5 by far less than one step would, and adds no entry, so four
    // calls leave three in the log.
    runTask(model.setEmulationScale(0.5), kModelPageMs, 0);
    runTask(model.setEmulationScale(0.5000000001), kModelPageMs, 0);
    EXPECT_EQ(host->calls({QStringLiteral("setZoomFactor")}),
              (QStringList{QStringLiteral("setZoomFactor 1.1"), QStringLiteral("setZoomFactor 1.25"), QStringLiteral("setZoomFactor 0.625")}));
    // Twenty more steps are more than the table has left. The index stops at 16 and does not run
    // past the end.
    for (int i = 0; i < 20; ++i)
        runTask(model.zoomIn(), kModelPageMs, 0);
    EXPECT_EQ(model.zoomIndex(), 16);

    const QString phone = QStringLiteral("Mozilla/5.0 (Linux; Android 14; Pixel 8) Test");
    int finished = 0;
    // Connected after the first load, so the count starts at zero and a positive value can only
    // come from the navigation that the new device causes.
    QObject::connect(&model, &CcBrowserModel::didNavigate, [&] { ++finished; });
    runTask(model.setDevice(BrowserDeviceProfile{412, 915, phone}), kModelPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return finished > 0 && !model.isLoading(); }, kModelPageMs, 0));
    // The agent is checked twice, once in the header the server received and once as scripts see
    // it through navigator.userAgent. Setting one without the other would fail here.
    ASSERT_TRUE(waitUntil([&] { return lastAgentOf(server) == phone.toUtf8(); }, kModelPageMs, 0));
    const Json seen = runTask(model.controller().runJavaScriptReturningResult(QStringLiteral("navigator.userAgent")), kModelPageMs, 0);
    EXPECT_EQ(seen, Json(phone.toStdString()));

    // Only the size changes: no new agent, no reload.
    const int requests = int(server.requests().size());
    runTask(model.setDevice(BrowserDeviceProfile{400, 915, phone}), kModelPageMs, 0);
    EXPECT_EQ(model.device()->width, 400);
    // An empty profile removes the phone's agent. The page is requested again with the default
    // one, which is why the request count must have grown by the end.
    runTask(model.setDevice(BrowserDeviceProfile{}), kModelPageMs, 0);
    ASSERT_TRUE(waitUntil([&] { return lastAgentOf(server) == model.defaultUserAgent()->toUtf8(); }, kModelPageMs, 0));
    EXPECT_GT(int(server.requests().size()), requests);
}

// Runs one list of searches on a single model, so a row may depend on the one before it. Repeating
// the same search moves on, while a changed text or case setting starts anew.
TEST_F(CcBrowserModelTest, FindsInPage)
{
    CcBrowserModel& model = makeModel();
    loadAndWait(model, url("/find"), QStringLiteral("F"));
    struct Step {
        const char* text;
        bool forward, matchCase, recompute;
        BrowserFindResult expected;
    };
    // Expected values are the number of matches, then the active one. "ababab aaa Ab" holds "ab"
    // three times plus "Ab", so 4 without case and 3 with it. "aaa" counts "aa" once, since
    // matches do not overlap. Searching backward starts at the last match, hence 4 of 4, and no
    // match gives 0 and 0.
    const Step steps[] = {
        {"ab", true, false, false, {4, 1}},
        {"ab", true, false, false, {4, 2}},
        {"ab", true, true, false, {3, 1}}, // matchCase changed: counted anew
        {"aa", false, false, false, {1, 1}},
        {"ab", false, false, false, {4, 4}},
        {"zz", true, false, false, {0, 0}},
    };
    std::optional<BrowserFindResult> last;
    QObject::connect(&model, &CcBrowserModel::didFindInPage, [&](const BrowserFindResult& r) { last = r; });
    for (const Step& s : steps) {
        // Cleared before each search, so a step that reports nothing fails at the ASSERT instead
        // of passing on the previous result.
        last.reset();
        runTask(model.findInPage(QString::fromUtf8(s.text), s.forward, s.matchCase, s.recompute), kModelPageMs, 0);
        ASSERT_TRUE(last.has_value()) << s.text;
        EXPECT_EQ(*last, s.expected) << s.text << " got " << last->matches << "/" << last->active;
    }
}

TEST_F(CcBrowserModelTest, EditorControllerSeedsFindAndSharesEmulation)
{
    // The remembered emulation is shared between controllers, so it is reset here to keep values
    // from earlier tests out.
    CcBrowserEditorController::resetSharedEmulation();
    server.route(QStringLiteral("GET"), QStringLiteral("/sel"), page("S", "<p id=a>one line</p><p id=b>second</p>"));
    CcBrowserModel& model = makeModel();
    loadAndWait(model, url("/sel"), QStringLiteral("S"));
    CcBrowserEditorController controller(model);
    struct Case {
        const char* select;
        std::optional<QString> seed;
    };
    // A selection inside one paragraph becomes the text to find. One that spans two paragraphs
    // gives no seed, and neither does a fresh range, which is collapsed and holds no text.
    const Case cases[] = {
        {"var r = document.createRange(); r.selectNodeContents(document.getElementById('a'));", QStringLiteral("one line")},
        {"var r = document.createRange(); r.setStart(document.getElementById('a'), 0); r.setEnd(document.getElementById('b'), 1);", std::nullopt},
        {"var r = document.createRange();", std::nullopt},
    };
    for (const Case& c : cases) {
        const int serial = controller.findRevealSerial();
        runTask(model.controller().runJavaScript(QString::fromUtf8(c.select) + QStringLiteral(" getSelection().removeAllRanges(); getSelection().addRange(r);")), kModelPageMs, 0);
        runTask(controller.showFind(), kModelPageMs, 0);
        EXPECT_EQ(controller.findSeed(), c.seed) << c.select;
        EXPECT_TRUE(controller.findVisible());
        // The serial rises by one on each showFind, also when there is no seed and when the find
        // bar is already open from the case before.
        EXPECT_EQ(controller.findRevealSerial(), serial + 1);
    }
    int steps = 0;
    QObject::connect(&controller, &CcBrowserEditorController::findStepRequested, [&](bool) { ++steps; });
    controller.hideFind();
    // With the find bar hidden a step is dropped, so the signal must not have been emitted.
    controller.findStep(true);
    EXPECT_EQ(steps, 0);

    // Emulation turned on in another tab starts from this tab's last device and scale.
    runTask(controller.setDimensions(300, 500), kModelPageMs, 0);
    // Dimensions alone do not turn emulation on. Only after the preset is applied does the same
    // call change the width to 300 and leave the height open.
    EXPECT_FALSE(model.device().has_value());
    runTask(controller.applyDevicePreset(browserDevicePresets().at(1)), kModelPageMs, 0);
    runTask(controller.setDimensions(300, std::nullopt), kModelPageMs, 0);
    controller.reportLayout(computeBrowserContainerLayout(model.device(), std::nullopt, 800, 600));
    controller.setEmulationScale(0.75);
    runTask(controller.setEmulationVisible(false), kModelPageMs, 0);
    // Turning emulation off clears this tab's device and scale, while the last values are kept for
    // the next tab that turns it on.
    EXPECT_FALSE(model.device().has_value());
    EXPECT_EQ(controller.emulationScale(), std::nullopt);

    CcBrowserModel& other = makeModel();
    CcBrowserEditorController second(other);
    runTask(second.setEmulationVisible(true), kModelPageMs, 0);
    ASSERT_TRUE(other.device().has_value());
    // 300 with no height is what setDimensions left, not the size of the preset, and the scale
    // 0.75 comes along with it.
    EXPECT_EQ(other.device()->width, 300);
    EXPECT_EQ(other.device()->height, std::nullopt);
    EXPECT_EQ(second.emulationScale(), 0.75);
    runTask(second.resetEmulation(), kModelPageMs, 0);
    EXPECT_EQ(second.emulationScale(), std::nullopt);
}

} // namespace
