/*
 * Paints a square icon of fixed size from the shipped image, or draws a white leaf on a green
 * rounded square when that image does not load.
 */
#include "app/login/app_icon_view.h"

#include "utils/image/image_decode.h"
#include "app/components/app_colors.h"
#include "platform/app_assets.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

namespace tallisk {

AppIconView::AppIconView(int side, QWidget* parent) : QWidget(parent)
{
    setFixedSize(side, side);
}

void AppIconView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Loaded at the first paint and shared by all views. A null result is kept too, so the drawn
    // mark then stays until the process ends.
    static const QPixmap shipped = QPixmap::fromImage(decodeAssetImage(appAssetPath(QStringLiteral("assets/icons/app_icon.png")), ImageBudget{QSize(512, 512)}));
    if (!shipped.isNull()) {
        p.drawPixmap(rect(), shipped);
        return;
    }
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(AppColors::color(AppColors::primaryGreen));
    // The radius follows the width: a 48 px view gets 48 * 0.22 = 10.56.
    p.drawRoundedRect(r, r.width() * 0.22, r.width() * 0.22);
    // A leaf.
    QPainterPath leaf;
    // Two curves meet at the upper right; the second ends at this starting point, which closes the
    // shape.
    leaf.moveTo(r.left() + r.width() * 0.28, r.bottom() - r.height() * 0.26);
    leaf.cubicTo(r.left() + r.width() * 0.22, r.top() + r.height() * 0.3, r.left() + r.width() * 0.6,
                 r.top() + r.height() * 0.2, r.right() - r.width() * 0.22, r.top() + r.height() * 0.22);
    leaf.cubicTo(r.right() - r.width() * 0.2, r.top() + r.height() * 0.6, r.left() + r.width() * 0.6,
                 r.bottom() - r.height() * 0.22, r.left() + r.width() * 0.28, r.bottom() - r.height() * 0.26);
    p.setBrush(Qt::white);
    p.drawPath(leaf);
}

} // namespace tallisk
