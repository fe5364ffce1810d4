/*
 * Defines the app's built-in commands with their labels, enabling rules and actions, and registers
 * them together with the key bindings. App commands act through a replaceable
 * AppCommandEnvironment, the router, the window or a target that an open editor has registered;
 * browser and image commands carry no handler and go to the focused view under their own id. Small
 * helpers build the predicates and wrap plain functions as the tasks a handler must return. Until
 * setAppCommandEnvironment() puts another in, a base environment answers, whose tasks do little or
 * nothing.
 */
#include "keybindings/app_commands.h"

#include "app/components/app_toast.h"
#include "app/menu/app_menu_bar_mode.h"
#include "app/router/app_router.h"
#include "keybindings/app_edit_intent.h"
#include "keybindings/keybinding_resolver.h"
#include "utils/async/timeout.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// Gives out the shared pointer by reference so that setAppCommandEnvironment() can swap it. It
// holds a base environment from the start and is not null.
std::shared_ptr<AppCommandEnvironment>& environment()
{
    static std::shared_ptr<AppCommandEnvironment> env = std::make_shared<AppCommandEnvironment>();
    return env;
}

using Predicate = std::function<bool(const AppContextKeys&)>;
using Handler = AppCommand::Handler;

bool signedIn(const AppContextKeys& k) { return k.isSignedIn; }
bool workspace(const AppContextKeys& k) { return k.isSignedIn && k.codingWorkspaceOpen; }
bool updateIdle(const AppContextKeys& k) { return !k.isUpdateBusy; }

// The name is copied into a key object that the predicate owns, and the value is looked up in the
// keys passed at each call.
Predicate rawKey(const char* name)
{
    return [key = AppRawContextKey{QString::fromLatin1(name), false}](const AppContextKeys& k) { return key.getValue(k); };
}

// True when no part says no, so an empty list passes. It stops at the first false. The parts must
// be callable: unlike in enabledWhen, an empty predicate does not count as true here and would
// throw when called.
Predicate allOf(QList<Predicate> parts)
{
    return [parts = std::move(parts)](const AppContextKeys& k) {
        for (const auto& p : parts)
            if (!p(k))
                return false;
        return true;
    };
}

Predicate negate(Predicate p)
{
    return [p = std::move(p)](const AppContextKeys& k) { return !p(k); };
}

// An empty enabled predicate leaves the command enabled, and an empty checked one means that it
// has no check state. Labels are read as UTF-8 because some contain the … sign; ids are plain
// Latin-1.
AppCommand command(const char* id, const char* label, Handler handler, Predicate enabled = {}, Predicate checked = {},
                   bool track = true)
{
    return AppCommand{QString::fromLatin1(id), QString::fromUtf8(label), std::move(handler), std::move(enabled),
                      std::move(checked), track, false, {}};
}

Task<void> finished()
{
    co_return;
}

// Runs a synchronous action as a command handler.
Handler now(std::function<void(const AppCommandInvocation&)> action)
{
    return [action = std::move(action)](AppCommandInvocation inv) -> Task<void> {
        // The action runs inside this call, before the returned task is awaited. An exception from
        // it therefore leaves the handler directly, which runGuarded() catches like a failed task.
        action(inv);
        return finished();
    };
}

// Null once the root view has gone, so callers test it before use.
QWidget* mainWindow(const AppCommandInvocation& inv)
{
    return inv.rootContext ? inv.rootContext->window() : nullptr;
}

// The arguments are values, since a coroutine keeps its own copies while it waits and the caller's
// strings may be gone by then.
Task<void> invokeEditorTarget(AppCommandInvocation inv, QString target, QString action)
{
    auto& targets = AppCommandTargets::instance();
    if (targets.hasTarget(target)) {
        co_await targets.invoke(target);
        co_return;
    }
    // With no editor to answer, the user gets a message instead; the action's name is translated
    // first and then placed into the sentence.
    if (inv.rootContext)
        AppToast::info(inv.rootContext, I(QStringLiteral("{action} requires an open file editor"),
                                          {{QStringLiteral("action"), I(action)}}));
}

Handler editorTarget(const char* target, const char* action)
{
    return [target = QString::fromLatin1(target), action = QString::fromUtf8(action)](AppCommandInvocation inv) {
        return invokeEditorTarget(std::move(inv), target, action);
    };
}

// The environment takes inv by reference; this frame holds it until the awaited task has ended.
Task<void> toggleBreadcrumbs(AppCommandInvocation inv, bool current)
{
    co_await environment()->setBreadcrumbsEnabled(inv, !current);
}

Task<void> focusBreadcrumbs(AppCommandInvocation inv, bool enabled, bool select)
{
    // With the bar off, enabled is false, and toggleBreadcrumbs() passes !false, that is true, to
    // switch it on first.
    if (!enabled) {
        co_await toggleBreadcrumbs(inv, enabled);
        // One frame, so the bar exists before it is asked to take the focus.
        co_await sleepFor(16);
    }
    // Which target is asked depends on select; if the bar has not registered it, nothing happens.
    co_await AppCommandTargets::instance().invoke(select ? QStringLiteral("breadcrumbs.focusAndSelect")
                                                         : QStringLiteral("breadcrumbs.focus"));
}

Task<void> goToFile(AppCommandInvocation inv)
{
    if (!inv.rootContext)
        co_return;
    // An open editor that offers its own quick open goes first; the environment's picker is the
    // fallback.
    const QString quickOpen = QStringLiteral("app.quickOpen.activeEditor");
    if (AppCommandTargets::instance().hasTarget(quickOpen)) {
        co_await AppCommandTargets::instance().invoke(quickOpen);
        co_return;
    }
    co_await environment()->pickFileToOpen(inv);
}

Task<void> toggleMenuBar(AppCommandInvocation inv)
{
    // ref is a plain pointer that may be null; without it there is no mode to toggle.
    if (inv.ref)
        co_await inv.ref->read(appMenuBarModeProvider).toggle();
}

Handler edit(AppEditIntent intent)
{
    return now([intent](const AppCommandInvocation&) { dispatchAppEditIntent(intent); });
}

Handler settingsRoute(const char* name, const char* path)
{
    return now([name = QString::fromLatin1(name), path = QString::fromLatin1(path)](const AppCommandInvocation& inv) {
        environment()->openSettingsRoute(inv, name, path);
    });
}

// The handler stays empty and dispatchToFocusedView is set, so the id doubles as the name of the
// target: a view must register under exactly this id to answer.
AppCommand viewCommand(const char* id, const char* label, Predicate enabled, Predicate checked = {})
{
    AppCommand c{QString::fromLatin1(id), QString::fromUtf8(label), {}, std::move(enabled), std::move(checked), true,
                 true, {}};
    return c;
}

} // namespace

AppCommandEnvironment::~AppCommandEnvironment() = default;

// Needs both a live root view and a router. Going to the page already shown is skipped, so it is
// not stacked twice. From /settings/about to /settings/licenses the page is replaced; from a page
// outside the settings it is pushed. The slash in "/settings/" keeps a path such as /settingsx
// from counting as one of them.
void AppCommandEnvironment::openSettingsRoute(const AppCommandInvocation& inv, const QString&, const QString& path)
{
    AppRouter* router = rootNavigator();
    if (!inv.rootContext || !router)
        return;
    const QString current = AppRouter::splitLocation(router->location()).first;
    if (current == path)
        return;
    // Within the settings the route takes the current page's place; elsewhere it opens over the
    // page, so that its back arrow returns there.
    if (current == u"/settings" || current.startsWith(QStringLiteral("/settings/")))
        router->go(path);
    else
        router->pushLocation(path);
}

// The base versions complete at once without effect, so a command stays callable and ends as a
// success when no fuller environment is set.
Task<void> AppCommandEnvironment::checkForUpdates(const AppCommandInvocation&) { co_return; }
Task<void> AppCommandEnvironment::exportDiagnosticLogs(const AppCommandInvocation&) { co_return; }
Task<void> AppCommandEnvironment::toggleCodingWorkspace(const AppCommandInvocation&) { co_return; }
Task<void> AppCommandEnvironment::toggleExplorerHidden(const AppCommandInvocation&) { co_return; }
Task<void> AppCommandEnvironment::toggleChatHidden(const AppCommandInvocation&) { co_return; }
Task<void> AppCommandEnvironment::setBreadcrumbsEnabled(const AppCommandInvocation&, bool) { co_return; }
Task<void> AppCommandEnvironment::findInFiles(const AppCommandInvocation&) { co_return; }

Task<void> AppCommandEnvironment::pickFileToOpen(const AppCommandInvocation& inv)
{
    if (inv.rootContext)
        AppToast::info(inv.rootContext, I(QStringLiteral("Go to File requires an open project")));
    co_return;
}

void setAppCommandEnvironment(std::shared_ptr<AppCommandEnvironment> env)
{
    // Null brings back a fresh base environment, which keeps the pointer usable for the callers
    // that dereference it unchecked.
    environment() = env ? std::move(env) : std::make_shared<AppCommandEnvironment>();
}

// The object may end when the environment is replaced, so do not hold the reference across
// setAppCommandEnvironment().
AppCommandEnvironment& appCommandEnvironment()
{
    return *environment();
}

QList<AppCommand> appCommands()
{
    const I18nArgs appName{{QStringLiteral("appName"), QStringLiteral("Tallisk")}};
    // Asks for the environment when a command runs and not when the list is built, so commands
    // registered early use an environment set later.
    auto env = [] { return environment(); };
    // The three breadcrumb commands get an empty handler here and their real one in the loop
    // below. The edit commands and the diagnostics export pass false for track, so they send no
    // analytics event.
    QList<AppCommand> list{
        command("app.newChat", "New Conversation(&N)",
                now([env](const AppCommandInvocation& inv) { env()->startNewChat(inv); }), signedIn),
        command("app.openConversation", "Open Conversation", now([env](const AppCommandInvocation& inv) {
                    // args comes from the caller and may be missing or of another type;
                    // get<std::string>() throws on a non-string, so the type is checked first. An
                    // empty id is ignored.
                    if (inv.args && inv.args->is_string() && !inv.args->get<std::string>().empty() && inv.rootContext)
                        env()->openConversation(inv, QString::fromStdString(inv.args->get<std::string>()));
                })),
        command("app.closeActiveEditor", "Close Editor(&E)",
                now([env](const AppCommandInvocation& inv) { env()->closeActiveEditor(inv); })),
        command("app.closeWindow", "Close Window(&C)", now([](const AppCommandInvocation& inv) {
                    if (QWidget* w = mainWindow(inv))
                        w->close();
                })),
        command("app.quit", "Quit {appName}", now([env](const AppCommandInvocation&) { env()->quit(); })),
        command("app.settings", "Settings…(&S)", settingsRoute("settings", "/settings"), signedIn),
        command("app.about", "About {appName}(&A)", settingsRoute("settings_about", "/settings/about")),
        command("app.checkUpdate", "Check for Updates…(&U)",
                [env](AppCommandInvocation inv) { return env()->checkForUpdates(inv); }, updateIdle),
        command("app.installUpdate", "Update…", now([env](const AppCommandInvocation& inv) { env()->installUpdate(inv); }),
                updateIdle),
        command("app.exportDiagnostics", "Export Diagnostic Logs…(&D)",
                [env](AppCommandInvocation inv) { return env()->exportDiagnosticLogs(inv); }, {}, {}, false),
        command("app.licenses", "Open Source Licenses(&L)", settingsRoute("settings_licenses", "/settings/licenses")),
        command("app.whatsNew", "What's New(&W)", settingsRoute("settings_whats_new", "/settings/whats_new")),
        command("app.toggleCodingWorkspace", "Workspace(&W)",
                [env](AppCommandInvocation inv) { return env()->toggleCodingWorkspace(inv); }, signedIn,
                [](const AppContextKeys& k) { return k.codingWorkspaceOpen; }),
        command("app.browserDownloads", "Downloads…(&D)",
                now([env](const AppCommandInvocation& inv) { env()->showBrowserDownloads(inv); }), signedIn),
        command("app.clearBrowsingData", "Clear Browsing Data…(&B)",
                now([env](const AppCommandInvocation& inv) { env()->showBrowserDataCleanup(inv); }), signedIn),
        command("app.toggleExplorer", "Explorer(&E)",
                [env](AppCommandInvocation inv) { return env()->toggleExplorerHidden(inv); }, workspace,
                [](const AppContextKeys& k) { return k.explorerVisible; }),
        command("app.toggleChat", "Chat(&C)", [env](AppCommandInvocation inv) { return env()->toggleChatHidden(inv); },
                workspace, [](const AppContextKeys& k) { return k.chatVisible; }),
        command("app.toggleBreadcrumbs", "Breadcrumbs(&B)", {}, signedIn,
                [](const AppContextKeys& k) { return k.breadcrumbsEnabled; }),
        command("app.toggleMenuBar", "Menu Bar(&M)", [](AppCommandInvocation inv) { return toggleMenuBar(std::move(inv)); },
                {}, [](const AppContextKeys& k) { return k.menuBarVisible; }),
        command("app.minimizeWindow", "Minimize(&N)", now([](const AppCommandInvocation& inv) {
                    if (QWidget* w = mainWindow(inv))
                        w->showMinimized();
                })),
        command("app.toggleMaximizeWindow", "Maximize / Restore(&M)", now([](const AppCommandInvocation& inv) {
                    // The window itself is asked for its state, so the command also restores a
                    // window that was maximized by other means.
                    if (QWidget* w = mainWindow(inv))
                        w->isMaximized() ? w->showNormal() : w->showMaximized();
                })),
        command("app.toggleFullScreen", "Full Screen(&F)", now([](const AppCommandInvocation& inv) {
                    if (QWidget* w = mainWindow(inv))
                        w->isFullScreen() ? w->showNormal() : w->showFullScreen();
                })),
        command("app.focusBreadcrumbs", "Focus Breadcrumbs", {}, workspace),
        command("app.focusAndSelectBreadcrumbs", "Focus and Select Breadcrumbs", {}, workspace),
        command("app.goToFile", "Go to File(&F)…", [](AppCommandInvocation inv) { return goToFile(std::move(inv)); },
                workspace),
        command("app.goToSymbol", "Go to Symbol(&S)…", editorTarget("app.goToSymbol.activeEditor", "Go to Symbol"),
                workspace),
        command("app.goToLine", "Go to Line/Column(&L)…", editorTarget("app.goToLine.activeEditor", "Go to Line"),
                workspace),
        command("app.goToDefinition", "Go to Definition(&D)",
                editorTarget("app.goToDefinition.activeEditor", "Go to Definition"), workspace),
        command("app.goToImplementation", "Go to Implementations(&I)",
                editorTarget("app.goToImplementation.activeEditor", "Go to Implementations"), workspace),
        command("app.goToReferences", "Find All References(&R)…",
                editorTarget("app.goToReferences.activeEditor", "Find References"), workspace),
        command("app.goBack", "Go Back(&B)",
                now([env](const AppCommandInvocation& inv) { env()->navigateEditor(inv, AppEditorNavigation::back); }),
                rawKey("canNavigateBack")),
        command("app.goForward", "Go Forward",
                now([env](const AppCommandInvocation& inv) { env()->navigateEditor(inv, AppEditorNavigation::forward); }),
                rawKey("canNavigateForward")),
        command("app.goLastEditLocation", "Last Edit Location", now([env](const AppCommandInvocation& inv) {
                    env()->navigateEditor(inv, AppEditorNavigation::lastEditLocation);
                })),
        command("app.edit.undo", "Undo(&U)", edit(AppEditIntent::undo), {}, {}, false),
        command("app.edit.redo", "Redo(&D)", edit(AppEditIntent::redo), {}, {}, false),
        command("app.edit.cut", "Cut(&T)", edit(AppEditIntent::cut), {}, {}, false),
        command("app.edit.copy", "Copy(&C)", edit(AppEditIntent::copy), {}, {}, false),
        command("app.edit.paste", "Paste(&P)", edit(AppEditIntent::paste), {}, {}, false),
        command("app.edit.selectAll", "Select All(&A)", edit(AppEditIntent::selectAll), {}, {}, false),
        command("app.findInFiles", "Find in Files…", [env](AppCommandInvocation inv) { return env()->findInFiles(inv); },
                signedIn),
    };
    for (auto& c : list) {
        if (c.id == QLatin1String("app.quit") || c.id == QLatin1String("app.about"))
            c.labelArgs = appName;
        // These read the keys at run time: the toggle flips what the user sees now.
        if (c.id == QLatin1String("app.toggleBreadcrumbs"))
            c.handler = [](AppCommandInvocation inv) {
                // Read before inv is moved: the order in which the arguments of one call are
                // evaluated is not fixed, so reading it inside the call could find a moved-from
                // value.
                const bool current = inv.keys.breadcrumbsEnabled;
                return toggleBreadcrumbs(std::move(inv), current);
            };
        // One handler serves both ids; select is worked out from the id while the list is built,
        // and is true for app.focusAndSelectBreadcrumbs.
        if (c.id == QLatin1String("app.focusBreadcrumbs") || c.id == QLatin1String("app.focusAndSelectBreadcrumbs"))
            c.handler = [select = c.id.contains(QLatin1String("AndSelect"))](AppCommandInvocation inv) {
                const bool enabled = inv.keys.breadcrumbsEnabled;
                return focusBreadcrumbs(std::move(inv), enabled, select);
            };
    }
    return list;
}

QList<AppCommand> browserCommands()
{
    const Predicate active = rawKey("browserEditorActive");
    // A page counts when the browser is active, has an address and shows no error: with
    // browserHasUrl and browserHasError both true, Zoom In is off while Reload stays on.
    const Predicate page = allOf({active, rawKey("browserHasUrl"), negate(rawKey("browserHasError"))});
    return {
        viewCommand("workbench.action.browser.goBack", "Go Back", allOf({active, rawKey("browserCanGoBack")})),
        viewCommand("workbench.action.browser.goForward", "Go Forward", allOf({active, rawKey("browserCanGoForward")})),
        viewCommand("workbench.action.browser.reload", "Reload", active),
        viewCommand("workbench.action.browser.hardReload", "Hard Reload", active),
        viewCommand("workbench.action.browser.focusUrlInput", "Focus URL Input", active),
        viewCommand("workbench.action.browser.openExternal", "Open in External Browser",
                    allOf({active, rawKey("browserHasUrl")})),
        viewCommand("workbench.action.browser.zoomIn", "Zoom In", page),
        viewCommand("workbench.action.browser.zoomOut", "Zoom Out", page),
        viewCommand("workbench.action.browser.resetZoom", "Reset Zoom", page),
        viewCommand("workbench.action.browser.showFind", "Find in Page", page),
        viewCommand("workbench.action.browser.hideFind", "Close Find Widget",
                    allOf({active, rawKey("browserFindWidgetVisible")})),
        viewCommand("workbench.action.browser.findNext", "Find Next", active),
        viewCommand("workbench.action.browser.findPrevious", "Find Previous", active),
        viewCommand("workbench.action.browser.toggleDeviceEmulation", "Device Emulation", active,
                    rawKey("browserEmulationToolbarVisible")),
    };
}

QList<AppCommand> imageCommands()
{
    const Predicate active = rawKey("imageEditorActive");
    return {
        viewCommand("imagePreview.zoomIn", "Zoom In", active),
        viewCommand("imagePreview.zoomOut", "Zoom Out", active),
        viewCommand("imagePreview.actualSize", "Actual Size", active),
        viewCommand("imagePreview.fitToWindow", "Whole Image", active),
        viewCommand("imagePreview.copyImage", "Copy", allOf({active, rawKey("imageCanCopy")})),
    };
}

void registerAppCommandsAndKeybindings()
{
    static bool done = false;
    if (done)
        return;
    // Set before the work, so a repeated call returns at once and a nested one does not start
    // over.
    done = true;
    auto& commands = AppCommandRegistry::instance();
    // registerAll() replaces entries with a known id, so if the lists ever shared an id the later
    // list would win.
    commands.registerAll(appCommands());
    commands.registerAll(browserCommands());
    commands.registerAll(imageCommands());
    auto& bindings = AppKeybindingRegistry::instance();
    bindings.registerAll(builtinAppKeybindings());
    bindings.registerAll(builtinBrowserKeybindings());
    bindings.registerAll(builtinImageKeybindings());
}

} // namespace tallisk
