/*
 * Runs the snapshot and download tools against a page served from a loopback server, from the
 * listing of its images to the text handed back to the model. The page is opened through a link
 * that shares it, browser_snapshot lists its images by index, and browser_download_resources is
 * then called three times. The first call saves one image and meets a 429 for the other. The next
 * two rely on what it left behind: a cooling origin and a settled request count, so their order
 * matters.
 */
#include "app/coding/browser/cc_browser_agent_page.h"
#include "app/coding/browser/cc_browser_model.h"
#include "plugins/browser_agent/browser_agent_tool.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/browser_tool_stand_ins.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/temp_app_root.h"
#include "tests/support/test_images.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::RecordedRequest;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Limit in milliseconds for loading the page and for its images to turn up in the listing.
constexpr int kToolTabMs = 60000;

// The page loads the picture; the agent's own fetch of that URL gets `fetched`.
void downloadToolImage(LoopbackHttpServer& http, const QString& path, const QByteArray& png, HttpReply fetched)
{
    http.route(QStringLiteral("GET"), path, HttpReply::text(200, png, "image/png"));
    // Both routes share one path, and the request header tells them apart: an img element sends
    // Sec-Fetch-Dest: image, a script's fetch sends empty. So /img/0.png can be a good picture on
    // the page and still answer 429 to the tool.
    http.route(QStringLiteral("GET"), path, [](const RecordedRequest& r) { return r.header("sec-fetch-dest") == "empty"; },
               [fetched](const RecordedRequest&) { return fetched; });
}

} // namespace

TEST(BrowserDownloadTool, TheToolSavesASharedPagesImagesAndTellsTheModelWhatFailed)
{
    tallisk::test::prepareWebEngineForTests();
    tallisk::test::TempAppRoot appRoot;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    // Different sizes make the two images distinct in the listing and in their bytes.
    const QByteArray first = tallisk::test::pngBytes(4, 4, Qt::red), second = tallisk::test::pngBytes(5, 5, Qt::blue);
    LoopbackHttpServer http;
    HttpReply limited = HttpReply::text(429, "slow down", "text/plain");
    // The value is in seconds and comes back below as "cooldown 120s left".
    limited.headers.append(std::pair<QByteArray, QByteArray>("Retry-After", "120"));
    downloadToolImage(http, QStringLiteral("/img/0.png"), first, limited);
    downloadToolImage(http, QStringLiteral("/img/1.png"), second, HttpReply::text(200, second, "image/png"));
    // The order of the img tags decides the indices: 0.png is listed as 0 and 1.png as 1.
    http.route(QStringLiteral("GET"), QStringLiteral("/gallery"),
               HttpReply::text(200, "<!doctype html><title>Gallery</title><body><img src=/img/0.png><img src=/img/1.png></body>", "text/html"));
    // One fresh id goes to the service, the browser profile and both tools, so they belong
    // together and share nothing with an earlier run.
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto service = std::make_shared<BrowserAgentService>(owner);
    const BrowserHostToken host = test::bindStandInHost(*service);
    {
        CcBrowserModel model({}, {}, QString(), {}, windowsBrowserProfile(owner));
        CcBrowserAgentPageLink link(service, model, QStringLiteral("sk_1"), true, [] { return true; });
        runTask(link.start(http.url(QStringLiteral("/gallery")).toString()), kToolTabMs, 0);
        // The title alone is not enough, as it can be set while the page is still loading.
        ASSERT_TRUE(waitUntil([&] { return model.title() == QLatin1String("Gallery") && !model.isLoading(); }, kToolTabMs, 0));
        const auto snapshot = std::static_pointer_cast<BrowserAgentTool>(makeBrowserAgentTool(QStringLiteral("browser_snapshot"), QStringLiteral("conv-1"), service, owner));
        const auto download =
            std::static_pointer_cast<BrowserAgentTool>(makeBrowserAgentTool(QStringLiteral("browser_download_resources"), QStringLiteral("conv-1"), service, owner));

        // The model reads the indices first; the images may finish loading after the page.
        int read = 0;
        QString listed;
        ASSERT_TRUE(waitUntil(
            [&] {
                // Each attempt is a new tool call with its own id: r1, r2 and so on.
                const Json resources = test::runApprovedToolCall(*snapshot, Json{{"pageId", "sk_1"}, {"view", "resources"}}, QStringLiteral("r%1").arg(++read));
                listed = snapshot->formatToolResult(resources).value_or(QString());
                // The 5x5 size shows that the second picture has been decoded, not just found in
                // the markup.
                return listed.contains(QStringLiteral("[1] 5x5"));
            },
            kToolTabMs, 0))
            << listed.toStdString();

        // The indices are given in reverse, so the first result is expected to be that of index 1,
        // the image that can be saved.
        const Json saved = test::runApprovedToolCall(*download, Json{{"pageId", "sk_1"}, {"indices", Json::array({1, 0})}}, QStringLiteral("d1"));
        // One of two images saved makes the status partial; a failed image does not fail the call.
        ASSERT_EQ(saved["status"], "partial") << saved.dump();
        const QString directory = QString::fromStdString(saved["directory"].get<std::string>());
        const QString path = QString::fromStdString(saved["results"][0]["path"].get<std::string>());
        EXPECT_EQ(path, directory + QStringLiteral("/1.png"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), second);
        // The port belongs to this server, so the expected origin is put together at run time.
        const QString origin = QStringLiteral("http://127.0.0.1:") + QString::number(http.port());
        EXPECT_EQ(download->formatToolResult(saved).value_or(QString()),
                  QStringLiteral("pageId: \"sk_1\"\nstatus: partial\nDownload issues:\n"
                                 "index 0 HTTP 429 Retry-After: 120 cooldown 120s left: HTTP 429: the site rate-limited this resource.\n"
                                 "Downloaded 1/2 image(s) to ") +
                      directory +
                      QStringLiteral("\nFailed: #0 HTTP 429: the site rate-limited this resource.\nPaused: ") + origin +
                      QStringLiteral(" rate-limited a request and stays on cooldown for 120s; other origins in this batch were still requested."));

        // The cooling origin is not asked again: the model learns why, nothing is sent.
        const qsizetype requests = http.requests().size();
        const Json cooling = test::runApprovedToolCall(*download, Json{{"pageId", "sk_1"}, {"indices", Json::array({0})}}, QStringLiteral("d2"));
        EXPECT_EQ(http.requests().size(), requests);
        // A cooldown is reported inside the result, while the invalid indices below end in an
        // exception.
        EXPECT_EQ(cooling["error"], "RateLimited");
        EXPECT_TRUE(download->formatToolResult(cooling)->contains(QStringLiteral("\nNo request was sent: every requested origin is cooling down")))
            << download->formatToolResult(cooling)->toStdString();

        // Indices that are not the list's fail the call before anything is fetched.
        try {
            // Index 1 is valid by itself; giving it twice is what breaks the rule.
            test::runApprovedToolCall(*download, Json{{"pageId", "sk_1"}, {"indices", Json::array({1, 1})}}, QStringLiteral("d3"));
            // Reached only if the call did not throw. It records a failure without leaving the
            // test, so the disposal below still runs.
            ADD_FAILURE() << "repeated index accepted";
        } catch (const BrowserAgentException& e) {
            EXPECT_EQ(e.text(), QString::fromUtf8("InvalidInput: Provide 1–80 unique current resource indices."));
        }
        EXPECT_EQ(http.requests().size(), requests);
        // The link works on both the model and the service, so it goes first, then the model, and
        // the service last, after its host is unbound.
        link.dispose();
        model.dispose();
    }
    service->unbindHost(host);
    service->dispose();
    FileToolsSandbox::resetForTests();
}
