/*
 * Carries out app commands against the account container that is current when a command runs. Most
 * of the work is passed on to the layout manager, the router, the editor tabs or a dialog, and a
 * command that needs a container or a root context does nothing without it. A coroutine that uses
 * the container after a wait has to fetch it again, because the account may have gone meanwhile.
 * The two feed functions at the end go the other way and copy layout and update state into the
 * context keys.
 */
#include "app/app_command_environment.h"

#include "app/app_layout_manager.h"
#include "app/app_update_dialog.h"
#include "app/auth_scope.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/coding/browser/cc_browser_data_dialog.h"
#include "app/coding/browser/cc_browser_download_dialog.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/navigation/cc_editor_navigation_provider.h"
#include "app/coding/find/cc_find_providers.h"
#include "app/coding/navigation/cc_go_to_definition.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/state/app_update_notice.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "app/dodedov_chat/conversation_open.h"
#include "app/menu/app_diagnostic_export.h"
#include "app/router/app_router.h"
#include "keybindings/app_keybinding_providers.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

void goRoot(const AppCommandInvocation& invocation, const QString& location)
{
    AppRouter* router = rootNavigator();
    // With no root context or no router the navigation is silently dropped.
    if (invocation.rootContext && router)
        router->go(location);
}

} // namespace

RunningAppCommandEnvironment::RunningAppCommandEnvironment(AuthScope& scope, std::function<void()> quit)
    : scope_(&scope), quit_(std::move(quit))
{
}

StateContainer* RunningAppCommandEnvironment::container() const
{
    // scope_ is a QPointer, so a destroyed scope gives null here. The result holds only until the
    // next co_await.
    return scope_ ? &scope_->container() : nullptr;
}

void RunningAppCommandEnvironment::startNewChat(const AppCommandInvocation& invocation)
{
    // Clearing the chat id needs no root context, unlike the navigation. It comes first, so the id
    // is already empty when the root route opens.
    if (StateContainer* c = container())
        c->read(currentDodedovChatIdProvider)->set(QString());
    goRoot(invocation, QStringLiteral("/"));
}

void RunningAppCommandEnvironment::openConversation(const AppCommandInvocation& invocation, const QString& id)
{
    // The id is one path segment of the location; one that would reach another route or add a
    // query is no conversation's.
    if (id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('?')) || id.contains(QLatin1Char('#')))
        return;
    StateContainer* c = container();
    // openOnHostIfOnline gets the first try; the /c/ route serves when it declines or when
    // container or context is missing.
    if (c && invocation.rootContext && openOnHostIfOnline(invocation.rootContext, *c, id))
        return;
    goRoot(invocation, QStringLiteral("/c/") + id);
}

void RunningAppCommandEnvironment::quit()
{
    if (quit_)
        quit_();
}

Task<void> RunningAppCommandEnvironment::toggleCodingWorkspace(const AppCommandInvocation&)
{
    if (StateContainer* c = container())
        co_await AppLayoutManager::toggleCodingWorkspace(*c);
}

Task<void> RunningAppCommandEnvironment::toggleExplorerHidden(const AppCommandInvocation&)
{
    if (StateContainer* c = container())
        co_await AppLayoutManager::toggleExplorerHidden(*c);
}

Task<void> RunningAppCommandEnvironment::findInFiles(const AppCommandInvocation&)
{
    StateContainer* c = container();
    if (!c)
        co_return;
    // An open panel goes straight to show(); otherwise the opening is awaited first, so that the
    // find view is not asked for while the layout is still changing.
    if (!c->read(codingPanelOpenProvider).value()) {
        auto opening = AppLayoutManager::openCodingPanel(*c);
        co_await std::move(opening);
        // The container may have been replaced or destroyed during the wait, so the old pointer is
        // not used again.
        if (!(c = container()))
            co_return;
    }
    c->read(findProvider).show();
}

Task<void> RunningAppCommandEnvironment::toggleChatHidden(const AppCommandInvocation&)
{
    if (StateContainer* c = container())
        co_await AppLayoutManager::toggleChatHidden(*c);
}

void RunningAppCommandEnvironment::closeActiveEditor(const AppCommandInvocation& invocation)
{
    StateContainer* c = container();
    if (!c)
        return;
    OpenTabsNotifier& tabs = c->read(openTabsProvider);
    const std::optional<TabItem> active = tabs.value().activeTab();
    if (!active)
        return;
    // The question may come up after the widget is gone, hence a QPointer in the callback instead
    // of a raw pointer.
    QPointer<QWidget> context = invocation.rootContext;
    auto ask = [context](TabItem tab, bool canSave) -> Task<DirtyTabChoice> {
        // With no widget to ask on, the answer is cancel, not a choice made for the user to save
        // or discard.
        if (!context)
            co_return DirtyTabChoice::cancel;
        co_return co_await askAboutDirtyTab(context, std::move(tab), canSave);
    };
    // The command returns at once, and the detached task carries the question and the closing to
    // their end.
    spawnDetached(tabs.closeTabAsking(active->id, ask), "close editor");
}

void RunningAppCommandEnvironment::navigateEditor(const AppCommandInvocation&, AppEditorNavigation step)
{
    StateContainer* c = container();
    if (!c)
        return;
    EditorNavigationNotifier& nav = c->read(editorNavigationProvider);
    switch (step) {
    case AppEditorNavigation::back: nav.goBack(); break;
    case AppEditorNavigation::forward: nav.goForward(); break;
    case AppEditorNavigation::lastEditLocation: nav.goLastEditLocation(); break;
    }
}

Task<void> RunningAppCommandEnvironment::exportDiagnosticLogs(const AppCommandInvocation& invocation)
{
    // The qualifier is needed: inside the class the plain name finds this member, which does not
    // take a container. A missing container is passed on as null.
    return tallisk::exportDiagnosticLogs(invocation, container());
}

Task<void> RunningAppCommandEnvironment::checkForUpdates(const AppCommandInvocation& invocation)
{
    StateContainer* c = container();
    if (!c || !invocation.rootContext)
        co_return;
    // The shared pointer goes into the check, so the coordinator lives through the wait even if
    // the container does not. Nothing after the wait touches c.
    std::shared_ptr<AppUpdateCoordinator> coordinator = c->read(appUpdateCoordinatorProvider);
    Task<void> checking = checkForAppUpdate(invocation.rootContext, std::move(coordinator));
    co_await std::move(checking);
}

void RunningAppCommandEnvironment::installUpdate(const AppCommandInvocation& invocation)
{
    if (StateContainer* c = container(); c && invocation.rootContext)
        spawnDetached(showNoticedAppUpdate(invocation.rootContext, c->read(appUpdateCoordinatorProvider)), "install update");
}

void RunningAppCommandEnvironment::showBrowserDownloads(const AppCommandInvocation& invocation)
{
    if (StateContainer* c = container(); c && invocation.rootContext)
        tallisk::showBrowserDownloads(invocation.rootContext, *c);
}

void RunningAppCommandEnvironment::showBrowserDataCleanup(const AppCommandInvocation& invocation)
{
    if (StateContainer* c = container(); c && invocation.rootContext)
        tallisk::showBrowserDataCleanup(invocation.rootContext, *c);
}

Task<void> RunningAppCommandEnvironment::setBreadcrumbsEnabled(const AppCommandInvocation&, bool enabled)
{
    StateContainer* c = container();
    if (!c)
        co_return;
    // The controller can be null. The change is a function of the current settings, so it replaces
    // one field and carries the others over; the result of update is dropped.
    if (const std::shared_ptr<UserSettingsController> settings = c->read(userSettingsControllerProvider))
        (void)settings->update([enabled](const UserSettings& current) -> std::optional<UserSettings> {
            UserSettings next = current;
            next.ui.breadcrumbsEnabled = enabled;
            return next;
        });
}

Task<void> RunningAppCommandEnvironment::pickFileToOpen(const AppCommandInvocation& invocation)
{
    StateContainer* c = container();
    if (!c || !invocation.rootContext)
        co_return;
    auto picking = pickWorkspaceFile(invocation.rootContext, *c);
    const std::optional<QString> path = co_await std::move(picking);
    // No path means there is nothing to open. The container is fetched again because the account
    // may have changed while the user was picking.
    if (path && (c = container()))
        openFileInEditor(*c, *path);
}

void feedLayoutContextKeys(StateContainer& container, QObject* owner)
{
    auto apply = [&container] {
        const AppLayoutSnapshot& layout = container.read(appLayoutSnapshotProvider).value();
        AppContextKeysNotifier& keys = container.read(appContextKeysProvider);
        // setInputs takes the whole struct, so the present inputs are read first and three fields
        // replaced. Starting from an empty struct would wipe what feedUpdateContextKeys wrote.
        AppContextKeyInputs inputs = keys.inputs();
        inputs.codingPanelOpen = layout.panelOpen;
        inputs.explorerHidden = layout.explorerHidden;
        inputs.chatHidden = layout.chatHidden;
        keys.setInputs(inputs);
    };
    container.watch(appLayoutSnapshotProvider, owner, apply);
    // Fills the keys from the layout as it is now, without waiting for its next change.
    apply();
}

void feedUpdateContextKeys(StateContainer& container, QObject* owner)
{
    std::shared_ptr<AppUpdateCoordinator> coordinator = container.read(appUpdateCoordinatorProvider);
    if (!coordinator)
        return;
    // The lambda is stored in a connection of the coordinator itself; a shared pointer in it would
    // keep the coordinator alive through its own connection.
    std::weak_ptr<AppUpdateCoordinator> weak = coordinator;
    auto apply = [&container, weak] {
        std::shared_ptr<AppUpdateCoordinator> c = weak.lock();
        if (!c)
            return;
        AppContextKeysNotifier& keys = container.read(appContextKeysProvider);
        AppContextKeyInputs inputs = keys.inputs();
        inputs.isUpdateBusy = c->isBusy();
        // When the notice goes, the version is cleared too, so the keys do not keep offering an
        // old one.
        inputs.availableUpdateVersion = c->notice() ? std::optional<QString>(c->notice()->version) : std::nullopt;
        keys.setInputs(inputs);
    };
    // With owner as the context the connection ends when owner does. The container is captured by
    // reference and has to outlive it.
    QObject::connect(coordinator.get(), &AppUpdateCoordinator::changed, owner, apply);
    apply();
}

} // namespace tallisk
