#pragma once

#include "keybindings/app_command.h"

#include <memory>

namespace tallisk {

enum class AppEditorNavigation { back, forward, lastEditLocation };

// What the application commands reach beyond the window and the menus. Start-up fills it
// with the router, layout manager, editors and update coordinator of the running app; each
// default does the least that is safe (nothing, or the window's own operation).
class AppCommandEnvironment {
public:
    virtual ~AppCommandEnvironment();
    virtual void startNewChat(const AppCommandInvocation&) {}
    virtual void openConversation(const AppCommandInvocation&, const QString& /*id*/) {}
    virtual void closeActiveEditor(const AppCommandInvocation&) {}
    virtual void quit() {}
    // Settings pages replace each other; from elsewhere they open on top.
    virtual void openSettingsRoute(const AppCommandInvocation& invocation, const QString& name, const QString& path);
    virtual Task<void> checkForUpdates(const AppCommandInvocation&);
    virtual void installUpdate(const AppCommandInvocation&) {}
    virtual Task<void> exportDiagnosticLogs(const AppCommandInvocation&);
    virtual Task<void> toggleCodingWorkspace(const AppCommandInvocation&);
    virtual Task<void> toggleExplorerHidden(const AppCommandInvocation&);
    virtual Task<void> toggleChatHidden(const AppCommandInvocation&);
    virtual Task<void> setBreadcrumbsEnabled(const AppCommandInvocation&, bool /*enabled*/);
    virtual void navigateEditor(const AppCommandInvocation&, AppEditorNavigation) {}
    // Without the quick-open target of an editor: the project's file picker.
    virtual Task<void> pickFileToOpen(const AppCommandInvocation& invocation);
    virtual Task<void> findInFiles(const AppCommandInvocation&);
    virtual void showBrowserDownloads(const AppCommandInvocation&) {}
    virtual void showBrowserDataCleanup(const AppCommandInvocation&) {}
};

void setAppCommandEnvironment(std::shared_ptr<AppCommandEnvironment> environment);
AppCommandEnvironment& appCommandEnvironment();

// Registered in this order, each once per process.
QList<AppCommand> appCommands();
QList<AppCommand> browserCommands();
QList<AppCommand> imageCommands();

// The three command lists, then the three default keybinding lists; start-up calls it once
// before global initialisation. A second call does nothing.
void registerAppCommandsAndKeybindings();

} // namespace tallisk
