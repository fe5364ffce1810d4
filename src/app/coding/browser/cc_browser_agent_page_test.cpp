#include "app/coding/browser/cc_browser_agent_page.h"

#include "app/coding/browser/cc_browser_model.h"
#include "platform/in_memory_secure_store.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_runtime_source.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "utils/async/shared_task.h"

#include <QtCore/QDir>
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

constexpr int kLinkMs = 60000;

TEST(CcBrowserAgentPageLinkTest, ATabAttachesRegistersAndReportsItsPages)
{
    tallisk::test::prepareWebEngineForTests();
    QTemporaryDir assets;
    for (const auto& [key, text] : {std::pair{BrowserAgentRuntimeSource::kBundleAsset, "/* Playwright DOM algorithms v1.65.0 */"},
                                    std::pair{BrowserAgentRuntimeSource::kRuntimeAsset, "globalThis.__browserAgent ??= {capture: async f => ({browserRuntimeResult: 1, value: await f()})};"}}) {
        const QString path = QDir(assets.path()).filePath(QLatin1String(key));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    tallisk::test::LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/a"), HttpReply::text(200, "<!doctype html><title>A</title>", "text/html"));
    server.route(QStringLiteral("GET"), QStringLiteral("/b"), HttpReply::text(200, "<!doctype html><title>B</title>", "text/html"));

    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    InMemorySecureStore secure;
    auto service = std::make_shared<BrowserAgentService>(owner, &secure, std::make_shared<BrowserAgentRuntimeSource>(assets.path()));
    {
        CcBrowserModel model({}, {}, QString(), {}, windowsBrowserProfile(owner));
        CcBrowserAgentPageLink link(service, model, QStringLiteral("sk_7"), true, [] { return true; });
        runTask(link.start(server.url(QStringLiteral("/a")).toString()), kLinkMs, 0);
        ASSERT_TRUE(link.agentReady());
        const std::shared_ptr<BrowserAgentPage> page = service->pageFor(QStringLiteral("sk_7"));
        ASSERT_EQ(page, link.page());
        EXPECT_TRUE(page->ready.isCompleted());
        EXPECT_TRUE(page->shared);
        EXPECT_TRUE(service->bridge().isAttached(page->nativeId));
        ASSERT_TRUE(waitUntil([&] { return model.title() == QLatin1String("A") && !model.isLoading(); }, kLinkMs, 0));
        // The agent's script runs in the tab's page. The first load's document events may still
        // be on their way: a call overtaken by one is told to read the page again, as the agent is.
        Json evaluate = Json::object();
        evaluate["id"] = page->nativeId;
        evaluate["code"] = "return document.title;";
        Json title;
        for (int attempt = 0; attempt < 5 && title.is_null(); ++attempt) {
            try {
                title = runTask(service->bridge().call(QStringLiteral("evaluate"), evaluate), kLinkMs, 0);
            } catch (const BrowserAgentException& e) {
                ASSERT_EQ(e.code(), QLatin1String("TargetChanged")) << e.message().toStdString();
            }
        }
        EXPECT_EQ(title, Json("A"));

        runTask(model.loadURL(server.url(QStringLiteral("/b")).toString()), kLinkMs, 0);
        ASSERT_TRUE(waitUntil([&] { return page->recentUrls.contains(server.url(QStringLiteral("/b")).toString()); }, kLinkMs, 0))
            << page->recentUrls.join(u' ').toStdString();
        EXPECT_TRUE(waitUntil([&] { return page->title() == QLatin1String("B"); }, kLinkMs, 0));
        link.dispose();
        EXPECT_FALSE(service->pageFor(QStringLiteral("sk_7")));
        EXPECT_TRUE(page->closed.isCompleted());
        model.dispose();
    }
    service->dispose();
}

} // namespace
