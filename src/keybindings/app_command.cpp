/*
 * Runs app commands and keeps the process-wide tables they are found in. runAppCommand() looks the
 * command up, checks that it is enabled, records it and starts runGuarded() detached, which awaits
 * AppCommand::execute(). That goes to the command's own handler or, for commands meant for the
 * focused view, to the newest target registered under the command's id. The registries, the hook
 * and the analytics sink are function-local statics, built on first use and shared by their
 * callers.
 */
#include "keybindings/app_command.h"

#include "services/diagnostics/diagnostics.h"
#include "utils/exception_text.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {

struct RunnerHook {
    quint64 token = 0;
    AppCommandRunner::Hook hook;
};

RunnerHook& runnerHook()
{
    static RunnerHook hook;
    return hook;
}

AppCommandAnalytics& analytics()
{
    static AppCommandAnalytics sink;
    return sink;
}

// Awaits the command, so a synchronous throw and a failed task end the operation alike.
Task<void> runGuarded(AppCommand command, AppCommandInvocation invocation, DiagnosticOperation op)
{
    std::exception_ptr failure;
    try {
        // command is this coroutine's own copy, so the run does not depend on the registry entry
        // staying in place.
        co_await command.execute(std::move(invocation));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        op.finish(QStringLiteral("success"));
        co_return;
    }
    op.finish(QStringLiteral("error"), Json::object(), failure);
    qWarning().noquote() << QStringLiteral("while running command ") + command.id + QStringLiteral(": ")
            + exceptionText(failure);
}

} // namespace

Task<void> AppCommand::execute(AppCommandInvocation invocation) const
{
    // The view target takes precedence over handler, and a missing target is no error: invoke()'s
    // false is dropped and the run counts as a success.
    if (dispatchToFocusedView) {
        co_await AppCommandTargets::instance().invoke(id, invocation.args);
        co_return;
    }
    if (handler)
        co_await handler(std::move(invocation));
}

AppCommandRegistry& AppCommandRegistry::instance()
{
    static AppCommandRegistry registry;
    return registry;
}

void AppCommandRegistry::registerAll(const QList<AppCommand>& list)
{
    for (const auto& c : list) {
        // A known id is replaced in its old slot, so the indexes in positions stay right.
        if (const auto at = positions.constFind(c.id); at != positions.constEnd()) {
            commands[*at] = c;
            continue;
        }
        // The size before the append is the index the new entry gets, so the insert has to come
        // first.
        positions.insert(c.id, commands.size());
        commands << c;
    }
}

// The pointer leads into the list, so do not keep it across a later registerAll().
const AppCommand* AppCommandRegistry::maybeFind(const QString& id) const
{
    const auto at = positions.constFind(id);
    return at == positions.constEnd() ? nullptr : &commands[*at];
}

AppCommandTargets& AppCommandTargets::instance()
{
    static AppCommandTargets targets;
    return targets;
}

AppCommandTargets::Disposer AppCommandTargets::registerTarget(const QString& id, Handler handler)
{
    const quint64 serial = ++nextSerial;
    stacks[id].append({serial, std::move(handler)});
    // The disposer removes by serial, so views may leave in any order and a second call does
    // nothing. With A then B registered, B answers; once B is gone, A does again.
    return [this, id, serial] {
        auto at = stacks.find(id);
        if (at == stacks.end())
            return;
        at->removeIf([serial](const Entry& e) { return e.serial == serial; });
        if (at->isEmpty())
            stacks.erase(at);
    };
}

Task<bool> AppCommandTargets::invoke(const QString& id, std::optional<Json> args)
{
    const auto at = stacks.constFind(id);
    if (at == stacks.constEnd() || at->isEmpty())
        co_return false;
    // A copy: the handler may unregister itself while it runs.
    Handler handler = at->last().handler;
    co_await handler(std::move(args));
    co_return true;
}

bool AppCommandTargets::hasTarget(const QString& id) const
{
    const auto at = stacks.constFind(id);
    return at != stacks.constEnd() && !at->isEmpty();
}

void AppCommandRunner::run(const QString& commandId, const std::optional<Json>& args)
{
    // A copy: running may unmount the host that set the hook.
    if (Hook hook = runnerHook().hook)
        hook(commandId, args);
}

quint64 AppCommandRunner::setHook(Hook hook)
{
    static quint64 serial = 0;
    runnerHook() = {++serial, std::move(hook)};
    return serial;
}

void AppCommandRunner::clearHook(quint64 token)
{
    // If host A holds token 1 and host B has since set token 2, A's late clearHook(1) leaves B's
    // hook in place.
    if (runnerHook().token == token)
        runnerHook() = {};
}

bool AppCommandRunner::hasHook()
{
    return bool(runnerHook().hook);
}

void setAppCommandAnalytics(AppCommandAnalytics sink)
{
    analytics() = std::move(sink);
}

void runAppCommand(const AppCommandRegistry& commands, const AppContextKeys& keys, const QString& commandId,
                   const std::optional<Json>& args, StateContainer* ref, QWidget* rootContext)
{
    const AppCommand* command = commands.maybeFind(commandId);
    if (!command || !command->isEnabled(keys))
        return;
    AppCommandInvocation invocation{args, QStringLiteral("menu"), ref, rootContext, keys};
    if (command->track && analytics())
        analytics()(QStringLiteral("d_app_command"),
                    Json{{"command", commandId.toStdString()}, {"source", "menu"}});
    DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("app.command"),
                                                         Json{{"code", commandId.toStdString()}});
    spawnDetached(runGuarded(*command, std::move(invocation), op), "app command");
}

} // namespace tallisk
