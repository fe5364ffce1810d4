/*
 * Draws the line icons from vector strokes, recolours existing icons and draws a spinner.
 * paintAppGlyph fits a square into the box and places its shapes in fractions of that square, so
 * one set of numbers serves any size. appGlyphIcon runs the same code on a transparent pixmap to
 * get a QIcon. The painting functions borrow the caller's painter, and those that change its pen
 * or brush restore its state before returning.
 */
#include "app/components/app_glyphs.h"

#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

#include <cmath>

namespace tallisk {

void paintAppGlyph(QPainter& p, const QRectF& box, AppGlyph glyph, const QColor& color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The largest centred square that fits: a 40 by 20 box gives s = 20 and a square starting 10
    // px from the left, so glyphs are never distorted.
    const double s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    // The stroke grows with the glyph but stays at least 1 px wide: s = 44 gives 4, and anything
    // under 11 gives 1.
    const double w = std::max(1.0, s / 11);
    QPen pen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Maps fractions of the square to painter coordinates, with y growing downwards; at(0.5, 0.5)
    // is the centre.
    auto at = [&](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    // Four fifths of the square, centred, which leaves room for the stroke around it.
    const QRectF circle = r.adjusted(s * 0.1, s * 0.1, -s * 0.1, -s * 0.1);
    // Each case sets the pen, and the brush where a shape could be filled, because the caller's
    // are still in force here. An enum value without a case would draw nothing.
    switch (glyph) {
    case AppGlyph::checkCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(circle);
        // The mark on a filled shape is a fixed white, whatever colour was passed.
        p.setPen(QPen(Qt::white, w * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{at(0.3, 0.5), at(0.44, 0.64), at(0.7, 0.37)});
        break;
    case AppGlyph::errorCircle:
    case AppGlyph::infoCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(circle);
        p.setPen(QPen(Qt::white, w * 1.3, Qt::SolidLine, Qt::RoundCap));
        // The two differ only in order: the error has its bar above the dot, the info sign its dot
        // above the bar. A point drawn with a round cap becomes a dot as wide as the pen.
        if (glyph == AppGlyph::errorCircle) {
            p.drawLine(at(0.5, 0.3), at(0.5, 0.55));
            p.drawPoint(at(0.5, 0.7));
        } else {
            p.drawLine(at(0.5, 0.47), at(0.5, 0.7));
            p.drawPoint(at(0.5, 0.32));
        }
        break;
    case AppGlyph::warningTriangle: {
        QPainterPath tri;
        tri.moveTo(at(0.5, 0.1));
        tri.lineTo(at(0.93, 0.87));
        tri.lineTo(at(0.07, 0.87));
        tri.closeSubpath();
        // Stroking the filled triangle in its own colour with round joins softens its corners.
        p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(tri);
        p.setPen(QPen(Qt::white, w * 1.3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(at(0.5, 0.38), at(0.5, 0.6));
        p.drawPoint(at(0.5, 0.74));
        break;
    }
    case AppGlyph::check:
        p.setPen(QPen(color, w * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{at(0.18, 0.52), at(0.4, 0.74), at(0.82, 0.28)});
        break;
    case AppGlyph::helpCircle: {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle);
        QPainterPath q;
        // The first curve is the hook's arch, the second bends back to the middle as the stem; the
        // point below is the dot.
        q.moveTo(at(0.37, 0.4));
        q.cubicTo(at(0.37, 0.22), at(0.63, 0.22), at(0.63, 0.4));
        q.cubicTo(at(0.63, 0.5), at(0.5, 0.5), at(0.5, 0.6));
        p.drawPath(q);
        p.drawPoint(at(0.5, 0.73));
        break;
    }
    case AppGlyph::arrowDropDown: {
        QPainterPath tri;
        tri.moveTo(at(0.28, 0.4));
        tri.lineTo(at(0.72, 0.4));
        tri.lineTo(at(0.5, 0.64));
        tri.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(tri);
        break;
    }
    case AppGlyph::unfoldMore:
        p.setPen(pen);
        p.drawPolyline(QPolygonF{at(0.32, 0.4), at(0.5, 0.24), at(0.68, 0.4)});
        p.drawPolyline(QPolygonF{at(0.32, 0.6), at(0.5, 0.76), at(0.68, 0.6)});
        break;
    case AppGlyph::camera:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(at(0.1, 0.3), at(0.9, 0.82)), s * 0.08, s * 0.08);
        p.drawLine(at(0.36, 0.3), at(0.42, 0.18));
        p.drawLine(at(0.42, 0.18), at(0.58, 0.18));
        p.drawLine(at(0.58, 0.18), at(0.64, 0.3));
        p.drawEllipse(at(0.5, 0.56), s * 0.15, s * 0.15);
        break;
    case AppGlyph::brokenImage:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF{at(0.15, 0.5), at(0.15, 0.15), at(0.85, 0.15), at(0.85, 0.45)});
        p.drawPolyline(QPolygonF{at(0.85, 0.6), at(0.85, 0.85), at(0.15, 0.85), at(0.15, 0.65)});
        p.drawPolyline(QPolygonF{at(0.15, 0.5), at(0.35, 0.62), at(0.55, 0.45), at(0.85, 0.6)});
        break;
    case AppGlyph::mail:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(at(0.12, 0.24), at(0.88, 0.76)), s * 0.06, s * 0.06);
        p.drawPolyline(QPolygonF{at(0.14, 0.28), at(0.5, 0.54), at(0.86, 0.28)});
        break;
    case AppGlyph::lock:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(at(0.2, 0.44), at(0.8, 0.88)), s * 0.06, s * 0.06);
        // Qt takes arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so
        // this is the upper half of the ellipse. Its ends lie at mid-height, (0.14 + 0.62) / 2 =
        // 0.38, where the two straight lines take over down to the body at 0.44.
        p.drawArc(QRectF(at(0.32, 0.14), at(0.68, 0.62)), 0, 180 * 16);
        p.drawLine(at(0.32, 0.38), at(0.32, 0.44));
        p.drawLine(at(0.68, 0.38), at(0.68, 0.44));
        break;
    case AppGlyph::atSign:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(at(0.5, 0.5), s * 0.14, s * 0.14);
        // Runs counter-clockwise from -40 to 280 degrees and leaves the 40 degree gap of the sign
        // at the lower right.
        p.drawArc(circle, -40 * 16, 320 * 16);
        p.drawLine(at(0.64, 0.4), at(0.64, 0.6));
        break;
    case AppGlyph::key:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(at(0.32, 0.5), s * 0.16, s * 0.16);
        p.drawLine(at(0.48, 0.5), at(0.88, 0.5));
        p.drawLine(at(0.76, 0.5), at(0.76, 0.64));
        p.drawLine(at(0.86, 0.5), at(0.86, 0.62));
        break;
    case AppGlyph::eye:
    case AppGlyph::eyeOff: {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath e;
        e.moveTo(at(0.08, 0.5));
        // A quadratic curve reaches only halfway to its control point: with 0.12 the upper lid
        // peaks at 0.31, and the lower one mirrors it at 0.69.
        e.quadTo(at(0.5, 0.12), at(0.92, 0.5));
        e.quadTo(at(0.5, 0.88), at(0.08, 0.5));
        p.drawPath(e);
        p.drawEllipse(at(0.5, 0.5), s * 0.12, s * 0.12);
        if (glyph == AppGlyph::eyeOff)
            p.drawLine(at(0.15, 0.85), at(0.85, 0.15));
        break;
    }
    case AppGlyph::clear:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(circle);
        p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(at(0.36, 0.36), at(0.64, 0.64));
        p.drawLine(at(0.64, 0.36), at(0.36, 0.64));
        break;
    case AppGlyph::swap:
        p.setPen(pen);
        p.drawLine(at(0.15, 0.35), at(0.82, 0.35));
        p.drawPolyline(QPolygonF{at(0.68, 0.2), at(0.84, 0.35), at(0.68, 0.5)});
        p.drawLine(at(0.18, 0.65), at(0.85, 0.65));
        p.drawPolyline(QPolygonF{at(0.32, 0.5), at(0.16, 0.65), at(0.32, 0.8)});
        break;
    case AppGlyph::cloudOff: {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath c;
        c.moveTo(at(0.25, 0.75));
        c.cubicTo(at(0.02, 0.75), at(0.05, 0.45), at(0.25, 0.45));
        c.cubicTo(at(0.28, 0.2), at(0.65, 0.15), at(0.72, 0.42));
        c.cubicTo(at(0.95, 0.42), at(0.98, 0.75), at(0.75, 0.75));
        // Closing the path draws the cloud's flat base from 0.75 back to 0.25.
        c.closeSubpath();
        p.drawPath(c);
        p.drawLine(at(0.12, 0.12), at(0.88, 0.88));
        break;
    }
    case AppGlyph::refresh:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Sweeps from 60 to 360 degrees, leaving the gap at the upper right; the arrow head sits
        // by the 60 degree end.
        p.drawArc(circle, 60 * 16, 300 * 16);
        p.drawPolyline(QPolygonF{at(0.62, 0.1), at(0.72, 0.2), at(0.6, 0.3)});
        break;
    case AppGlyph::laptop:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(at(0.2, 0.22), at(0.8, 0.68)), s * 0.04, s * 0.04);
        p.drawLine(at(0.06, 0.8), at(0.94, 0.8));
        break;
    case AppGlyph::arrowBack:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(at(0.2, 0.5), at(0.82, 0.5));
        p.drawPolyline(QPolygonF{at(0.46, 0.22), at(0.2, 0.5), at(0.46, 0.78)});
        break;
    case AppGlyph::note:
        // A sheet with a folded corner and two lines of text.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(QPolygonF{at(0.2, 0.16), at(0.8, 0.16), at(0.8, 0.62), at(0.6, 0.84), at(0.2, 0.84)});
        p.drawPolyline(QPolygonF{at(0.8, 0.62), at(0.6, 0.62), at(0.6, 0.84)});
        p.drawLine(at(0.32, 0.36), at(0.68, 0.36));
        p.drawLine(at(0.32, 0.5), at(0.56, 0.5));
        break;
    case AppGlyph::globe:
        // A circle with its equator and one meridian's outline.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle);
        // As tall as the circle, 0.1 to 0.9, so the two outlines meet at the poles.
        p.drawEllipse(QRectF(at(0.34, 0.1), at(0.66, 0.9)));
        p.drawLine(at(0.1, 0.5), at(0.9, 0.5));
        break;
    case AppGlyph::search:
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(at(0.14, 0.14), at(0.64, 0.64)));
        p.setPen(QPen(color, w * 1.4, Qt::SolidLine, Qt::RoundCap));
        // The lens has its centre at 0.39 and radius 0.25, so its edge on the diagonal is near
        // 0.57 and the handle starts just outside it.
        p.drawLine(at(0.58, 0.58), at(0.86, 0.86));
        break;
    case AppGlyph::flower:
        // Five petals round a filled heart.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        for (int i = 0; i < 5; ++i) {
            // Starting at -90 degrees puts the first petal at the top, since y grows downwards;
            // the others follow in steps of 72 degrees.
            const double a = -M_PI / 2 + i * 2 * M_PI / 5;
            const QPointF c = at(0.5 + 0.24 * std::cos(a), 0.5 + 0.24 * std::sin(a));
            p.drawEllipse(c, s * 0.16, s * 0.16);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(at(0.5, 0.5), s * 0.09, s * 0.09);
        break;
    case AppGlyph::shield: {
        // A shield with a tick: what the agent may do.
        QPainterPath shape;
        shape.moveTo(at(0.5, 0.1));
        shape.lineTo(at(0.82, 0.22));
        shape.cubicTo(at(0.82, 0.56), at(0.7, 0.76), at(0.5, 0.9));
        shape.cubicTo(at(0.3, 0.76), at(0.18, 0.56), at(0.18, 0.22));
        shape.closeSubpath();
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
        p.drawPolyline(QPolygonF{at(0.37, 0.5), at(0.47, 0.6), at(0.65, 0.41)});
        break;
    }
    }
    p.restore();
}

// Only the icon's alpha survives: SourceIn replaces its colours with the given one and keeps its
// shape and soft edges.
void paintTintedIcon(QPainter& p, const QIcon& icon, const QRect& box, const QColor& color)
{
    // Asks for enough pixels for the target screen: a 20 px box at ratio 2 requests a 40 px
    // pixmap, which keeps the icon sharp.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    QPixmap pm = icon.pixmap(box.size(), dpr);
    {
        // This painter lives in its own block so that it has finished with the pixmap before the
        // pixmap is drawn.
        QPainter tint(&pm);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pm.rect(), color);
    }
    p.drawPixmap(box, pm);
}

void paintCircularSpinner(QPainter& p, const QRectF& box, double stroke, const QColor& color, double phase)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // A stroke straddles its path, so insetting by half its width keeps the ring inside the box.
    const QRectF r = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // Phase 0 starts at twelve o'clock and a growing phase turns clockwise: 0.25 gives -90 + 90 =
    // 0 degrees, three o'clock. Phase 1 lands where 0 does, so the loop has no jump.
    const int start = int(-phase * 360 * 16) + 90 * 16;
    // The negative span draws three quarters of the ring clockwise and leaves a quarter open.
    p.drawArc(r, start, -270 * 16);
    p.restore();
}

QIcon appGlyphIcon(AppGlyph glyph, const QColor& color)
{
    QPixmap pixmap(48, 48);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The 4 px margin leaves room for strokes near the glyph's edge.
    paintAppGlyph(p, QRectF(4, 4, 40, 40), glyph, color);
    // Painting must end before the pixmap is handed to the icon.
    p.end();
    return QIcon(pixmap);
}

} // namespace tallisk
