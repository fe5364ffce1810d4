/*
 * Publishes context keys and command handlers for one contributor and withdraws them together.
 * Handlers are registered at once, while key changes are queued to a later event loop turn and
 * written to the container's notifier. clear() leaves the scope usable; dispose() ends it for
 * good.
 */
#include "keybindings/app_contribution_scope.h"

#include "keybindings/app_keybinding_providers.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>

namespace tallisk {

// Shared so that queued work can outlive the scope; its address is also the owner identity of the
// published keys.
struct AppContributionScope::State {
    StateContainer* container;
    QSet<QString> keyNames;
    QList<AppCommandTargets::Disposer> disposers;
    bool disposed = false;

    // None once the container is gone.
    AppScopedContextKeysNotifier* notifier() const
    {
        try {
            return &container->read(appScopedContextKeysProvider);
        } catch (...) {
            return nullptr;
        }
    }
};

AppContributionScope::AppContributionScope(StateContainer& container) : state(std::make_shared<State>())
{
    state->container = &container;
}

AppContributionScope::~AppContributionScope()
{
    dispose();
}

void AppContributionScope::setKey(const AppRawContextKey& key, const Json& value)
{
    if (state->disposed)
        return;
    AppScopedContextKeysNotifier* notifier = state->notifier();
    if (!notifier)
        return;
    state->keyNames.insert(key.name);
    // The name is checked again when the timer fires, so a clear() in between cancels the write.
    // Using the notifier as context drops the call if it is destroyed first.
    QTimer::singleShot(0, notifier, [weak = std::weak_ptr<State>(state), notifier, name = key.name, value] {
        const auto s = weak.lock();
        if (!s || s->disposed || !s->keyNames.contains(name))
            return;
        notifier->set(s.get(), name, value);
    });
}

void AppContributionScope::handle(const QString& commandId, AppCommandTargets::Handler handler)
{
    if (state->disposed)
        return;
    state->disposers << AppCommandTargets::instance().registerTarget(commandId, std::move(handler));
}

void AppContributionScope::clear()
{
    // The list is emptied before the disposers run, so each is called once even if one leads back
    // here.
    const auto disposers = std::exchange(state->disposers, {});
    for (const auto& d : disposers)
        d();
    const QSet<QString> names = std::exchange(state->keyNames, {});
    if (names.isEmpty())
        return;
    AppScopedContextKeysNotifier* notifier = state->notifier();
    if (!notifier)
        return;
    // The owner is only an identity here; the reset still runs after this scope is gone.
    const void* owner = state.get();
    QPointer<AppScopedContextKeysNotifier> guard(notifier);
    // Holding the state keeps its address from being reused by another owner before the reset
    // runs.
    QTimer::singleShot(0, notifier, [guard, owner, names, keep = state] {
        if (!guard)
            return;
        for (const auto& name : names)
            guard->reset(owner, name);
    });
}

void AppContributionScope::dispose()
{
    if (state->disposed)
        return;
    clear();
    state->disposed = true;
}

bool AppContributionScope::isDisposed() const
{
    return state->disposed;
}

} // namespace tallisk
