/*
 * Swaps dock panels with a slide, a fade and a height change. showChild() picks the new target
 * height and panel; the height animation then writes through the dockHeight property, while the
 * entrance animation calls placeCurrent() on each step. Two dynamic properties on a panel settle
 * its deletion: release() deletes it at once if it is neither current nor fading, otherwise
 * whichever step hides it does.
 */
#include "app/command_bar/composer_dock_area.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QGraphicsOpacityEffect>

namespace tallisk {

namespace {
const char kReleased[] = "dockReleased";
const char kFading[] = "dockFading";
constexpr qreal kSlideFraction = 0.18;
// The incoming panel stays transparent for this share of its entrance.
constexpr qreal kHiddenShare = 0.78;
} // namespace

ComposerDockArea::ComposerDockArea(QWidget* parent)
    : QWidget(parent), heightAnimation_(new QPropertyAnimation(this, "dockHeight", this)), enterAnimation_(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("composer-dock"));
    setFixedHeight(0);
    heightAnimation_->setDuration(kHeightMs);
    heightAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    enterAnimation_->setDuration(kInMs);
    // The progress runs linearly because placeCurrent() applies its own easing to the offset and
    // the opacity separately.
    enterAnimation_->setStartValue(0.0);
    enterAnimation_->setEndValue(1.0);
    connect(enterAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { placeCurrent(v.toReal()); });
}

void ComposerDockArea::setDockHeight(int height)
{
    height_ = height;
    setFixedHeight(height);
    Q_EMIT dockHeightChanged(height);
}

void ComposerDockArea::showChild(const QString& key, QWidget* child, int height)
{
    if (height != target_) {
        target_ = height;
        heightAnimation_->stop();
        // Starting from the present height keeps a change of target in mid-animation from jumping.
        heightAnimation_->setStartValue(height_);
        heightAnimation_->setEndValue(height);
        heightAnimation_->start();
    }
    if (key == key_ && child == current_) {
        // Places the same panel again for a possibly new height without restarting its entrance.
        placeCurrent(enterAnimation_->state() == QAbstractAnimation::Running ? enterAnimation_->currentValue().toReal() : 1.0);
        return;
    }
    QWidget* old = current_;
    const bool sameKey = key == key_;
    key_ = key;
    current_ = child;
    enterAnimation_->stop();
    if (old && old != child) {
        // The same panel kind rebuilt needs no transition.
        if (sameKey) {
            old->hide();
            if (old->property(kReleased).toBool())
                old->deleteLater();
        } else {
            fadeOut(old);
        }
    }
    if (!child)
        return;
    if (child->parentWidget() != this)
        child->setParent(this);
    // If the panel was still fading out, replacing its effect below also destroys that fade, whose
    // end would have cleared the flag. Left set, it would make release() wait for a fade that
    // never finishes.
    child->setProperty(kFading, false);
    if (sameKey) {
        child->setGraphicsEffect(nullptr);
        placeCurrent(1.0);
        child->show();
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(child);
    effect->setOpacity(0);
    child->setGraphicsEffect(effect);
    placeCurrent(0.0);
    child->show();
    child->raise();
    enterAnimation_->start();
}

void ComposerDockArea::placeCurrent(qreal progress)
{
    if (!current_)
        return;
    const int h = std::max(target_, 1);
    static const QEasingCurve out(QEasingCurve::OutCubic);
    // For a height of 300 the offset starts at 54 px; halfway the curve gives 0.875, leaving 7 px.
    const int offset = qRound(h * kSlideFraction * (1.0 - out.valueForProgress(progress)));
    // The panel has its full target height from the start, and the growing dock uncovers it.
    current_->setGeometry(0, offset, width(), target_);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(current_->graphicsEffect());
    if (!effect)
        return;
    if (progress >= 1.0) {
        current_->setGraphicsEffect(nullptr);
        return;
    }
    // At progress 0.89 the fade is at 0.11 / 0.22 = 0.5, which eases to an opacity of 0.875.
    effect->setOpacity(progress < kHiddenShare ? 0.0 : out.valueForProgress((progress - kHiddenShare) / (1.0 - kHiddenShare)));
}

void ComposerDockArea::fadeOut(QWidget* child)
{
    child->setProperty(kFading, true);
    auto* effect = new QGraphicsOpacityEffect(child);
    effect->setOpacity(1);
    child->setGraphicsEffect(effect);
    // The effect owns the animation, so giving the panel another effect also ends this fade.
    auto* fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setDuration(kOutMs);
    fade->setEasingCurve(QEasingCurve::InQuad);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QPointer<QWidget> gone = child;
    connect(fade, &QPropertyAnimation::finished, this, [this, gone] {
        // Shown again meanwhile: it stays.
        if (!gone || gone == current_)
            return;
        gone->setProperty(kFading, false);
        gone->hide();
        if (gone->property(kReleased).toBool())
            gone->deleteLater();
    });
    fade->start();
}

void ComposerDockArea::release(QWidget* child)
{
    if (!child)
        return;
    child->setProperty(kReleased, true);
    if (child != current_ && !child->property(kFading).toBool())
        child->deleteLater();
}

void ComposerDockArea::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only the size changes, so a running slide keeps its offset.
    if (current_)
        current_->resize(width(), target_);
}

} // namespace tallisk
