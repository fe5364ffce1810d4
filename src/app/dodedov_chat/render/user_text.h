#pragma once

#include "app/dodedov_chat/render/chat_text_view.h"
#include "types/chat_refs.h"

#include <QtCore/QList>

#include <functional>
#include <variant>

namespace tallisk {

// The user's own text with its "[Image #n]" markers and attached file tokens shown as chips in
// the line, the text around them selectable.
class UserText : public ChatTextView {
    Q_OBJECT
public:
    // One piece of the paragraph: plain text, a photo chip or a file chip.
    using Piece = std::variant<QString, ChatImageRef, ChatFileRef>;
    static QList<Piece> pieces(const QString& text, const QList<ChatImageRef>& photos, const QList<ChatFileRef>& files);

    UserText(const QString& text, const QList<ChatImageRef>& photos, const QList<ChatFileRef>& files,
             std::function<void(const ChatImageRef&)> onHistoricalPhotoTap = {}, QWidget* parent = nullptr);

private:
    QList<ChatImageRef> chipPhotos_;
    std::function<void(const ChatImageRef&)> onPhotoTap_;
};

} // namespace tallisk
