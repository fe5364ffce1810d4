/*
 * Builds the menu tree from the state container and decides when a renderer may see it. A change
 * of context keys, user keybindings, recent conversations or language leads to rebuild(), which
 * compares a fresh snapshot with the trees it holds. The first tree is rendered at once; a later
 * one waits as pending until a short delay has run out with no menu open. Commands flow the other
 * way, from menu clicks and shortcuts into runCommand().
 */
#include "app/menu/app_menu_host.h"

#include "app/menu/app_menu_bar_mode.h"
#include "app/menu/app_window_controls.h"
#include "app/menu/app_window_menu_bar.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/shortcut_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>

namespace tallisk {

const Provider<AppRecentMenuConversationsNotifier> recentMenuConversationsProvider(
    QStringLiteral("recentMenuConversationsProvider"),
    [](StateContainer&) { return AppRecentMenuConversationsNotifier(); });

MenuNodes appMenuSnapshot(StateContainer& container)
{
    const AppContextKeys& keys = container.read(appContextKeysProvider).value();
    const AppUserKeybindingsState& user = container.read(appUserKeybindingsProvider).value();
    const AppKeybindingResolver resolver = AppKeybindingResolver::build(keys, user.bindings);
    QList<RecentMenuConversation> recent;
    // Signed out, the list stays empty, and the tree builder then leaves out the recent
    // conversations submenu altogether.
    if (keys.isSignedIn)
        recent = container.read(recentMenuConversationsProvider).value();
    return buildMenuNodes(appMenuDeclarations(), keys, resolver, appMenuSlots(recent, keys));
}

AppMenuHost::AppMenuHost(StateContainer& c, QWidget* child, Builder builder, QWidget* parent)
    : QWidget(parent), container(c)
{
    // The callbacks are handed to the renderer and the command hook and may be called after the
    // host is gone; the guarded pointer turns such calls into no-ops.
    QPointer<AppMenuHost> self(this);
    menuCallbacks.runCommand = [self](const QString& id, const std::optional<Json>& args) {
        if (self)
            self->runCommand(id, args);
    };
    menuCallbacks.runIntent = [](AppEditIntent intent) { dispatchAppEditIntent(intent); };
    menuCallbacks.onMenuOpened = [self] {
        if (self)
            ++self->openCount;
    };
    menuCallbacks.onMenuClosed = [self] {
        if (!self)
            return;
        // A close without a matching open must not push the count below zero, or the next open
        // menu would count as none.
        if (self->openCount > 0)
            --self->openCount;
        if (self->openCount == 0 && self->pending)
            self->scheduleApply();
    };
    applyTimer.setSingleShot(true);
    applyTimer.setInterval(kApplyDelayMs);
    connect(&applyTimer, &DelayTimer::timeout, this, [this] {
        // A menu may have opened during the delay. The tree then stays pending, and closing the
        // last menu starts the delay again.
        if (!pending || openCount > 0)
            return;
        applied = std::move(pending);
        // A moved-from optional still holds a value, so without the reset the next check would
        // take the emptied tree for a waiting one.
        pending.reset();
        render();
    });
    if (builder) {
        renderer = builder(menuCallbacks, child);
        view = renderer.view;
    } else {
        view = child;
    }
    if (view)
        view->setParent(this);
    hookToken = AppCommandRunner::setHook(menuCallbacks.runCommand);
    const auto changed = [this] { rebuild(); };
    connect(&container.read(appContextKeysProvider), &NotifierBase::changed, this, changed);
    connect(&container.read(appUserKeybindingsProvider), &NotifierBase::changed, this, changed);
    connect(&container.read(recentMenuConversationsProvider), &NotifierBase::changed, this, changed);
    connect(&I18n::revision(), &I18nRevision::changed, this, changed);
    rebuild();
}

AppMenuHost::~AppMenuHost()
{
    applyTimer.stop();
    AppCommandRunner::clearHook(hookToken);
}

void AppMenuHost::rebuild()
{
    MenuNodes tree = appMenuSnapshot(container);
    if (tree == applied || tree == pending)
        return;
    if (!applied) {
        applied = std::move(tree);
        render();
        return;
    }
    pending = std::move(tree);
    if (openCount == 0)
        scheduleApply();
}

void AppMenuHost::scheduleApply()
{
    applyTimer.start();
}

void AppMenuHost::render()
{
    if (renderer.apply && applied)
        renderer.apply(*applied);
}

void AppMenuHost::runCommand(const QString& commandId, const std::optional<Json>& args)
{
    // The keys are read now rather than taken from the tree on screen, which may lag behind by the
    // delay or by as long as a menu stays open.
    runAppCommand(AppCommandRegistry::instance(), container.read(appContextKeysProvider).value(), commandId, args,
                  &container, this);
}

void AppMenuHost::resizeEvent(QResizeEvent*)
{
    if (view)
        view->setGeometry(rect());
}

AppMenuHost::Builder appWindowMenuBuilder(StateContainer& container, QWidget* window)
{
    return [&container, window](const AppMenuCallbacks& callbacks, QWidget* child) {
        auto* controls = new AppWindowControls(window);
        auto* bar = new AppWindowMenuBar(container, controls, callbacks, child);
        QPointer<AppWindowMenuBar> guard(bar);
        return AppMenuHost::Renderer{bar, [guard](const MenuNodes& nodes) {
                            if (guard)
                                guard->setNodes(nodes);
                        }};
    };
}

void initializeAppMenuPreferences()
{
    // The two notifiers take their store's value when they are constructed, so the stores must be
    // loaded first.
    AppMenuBarModeStore::ensureInitialized();
    AppTitleBarSettingsStore::ensureInitialized();
}

QWidget* buildAppMenuChrome(StateContainer& container, QWidget* mainWindow, QWidget* content)
{
    // Changing the flags hides a shown window; a rebuild for the next account keeps it shown.
    if (mainWindow && !(mainWindow->windowFlags() & Qt::FramelessWindowHint)) {
        const bool shown = mainWindow->isVisible();
        mainWindow->setWindowFlag(Qt::FramelessWindowHint);
        if (shown)
            mainWindow->show();
    }
    // Shortcuts go through AppCommandRunner, whose hook the host below installs, so a key press
    // and a menu click end in the same runCommand().
    auto* scope = new AppShortcutScope([](const QString& id, const std::optional<Json>& args) {
        AppCommandRunner::run(id, args);
    });
    scope->setContent(content);
    scope->followState(container);
    return new AppMenuHost(container, scope, appWindowMenuBuilder(container, mainWindow));
}

} // namespace tallisk
