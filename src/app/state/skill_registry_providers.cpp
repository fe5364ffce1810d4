#include "app/state/skill_registry_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "skills/skill_registry.h"
#include "skills/skill_change_detector.h"
#include "skills/skill_registry_builder.h"
#include "app/state/conversation_sources.h"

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

const Provider<std::shared_ptr<Notifier<int>>> skillReloadTickProvider(QStringLiteral("skillReloadTickProvider"),
                                                                      [](StateContainer&) { return std::make_shared<Notifier<int>>(0); });

const Provider<std::shared_ptr<SkillChangeDetector>> skillChangeDetectorProvider(QStringLiteral("skillChangeDetectorProvider"), [](StateContainer& c) {
    const QString userId = c.track(currentUserIdProvider).value().value_or(QString());
    std::shared_ptr<Notifier<int>> tick = c.read(skillReloadTickProvider);
    std::weak_ptr<Notifier<int>> weakTick = tick;
    auto detector = std::make_shared<SkillChangeDetector>([weakTick] {
        if (auto t = weakTick.lock())
            t->set(t->value() + 1);
    });
    if (!userId.isEmpty()) {
        const auto& sources = c.read(conversationSourcesProvider);
        detector->watch(skillWatchRoots(userId, sources->activeProjectId ? sources->activeProjectId() : QStringLiteral("default-sandbox")));
    }
    c.onDispose([detector] { detector->dispose(); });
    return detector;
});

const ProviderFamily<AsyncNotifier<std::shared_ptr<SkillRegistry>>, QString> skillRegistryProvider(
    QStringLiteral("skillRegistryProvider"), [](StateContainer& c, const QString& conversationId) {
        const QString userId = c.track(currentUserIdProvider).value().value_or(QString());
        (void)c.read(skillChangeDetectorProvider);
        // A reload rebuilds this conversation's skills; the connection ends with the value.
        QObject* listener = new QObject;
        c.onDispose([listener] { delete listener; });
        StateContainer* self = &c;
        QObject::connect(c.read(skillReloadTickProvider).get(), &NotifierBase::changed, listener,
                         [self, conversationId] { self->invalidate(skillRegistryProvider(conversationId)); });
        std::shared_ptr<SessionScope> scope = c.read(sessionScopeProvider(conversationId));
        StateContainer* container = &c;
        return loadAsync<std::shared_ptr<SkillRegistry>>(c, skillRegistryProvider(conversationId), [container, conversationId, scope, userId] {
            return loadConversationSkills(container, conversationId, scope, userId);
        });
    });

} // namespace tallisk
