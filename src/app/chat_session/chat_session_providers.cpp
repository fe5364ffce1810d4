/*
 * Holds the per-conversation chat state and decides how long it lives. Building a controller also
 * records it in a weak map, so other code can find a live one without creating it. Touching a
 * conversation reorders the recency list and may evict one that is idle, which invalidates its
 * providers. ActiveChat follows the selected id and passes on the signals of whichever controller
 * belongs to it, rebinding from the event loop and not inside the selection's signal.
 */
#include "app/chat_session/chat_session_providers.h"

#include "app/chat_session/composer_draft_store.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/conversation/conversation_shell.h"
#include "app/state/shared_ui_state.h"
#include "app/state/todo_providers.h"
#include "tasks/task_registry.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include <QtCore/QHash>
#include <QtCore/QTimer>

namespace tallisk {

namespace {

using LiveControllers = QHash<QString, std::weak_ptr<DodedovChatSessionController>>;

// Weak pointers keep this map from prolonging a controller's life; the provider and its users own
// it.
const Provider<std::shared_ptr<LiveControllers>> liveControllersProvider(QStringLiteral("liveChatControllersProvider"),
                                                                          [](StateContainer&) { return std::make_shared<LiveControllers>(); });

} // namespace

const ProviderFamily<std::shared_ptr<DodedovChatSessionController>, QString> chatStateProvider(
    QStringLiteral("chatStateProvider"), [](StateContainer& c, const QString& id) {
        auto controller = std::make_shared<DodedovChatSessionController>(c, id);
        std::shared_ptr<LiveControllers> live = c.read(liveControllersProvider);
        live->insert(id, controller);
        c.onDispose([controller, live, id] {
            // Remove the entry only while it still points to this controller. If a rebuilt one has
            // already taken the id, dropping its entry would hide a live controller from
            // liveChatController.
            if (live->value(id).lock() == controller)
                live->remove(id);
            controller->discard();
        });
        return controller;
    });

const Provider<std::shared_ptr<Notifier<QSet<QString>>>> activeTurnsProvider(
    QStringLiteral("activeTurnsProvider"), [](StateContainer&) { return std::make_shared<Notifier<QSet<QString>>>(); });

const ProviderFamily<std::shared_ptr<Notifier<QList<ChatImageRef>>>, QString> pendingRefsProvider(
    QStringLiteral("pendingRefsProvider"),
    [](StateContainer& c, const QString& id) { return draftBackedNotifier(c, id, &ComposerDraftRecord::images); });

const ProviderFamily<std::shared_ptr<Notifier<QList<ChatFileRef>>>, QString> pendingFilesProvider(
    QStringLiteral("pendingFilesProvider"),
    [](StateContainer& c, const QString& id) { return draftBackedNotifier(c, id, &ComposerDraftRecord::files); });

const ProviderFamily<std::shared_ptr<RedoSlot>, QString> pendingRedoProvider(
    QStringLiteral("pendingRedoProvider"), [](StateContainer&, const QString&) { return std::make_shared<RedoSlot>(); });

const Provider<std::shared_ptr<Notifier<QStringList>>> conversationLruProvider(
    QStringLiteral("conversationLruProvider"), [](StateContainer&) { return std::make_shared<Notifier<QStringList>>(); });

const Provider<std::shared_ptr<CurrentChatIdNotifier>> currentDodedovChatIdProvider(
    QStringLiteral("currentDodedovChatIdProvider"), [](StateContainer&) { return std::make_shared<CurrentChatIdNotifier>(); });

const Provider<std::shared_ptr<Notifier<QSet<QString>>>> attachedRemoteSessionsProvider(
    QStringLiteral("attachedRemoteSessionsProvider"), [](StateContainer&) { return std::make_shared<Notifier<QSet<QString>>>(); });

std::shared_ptr<DodedovChatSessionController> liveChatController(StateContainer& container, const QString& conversationId)
{
    // An unknown id yields a default weak_ptr, whose lock() is null, the same answer as for a
    // controller that has died.
    return container.read(liveControllersProvider)->value(conversationId).lock();
}

void evictChatConversation(StateContainer& container, const QString& conversationId)
{
    // The providers are families, so only this id's entries are invalidated and other
    // conversations keep theirs.
    container.invalidate(chatStateProvider(conversationId));
    container.invalidate(pendingRefsProvider(conversationId));
    container.invalidate(pendingFilesProvider(conversationId));
    container.invalidate(pendingInputProvider(conversationId));
    container.invalidate(pendingRedoProvider(conversationId));
    evictConversationScope(container, conversationId);
    auto& turns = container.read(activeTurnsProvider);
    // The set is replaced only when the id is in it, so evicting an idle conversation publishes
    // nothing here.
    if (turns->value().contains(conversationId)) {
        QSet<QString> next = turns->value();
        next.remove(conversationId);
        turns->set(next);
    }
}

void touchConversation(StateContainer& container, const QString& conversationId)
{
    // The empty id is the new-conversation slot, which never enters the order and so is never
    // picked for eviction here.
    if (conversationId.isEmpty())
        return;
    auto& lru = container.read(conversationLruProvider);
    QStringList order = lru->value();
    // Removing the id before prepending keeps it unique: touching c in [a, b, c] gives [c, a, b].
    order.removeAll(conversationId);
    order.prepend(conversationId);
    lru->set(order);
    // With a limit of 10, the eleventh distinct conversation is the first to get past this check.
    if (order.size() <= kLiveConversationLimit)
        return;
    const QString selected = container.read(currentDodedovChatIdProvider)->value();
    const QSet<QString> running = container.read(activeTurnsProvider)->value();
    const QSet<QString> viewed = container.read(attachedRemoteSessionsProvider)->value();
    // Walks from the least recently touched end. If all the older ones are held back, the walk
    // reaches index 0, the conversation just touched. If that is held back too, the order stays
    // above the limit until a later touch.
    for (qsizetype i = order.size() - 1; i >= 0; --i) {
        const QString& id = order[i];
        if (id == selected || running.contains(id) || viewed.contains(id))
            continue;
        // Its background tasks would be stopped with it. A registry is never made just to ask.
        if (container.isBuilt(tasksProvider(id)) && container.read(tasksProvider(id))->hasRunningTask())
            continue;
        // The unanswered permission card is part of this controller's state and would go with it.
        if (std::shared_ptr<DodedovChatSessionController> c = liveChatController(container, id); c && c->state().pendingPermission)
            continue;
        // A copy is needed because id refers to an element of order, and removeAt on the next line
        // invalidates that reference.
        const QString evicted = id;
        order.removeAt(i);
        // The shorter order is published before the eviction, so code that runs during the
        // eviction no longer finds the id in it.
        lru->set(order);
        evictChatConversation(container, evicted);
        return; // one per touch
    }
}

ActiveChat::ActiveChat(StateContainer& container) : container_(container)
{
    connect(container_.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, this, &ActiveChat::queueRebind);
    // Not from inside this factory either: the controller would become a dependency of it.
    queueRebind();
}

void ActiveChat::queueRebind()
{
    // Several changes before the event loop turns share one rebind, which reads the id current at
    // that time. Selecting a and then b binds only b.
    if (rebindQueued_)
        return;
    rebindQueued_ = true;
    // With this as the timer's context, the call is dropped if the object is destroyed first.
    QTimer::singleShot(0, this, [this] { rebind(); });
}

std::shared_ptr<DodedovChatSessionController> ActiveChat::controller() const
{
    return container_.read(chatStateProvider(container_.read(currentDodedovChatIdProvider)->value()));
}

std::shared_ptr<const ChatState> ActiveChat::state() const
{
    return controller()->stateValue();
}

void ActiveChat::rebind()
{
    // The flag is cleared before anything else, so a change that arrives while this runs can queue
    // another rebind.
    const bool queued = std::exchange(rebindQueued_, false);
    // Both old links must go first. Otherwise the previous conversation would still report its
    // state here, and its later destruction would queue a needless rebind.
    disconnect(stateConnection_);
    disconnect(goneConnection_);
    std::shared_ptr<DodedovChatSessionController> selected = controller();
    stateConnection_ = connect(selected.get(), &DodedovChatSessionController::changed, this, &ActiveChat::stateChanged);
    // An evicted controller is rebuilt on the next ask; follow the new one.
    goneConnection_ = connect(selected.get(), &QObject::destroyed, this, &ActiveChat::queueRebind);
    if (queued) {
        // Listeners hear of the new conversation before its state, and both signals come after the
        // links are in place, so controller() already answers for the new selection.
        Q_EMIT changed();
        Q_EMIT stateChanged();
    }
}

const Provider<std::shared_ptr<Notifier<ChatSidebarTab>>> chatSidebarTabProvider(
    QStringLiteral("chatSidebarTabProvider"), [](StateContainer&) { return std::make_shared<Notifier<ChatSidebarTab>>(ChatSidebarTab::ai); });

void addFileToChat(StateContainer& container, const QString& path, std::optional<int> startLine, std::optional<int> endLine)
{
    if (path.isEmpty())
        return;
    const ChatFileRef file{path, startLine, endLine};
    std::shared_ptr<Notifier<ChatSidebarTab>> tab = container.read(chatSidebarTabProvider);
    // With the chat tab already chosen there is no switch to wait for, so the file is added at
    // once.
    if (tab->value() == ChatSidebarTab::ai) {
        container.read(activeChatControllerProvider)->controller()->addFile(file);
        return;
    }
    tab->set(ChatSidebarTab::ai);
    // Taken now: the chip goes to the conversation that was active when the file was added.
    std::shared_ptr<DodedovChatSessionController> controller = container.read(activeChatControllerProvider)->controller();
    // The captured shared_ptr keeps the controller alive until the event loop runs the call, even
    // if the conversation is evicted meanwhile.
    QTimer::singleShot(0, controller.get(), [controller, file] { controller->addFile(file); });
}

const Provider<std::shared_ptr<ActiveChat>> activeChatControllerProvider(QStringLiteral("activeChatControllerProvider"),
                                                                          [](StateContainer& c) { return std::make_shared<ActiveChat>(c); });

const Provider<std::shared_ptr<ActiveChat>> activeChatStateProvider(QStringLiteral("activeChatStateProvider"),
                                                                     [](StateContainer& c) { return c.read(activeChatControllerProvider); });

namespace {
// The constant exists to run the lambda during static initialisation. It must stay below the two
// providers it names, because objects in one source file are initialised in order of definition.
[[maybe_unused]] const bool chatSummarised = [] {
    auto& observer = *DiagnosticConfigurationObserver::instance();
    observer.summarise(currentDodedovChatIdProvider,
                       [](const std::shared_ptr<Notifier<QString>>& id) { return id ? Json(id->value()) : Json(); });
    observer.summarise(chatStateProvider, [](const std::shared_ptr<DodedovChatSessionController>& controller) {
        if (!controller)
            return Json();
        // The summary gives flags and the error text only, not the messages themselves.
        const ChatState& state = controller->state();
        return Json{{"status", "available"},
                    {"busy", state.isBusy},
                    {"loading_history", state.isLoadingHistory},
                    {"error", state.error ? Json(chatErrorText(*state.error)) : Json()}};
    });
    return true;
}();
} // namespace

} // namespace tallisk
