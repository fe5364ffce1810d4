#pragma once

#include "keybindings/app_commands.h"

#include <QtCore/QPointer>

#include <functional>

namespace tallisk {

class AuthScope;
class StateContainer;

// The commands' reach into the running app: the layout of the account's container that is
// current when a command runs, the root router and the app's own quit.
class RunningAppCommandEnvironment : public AppCommandEnvironment {
public:
    RunningAppCommandEnvironment(AuthScope& scope, std::function<void()> quit);

    void startNewChat(const AppCommandInvocation& invocation) override;
    void openConversation(const AppCommandInvocation& invocation, const QString& id) override;
    void quit() override;
    Task<void> toggleCodingWorkspace(const AppCommandInvocation& invocation) override;
    Task<void> toggleExplorerHidden(const AppCommandInvocation& invocation) override;
    Task<void> toggleChatHidden(const AppCommandInvocation& invocation) override;
    Task<void> findInFiles(const AppCommandInvocation& invocation) override;
    Task<void> exportDiagnosticLogs(const AppCommandInvocation& invocation) override;
    Task<void> checkForUpdates(const AppCommandInvocation& invocation) override;
    void installUpdate(const AppCommandInvocation& invocation) override;
    void closeActiveEditor(const AppCommandInvocation& invocation) override;
    void navigateEditor(const AppCommandInvocation& invocation, AppEditorNavigation step) override;
    void showBrowserDownloads(const AppCommandInvocation& invocation) override;
    void showBrowserDataCleanup(const AppCommandInvocation& invocation) override;
    Task<void> setBreadcrumbsEnabled(const AppCommandInvocation& invocation, bool enabled) override;
    Task<void> pickFileToOpen(const AppCommandInvocation& invocation) override;

private:
    StateContainer* container() const;

    QPointer<AuthScope> scope_;
    std::function<void()> quit_;
};

// Keeps the window-layout fields of the context keys in step with the layout snapshot of
// container for as long as owner lives.
void feedLayoutContextKeys(StateContainer& container, QObject* owner);
// Keeps the update fields of the context keys (busy, noticed version) in step with the update
// coordinator of container, so that Help offers "Update…" exactly while there is one.
void feedUpdateContextKeys(StateContainer& container, QObject* owner);

} // namespace tallisk
