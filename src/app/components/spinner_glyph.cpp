#include "app/components/spinner_glyph.h"

#include "app/components/app_colors.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include <cmath>
#include <numbers>

namespace tallisk {

SpinnerGlyph::SpinnerGlyph(int size, QColor color, QWidget* parent)
    : QWidget(parent), size_(size), color_(color.isValid() ? color : AppColors::color(AppColors::muted))
{
    setFixedSize(size_, size_);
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
    return ctrl_ && ctrl_->state() == QAbstractAnimation::Running;
}

double SpinnerGlyph::tickOpacity(int tick, double v)
{
    const int head = int(std::floor(v * 8)) % 8;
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
        const double a = i * std::numbers::pi / 4 - std::numbers::pi / 2;
        QColor col = color_;
        col.setAlphaF(tickOpacity(i, value_));
        p.setPen(QPen(col, w, Qt::SolidLine, Qt::RoundCap));
        const QPointF dir(std::cos(a), std::sin(a));
        p.drawLine(c + 0.4 * r * dir, c + (r - w / 2) * dir);
    }
}

void SpinnerGlyph::showEvent(QShowEvent*)
{
    if (!ctrl_) {
        ctrl_ = new QVariantAnimation(this);
        ctrl_->setStartValue(0.0);
        ctrl_->setEndValue(1.0);
        ctrl_->setDuration(periodMs);
        ctrl_->setLoopCount(-1);
        connect(ctrl_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setValue(v.toDouble()); });
        ctrl_->start();
    } else if (ctrl_->state() == QAbstractAnimation::Paused) {
        ctrl_->resume();
    }
}

void SpinnerGlyph::hideEvent(QHideEvent*)
{
    if (isRunning())
        ctrl_->pause();
}

} // namespace tallisk
