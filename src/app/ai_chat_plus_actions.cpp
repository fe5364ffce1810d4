/*
 * Builds the plus menu with its single Photos entry and moves the caller's callback into that
 * entry's tap handler.
 */
#include "app/ai_chat_plus_actions.h"

#include "app/components/app_glyphs.h"
#include "utils/i18n.h"

#include <QtGui/QPainter>
#include <QtGui/QPixmap>

namespace tallisk {

namespace {

QIcon glyphIcon(AppGlyph glyph)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    paintAppGlyph(p, QRectF(4, 4, 40, 40), glyph, QColor(0x33, 0x41, 0x55));
    // Painting has to end before the icon copies the pixmap, since a pixmap must not be copied
    // while a painter is active on it.
    p.end();
    return QIcon(pixmap);
}

} // namespace

QList<CommandBarPlusAction> aiChatPlusActions(StateContainer& container, std::function<void()> onPhotos)
{
    Q_UNUSED(container); // no compiled-in domain adds plus actions yet
    return {CommandBarPlusAction{.icon = glyphIcon(AppGlyph::camera), .label = I(QStringLiteral("Photos")), .onTap = std::move(onPhotos)}};
}

} // namespace tallisk
