/*
 * Works out which persona a conversation uses and which domain ids follow from it.
 * activePersonaIdProvider computes the default from the enabled personas and the user's last
 * choice. A SessionPersonaController per conversation id starts from that default and follows it
 * until select() pins it. Pins live in one shared hash, so a rebuilt controller finds its pin
 * again. A selection in a created conversation also changes the remembered choice and invalidates
 * the default, which reaches the unpinned controllers through follow().
 */
#include "app/state/persona_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/settings_providers.h"
#include "query_engine/personas.h"
#include "utils/async/task.h"
#include "utils/state/state_container.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

// With track, the provider being built is rebuilt when the settings change; without it the list is
// a one-time look. While no settings are loaded, the list of a default-constructed UserSettings
// stands in.
QStringList enabledPersonaIds(StateContainer& c, bool track)
{
    const std::optional<UserSettings>& user = track ? c.track(userSettingsProvider).value() : c.read(userSettingsProvider).value();
    return user ? user->enabledPersonaIds : UserSettings{}.enabledPersonaIds;
}

QString activeProjectIdOf(StateContainer& c)
{
    const auto& sources = c.read(conversationSourcesProvider);
    return sources->activeProjectId ? sources->activeProjectId() : QStringLiteral("default-sandbox");
}

// The pinned personas by conversation. Kept apart from the controllers, which are rebuilt
// whenever the default persona changes: a pin must survive that.
const Provider<std::shared_ptr<QHash<QString, QString>>> sessionPersonaPinsProvider(
    QStringLiteral("sessionPersonaPinsProvider"), [](StateContainer&) { return std::make_shared<QHash<QString, QString>>(); });

} // namespace

// The settings are the one input tracked here. The user and the remembered persona are plain
// reads, so select() has to invalidate this provider for a new choice to count.
const Provider<QString> activePersonaIdProvider(QStringLiteral("activePersonaIdProvider"), [](StateContainer& c) {
    const QStringList enabled = enabledPersonaIds(c, true);
    const std::optional<QString> userId = c.read(currentUserIdProvider).value();
    std::optional<QString> remembered;
    if (userId && !userId->isEmpty())
        remembered = LastUsedPersonaStore::read(*userId, activeProjectIdOf(c));
    // A remembered persona counts only while it is enabled. With "cooking" alone enabled and
    // "office" remembered, neither check below matches and the result is "cooking"; with nothing
    // enabled it is "general".
    const QString wanted = remembered.value_or(QStringLiteral("office"));
    if (enabled.contains(wanted))
        return wanted;
    if (enabled.contains(QStringLiteral("office")))
        return QStringLiteral("office");
    return enabled.isEmpty() ? QStringLiteral("general") : enabled.first();
});

SessionPersonaController::SessionPersonaController(StateContainer* container, QString conversationId)
    : Notifier<QString>(container->read(activePersonaIdProvider)), container_(container), conversationId_(std::move(conversationId))
{
    // A pin left by an earlier controller for the same id replaces the default that the base class
    // was given.
    const auto pins = container_->read(sessionPersonaPinsProvider);
    if (const auto it = pins->constFind(conversationId_); it != pins->cend()) {
        userSelected_ = true;
        set(*it);
    }
    sub_ = std::move(container_->watch(activePersonaIdProvider, [this] { follow(); }).subscription);
}

// The watch callback holds this, so it must be cancelled before the object goes.
SessionPersonaController::~SessionPersonaController() { sub_.cancel(); }

void SessionPersonaController::follow()
{
    if (!userSelected_)
        set(container_->read(activePersonaIdProvider));
}

void SessionPersonaController::select(const QString& personaId)
{
    // Set before the invalidation at the end: that can call follow() on this same controller,
    // which must already see the pin and leave the value alone.
    userSelected_ = true;
    container_->read(sessionPersonaPinsProvider)->insert(conversationId_, personaId);
    set(personaId);
    // The draft conversation has the empty id. Its choice is pinned like the others but does not
    // become the user's last one.
    if (conversationId_.isEmpty())
        return;
    const std::optional<QString> userId = container_->read(currentUserIdProvider).value();
    if (!userId || userId->isEmpty())
        return;
    // The store keeps the choice in memory at once; the preference write follows on its own.
    spawnDetached(LastUsedPersonaStore::write(*userId, activeProjectIdOf(*container_), personaId), "last used persona");
    // Has to come after the write was started, because the rebuilt default reads the remembered
    // persona from the store.
    container_->invalidate(activePersonaIdProvider);
}

void SessionPersonaController::resetToDefault()
{
    // Undoes the pin of this conversation. The remembered last choice stays, so the default taken
    // here may be the very persona that was picked before.
    userSelected_ = false;
    container_->read(sessionPersonaPinsProvider)->remove(conversationId_);
    set(container_->read(activePersonaIdProvider));
}

void forgetSessionPersona(StateContainer& container, const QString& conversationId)
{
    // The pin goes first: a controller built after the invalidation looks for it in its
    // constructor.
    container.read(sessionPersonaPinsProvider)->remove(conversationId);
    container.invalidate(dodedovChatSessionActivePersonaIdProvider(conversationId));
}

const ProviderFamily<std::shared_ptr<SessionPersonaController>, QString> dodedovChatSessionActivePersonaIdProvider(
    QStringLiteral("dodedovChatSessionActivePersonaIdProvider"),
    [](StateContainer& c, const QString& conversationId) { return std::make_shared<SessionPersonaController>(&c, conversationId); });

QString conversationPersonaId(StateContainer& container, const QString& conversationId)
{
    if (conversationId.isEmpty())
        return container.read(activePersonaIdProvider);
    return container.read(dodedovChatSessionActivePersonaIdProvider(conversationId))->value();
}

QStringList domainIdsForPersona(const QString& personaId)
{
    const PersonaPtr persona = PersonaRegistry::get(personaId);
    return persona ? persona->effectiveDomainIds() : QStringList{QStringLiteral("general")};
}

QStringList enabledPersonaDomainIds(const QStringList& enabledIds)
{
    QStringList out;
    // The result follows the registry's order, not that of enabledIds, and a domain keeps the
    // place where it first turned up.
    for (const PersonaPtr& p : PersonaRegistry::all()) {
        if (!p->alwaysEnabled() && !enabledIds.contains(p->id()))
            continue;
        for (const QString& d : p->effectiveDomainIds())
            if (!out.contains(d))
                out << d;
    }
    return out;
}

const Provider<std::shared_ptr<Notifier<int>>> inventoryChangeEventProvider(
    QStringLiteral("inventoryChangeEventProvider"), [](StateContainer&) { return std::make_shared<Notifier<int>>(0); });
const Provider<std::shared_ptr<Notifier<int>>> recipeChangeEventProvider(
    QStringLiteral("recipeChangeEventProvider"), [](StateContainer&) { return std::make_shared<Notifier<int>>(0); });

} // namespace tallisk
