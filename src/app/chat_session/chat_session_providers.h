#pragma once

#include "app/chat_session/chat_state.h"
#include "app/chat_session/composer_draft_record.h"
#include "types/chat_refs.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class DodedovChatSessionController;
class StateContainer;

// The controller of each conversation; the empty id is the slot of a conversation not yet
// created. Never discarded on its own: the conversation list evicts it.
extern const ProviderFamily<std::shared_ptr<DodedovChatSessionController>, QString> chatStateProvider;
// The ids of the conversations whose agent turn runs now; each change replaces the set.
extern const Provider<std::shared_ptr<Notifier<QSet<QString>>>> activeTurnsProvider;
// The composer's pending image and file references of each conversation.
extern const ProviderFamily<std::shared_ptr<Notifier<QList<ChatImageRef>>>, QString> pendingRefsProvider;
extern const ProviderFamily<std::shared_ptr<Notifier<QList<ChatFileRef>>>, QString> pendingFilesProvider;

// The redo record of each conversation's last rewind.
struct RedoSlot {
    std::optional<RedoRewind> record;
    // What the last rewind put in the composer: a rewind over it before the redo keeps what the
    // user changed of it.
    ComposerDraftRecord put;
};
extern const ProviderFamily<std::shared_ptr<RedoSlot>, QString> pendingRedoProvider;

// Conversations whose controller lives, most recently touched first.
extern const Provider<std::shared_ptr<Notifier<QStringList>>> conversationLruProvider;
// The selected conversation; the empty id is the new-conversation slot. Until something is
// first chosen it reads as the empty id and chosen() gives none.
class CurrentChatIdNotifier : public Notifier<QString> {
public:
    std::optional<QString> chosen() const { return chosen_ ? std::optional<QString>(value()) : std::nullopt; }
    void set(QString id)
    {
        chosen_ = true;
        Notifier<QString>::set(std::move(id));
    }

private:
    bool chosen_ = false;
};
extern const Provider<std::shared_ptr<CurrentChatIdNotifier>> currentDodedovChatIdProvider;
// Conversations another device is viewing; they are never evicted.
extern const Provider<std::shared_ptr<Notifier<QSet<QString>>>> attachedRemoteSessionsProvider;

inline constexpr int kLiveConversationLimit = 10;

// Moves the conversation to the front of the live order and evicts the oldest idle one when
// more than the limit live.
void touchConversation(StateContainer& container, const QString& conversationId);
// The selected conversation's controller and state. Both follow the selection once its change
// has been handled, never from inside the selection's own signal: building a controller there
// re-enters the container while it is still notifying.
class ActiveChat : public QObject {
    Q_OBJECT
public:
    explicit ActiveChat(StateContainer& container);
    // The empty id's slot when nothing is selected; built on first ask.
    std::shared_ptr<DodedovChatSessionController> controller() const;
    std::shared_ptr<const ChatState> state() const;

Q_SIGNALS:
    // Another conversation was selected.
    void changed();
    // The selected conversation's state changed, or another one was selected.
    void stateChanged();

private:
    void queueRebind();
    void rebind();

    StateContainer& container_;
    bool rebindQueued_ = false;
    QMetaObject::Connection stateConnection_;
    QMetaObject::Connection goneConnection_;
};
extern const Provider<std::shared_ptr<ActiveChat>> activeChatControllerProvider;
// The same object: its state() and stateChanged() are the selected conversation's state.
extern const Provider<std::shared_ptr<ActiveChat>> activeChatStateProvider;

// The navigation bar's side-bar tab; writing it switches the side bar.
enum class ChatSidebarTab { features, ai, friends };
extern const Provider<std::shared_ptr<Notifier<ChatSidebarTab>>> chatSidebarTabProvider;

// Puts a file (optionally a line range of it) into the active conversation's composer. From
// another tab it first switches to the chat, and the chip follows once the chat is drawn.
void addFileToChat(StateContainer& container, const QString& path, std::optional<int> startLine = std::nullopt,
                   std::optional<int> endLine = std::nullopt);

// Ends a conversation's live state: its controller and its per-conversation services.
void evictChatConversation(StateContainer& container, const QString& conversationId);
// The controller of a conversation when one lives now; none is created for asking.
std::shared_ptr<DodedovChatSessionController> liveChatController(StateContainer& container, const QString& conversationId);

} // namespace tallisk
