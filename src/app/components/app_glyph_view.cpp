/*
 * Two widgets that draw a glyph through paintAppGlyph, one passive and one clickable. Both repaint
 * when their glyph is replaced, while their size is fixed at construction.
 */
#include "app/components/app_glyph_view.h"

#include <QtGui/QPainter>

namespace tallisk {

AppGlyphView::AppGlyphView(AppGlyph glyph, int size, QColor color, QWidget* parent)
    : QWidget(parent), glyph_(glyph), color_(std::move(color))
{
    setFixedSize(size, size);
}

void AppGlyphView::setGlyph(AppGlyph glyph)
{
    glyph_ = glyph;
    update();
}

void AppGlyphView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintAppGlyph(p, QRectF(rect()), glyph_, color_);
}

AppGlyphButton::AppGlyphButton(AppGlyph glyph, int size, QColor color, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph), size_(size), color_(std::move(color))
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // sizeHint reads size_, which is already initialised here; a 16 px glyph gets a 24 px square
    // click area.
    setFixedSize(sizeHint());
}

void AppGlyphButton::setGlyph(AppGlyph glyph)
{
    glyph_ = glyph;
    update();
}

void AppGlyphButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF box((width() - size_) / 2.0, (height() - size_) / 2.0, size_, size_);
    QColor c = color_;
    // Disabled dims by scaling the colour's own alpha: 0.5 becomes 0.2.
    if (!isEnabled())
        c.setAlphaF(c.alphaF() * 0.4);
    paintAppGlyph(p, box, glyph_, c);
}

} // namespace tallisk
