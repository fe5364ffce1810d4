/*
 * Builds the widgets for one message. MessageBubble stops at an empty column when the message is
 * not renderable; otherwise it adds the origin line, if there is one, and hands the message and
 * options to BubbleBody. BubbleBody then picks the shape by tool call id: the user's text in a
 * bubble, or an avatar above Markdown. Both build their children in the constructor, from the
 * message as it is then.
 */
#include "app/dodedov_chat/render/bubble_body.h"

#include "app/components/app_colors.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/render/chat_bubble_content.h"
#include "app/dodedov_chat/cards/tool_result_views.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "app/dodedov_chat/render/user_text.h"
#include "types/message.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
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
    // Blank text leaves the layout empty, so neither a bubble nor an avatar is made. Only this
    // check trims; the text passed on keeps its outer blanks.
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
        // makeAvatar may return null, and the Markdown then stands alone.
        if (QWidget* avatar = options.makeAvatar(message.personaId))
            layout->addWidget(avatar, 0, Qt::AlignLeft);
    }
    layout->addWidget(new BubbleMarkdown(content, options.links));
}

MessageBubble::MessageBubble(const UserMessage& message, BubbleBody::Options options, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    if (!message.isRenderable())
        return;
    // Without a device name origin_ stays null, so callers of originLine() must be ready for that.
    if (message.originDeviceName && !message.originDeviceName->isEmpty()) {
        origin_ = new QWidget;
        origin_->setObjectName(QStringLiteral("origin-device"));
        auto* row = new QHBoxLayout(origin_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        auto* mark = new CardMarkView(CardMark::devices, 12);
        mark->setColor(AppColors::muted);
        row->addWidget(mark);
        QLabel* name = makeToolTextLabel(*message.originDeviceName, AppTextStyle{.size = 11, .color = QColor::fromRgba(AppColors::muted)});
        name->setWordWrap(false);
        row->addWidget(name);
        column->addWidget(origin_, 0, Qt::AlignRight);
    }
    column->addWidget(new BubbleBody(message, std::move(options)));
}

} // namespace tallisk
