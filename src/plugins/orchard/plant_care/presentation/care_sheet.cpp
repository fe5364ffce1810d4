/*
 * Makes the bottom sheet and the plain-text labels that the care screens share.
 */
#include "plugins/orchard/plant_care/presentation/care_sheet.h"

#include "app/friend_chat/friend_modal.h"

#include <QtGui/QColor>
#include <QtWidgets/QLabel>

namespace tallisk {

FriendModal* openCareSheet(QWidget* context) { return new FriendModal(context, FriendModal::Placement::bottomSheet, true); }

QLabel* careLabel(const QString& text, int px, QRgb color, QWidget* parent, bool bold)
{
    auto* l = new QLabel(text, parent);
    // Markup characters in the text are shown as typed, not rendered.
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    // name() yields #rrggbb, so the colour's alpha is dropped.
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QColor::fromRgba(color).name()));
    return l;
}

} // namespace tallisk
