/*
 * Builds the table that turns locations into pages, decides which locations a signed-in or
 * signed-out user may stay on, and makes the router that uses both. The table is plain data: its
 * builders run later, when the router shows a matching location, and each makes its page from the
 * container pointer and the captured path and query values. The provider passes table and rule to
 * the router, has sign-in and admission signals rerun the rule, and publishes the router as root
 * navigator until the container is disposed. The container must therefore outlive every page built
 * from the table.
 */
#include "app/router/app_routes.h"

#include "app/app_layout_manager.h"
#include "app/credits_settings_page.h"
#include "app/friend_chat/contacts_page.h"
#include "app/friend_chat/edit_remark_page.h"
#include "app/friend_chat/friend_chat_page.h"
#include "app/friend_chat/friend_info_detail_page.h"
#include "app/friend_chat/friend_profile_page.h"
#include "app/friend_chat/friend_request_page.h"
#include "app/friend_chat/friend_search_page.h"
#include "app/friend_chat/new_friends_page.h"
#include "app/settings/about_settings_page.h"
#include "app/settings/agents_settings_page.h"
#include "app/settings/plugins/plugin_marketplace_page.h"
#include "app/settings/plugins/plugin_settings_page.h"
#include "app/settings/project_settings_page.h"
#include "app/settings/ai_chat_settings_page.h"
#include "app/settings/app_general_settings_page.h"
#include "app/settings/displays_settings_page.h"
#include "app/settings/domain_settings_page.h"
#include "app/settings/persona_settings_page.h"
#include "app/settings/remote_settings_page.h"
#include "app/settings/account_settings_page.h"
#include "app/settings/permissions/permission_settings_page.h"
#include "app/settings/settings_models_page.h"
#include "app/settings/settings_page.h"
#include "app/settings/hooks/hooks_settings_page.h"
#include "app/settings/instructions_settings_page.h"
#include "app/settings/mcp/mcp_settings_page.h"
#include "app/settings/settings_target.h"
#include "app/login/login_page.h"
#include "app/main_page/main_page.h"
#include "app/login/qr_scan_login_page.h"
#include "app/settings_ready_gate.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "plugins/cooking/presentation/cooking_recipe_detail_page.h"
#include "plugins/cooking/presentation/cooking_recipe_library_page.h"
#include "plugins/orchard/plant_care/presentation/care_logs_tab.h"
#include "plugins/orchard/plant_library/presentation/plant_library_page.h"
#include "plugins/orchard/plant_care/presentation/daily_tasks_page.h"
#include "plugins/general/presentation/general_episodes_page.h"
#include "plugins/browser_agent/presentation/browser_agent_feature_page.h"
#include "plugins/orchard/pest_control/presentation/pest_treatment_detail_page.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_page.h"
#include "plugins/workbench/presentation/dev_toolkit_page.h"
#include "plugins/workbench/presentation/work_environment_deployment_page.h"
#include "services/work_environment/work_environment_manager.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "utils/state/state_container.h"

#include <QtCore/QUrl>

namespace tallisk {

namespace {

// Fills only what the plain routes share. The kind stays standard, and pageKey, update and
// redirect stay unset, so a route that needs one of them sets it on the returned value before it
// is copied into a list.
RouteDef route(QString pattern, std::optional<QString> name, PageBuilder build, QList<RouteDef> children = {})
{
    RouteDef r;
    r.pattern = std::move(pattern);
    r.name = std::move(name);
    r.build = std::move(build);
    r.children = std::move(children);
    return r;
}

// Leaves build empty, so the route has no page and only sends on. The name that shows afterwards
// is the target's: "/orchard" lands on "/orchard/plants" with the name "orchard_plants". The
// target is a full location, not one relative to the pattern.
RouteDef redirectRoute(QString pattern, QString name, QString target)
{
    RouteDef r;
    r.pattern = std::move(pattern);
    r.name = std::move(name);
    r.redirect = std::move(target);
    return r;
}

// Reads one character per byte, so it suits ASCII patterns and names; a UTF-8 literal with other
// characters would come out garbled.
QString n(const char* s)
{
    return QString::fromLatin1(s);
}

// The friend pages' ids come percent-encoded in the path.
QString friendIdOf(const RouteState& s)
{
    // A captured "a%2Fb" becomes "a/b". A pattern without ":friendId" would give an empty id here,
    // as value() returns an empty string for a missing key.
    return QUrl::fromPercentEncoding(s.params.value(QStringLiteral("friendId")).toUtf8());
}

} // namespace

bool isPreAuthAboutRoute(const QString& path)
{
    // Whole paths are compared, not prefixes: "/settings/about/x" is not open and leads a
    // signed-out user to "/login".
    return path == QLatin1String("/settings/about") || path == QLatin1String("/settings/licenses")
        || path == QLatin1String("/settings/whats_new");
}

// The rule settles after one step, which keeps redirects from circling. Signed out, "/friends"
// gives "/login", and "/login" gives none; signed in, "/login" gives "/", and "/" gives none. A
// new case has to keep this for both values of signedIn.
std::optional<QString> appRedirect(bool signedIn, const QString& path)
{
    // Comes before the signed-out test because this path leaves in both states; further down, a
    // signed-in user would fall through to none and stay on it.
    if (path == QLatin1String("/qr-scan"))
        return signedIn ? QStringLiteral("/") : QStringLiteral("/login");
    // Without the exception for "/login", a signed-out user would be sent from the sign-in page to
    // itself.
    if (!signedIn && path != QLatin1String("/login") && !isPreAuthAboutRoute(path))
        return QStringLiteral("/login");
    if (signedIn && path == QLatin1String("/login"))
        return QStringLiteral("/");
    return std::nullopt;
}

void openModelSettings(AppRouter& router)
{
    // Uses go() rather than pushLocation(), so the stack becomes the settings page with the models
    // page over it, and going back leads to "/settings" instead of the page that called this.
    router.go(QStringLiteral("/settings/models"));
}

QList<RouteDef> appRoutes(StateContainer& container)
{
    // The builders outlive this call, so they copy this pointer.
    StateContainer* c = &container;
    // These patterns are relative and nest: "agents" with its child "detail" answers
    // "/settings/agents/detail" and stacks three pages, settings, agents and detail. A route given
    // no name still matches, but currentName() is then empty.
    QList<RouteDef> settingsChildren{
        route(n("account"), n("settings_account"), [c](const RouteState&) -> QWidget* { return new AccountSettingsPage(*c); }),
        route(n("instructions"), std::nullopt, [c](const RouteState&) -> QWidget* { return new InstructionsSettingsPage(*c); }),
        route(n("permissions"), n("settings_permissions"), [c](const RouteState&) -> QWidget* { return new PermissionSettingsPage(*c); }),
        route(n("hooks"), n("settings_hooks"), [c](const RouteState&) -> QWidget* { return new HooksSettingsPage(*c); }),
        route(n("plugins"), n("settings_plugins"), [c](const RouteState&) -> QWidget* { return new PluginSettingsPage(*c); },
              {route(n("marketplace"), n("settings_plugins_marketplace"), [c](const RouteState&) -> QWidget* { return new PluginMarketplacePage(*c); })}),
        route(n("agents"), n("settings_agents"), [c](const RouteState&) -> QWidget* { return new AgentsSettingsPage(*c); },
              {route(n("detail"), n("settings_agent_detail"), [c](const RouteState& s) -> QWidget* {
                   // The agent is named by the query, not the path; a missing "type" or "source"
                   // arrives as an empty string.
                   return new AgentDetailPage(*c, s.queryValue(QStringLiteral("type")), s.queryValue(QStringLiteral("source")));
               })}),
        route(n("mcp"), n("settings_mcp"), [c](const RouteState&) -> QWidget* { return new McpSettingsPage(*c); }),
        route(n("domains"), n("settings_domains"), [c](const RouteState&) -> QWidget* { return new DomainSettingsPage(*c); }),
        route(n("experts"), n("settings_experts"), [c](const RouteState&) -> QWidget* { return new PersonaSettingsPage(*c); }),
        route(n("displays"), n("settings_displays"), [c](const RouteState&) -> QWidget* { return new DisplaysSettingsPage(*c); }),
        route(n("app_general"), n("settings_app_general"), [c](const RouteState&) -> QWidget* { return new AppGeneralSettingsPage(*c); }),
        route(n("models"), n("settings_models"), [c](const RouteState&) -> QWidget* { return new SettingsModelsPage(*c); }),
        route(n("ai_chat"), n("settings_ai_chat"), [c](const RouteState&) -> QWidget* { return new AiChatSettingsPage(*c); }),
        route(n("remote"), n("settings_remote"), [c](const RouteState&) -> QWidget* { return new RemoteSettingsPage(*c); }),
        route(n("credits"), n("settings_credits"), [c](const RouteState&) -> QWidget* { return new CreditsSettingsPage(*c); }),
    };
    RouteDef settings = route(n("/settings"), n("settings"), [c](const RouteState&) -> QWidget* { return new SettingsPage(*c); }, settingsChildren);
    // Applies to the settings page itself; its children keep the standard kind.
    settings.kind = PageKind::fullscreenDialog;

    // Shared by the project page and its children, since a child's state also holds what the
    // parent's pattern captured: in "/projects/p1/settings/mcp" the child reads "p1" too.
    const auto projectIdOf = [](const RouteState& s) { return QUrl::fromPercentEncoding(s.params.value(QStringLiteral("projectId")).toUtf8()); };
    QList<RouteDef> projectChildren{route(n("general"), std::nullopt, [c, projectIdOf](const RouteState& s) -> QWidget* {
        return new ProjectGeneralSettingsPage(*c, projectIdOf(s));
    })};
    // The section's name is the pattern, so a section added to projectSettingsSections() gets its
    // route without a change here. The builder copies section because the loop variable is gone by
    // the time a page is built.
    for (ProjectSettingsSection section : projectSettingsSections())
        projectChildren.append(route(projectSettingsSectionName(section), std::nullopt, [c, projectIdOf, section](const RouteState& s) -> QWidget* {
            return projectScopedSettingsPage(*c, projectIdOf(s), section);
        }));

    // Each of these pages stacks over the contacts page.
    // "/friends/request/u1?prefill=hello%20there" gives the request page the id "u1" and the text
    // "hello there"; without a prefill the text is empty.
    QList<RouteDef> friendChildren{
        route(n("new"), n("friends_new"), [c](const RouteState&) -> QWidget* { return new NewFriendsPage(*c); }),
        route(n("search"), n("friends_search"), [c](const RouteState&) -> QWidget* { return new FriendSearchPage(*c); }),
        route(n("chat/:friendId"), n("friends_chat"), [c](const RouteState& s) -> QWidget* { return new FriendChatPage(*c, friendIdOf(s), false); }),
        route(n("profile/:friendId"), n("friends_profile"), [c](const RouteState& s) -> QWidget* { return new FriendProfilePage(*c, friendIdOf(s)); }),
        route(n("info/:friendId"), n("friends_info"), [c](const RouteState& s) -> QWidget* { return new FriendInfoDetailPage(*c, friendIdOf(s)); }),
        route(n("request/:friendId"), n("friends_request"),
              [c](const RouteState& s) -> QWidget* { return new FriendRequestPage(*c, friendIdOf(s), s.queryValue(QStringLiteral("prefill"))); }),
        route(n("edit_remark/:friendId"), n("friends_edit_remark"), [c](const RouteState& s) -> QWidget* { return new EditRemarkPage(*c, friendIdOf(s)); }),
    };

    // The chat pages: the main page once the user's settings are loaded. "/" and
    // "/c/:conversationId" share it, so the coding panel and the chat keep their state while the
    // user moves between conversations.
    const auto conversationOf = [](const RouteState& s) -> std::optional<QString> {
        // Tells "no conversation" from an id: "/" captures nothing and gives none, while "/c/x"
        // gives "x".
        const auto id = s.params.find(QStringLiteral("conversationId"));
        return id == s.params.end() ? std::nullopt : std::optional<QString>(*id);
    };
    PageBuilder mainPage = [c, conversationOf](const RouteState& s) -> QWidget* {
        // The id is taken from the state now and kept by value, because the inner builder may run
        // only once the settings are loaded, when the reference to the state may no longer be
        // valid.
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
        // Returning false makes the route build its own page. If a gate made for "/c/a" were kept
        // while still waiting, it would later open "a" although the location had moved to "/c/b".
        if (!page)
            return false;
        // Going from "/c/a" to "/" passes none, so the kept page is told to leave its conversation
        // too.
        page->setConversationId(conversationOf(s));
        return true;
    };
    RouteDef home = route(n("/"), n("chat_home"), mainPage);
    RouteDef conversation = route(n("/c/:conversationId"), n("chat_conversation"), mainPage);
    // Works through pointers so that the two routes themselves change, and must run before the
    // returned list copies them. Both need the same key and an updater, so that the page is kept
    // in either direction.
    for (RouteDef* chat : {&home, &conversation}) {
        chat->kind = PageKind::noTransition;
        chat->pageKey = n("chat");
        chat->update = showConversation;
    }

    // The about, licenses and what's-new pages are top-level routes although their paths start
    // with "/settings". As children of settings they would stack over the settings page, which
    // would then be built for signed-out users as well.
    return {
        route(n("/login"), n("login"), [c](const RouteState&) -> QWidget* { return new LoginPage(*c); }),
        route(n("/qr-scan"), n("qr_scan"), [c](const RouteState&) -> QWidget* { return new QrScanLoginPage(*c); }),
        settings,
        route(n("/settings/about"), n("settings_about"), [c](const RouteState&) -> QWidget* { return new AboutSettingsPage(*c); }),
        route(n("/settings/licenses"), n("settings_licenses"), [](const RouteState&) -> QWidget* { return new LicensesPage; }),
        route(n("/settings/whats_new"), n("settings_whats_new"), [](const RouteState&) -> QWidget* { return new WhatsNewPage; }),
        route(n("/projects/:projectId/settings"), std::nullopt,
              [c, projectIdOf](const RouteState& s) -> QWidget* { return new ProjectSettingsPage(*c, projectIdOf(s)); }, projectChildren),
        redirectRoute(n("/orchard"), n("orchard"), n("/orchard/plants")),
        route(n("/orchard/plants"), n("orchard_plants"), [c](const RouteState&) -> QWidget* { return new PlantLibraryPage(*c, rootNavigator()); }),
        route(n("/orchard/tasks"), n("orchard_tasks"), [c](const RouteState&) -> QWidget* { return new DailyTasksPage(*c, rootNavigator()); }),
        route(n("/orchard/records"), n("orchard_records"), [c](const RouteState&) -> QWidget* { return makeCareRecordsPage(*c, rootNavigator()); }),
        route(n("/general/episodes"), n("general_episodes"),
              [c](const RouteState&) -> QWidget* { return new GeneralEpisodesPage(*c, rootNavigator()); }),
        route(n("/general/browser_agent"), n("general_browser_agent"), [c](const RouteState&) -> QWidget* { return new BrowserAgentFeaturePage(*c); }),
        redirectRoute(n("/workbench/browser_agent"), n("workbench_browser_agent"), n("/general/browser_agent")),
        route(n("/workbench/dev_toolkit"), n("workbench_dev_toolkit"),
              [c](const RouteState&) -> QWidget* { return new DevToolkitPage(*c, rootNavigator()); }),
        route(n("/workbench/work_environment_deployment"), n("workbench_work_environment_deployment"),
              [](const RouteState&) -> QWidget* { return new WorkEnvironmentDeploymentPage(WorkEnvironmentManager::instance(), rootNavigator()); }),
        redirectRoute(n("/cooking"), n("cooking"), n("/cooking/recipes")),
        route(n("/cooking/recipes"), n("cooking_recipes"),
              [c](const RouteState&) -> QWidget* { return new CookingRecipeLibraryPage(*c, CookingLandingTab::recipes, rootNavigator()); },
              {route(n(":id"), n("cooking_detail"), [c](const RouteState& s) -> QWidget* {
                   // Fails loudly when the state lacks the id; value() alone would quietly give an
                   // empty one.
                   if (!s.params.contains(QStringLiteral("id")))
                       throw std::invalid_argument("cooking_detail needs the path parameter id");
                   // rootNavigator() is read while the page is being built, not while the table
                   // is: the provider creates the table before it sets the navigator, so a pointer
                   // taken earlier would not be this router.
                   return new CookingRecipeDetailPage(*c, s.params.value(QStringLiteral("id")), rootNavigator());
               })}),
        route(n("/cooking/appliances"), n("cooking_appliances"),
              [c](const RouteState&) -> QWidget* { return makeKitchenAppliancesPage(*c, rootNavigator()); }),
        route(n("/cooking/condiments"), n("cooking_condiments"),
              [c](const RouteState&) -> QWidget* { return makeCondimentInventoryPage(*c, rootNavigator()); }),
        route(n("/trees/:id"), n("tree_detail"),
              [c](const RouteState& s) -> QWidget* { return new TreeDetailPage(*c, QUrl::fromPercentEncoding(s.params.value(QStringLiteral("id")).toUtf8()), rootNavigator()); },
              {route(n("pest_treatments/:treatmentId"), n("pest_treatment_detail"), [c](const RouteState& s) -> QWidget* {
                   auto param = [&s](const char* key) { return QUrl::fromPercentEncoding(s.params.value(QString::fromLatin1(key)).toUtf8()); };
                   // The state holds the captures of the whole chain in one map, so parent and
                   // child need different parameter names.
                   // "/trees/t1/pest_treatments/tr1?report=r1" passes "tr1", "r1" and "t1", in
                   // that order.
                   return new PestTreatmentDetailPage(*c, param("treatmentId"), s.queryValue(QStringLiteral("report")), param("id"), rootNavigator());
               })}),
        route(n("/friends"), n("friends_list"), [c](const RouteState&) -> QWidget* { return new ContactsPage(*c); }, friendChildren),
        home,
        conversation,
    };
}

const Provider<std::shared_ptr<AppRouter>> appRouterProvider{"appRouterProvider", [](StateContainer& c) {
    BackendClient* client = c.read(supabaseClientProvider);
    DesktopSessionAdmissionCoordinator* admission = c.read(desktopAdmissionCoordinatorProvider);
    // The sign-in state is asked for at every run of the rule rather than stored, so a refresh
    // sees the current one. The client and the coordinator are held as plain pointers and must
    // outlive the router.
    auto router = std::make_shared<AppRouter>(appRoutes(c), [client, admission](const QString& path) {
        return appRedirect(isSignedInAndAdmitted(client, admission), path);
    });
    // A plain pointer, so that the disposal callback does not itself keep the router alive. As the
    // receiver of both connections, the router also ends them when it is destroyed.
    AppRouter* r = router.get();
    // Refreshed a turn later: the change may come from inside the page that the refresh
    // replaces.
    QObject::connect(&client->auth(), &BackendAuth::authStateChanged, r, &AppRouter::refresh, Qt::QueuedConnection);
    // Being signed in is not enough for the rule, admission counts too, so a change of either has
    // to run it again.
    QObject::connect(admission, &DesktopSessionAdmissionCoordinator::snapshotChanged, r, &AppRouter::refresh,
                     Qt::QueuedConnection);
    setRootNavigator(r);
    c.onDispose([r] {
        // Clears the navigator only if it is still this router; another container's router may
        // have taken its place, and that one must stay. The pointer is compared, not followed.
        if (rootNavigator() == r)
            setRootNavigator(nullptr);
    });
    return router;
}};

} // namespace tallisk
