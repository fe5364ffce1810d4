#pragma once

#include "types/permission_mode.h"
#include "utils/async/task.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_context.h"
#include "utils/settings/user_settings.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

class AutoModeDenialsStore;
class StateContainer;


// Tools a conversation may use without asking (granted by skills and slash commands). Kept
// across conversation eviction, until the account's state goes.
extern const ProviderFamily<std::shared_ptr<Notifier<QSet<QString>>>, QString> alwaysAllowToolsProvider;
// Whether the auto-mode classifier is judging a call of the conversation right now.
extern const ProviderFamily<std::shared_ptr<Notifier<bool>>, QString> autoModeCheckingProvider;
// The account's newest auto-mode denials, of all its conversations.
extern const Provider<std::shared_ptr<AutoModeDenialsStore>> autoModeDenialsProvider;

// Adds the names that map to a tool of this system to the conversation's always-allowed set;
// names that map to nothing are dropped.
void grantAlwaysAllowedTools(StateContainer& container, const QString& conversationId, const QStringList& names);

// "acceptEdits", "bypassPermissions", "dontAsk", "auto", "plan"; anything else is the default.
PermissionMode parsePermissionModeSetting(const QString& name);

// On a phone or tablet "Bash" is denied; elsewhere the layer is empty.
PermissionRuleSet platformLayerFor(const CapabilityContext& capability);

// The conversation's project: the one its transcript names ("default-sandbox" when none), the
// active project for the empty id.
Task<ResolvedProject> resolveConversationProject(StateContainer& container, QString conversationId);

// The conversation's permission context as of now, from the settings layers, the session's
// rules and mode and the project. Never cached: every decision builds its own.
QvPermissionContext buildSessionPermissionContext(StateContainer& container, const QString& conversationId,
                                                  const ResolvedProject& project);

} // namespace tallisk
