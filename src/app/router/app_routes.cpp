#include "app/router/app_routes.h"

#include "app/app_layout_manager.h"
#include "app/login/login_page.h"
#include "app/main_page.h"
#include "app/login/qr_scan_login_page.h"
#include "app/settings_ready_gate.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "plugins/general/presentation/general_episodes_page.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The screen of a location whose page is not part of this build yet: it names the page, so a
// route still lands somewhere a user can leave.
QWidget* pendingPage(const QString& title, const RouteState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pendingPage"));
    page->setProperty("routeTitle", title);
    auto* column = new QVBoxLayout(page);
    column->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel(title);
    QFont f = label->font();
    f.setPixelSize(16);
    label->setFont(f);
    column->addWidget(label, 0, Qt::AlignHCenter);
    Q_UNUSED(state);
    return page;
}

PageBuilder pending(QString title)
{
    return [title](const RouteState& s) { return pendingPage(title, s); };
}

RouteDef route(QString pattern, std::optional<QString> name, PageBuilder build, QList<RouteDef> children = {})
{
    RouteDef r;
    r.pattern = std::move(pattern);
    r.name = std::move(name);
    r.build = std::move(build);
    r.children = std::move(children);
    return r;
}

RouteDef redirectRoute(QString pattern, QString name, QString target)
{
    RouteDef r;
    r.pattern = std::move(pattern);
    r.name = std::move(name);
    r.redirect = std::move(target);
    return r;
}

QString n(const char* s)
{
    return QString::fromLatin1(s);
}

} // namespace

bool isPreAuthAboutRoute(const QString& path)
{
    return path == QLatin1String("/settings/about") || path == QLatin1String("/settings/licenses")
        || path == QLatin1String("/settings/whats_new");
}

std::optional<QString> appRedirect(bool signedIn, const QString& path)
{
    if (path == QLatin1String("/qr-scan"))
        return signedIn ? QStringLiteral("/") : QStringLiteral("/login");
    if (!signedIn && path != QLatin1String("/login") && !isPreAuthAboutRoute(path))
        return QStringLiteral("/login");
    if (signedIn && path == QLatin1String("/login"))
        return QStringLiteral("/");
    return std::nullopt;
}

QList<RouteDef> appRoutes(StateContainer& container)
{
    StateContainer* c = &container;
    QList<RouteDef> settingsChildren{
        route(n("account"), n("settings_account"), pending(n("AccountSettingsPage"))),
        route(n("instructions"), std::nullopt, pending(n("InstructionsSettingsPage"))),
        route(n("permissions"), n("settings_permissions"), pending(n("PermissionSettingsPage"))),
        route(n("hooks"), n("settings_hooks"), pending(n("HooksSettingsPage"))),
        route(n("plugins"), n("settings_plugins"), pending(n("PluginSettingsPage")),
              {route(n("marketplace"), n("settings_plugins_marketplace"), pending(n("PluginMarketplacePage")))}),
        route(n("agents"), n("settings_agents"), pending(n("AgentsSettingsPage")),
              {route(n("detail"), n("settings_agent_detail"), pending(n("AgentDetailPage")))}),
        route(n("mcp"), n("settings_mcp"), pending(n("McpSettingsPage"))),
        route(n("domains"), n("settings_domains"), pending(n("DomainSettingsPage"))),
        route(n("experts"), n("settings_experts"), pending(n("PersonaSettingsPage"))),
        route(n("displays"), n("settings_displays"), pending(n("DisplaysSettingsPage"))),
        route(n("app_general"), n("settings_app_general"), pending(n("AppGeneralSettingsPage"))),
        route(n("models"), n("settings_models"), pending(n("SettingsModelsPage"))),
        route(n("ai_chat"), n("settings_ai_chat"), pending(n("AiChatSettingsPage"))),
        route(n("remote"), n("settings_remote"), pending(n("RemoteSettingsPage"))),
        route(n("credits"), n("settings_credits"), pending(n("CreditsSettingsPage"))),
    };
    RouteDef settings = route(n("/settings"), n("settings"), pending(n("SettingsPage")), settingsChildren);
    settings.kind = PageKind::fullscreenDialog;

    QList<RouteDef> projectChildren{route(n("general"), std::nullopt, pending(n("ProjectGeneralSettingsPage")))};
    for (const char* section : {"permissions", "instructions", "hooks", "mcp", "plugins"})
        projectChildren.append(route(n(section), std::nullopt, pending(n("ProjectScopedSettingsPage"))));

    QList<RouteDef> friendChildren{
        route(n("new"), n("friends_new"), pending(n("NewFriendsPage"))),
        route(n("search"), n("friends_search"), pending(n("FriendSearchPage"))),
        route(n("chat/:friendId"), n("friends_chat"), pending(n("FriendChatPage"))),
        route(n("profile/:friendId"), n("friends_profile"), pending(n("FriendProfilePage"))),
        route(n("info/:friendId"), n("friends_info"), pending(n("FriendInfoDetailPage"))),
        route(n("request/:friendId"), n("friends_request"), pending(n("FriendRequestPage"))),
        route(n("edit_remark/:friendId"), n("friends_edit_remark"), pending(n("EditRemarkPage"))),
    };

    // The chat pages: the main page once the user's settings are loaded. "/" and
    // "/c/:conversationId" share it, so the coding panel and the chat keep their state while the
    // user moves between conversations.
    const auto conversationOf = [](const RouteState& s) -> std::optional<QString> {
        const auto id = s.params.find(QStringLiteral("conversationId"));
        return id == s.params.end() ? std::nullopt : std::optional<QString>(*id);
    };
    PageBuilder mainPage = [c, conversationOf](const RouteState& s) -> QWidget* {
        return new SettingsReadyGate(*c, [c, id = conversationOf(s)]() -> QWidget* {
            // The user's settings are loaded: their window layout comes back now.
            spawnDetached(AppLayoutManager::restoreLayout(*c), "restore layout");
            return new MainPage(*c, id);
        });
    };
    // A gate still waiting for the settings has no page yet; a new gate waits for the new id.
    PageUpdater showConversation = [conversationOf](QWidget* shown, const RouteState& s) {
        auto* gate = qobject_cast<SettingsReadyGate*>(shown);
        auto* page = gate ? qobject_cast<MainPage*>(gate->child()) : nullptr;
        if (!page)
            return false;
        page->setConversationId(conversationOf(s));
        return true;
    };
    RouteDef home = route(n("/"), n("chat_home"), mainPage);
    RouteDef conversation = route(n("/c/:conversationId"), n("chat_conversation"), mainPage);
    for (RouteDef* chat : {&home, &conversation}) {
        chat->kind = PageKind::noTransition;
        chat->pageKey = n("chat");
        chat->update = showConversation;
    }

    return {
        route(n("/login"), n("login"), [c](const RouteState&) -> QWidget* { return new LoginPage(*c); }),
        route(n("/qr-scan"), n("qr_scan"), [c](const RouteState&) -> QWidget* { return new QrScanLoginPage(*c); }),
        settings,
        route(n("/settings/about"), n("settings_about"), pending(n("AboutSettingsPage"))),
        route(n("/settings/licenses"), n("settings_licenses"), pending(n("LicensesPage"))),
        route(n("/settings/whats_new"), n("settings_whats_new"), pending(n("WhatsNewPage"))),
        route(n("/projects/:projectId/settings"), std::nullopt, pending(n("ProjectSettingsPage")), projectChildren),
        redirectRoute(n("/orchard"), n("orchard"), n("/orchard/plants")),
        route(n("/orchard/plants"), n("orchard_plants"), pending(n("PlantLibraryPage"))),
        route(n("/orchard/tasks"), n("orchard_tasks"), pending(n("日常护理"))),
        route(n("/orchard/records"), n("orchard_records"), pending(n("病害诊断"))),
        route(n("/general/episodes"), n("general_episodes"),
              [c](const RouteState&) -> QWidget* { return new GeneralEpisodesPage(*c, rootNavigator()); }),
        route(n("/general/browser_agent"), n("general_browser_agent"), pending(n("BrowserAgentPage"))),
        redirectRoute(n("/workbench/browser_agent"), n("workbench_browser_agent"), n("/general/browser_agent")),
        route(n("/workbench/dev_toolkit"), n("workbench_dev_toolkit"), pending(n("DevToolkitPage"))),
        route(n("/workbench/work_environment_deployment"), n("workbench_work_environment_deployment"),
              pending(n("WorkEnvironmentDeploymentPage"))),
        redirectRoute(n("/cooking"), n("cooking"), n("/cooking/recipes")),
        route(n("/cooking/recipes"), n("cooking_recipes"), pending(n("CookingRecipeLibraryPage")),
              {route(n(":id"), n("cooking_detail"), pending(n("CookingRecipeDetailPage")))}),
        route(n("/cooking/appliances"), n("cooking_appliances"), pending(n("KitchenAppliancesPage"))),
        route(n("/cooking/condiments"), n("cooking_condiments"), pending(n("CondimentInventoryPage"))),
        route(n("/trees/:id"), n("tree_detail"), pending(n("TreeDetailPage"))),
        route(n("/friends"), n("friends_list"), pending(n("ContactsPage")), friendChildren),
        home,
        conversation,
    };
}

const Provider<std::shared_ptr<AppRouter>> appRouterProvider{"appRouterProvider", [](StateContainer& c) {
    BackendClient* client = c.read(supabaseClientProvider);
    DesktopSessionAdmissionCoordinator* admission = c.read(desktopAdmissionCoordinatorProvider);
    auto router = std::make_shared<AppRouter>(appRoutes(c), [client, admission](const QString& path) {
        return appRedirect(isSignedInAndAdmitted(client, admission), path);
    });
    AppRouter* r = router.get();
    // Refreshed a turn later: the change may come from inside the page that the refresh
    // replaces.
    QObject::connect(&client->auth(), &BackendAuth::authStateChanged, r, &AppRouter::refresh, Qt::QueuedConnection);
    QObject::connect(admission, &DesktopSessionAdmissionCoordinator::snapshotChanged, r, &AppRouter::refresh,
                     Qt::QueuedConnection);
    setRootNavigator(r);
    c.onDispose([r] {
        if (rootNavigator() == r)
            setRootNavigator(nullptr);
    });
    return router;
}};

} // namespace tallisk
