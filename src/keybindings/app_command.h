#pragma once

#include "keybindings/context_keys.h"
#include "utils/async/task.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;

struct AppCommandInvocation {
    std::optional<Json> args;
    QString source;
    StateContainer* ref = nullptr;
    // The mounted root view; none once it went away. Toasts and dialogs attach here.
    QPointer<QWidget> rootContext;
    // The context keys the run was checked against.
    AppContextKeys keys;
};

// An action that the menu bar or a shortcut can trigger, named by a dotted id.
struct AppCommand {
    using Handler = std::function<Task<void>(AppCommandInvocation)>;
    QString id;
    QString label;
    Handler handler;
    std::function<bool(const AppContextKeys&)> enabledWhen;
    std::function<bool(const AppContextKeys&)> checkedWhen;
    bool track = true;
    // Runs the target registered under the command's own id instead of the handler.
    bool dispatchToFocusedView = false;
    I18nArgs labelArgs;

    bool isEnabled(const AppContextKeys& keys) const { return !enabledWhen || enabledWhen(keys); }
    std::optional<bool> checkedIn(const AppContextKeys& keys) const
    {
        return checkedWhen ? std::optional<bool>(checkedWhen(keys)) : std::nullopt;
    }
    Task<void> execute(AppCommandInvocation invocation) const;
};

// Filled once at start-up; commands are found by id only. A later command replaces an
// earlier one with the same id.
class AppCommandRegistry {
public:
    static AppCommandRegistry& instance();
    void registerAll(const QList<AppCommand>& commands);
    const AppCommand* maybeFind(const QString& id) const;
    const QList<AppCommand>& all() const { return commands; }

private:
    QList<AppCommand> commands;
    QHash<QString, qsizetype> positions;
};

// Handlers of the views on screen, by target id; the newest registration of an id answers.
class AppCommandTargets {
public:
    using Handler = std::function<Task<void>(std::optional<Json> args)>;
    using Disposer = std::function<void()>;

    static AppCommandTargets& instance();
    [[nodiscard]] Disposer registerTarget(const QString& id, Handler handler);
    // True when a handler took the call.
    Task<bool> invoke(const QString& id, std::optional<Json> args = std::nullopt);
    bool hasTarget(const QString& id) const;

private:
    struct Entry {
        quint64 serial;
        Handler handler;
    };
    QHash<QString, QList<Entry>> stacks;
    quint64 nextSerial = 0;
};

// The one entry through which keyboard dispatch runs commands: forwards to the mounted menu
// host, and does nothing while none is mounted.
class AppCommandRunner {
public:
    using Hook = std::function<void(const QString& commandId, const std::optional<Json>& args)>;
    static void run(const QString& commandId, const std::optional<Json>& args = std::nullopt);
    // Returns a token; clearHook only removes the hook that token set.
    static quint64 setHook(Hook hook);
    static void clearHook(quint64 token);
    static bool hasHook();
};

// The shared run operation: re-checks enablement, records "d_app_command" for tracked
// commands and the "app.command" operation, and runs the command without waiting for it.
void runAppCommand(const AppCommandRegistry& commands, const AppContextKeys& keys, const QString& commandId,
                   const std::optional<Json>& args, StateContainer* ref, QWidget* rootContext);

// Where "d_app_command" goes; the composition root points it at the analytics service.
using AppCommandAnalytics = std::function<void(const QString& event, const Json& properties)>;
void setAppCommandAnalytics(AppCommandAnalytics sink);

} // namespace tallisk
