#pragma once

#include "app/chat_session/chat_state.h"

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

// A card the conversation waits on (a permission, a question, a hook prompt, a rewind), shown
// under the message list. The area keeps the card while its key stays the same, so a card's
// own state (typed text, busy) survives the conversation's updates.
struct ChatPendingCard {
    QString key; // by convention the conversation id, ":" and the request id
    std::function<QWidget*()> build;
};

// What the chat area asks for after every change of the conversation; none shows no card.
using ChatPendingCardSource = std::function<std::optional<ChatPendingCard>(const ChatState& state, const QString& conversationId)>;

} // namespace tallisk
