#pragma once

#include "app/dodedov_chat/render/chat_links.h"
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

// A user message as the chat shows it, at the right edge: a grey line naming the device it was
// typed on when that was another of the user's devices, then its bubble.
class MessageBubble : public QWidget {
    Q_OBJECT
public:
    MessageBubble(const UserMessage& message, BubbleBody::Options options, QWidget* parent = nullptr);
    QWidget* originLine() const { return origin_; }

private:
    QWidget* origin_ = nullptr;
};

} // namespace tallisk
