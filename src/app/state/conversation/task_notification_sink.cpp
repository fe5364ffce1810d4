/*
 * Turns a task's notification text into a queued command on the conversation it belongs to, then
 * nudges that conversation's chat. Delivery goes from the installed sink to the current container,
 * from there to the conversation's turn driver and its command queue, and last to the chat
 * controller if one is built. The same closure fills both notification slots.
 */
#include "app/state/conversation/task_notification_sink.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/ai_service_provider.h"
#include "bootstrap/notification_sink.h"
#include "query/command_queue.h"
#include "tasks/task.h"
#include "utils/state/state_container.h"

namespace tallisk {

void deliverTaskNotification(StateContainer& c, const std::optional<QString>& sessionId, const QString& text)
{
    if (!sessionId || sessionId->isEmpty())
        return;
    const QString id = *sessionId;
    // A conversation nobody opened has no driver to wake; building one here would start it.
    if (!c.isBuilt(aiServiceProvider(id)))
        return;
    const AsyncValue<std::shared_ptr<AiService>>& driver = c.read(aiServiceProvider(id)).value();
    // A driver still loading, failed or null has no queue to use, so the text is dropped and not
    // kept for later.
    if (driver.kind != AsyncValue<std::shared_ptr<AiService>>::Kind::data || !driver.value || !*driver.value)
        return;
    QueuedCommand command;
    command.mode = CommandMode::taskNotification;
    command.value = text;
    command.priority = QueuePriority::later;
    (*driver.value)->commandQueue().enqueuePendingNotification(command);
    // The kick follows the enqueue so that the processor finds the command; without a built chat
    // it stays queued.
    if (c.isBuilt(chatStateProvider(id)))
        if (std::shared_ptr<DodedovChatSessionController> chat = c.read(chatStateProvider(id)))
            chat->kickQueueProcessor();
}

void installTaskNotificationSink(std::function<StateContainer*()> currentContainer)
{
    NotificationSink sink;
    if (currentContainer)
        sink = [currentContainer](const std::optional<QString>& sessionId, const QString& text) {
            if (StateContainer* c = currentContainer())
                deliverTaskNotification(*c, sessionId, text);
        };
    // Async hooks report through the one slot, background shells and subagents through the other.
    setNotificationSink(sink);
    setTaskNotificationSink(sink);
}

} // namespace tallisk
