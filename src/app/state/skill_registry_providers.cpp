#include "app/state/skill_registry_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "skills/skill_registry.h"
#include "skills/skill_registry_builder.h"

namespace tallisk {

namespace {

Task<std::shared_ptr<SkillRegistry>> loadConversationSkills(StateContainer* c, QString conversationId, std::shared_ptr<SessionScope> scope,
                                                            QString userId)
{
    const ResolvedProject project = co_await resolveConversationProject(*c, conversationId);
    SkillRegistrySources sources;
    sources.activatedNames = &scope->activatedConditionalSkills;
    sources.userId = userId;
    sources.projectId = project.id();
    sources.defaultSettingsJson = [] { return UserSettings{}.toJson(); };
    std::shared_ptr<SkillRegistry> registry = co_await buildSkillRegistry(std::move(sources));
    // The registry points into the scope's set: it keeps the scope alive with it.
    std::shared_ptr<SkillRegistry> holder(registry.get(), [registry, scope](SkillRegistry*) {});
    co_return holder;
}

} // namespace

const ProviderFamily<AsyncNotifier<std::shared_ptr<SkillRegistry>>, QString> skillRegistryProvider(
    QStringLiteral("skillRegistryProvider"), [](StateContainer& c, const QString& conversationId) {
        const QString userId = c.track(currentUserIdProvider).value().value_or(QString());
        std::shared_ptr<SessionScope> scope = c.read(sessionScopeProvider(conversationId));
        StateContainer* container = &c;
        return loadAsync<std::shared_ptr<SkillRegistry>>(c, skillRegistryProvider(conversationId), [container, conversationId, scope, userId] {
            return loadConversationSkills(container, conversationId, scope, userId);
        });
    });

} // namespace tallisk
