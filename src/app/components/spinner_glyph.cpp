/*
 * Turns a looping animation into a phase from 0 to 1 and draws eight fading ticks from it. Showing
 * the target and setActive() both lead to sync(), which starts, resumes, pauses or stops the
 * animation according to the wanted flag and the visibility. Each phase reaches SpinnerGlyph
 * through phaseChanged, is stored by setValue() and is read again when painting.
 */
#include "app/components/spinner_glyph.h"

#include "app/components/app_colors.h"

#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include <cmath>
#include <numbers>

namespace tallisk {

SpinnerAnimation::SpinnerAnimation(QWidget* target, int periodMs)
    : QObject(target), target_(target), ctrl_(new QVariantAnimation(this))
{
    ctrl_->setStartValue(0.0);
    ctrl_->setEndValue(1.0);
    ctrl_->setDuration(periodMs);
    ctrl_->setLoopCount(-1);
    connect(ctrl_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toDouble();
        target_->update();
        Q_EMIT phaseChanged(phase_);
    });
    target_->installEventFilter(this);
}

void SpinnerAnimation::setActive(bool active)
{
    active_ = active;
    sync();
}

bool SpinnerAnimation::isRunning() const
{
    return ctrl_->state() == QAbstractAnimation::Running;
}

bool SpinnerAnimation::eventFilter(QObject* watched, QEvent* event)
{
    // Hiding an ancestor sends Hide to every shown descendant, so this sees every way out of view.
    if (watched == target_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        if (event->type() == QEvent::Hide && isRunning())
            ctrl_->pause();
        else
            sync();
    }
    return false;
}

void SpinnerAnimation::sync()
{
    if (!active_) {
        ctrl_->stop();
        return;
    }
    if (!target_->isVisible()) {
        if (isRunning())
            ctrl_->pause();
        return;
    }
    // Resuming continues from the paused phase, whereas a stopped animation begins again at 0.
    if (ctrl_->state() == QAbstractAnimation::Paused)
        ctrl_->resume();
    else if (ctrl_->state() == QAbstractAnimation::Stopped)
        ctrl_->start();
}

SpinnerGlyph::SpinnerGlyph(int size, QColor color, QWidget* parent)
    : QWidget(parent), size_(size), color_(color.isValid() ? color : AppColors::color(AppColors::muted)),
      ctrl_(new SpinnerAnimation(this, periodMs))
{
    setFixedSize(size_, size_);
    connect(ctrl_, &SpinnerAnimation::phaseChanged, this, &SpinnerGlyph::setValue);
    ctrl_->setActive(true);
}

void SpinnerGlyph::setValue(double v)
{
    if (v == value_)
        return;
    value_ = v;
    update();
}

bool SpinnerGlyph::isRunning() const
{
    return ctrl_->isRunning();
}
double SpinnerGlyph::tickOpacity(int tick, double v)
{
    // At v = 1 the product is 8, which the remainder folds back to tick 0.
    const int head = int(std::floor(v * 8)) % 8;
    // A remainder keeps the sign in C++, hence the added 8: head 0 and tick 1 give -1, then 7, the
    // faintest step.
    const int k = ((head - tick) % 8 + 8) % 8;
    return 1.0 - k * 0.85 / 7.0;
}

double SpinnerGlyph::strokeWidth(double side)
{
    return std::max(0.26 * side / 2, 1.0);
}

void SpinnerGlyph::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size_;
    const double r = s / 2, w = strokeWidth(s);
    const QPointF c(r, r);
    for (int i = 0; i < 8; ++i) {
        // Tick 0 points up at -90 degrees; y grows downwards, so larger angles run clockwise.
        const double a = i * std::numbers::pi / 4 - std::numbers::pi / 2;
        QColor col = color_;
        col.setAlphaF(tickOpacity(i, value_));
        p.setPen(QPen(col, w, Qt::SolidLine, Qt::RoundCap));
        const QPointF dir(std::cos(a), std::sin(a));
        // The round cap adds w / 2, so the line ends that much earlier: at size 15 it runs from 3
        // to 6.525 and the cap reaches the edge at 7.5.
        p.drawLine(c + 0.4 * r * dir, c + (r - w / 2) * dir);
    }
}

} // namespace tallisk
