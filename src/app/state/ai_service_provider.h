#pragma once

#include "query_engine/ai_service.h"
#include "query_engine/system_prompt.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "utils/settings/user_settings.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class PromptLibrary;
class StateStalenessHub;
class SessionScope;
class StateContainer;

// A conversation's turn driver; null while its model endpoint is not there. Built over the
// conversation's tools, skills, hooks and scope; the callbacks read the account's state when
// the driver calls them, so a change of model, mode or settings needs no rebuild.
extern const ProviderFamily<AsyncNotifier<std::shared_ptr<AiService>>, QString> aiServiceProvider;
// The prompt section cache of a conversation.
extern const ProviderFamily<std::shared_ptr<SectionEvaluator>, QString> sectionEvaluatorProvider;
extern const Provider<AsyncNotifier<std::shared_ptr<PromptLibrary>>> promptLibraryProvider;
// Counts the account's local database writes per table, so each conversation learns what
// changed between its turns; anew whenever the account's database opens.
extern const Provider<std::shared_ptr<StateStalenessHub>> stateStalenessHubProvider;

// Sets the scope's first permission mode from the settings' default mode, or from a restored
// state, keeping only what is available now; a scope whose mode is set is left as it is.
void initializeScopePermissionMode(SessionScope& scope, const UserSettings& effective, bool bypassDisabled, bool autoOptIn,
                                   bool useAutoModeDuringPlan);

// The composer's suggestion of a conversation's next prompt; none until one was made.
extern const ProviderFamily<std::shared_ptr<Notifier<std::optional<PromptSuggestion>>>, QString> promptSuggestionProvider;

// After a turn: asks a one-turn subagent of this conversation (its endpoint, project and
// permissions, the conversation as its context) for the user's next prompt, and offers an
// answer that passes the filter to the composer. The offered text, or none.
Task<std::optional<QString>> runPromptSuggestion(StateContainer& container, QString conversationId, ResolvedProject project,
                                                 QList<MessagePtr> history, std::optional<UsageSnapshot> lastUsage = std::nullopt);

} // namespace tallisk
