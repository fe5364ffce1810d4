/*
 * Paints the dictation state as a still microphone or a turning ring, and tells assistive
 * technology when the state's text changes. The phase drives everything: setting it decides
 * whether the timer runs, which picture is painted and what the label says. Showing and hiding the
 * widget re-evaluate the timer as well. The accessible object keeps no text of its own but reads
 * the label from the widget on each request.
 */
#include "app/command_bar/dictation_indicator.h"

#include "utils/i18n/i18n.h"

#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>

namespace tallisk {

namespace {

// A status role is what screen readers announce on their own when its name changes.
class IndicatorAccessible final : public QAccessibleWidget {
public:
    explicit IndicatorAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StatusBar) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<DictationIndicator*>(widget())->label();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* indicatorFactory(const QString&, QObject* object)
{
    if (auto* w = qobject_cast<DictationIndicator*>(object))
        return new IndicatorAccessible(w);
    // Null tells Qt that this factory does not handle the object, so that it can try others.
    return nullptr;
}

} // namespace

QString dictationIndicatorLabel(DictationPhase phase)
{
    switch (phase) {
    case DictationPhase::starting:
        return I(QStringLiteral("Preparing voice input"));
    case DictationPhase::listening:
        return I(QStringLiteral("Listening; release to finish"));
    // Every phase other than starting and listening, idle included, reads as finishing.
    default:
        return I(QStringLiteral("Finishing voice input"));
    }
}

DictationIndicator::DictationIndicator(QWidget* parent) : QWidget(parent)
{
    // A static initialiser runs once per process, so further indicators do not install the factory
    // again.
    static const bool installed = (QAccessible::installFactory(indicatorFactory), true);
    (void)installed;
    setObjectName(QStringLiteral("dictation-indicator"));
    setFixedSize(36, 36);
    // Clicks pass through to whatever lies underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    spin_.setInterval(50);
    connect(&spin_, &QTimer::timeout, this, [this] {
        // 30 degrees every 50 ms makes a full turn in 12 steps, or 600 ms.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void DictationIndicator::setPhase(DictationPhase phase)
{
    if (phase == phase_)
        return;
    // Several phases share one text, so the labels are compared, not the phases, and an unchanged
    // text is not announced again. The new phase must be stored before the event goes out, because
    // the listener reads the name back through label().
    const QString before = label();
    phase_ = phase;
    syncSpin();
    update();
    if (label() != before) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void DictationIndicator::showEvent(QShowEvent* event)
{
    // isVisible() is already true while a show() call is handled, so a ring held still while
    // hidden starts turning here.
    QWidget::showEvent(event);
    syncSpin();
}

void DictationIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    syncSpin();
}

void DictationIndicator::syncSpin()
{
    // The ring turns only while it is on screen.
    if (isVisible() && phase_ != DictationPhase::listening)
        spin_.start();
    else
        spin_.stop();
}

void DictationIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor green = QColor::fromRgb(kGreen);
    const QPointF c = QRectF(rect()).center();
    if (phase_ == DictationPhase::listening) {
        // Capsule head, cradle and stand, about 21 px tall like the row's other icons.
        p.setPen(Qt::NoPen);
        p.setBrush(green);
        p.drawRoundedRect(QRectF(c.x() - 4, c.y() - 10, 8, 13), 4, 4);
        QPen pen(green, 2, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Half a turn
        // from 180 degrees runs from the left through the bottom to the right, which forms the
        // cradle.
        p.drawArc(QRectF(c.x() - 7, c.y() - 6, 14, 12), 180 * 16, 180 * 16);
        p.drawLine(QPointF(c.x(), c.y() + 6), QPointF(c.x(), c.y() + 9));
        p.drawLine(QPointF(c.x() - 4, c.y() + 10), QPointF(c.x() + 4, c.y() + 10));
        return;
    }
    QPen pen(green, 2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // The negative start angle turns the ring clockwise; the 270 degree span leaves a quarter
    // open, so the motion can be seen.
    p.drawArc(QRectF(c.x() - 8, c.y() - 8, 16, 16), -angle_ * 16, 270 * 16);
}

} // namespace tallisk
