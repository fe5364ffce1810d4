/*
 * Shows one photo and moves once from loading to loaded or failed. An image in the memory cache is
 * taken in the constructor; otherwise the coroutine load() fetches it, stores the result, repaints
 * and emits phaseChanged. paintEvent draws whatever phase_ says. The coroutine writes to members
 * after its wait, so it enters scope_ first, which cancels it when the widget is destroyed.
 */
#include "app/components/cached_photo.h"

#include "app/components/app_colors.h"
#include "app/components/app_text_style.h"
#include "app/components/photo_cache.h"
#include "app/components/spinner_glyph.h"

#include "utils/error.h"

#include <QtGui/QPainter>

namespace tallisk {

using namespace AppColors;

CachedPhoto::CachedPhoto(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options))
{
    if (o_.width && o_.height)
        setFixedSize(*o_.width, *o_.height);
    else if (o_.width)
        setFixedWidth(*o_.width);
    else if (o_.height)
        setFixedHeight(*o_.height);
    // A hit starts no load and emits no phaseChanged, so callers read phase() after construction.
    // spin_ stays null, which is fine because it is used only while loading.
    if (auto hit = PhotoCache::instance().cached(o_.url)) {
        image_ = *hit;
        phase_ = Phase::loaded;
        return;
    }
    spin_ = new SpinnerAnimation(this);
    spin_->setActive(o_.showProgress);
    spawnDetached(load(), "cached photo");
}

Task<> CachedPhoto::load()
{
    co_await scope_.enter();
    QImage img;
    bool ok = true;
    try {
        img = co_await PhotoCache::instance().load(o_.url);
    } catch (const CancelledError&) {
        // Must leave here, because the lines after the catch write to members of the destroyed
        // widget.
        throw; // this photo is gone
    } catch (const std::exception&) {
        ok = false;
    }
    spin_->setActive(false);
    image_ = img;
    phase_ = ok ? Phase::loaded : Phase::failed;
    update();
    Q_EMIT phaseChanged(phase_);
}

bool CachedPhoto::showsErrorLabel() const
{
    return o_.errorLabel && !o_.errorLabel->isEmpty() && width() >= 80;
}

QSize CachedPhoto::sizeHint() const
{
    return {o_.width.value_or(image_.isNull() ? 80 : image_.width()), o_.height.value_or(image_.isNull() ? 80 : image_.height())};
}

void CachedPhoto::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QColor bg = o_.backgroundColor.value_or(color(fill));
    if (phase_ == Phase::loaded) {
        const QSizeF img = image_.size();
        // An 80 x 60 photo in a 40 x 40 widget becomes about 53 x 40 with cover, centred at x =
        // -6.7 so both sides are cut off, and 40 x 30 with contain, starting at y = 5.
        QSizeF scaled = img.scaled(size(), o_.fit == PhotoFit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
        const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height());
        p.drawImage(target, image_);
        return;
    }
    p.fillRect(rect(), bg);
    if (phase_ == Phase::loading) {
        if (o_.showProgress)
            paintCircularSpinner(p, QRectF(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18), 2, color(slate), spin_->phase());
        return;
    }
    const QColor fg = o_.errorColor.value_or(color(muted));
    const QRect inner = rect().adjusted(4, 4, -4, -4);
    const bool label = showsErrorLabel();
    const int icon = 24;
    const QFont font = AppTextStyle{.size = 11, .weight = 500}.font();
    const QFontMetrics fm(font);
    QRect labelRect;
    int labelH = 0;
    if (label) {
        labelRect = fm.boundingRect(QRect(0, 0, inner.width(), fm.lineSpacing() * 2), Qt::TextWordWrap | Qt::AlignHCenter,
                                    *o_.errorLabel);
        // The measured rectangle can be taller than the one passed in, so the height is cut to two
        // lines.
        labelH = std::min(labelRect.height(), fm.lineSpacing() * 2);
    }
    // Icon and label are centred as one block. In a 60 px high widget with a 14 px label, total is
    // 24 + 4 + 14 = 42 and top is 4 + (52 - 42) / 2 = 9.
    const int total = icon + (label ? 4 + labelH : 0);
    const int top = inner.top() + (inner.height() - total) / 2;
    paintAppGlyph(p, QRectF(inner.center().x() - icon / 2.0, top, icon, icon), o_.errorIcon, fg);
    if (label) {
        p.setFont(font);
        p.setPen(fg);
        p.drawText(QRect(inner.left(), top + icon + 4, inner.width(), labelH), Qt::TextWordWrap | Qt::AlignHCenter,
                   *o_.errorLabel);
    }
}

} // namespace tallisk
