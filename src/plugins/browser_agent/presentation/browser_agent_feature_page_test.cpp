#include "plugins/browser_agent/presentation/browser_agent_feature_page.h"
#include "app/components/test_shown_texts.h"

#include "app/coding/browser/cc_browser_agent_page.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/settings/settings_rows.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "app/state/mcp/browser_mcp_conflicts.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/browser_agent/browser_agent_feature.h"
#include "platform/in_memory_secure_store.h"
#include "plugins/domain_tool_wiring.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_runtime_source.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_repository.h"
#include "tests/support/async_test.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The settings document as the backend keeps it.
class StoredSettings : public UserSettingsRepository {
public:
    explicit StoredSettings(UserSettings s) : stored(std::move(s)) {}
    bool isAuthenticated() const override { return true; }
    Task<UserSettings> load() override { co_return stored; }
    Task<void> save(UserSettings s) override
    {
        stored = std::move(s);
        ++saves;
        co_return;
    }
    UserSettings stored;
    int saves = 0;
};

class BrowserAgentFeaturePageTest : public ConversationFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    Notifier<std::shared_ptr<const McpConnectionsSnapshot>> snapshots;
    std::shared_ptr<StoredSettings> repo;
    std::shared_ptr<UserSettingsController> controller;
    std::shared_ptr<BrowserAgentService> service = std::make_shared<BrowserAgentService>();
    QStringList routes;
    std::unique_ptr<QWidget> window;
    BrowserAgentFeaturePage* page = nullptr;

    void SetUp() override
    {
        settings.enabledFeatureIds = {"memory", "browser_agent"};
        settings.disabledFeatureIds = {"voice"};
        ConversationFixture::SetUp();
        repo = std::make_shared<StoredSettings>(settings);
        controller = std::make_shared<UserSettingsController>(repo, UserSettingsController::Options{});
        runTask(controller->loadFromServer());
        auto c = controller;
        container->overrideWith(userSettingsControllerProvider, [c](StateContainer&) { return c; });
        container->overrideWith(browserMcpConflictsProvider,
                                [this](StateContainer& s) { return BrowserMcpConflictsNotifier(&s.read(userSettingsProvider), &snapshots); });
        container->overrideWith(browserAgentServiceProvider, [this](StateContainer&) { return service; });
        window = makeWindow(900, 700);
    }
    void TearDown() override
    {
        window.reset();
        ConversationFixture::TearDown();
    }
    // What the settings layer does after a save: the new lists reach the providers.
    void publish(const QStringList& enabled)
    {
        settings.enabledFeatureIds = enabled;
        settingsTick.set(settingsTick.value() + 1);
        container->read(userSettingsEnabledFeatureIdsProvider).set(enabled);
    }
    void servers(const QStringList& connected, const QStringList& failed = {})
    {
        auto s = std::make_shared<McpConnectionsSnapshot>();
        for (const QString& n : connected + failed) {
            McpConnectionState state;
            state.name = n;
            state.status = connected.contains(n) ? McpConnectionStatus::connected : McpConnectionStatus::failed;
            s->states << state;
        }
        snapshots.set(s);
    }
    void open()
    {
        publish(settings.enabledFeatureIds);
        page = new BrowserAgentFeaturePage(*container, [this](const QString& r) { routes << r; }, window.get());
        page->resize(window->size());
        page->show();
        QCoreApplication::processEvents();
    }
    void press(QWidget* inside, const char* name)
    {
        auto* b = inside->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_TRUE(b) << name;
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    }
    // The screen's current child of that type and name; what a rebuild replaced is gone.
    template <typename T = QWidget>
    T* shown(const QString& name = {})
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page->findChild<T*>(name);
    }
};

TEST(BrowserAgentFeatureSwitchTest, ListsAfterSwitching)
{
    struct Case {
        QStringList enabled, disabled;
        bool on;
        QStringList wantEnabled, wantDisabled;
    };
    const QString b = QStringLiteral("browser_agent");
    const Case cases[] = {
        {{}, {b}, true, {b}, {}},
        {{"x", b}, {b, "y", b}, true, {"x", b}, {"y", b}},
        {{b, "x", b}, {}, false, {"x", b}, {b}},
        {{}, {b}, false, {}, {b}},
    };
    for (const Case& c : cases) {
        const BrowserAgentFeatureLists got = switchBrowserAgentFeature(c.enabled, c.disabled, c.on);
        EXPECT_EQ(got.enabled, c.wantEnabled) << c.enabled.join(',').toStdString() << " on=" << c.on;
        EXPECT_EQ(got.disabled, c.wantDisabled) << c.disabled.join(',').toStdString() << " on=" << c.on;
    }
}

TEST(BrowserAgentFeatureTest, IsAGeneralFeatureThatMakesTheBrowserToolsPerConversation)
{
    registerBuiltInDomains();
    std::shared_ptr<const Feature> feature = FeatureRegistry::get(QStringLiteral("browser_agent"));
    ASSERT_TRUE(feature);
    EXPECT_EQ(feature->initialRoute(), QStringLiteral("/general/browser_agent"));
    EXPECT_EQ(feature->briefSummary(*std::make_unique<StateContainer>()), QStringLiteral("Integrated Browser"));
    EXPECT_TRUE(DomainRegistry::get(QStringLiteral("general"))->featureIds().contains(QStringLiteral("browser_agent")));

    StateContainer container;
    auto service = std::make_shared<BrowserAgentService>();
    container.overrideWith(browserAgentServiceProvider, [service](StateContainer&) { return service; });
    QStringList made;
    int userReads = 0;
    const BrowserAgentFeature withTools([&](const QString& name, const QString& scope, std::shared_ptr<BrowserAgentService> s, const QString& owner) {
        EXPECT_EQ(scope, QStringLiteral("conv-1"));
        EXPECT_EQ(owner, QStringLiteral("u7"));
        EXPECT_EQ(s, service);
        made << name;
        return std::shared_ptr<AiTool>();
    });
    withTools.featureTools(container, [&] { ++userReads; return std::optional<QString>(QStringLiteral("u7")); }, QStringLiteral("conv-1"));
    EXPECT_EQ(made, browserToolNames());
    EXPECT_EQ(made.size(), 19);
    EXPECT_EQ(userReads, 1);
    container.dispose();
}

TEST_F(BrowserAgentFeaturePageTest, ConflictsShowACardAndOneDialogThatLeadsToMcp)
{
    servers({"Playwright-Extra", "chrome", "chrome-extension"}, {"puppeteer"});
    open();
    ASSERT_TRUE(waitUntil([this] { return page->conflictDialog() != nullptr; }));
    AppDialogRoute* dialog = page->conflictDialog();
    const QString said = drawnText(dialog);
    EXPECT_TRUE(said.contains(QString::fromUtf8("检测到浏览器工具冲突"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8("MCP 服务器「Playwright-Extra、chrome」也在驱动自己"))) << said.toStdString();
    const QString shown = drawnText(page);
    EXPECT_TRUE(shown.contains(QString::fromUtf8("与 MCP 浏览器冲突：Playwright-Extra、chrome"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("没有共享给代理的页面。")));

    press(dialog, "browserConflictHandle");
    ASSERT_TRUE(waitUntil([this] { return routes == QStringList{QStringLiteral("/settings/mcp")}; }));
    // Further changes rebuild the screen but never ask again.
    servers({"chrome"});
    ASSERT_TRUE(waitUntil([this] {
        auto* heading = this->shown<QLabel>(QStringLiteral("browserMcpConflictServers"));
        return heading && heading->text() == QString::fromUtf8("与 MCP 浏览器冲突：chrome");
    }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->findChildren<AppDialogRoute*>().isEmpty());
    press(page, "browserConflictMcp");
    EXPECT_EQ(routes.size(), 2);
}

TEST_F(BrowserAgentFeaturePageTest, TheSwitchAndTheCardTurnTheFeatureOffAndOnAndSaveIt)
{
    servers({"selenium"});
    open();
    ASSERT_TRUE(waitUntil([this] { return page->conflictDialog() != nullptr; }));
    press(page->conflictDialog(), "browserConflictKeep");
    EXPECT_TRUE(routes.isEmpty());

    press(page, "browserConflictOff");
    ASSERT_TRUE(waitUntil([this] { return repo->saves == 1; }));
    const QString b = QStringLiteral("browser_agent");
    EXPECT_FALSE(repo->stored.enabledFeatureIds.contains(b));
    EXPECT_TRUE(repo->stored.enabledFeatureIds.contains(QStringLiteral("memory")));
    EXPECT_EQ(repo->stored.disabledFeatureIds, (QStringList{"voice", "browser_agent"}));

    // Off: no card, no dialog, the switch drawn off.
    publish(repo->stored.enabledFeatureIds);
    ASSERT_TRUE(waitUntil([this] { return !this->shown<QWidget>(QStringLiteral("browserMcpConflictCard")); }));
    auto* toggle = shown<AppSettingToggleRow>();
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->value());
    EXPECT_TRUE(drawnText(page).contains(QString::fromUtf8("启用浏览器代理")));

    QTest::mouseClick(toggle->settingSwitch(), Qt::LeftButton, {}, toggle->settingSwitch()->rect().center());
    ASSERT_TRUE(waitUntil([this] { return repo->saves == 2; }));
    EXPECT_EQ(repo->stored.enabledFeatureIds.count(b), 1);
    EXPECT_EQ(repo->stored.disabledFeatureIds, QStringList{QStringLiteral("voice")});
}

TEST_F(BrowserAgentFeaturePageTest, ListsTheSharedPagesAndStopsSharingOne)
{
    constexpr int kTabMs = 60000;
    prepareWebEngineForTests();
    QTemporaryDir assets;
    for (const auto& [key, text] : {std::pair{BrowserAgentRuntimeSource::kBundleAsset, "/* Playwright DOM algorithms v1.65.0 */"},
                                    std::pair{BrowserAgentRuntimeSource::kRuntimeAsset,
                                              "globalThis.__browserAgent ??= {capture: async f => ({browserRuntimeResult: 1, value: await f()})};"}}) {
        const QString path = QDir(assets.path()).filePath(QLatin1String(key));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    LoopbackHttpServer http;
    http.route(QStringLiteral("GET"), QStringLiteral("/shop"), HttpReply::text(200, "<!doctype html><title>Shop</title>", "text/html"));
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    InMemorySecureStore secure;
    service = std::make_shared<BrowserAgentService>(owner, &secure, std::make_shared<BrowserAgentRuntimeSource>(assets.path()));
    {
        CcBrowserModel model({}, {}, QString(), {}, windowsBrowserProfile(owner));
        CcBrowserAgentPageLink link(service, model, QStringLiteral("sk_1"), true, [] { return true; });
        const QString url = http.url(QStringLiteral("/shop")).toString();
        runTask(link.start(url), kTabMs, 0);
        ASSERT_TRUE(waitUntil([&] { return model.title() == QLatin1String("Shop") && !model.isLoading(); }, kTabMs, 0));

        open();
        ASSERT_TRUE(waitUntil([&] { return this->shown(QStringLiteral("browserAgentSharedPage")) != nullptr; }, kTabMs, 0));
        QWidget* row = shown(QStringLiteral("browserAgentSharedPage"));
        EXPECT_EQ(row->property("pageId").toString(), QStringLiteral("sk_1"));
        const QString drawn = drawnText(row);
        EXPECT_TRUE(drawn.contains(QStringLiteral("Shop"))) << drawn.toStdString();
        EXPECT_TRUE(drawn.contains(url)) << drawn.toStdString();

        press(row, "browserAgentUnshare");
        ASSERT_TRUE(waitUntil([&] { return this->shown(QStringLiteral("browserAgentNoSharedPages")) != nullptr; }, kTabMs, 0));
        EXPECT_FALSE(service->isShared(QStringLiteral("sk_1")));
        EXPECT_TRUE(drawnText(page).contains(QString::fromUtf8("没有共享给代理的页面。")));
        delete page;
        link.dispose();
        model.dispose();
    }
    service->dispose();
}

} // namespace
