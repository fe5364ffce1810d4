/*
 * Paints a friend's picture cropped to a rounded square, or a drawn placeholder while image_ is
 * null. The constructor settles where the picture comes from: a blank or refused address keeps the
 * placeholder, a cached image is used at once, and otherwise load() runs in scope_, fills image_
 * and asks for a repaint.
 */
#include "app/friend_avatar.h"

#include "app/components/photo_cache.h"
#include "utils/error.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

FriendAvatar::FriendAvatar(std::optional<QString> url, int size, int radius, bool dot, QWidget* parent)
    : QWidget(parent), radius_(radius), dot_(dot)
{
    setObjectName(QStringLiteral("friendAvatar"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (!url || url->trimmed().isEmpty())
        return;
    const QString wanted = url->trimmed();
    // Another user chose this address: only the backend's storage is asked for it.
    if (!PhotoCache::instance().acceptsPeerUrl(wanted))
        return;
    if (std::optional<QImage> cached = PhotoCache::instance().cached(wanted))
        image_ = *cached;
    else
        scope_.spawn([this, wanted] { return load(wanted); }, "friend avatar");
}

Task<void> FriendAvatar::load(QString url)
{
    co_await scope_.enter();
    try {
        image_ = co_await PhotoCache::instance().load(url, PhotoOrigin::peer);
    } catch (const CancelledError&) {
        // Caught ahead of the general handler, so a cancelled load still ends as cancelled and not
        // as a failed picture.
        throw;
    } catch (...) {
        co_return; // the placeholder stays
    }
    update();
}

void FriendAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(rect());
    QPainterPath shape;
    shape.addRoundedRect(box, radius_, radius_);
    p.save();
    p.setClipPath(shape);
    if (image_.isNull()) {
        p.fillRect(box, QColor(0xE2, 0xE8, 0xF0));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x94, 0xA3, 0xB8));
        const double s = box.width();
        p.drawEllipse(QRectF(s * 0.34, s * 0.2, s * 0.32, s * 0.32));
        // Angles count in sixteenths of a degree, so this is the upper half of the ellipse: the
        // shoulders.
        p.drawPie(QRectF(s * 0.2, s * 0.56, s * 0.6, s * 0.6), 0, 180 * 16);
    } else {
        // The picture covers the box and the clip cuts the excess: 200 by 100 in a 42 px box
        // becomes 84 by 42, drawn from x = -21.
        const QSizeF size = QSizeF(image_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(), size.height()), image_);
    }
    // Lifts the clip first, or the rounded corner would cut into the dot.
    p.restore();
    if (dot_) {
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(QColor(0xEF, 0x44, 0x44));
        p.drawEllipse(QRectF(box.right() - 9, box.top() + 0.5, 8.5, 8.5));
    }
}

} // namespace tallisk
