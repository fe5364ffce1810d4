/*
 * Paints the settings icons as vector strokes, so that they fit any box and take any colour.
 * paintSettingsIcon saves the painter, maps the box onto the icon grid, sets the pen and an empty
 * brush, and then lets drawIcon stroke the shape, which counts on that set-up. settingsIconForName
 * picks an icon by looking for known words in a name. SettingsIconView wraps one icon in a
 * fixed-size widget and adds a rotation about its centre.
 */
#include "app/settings/settings_icons.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>

namespace tallisk {

namespace {

// Every icon is drawn on a 24 x 24 grid with a 1.8 unit stroke.
void drawIcon(QPainter& p, SettingsIcon icon)
{
    const auto line = [&p](double x1, double y1, double x2, double y2) { p.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
    const auto circle = [&p](double cx, double cy, double r) { p.drawEllipse(QPointF(cx, cy), r, r); };
    const auto rrect = [&p](double x, double y, double w, double h, double r) { p.drawRoundedRect(QRectF(x, y, w, h), r, r); };
    // Fills with the pen's colour for this one ellipse; without the restore, later shapes would be
    // filled too. The stroke adds half its width, so a radius of 2.2 shows as 2.2 + 0.9 = 3.1.
    const auto dot = [&p](double cx, double cy, double r) {
        p.save();
        p.setBrush(p.pen().color());
        p.drawEllipse(QPointF(cx, cy), r, r);
        p.restore();
    };
    switch (icon) {
    case SettingsIcon::none:
        return;
    case SettingsIcon::headset: {
        // QPainter counts arc angles in sixteenths of a degree, anticlockwise from three o'clock,
        // so this is the upper half of the circle.
        p.drawArc(QRectF(4, 4, 16, 16), 0, 180 * 16);
        rrect(3.5, 12, 4, 6.5, 1.5);
        rrect(16.5, 12, 4, 6.5, 1.5);
        QPainterPath mic;
        // Starts at the middle of the right ear cup's lower edge: 16.5 + 4 / 2 = 18.5 across and
        // 12 + 6.5 = 18.5 down.
        mic.moveTo(18.5, 18.5);
        mic.quadTo(18.5, 21, 14, 21);
        p.drawPath(mic);
        return;
    }
    case SettingsIcon::sliders:
        line(4, 7, 20, 7);
        line(4, 12, 20, 12);
        line(4, 17, 20, 17);
        dot(15, 7, 2.2);
        dot(8, 12, 2.2);
        dot(13, 17, 2.2);
        return;
    case SettingsIcon::robot:
        rrect(5, 8, 14, 11, 3);
        line(12, 8, 12, 4.5);
        dot(12, 4, 1.3);
        dot(9.2, 13, 1.4);
        dot(14.8, 13, 1.4);
        line(9.5, 16.3, 14.5, 16.3);
        line(3, 12, 3, 15);
        line(21, 12, 21, 15);
        return;
    case SettingsIcon::shield: {
        QPainterPath s;
        s.moveTo(12, 3);
        s.lineTo(19.5, 6);
        s.lineTo(19.5, 11.5);
        // The two curves mirror each other about x = 12 and meet in the lower tip at (12, 21).
        s.cubicTo(19.5, 16, 16, 19.5, 12, 21);
        s.cubicTo(8, 19.5, 4.5, 16, 4.5, 11.5);
        s.lineTo(4.5, 6);
        s.closeSubpath();
        p.drawPath(s);
        return;
    }
    case SettingsIcon::document:
    case SettingsIcon::file: {
        // The outline cuts off the top right corner from (14, 3) to (19, 8), and the two lines
        // after it draw the fold. Only document gets the text lines.
        QPainterPath d;
        d.moveTo(6, 3);
        d.lineTo(14, 3);
        d.lineTo(19, 8);
        d.lineTo(19, 21);
        d.lineTo(6, 21);
        d.closeSubpath();
        p.drawPath(d);
        line(14, 3, 14, 8);
        line(14, 8, 19, 8);
        if (icon == SettingsIcon::document) {
            line(9, 13, 16, 13);
            line(9, 16.5, 16, 16.5);
        }
        return;
    }
    case SettingsIcon::hub:
        circle(12, 12, 2.6);
        // Each spoke covers 33% to 75% of the way from the centre to a node. For the node at (12,
        // 4) it runs from y = 9.36 to y = 6, so it begins at the hub's edge and ends at the
        // node's.
        for (const auto& [x, y] : {std::pair{12.0, 4.0}, {19.0, 16.5}, {5.0, 16.5}}) {
            circle(x, y, 2);
            line(12 + (x - 12) * 0.33, 12 + (y - 12) * 0.33, 12 + (x - 12) * 0.75, 12 + (y - 12) * 0.75);
        }
        return;
    case SettingsIcon::webhook:
        circle(12, 6.5, 2.5);
        circle(6, 17, 2.5);
        circle(18, 17, 2.5);
        line(10.8, 8.7, 7.3, 14.8);
        line(13.2, 8.7, 16.7, 14.8);
        line(8.5, 17, 15.5, 17);
        return;
    case SettingsIcon::devices:
        rrect(3, 5, 13, 10, 1.5);
        line(6, 19, 13, 19);
        line(9.5, 15, 9.5, 19);
        rrect(17.5, 9, 4, 10, 1);
        return;
    case SettingsIcon::puzzle: {
        QPainterPath s;
        s.moveTo(5, 8);
        s.lineTo(9.5, 8);
        // arcTo takes plain degrees, unlike drawArc, and a negative sweep goes clockwise. This one
        // passes over (12, 5), so the knob points out of the piece; the arc on the right side
        // bulges to x = 21.5 in the same way.
        s.arcTo(QRectF(9.5, 5, 5, 5), 180, -180);
        s.lineTo(19, 8);
        s.lineTo(19, 12);
        s.arcTo(QRectF(16.5, 12, 5, 5), 90, -180);
        s.lineTo(19, 20);
        s.lineTo(5, 20);
        s.closeSubpath();
        p.drawPath(s);
        return;
    }
    case SettingsIcon::palette: {
        QPainterPath s;
        s.moveTo(12, 3.5);
        s.cubicTo(17, 3.5, 20.5, 7, 20.5, 11);
        s.cubicTo(20.5, 14, 18, 15, 16, 15);
        // The edge bends inwards here, from (16, 15) to (14.5, 18), before it rounds off to the
        // bottom.
        s.cubicTo(14, 15, 13.5, 16.5, 14.5, 18);
        s.cubicTo(15.5, 19.8, 14, 20.5, 12, 20.5);
        s.cubicTo(7, 20.5, 3.5, 16.5, 3.5, 12);
        // Ends on the starting point, which closes the outline without closeSubpath.
        s.cubicTo(3.5, 7.5, 7, 3.5, 12, 3.5);
        p.drawPath(s);
        dot(8, 11, 1.3);
        dot(10.5, 7.5, 1.3);
        dot(14.5, 7.5, 1.3);
        return;
    }
    case SettingsIcon::forum:
        rrect(3, 4, 13, 9, 2);
        line(6, 13, 5, 16);
        rrect(9, 10, 12, 8, 2);
        line(18, 18, 19, 21);
        return;
    case SettingsIcon::info:
        circle(12, 12, 9);
        line(12, 11, 12, 16.5);
        dot(12, 7.8, 1.1);
        return;
    case SettingsIcon::chevronRight:
        line(9.5, 6, 15.5, 12);
        line(15.5, 12, 9.5, 18);
        return;
    case SettingsIcon::close:
    case SettingsIcon::windowClose:
        line(6, 6, 18, 18);
        line(18, 6, 6, 18);
        if (icon == SettingsIcon::windowClose)
            rrect(3, 3, 18, 18, 3);
        return;
    case SettingsIcon::arrowBack:
        line(5, 12, 19, 12);
        line(5, 12, 11, 6);
        line(5, 12, 11, 18);
        return;
    case SettingsIcon::person:
        circle(12, 8.5, 4);
        // The upper half of an ellipse centred at y = 20: the shoulders rise from there to y = 14.
        p.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
        return;
    case SettingsIcon::update:
    case SettingsIcon::refresh:
    case SettingsIcon::sync:
    case SettingsIcon::cloudSync: {
        // Handled first and left early, because the cloud holds a smaller arc of its own and must
        // not get the large arc and arrowhead below.
        if (icon == SettingsIcon::cloudSync) {
            QPainterPath c;
            c.moveTo(7, 18);
            c.cubicTo(2.5, 18, 2.5, 11.5, 7, 11.5);
            c.cubicTo(7.5, 6, 15.5, 5, 17, 10.5);
            c.cubicTo(22, 10.5, 22, 18, 17, 18);
            c.closeSubpath();
            p.drawPath(c);
            p.drawArc(QRectF(9, 11, 6, 6), 30 * 16, 270 * 16);
            return;
        }
        // Sweeps from 40 to 320 degrees, which leaves a gap of 80 degrees on the right. The
        // arrowhead sits at the upper end of that gap.
        p.drawArc(QRectF(4.5, 4.5, 15, 15), 40 * 16, 280 * 16);
        line(18, 4, 18, 8.5);
        line(18, 8.5, 13.5, 8.5);
        if (icon == SettingsIcon::update) {
            line(12, 8.5, 12, 12.5);
            line(12, 12.5, 14.5, 14);
        }
        // The second arrowhead is the first one turned half round about (12, 12): its corner (18,
        // 8.5) becomes (6, 15.5).
        if (icon == SettingsIcon::sync) {
            line(6, 20, 6, 15.5);
            line(6, 15.5, 10.5, 15.5);
        }
        return;
    }
    case SettingsIcon::newRelease: {
        QPainterPath s;
        // Sixteen points 22.5 degrees apart alternate between radius 9.5 and 7, which gives eight
        // spikes. The first point, (21.5, 12), has to be a moveTo, or the path would start with a
        // line from (0, 0).
        for (int i = 0; i < 16; ++i) {
            const double a = i * M_PI / 8;
            const double r = i % 2 ? 7 : 9.5;
            const QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
            i ? s.lineTo(pt) : s.moveTo(pt);
        }
        s.closeSubpath();
        p.drawPath(s);
        line(12, 8.5, 12, 13);
        dot(12, 15.6, 1);
        return;
    }
    case SettingsIcon::gavel:
        p.save();
        // The head and handle are drawn level around their own origin and turned as one. A
        // negative angle turns anticlockwise on screen, so the handle's end at (0, 12) lands near
        // (20.5, 18.5).
        p.translate(12, 10);
        p.rotate(-45);
        rrect(-6, -3, 12, 6, 1);
        line(0, 3, 0, 12);
        // Drops the turn, since the base line is given in plain grid coordinates.
        p.restore();
        line(4, 21, 14, 21);
        return;
    case SettingsIcon::language:
    case SettingsIcon::globe:
        circle(12, 12, 9);
        p.drawEllipse(QRectF(8, 3, 8, 18));
        line(3, 12, 21, 12);
        return;
    case SettingsIcon::storage:
        rrect(4, 4, 16, 6, 1.5);
        rrect(4, 14, 16, 6, 1.5);
        dot(7.5, 7, 1);
        dot(7.5, 17, 1);
        return;
    case SettingsIcon::layers: {
        QPainterPath s;
        s.moveTo(12, 4);
        s.lineTo(20.5, 9);
        s.lineTo(12, 14);
        s.lineTo(3.5, 9);
        s.closeSubpath();
        p.drawPath(s);
        // Repeats the lower two edges of the sheet above, 4.5 units further down, and stays open
        // so that it looks partly covered.
        QPainterPath t;
        t.moveTo(3.5, 13.5);
        t.lineTo(12, 18.5);
        t.lineTo(20.5, 13.5);
        p.drawPath(t);
        return;
    }
    case SettingsIcon::chatBubble:
        rrect(3.5, 4, 17, 12, 3);
        line(8, 16, 6.5, 20);
        line(6.5, 20, 12, 16);
        return;
    case SettingsIcon::trash:
        line(4, 6.5, 20, 6.5);
        line(9.5, 6.5, 10, 3.5);
        line(10, 3.5, 14, 3.5);
        line(14, 3.5, 14.5, 6.5);
        rrect(6, 6.5, 12, 14, 1.5);
        line(10, 10, 10, 17);
        line(14, 10, 14, 17);
        return;
    case SettingsIcon::textFields:
        line(4, 5, 15, 5);
        line(9.5, 5, 9.5, 19);
        line(13, 11, 20, 11);
        line(16.5, 11, 16.5, 19);
        return;
    case SettingsIcon::formatSize:
        line(3, 18, 8, 6);
        line(8, 6, 13, 18);
        line(4.8, 14, 11.2, 14);
        line(14, 18, 17.5, 10);
        line(17.5, 10, 21, 18);
        return;
    case SettingsIcon::merge:
        line(7, 3, 7, 10);
        line(7, 10, 12, 15);
        line(17, 3, 17, 10);
        line(17, 10, 12, 15);
        line(12, 15, 12, 21);
        return;
    case SettingsIcon::tab:
        rrect(3, 6, 18, 13, 1.5);
        line(3, 10, 21, 10);
        line(10, 6, 10, 10);
        return;
    case SettingsIcon::tree:
        rrect(3, 3, 6, 5, 1);
        rrect(15, 10, 6, 5, 1);
        rrect(15, 17, 6, 5, 1);
        // The trunk leaves the top box at y = 8 and ends level with the middle of the lowest box,
        // 17 + 2.5 = 19.5. The upper branch meets its box at 10 + 2.5 = 12.5.
        line(6, 8, 6, 19.5);
        line(6, 12.5, 15, 12.5);
        line(6, 19.5, 15, 19.5);
        return;
    case SettingsIcon::swap:
        line(4, 8, 19, 8);
        line(15, 4, 19, 8);
        line(20, 16, 5, 16);
        line(9, 20, 5, 16);
        return;
    case SettingsIcon::search:
        circle(10.5, 10.5, 6);
        // The handle starts just outside the ring, whose edge on the diagonal lies at about 10.5 +
        // 6 * 0.707 = 14.7.
        line(15, 15, 20.5, 20.5);
        return;
    case SettingsIcon::garden:
    case SettingsIcon::leaf: {
        QPainterPath s;
        s.moveTo(5, 19);
        // Two curves join the stem end (5, 19) and the tip (20, 4), and the second returns to the
        // start. Garden adds a ground line below.
        s.cubicTo(4, 10, 10, 4, 20, 4);
        s.cubicTo(20, 14, 14, 20, 5, 19);
        p.drawPath(s);
        line(5, 19, 13, 11);
        if (icon == SettingsIcon::garden)
            line(3, 21, 21, 21);
        return;
    }
    case SettingsIcon::restaurant:
        line(7, 3, 7, 21);
        line(4.5, 3, 4.5, 8);
        line(9.5, 3, 9.5, 8);
        // Starts at 180 degrees and sweeps another 180, so this is the lower half, curving under
        // the tines to y = 10.
        p.drawArc(QRectF(4.5, 4, 5, 6), 180 * 16, 180 * 16);
        line(17, 13, 17, 21);
        p.drawEllipse(QRectF(14.5, 3, 5, 10));
        return;
    case SettingsIcon::code:
        line(8.5, 6.5, 3.5, 12);
        line(3.5, 12, 8.5, 17.5);
        line(15.5, 6.5, 20.5, 12);
        line(20.5, 12, 15.5, 17.5);
        line(13.5, 5, 10.5, 19);
        return;
    case SettingsIcon::briefcase:
        rrect(3, 7.5, 18, 12, 2);
        rrect(9, 4, 6, 3.5, 1);
        line(3, 13, 21, 13);
        return;
    case SettingsIcon::stickyNote: {
        QPainterPath s;
        s.moveTo(4, 4);
        s.lineTo(20, 4);
        s.lineTo(20, 14);
        s.lineTo(14, 20);
        s.lineTo(4, 20);
        s.closeSubpath();
        p.drawPath(s);
        // The two lines meet at (14, 14) and make the cut corner look folded over.
        line(14, 20, 14, 14);
        line(14, 14, 20, 14);
        return;
    }
    case SettingsIcon::contacts:
        rrect(3, 5, 18, 14, 2);
        circle(9, 10.5, 2.3);
        p.drawArc(QRectF(5.5, 14, 7, 6), 0, 180 * 16);
        line(14, 10, 18, 10);
        line(14, 13.5, 18, 13.5);
        return;
    case SettingsIcon::checkCircle:
        circle(12, 12, 9);
        line(7.5, 12.5, 10.5, 15.5);
        line(10.5, 15.5, 16.5, 9);
        return;
    case SettingsIcon::beetle:
        p.drawEllipse(QRectF(7, 7, 10, 14));
        circle(12, 5.5, 2);
        line(12, 9, 12, 21);
        // Three pairs of legs start at x = 7 and x = 17 and rise 1.5 units on their way out.
        for (double y : {10.0, 14.0, 18.0}) {
            line(7, y, 3.5, y - 1.5);
            line(17, y, 20.5, y - 1.5);
        }
        return;
    case SettingsIcon::kitchen:
        rrect(6, 3, 12, 18, 1.5);
        line(6, 10, 18, 10);
        line(9, 5.5, 9, 8);
        line(9, 12.5, 9, 16);
        return;
    case SettingsIcon::bottle: {
        QPainterPath s;
        s.moveTo(10, 3);
        s.lineTo(14, 3);
        s.lineTo(14, 7);
        s.cubicTo(17, 8, 17.5, 10, 17.5, 12);
        s.lineTo(17.5, 21);
        s.lineTo(6.5, 21);
        s.lineTo(6.5, 12);
        // Mirrors the right shoulder about x = 12, so a change to one curve needs the same change
        // in the other.
        s.cubicTo(6.5, 10, 7, 8, 10, 7);
        s.closeSubpath();
        p.drawPath(s);
        return;
    }
    case SettingsIcon::terminal:
        rrect(3, 4, 18, 16, 2);
        line(7, 9, 10, 12);
        line(10, 12, 7, 15);
        line(12, 15.5, 17, 15.5);
        return;
    case SettingsIcon::brokenImage:
        rrect(4, 4, 16, 16, 2);
        line(4, 15, 9, 10);
        line(9, 10, 12, 13);
        line(12, 13, 20, 6);
        return;
    }
}

} // namespace

void paintSettingsIcon(QPainter& p, const QRectF& box, SettingsIcon icon, const QColor& color)
{
    // isEmpty covers a width or height of zero or less, which would give a useless scale.
    if (icon == SettingsIcon::none || box.isEmpty())
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The order matters: moving first keeps the offset in the caller's units. The pen scales with
    // the grid, so a box of 48 x 48 doubles everything and the stroke becomes 3.6 wide. A box that
    // isn't square stretches the icon.
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    drawIcon(p, icon);
    // Gives the caller back its transform, pen, brush and render hints.
    p.restore();
}

SettingsIcon settingsIconForName(const QString& name)
{
    static const std::pair<const char*, SettingsIcon> kNames[] = {
        {"sticky_note", SettingsIcon::stickyNote}, {"contact", SettingsIcon::contacts},  {"globe", SettingsIcon::globe},
        {"public", SettingsIcon::globe},           {"language", SettingsIcon::globe},    {"garden", SettingsIcon::garden},
        {"yard", SettingsIcon::garden},            {"eco", SettingsIcon::garden},        {"check_circle", SettingsIcon::checkCircle},
        {"task", SettingsIcon::checkCircle},       {"bug", SettingsIcon::beetle},        {"pest", SettingsIcon::beetle},
        {"beetle", SettingsIcon::beetle},          {"restaurant", SettingsIcon::restaurant}, {"kitchen", SettingsIcon::kitchen},
        {"bottle", SettingsIcon::bottle},          {"liquor", SettingsIcon::bottle},     {"code", SettingsIcon::code},
        {"terminal", SettingsIcon::terminal},      {"smart_toy", SettingsIcon::robot},   {"robot", SettingsIcon::robot},
        {"work", SettingsIcon::briefcase},         {"business", SettingsIcon::briefcase}, {"briefcase", SettingsIcon::briefcase},
        {"note", SettingsIcon::stickyNote},
    };
    // The first key found anywhere in the name wins, and case counts. So "bug_code" gives beetle,
    // because bug stands before code in the table, and "network" gives briefcase through work. A
    // new key has to be placed with such overlaps in mind.
    for (const auto& [key, icon] : kNames)
        if (name.contains(QLatin1String(key)))
            return icon;
    // Names without a known key, the empty name included, end up here.
    return SettingsIcon::info;
}

SettingsIconView::SettingsIconView(SettingsIcon icon, int size, QColor color, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color)
{
    setFixedSize(size, size);
    // Lets a press on the icon reach the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SettingsIconView::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void SettingsIconView::setRotation(double degrees)
{
    rotation_ = degrees;
    update();
}

void SettingsIconView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (rotation_ != 0) {
        // Moves the origin to the centre, turns, and moves it back, so the icon spins in place;
        // for a size of 20 the shift is 10 each way. Without it the icon would swing about the top
        // left corner. Positive angles turn clockwise.
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(rotation_);
        p.translate(-width() / 2.0, -height() / 2.0);
    }
    paintSettingsIcon(p, QRectF(rect()), icon_, color_);
}

} // namespace tallisk
