/*
 * Gives each signed-in user a browser agent service and hands conversations two callbacks onto it,
 * one for the state text and one for the end of a turn. The callbacks hold the service weakly, so
 * a conversation that outlives the account does not keep it alive.
 */
#include "app/state/mcp/browser_agent_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<std::shared_ptr<BrowserAgentService>> browserAgentServiceProvider(
    QStringLiteral("browserAgentServiceProvider"), [](StateContainer& c) {
        // A new service, with its own browser session, for each signed-in user.
        auto service = std::make_shared<BrowserAgentService>(c.track(currentUserIdProvider).value(), &processSecureStoreOrMemory());
        // The callback's own reference keeps the service alive until the container disposes of it.
        c.onDispose([service] { service->dispose(); });
        return service;
    });

std::function<std::optional<QString>()> browserStateTextFor(StateContainer& container, const QString& conversationId)
{
    // Held weakly: a request after the account ended gets no browser state.
    std::weak_ptr<BrowserAgentService> service = container.read(browserAgentServiceProvider);
    return [service, conversationId]() -> std::optional<QString> {
        const std::shared_ptr<BrowserAgentService> s = service.lock();
        // Both checks are needed: another owner can keep a service that is already disposed alive,
        // and then lock() still succeeds.
        if (!s || s->isDisposed())
            return std::nullopt;
        return s->buildStateText(conversationId);
    };
}

std::function<void()> browserTurnEndFor(StateContainer& container, const QString& conversationId)
{
    std::weak_ptr<BrowserAgentService> service = container.read(browserAgentServiceProvider);
    return [service, conversationId] {
        if (const std::shared_ptr<BrowserAgentService> s = service.lock())
            s->endTurn(conversationId);
    };
}

} // namespace tallisk
