#include "app/components/app_elided_label.h"

#include "platform/outside_text.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

#include <cmath>

namespace tallisk {

AppElidedLabel::AppElidedLabel(QWidget* parent) : QWidget(parent), color_(palette().color(QPalette::WindowText))
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void AppElidedLabel::setText(const QString& text)
{
    // Painted as a plain label shows it, hidden characters as markers; the width cuts it.
    QString shown = withVisibleControls(text);
    if (shown == text_)
        return;
    text_ = std::move(shown);
    laidOut_ = text_;
    if (laidOut_.size() > kOutsideNameMaxChars) {
        const qsizetype cut = laidOut_.at(kOutsideNameMaxChars - 1).isHighSurrogate() ? kOutsideNameMaxChars - 1 : kOutsideNameMaxChars;
        laidOut_ = laidOut_.left(cut) + QChar(0x2026);
    }
    setToolTip(plainToolTip(text));
    updateGeometry();
    update();
}

void AppElidedLabel::setTextColor(const QColor& color)
{
    color_ = color;
    update();
}

QString AppElidedLabel::shownText() const
{
    return fontMetrics().elidedText(laidOut_, Qt::ElideRight, width());
}

QSize AppElidedLabel::sizeHint() const
{
    // Rounded up: a width of the rounded advance can be a fraction short and elide the text.
    return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(laidOut_))) + 1, fontMetrics().height()};
}

QSize AppElidedLabel::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void AppElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(color_);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

} // namespace tallisk
