#include "app/menu/app_window_menu_bar.h"

#include "app/components/app_colors.h"
#include "app/menu/app_menu_bar_mode.h"
#include "app/menu/app_window_controls.h"
#include "app/menu/painted_items_accessible.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/shortcut_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

constexpr qreal kLabelGap = 4;
constexpr qreal kLabelPadding = 28;
constexpr qreal kOverflowWidth = 28;
constexpr qreal kMinPanelWidth = 160;
constexpr qreal kMaxPanelWidth = 420;
constexpr qreal kRowHeight = 24;
constexpr qreal kSeparatorHeight = 9;
constexpr qreal kPanelPadding = 4;
constexpr qreal kEdge = 2;
constexpr qreal kContextMenuWidth = 200;
constexpr qreal kLayoutButtonWidth = 24;
constexpr qreal kLayoutButtonHeight = 22;
const QString kOverflowText = QStringLiteral("\u22EF");

using namespace AppColors;

QFont pixelFont(int px)
{
    QFont f = QApplication::font();
    f.setPixelSize(px);
    return f;
}

qreal measure(const QString& text, const QFont& font)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

QString shortcutText(const MenuNode& node)
{
    if (const auto* c = node.command())
        return formatAppShortcut(c->shortcut);
    return {};
}

QString rowLabel(const MenuNode& node)
{
    if (const auto* s = node.submenu())
        return s->label;
    if (const auto* c = node.command())
        return c->label;
    return {};
}

int rowMnemonicIndex(const MenuNode& node)
{
    if (const auto* s = node.submenu())
        return s->mnemonicIndex;
    if (const auto* c = node.command())
        return c->mnemonicIndex;
    return -1;
}

QString rowMnemonic(const MenuNode& node)
{
    if (const auto* s = node.submenu())
        return s->mnemonic;
    if (const auto* c = node.command())
        return c->mnemonic;
    return {};
}

// One line of text; with the underline shown, the mnemonic character is drawn as its own run.
void drawMnemonicText(QPainter& p, const QRectF& box, const QString& label, int index, bool underline,
                      const QFont& font, const QColor& color)
{
    p.setPen(color);
    p.setFont(font);
    const QFontMetricsF fm(font);
    if (!underline || index < 0 || index >= label.size()) {
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(label, Qt::ElideRight, box.width()));
        return;
    }
    p.save();
    p.setClipRect(box);
    const qreal baseline = box.top() + (box.height() - fm.height()) / 2 + fm.ascent();
    qreal x = box.left();
    const QString before = label.left(index);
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
        p.setBrush(QColor(0, 0, 0, 10 * (4 - i)));
        p.drawRoundedRect(r.adjusted(-i, -i + 1, i, i + 1), radius + i, radius + i);
    }
    p.setBrush(Qt::white);
    p.setPen(QPen(color(hairline), 1));
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

} // namespace

struct AppWindowMenuBar::LayoutItem {
    bool sidebarLeft;
    QString label;
    QString commandId;
    bool active;
    bool enabled;
};

// The bar row itself; it is also the focus node the menus take while they are open.
class AppWindowMenuBar::Strip : public QWidget {
public:
    explicit Strip(AppWindowMenuBar* owner) : QWidget(owner), o(owner)
    {
        setFocusPolicy(Qt::NoFocus);
        setMouseTracking(true);
        setObjectName(QStringLiteral("app-menu-bar"));
    }

    enum class Part { none, label, overflow, drag, layoutControl, caption };
    struct Hit {
        Part part = Part::none;
        int index = -1;
    };

    Hit hitAt(QPointF pos) const
    {
        if (o->labelsShown()) {
            for (int i = 0; i < o->fittedCount(); ++i)
                if (o->topLabelRect(i).contains(pos))
                    return {Part::label, i};
            if (!o->s.overflowNodes.empty() && o->overflowButtonRect().contains(pos))
                return {Part::overflow, kOverflowIndex};
        }
        const auto controls = o->layoutControlRects();
        for (int i = 0; i < controls.size(); ++i)
            if (controls[i].contains(pos))
                return {Part::layoutControl, i};
        if (o->captionButtonsShown())
            for (int i = 0; i < 3; ++i)
                if (o->captionButtonRect(i).contains(pos))
                    return {Part::caption, i};
        if (o->dragAreaRect().contains(pos))
            return {Part::drag, -1};
        return {};
    }

    void pressAt(QPointF pos, Qt::MouseButton button)
    {
        if (button == Qt::RightButton) {
            o->openTitleBarContextMenu(pos.toPoint());
            return;
        }
        if (button != Qt::LeftButton)
            return;
        const Hit hit = hitAt(pos);
        pressed = hit;
        dragFrom.reset();
        switch (hit.part) {
        case Part::label: o->openMenu(hit.index, o->top.xs.value(hit.index)); break;
        case Part::overflow: o->openMenu(kOverflowIndex, o->top.overflowX); break;
        case Part::layoutControl: {
            const auto items = o->layoutItems();
            if (hit.index < items.size() && items[hit.index].enabled && o->callbacks.runCommand)
                o->callbacks.runCommand(items[hit.index].commandId, std::nullopt);
            break;
        }
        case Part::drag:
            if (o->s.openIndex)
                o->closeAll();
            else
                dragFrom = pos;
            break;
        default: break;
        }
    }

    void hoverAt(std::optional<QPointF> pos)
    {
        const Hit hit = pos ? hitAt(*pos) : Hit{};
        if (hit.part == Part::label || hit.part == Part::overflow)
            o->topHovered(hit.index);
        else
            o->topHovered(std::nullopt);
        const int caption = hit.part == Part::caption ? hit.index : -1;
        const int control = hit.part == Part::layoutControl ? hit.index : -1;
        if (caption != hoveredCaption || control != hoveredControl) {
            hoveredCaption = caption;
            hoveredControl = control;
            const auto items = o->layoutItems();
            setCursor(control >= 0 && control < items.size() && items[control].enabled ? Qt::PointingHandCursor
                                                                                      : Qt::ArrowCursor);
            // The painted buttons name themselves the way a toolkit button would.
            setToolTip(caption >= 0 ? o->captionButtonLabel(caption)
                           : control >= 0 && control < items.size() ? items[control].label
                                                                    : QString());
            update();
        }
    }

    int hoveredCaption = -1;
    int hoveredControl = -1;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override { pressAt(e->position(), e->button()); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (dragFrom && (e->buttons() & Qt::LeftButton)
            && (e->position() - *dragFrom).manhattanLength() >= QApplication::startDragDistance()) {
            dragFrom.reset();
            if (o->windowControls)
                o->windowControls->startDragMove();
            return;
        }
        hoverAt(e->position());
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        dragFrom.reset();
        const Hit hit = hitAt(e->position());
        if (pressed.part == Part::caption && hit.part == Part::caption && hit.index == pressed.index && o->windowControls) {
            switch (hit.index) {
            case 0: o->windowControls->minimize(); break;
            case 1: o->toggleMaximize(); break;
            default: o->windowControls->requestClose(); break;
            }
        }
        pressed = {};
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && hitAt(e->position()).part == Part::drag)
            o->toggleMaximize();
    }
    void leaveEvent(QEvent*) override { hoverAt(std::nullopt); }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (o->handleKey(e))
            e->accept();
        else
            e->ignore();
    }
    void keyReleaseEvent(QKeyEvent* e) override { e->ignore(); }

private:
    void paintCaption(QPainter& p, int index);
    void paintLayoutControl(QPainter& p, const QRectF& r, const LayoutItem& item, bool hovered);

    AppWindowMenuBar* o;
    Hit pressed;
    std::optional<QPointF> dragFrom;
};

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
        p.fillPath(clip.intersected(sidePath), f);
    }
    p.setPen(QPen(c, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outline, radius, radius);
    p.drawLine(QPointF(divider, outline.top()), QPointF(divider, outline.bottom()));
}

// Catches taps below the bar and draws the open panels.
class AppWindowMenuBar::PopupLayer : public QWidget {
public:
    explicit PopupLayer(AppWindowMenuBar* owner) : QWidget(owner), o(owner)
    {
        setMouseTracking(true);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

    std::optional<std::pair<int, int>> rowAt(QPointF pos) const
    {
        const auto ps = o->panels();
        for (int level = int(ps.size()) - 1; level >= 0; --level) {
            if (!ps[level].rect.contains(pos))
                continue;
            for (int row = 0; row < int(ps[level].rows.size()); ++row)
                if (o->rowRect(level, row).contains(pos))
                    return std::pair{level, row};
            return std::pair{level, -1};
        }
        return std::nullopt;
    }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override
    {
        if (const auto hit = rowAt(e->position())) {
            if (hit->second >= 0 && e->button() == Qt::LeftButton)
                o->rowPressed(hit->first, hit->second);
            return;
        }
        if (e->position().y() < o->barHeight()) {
            o->strip->pressAt(e->position(), e->button());
            return;
        }
        o->closeAll();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        const auto hit = rowAt(e->position());
        const std::pair<int, int> now = hit && hit->second >= 0 ? *hit : std::pair{-1, -1};
        if (now != hovered) {
            if (hovered.second >= 0)
                o->rowLeft(hovered.second);
            hovered = now;
            if (now.second >= 0)
                o->rowEntered(now.first, now.second);
        }
        if (!hit && e->position().y() < o->barHeight())
            o->strip->hoverAt(e->position());
        else
            o->strip->hoverAt(std::nullopt);
    }
    void leaveEvent(QEvent*) override
    {
        if (hovered.second >= 0)
            o->rowLeft(hovered.second);
        hovered = {-1, -1};
    }
    void wheelEvent(QWheelEvent* e) override
    {
        const auto hit = rowAt(e->position());
        if (!hit)
            return;
        const auto ps = o->panels();
        const Panel& panel = ps[hit->first];
        const qreal extent = std::max<qreal>(0, panel.contentHeight - panel.rect.height());
        const qreal before = o->panelScroll.value(hit->first);
        const qreal after = std::clamp(before - e->angleDelta().y() / 120.0 * kRowHeight * 2, 0.0, extent);
        if (after == before)
            return;
        o->panelScroll[hit->first] = after;
        o->onPanelScrolled(hit->first);
        o->relayout();
    }

public:
    std::pair<int, int> hovered{-1, -1};

private:
    AppWindowMenuBar* o;
};

void AppWindowMenuBar::PopupLayer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto ps = o->panels();
    const int deepest = int(ps.size()) - 1;
    const bool underline = o->s.altHeld || o->s.mnemonicsActive;
    for (int level = 0; level <= deepest; ++level) {
        const Panel& panel = ps[level];
        drawPanelBox(p, panel.rect, 6);
        p.save();
        p.setClipRect(panel.rect.adjusted(1, 1, -1, -1));
        for (int row = 0; row < int(panel.rows.size()); ++row) {
            const MenuNode& node = *panel.rows[row];
            const QRectF r = o->rowRect(level, row);
            if (node.isSeparator()) {
                p.fillRect(QRectF(r.left() + 4, r.top() + 4, r.width() - 8, 1), color(hairline));
                continue;
            }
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
            const QRectF labelBox(inner.left() + 18, inner.top(), std::max<qreal>(0, right - inner.left() - 18),
                                  inner.height());
            drawMnemonicText(p, labelBox, rowLabel(node), rowMnemonicIndex(node), underline, o->barFont, text);
        }
        p.restore();
    }
}

// The bar's own context menu with its two switches.
class AppWindowMenuBar::ContextLayer : public QWidget {
public:
    explicit ContextLayer(AppWindowMenuBar* owner) : QWidget(owner), o(owner)
    {
        setMouseTracking(true);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

    int rowAt(QPointF pos) const
    {
        const QRectF box = o->contextMenuRect();
        for (int i = 0; i < entries.size(); ++i)
            if (QRectF(box.left() + 4, box.top() + 5 + i * kRowHeight, box.width() - 8, kRowHeight).contains(pos))
                return i;
        return -1;
    }

    QList<AppTitleBarMenuEntry> entries;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = o->contextMenuRect();
        drawPanelBox(p, box, 6);
        for (int i = 0; i < entries.size(); ++i) {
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
    void mousePressEvent(QMouseEvent* e) override
    {
        pressedRow = rowAt(e->position());
        if (pressedRow < 0 && !o->contextMenuRect().contains(e->position()))
            o->closeContextMenu();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        const int row = rowAt(e->position());
        if (row >= 0 && row == pressedRow) {
            const auto action = entries[row].onTap;
            if (action)
                action();
        }
        pressedRow = -1;
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        const int row = rowAt(e->position());
        if (row != hovered) {
            hovered = row;
            update();
        }
    }

private:
    AppWindowMenuBar* o;
    int hovered = -1;
    int pressedRow = -1;
};

AppWindowMenuBar::AppWindowMenuBar(StateContainer& c, AppWindowControls* w, AppMenuCallbacks cb, QWidget* content,
                                   QWidget* parent)
    : QWidget(parent), container(c), windowControls(w), callbacks(std::move(cb)), child(content)
{
    setLayoutDirection(Qt::LeftToRight);
    barFont = pixelFont(12);
    shortcutFont = pixelFont(11);
    strip = new Strip(this);
    if (child)
        child->setParent(this);
    popup = new PopupLayer(this);
    contextLayer = new ContextLayer(this);
    hoverTimer.setSingleShot(true);
    hoverTimer.setInterval(kSubmenuHoverMs);
    connect(&hoverTimer, &QTimer::timeout, this, [this] {
        const auto [level, row] = hoverTarget;
        if (s.hoveredRow == row && level >= 0)
            openSubmenuAt(level, row);
    });
    const auto redraw = [this] { relayout(); };
    watches << connect(&container.read(appMenuBarModeProvider), &NotifierBase::changed, this, redraw);
    watches << connect(&container.read(appTitleBarSettingsProvider), &NotifierBase::changed, this, redraw);
    watches << connect(&container.read(appContextKeysProvider), &NotifierBase::changed, this, redraw);
    watches << connect(&I18n::revision(), &I18nRevision::changed, this, redraw);
    if (windowControls) {
        connect(windowControls, &AppWindowControls::focusLost, this, [this] {
            if (s.openIndex || s.revealed || strip->hasFocus())
                closeAll(true);
            if (s.contextMenuPosition)
                closeContextMenu();
            s.altDown = s.altHeld = s.altCombined = false;
            relayout();
        });
        connect(windowControls, &AppWindowControls::enteredFullScreen, this, [this] {
            if (s.fullScreen)
                return;
            closeAll(true);
            s.fullScreen = true;
            s.revealed = false;
            relayout();
        });
        connect(windowControls, &AppWindowControls::leftFullScreen, this, [this] {
            if (!s.fullScreen)
                return;
            s.fullScreen = false;
            relayout();
        });
        connect(windowControls, &AppWindowControls::maximized, this, [this] {
            s.maximized = true;
            relayout();
        });
        connect(windowControls, &AppWindowControls::restored, this, [this] {
            s.maximized = false;
            relayout();
        });
        s.fullScreen = windowControls->isFullScreen();
    }
    qApp->installEventFilter(this);
    installAccessibility();
    refreshMaximized();
    relayout();
}

void AppWindowMenuBar::installAccessibility()
{
    QPointer<AppWindowMenuBar> self(this);
    const auto button = [](QString name, QRectF rect) {
        PaintedAccessibleItem item;
        item.name = std::move(name);
        item.rect = rect;
        return item;
    };
    setPaintedAccessibleItems(strip, [self, button] {
        QList<PaintedAccessibleItem> out;
        if (!self)
            return out;
        if (self->labelsShown()) {
            for (int i = 0; i < self->fittedCount(); ++i) {
                const auto* sub = self->topNodes[i].submenu();
                auto item = button(sub ? sub->label : QString(), self->topLabelRect(i));
                item.state.expandable = true;
                item.state.expanded = self->s.openIndex == i;
                out << item;
            }
            if (!self->s.overflowNodes.empty()) {
                auto item = button(kOverflowText, self->overflowButtonRect());
                item.state.expandable = true;
                item.state.expanded = self->s.openIndex == kOverflowIndex;
                out << item;
            }
        }
        const auto items = self->layoutItems();
        const auto rects = self->layoutControlRects();
        for (int i = 0; i < rects.size() && i < items.size(); ++i) {
            auto item = button(items[i].label, rects[i]);
            item.state.disabled = !items[i].enabled;
            item.state.checkable = true;
            item.state.checked = items[i].active;
            out << item;
        }
        if (self->captionButtonsShown())
            for (int i = 0; i < 3; ++i)
                out << button(self->captionButtonLabel(i), self->captionButtonRect(i));
        return out;
    });
    setPaintedAccessibleItems(popup, [self, button] {
        QList<PaintedAccessibleItem> out;
        if (!self)
            return out;
        const auto ps = self->panels();
        for (int level = 0; level < int(ps.size()); ++level)
            for (int row = 0; row < int(ps[level].rows.size()); ++row) {
                const MenuNode& node = *ps[level].rows[row];
                auto item = button(rowLabel(node), self->rowRect(level, row));
                if (node.isSeparator()) {
                    item.role = QAccessible::Separator;
                } else if (const auto* c = node.command()) {
                    item.state.disabled = !rowEnabled(node);
                    item.state.checkable = c->checked.has_value();
                    item.state.checked = c->checked.value_or(false);
                } else if (node.submenu()) {
                    item.state.expandable = true;
                    item.state.expanded = level < self->s.submenuPath.size() && self->s.submenuPath[level] == row;
                }
                out << item;
            }
        return out;
    });
    setPaintedAccessibleItems(contextLayer, [self, button] {
        QList<PaintedAccessibleItem> out;
        if (!self || !self->s.contextMenuPosition)
            return out;
        const QRectF box = self->contextMenuRect();
        const auto& entries = self->contextLayer->entries;
        for (int i = 0; i < entries.size(); ++i) {
            auto item = button(entries[i].label, QRectF(box.left() + 4, box.top() + 5 + i * kRowHeight, box.width() - 8, kRowHeight));
            item.state.checkable = true;
            item.state.checked = entries[i].checked;
            out << item;
        }
        return out;
    });
}

AppWindowMenuBar::~AppWindowMenuBar()
{
    hoverTimer.stop();
    qApp->removeEventFilter(this);
    for (const auto& w : watches)
        disconnect(w);
}

QWidget* AppWindowMenuBar::barFocus() const
{
    return strip;
}

void AppWindowMenuBar::setNodes(MenuNodes nodes)
{
    if (s.openIndex && nodes != topNodes) {
        topNodes = std::move(nodes);
        closeAll(true);
    } else {
        topNodes = std::move(nodes);
    }
    relayout();
}

// ----- layout -------------------------------------------------------------------------------

qreal AppWindowMenuBar::topItemWidth(const MenuNode& node) const
{
    const auto* sub = node.submenu();
    return measure(sub ? sub->label : QString(), barFont) + kLabelPadding;
}

AppWindowMenuBar::TopLayout AppWindowMenuBar::layoutTopItems(const MenuNodes& nodes, qreal width) const
{
    TopLayout out;
    const qreal budget = std::max<qreal>(0, width - kLabelGap - 8);
    QList<qreal> widths;
    qreal total = 0;
    for (const auto& n : nodes) {
        widths << topItemWidth(n);
        total += widths.back();
    }
    if (total <= budget) {
        out.count = int(nodes.size());
    } else {
        qreal running = 0;
        while (out.count < int(nodes.size()) && running + widths[out.count] + kOverflowWidth <= budget)
            running += widths[out.count++];
        for (int i = out.count; i < int(nodes.size()); ++i)
            if (nodes[i].submenu())
                out.overflow.push_back(nodes[i]);
    }
    qreal x = kLabelGap;
    for (int i = 0; i < out.count; ++i) {
        out.xs << x;
        x += widths[i];
    }
    out.overflowX = x;
    return out;
}

qreal AppWindowMenuBar::topAnchor(int index) const
{
    if (index >= 0 && index < top.count)
        return top.xs[index];
    return top.overflowX;
}

std::vector<const MenuNode*> AppWindowMenuBar::visibleNodes(const std::vector<MenuNode>& nodes) const
{
    std::vector<const MenuNode*> out;
    for (const auto& n : nodes)
        if (const auto* c = n.command(); !c || !c->hidden)
            out.push_back(&n);
    return out;
}

std::vector<const MenuNode*> AppWindowMenuBar::rootLevel() const
{
    if (!s.openIndex)
        return {};
    if (*s.openIndex == kOverflowIndex)
        return visibleNodes(s.overflowNodes);
    if (*s.openIndex < 0 || *s.openIndex >= int(topNodes.size()))
        return {};
    if (const auto* sub = topNodes[*s.openIndex].submenu())
        return visibleNodes(sub->children);
    return {};
}

bool AppWindowMenuBar::isSelectable(const MenuNode& node)
{
    if (node.isSeparator())
        return false;
    if (const auto* c = node.command())
        return c->enabled && !c->hidden;
    return true;
}

bool AppWindowMenuBar::rowEnabled(const MenuNode& node)
{
    if (const auto* c = node.command())
        return c->enabled && !c->hidden;
    return true;
}

std::optional<int> AppWindowMenuBar::firstSelectableIndex(const std::vector<const MenuNode*>& rows)
{
    for (int i = 0; i < int(rows.size()); ++i)
        if (isSelectable(*rows[i]))
            return i;
    return std::nullopt;
}

qreal AppWindowMenuBar::itemOffset(const std::vector<const MenuNode*>& rows, int index)
{
    qreal y = 0;
    for (int i = 0; i < index && i < int(rows.size()); ++i)
        y += rows[i]->isSeparator() ? kSeparatorHeight : kRowHeight;
    return y;
}

qreal AppWindowMenuBar::rowWidth(const MenuNode& node) const
{
    qreal w = measure(rowLabel(node), barFont) + 44;
    const QString shortcut = shortcutText(node);
    if (!shortcut.isEmpty())
        w += measure(shortcut, shortcutFont) + 24;
    if (node.submenu())
        w += 14;
    return w;
}

std::vector<AppWindowMenuBar::Panel> AppWindowMenuBar::panels() const
{
    std::vector<Panel> out;
    std::vector<const MenuNode*> rows = rootLevel();
    if (rows.empty())
        return out;
    const qreal W = width();
    const qreal H = height();
    const qreal maxWidth = std::max<qreal>(kMinPanelWidth, W - 8);
    const qreal maxHeight = std::max<qreal>(48, H - kBarHeight - 8);
    for (int level = 0;; ++level) {
        qreal widest = kMinPanelWidth;
        qreal content = 2 * kPanelPadding + 2;
        for (const auto* r : rows) {
            if (r->isSeparator()) {
                content += kSeparatorHeight;
                continue;
            }
            widest = std::max(widest, rowWidth(*r));
            content += kRowHeight;
        }
        const qreal pw = std::min(std::clamp(widest, kMinPanelWidth, kMaxPanelWidth), maxWidth);
        const qreal ph = std::min(content, maxHeight);
        qreal left = 0;
        qreal topY = 0;
        if (level == 0) {
            left = s.anchorX;
            topY = kBarHeight;
        } else {
            const Panel& parent = out.back();
            left = parent.rect.right();
            if (left + pw > W - kEdge && parent.rect.left() - pw >= kEdge)
                left = parent.rect.left() - pw;
            topY = parent.rect.top() + 1 + kPanelPadding + itemOffset(parent.rows, s.submenuPath[level - 1])
                - panelScroll.value(level - 1);
        }
        left = W - pw - kEdge >= kEdge ? std::clamp(left, kEdge, W - pw - kEdge) : kEdge;
        topY = H - ph - kEdge >= kEdge ? std::clamp(topY, kEdge, H - ph - kEdge) : kEdge;
        out.push_back({QRectF(left, topY, pw, ph), rows, content});
        if (level >= s.submenuPath.size())
            break;
        const int at = s.submenuPath[level];
        if (at < 0 || at >= int(rows.size()) || !rows[at]->submenu())
            break;
        rows = visibleNodes(rows[at]->submenu()->children);
    }
    return out;
}

std::vector<const MenuNode*> AppWindowMenuBar::currentLevelNodes() const
{
    const auto ps = panels();
    return ps.empty() ? std::vector<const MenuNode*>{} : ps.back().rows;
}

int AppWindowMenuBar::fittedCount() const
{
    return top.count;
}

QRectF AppWindowMenuBar::topLabelRect(int index) const
{
    if (index < 0 || index >= top.count)
        return {};
    return QRectF(top.xs[index], 0, topItemWidth(topNodes[index]), kBarHeight);
}

QRectF AppWindowMenuBar::overflowButtonRect() const
{
    return QRectF(top.overflowX, 0, kOverflowWidth, kBarHeight);
}

int AppWindowMenuBar::openLevelCount() const
{
    return int(panels().size());
}

QRectF AppWindowMenuBar::panelRect(int level) const
{
    const auto ps = panels();
    return level >= 0 && level < int(ps.size()) ? ps[level].rect : QRectF();
}

QRectF AppWindowMenuBar::rowRect(int level, int row) const
{
    const auto ps = panels();
    if (level < 0 || level >= int(ps.size()) || row < 0 || row >= int(ps[level].rows.size()))
        return {};
    const Panel& p = ps[level];
    const qreal y = p.rect.top() + 1 + kPanelPadding + itemOffset(p.rows, row) - panelScroll.value(level);
    return QRectF(p.rect.left() + 4, y, p.rect.width() - 8, p.rows[row]->isSeparator() ? kSeparatorHeight : kRowHeight);
}

bool AppWindowMenuBar::barVisible() const
{
    return container.read(appMenuBarModeProvider).value() == AppMenuBarMode::visible || s.revealed
        || s.openIndex.has_value();
}

bool AppWindowMenuBar::labelsShown() const
{
    if (!barVisible())
        return false;
    return !s.fullScreen || s.revealed || s.openIndex.has_value();
}

bool AppWindowMenuBar::captionButtonsShown() const
{
    return !s.fullScreen;
}

bool AppWindowMenuBar::showLayoutControls() const
{
    return container.read(appTitleBarSettingsProvider).value().showLayoutControls && !s.fullScreen;
}

int AppWindowMenuBar::barHeight() const
{
    return labelsShown() || captionButtonsShown() ? kBarHeight : 0;
}

QRectF AppWindowMenuBar::captionButtonRect(int index) const
{
    if (!captionButtonsShown() || index < 0 || index > 2)
        return {};
    return QRectF(width() - kCaptionButtonsWidth + index * kCaptionButtonWidth, 0, kCaptionButtonWidth, kBarHeight);
}

QString AppWindowMenuBar::captionButtonLabel(int index) const
{
    switch (index) {
    case 0: return I(QStringLiteral("Minimize"));
    case 1: return s.maximized ? I(QStringLiteral("Restore")) : I(QStringLiteral("Maximize"));
    default: return I(QStringLiteral("Close"));
    }
}

QList<AppWindowMenuBar::LayoutItem> AppWindowMenuBar::layoutItems() const
{
    const AppContextKeys& keys = container.read(appContextKeysProvider).value();
    const auto enabled = [&keys](const char* id) {
        const AppCommand* c = AppCommandRegistry::instance().maybeFind(QString::fromLatin1(id));
        return c && c->isEnabled(keys);
    };
    return {{true, I(QStringLiteral("Explorer")), QStringLiteral("app.toggleExplorer"), keys.explorerVisible,
             enabled("app.toggleExplorer")},
            {false, I(QStringLiteral("Chat")), QStringLiteral("app.toggleChat"), keys.chatVisible,
             enabled("app.toggleChat")}};
}

QList<QRectF> AppWindowMenuBar::layoutControlRects() const
{
    if (!showLayoutControls() || !container.read(appContextKeysProvider).value().codingWorkspaceOpen
        || barHeight() == 0)
        return {};
    const qreal right = (captionButtonsShown() ? width() - kCaptionButtonsWidth : width()) - 4;
    const qreal y = (kBarHeight - kLayoutButtonHeight) / 2;
    return {QRectF(right - 2 * kLayoutButtonWidth, y, kLayoutButtonWidth, kLayoutButtonHeight),
            QRectF(right - kLayoutButtonWidth, y, kLayoutButtonWidth, kLayoutButtonHeight)};
}

QRectF AppWindowMenuBar::dragAreaRect() const
{
    if (barHeight() == 0)
        return {};
    qreal left = 0;
    if (labelsShown())
        left = s.overflowNodes.empty() ? (top.count ? top.xs.back() + topItemWidth(topNodes[top.count - 1]) : kLabelGap)
                                       : top.overflowX + kOverflowWidth;
    const auto controls = layoutControlRects();
    const qreal right = !controls.isEmpty() ? controls.front().left()
        : captionButtonsShown()             ? width() - kCaptionButtonsWidth
                                            : width();
    return QRectF(left, 0, std::max<qreal>(0, right - left), kBarHeight);
}

QRectF AppWindowMenuBar::contextMenuRect() const
{
    if (!s.contextMenuPosition)
        return {};
    const qreal h = kRowHeight * contextLayer->entries.size() + 10;
    const qreal W = width();
    const qreal H = height();
    const qreal x = W - kContextMenuWidth - kEdge >= kEdge
        ? std::clamp<qreal>(s.contextMenuPosition->x(), kEdge, W - kContextMenuWidth - kEdge)
        : kEdge;
    const qreal y = H - h - kEdge >= kEdge ? std::clamp<qreal>(s.contextMenuPosition->y(), kEdge, H - h - kEdge) : kEdge;
    return QRectF(x, y, kContextMenuWidth, h);
}

void AppWindowMenuBar::relayout()
{
    s.barWidth = width();
    top = layoutTopItems(topNodes, s.barWidth - kCaptionButtonsWidth);
    s.overflowNodes = top.overflow;
    if (s.openIndex) {
        s.anchorX = topAnchor(*s.openIndex);
        if (*s.openIndex == kOverflowIndex && s.overflowNodes.empty())
            QTimer::singleShot(0, this, [this] {
                if (s.openIndex == kOverflowIndex && s.overflowNodes.empty())
                    closeAll();
            });
    }
    const int bh = barHeight();
    strip->setGeometry(0, 0, width(), bh);
    strip->setVisible(bh > 0);
    if (child)
        child->setGeometry(0, bh, width(), std::max(0, height() - bh));
    popup->setGeometry(rect());
    popup->setVisible(s.openIndex.has_value());
    if (s.openIndex)
        popup->raise();
    if (s.contextMenuPosition)
        contextLayer->entries = contextMenuEntries();
    contextLayer->setGeometry(rect());
    contextLayer->setVisible(s.contextMenuPosition.has_value());
    if (s.contextMenuPosition)
        contextLayer->raise();
    strip->update();
    popup->update();
    contextLayer->update();
}

void AppWindowMenuBar::resizeEvent(QResizeEvent*)
{
    relayout();
}

// ----- opening, closing, running ------------------------------------------------------------

void AppWindowMenuBar::takeBarFocus()
{
    if (!focusToRestore) {
        QWidget* current = QApplication::focusWidget();
        if (current != strip)
            focusToRestore = current;
    }
    strip->setFocus(Qt::OtherFocusReason);
}

void AppWindowMenuBar::openMenu(int index, qreal x, bool toggle, bool keyboard)
{
    if (toggle && s.openIndex == index) {
        closeAll();
        return;
    }
    if (index != kOverflowIndex && index >= 0 && index < int(topNodes.size()) && !topNodes[index].submenu()) {
        runNode(topNodes[index]);
        return;
    }
    std::vector<const MenuNode*> rows;
    if (index == kOverflowIndex)
        rows = visibleNodes(s.overflowNodes);
    else if (index >= 0 && index < int(topNodes.size()))
        rows = visibleNodes(topNodes[index].submenu()->children);
    if (rows.empty())
        return;
    takeBarFocus();
    s.anchorX = x;
    s.openIndex = index;
    s.submenuPath.clear();
    s.hoveredRow.reset();
    s.keyboardSelection = keyboard;
    s.selectedIndex = keyboard ? firstSelectableIndex(rows) : std::nullopt;
    if (container.read(appMenuBarModeProvider).value() != AppMenuBarMode::visible)
        s.revealed = true;
    popup->hovered = {-1, -1};
    notifyMenuOpened();
    resetPanelScroll();
    relayout();
}

void AppWindowMenuBar::closeAll(bool restoreFocus)
{
    hoverTimer.stop();
    const bool wasOpen = s.openIndex.has_value();
    s.openIndex.reset();
    s.submenuPath.clear();
    s.selectedIndex.reset();
    s.hoveredRow.reset();
    s.revealed = false;
    s.mnemonicsActive = false;
    if (wasOpen)
        notifyMenuClosed();
    if (restoreFocus) {
        if (container.read(appMenuBarModeProvider).value() != AppMenuBarMode::visible)
            strip->clearFocus();
        QPointer<QWidget> target = focusToRestore;
        focusToRestore = nullptr;
        if (target && target->isVisible())
            target->setFocus(Qt::OtherFocusReason);
    }
    relayout();
}

void AppWindowMenuBar::runNode(const MenuNode& node)
{
    const auto* c = node.command();
    if (!c || !c->enabled || c->hidden)
        return;
    runAction([run = callbacks.runCommand, id = c->commandId, args = c->args] {
        if (run)
            run(id, args);
    });
}

void AppWindowMenuBar::runAction(std::function<void()> action)
{
    const bool restore = focusToRestore || strip->hasFocus();
    if (s.openIndex || restore)
        closeAll(restore);
    if (restore)
        // Once the focus is back where it was, so edit commands reach that control.
        QTimer::singleShot(0, this, std::move(action));
    else
        action();
}

void AppWindowMenuBar::resetPanelScroll()
{
    QTimer::singleShot(0, this, [this] {
        bool moved = false;
        for (int level = 0; level <= s.submenuPath.size(); ++level)
            if (panelScroll.value(level) != 0) {
                panelScroll[level] = 0;
                moved = true;
            }
        if (moved)
            relayout();
    });
}

void AppWindowMenuBar::onPanelScrolled(int level)
{
    if (level < s.submenuPath.size())
        s.submenuPath = s.submenuPath.mid(0, level);
}

void AppWindowMenuBar::notifyMenuOpened()
{
    if (s.openNotified)
        return;
    s.openNotified = true;
    if (callbacks.onMenuOpened)
        callbacks.onMenuOpened();
}

void AppWindowMenuBar::notifyMenuClosed()
{
    if (!s.openNotified)
        return;
    s.openNotified = false;
    if (callbacks.onMenuClosed)
        callbacks.onMenuClosed();
}

// ----- pointer ------------------------------------------------------------------------------

void AppWindowMenuBar::topHovered(std::optional<int> index)
{
    if (index == s.hoveredTop)
        return;
    s.hoveredTop = index;
    if (index && s.openIndex && *s.openIndex != *index)
        openMenu(*index, topAnchor(*index), false);
    strip->update();
}

void AppWindowMenuBar::rowEntered(int level, int row)
{
    const auto ps = panels();
    if (level >= int(ps.size()) || row >= int(ps[level].rows.size()))
        return;
    const MenuNode& node = *ps[level].rows[row];
    hoverTimer.stop();
    if (!rowEnabled(node))
        return;
    s.hoveredRow = row;
    if (level == int(ps.size()) - 1 && isSelectable(node))
        s.selectedIndex = row;
    if (node.submenu()) {
        hoverTarget = {level, row};
        hoverTimer.start();
    } else if (level < s.submenuPath.size()) {
        s.submenuPath = s.submenuPath.mid(0, level);
    }
    relayout();
}

void AppWindowMenuBar::rowLeft(int row)
{
    hoverTimer.stop();
    if (s.hoveredRow == row)
        s.hoveredRow.reset();
    relayout();
}

void AppWindowMenuBar::openSubmenuAt(int level, int row)
{
    const auto ps = panels();
    if (level >= int(ps.size()) || row >= int(ps[level].rows.size()) || !ps[level].rows[row]->submenu())
        return;
    s.submenuPath = s.submenuPath.mid(0, level);
    s.submenuPath << row;
    s.selectedIndex = firstSelectableIndex(visibleNodes(ps[level].rows[row]->submenu()->children));
    relayout();
}

void AppWindowMenuBar::rowPressed(int level, int row)
{
    const auto ps = panels();
    if (level >= int(ps.size()) || row >= int(ps[level].rows.size()))
        return;
    const MenuNode& node = *ps[level].rows[row];
    if (!rowEnabled(node))
        return;
    hoverTimer.stop();
    if (node.submenu())
        openSubmenuAt(level, row);
    else
        runNode(node);
}

// ----- title bar chrome ---------------------------------------------------------------------

void AppWindowMenuBar::toggleMaximize()
{
    if (!windowControls)
        return;
    if (windowControls->isMaximized())
        windowControls->restore();
    else
        windowControls->maximize();
}

void AppWindowMenuBar::refreshMaximized()
{
    if (windowControls && windowControls->isMaximized() != s.maximized)
        s.maximized = windowControls->isMaximized();
}

QList<AppTitleBarMenuEntry> AppWindowMenuBar::contextMenuEntries()
{
    QPointer<AppWindowMenuBar> self(this);
    return {
        {I(QStringLiteral("Menu Bar")), barVisible(),
         [self] {
             if (!self)
                 return;
             self->closeContextMenu();
             spawnDetached(self->container.read(appMenuBarModeProvider).toggle(), "menu bar mode");
         }},
        {I(QStringLiteral("Layout Controls")), container.read(appTitleBarSettingsProvider).value().showLayoutControls,
         [self] {
             if (!self)
                 return;
             self->closeContextMenu();
             spawnDetached(self->container.read(appTitleBarSettingsProvider).toggleLayoutControls(),
                           "title bar layout controls");
         }},
    };
}

void AppWindowMenuBar::openTitleBarContextMenu(QPoint position)
{
    closeAll(true);
    takeBarFocus();
    s.contextMenuPosition = position;
    relayout();
}

void AppWindowMenuBar::closeContextMenu()
{
    s.contextMenuPosition.reset();
    relayout();
}

// ----- keyboard -----------------------------------------------------------------------------

bool AppWindowMenuBar::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    // Key events reach the window before any control; that is where mnemonics are matched.
    QWidget* top = this->window();
    if (!top || watched != top->windowHandle() || !isVisible())
        return false;
    return handleGlobalKey(static_cast<QKeyEvent*>(event));
}

bool AppWindowMenuBar::handleGlobalKey(QKeyEvent* e)
{
    if (e->isAutoRepeat())
        return false;
    const Qt::KeyboardModifiers others = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::MetaModifier);
    if (e->type() == QEvent::KeyPress) {
        if (e->key() == Qt::Key_Alt) {
            s.altDown = true;
            if (!s.altHeld) {
                s.altHeld = true;
                relayout();
            }
            s.altCombined = others != Qt::NoModifier;
            return false;
        }
        if (s.altDown)
            s.altCombined = true;
        return tryMnemonic(e);
    }
    if (e->key() != Qt::Key_Alt)
        return false;
    const bool tapped = s.altDown && !s.altCombined && others == Qt::NoModifier;
    s.altDown = false;
    s.altCombined = false;
    s.altHeld = false;
    if (tapped)
        onAltTapped();
    relayout();
    return false;
}

void AppWindowMenuBar::onAltTapped()
{
    if (!s.openIndex && !strip->hasFocus()) {
        s.revealed = true;
        s.mnemonicsActive = true;
        takeBarFocus();
        openFirstEnabledMenu();
        relayout();
        return;
    }
    closeAll(true);
}

bool AppWindowMenuBar::tryMnemonic(QKeyEvent* e)
{
    if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    QString letter = e->text().size() == 1 ? e->text().toLower() : QKeySequence(e->key()).toString().toLower();
    if (letter.size() != 1 || letter.at(0).isSpace())
        return false;
    if ((e->modifiers() & Qt::AltModifier) || s.altDown)
        return openTopMenuByMnemonic(letter);
    if (s.openIndex && s.mnemonicsActive)
        return activateMnemonicInLevel(letter);
    return false;
}

bool AppWindowMenuBar::openTopMenuByMnemonic(const QString& letter)
{
    for (int i = 0; i < top.count; ++i)
        if (const auto* sub = topNodes[i].submenu(); sub && sub->mnemonic == letter) {
            s.mnemonicsActive = true;
            openMenu(i, topAnchor(i), false, true);
            relayout();
            return true;
        }
    for (int j = 0; j < int(s.overflowNodes.size()); ++j)
        if (const auto* sub = s.overflowNodes[j].submenu(); sub && sub->mnemonic == letter) {
            s.mnemonicsActive = true;
            openMenu(kOverflowIndex, top.overflowX, false, true);
            // The overflow level lists only the visible nodes; find the submenu's row there.
            const auto rows = visibleNodes(s.overflowNodes);
            for (int r = 0; r < int(rows.size()); ++r)
                if (rows[r] == &s.overflowNodes[j]) {
                    s.submenuPath = {r};
                    s.selectedIndex = firstSelectableIndex(visibleNodes(sub->children));
                }
            relayout();
            return true;
        }
    return false;
}

bool AppWindowMenuBar::activateMnemonicInLevel(const QString& letter)
{
    const auto rows = currentLevelNodes();
    for (int i = 0; i < int(rows.size()); ++i) {
        const MenuNode& node = *rows[i];
        if ((!node.submenu() && !node.command()) || rowMnemonic(node) != letter)
            continue;
        if (const auto* sub = node.submenu()) {
            s.submenuPath << i;
            s.selectedIndex = firstSelectableIndex(visibleNodes(sub->children));
            relayout();
        } else {
            runNode(node);
        }
        return true;
    }
    return false;
}

const MenuNode* AppWindowMenuBar::selectedNode() const
{
    const auto rows = currentLevelNodes();
    if (!s.selectedIndex || *s.selectedIndex < 0 || *s.selectedIndex >= int(rows.size()))
        return nullptr;
    return rows[*s.selectedIndex];
}

void AppWindowMenuBar::moveSelection(int delta)
{
    const auto rows = currentLevelNodes();
    if (!s.openIndex || rows.empty())
        return;
    const int n = int(rows.size());
    const int start = s.selectedIndex ? *s.selectedIndex : (delta > 0 ? -1 : 0);
    int candidate = ((start + delta) % n + n) % n;
    for (int step = 0; step < n; ++step, candidate = ((candidate + delta) % n + n) % n) {
        if (!isSelectable(*rows[candidate]))
            continue;
        s.keyboardSelection = true;
        s.selectedIndex = candidate;
        s.hoveredRow.reset();
        scheduleRevealSelection();
        relayout();
        return;
    }
}

void AppWindowMenuBar::selectEdge(bool last)
{
    const auto rows = currentLevelNodes();
    if (rows.empty())
        return;
    if (!last) {
        s.keyboardSelection = true;
        s.selectedIndex = firstSelectableIndex(rows);
    } else {
        for (int i = int(rows.size()) - 1; i >= 0; --i)
            if (isSelectable(*rows[i])) {
                s.keyboardSelection = true;
                s.selectedIndex = i;
                break;
            }
    }
    scheduleRevealSelection();
    relayout();
}

void AppWindowMenuBar::pushLevel()
{
    const MenuNode* node = selectedNode();
    const auto* sub = node ? node->submenu() : nullptr;
    if (!sub || sub->children.empty())
        return;
    s.keyboardSelection = true;
    s.submenuPath << *s.selectedIndex;
    s.selectedIndex = firstSelectableIndex(visibleNodes(sub->children));
    s.hoveredRow.reset();
    relayout();
}

void AppWindowMenuBar::popLevel()
{
    if (s.submenuPath.isEmpty())
        return;
    s.selectedIndex = s.submenuPath.takeLast();
    s.hoveredRow.reset();
    resetPanelScroll();
    relayout();
}

QList<int> AppWindowMenuBar::topMenuOrder() const
{
    QList<int> order;
    for (int i = 0; i < top.count; ++i)
        order << i;
    if (!s.overflowNodes.empty())
        order << kOverflowIndex;
    return order;
}

void AppWindowMenuBar::moveTopMenu(int delta)
{
    const QList<int> order = topMenuOrder();
    if (order.isEmpty())
        return;
    const int current = s.openIndex ? *s.openIndex : order.front();
    const qsizetype at = order.indexOf(current);
    const int n = int(order.size());
    const int entry = at < 0 ? order.front() : order[((int(at) + delta) % n + n) % n];
    openMenu(entry, topAnchor(entry), false, true);
}

void AppWindowMenuBar::openFirstEnabledMenu()
{
    for (int i = 0; i < int(topNodes.size()); ++i)
        if (const auto* sub = topNodes[i].submenu(); sub && !visibleNodes(sub->children).empty()) {
            openMenu(i, topAnchor(i), false, true);
            return;
        }
}

void AppWindowMenuBar::openLastEnabledMenu()
{
    for (int i = int(topNodes.size()) - 1; i >= 0; --i)
        if (const auto* sub = topNodes[i].submenu(); sub && !visibleNodes(sub->children).empty()) {
            openMenu(i, topAnchor(i), false, true);
            return;
        }
}

void AppWindowMenuBar::scheduleRevealSelection()
{
    QTimer::singleShot(0, this, [this] {
        const auto ps = panels();
        const int level = int(s.submenuPath.size());
        if (level >= int(ps.size()) || !s.selectedIndex || *s.selectedIndex >= int(ps[level].rows.size()))
            return;
        const Panel& panel = ps[level];
        const qreal topY = itemOffset(panel.rows, *s.selectedIndex) + 5;
        const qreal bottom = topY + (panel.rows[*s.selectedIndex]->isSeparator() ? kSeparatorHeight : kRowHeight);
        const qreal offset = panelScroll.value(level);
        const qreal viewport = panel.rect.height();
        qreal target = offset;
        if (topY < offset)
            target = topY;
        else if (bottom > offset + viewport)
            target = bottom - viewport;
        target = std::clamp<qreal>(target, 0, std::max<qreal>(0, panel.contentHeight - viewport));
        if (target != offset) {
            panelScroll[level] = target;
            relayout();
        }
    });
}

bool AppWindowMenuBar::handleKey(QKeyEvent* e)
{
    if (!s.openIndex && !strip->hasFocus())
        return AppKeyFallback::handle(*e);
    if (e->type() != QEvent::KeyPress)
        return false;
    const int key = e->key();
    if (key == Qt::Key_Escape) {
        if (s.contextMenuPosition)
            closeContextMenu();
        else if (!s.submenuPath.isEmpty())
            popLevel();
        else
            closeAll();
        return true;
    }
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    if (!s.openIndex) {
        if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Down || enter) {
            openFirstEnabledMenu();
            return true;
        }
        if (key == Qt::Key_Up) {
            openLastEnabledMenu();
            return true;
        }
        return AppKeyFallback::handle(*e);
    }
    const MenuNode* selected = selectedNode();
    switch (key) {
    case Qt::Key_Right:
        if (selected && selected->submenu())
            pushLevel();
        else
            moveTopMenu(+1);
        return true;
    case Qt::Key_Left:
        if (!s.submenuPath.isEmpty())
            popLevel();
        else
            moveTopMenu(-1);
        return true;
    case Qt::Key_Down: moveSelection(+1); return true;
    case Qt::Key_Up: moveSelection(-1); return true;
    case Qt::Key_Home: selectEdge(false); return true;
    case Qt::Key_End: selectEdge(true); return true;
    default: break;
    }
    if (enter) {
        if (selected && selected->submenu())
            pushLevel();
        else if (selected)
            runNode(*selected);
        return true;
    }
    return AppKeyFallback::handle(*e);
}

void AppWindowMenuBar::keyPressEvent(QKeyEvent* e)
{
    // The content's own scope saw this key already.
    e->ignore();
}

} // namespace tallisk
