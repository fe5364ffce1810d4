/*
 * Mounts the task panel, the away recap and the browser conflict warning on a chat area. The panel
 * goes over the area's scroller, while the recap and the warning take the area itself. The session
 * controller's busy state drives the recap's retry, and the warning is checked once from the event
 * loop.
 */
#include "app/dodedov_chat/chat_area_extras.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/away_recap.h"
#include "app/dodedov_chat/browser_conflict_warning.h"
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "app/dodedov_chat/tasks/task_panel.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtWidgets/QScrollArea>

namespace tallisk {

void mountChatAreaExtras(StateContainer& container, DodedovChatArea* area, const QString& conversationId,
                         std::function<void(const QString&)> pushRoute)
{
    new TaskPanelSurface(container, area->scroller());

    auto* recap = new AwayRecap(container, area);
    recap->followApplicationState();
    // The read may throw; chat then stays null and just the turn-end hook is left out.
    std::shared_ptr<DodedovChatSessionController> chat;
    try {
        chat = container.read(chatStateProvider(conversationId));
    } catch (const std::exception&) {
    }
    if (chat) {
        // A recap that came due while the agent worked is made when the turn ends.
        auto wasBusy = std::make_shared<bool>(chat->state().isBusy);
        // The controller's own connection stores this lambda, so a shared pointer in it would keep
        // the controller alive for good.
        std::weak_ptr<DodedovChatSessionController> weak = chat;
        QObject::connect(chat.get(), &DodedovChatSessionController::changed, recap, [recap, wasBusy, weak] {
            std::shared_ptr<DodedovChatSessionController> c = weak.lock();
            if (!c)
                return;
            const bool busy = c->state().isBusy;
            // Acts on the change from busy to idle, since changed can also fire within a turn.
            if (*wasBusy && !busy)
                recap->maybePendingAwayRecap();
            *wasBusy = busy;
        });
    }

    auto* warning = new BrowserConflictWarning(container, area, std::move(pushRoute));
    // After the first frame: the dialog opens over a drawn chat.
    QTimer::singleShot(0, warning, [warning] { warning->maybeWarn(); });
}

} // namespace tallisk
