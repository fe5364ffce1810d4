#pragma once

#include "app/dodedov_chat/chat_links.h"
#include "types/chat_refs.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

class UserMessage;

// The body of a message shown as a bubble: the user's own text with its chips in a green
// bubble, anything else as Markdown under the persona's avatar.
class BubbleBody : public QWidget {
    Q_OBJECT
public:
    struct Options {
        ChatLinkHandlers links;
        std::function<void(const ChatImageRef&)> onHistoricalPhotoTap;
        // The persona's avatar beside a message that is not the user's; none leaves it out.
        std::function<QWidget*(const std::optional<QString>& personaId)> makeAvatar;
    };
    BubbleBody(const UserMessage& message, Options options, QWidget* parent = nullptr);
    // The user's own messages have no tool call id.
    static bool isUser(const UserMessage& message);
};

} // namespace tallisk
