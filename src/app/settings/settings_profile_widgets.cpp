/*
 * Shows a rounded tile that is either a photo child widget or a painted person, and turns a mouse
 * release inside it into a callback. The constructor settles photo, busy state and callback;
 * painting and release handling then read those fields, and the spinner object supplies the ring's
 * phase.
 */
#include "app/settings/settings_profile_widgets.h"

#include "app/components/app_glyphs.h"
#include "app/components/cached_photo.h"
#include "app/components/spinner_glyph.h"
#include "app/settings/settings_icons.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

SettingsProfileAvatar::SettingsProfileAvatar(std::optional<QString> avatarUrl, bool busy, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), busy_(busy), onTap_(std::move(onTap)), spin_(new SpinnerAnimation(this))
{
    setObjectName(QStringLiteral("settingsProfileAvatar"));
    setFixedSize(kSize, kSize);
    // A missing and an empty URL both leave photo_ null, which paintEvent takes as the cue for the
    // grey person.
    if (avatarUrl && !avatarUrl->isEmpty()) {
        CachedPhoto::Options o;
        o.url = *avatarUrl;
        o.fit = PhotoFit::cover;
        o.width = kSize;
        o.height = kSize;
        o.errorIcon = AppGlyph::brokenImage;
        auto* photo = new CachedPhoto(o, this);
        photo->setGeometry(rect());
        photo->setAttribute(Qt::WA_TransparentForMouseEvents);
        photo_ = photo;
    }
    if (onTap_)
        setCursor(Qt::PointingHandCursor);
    spin_->setActive(busy_);
}

void SettingsProfileAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 12, 12);
    if (!photo_) {
        p.fillPath(clip, QColor(0xE2, 0xE8, 0xF0));
        paintSettingsIcon(p, QRectF(14, 14, 28, 28), SettingsIcon::person, QColor(0x94, 0xA3, 0xB8));
    }
    if (busy_) {
        p.fillPath(clip, QColor(0, 0, 0, 110));
        paintCircularSpinner(p, QRectF(18, 18, 20, 20), 2.5, Qt::white, spin_->phase());
    }
}

void SettingsProfileAvatar::mouseReleaseEvent(QMouseEvent* event)
{
    if (onTap_ && !busy_ && rect().contains(event->position().toPoint())) {
        // Called through a copy, and nothing of the avatar is touched afterwards, because the
        // callback may delete it.
        std::function<void()> tap = onTap_;
        tap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace tallisk
