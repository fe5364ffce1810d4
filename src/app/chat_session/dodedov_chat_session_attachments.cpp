// The pending images and files of a conversation's next message.
#include "app/chat_session/dodedov_chat_session_controller.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/pending_attachments.h"
#include "utils/state/state_container.h"

namespace tallisk {

// A cursor of 0 means no number has been handed out or set yet, so the highest index in the
// transcript's user messages and the pending list decides. With 3 in the transcript and 4 pending,
// this returns 5 and leaves the cursor at 6; later calls count on from there without a scan.
int DodedovChatSessionController::nextImageIndex(const QList<ChatImageRef>& pending)
{
    int number = imageIndexCursor_;
    if (number == 0) {
        int largest = 0;
        for (const MessagePtr& m : state_->messages)
            if (m->kind() == MessageKind::user)
                for (const ChatImageRef& r : static_cast<const UserMessage*>(m.get())->photoRefs.value_or(QList<ChatImageRef>()))
                    largest = std::max(largest, r.index);
        for (const ChatImageRef& r : pending)
            largest = std::max(largest, r.index);
        number = largest + 1;
    }
    imageIndexCursor_ = number + 1;
    return number;
}

ChatImageRef DodedovChatSessionController::addRef(ChatImageRef ref)
{
    auto& pending = container_.read(pendingRefsProvider(sessionId_));
    QList<ChatImageRef> list = pending->value();
    // Only a ref without a positive index gets a new number; one that already has its number keeps
    // it.
    if (ref.index <= 0)
        ref = ref.copyWith(nextImageIndex(list));
    // An index already pending is not added twice, and the caller still gets the ref back.
    for (const ChatImageRef& r : list)
        if (r.index == ref.index)
            return ref;
    addPendingImage(container_, sessionId_, ref);
    return ref;
}

// Takes the image's own number, not its place in the list, and translates it, since
// removePendingImage works by position. An unknown number changes nothing.
void DodedovChatSessionController::removeRef(int imageIndex)
{
    auto& pending = container_.read(pendingRefsProvider(sessionId_));
    QList<ChatImageRef> list = pending->value();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].index == imageIndex) {
            removePendingImage(container_, sessionId_, i);
            return;
        }
}

void DodedovChatSessionController::addFile(ChatFileRef file)
{
    addPendingFile(container_, sessionId_, std::move(file));
}

void DodedovChatSessionController::removeFile(int position)
{
    removePendingFile(container_, sessionId_, position);
}

} // namespace tallisk
