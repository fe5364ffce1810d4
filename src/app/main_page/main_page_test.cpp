#include "app/main_page/main_page.h"

#include "app/app_layout_manager.h"
#include "app/app_update.h"
#include "app/app_update_dialog.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/components/app_popup_menu.h"
#include "app/state/app_update_notice.h"
#include "tests/support/held_work_pool.h"
#include "tests/support/loopback_http_server.h"
#include "utils/time.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/chat_session/chat_search.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/state/feature_providers.h"
#include "plugins/domain_models.h"
#include "app/chat_session/remote_control_host.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/composer_input.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_english_words.h"
#include "tests/support/interface_language.h"
#include "tests/support/hostile_content.h"
#include "app/components/test_window.h"
#include "app/dodedov_chat/render/chat_error_body.h"
#include "app/dodedov_chat/render/chat_links.h"
#include "app/dodedov_chat/conversation_tile.h"
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/settings_ready_gate.h"
#include "app/state/model_providers.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/main_page/main_page_chat_body.h"
#include "app/main_page/top_bar.h"
#include "bootstrap/state.h"
#include "platform/account_stores.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/crash_recovery.h"
#include "services/work_environment/work_environment_manager.h"
#include "setup.h"
#include "utils/async/on_worker.h"
#include "utils/async/shared_task.h"
#include "test_paths.h"
#include "tests/support/chat_session_fixture.h"
#include "tests/support/memory_settings.h"

#include <QtCore/QDir>
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtCore/QScopeGuard>
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "tests/support/loopback_tls_front.h"
#include "platform/update_launcher.h"
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

void screenshot(QWidget* w, const QString& name)
{
    const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/screenshots/main_page/")) + QGuiApplication::platformName();
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name);
}

// Remote control allowed by the signed-in account u1 while this lives, as the settings switch
// allows it.
struct RemoteControlAllowed {
    const QString key = accountStoreKey(QStringLiteral("u1"), QStringLiteral("allow_remote_control_v1"));
    RemoteControlAllowed() { appPreferences().setBool(key, true); }
    ~RemoteControlAllowed() { appPreferences().remove(key); }
};

class MainPageTest : public test::ChatSessionFixture {
protected:
    std::unique_ptr<MainPage> page;
    QList<AiModel> models;

    void SetUp() override
    {
        test::ChatSessionFixture::SetUp();
        // The composer asks the model catalog, which needs the backend.
        container->overrideWith(defaultSmallFastModelIdProvider, [](StateContainer&) {
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        });
        container->overrideWith(availableModelsProvider, [this](StateContainer&) {
            return AsyncNotifier<QList<AiModel>>(AsyncValue<QList<AiModel>>::data(models));
        });
        // Pages of their own: the router follows where the bar sends it.
        container->overrideWith(appRouterProvider, [](StateContainer&) {
            PageBuilder blank = [](const RouteState&) -> QWidget* { return new QWidget; };
            return std::make_shared<AppRouter>(
                QList<RouteDef>{RouteDef{.pattern = QStringLiteral("/"), .build = blank},
                                RouteDef{.pattern = QStringLiteral("/c/:conversationId"), .build = blank}},
                AppRouter::Redirect([](const QString&) { return std::optional<QString>(); }));
        });
        // Listed conversations belong to a project.
        id = runTask(container->read(dodedovChatRepositoryProvider)->create(QStringLiteral("default-sandbox"), "u1")).id;
        giveEndpoint(id, server);
        container->read(currentDodedovChatIdProvider)->set(id);
        page = std::make_unique<MainPage>(*container, id);
        page->show();
    }
    void TearDown() override
    {
        page.reset();
        test::ChatSessionFixture::TearDown();
    }

    void setSnapshot(const AppLayoutSnapshot& s) { container->read(appLayoutSnapshotProvider).set(s); }
    void setSidebar(bool open) { container->read(sidebarOpenProvider).set(open); }
    QWidget* child(const char* name) const { return page->findChild<QWidget*>(QString::fromLatin1(name)); }
    ChatTopBar* topBar() const { return page->findChild<ChatTopBar*>(); }
};

TEST_F(MainPageTest, TheArrangementFollowsTheWidthAndTheSidebar)
{
    page->resize(599, 700);
    EXPECT_EQ(page->plan().mode, AppMainLayoutMode::compactChat);
    EXPECT_FALSE(child("mainNavBar")->isVisible());
    EXPECT_EQ(child("conversationPane")->geometry(), QRect(0, 0, 599, 700));
    page->resize(600, 700);
    EXPECT_EQ(page->plan().mode, AppMainLayoutMode::desktop);

    // Closed, the bar waits off-screen.
    EXPECT_EQ(child("mainNavBar")->geometry(), QRect(-281, 0, 280, 700));

    // 780 leaves 499 beside the sidebar: it slides in over the conversation with a scrim.
    page->resize(780, 700);
    setSidebar(true);
    EXPECT_TRUE(page->sidebarOverlays());
    EXPECT_TRUE(page->animating());
    EXPECT_LT(page->sidebarLeft(), 0);
    ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 2000));
    EXPECT_TRUE(child("sidebarScrim")->isVisible());
    EXPECT_EQ(page->scrimOpacity(), 1);
    EXPECT_EQ(child("mainNavBar")->geometry(), QRect(0, 0, 280, 700));
    EXPECT_EQ(child("conversationPane")->geometry(), QRect(0, 0, 780, 700));
    screenshot(page.get(), QStringLiteral("sidebar-overlay.png"));
    QTest::mouseClick(child("sidebarScrim"), Qt::LeftButton, {}, QPoint(600, 300));
    EXPECT_FALSE(container->read(sidebarOpenProvider).value());
    // The scrim fades out and lets taps through at once.
    EXPECT_TRUE(child("sidebarScrim")->testAttribute(Qt::WA_TransparentForMouseEvents));
    ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 2000));
    EXPECT_FALSE(child("sidebarScrim")->isVisible());
    EXPECT_EQ(child("mainNavBar")->geometry(), QRect(-281, 0, 280, 700));

    // 781 leaves 500: the conversation moves aside over the same 250 ms.
    page->resize(781, 700);
    setSidebar(true);
    EXPECT_FALSE(page->sidebarOverlays());
    EXPECT_TRUE(page->animating());
    EXPECT_LT(page->conversationInset(), MainPage::kSidebarSlot);
    ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 2000));
    EXPECT_FALSE(child("sidebarScrim")->isVisible());
    EXPECT_EQ(child("conversationPane")->geometry(), QRect(281, 0, 500, 700));
    EXPECT_EQ(child("mainNavBar")->geometry(), QRect(0, 0, 280, 700));
    screenshot(page.get(), QStringLiteral("sidebar-beside.png"));
}

TEST_F(MainPageTest, TheCodingPanelIsBuiltOnceAndKept)
{
    // No backend to load the settings from: the panel reads them as not loaded yet.
    container->overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    page->resize(1440, 800);
    EXPECT_FALSE(page->codingPanelBuilt());
    AppLayoutSnapshot s;
    s.panelOpen = true;
    setSnapshot(s);
    ASSERT_TRUE(page->codingPanelBuilt());
    QWidget* panel = child("codingPanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 804, 800));
    EXPECT_TRUE(child("codingPanelDivider")->isVisible());
    EXPECT_EQ(child("conversationPane")->geometry(), QRect(808, 0, 632, 800));
    screenshot(page.get(), QStringLiteral("coding-panel-open.png"));

    s.panelOpen = false;
    setSnapshot(s);
    EXPECT_EQ(child("codingPanel"), panel);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(child("conversationPane")->geometry(), QRect(0, 0, 1440, 800));

    // With the chat hidden the panel takes the whole width and the conversation stays built.
    s.panelOpen = true;
    s.chatHidden = true;
    setSnapshot(s);
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 1440, 800));
    EXPECT_FALSE(child("codingPanelDivider")->isVisible());
    EXPECT_FALSE(child("conversationPane")->isVisible());
    EXPECT_NE(child("mainCommandBar"), nullptr);
}

// The application's routes show one main page for "/" and every "/c/:id": moving between them
// keeps the page and its coding panel, and the conversation shown follows the location.
TEST_F(MainPageTest, MovingBetweenConversationsKeepsThePageAndItsCodingPanel)
{
    page.reset();
    const QString other = runTask(store->createSession(QStringLiteral("default-sandbox")));
    runTask(store->appendEntries(other, {std::make_shared<UserMessage>(QStringLiteral("Grüße aus 北京"))}));
    giveEndpoint(other, server);
    // Loaded settings, and no backend to load them from.
    container->overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    container->read(userAiModelSettingsProvider).set(AiModelSettings{});
    AppRouter router(appRoutes(*container), nullptr);
    auto window = test::makeWindow(1440, 800);
    window->setLayout(new QVBoxLayout);
    window->layout()->addWidget(router.view());
    router.go(QStringLiteral("/c/") + id);
    auto* gate = qobject_cast<SettingsReadyGate*>(router.currentPage());
    ASSERT_NE(gate, nullptr);
    QPointer<MainPage> shown = qobject_cast<MainPage*>(gate->child());
    ASSERT_NE(shown, nullptr);
    AppLayoutSnapshot open;
    open.panelOpen = true;
    setSnapshot(open);
    ASSERT_TRUE(waitUntil([&] { return shown->codingPanelBuilt(); }));
    QPointer<QWidget> panel = shown->findChild<QWidget*>(QStringLiteral("codingPanel"));
    ASSERT_NE(panel, nullptr);
    const auto shownArea = [&]() -> DodedovChatArea* {
        for (DodedovChatArea* a : shown->findChildren<DodedovChatArea*>())
            if (a->isVisibleTo(shown))
                return a;
        return nullptr;
    };

    struct Step {
        QString location;
        QString current; // the conversation the page then shows
        bool greeting;   // whether other's message is on screen
    };
    const Step steps[] = {
        {QStringLiteral("/c/") + other, other, true},
        {QStringLiteral("/"), QString(), false}, // a new, empty conversation
        {QStringLiteral("/c/") + id, id, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.location.toStdString());
        router.go(step.location);
        EXPECT_EQ(router.location(), step.location);
        EXPECT_EQ(router.currentPage(), gate);
        ASSERT_TRUE(waitUntil([&] { return container->read(currentDodedovChatIdProvider)->chosen() == step.current; }));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("codingPanel")), panel.data());
        ASSERT_TRUE(waitUntil([&] {
            DodedovChatArea* area = shownArea();
            return area && test::drawnText(area).contains(QStringLiteral("Grüße aus 北京")) == step.greeting;
        }));
    }

    // Switches quicker than a frame: only the last one acts.
    std::shared_ptr<CurrentChatIdNotifier> current = container->read(currentDodedovChatIdProvider);
    QStringList chosen;
    QObject::connect(current.get(), &NotifierBase::changed, [&] { chosen << current->value(); });
    router.go(QStringLiteral("/c/") + other);
    router.go(QStringLiteral("/"));
    router.go(QStringLiteral("/c/") + other);
    ASSERT_TRUE(waitUntil([&] { return !chosen.isEmpty(); }));
    QTest::qWait(50);
    EXPECT_EQ(chosen, QStringList{other});
    EXPECT_EQ(router.currentPage(), gate);
}

// A feature whose row leads to one place of the route table.
class RouteRow : public Feature {
public:
    explicit RouteRow(QString place) : place_(std::move(place)) {}
    QString id() const override { return place_; }
    QString title() const override { return place_; }
    QString icon() const override { return QStringLiteral("sticky_note_outlined"); }
    QString initialRoute() const override { return place_; }
    QString briefSummary(StateContainer&) const override { return {}; }

private:
    QString place_;
};

// The avatar menu's Settings, and every other place of the route table, replace the main page and
// with it the coding panel and its editor: back at "/", the tab still holds what was typed, and a
// quit's Save writes it.
TEST_F(MainPageTest, LeavingForAnyRouteAndBackKeepsTheUnsavedTextOfAnOpenFile)
{
    page.reset();
    container->overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    container->read(userAiModelSettingsProvider).set(AiModelSettings{});
    // The application's routes; every page but the main page stands in blank (they need the
    // account's backend). Each place the table leads to is left for below, a new route included.
    QList<RouteDef> routes = appRoutes(*container);
    QStringList places;
    const std::function<void(QList<RouteDef>&, const QString&)> blankAll = [&](QList<RouteDef>& list, const QString& base) {
        for (RouteDef& r : list) {
            QString at = r.pattern.startsWith(u'/') ? r.pattern : base + u'/' + r.pattern;
            at.replace(QRegularExpression(QStringLiteral(":\\w+")), QStringLiteral("x"));
            const bool main = r.pattern == QStringLiteral("/") || r.pattern == QStringLiteral("/c/:conversationId");
            if (!main && r.build) {
                r.build = [](const RouteState&) -> QWidget* { return new QWidget; };
                r.update = {};
                places << at;
            }
            blankAll(r.children, at);
        }
    };
    blankAll(routes, QString());
    ASSERT_GT(places.size(), 20) << places.join(u' ').toStdString();
    // A row in the navigation bar's features for each place, as a feature's row leads to its page.
    FeatureList rowsToPlaces;
    for (const QString& place : places)
        rowsToPlaces.push_back(std::make_shared<RouteRow>(place));
    container->invalidate(enabledFeaturesProvider);
    container->overrideWith(enabledFeaturesProvider, [rowsToPlaces](StateContainer&) { return rowsToPlaces; });
    auto router = std::make_shared<AppRouter>(routes, nullptr);
    container->overrideWith(appRouterProvider, [router](StateContainer&) { return router; });
    auto window = test::makeWindow(1440, 800);
    window->setLayout(new QVBoxLayout);
    window->layout()->addWidget(router->view());
    // The coding panel opens on the main page shown, as the layout button opens it.
    const auto openPanel = [&] {
        ASSERT_TRUE(waitUntil([&] { return router->currentPage() && router->currentPage()->findChild<MainPage*>(); }));
        AppLayoutSnapshot s;
        setSnapshot(s);
        s.panelOpen = true;
        setSnapshot(s);
        ASSERT_TRUE(waitUntil([&] { return router->currentPage()->findChild<MainPage*>()->codingPanelBuilt(); }));
    };
    const QString file = QDir(projectDir.path()).filePath(QStringLiteral("kept.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("alpha\n");
    }
    const TabItem tab = TabItem::file(QStringLiteral("workbench.editor.text:") + file, file, QStringLiteral("kept.txt"), newTabSessionKey());
    OpenTabsNotifier& tabs = container->read(openTabsProvider);
    const auto editor = [&]() -> CcFileEditorHost* {
        auto* host = router->currentPage() ? router->currentPage()->findChild<CcFileEditorHost*>() : nullptr;
        return host && host->controller() && host->controller()->isReady() && host->currentPath() == file ? host : nullptr;
    };
    const auto shown = [&] {
        return QString::fromStdString(runTask(editor()->controller()->evaluate(QStringLiteral("qv.editor.getModel().getValue()")), 60000, 0).get<std::string>());
    };
    const auto dirty = [&] {
        const int at = tabs.value().indexOfId(tab.id);
        return at >= 0 && tabs.value().tabs[at].isDirty;
    };
    const auto state = [&] {
        QWidget* page = router->currentPage();
        auto* host = page ? page->findChild<CcFileEditorHost*>() : nullptr;
        return QStringLiteral("page=%1 panel=%2 host=%3 ready=%4 path=%5 tabs=%6")
            .arg(page ? page->metaObject()->className() : "none")
            .arg(page && page->findChild<QWidget*>(QStringLiteral("codingPanel")) ? 1 : 0)
            .arg(host ? 1 : 0)
            .arg(host && host->controller() && host->controller()->isReady() ? 1 : 0)
            .arg(host ? host->currentPath() : QString())
            .arg(tabs.value().tabs.size())
            .toStdString();
    };
    router->go(QStringLiteral("/"));
    openPanel();
    tabs.openTab(tab, true);
    ASSERT_TRUE(waitUntil([&] { return editor() != nullptr; }, 60000, 0)) << state();
    runTask(editor()->controller()->evaluate(QStringLiteral("(qv.editor.focus(), qv.editor.trigger('keyboard', 'type', {text: 'typed '}), true)")), 60000, 0);
    ASSERT_TRUE(waitUntil(dirty, 60000, 0));
    QPointer<CcFileEditorHost> before = editor();

    // The avatar menu's Settings, clicked as the user does.
    auto* avatarMenu = router->currentPage()->findChild<AppPopupMenuButton*>(QStringLiteral("userAvatarMenu"));
    ASSERT_NE(avatarMenu, nullptr);
    QTest::mouseClick(avatarMenu, Qt::LeftButton);
    ASSERT_NE(avatarMenu->openedMenu(), nullptr);
    ASSERT_EQ(avatarMenu->openedMenu()->rows().size(), 1);
    QTest::mouseClick(avatarMenu->openedMenu()->rows().front(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return router->location() == QStringLiteral("/settings"); }));
    ASSERT_TRUE(waitUntil([&] { return before.isNull(); }, 60000, 0)) << "the main page and its editor are gone";
    EXPECT_TRUE(dirty());

    // Each row of the navigation bar's features, clicked: its place is pushed over "/", and back
    // from it the text stays with its tab.
    QStringList clicked;
    for (int i = 0;; ++i) {
        router->go(QStringLiteral("/"));
        ASSERT_TRUE(waitUntil([&] { return router->currentPage() && router->currentPage()->findChild<MainPage*>(); }));
        container->read(chatSidebarTabProvider)->set(ChatSidebarTab::features);
        QList<QPushButton*> rows;
        ASSERT_TRUE(waitUntil([&] {
            rows = router->currentPage()->findChildren<QPushButton*>(QStringLiteral("featureRow"));
            return !rows.isEmpty();
        }));
        if (i == rows.size())
            break;
        SCOPED_TRACE(rows[i]->property("featureId").toString().toStdString());
        QTest::mouseClick(rows[i], Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return router->location() == places[i]; })) << router->location().toStdString();
        clicked << places[i];
        EXPECT_TRUE(dirty());
        const std::shared_ptr<CcTextFileDocument> doc = container->read(textFileDocumentsProvider).find(tab.sessionKey);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->editedText.value_or(QString()), QStringLiteral("typed alpha\n"));
    }
    EXPECT_EQ(clicked, places) << "a row for each place";
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);

    // Every other place of the route table, and back: the text stays with its tab.
    for (const QString& place : places) {
        SCOPED_TRACE(place.toStdString());
        router->go(QStringLiteral("/"));
        ASSERT_TRUE(waitUntil([&] { return router->currentPage() && router->currentPage()->findChild<MainPage*>(); }));
        router->go(place);
        ASSERT_TRUE(waitUntil([&] { return router->location() == place; })) << router->location().toStdString();
        EXPECT_TRUE(dirty());
        const std::shared_ptr<CcTextFileDocument> doc = container->read(textFileDocumentsProvider).find(tab.sessionKey);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->editedText.value_or(QString()), QStringLiteral("typed alpha\n"));
    }

    router->go(QStringLiteral("/"));
    openPanel();
    ASSERT_TRUE(waitUntil([&] { return editor() != nullptr; }, 60000, 0)) << state();
    EXPECT_EQ(shown(), QStringLiteral("typed alpha\n"));
    EXPECT_TRUE(dirty());
    const bool settled = runTask(tabs.settleDirtyTabs({}, [](TabItem, bool canSave) -> Task<DirtyTabChoice> {
        co_return canSave ? DirtyTabChoice::save : DirtyTabChoice::cancel;
    }), 60000, 0);
    EXPECT_TRUE(settled);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "typed alpha\n");
    EXPECT_FALSE(dirty());
}

// A link in the chat to a place of the application (a tree, the MCP settings a warning offers)
// opens it over the conversation: its back arrow returns to the conversation, not to the place's
// own parent.
TEST_F(MainPageTest, APlaceOpenedFromTheChatGoesBackToTheConversation)
{
    PageBuilder blank = [](const RouteState&) -> QWidget* { return new QWidget; };
    auto router = std::make_shared<AppRouter>(
        QList<RouteDef>{RouteDef{.pattern = QStringLiteral("/"), .build = blank}, RouteDef{.pattern = QStringLiteral("/c/:conversationId"), .build = blank},
                        RouteDef{.pattern = QStringLiteral("/trees/:id"), .build = blank},
                        RouteDef{.pattern = QStringLiteral("/settings"), .build = blank, .children = {RouteDef{.pattern = QStringLiteral("mcp"), .build = blank}}}},
        AppRouter::Redirect([](const QString&) { return std::optional<QString>(); }));
    setRootNavigator(router.get());
    const std::shared_ptr<void> restore(nullptr, [](void*) { setRootNavigator(nullptr); });
    auto* body = page->findChild<MainPageChatBody*>();
    ASSERT_NE(body, nullptr);
    const ChatLinkHandlers links = body->chatLinks();
    const QString conversation = QStringLiteral("/c/") + id;
    for (const auto& [open, place] : {std::pair{std::function<void()>([&] { handleBubbleLinkTap(links, QStringLiteral("qv:///tree/t1")); }), QStringLiteral("/trees/t1")},
                                      std::pair{std::function<void()>([&] { links.pushRoute(QStringLiteral("/settings/mcp")); }), QStringLiteral("/settings/mcp")}}) {
        SCOPED_TRACE(place.toStdString());
        router->go(conversation);
        open();
        ASSERT_EQ(router->location(), place);
        ASSERT_TRUE(router->canPop());
        router->pop();
        EXPECT_EQ(router->location(), conversation);
    }
}

// The chat's link to the plant library opens the navigation on its features, as a drawer over a
// narrow chat and as the sidebar of a wide window.
TEST_F(MainPageTest, TheChatsLinkToTheFeaturesOpensThem)
{
    for (const int width : {500, 1400}) {
        SCOPED_TRACE(width);
        setSidebar(false);
        container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
        page->resize(width, 760);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 5000));
        auto* body = page->findChild<MainPageChatBody*>();
        ASSERT_NE(body, nullptr);
        handleBubbleLinkTap(body->chatLinks(), QStringLiteral("qv:///plant_library"));
        ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 5000));
        EXPECT_TRUE(child("mainNavBar")->isVisible());
        EXPECT_EQ(container->read(chatSidebarTabProvider)->value(), ChatSidebarTab::features);
    }
}

TEST_F(MainPageTest, TheTopBarsMenuButtonAndTitle)
{
    struct Case {
        int width;
        bool sidebarOpen;
        bool shown;
    };
    for (const Case k : {Case{599, true, true}, Case{600, true, false}, Case{600, false, true}}) {
        SCOPED_TRACE(k.width);
        setSidebar(k.sidebarOpen);
        topBar()->setFixedWidth(k.width);
        QCoreApplication::processEvents();
        EXPECT_EQ(topBar()->menuButtonShown(), k.shown);
    }
    setSidebar(false);
    QTest::mouseClick(topBar()->findChild<QPushButton*>(QStringLiteral("topBarMenuButton")), Qt::LeftButton);
    EXPECT_TRUE(container->read(sidebarOpenProvider).value());

    // A title of blanks shows nothing; the empty id is a new conversation.
    std::shared_ptr<DodedovChatsNotifier> chats = container->read(dodedovChatsProvider);
    runTask(chats->refresh());
    runTask(chats->rename(id, QStringLiteral("   ")));
    EXPECT_TRUE(waitUntil([&] { return topBar()->titleText().isEmpty(); }));
    runTask(chats->rename(id, QStringLiteral("  Plan the trip 🧳 ")));
    EXPECT_TRUE(waitUntil([&] { return topBar()->titleText() == QStringLiteral("Plan the trip 🧳"); }));
    container->read(currentDodedovChatIdProvider)->set(QString());
    EXPECT_EQ(topBar()->titleText(), QStringLiteral("New conversation"));
}

// ☰ opens the navigation in every width: the drawer over the chat alone, the sidebar beside an
// open workspace whose chat column is narrow (there the drawer used to close as it opened).
TEST_F(MainPageTest, TheMenuButtonOpensTheNavigationAtEveryWidth)
{
    container->overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    const auto pressMenu = [&] { QTest::mouseClick(topBar()->findChild<QPushButton*>(QStringLiteral("topBarMenuButton")), Qt::LeftButton); };
    setSidebar(false);
    page->resize(500, 700);
    ASSERT_EQ(page->plan().mode, AppMainLayoutMode::compactChat);
    pressMenu();
    EXPECT_TRUE(child("mainNavBar")->isVisible()) << "the drawer over the chat";
    EXPECT_EQ(child("mainNavBar")->geometry().left(), 0);
    QTest::mouseClick(child("sidebarScrim"), Qt::LeftButton, {}, QPoint(450, 300));

    page->resize(1100, 800);
    AppLayoutSnapshot s;
    s.panelOpen = true;
    setSnapshot(s);
    ASSERT_NE(page->plan().mode, AppMainLayoutMode::compactChat);
    ASSERT_LT(topBar()->width(), 600) << "the chat column beside the workspace is narrow";
    setSidebar(false);
    pressMenu();
    EXPECT_TRUE(container->read(sidebarOpenProvider).value());
    ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 2000));
    EXPECT_TRUE(child("mainNavBar")->isVisible());
    EXPECT_EQ(page->sidebarLeft(), 0) << "slid in";
}

// The controls a user presses on the main page, pressed with the pointer in both languages: ☰ at
// three widths opens the navigation, the composer's + opens its dock and each of its tiles (the
// bar's own list, so a new tile is pressed too) does what it says and closes the dock; what each
// step leaves on screen reads in the interface language.
TEST_F(MainPageTest, TheControlsAUserPressesDoWhatTheySayInBothLanguages)
{
    container->overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    const std::shared_ptr<void> restore = test::chineseUntilDone();
    followToolkitTranslations();
    // Names, and the find field's case glyph and its example folder.
    QStringList names{QStringLiteral("Tallisk"), QStringLiteral("Shift+Tab"),
                      QStringLiteral("Aa"), QStringLiteral("lib")};
    // The fixture's conversation carries the title the store gives an untitled one, "会话 " and
    // the start of its id: data, whose letters may read as a word.
    const QStringList stored{QString::fromUtf8("会话")};
    for (const QRegularExpressionMatch& m : QRegularExpression(QStringLiteral("[A-Za-z]+")).globalMatch(id.left(8)))
        names << m.captured();
    for (const char* locale : {I18n::english, I18n::chinese}) {
        SCOPED_TRACE(locale);
        // The language is chosen in the settings, which the main page gives way to: back, it is
        // built anew.
        page.reset();
        I18n::setLocale(QString::fromLatin1(locale));
        page = std::make_unique<MainPage>(*container, id);
        page->show();
        QCoreApplication::sendPostedEvents();
        std::string misread;
        const auto read = [&](const char* step) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const QStringList texts = test::shownTexts(page.get());
            const QStringList bad = QLatin1String(locale) == QLatin1String(I18n::chinese)
                                        ? test::englishWordsOnChineseScreen(texts, names)
                                        : test::chineseOnEnglishScreen(texts, stored);
            for (const QString& t : bad)
                misread += std::string("\n  ") + step + ": " + t.toStdString();
        };

        // ☰ alone over the chat, beside an open workspace, and in a wide window with the sidebar shut.
        struct Width {
            int width;
            bool workspace;
        };
        for (const Width w : {Width{500, false}, Width{1100, true}, Width{1400, false}}) {
            SCOPED_TRACE(w.width);
            AppLayoutSnapshot s;
            s.panelOpen = w.workspace;
            setSnapshot(s);
            setSidebar(false);
            page->resize(w.width, 760);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            auto* menu = topBar()->findChild<QPushButton*>(QStringLiteral("topBarMenuButton"));
            ASSERT_NE(menu, nullptr);
            ASSERT_TRUE(menu->isVisible());
            QTest::mouseClick(menu, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 5000));
            EXPECT_TRUE(child("mainNavBar")->isVisible());
            EXPECT_EQ(page->plan().mode == AppMainLayoutMode::compactChat ? child("mainNavBar")->geometry().left() : page->sidebarLeft(), 0)
                << "slid in";
            read("the navigation");
            if (QWidget* scrim = child("sidebarScrim"); scrim && scrim->isVisible())
                QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(scrim->width() - 10, scrim->height() / 2));
            setSidebar(false);
        }
        setSnapshot(AppLayoutSnapshot{});
        page->resize(1000, 760);

        // The composer's + and each tile of its dock.
        auto* bar = page->findChild<CommandBar*>();
        ASSERT_NE(bar, nullptr);
        auto* plus = bar->findChild<QToolButton*>(QStringLiteral("plus-button"));
        ASSERT_NE(plus, nullptr);
        const QList<CommandBarPlusAction> tiles = bar->plusActions();
        ASSERT_FALSE(tiles.isEmpty());
        bool permissionsPressed = false;
        for (const CommandBarPlusAction& action : tiles) {
            SCOPED_TRACE(action.label.toStdString());
            QTest::mouseClick(plus, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return bar->plusPanelShown(); }));
            read("the + dock");
            QToolButton* tile = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (QToolButton* t : bar->findChildren<QToolButton*>())
                    if (t->objectName() == QStringLiteral("plus-action-") + action.label && t->isVisible())
                        tile = t;
                return tile != nullptr;
            }));
            EXPECT_FALSE(tile->icon().isNull());
            EXPECT_EQ(tile->text(), tile->fontMetrics().elidedText(I(action.label), Qt::ElideRight, 68));
            const bool permissions = action.label == QStringLiteral("Permissions");
            QTest::mouseClick(tile, Qt::LeftButton);
            EXPECT_TRUE(waitUntil([&] { return !bar->plusPanelShown(); })) << "the dock closes on a tile";
            if (permissions) {
                permissionsPressed = true;
                EXPECT_TRUE(waitUntil([&] { return bar->docks().permissionPanelOpen(); })) << "the permissions tile opens their panel";
                read("the permissions panel");
                bar->docks().closePanel();
            }
            // A tile that opened the file chooser: it offers no made-up name to open, reads in the
            // interface language (its own buttons, labels and fields, not the user's files), and is
            // closed as the user would.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                if (!dialog || !dialog->isVisible())
                    continue;
                auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_NE(name, nullptr);
                EXPECT_EQ(name->text(), QString()) << "a name the user never typed";
                QStringList own;
                for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
                    own << b->text() << b->toolTip();
                for (QLabel* l : dialog->findChildren<QLabel*>())
                    own << l->text();
                own.removeAll(QString());
                const QStringList bad = QLatin1String(locale) == QLatin1String(I18n::chinese) ? test::englishWordsOnChineseScreen(own, names)
                                                                                             : test::chineseOnEnglishScreen(own, {});
                for (const QString& t : bad)
                    misread += "\n  the file chooser: " + t.toStdString();
                dialog->reject();
            }
        }
        EXPECT_TRUE(permissionsPressed) << "the AI chat's composer offers its permissions";
        EXPECT_TRUE(misread.empty()) << "not in the interface language:" << misread;
    }
}

TEST_F(MainPageTest, TheNavigationBarListsConversationsAndStartsANewOne)
{
    page->resize(1200, 700);
    setSidebar(true);
    std::shared_ptr<DodedovChatsNotifier> chats = container->read(dodedovChatsProvider);
    runTask(chats->refresh());
    runTask(chats->rename(id, QStringLiteral("First chat")));
    // A second conversation, newer, whose title is wider than the bar.
    const QString longTitle = QString::fromUtf8("Ein sehr langer Titel über die Reiseplanung nach Kyōto und zurück 🧳");
    const QString other = runTask(chats->createNew()).id;
    runTask(chats->rename(other, longTitle));
    container->read(currentDodedovChatIdProvider)->set(id);
    auto tiles = [&] { return page->findChildren<ConversationTile*>(QStringLiteral("conversationTile")); };
    auto tileOf = [&](const QString& conversation) -> ConversationTile* {
        for (ConversationTile* t : tiles())
            if (t->property("conversationId").toString() == conversation)
                return t;
        return nullptr;
    };
    // The renamed title reaches the tiles with the bar's next rebuild, and its cut with the layout.
    const auto cutShort = [&](const QString& shown) {
        return shown.size() > 1 && shown.endsWith(QChar(0x2026)) && longTitle.startsWith(shown.chopped(1));
    };
    ASSERT_TRUE(waitUntil([&] {
        return tiles().size() == 2 && tileOf(id) && tileOf(id)->isSelected() && tileOf(other) && cutShort(tileOf(other)->titleShown());
    })) << (tileOf(other) ? tileOf(other)->titleShown().toStdString() : std::string("no tile"));
    // In the list's order, one tile each; only the current one is marked.
    const QList<ConversationEntity> listed = *container->read(projectConversationsProvider)->value();
    ASSERT_EQ(listed.size(), 2);
    QList<QString> shownIds;
    for (QWidget* w : page->findChild<QWidget*>(QStringLiteral("conversationList"))->findChildren<QWidget*>(QStringLiteral("conversationTile"),
                                                                                                            Qt::FindDirectChildrenOnly))
        shownIds << w->property("conversationId").toString();
    EXPECT_EQ(shownIds, (QList<QString>{listed[0].id, listed[1].id}));
    EXPECT_EQ(tileOf(id)->titleShown(), QStringLiteral("First chat"));
    EXPECT_FALSE(tileOf(other)->isSelected());
    EXPECT_LE(tileOf(other)->width(), MainNavBar::kWidth);
    ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 2000));
    EXPECT_TRUE(test::drawnText(tileOf(id)).contains(QStringLiteral("First chat"))) << test::drawnText(tileOf(id)).toStdString();
    // What the tile draws is the title cut short to its width.
    const QString drawnTitle = test::drawnText(tileOf(other));
    EXPECT_TRUE(cutShort(drawnTitle)) << drawnTitle.toStdString();
    screenshot(page.get(), QStringLiteral("navigation-bar.png"));

    // A tap opens it: selected, routed to, and marked after the rebuild.
    QTest::mouseClick(tileOf(other), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return container->read(currentDodedovChatIdProvider)->value() == other; }));
    EXPECT_TRUE(waitUntil([&] { return container->read(appRouterProvider)->location() == QStringLiteral("/c/") + other; }));
    ASSERT_TRUE(waitUntil([&] { return tileOf(other) && tileOf(other)->isSelected() && !tileOf(id)->isSelected(); }));
    runTask(chats->remove(other));
    ASSERT_TRUE(waitUntil([&] { return tiles().size() == 1; }));
    container->read(currentDodedovChatIdProvider)->set(id);

    // Two tabs without the friend feature; a Friends tab chosen elsewhere falls back to AI.
    EXPECT_EQ(page->findChildren<QPushButton*>(QStringLiteral("navTab-features")).size(), 1);
    EXPECT_EQ(page->findChildren<QPushButton*>(QStringLiteral("navTab-ai")).size(), 1);
    container->read(activeFriendChatIdProvider).set(QStringLiteral("f1"));
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    EXPECT_TRUE(waitUntil([&] { return container->read(chatSidebarTabProvider)->value() == ChatSidebarTab::ai; }));
    EXPECT_FALSE(container->read(activeFriendChatIdProvider).value().has_value());

    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::features);
    EXPECT_TRUE(waitUntil([&] { return page->findChild<QWidget*>(QStringLiteral("featuresEmpty")) != nullptr; }));
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);

    // Typing a search keeps the field's focus through the rebuilds it causes.
    auto* search = page->findChild<QLineEdit*>(QStringLiteral("aiSearchField"));
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral(" fir"));
    QTest::qWait(20);
    EXPECT_TRUE(search->hasFocus());
    EXPECT_EQ(container->read(chatSearchQueryProvider).value(), QStringLiteral("fir"));
    search->clear();
    QPushButton* start = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (start = page->findChild<QPushButton*>(QStringLiteral("newConversationButton"))) != nullptr; }));
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), QString());
    EXPECT_TRUE(waitUntil([&] { return container->read(appRouterProvider)->location() == QStringLiteral("/"); }));

    // Choosing a listed conversation makes it current and goes to it.
    ASSERT_TRUE(waitUntil([&] { return tiles().size() == 1 && !tiles()[0]->isSelected(); }));
    QTest::mouseClick(tiles()[0], Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return container->read(currentDodedovChatIdProvider)->value() == id; }));
    EXPECT_TRUE(waitUntil([&] { return container->read(appRouterProvider)->location() == QStringLiteral("/c/") + id; }));
}

// The controlling device is named by that device: its name is drawn as typed and loads nothing.
TEST_F(MainPageTest, TheControllingDevicesNameShowsAsItIs)
{
    const RemoteControlAllowed allowed;
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    page->resize(1400, 700);
    QWidget* banner = child("remoteControlBanner");
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        container->read(remoteControlledByProvider).set(text);
        ASSERT_TRUE(waitUntil([&] { return banner->isVisible() && static_cast<QLabel*>(banner)->text().endsWith(text); }));
        EXPECT_EQ(test::placesReadingMarkup(banner, {text}), QStringList());
        EXPECT_EQ(test::textsNotDrawn(banner, {text}), QStringList());
    }
    container->read(remoteControlledByProvider).set(std::nullopt);
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST_F(MainPageTest, TheRemoteHostRunsWhileAMainPageLivesAndItsBannerCoversThePage)
{
    const RemoteControlAllowed allowed;
    EXPECT_TRUE(container->isBuilt(remoteHostHandlerProvider));

    // Over everything at the top, in both arrangements.
    container->read(remoteControlledByProvider).set(QStringLiteral("Büro-Laptop 💻"));
    QWidget* banner = child("remoteControlBanner");
    for (const int width : {599, 1200}) {
        SCOPED_TRACE(width);
        page->resize(width, 700);
        setSidebar(true);
        ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 2000));
        ASSERT_TRUE(banner->isVisible());
        EXPECT_EQ(banner->geometry().topLeft(), QPoint(0, 0));
        EXPECT_EQ(banner->width(), width);
        EXPECT_EQ(page->childAt(width / 2, banner->height() / 2), banner);
        EXPECT_TRUE(static_cast<QLabel*>(banner)->text().endsWith(QStringLiteral("Controlled by Büro-Laptop 💻")));
    }
    EXPECT_TRUE(test::drawnText(banner).contains(QStringLiteral("Controlled by Büro-Laptop 💻"))) << test::drawnText(banner).toStdString();
    screenshot(page.get(), QStringLiteral("controlled-banner.png"));

    // A second page of the same account shares the host.
    auto second = std::make_unique<MainPage>(*container, id);
    page.reset();
    EXPECT_TRUE(container->isBuilt(remoteHostHandlerProvider));
    EXPECT_TRUE(container->read(remoteControlledByProvider).value().has_value());

    // Another account's service replaces the host; the page takes up the new one.
    container->invalidate(remoteControlServiceProvider);
    EXPECT_FALSE(container->isBuilt(remoteHostHandlerProvider));
    EXPECT_TRUE(waitUntil([&] { return container->isBuilt(remoteHostHandlerProvider); }));
    // The new host loaded the stored permissions.
    EXPECT_TRUE(container->read(allowRemoteControlProvider).value());

    // The last page gone, this device no longer answers, and nobody controls it.
    second.reset();
    EXPECT_FALSE(container->isBuilt(remoteHostHandlerProvider));
    EXPECT_FALSE(container->read(remoteControlledByProvider).value().has_value());
}

TEST_F(MainPageTest, FilesDroppedOnTheConversationBecomePendingReferences)
{
    runTask(container->read(chatStateProvider(id))->waitForInitialMessageLoad());
    page->resize(1000, 700);
    QTemporaryDir dir;
    const QString notes = dir.filePath(QStringLiteral("Notizen – März.txt"));
    QFile f(notes);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
    f.close();
    QWidget* pane = child("conversationPane");
    auto drop = [&](QMimeData* mime) {
        const QPoint at = pane->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(pane, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(pane, &dropped);
    };
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(notes), QUrl(QStringLiteral("https://example.com/a.pdf"))});
    drop(&files);
    auto pending = [&] { return container->read(pendingFilesProvider(id))->value(); };
    ASSERT_TRUE(waitUntil([&] { return pending().size() == 1; }));
    EXPECT_EQ(pending()[0].path, notes);

    // Text carries no file: the user is told what a drop is for.
    QMimeData text;
    text.setText(QStringLiteral("just words"));
    drop(&text);
    EXPECT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("Drop images or files here"); }));
    EXPECT_EQ(pending().size(), 1);
}

TEST_F(MainPageTest, ASentMessageStreamsItsAnswerWithAToolCall)
{
    page->resize(1000, 760);
    const QString args = QString::fromStdString(Json{{"command", "ls"}, {"description", "List the files"}}.dump());
    server.enqueue(test::ModelTurn::reply({test::ModelStep::text({"Let me ", "look."}), test::ModelStep::toolCall("call-1", "Bash", {args})}));
    server.enqueue(test::ModelTurn::reply({test::ModelStep::text({"The folder ", "is empty."})}));
    auto* bar = page->findChild<CommandBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->findChild<DodedovChatArea*>() != nullptr; }, 20000));
    bar->input()->setFocus();
    bar->input()->insertPlainText(QStringLiteral("What is in the folder? 📁"));
    QTest::keyClick(bar->input(), Qt::Key_Return);

    DodedovChatSessionController& chat = *container->read(chatStateProvider(id));
    ASSERT_TRUE(waitUntil([&] {
        if (chat.state().pendingPermission)
            chat.confirmPending(chat.state().pendingPermission->requestId);
        return test::drawnText(page->findChild<DodedovChatArea*>()).contains(QStringLiteral("The folder is empty."));
    }, 30000));
    const QString drawn = test::drawnText(page->findChild<DodedovChatArea*>());
    EXPECT_TRUE(drawn.contains(QStringLiteral("What is in the folder? 📁"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("Let me look."))) << drawn.toStdString();
    // The Bash call is drawn as its summary row.
    EXPECT_TRUE(drawn.contains(QStringLiteral("listed 1 directory"))) << drawn.toStdString();
    screenshot(page.get(), QStringLiteral("streamed-answer-with-tool-call.png"));
}

// The first Enter of a new conversation creates it; an Enter meanwhile is not taken, so its
// text stays in the composer instead of vanishing unsent.
TEST_F(MainPageTest, ASecondEnterWhileTheNewConversationIsCreatedKeepsItsText)
{
    // The conversation made by the first Enter has a model of its own to answer it: without one
    // its send fails once the model list is read, and gives its text back before the second.
    AiSubModel chat;
    chat.baseUrl = server.openAiBaseUrl();
    chat.model = QStringLiteral("scripted-model");
    chat.apiKey = QStringLiteral("sk-test");
    AiModel scripted;
    scripted.id = QStringLiteral("custom:scripted");
    scripted.source = AiModelSource::custom;
    scripted.children = {{QStringLiteral("chat"), chat}};
    models = {scripted};
    container->invalidate(availableModelsProvider);
    server.enqueue(test::ModelTurn::reply({test::ModelStep::text({"Noted."})}));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<DodedovChatArea*>() != nullptr; }, 20000));
    // A new conversation, as the route "/" brings it to the page: after the page's own start,
    // which chooses the conversation the page was made for and may not have run yet.
    std::shared_ptr<CurrentChatIdNotifier> current = container->read(currentDodedovChatIdProvider);
    page->setConversationId(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return current->chosen() == QString(); }));
    auto* bar = page->findChild<CommandBar*>();
    ASSERT_NE(bar, nullptr);
    // The new conversation's file is written on a worker of the blocking-work pool; its one
    // thread waits until both sends are in, so the conversation is still being created at the
    // second (a free worker could finish the write before the first send looks for it).
    test::HeldWorkPool held;
    ASSERT_TRUE(held.holding());
    bar->input()->insertPlainText(QStringLiteral("first prompt"));
    spawnDetached(bar->send(), "first send");
    const bool firstTaken = bar->text().isEmpty();
    const bool creating = current->value().isEmpty();
    bar->input()->insertPlainText(QStringLiteral("second prompt"));
    spawnDetached(bar->send(), "second send");
    const QString kept = bar->text();
    held.release();
    EXPECT_TRUE(firstTaken) << "the first send was taken";
    ASSERT_TRUE(creating) << "the conversation is still being created";
    EXPECT_EQ(kept, QStringLiteral("second prompt"));
    ASSERT_TRUE(waitUntil([&] { return !current->value().isEmpty(); }, 20000));
    DodedovChatSessionController& created = *container->read(chatStateProvider(current->value()));
    ASSERT_TRUE(waitUntil([&] { return !created.state().isBusy && created.canTakeSend(); }, 20000));
    EXPECT_EQ(bar->text(), QStringLiteral("second prompt")) << "the text went over to the created conversation";
    EXPECT_FALSE(created.state().error.has_value()) << (created.state().error ? chatErrorText(*created.state().error) : QString()).toStdString();
}

TEST_F(MainPageTest, WithoutAModelTheChatSaysSo)
{
    const QString bare = runTask(container->read(dodedovChatRepositoryProvider)->create(QStringLiteral("default-sandbox"), "u1")).id;
    container->overrideWith(chatEndpointProvider(bare), [](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(std::nullopt));
    });
    page->resize(900, 700);
    // The first conversation's area must have gone, or the text goes to that conversation.
    ASSERT_TRUE(waitUntil([&] { return page->findChild<DodedovChatArea*>() != nullptr; }, 20000));
    QPointer<DodedovChatArea> first = page->findChild<DodedovChatArea*>();
    container->read(currentDodedovChatIdProvider)->set(bare);
    // The replaced area is only hidden until the loop deletes it later.
    ASSERT_TRUE(waitUntil([&] {
        for (DodedovChatArea* a : page->findChildren<DodedovChatArea*>())
            if (a != first && a->isVisible())
                return first.isNull() || !first->isVisible();
        return false;
    }, 20000));
    auto* bar = page->findChild<CommandBar*>();
    bar->input()->insertPlainText(QStringLiteral("hello"));
    bar->input()->setFocus();
    QTest::keyClick(bar->input(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return test::drawnText(page.get()).contains(QStringLiteral("No chat-capable model selected")); }, 20000))
        << test::drawnText(page.get()).toStdString();
    screenshot(page.get(), QStringLiteral("no-model.png"));
    // The banner says to open Settings, and its button does, at the model settings.
    std::shared_ptr<AppRouter> router = container->read(appRouterProvider);
    setRootNavigator(router.get());
    const auto unset = qScopeGuard([] { setRootNavigator(nullptr); });
    QAbstractButton* settings = nullptr;
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>(QStringLiteral("chat-banner-settings")))
        if (b->isVisible())
            settings = b;
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(settings, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return router->location() == QStringLiteral("/settings/models"); })) << router->location().toStdString();
}

} // namespace

namespace tallisk {
namespace {

// Pages that decide the conversation themselves: nothing is chosen before they show, and the
// session set-up's hooks report what they were given.
TEST_F(MainPageTest, AModelThatCannotBeResolvedShowsTheErrorCardInPlaceOfTheChat)
{
    page->resize(900, 700);
    ASSERT_TRUE(waitUntil([&] { return page->findChild<DodedovChatArea*>() != nullptr; }, 20000));
    const auto errorBody = [&]() -> ChatErrorBody* {
        for (ChatErrorBody* b : page->findChildren<ChatErrorBody*>())
            if (b->isVisible())
                return b;
        return nullptr;
    };
    const auto shownArea = [&]() -> DodedovChatArea* {
        for (DodedovChatArea* a : page->findChildren<DodedovChatArea*>())
            if (a->isVisible())
                return a;
        return nullptr;
    };
    const auto chatShown = [&] { return shownArea() != nullptr; };

    // The user's only model is a custom one without its key: the resolver's own words, and the
    // way to the settings; the composer stays.
    AiSubModel chat;
    chat.baseUrl = QStringLiteral("http://127.0.0.1:9");
    chat.model = QStringLiteral("m");
    AiModel keyless;
    keyless.id = QStringLiteral("custom:mine");
    keyless.source = AiModelSource::custom;
    keyless.children = {{QStringLiteral("chat"), chat}};
    models = {keyless};
    container->invalidate(availableModelsProvider);
    ASSERT_TRUE(waitUntil([&] { return errorBody() != nullptr; }, 20000));
    ChatErrorBody* body = errorBody();
    EXPECT_FALSE(chatShown());
    EXPECT_NE(page->findChild<CommandBar*>(), nullptr);
    QString seen = test::drawnText(body);
    EXPECT_TRUE(seen.contains(QStringLiteral("Model configuration required")) && seen.contains(QStringLiteral("API key")))
        << seen.toStdString();
    screenshot(page.get(), QStringLiteral("model-needs-key.png"));
    QTest::mouseClick(body->actionButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return container->read(appRouterProvider)->location() == QStringLiteral("/settings/models"); }))
        << container->read(appRouterProvider)->location().toStdString();

    // A model service out of reach: Retry resolves every conversation's model again, and the
    // chat comes back once it resolves.
    const QString other = runTask(container->read(dodedovChatRepositoryProvider)->create(QStringLiteral("default-sandbox"), "u1")).id;
    auto attempts = std::make_shared<int>(0);
    container->overrideWith(sessionModelProvider(other), [attempts](StateContainer&) {
        using Model = AsyncValue<std::optional<AiModel>>;
        if ((*attempts)++ == 0)
            return AsyncNotifier<std::optional<AiModel>>(
                Model::failure(std::make_exception_ptr(std::runtime_error("SocketException: Connection refused (errno = 111)"))));
        return AsyncNotifier<std::optional<AiModel>>(Model::data(std::nullopt));
    });
    models.clear();
    container->invalidate(availableModelsProvider);
    container->read(currentDodedovChatIdProvider)->set(other);
    ASSERT_TRUE(waitUntil([&] { return errorBody() && errorBody()->category() == ChatErrorCategory::networkRestriction; }, 20000));
    seen = test::drawnText(errorBody());
    EXPECT_TRUE(seen.contains(QStringLiteral("Original error: SocketException: Connection refused (errno = 111)"))) << seen.toStdString();
    EXPECT_FALSE(chatShown());
    screenshot(page.get(), QStringLiteral("model-service-unreachable.png"));
    QTest::mouseClick(errorBody()->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return chatShown() && errorBody() == nullptr; }, 20000));
    EXPECT_EQ(*attempts, 2);
    DodedovChatArea* area = shownArea();
    EXPECT_TRUE(waitUntil([&] { return area->emptyState()->isVisible() && area->personaChoice() != nullptr; }));
    EXPECT_TRUE(test::drawnText(area).contains(QStringLiteral("Start a conversation"))) << test::drawnText(area).toStdString();
    screenshot(page.get(), QStringLiteral("empty-chat-after-retry.png"));
}

class MainPageSessionTest : public test::ChatSessionFixture {
protected:
    InMemoryPreferenceStore crashPrefs;
    std::shared_ptr<test::MemorySettingsStore> settingsStore = std::make_shared<test::MemorySettingsStore>();
    QStringList started; // "<session> <source>" of each set-up
    QStringList locations;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<MainPage> page;

    void SetUp() override
    {
        test::ChatSessionFixture::SetUp();
        processstate::resetForTests();
        CrashRecovery::resetForTests();
        CrashRecovery::setPreferences(&crashPrefs);
        SessionSetupServices s;
        s.runSessionStartHooksOutsideLoop = [this](const QString& id, const QString& source) { started << id + " " + source; };
        setSessionSetupServices(s);
        MainPage::resetOneTimePromptsForTests();
        WorkEnvironmentManager::instance().resetForTests();
        // The account's own work environment, as signing in gives it.
        WorkEnvironmentManager::instance().useAccount(QStringLiteral("u1"), QString());
        // The active project is a device preference of the process: an earlier test's switch stays.
        runTask(container->read(activeProjectIdProvider).set(QString::fromLatin1(kDefaultProjectId)));
        auto settings = settingsStore;
        container->overrideWith(settingsStoreProvider, [settings](StateContainer&) { return std::shared_ptr<SettingsStore>(settings); });
        container->overrideWith(defaultSmallFastModelIdProvider, [](StateContainer&) {
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        });
        container->overrideWith(availableModelsProvider, [](StateContainer&) {
            return AsyncNotifier<QList<AiModel>>(AsyncValue<QList<AiModel>>::data({}));
        });
        // "/" and "/c/:id" show the main page itself, so it can be the top route.
        StateContainer* c = container.get();
        container->overrideWith(appRouterProvider, [c](StateContainer&) {
            PageBuilder main = [c](const RouteState& s) -> QWidget* {
                const auto id = s.params.find(QStringLiteral("conversationId"));
                return new MainPage(*c, id == s.params.end() ? std::nullopt : std::optional<QString>(*id));
            };
            PageBuilder blank = [](const RouteState&) -> QWidget* { return new QWidget; };
            return std::make_shared<AppRouter>(
                QList<RouteDef>{RouteDef{.pattern = QStringLiteral("/"), .build = main},
                                RouteDef{.pattern = QStringLiteral("/c/:conversationId"), .build = main},
                                RouteDef{.pattern = QString::fromLatin1(MainPage::kWorkEnvironmentRoute), .build = blank}},
                AppRouter::Redirect([](const QString&) { return std::optional<QString>(); }));
        });
    }
    void TearDown() override
    {
        page.reset();
        window.reset();
        AppUpdateService::configure({});
        setSessionSetupServices({});
        processstate::resetForTests();
        CrashRecovery::resetForTests();
        test::ChatSessionFixture::TearDown();
    }

    // A conversation of this device in the project whose last message is minutesAgo old.
    QString conversation(const QString& project, int minutesAgo)
    {
        const QString made = runTask(store->createSession(project));
        auto m = std::make_shared<UserMessage>(QStringLiteral("hello"));
        m->timestamp = MessageTime::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo));
        runTask(store->appendEntries(made, {m}));
        return made;
    }
    CurrentChatIdNotifier& current() { return *container->read(currentDodedovChatIdProvider); }
    // The page on its own, outside the router.
    void open(std::optional<QString> conversationId)
    {
        page = std::make_unique<MainPage>(*container, std::move(conversationId));
        page->resize(900, 700);
        page->show();
    }
    // The router's page in a window, as the application shows it.
    AppRouter& routed(const QString& location)
    {
        AppRouter& router = *container->read(appRouterProvider);
        QObject::connect(&router, &AppRouter::locationChanged, [this](const QString& l) { locations << l; });
        window = std::make_unique<QWidget>();
        window->resize(1000, 700);
        router.view()->setParent(window.get());
        router.view()->resize(1000, 700);
        window->show();
        router.go(location);
        return router;
    }
    AppDialogRoute* dialog(const char* name = nullptr) const
    {
        for (AppDialogRoute* d : window->findChildren<AppDialogRoute*>())
            if (d->isVisible() && (!name || d->objectName() == QLatin1String(name)))
                return d;
        return nullptr;
    }
};

TEST_F(MainPageSessionTest, SlashResumesTheRecentConversationOrStartsANewOne)
{
    const QString recent = conversation(QStringLiteral("default-sandbox"), 2);
    conversation(QStringLiteral("other"), 1);
    EXPECT_FALSE(current().chosen());
    open(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return current().chosen() == recent; }));
    ASSERT_TRUE(waitUntil([&] { return started == QStringList{recent + " resume"}; })) << started.join(", ").toStdString();
    EXPECT_EQ(processstate::sessionIdOrNone(), recent);

    // "/" again with a new conversation current: nothing changes.
    current().set(QString());
    open(std::nullopt);
    QTest::qWait(50);
    EXPECT_EQ(current().chosen(), QString());
    EXPECT_EQ(started.size(), 1);
}

TEST_F(MainPageSessionTest, SlashWithNothingRecentStartsANewConversation)
{
    conversation(QStringLiteral("default-sandbox"), 31); // too old to resume
    open(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return current().chosen().has_value(); }));
    EXPECT_EQ(current().chosen(), QString());
    QTest::qWait(50);
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(MainPageSessionTest, AConversationsSessionIsSetUpAndAnUncleanExitMakesItsConversationCurrent)
{
    // The previous run set up "crashed" and never marked a clean exit.
    runTask(CrashRecovery::markSessionStart(QStringLiteral("crashed"), QStringLiteral("u1")));
    open(id);
    ASSERT_TRUE(waitUntil([&] { return started == QStringList{id + " resume"}; })) << started.join(", ").toStdString();
    EXPECT_TRUE(waitUntil([&] { return current().chosen() == QStringLiteral("crashed"); }));
    EXPECT_EQ(processstate::sessionIdOrNone(), id);
}

TEST_F(MainPageSessionTest, WithoutASignedInUserNoSessionIsSetUp)
{
    container->read(currentUserIdProvider).set(std::nullopt);
    open(id);
    ASSERT_TRUE(waitUntil([&] { return current().chosen() == id; }));
    QTest::qWait(50);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_FALSE(processstate::sessionIdOrNone());
}

TEST_F(MainPageSessionTest, OnlyTheLatestProjectSwitchNavigates)
{
    conversation(QStringLiteral("p1"), 5); // the stale switch would have somewhere to go
    const QString inP2 = conversation(QStringLiteral("p2"), 90); // older than 30 minutes still counts
    AppRouter& router = routed(QStringLiteral("/c/") + id);
    ASSERT_TRUE(waitUntil([&] { return router.currentPage() && current().chosen() == id; }));
    locations.clear();
    ActiveProjectIdController& project = container->read(activeProjectIdProvider);
    spawnDetached(project.set(QStringLiteral("p1")), "switch");
    spawnDetached(project.set(QStringLiteral("p2")), "switch");
    EXPECT_EQ(current().value(), QString()); // a new conversation at once
    ASSERT_TRUE(waitUntil([&] { return router.location() == QStringLiteral("/c/") + inP2; }));
    QTest::qWait(50);
    // Even with the list cached, a switch is answered after the change, never inside it: the
    // first one is stale by then and goes nowhere.
    EXPECT_EQ(locations, QStringList{QStringLiteral("/c/") + inP2});
    EXPECT_EQ(current().value(), inP2);

    // A project without conversations goes home.
    runTask(project.set(QStringLiteral("p3")));
    EXPECT_TRUE(waitUntil([&] { return router.location() == QStringLiteral("/"); }));
}

TEST_F(MainPageSessionTest, TheWorkEnvironmentIsOfferedOncePerRunAndOnlyOnTheTopPage)
{
    const auto chinese = test::chineseUntilDone(); // a fresh device follows the default language
    WorkEnvironmentManager& manager = WorkEnvironmentManager::instance();
    runTask(awaitShared(manager.initialize()));
    ASSERT_FALSE(manager.prompted());
    // A build that can install here: an installer with its digest and a source.
    const WorkEnvironmentCatalogue shipped = manager.catalogue();
    WorkEnvironmentCatalogue installable = shipped;
    installable.micromamba = {QStringLiteral("micromamba.tar.bz2"), QStringLiteral("ab"),
                              {WorkEnvironmentSource{.id = QStringLiteral("here"), .url = QStringLiteral("http://127.0.0.1:9/m")}}};
    manager.setCatalogue(installable);
    struct Restore {
        WorkEnvironmentManager& m;
        WorkEnvironmentCatalogue c;
        ~Restore() { m.setCatalogue(c); }
    } restore{manager, shipped};
    // A dialog covers the first page: it does not ask.
    AppRouter& router = routed(QStringLiteral("/c/") + id);
    ASSERT_TRUE(waitUntil([&] { return router.currentPage() != nullptr; }));
    AppDialogRoute* cover = AppConfirmDialog::open(window.get(), QStringLiteral("OK"), QStringLiteral("Something else"));
    // The page that was built with the route waits for its first frame; another takes its place.
    router.go(QStringLiteral("/"));
    QTest::qWait(50);
    EXPECT_FALSE(MainPage::workEnvironmentPromptShown());
    cover->close();
    ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }));

    // The next top page asks, and the question counts as asked before it shows.
    router.go(QStringLiteral("/c/") + id);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    EXPECT_TRUE(MainPage::workEnvironmentPromptShown());
    EXPECT_TRUE(manager.prompted());
    const QString text = test::drawnText(dialog());
    EXPECT_TRUE(text.contains(QStringLiteral("工作环境部署"))) << text.toStdString();
    AppActionButton* later = nullptr;
    for (AppActionButton* b : dialog()->findChildren<AppActionButton*>())
        if (test::drawnText(b).contains(QStringLiteral("暂不")))
            later = b;
    ASSERT_NE(later, nullptr);
    later->click();
    ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }));
    EXPECT_EQ(router.location(), QStringLiteral("/c/") + id);

    // Later pages of this run do not ask again.
    router.go(QStringLiteral("/"));
    QTest::qWait(50);
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(MainPageSessionTest, WhereNothingCanBeInstalledTheWorkEnvironmentIsNotOffered)
{
    WorkEnvironmentManager& manager = WorkEnvironmentManager::instance();
    runTask(awaitShared(manager.initialize()));
    // No installer for this system, as on every system but Windows.
    const WorkEnvironmentCatalogue shipped = manager.catalogue();
    manager.setCatalogue(WorkEnvironmentCatalogue{});
    struct Restore {
        WorkEnvironmentManager& m;
        WorkEnvironmentCatalogue c;
        ~Restore() { m.setCatalogue(c); }
    } restore{manager, shipped};
    ASSERT_FALSE(manager.canDeploy());
    AppRouter& router = routed(QStringLiteral("/c/") + id);
    ASSERT_TRUE(waitUntil([&] { return router.currentPage() != nullptr; }));
    QTest::qWait(100);
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_FALSE(MainPage::workEnvironmentPromptShown());
    EXPECT_FALSE(manager.prompted()) << "a build that can install may still ask later";
}

TEST_F(MainPageSessionTest, AStartupOfferMayBeSkippedAndIsAskedOncePerRun)
{
    test::LoopbackHttpServer site;
    // The update site is reached over HTTPS only, and an update is offered only where a launcher
    // can install it.
    test::LoopbackTlsFront tls{site.port()};
    tls.trustForProcess();
    site.route(QStringLiteral("GET"), QStringLiteral("/downloads/latest-windows.json"),
               test::HttpReply::json(200, R"({"version":"3.0.0","url":"https://127.0.0.1:1/p.exe","sha256":"AB","size":2})"));
    InMemoryPreferenceStore preferences;
    ManualClock clock(QDateTime::fromMSecsSinceEpoch(100'000'000'000, Qt::UTC));
    AppUpdateService::configure({.preferences = &preferences, .clock = &clock,
                                 .downloadBase = tls.url(QStringLiteral("/downloads")).toString(), .runningVersion = QStringLiteral("1.0.0"),
                                 .workDir = QDir::tempPath() + QStringLiteral("/tallisk-main-page-update"),
                                 .launcher = std::make_shared<ProcessUpdateLauncher>(QStringLiteral("/bin/false"), QStringList())});
    // The other question was answered in an earlier run; it would cover the page.
    runTask(WorkEnvironmentManager::instance().markPrompted());
    AppRouter& router = routed(QStringLiteral("/c/") + id);
    ASSERT_TRUE(waitUntil([&] { return dialog("appUpdateDialog") != nullptr; }));
    EXPECT_TRUE(MainPage::appUpdateChecked());
    std::shared_ptr<AppUpdateCoordinator> coordinator = container->read(appUpdateCoordinatorProvider);
    ASSERT_TRUE(coordinator->notice());
    EXPECT_EQ(coordinator->notice()->version, QStringLiteral("3.0.0"));
    auto* ignore = dialog("appUpdateDialog")->findChild<AppActionButton*>(QStringLiteral("appUpdateIgnore"));
    ASSERT_NE(ignore, nullptr);
    ASSERT_TRUE(ignore->isVisible());
    ignore->click();
    EXPECT_TRUE(waitUntil([&] { return dialog("appUpdateDialog") == nullptr; }));
    EXPECT_FALSE(coordinator->notice());
    EXPECT_EQ(preferences.getString(QStringLiteral("app_update_ignored_version")), QStringLiteral("3.0.0"));

    // Once per run: another page checks nothing.
    const qsizetype asked = site.requests().size();
    router.go(QStringLiteral("/"));
    QTest::qWait(50);
    EXPECT_EQ(dialog("appUpdateDialog"), nullptr);
    EXPECT_EQ(site.requests().size(), asked);
}

} // namespace
} // namespace tallisk
