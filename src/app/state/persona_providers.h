#pragma once

#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"
#include "utils/state/state_subscription.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

class StateContainer;

// The persona a new conversation of the signed-in user starts with in the active project.
extern const Provider<QString> activePersonaIdProvider;

// The persona of one conversation: it follows the default until one is picked for it.
class SessionPersonaController : public Notifier<QString> {
public:
    SessionPersonaController(StateContainer* container, QString conversationId);
    ~SessionPersonaController() override;

    bool userSelected() const { return userSelected_; }
    // Pins the conversation to the persona; a created conversation also remembers it as the
    // user's last one in the project, which moves the unpinned conversations along.
    void select(const QString& personaId);
    void resetToDefault();

private:
    void follow();

    StateContainer* container_;
    QString conversationId_;
    bool userSelected_ = false;
    StateSubscription sub_;
};

extern const ProviderFamily<std::shared_ptr<SessionPersonaController>, QString> dodedovChatSessionActivePersonaIdProvider;
// Forgets a conversation's pinned persona (the conversation is gone).
void forgetSessionPersona(StateContainer& container, const QString& conversationId);

// The persona of a conversation, the active default for the empty id.
QString conversationPersonaId(StateContainer& container, const QString& conversationId);

// "general" first, then the persona's own domains; only "general" for an unknown persona.
QStringList domainIdsForPersona(const QString& personaId);
// The domains of every persona the user enabled (the general one always), each once.
QStringList enabledPersonaDomainIds(const QStringList& enabledPersonaIds);

// Counters that views of inventory and recipes reload on; the turn driver moves them.
extern const Provider<std::shared_ptr<Notifier<int>>> inventoryChangeEventProvider;
extern const Provider<std::shared_ptr<Notifier<int>>> recipeChangeEventProvider;

} // namespace tallisk
