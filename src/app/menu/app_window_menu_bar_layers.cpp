/*
 * Paints the menu bar's three surfaces: the strip of labels and buttons, the stack of open panels
 * and the title bar's context menu. The handlers change no state of the bar; each paint asks it
 * for the current rectangles, and labels and rows also follow its State, so a change shows up at
 * the next repaint. Two helpers are shared: one draws a rounded box with its shadow for both kinds
 * of menu, the other a label with its underlined letter for the strip and the panels. Backgrounds
 * come first because later drawing covers them.
 */
#include "app/menu/app_window_menu_bar_layers.h"

#include "app/components/app_colors.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>

namespace tallisk {

using namespace app_menu_bar;

namespace {

using namespace AppColors;

// -1 means no mnemonic, and drawMnemonicText() then draws the label plain.
int rowMnemonicIndex(const MenuNode& node)
{
    if (const auto* s = node.submenu())
        return s->mnemonicIndex;
    if (const auto* c = node.command())
        return c->mnemonicIndex;
    return -1;
}

// One line of text; with the underline shown, the mnemonic character is drawn as its own run.
void drawMnemonicText(QPainter& p, const QRectF& box, const QString& label, int index, bool underline,
                      const QFont& font, const QColor& color)
{
    p.setPen(color);
    p.setFont(font);
    const QFontMetricsF fm(font);
    // The plain path shortens long text with an ellipsis; the split path below is cut off by the
    // clip instead. An index beyond the label lands here too, so the split never starts past its
    // end.
    if (!underline || index < 0 || index >= label.size()) {
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(label, Qt::ElideRight, box.width()));
        return;
    }
    p.save();
    p.setClipRect(box);
    // drawText() with a point takes the baseline, not the top. A 26-pixel box at 0 with font
    // height 16 and ascent 12 gives 5 + 12 = 17, which centres the line.
    const qreal baseline = box.top() + (box.height() - fm.height()) / 2 + fm.ascent();
    qreal x = box.left();
    const QString before = label.left(index);
    // For "Save As" with index 5 the runs are "Save ", "A" and "s".
    const QString mark = label.mid(index, 1);
    const QString after = label.mid(index + 1);
    if (!before.isEmpty()) {
        p.drawText(QPointF(x, baseline), before);
        x += fm.horizontalAdvance(before);
    }
    QFont underlined = font;
    underlined.setUnderline(true);
    p.setFont(underlined);
    p.drawText(QPointF(x, baseline), mark);
    x += fm.horizontalAdvance(mark);
    p.setFont(font);
    if (!after.isEmpty())
        p.drawText(QPointF(x, baseline), after);
    p.restore();
}

void drawPanelBox(QPainter& p, const QRectF& r, qreal radius)
{
    // A soft shadow of a few widening rings.
    for (int i = 3; i >= 1; --i) {
        p.setPen(Qt::NoPen);
        // Rings run from wide and faint (3 pixels, alpha 10) to narrow and darker (1 pixel, alpha
        // 30). They overlap, so the shadow deepens towards the box, and the extra +1 shifts it a
        // pixel down.
        p.setBrush(QColor(0, 0, 0, 10 * (4 - i)));
        p.drawRoundedRect(r.adjusted(-i, -i + 1, i, i + 1), radius + i, radius + i);
    }
    p.setBrush(Qt::white);
    p.setPen(QPen(color(hairline), 1));
    // A one-pixel pen is centred on its path; the half-pixel inset puts it inside one pixel row
    // instead of smearing it over two.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

} // namespace

void AppWindowMenuBar::Strip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::white);
    p.fillRect(QRectF(0, height() - 1, width(), 1), color(hairline));
    const bool underline = o->s.altHeld || o->s.mnemonicsActive;
    if (o->labelsShown()) {
        for (int i = 0; i < o->fittedCount(); ++i) {
            const auto* sub = o->topNodes[i].submenu();
            const QRectF r = o->topLabelRect(i);
            const QRectF box = r.adjusted(8, 4, -8, -4);
            // An empty openIndex equals no number, so with everything closed no label is drawn as
            // open; the same holds for kOverflowIndex below.
            const bool open = o->s.openIndex == i;
            if (open || o->s.hoveredTop == i) {
                p.setPen(Qt::NoPen);
                p.setBrush(open ? color(slate, 0.16) : color(fill, 0.8));
                p.drawRoundedRect(box, 5, 5);
            }
            drawMnemonicText(p, box.adjusted(6, 0, -6, 0), sub ? sub->label : QString(),
                             sub ? sub->mnemonicIndex : -1, underline, o->barFont, color(ink));
        }
        if (!o->s.overflowNodes.empty()) {
            const QRectF r = o->overflowButtonRect();
            const bool open = o->s.openIndex == kOverflowIndex;
            if (open || o->s.hoveredTop == kOverflowIndex) {
                p.setPen(Qt::NoPen);
                p.setBrush(open ? color(slate, 0.16) : color(fill, 0.8));
                p.drawRoundedRect(r.adjusted(2, 4, -2, -4), 5, 5);
            }
            p.setPen(color(ink));
            p.setFont(o->barFont);
            p.drawText(r, Qt::AlignCenter, kOverflowText);
        }
    }
    const auto items = o->layoutItems();
    const auto rects = o->layoutControlRects();
    // Checks both lengths because the two lists come from separate calls.
    for (int i = 0; i < rects.size() && i < items.size(); ++i)
        paintLayoutControl(p, rects[i], items[i], hoveredControl == i);
    if (o->captionButtonsShown())
        for (int i = 0; i < 3; ++i)
            paintCaption(p, i);
}

void AppWindowMenuBar::Strip::paintCaption(QPainter& p, int index)
{
    const QRectF r = o->captionButtonRect(index);
    const bool hovered = hoveredCaption == index;
    QColor glyph = color(ink);
    if (hovered) {
        p.fillRect(r, index == 2 ? QColor(0xE8, 0x11, 0x23) : color(fill, 0.8));
        if (index == 2)
            glyph = Qt::white;
    }
    p.save();
    // Straight glyphs are drawn without antialiasing around a rounded centre so that their lines
    // stay one pixel sharp; the cross turns it back on, since diagonals would look jagged.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(glyph, 1));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    const qreal cx = std::round(c.x());
    const qreal cy = std::round(c.y());
    if (index == 0) {
        p.drawLine(QPointF(cx - 5, cy), QPointF(cx + 5, cy));
    } else if (index == 1 && !o->s.maximized) {
        p.drawRect(QRectF(cx - 5, cy - 5, 10, 10));
    } else if (index == 1) {
        p.drawRect(QRectF(cx - 3, cy - 5, 8, 8));
        p.drawRect(QRectF(cx - 5, cy - 1, 8, 8));
    } else {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.drawLine(QPointF(cx - 5, cy - 5), QPointF(cx + 5, cy + 5));
        p.drawLine(QPointF(cx + 5, cy - 5), QPointF(cx - 5, cy + 5));
    }
    p.restore();
}

void AppWindowMenuBar::Strip::paintLayoutControl(QPainter& p, const QRectF& r, const LayoutItem& item, bool hovered)
{
    if (hovered && item.enabled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color(fill, 0.8));
        p.drawRoundedRect(r, 4, 4);
    }
    QColor c = item.enabled ? (hovered ? color(ink) : color(muted, 0.8)) : color(muted, 0.3);
    const QRectF g(r.center().x() - 7.5, r.center().y() - 7.5, 15, 15);
    const QRectF outline(g.left() + g.width() * 0.13, g.top() + g.height() * 0.17, g.width() * 0.74,
                         g.height() * 0.66);
    const qreal radius = g.width() * 0.10;
    // The outline is 15 * 0.74 = 11.1 wide, so the divider sits about 4 pixels in from whichever
    // edge the sidebar is on.
    const qreal divider = item.sidebarLeft ? outline.left() + outline.width() * 0.36
                                           : outline.right() - outline.width() * 0.36;
    if (item.active) {
        QPainterPath clip;
        clip.addRoundedRect(outline, radius, radius);
        const QRectF side = item.sidebarLeft ? QRectF(outline.left(), outline.top(), divider - outline.left(), outline.height())
                                             : QRectF(divider, outline.top(), outline.right() - divider, outline.height());
        QPainterPath sidePath;
        sidePath.addRect(side);
        QColor f = c;
        f.setAlphaF(item.enabled ? 0.22 : 0.12);
        // Without the intersection the square corners of the side would stick out past the rounded
        // outline.
        p.fillPath(clip.intersected(sidePath), f);
    }
    p.setPen(QPen(c, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outline, radius, radius);
    p.drawLine(QPointF(divider, outline.top()), QPointF(divider, outline.bottom()));
}

void AppWindowMenuBar::PopupLayer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto ps = o->panels();
    const int deepest = int(ps.size()) - 1;
    const bool underline = o->s.altHeld || o->s.mnemonicsActive;
    // Parents first, so that a submenu overlapping its parent is painted on top. With no panels
    // deepest is -1 and the loop doesn't run.
    for (int level = 0; level <= deepest; ++level) {
        const Panel& panel = ps[level];
        drawPanelBox(p, panel.rect, 6);
        p.save();
        // The restore() after the rows must undo this clip, or the next panel would be cut to this
        // one's rectangle.
        p.setClipRect(panel.rect.adjusted(1, 1, -1, -1));
        for (int row = 0; row < int(panel.rows.size()); ++row) {
            const MenuNode& node = *panel.rows[row];
            const QRectF r = o->rowRect(level, row);
            if (node.isSeparator()) {
                p.fillRect(QRectF(r.left() + 4, r.top() + 4, r.width() - 8, 1), color(hairline));
                continue;
            }
            // In the deepest panel a hovered row wins over the keyboard's selection. In the panels
            // above, the row that leads to the open submenu stays lit: with path {2}, level 0
            // lights row 2. The default -2 can't equal a row.
            const bool highlighted = (level == deepest && o->s.keyboardSelection && o->s.selectedIndex == row
                                      && !o->s.hoveredRow)
                || (level == deepest && o->s.hoveredRow == row)
                || (level < deepest && o->s.submenuPath.value(level, -2) == row);
            const bool enabled = rowEnabled(node);
            if (highlighted) {
                p.setPen(Qt::NoPen);
                p.setBrush(color(infoBlue));
                p.drawRoundedRect(r, 4, 4);
            }
            const QColor text = highlighted ? Qt::white : enabled ? color(ink) : color(muted);
            const QColor shortcutColor = highlighted ? Qt::white : color(muted);
            const QRectF inner = r.adjusted(8, 0, -8, 0);
            if (const auto* c = node.command(); c && c->checked == true) {
                p.setPen(text);
                p.setFont(o->barFont);
                p.drawText(QRectF(inner.left(), inner.top(), 18, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
                           QStringLiteral("\u2713"));
            }
            // The edge still free for the label; each item drawn from the right moves it left.
            // With an inner box from 8 to 200 and a 40-pixel shortcut it drops to 136, leaving 136
            // - 8 - 18 = 110 for the label.
            qreal right = inner.right();
            if (node.submenu()) {
                p.setPen(text);
                p.setFont(o->barFont);
                p.drawText(QRectF(right - 14, inner.top(), 14, inner.height()), Qt::AlignRight | Qt::AlignVCenter,
                           QStringLiteral("\u203A"));
                right -= 14;
            }
            const QString shortcut = shortcutText(node);
            if (!shortcut.isEmpty()) {
                const qreal w = measure(shortcut, o->shortcutFont);
                p.setPen(shortcutColor);
                p.setFont(o->shortcutFont);
                p.drawText(QRectF(right - w, inner.top(), w, inner.height()), Qt::AlignRight | Qt::AlignVCenter,
                           shortcut);
                right -= w + 24;
            }
            // The 18 pixels at the left are reserved for the tick even when there is none, so
            // labels line up; max() stops a wide shortcut from giving a negative width.
            const QRectF labelBox(inner.left() + 18, inner.top(), std::max<qreal>(0, right - inner.left() - 18),
                                  inner.height());
            drawMnemonicText(p, labelBox, rowLabel(node), rowMnemonicIndex(node), underline, o->barFont, text);
        }
        p.restore();
    }
}

void AppWindowMenuBar::ContextLayer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = o->contextMenuRect();
    drawPanelBox(p, box, 6);
    for (int i = 0; i < entries.size(); ++i) {
        // Row i starts 5 + i * kRowHeight below the top of the box, which relies on entries of
        // equal height; there are no separators here.
        const QRectF r(box.left() + 4, box.top() + 5 + i * kRowHeight, box.width() - 8, kRowHeight);
        const bool hot = hovered == i;
        if (hot) {
            p.setPen(Qt::NoPen);
            p.setBrush(color(infoBlue));
            p.drawRoundedRect(r, 4, 4);
        }
        const QColor text = hot ? Qt::white : color(ink);
        const QRectF inner = r.adjusted(8, 0, -8, 0);
        p.setPen(text);
        p.setFont(o->barFont);
        if (entries[i].checked)
            p.drawText(QRectF(inner.left(), inner.top(), 18, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       QStringLiteral("\u2713"));
        const QRectF label = inner.adjusted(18, 0, 0, 0);
        p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(o->barFont).elidedText(entries[i].label, Qt::ElideRight, label.width()));
    }
}

} // namespace tallisk
