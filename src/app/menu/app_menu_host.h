#pragma once

#include "app/menu/app_menu_callbacks.h"
#include "app/menu/app_menu_model.h"
#include "utils/delay_timer.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class StateContainer;

// The conversations the File menu lists; the chat session state fills it.
class AppRecentMenuConversationsNotifier : public Notifier<QList<RecentMenuConversation>> {};
extern const Provider<AppRecentMenuConversationsNotifier> recentMenuConversationsProvider;

// The menu tree for the container's current context keys, user keybindings and conversations.
MenuNodes appMenuSnapshot(StateContainer& container);

// Wraps the root view: keeps the menu tree current, never swaps it while a menu is open, and
// is the run hook of AppCommandRunner while it exists.
class AppMenuHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kApplyDelayMs = 200;

    struct Renderer {
        QWidget* view = nullptr;
        std::function<void(const MenuNodes& nodes)> apply;
    };
    // Builds the renderer around the child once; without one the host shows the child only.
    using Builder = std::function<Renderer(const AppMenuCallbacks& callbacks, QWidget* child)>;

    AppMenuHost(StateContainer& container, QWidget* child, Builder builder = {}, QWidget* parent = nullptr);
    ~AppMenuHost() override;

    const std::optional<MenuNodes>& appliedTree() const { return applied; }
    const std::optional<MenuNodes>& pendingTree() const { return pending; }
    int openMenuCount() const { return openCount; }
    const AppMenuCallbacks& callbacks() const { return menuCallbacks; }

    void rebuild();
    void runCommand(const QString& commandId, const std::optional<Json>& args);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleApply();
    void render();

    StateContainer& container;
    QWidget* view = nullptr;
    Renderer renderer;
    AppMenuCallbacks menuCallbacks;
    std::optional<MenuNodes> applied;
    std::optional<MenuNodes> pending;
    DelayTimer applyTimer;
    int openCount = 0;
    quint64 hookToken = 0;
};

// The Windows renderer: the self-drawn title bar and menu bar over the child.
AppMenuHost::Builder appWindowMenuBuilder(StateContainer& container, QWidget* window);

// Global initialisation, once before the first account's container: the two title bar
// preferences.
void initializeAppMenuPreferences();

// The root view for one account: the content inside the shortcut scope, under the menu host
// with its drawn title bar. The main window loses its system title bar; call before showing it.
QWidget* buildAppMenuChrome(StateContainer& container, QWidget* mainWindow, QWidget* content);

} // namespace tallisk
