/*
 * Decides where a conversation opens and takes the user there. Ownership is worked out from the
 * conversation's device id, this device's id and the presence list, and a conversation of another
 * online device goes to the remote sheet when outgoing control is allowed. The rest is selected in
 * the chat list, possibly after the fork dialog, and then navigated to. The widget can go away
 * while the opening waits, so each wait is followed by a check that it still exists.
 */
#include "app/dodedov_chat/conversation_open.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_dialogs.h"
#include "app/dodedov_chat/remote_session_sheet.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// The loaded id, or none while it loads, failed or is not recorded.
QString knownId(const AsyncValue<std::optional<QString>>& state)
{
    if (state.kind != AsyncValue<std::optional<QString>>::Kind::data || !state.value || !*state.value)
        return QString();
    return **state.value;
}

} // namespace

// Reads only what is loaded at this moment; knownId turns a loading, failed or missing id into an
// empty string, and one empty id is enough for unknown. Without that check two missing ids would
// compare equal and read as own.
ConversationOwnership conversationOwnership(StateContainer& container, const QString& conversationId)
{
    const QString owner = knownId(container.read(sessionDeviceIdProvider(conversationId)).value());
    const QString own = knownId(container.read(myDeviceIdProvider).value());
    if (owner.isEmpty() || own.isEmpty())
        return ConversationOwnership::unknown;
    if (owner == own)
        return ConversationOwnership::own;
    return container.read(remotePresenceProvider).value().contains(owner) ? ConversationOwnership::otherOnline
                                                                           : ConversationOwnership::otherOffline;
}

bool openOnHostIfOnline(QWidget* context, StateContainer& container, const QString& conversationId)
{
    // Steering another device is this device's choice as much as the host's.
    if (!context || !container.read(allowOutgoingRemoteControlProvider).value()
        || conversationOwnership(container, conversationId) != ConversationOwnership::otherOnline)
        return false;
    // otherOnline already implies that both ids are known, and nothing is awaited in between.
    const QString own = knownId(container.read(myDeviceIdProvider).value());
    const QString host = knownId(container.read(sessionDeviceIdProvider(conversationId)).value());
    showRemoteSessionSheet(context, container.read(remoteControlServiceProvider), conversationId, own, host);
    return true;
}

Task<void> openDodedovConversation(QWidget* context, StateContainer& container, QString conversationId,
                                   std::function<void(const QString& route)> navigate, std::function<void()> afterOpen)
{
    QPointer<QWidget> shown(context);
    if (openOnHostIfOnline(context, container, conversationId))
        co_return;
    QString target = conversationId;
    std::shared_ptr<DodedovChatsNotifier> list = container.read(dodedovChatsProvider);
    if (list) {
        // A returned id means the user has to choose first; none goes straight on to the
        // navigation.
        const std::optional<QString> forkable = co_await list->selectOrPromptFork(conversationId);
        if (!shown)
            co_return;
        if (forkable) {
            const bool fork = co_await showConversationForkDialog(context);
            if (!shown)
                co_return;
            // Forking navigates to the id that forkAndSelect gives back, while the read-only
            // choice selects the existing conversation and keeps target as it was.
            if (fork)
                target = co_await list->forkAndSelect(*forkable);
            else
                list->select(*forkable);
        }
    } else {
        container.read(currentDodedovChatIdProvider)->set(conversationId);
    }
    if (!shown)
        co_return;
    if (navigate)
        navigate(QStringLiteral("/c/") + target);
    if (afterOpen)
        afterOpen();
}

Task<bool> showConversationForkDialog(QWidget* context)
{
    AppConfirmDialog::Options options;
    options.detail = I(QStringLiteral("Continuing creates a new conversation from the existing history. The original conversation stays unchanged."));
    options.cancelLabel = I(QStringLiteral("View read-only"));
    const std::optional<ConfirmResult> answer = co_await AppConfirmDialog::show(
        context, I(QStringLiteral("Fork conversation")), I(QStringLiteral("This conversation is from another device")), options);
    co_return answer && answer->confirmed;
}

} // namespace tallisk
