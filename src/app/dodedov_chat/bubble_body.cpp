/*
 * Builds the widgets of one message in the constructor, where the message's tool call id decides
 * between the user's text with its chips and Markdown under an avatar.
 */
#include "app/dodedov_chat/bubble_body.h"

#include "app/dodedov_chat/chat_bubble_content.h"
#include "app/dodedov_chat/markdown_prose.h"
#include "app/dodedov_chat/user_text.h"
#include "types/message.h"

#include <QtWidgets/QVBoxLayout>

namespace tallisk {

bool BubbleBody::isUser(const UserMessage& message)
{
    return !message.toolCallId.has_value();
}

BubbleBody::BubbleBody(const UserMessage& message, Options options, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const QString content = message.text;
    // Blank text, such as two spaces, leaves an empty layout with zero margins, so the widget is
    // valid but shows nothing.
    if (content.trimmed().isEmpty())
        return;
    if (isUser(message)) {
        auto* text = new UserText(content, message.photoRefs.value_or(QList<ChatImageRef>{}),
                                  message.fileRefs.value_or(QList<ChatFileRef>{}), options.onHistoricalPhotoTap);
        layout->addWidget(new ChatBubbleContent(true, text));
        return;
    }
    // The avatar stands above the text, 4 apart.
    layout->setSpacing(4);
    if (options.makeAvatar) {
        // The factory may return null; the Markdown is then the layout's single item.
        if (QWidget* avatar = options.makeAvatar(message.personaId))
            layout->addWidget(avatar, 0, Qt::AlignLeft);
    }
    layout->addWidget(new BubbleMarkdown(content, options.links));
}

} // namespace tallisk
