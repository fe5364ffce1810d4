#include "app/state/session_scope_providers.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/state/auth/auth_providers.h"
#include "platform/app_data_layout.h"
#include "services/state/session_scope.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

namespace tallisk {

const ProviderFamily<std::shared_ptr<SessionScope>, QString> sessionScopeProvider(
    QStringLiteral("sessionScopeProvider"), [](StateContainer& c, const QString& conversationId) {
        // The file history is the account's: another account signing in here never reads it.
        QString accountFolder;
        // The account's container knows its account from the start; one without it keeps no copies.
        const std::optional<QString> userId = c.isBuilt(currentUserIdProvider) ? c.read(currentUserIdProvider).value() : std::nullopt;
        if (userId && AppDataLayout::isValidUserId(*userId))
            try {
                accountFolder = FileToolsSandbox::userRootPath(*userId);
            } catch (const std::exception&) {
                // No app-data root yet: nothing is kept rather than kept where others read it.
            }
        auto scope = std::make_shared<SessionScope>(conversationId, accountFolder);
        scope->queueBroughtBack = keepQueueInDraft(c, conversationId, *scope->commandQueue);
        // A draft kept aside for a redo that is gone (an eviction, a restart) comes back now.
        const auto& redo = pendingRedoProvider(conversationId);
        if (!c.isBuilt(redo) || !c.read(redo)->record)
            c.read(composerDraftStoreProvider)->returnKeptDraft(conversationId);
        c.onDispose([scope] { scope->dispose(); });
        return scope;
    });

const ProviderFamily<std::shared_ptr<Notifier<std::optional<PermissionMode>>>, QString> sessionModeUiProvider(
    QStringLiteral("sessionModeUiProvider"), [](StateContainer& c, const QString& conversationId) {
        std::shared_ptr<SessionScope> scope = c.read(sessionScopeProvider(conversationId));
        auto mode = std::make_shared<Notifier<std::optional<PermissionMode>>>(scope->permissionMode());
        const QMetaObject::Connection connection =
            QObject::connect(scope.get(), &SessionScope::changed, mode.get(), [mode = mode.get(), scope = scope.get()] { mode->set(scope->permissionMode()); });
        c.onDispose([connection] { QObject::disconnect(connection); });
        return mode;
    });

namespace {
[[maybe_unused]] const bool scopeHeld = [] {
    DiagnosticConfigurationObserver::instance()->holdWeakly(sessionScopeProvider);
    return true;
}();
} // namespace

} // namespace tallisk
