/*
 * Draws small line icons and makes clickable glyphs of them. CardMarkView::paintMark holds the
 * geometry of the marks and paints with whatever painter it is given, so both widgets call it from
 * their paintEvent. Setters and hover handlers change a field and call update(), and the new look
 * follows at the next paint. In the button a press is only accepted; the release decides whether
 * the callback runs.
 */
#include "app/dodedov_chat/cards/card_glyph_button.h"

#include "app/components/app_colors.h"
#include "platform/outside_text.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

namespace tallisk {

using namespace AppColors;

CardMarkView::CardMarkView(CardMark mark, int size, QWidget* parent) : QWidget(parent), mark_(mark), color_(muted)
{
    setFixedSize(size, size);
}

void CardMarkView::setMark(CardMark mark)
{
    mark_ = mark;
    update();
}

void CardMarkView::setColor(QRgb c)
{
    color_ = c;
    update();
}

void CardMarkView::paintMark(QPainter& p, const QRectF& box, CardMark mark, const QColor& c)
{
    // Drawn on a 14 × 14 grid, scaled to the box.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    // The pen scales with the grid: a box 14 wide gives factor 1 and a 1.4 line, a box 28 wide
    // factor 2 and a 2.8 line. A box that is not square stretches the mark.
    p.scale(box.width() / 14.0, box.height() / 14.0);
    p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (mark) {
    case CardMark::terminal: {
        p.drawRoundedRect(QRectF(1.5, 2.5, 11, 9), 1.5, 1.5);
        const QPointF prompt[] = {{4, 5}, {6, 7}, {4, 9}};
        p.drawPolyline(prompt, 3);
        p.drawLine(QPointF(7.5, 9), QPointF(10, 9));
        break;
    }
    case CardMark::chevronUp:
    case CardMark::chevronDown: {
        const bool up = mark == CardMark::chevronUp;
        // y grows downwards, so the up chevron has its middle point at 5.5, above its ends at 9.
        const QPointF pts[] = {{3.5, up ? 9.0 : 5.5}, {7, up ? 5.5 : 9.0}, {10.5, up ? 9.0 : 5.5}};
        p.drawPolyline(pts, 3);
        break;
    }
    case CardMark::arrowDown: {
        p.drawLine(QPointF(7, 2.5), QPointF(7, 11));
        const QPointF head[] = {{3.5, 7.5}, {7, 11}, {10.5, 7.5}};
        p.drawPolyline(head, 3);
        break;
    }
    case CardMark::stop:
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
        // fillRect takes its colour directly, so the square is solid although the brush is off.
        p.fillRect(QRectF(5, 5, 4, 4), c);
        break;
    case CardMark::globe:
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
        p.drawEllipse(QRectF(4.5, 1.5, 5, 11));
        p.drawLine(QPointF(1.5, 7), QPointF(12.5, 7));
        break;
    case CardMark::errorOutline:
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
        p.drawLine(QPointF(7, 4), QPointF(7, 7.5));
        p.drawPoint(QPointF(7, 10));
        break;
    case CardMark::schedule:
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
        p.drawPolyline(QPolygonF({QPointF(7, 4), QPointF(7, 7), QPointF(9.5, 8.5)}));
        break;
    case CardMark::dataUsage:
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // This arc starts at twelve and runs 270 degrees clockwise to nine, leaving the upper left
        // quarter open.
        p.drawArc(QRectF(1.5, 1.5, 11, 11), 90 * 16, -270 * 16);
        p.drawLine(QPointF(7, 1.5), QPointF(7, 4));
        break;
    case CardMark::copy:
        p.drawRoundedRect(QRectF(4.5, 4.5, 8, 8), 1.2, 1.2);
        p.drawPolyline(QPolygonF({QPointF(2, 10), QPointF(2, 2), QPointF(10, 2)}));
        break;
    case CardMark::rewind:
        // Starts at 160 degrees and runs 300 clockwise to 220, so the gap is on the left.
        p.drawArc(QRectF(2, 2, 10, 10), 160 * 16, -300 * 16);
        p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(2.3, 6.6), QPointF(5.2, 5.6)}));
        break;
    case CardMark::file:
        p.drawPolygon(QPolygonF({QPointF(3, 1.5), QPointF(8.5, 1.5), QPointF(11, 4), QPointF(11, 12.5), QPointF(3, 12.5)}));
        p.drawLine(QPointF(5, 7), QPointF(9, 7));
        p.drawLine(QPointF(5, 9.5), QPointF(9, 9.5));
        break;
    case CardMark::gavel:
        // A mallet head across a handle, over a block.
        p.drawPolygon(QPolygonF({QPointF(4, 3.5), QPointF(7.5, 0.5), QPointF(10.5, 3.5), QPointF(7, 7)}));
        p.drawLine(QPointF(8.5, 5.5), QPointF(13, 10));
        p.drawLine(QPointF(1.5, 12.5), QPointF(7.5, 12.5));
        break;
    case CardMark::devices:
        // A screen and a phone beside it.
        p.drawRect(QRectF(1.5, 2.5, 8, 6));
        p.drawLine(QPointF(3.5, 11), QPointF(7.5, 11));
        p.drawRoundedRect(QRectF(10, 5, 3, 7), 0.8, 0.8);
        break;
    case CardMark::smartToy:
        p.drawRoundedRect(QRectF(2, 4, 10, 8), 2, 2);
        p.drawLine(QPointF(7, 4), QPointF(7, 1.8));
        p.drawPoint(QPointF(5, 8));
        p.drawPoint(QPointF(9, 8));
        break;
    }
    // Hands the painter back with the caller's own pen, brush and transform; otherwise a second
    // mark would be scaled on top of the first.
    p.restore();
}

void CardMarkView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintMark(p, rect(), mark_, color(color_));
}

CardGlyphButton::CardGlyphButton(CardMark mark, const QString& tooltip, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), mark_(mark), onTap_(std::move(onTap))
{
    setFixedSize(24, 20);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    if (!tooltip.isEmpty())
        setToolTip(plainToolTip(tooltip));
}

void CardGlyphButton::setMark(CardMark mark)
{
    mark_ = mark;
    update();
}

void CardGlyphButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF target(0, 0, 20, 20);
    if (hovered_) {
        p.setPen(Qt::NoPen);
        p.setBrush(color(fill));
        p.drawRoundedRect(target, 4, 4);
    }
    // A margin of 3 on each side centres the mark in the target: 3 + 14 + 3 = 20.
    CardMarkView::paintMark(p, QRectF(3, 3, 14, 14), mark_, color(muted));
}

void CardGlyphButton::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    hovered_ = true;
    update();
}

void CardGlyphButton::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovered_ = false;
    update();
}

void CardGlyphButton::mousePressEvent(QMouseEvent* event)
{
    // The base handler would ignore the press and let it travel on to the parent. Accepting it
    // keeps the click here, and the matching release arrives here too.
    event->accept();
}

void CardGlyphButton::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // The position is local to the widget, so a release at x = 22, in the space on the right, does
    // nothing, and neither does one after dragging off the target. Calling an empty std::function
    // would throw, hence the last check.
    if (event->button() == Qt::LeftButton && QRectF(0, 0, 20, 20).contains(event->position()) && onTap_)
        onTap_();
}

} // namespace tallisk
