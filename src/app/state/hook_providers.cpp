#include "app/state/hook_providers.h"

#include "app/state/auth/auth_providers.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/executors/http_executor.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<HookRegistry*> hookRegistryProvider(QStringLiteral("hookRegistryProvider"), [](StateContainer& c) {
    HookRegistry* registry = &globalHookRegistry();
    // No plugin is loaded in this build: a change of user leaves no plugin hooks behind.
    (void)c.track(currentUserIdProvider).value();
    registry->updatePluginHooks({});
    return registry;
});

const Provider<std::shared_ptr<const HookDispatcher>> hookDispatcherProvider(
    QStringLiteral("hookDispatcherProvider"), [](StateContainer& c) {
        HookRegistry* registry = c.track(hookRegistryProvider);
        static const auto command = std::make_shared<const CommandHookExecutor>();
        static const auto http = std::make_shared<const HttpHookExecutor>();
        HookDispatcher::Callbacks cb;
        cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
            switch (config.type()) {
            case HookType::command:
                return command;
            case HookType::http:
                return http;
            default:
                return nullptr;
            }
        };
        cb.internalRunner = &defaultInternalHookCallback;
        // Conversations have no tool registry provider yet: conditions never hold.
        cb.toolRegistryFor = [](const QString&) -> std::shared_ptr<const ToolRegistry> { return nullptr; };
        cb.sessionHooksFor = [registry](HookEvent event, const QString& sessionId) { return registry->sessionHooksFor(event, sessionId); };
        cb.onOnceHookSucceeded = [registry](const HookConfigPtr& config, const QString& sessionId) {
            registry->removeSessionHook(sessionId, config);
        };
        auto dispatcher = std::make_shared<const HookDispatcher>(std::move(cb));
        setCurrentHookDispatcher(dispatcher);
        return dispatcher;
    });

} // namespace tallisk
