/*
 * Input handling for three child widgets of the menu bar. They hold a plain pointer to the owning
 * bar and ask it for geometry when an event arrives, so hit tests follow the current layout, not a
 * cached copy. Strip resolves a point in the bar row to a part and acts on it. PopupLayer looks
 * for a panel row first and hands what falls within the bar's height to Strip's pressAt and
 * hoverAt. ContextLayer works on its own list of entries. Open menus and scroll offsets live in
 * the bar; the widgets keep press, drag and hover bookkeeping.
 */
#pragma once

// The painted parts of the menu bar (the bar row, the layer of open menus, the bar's context
// menu) and what their drawing shares with the bar's layout.

#include "app/menu/app_window_controls.h"
#include "app/menu/app_window_menu_bar.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>

#include <algorithm>

class QPainter;

namespace tallisk {

namespace app_menu_bar {

// The wheel step in PopupLayer and the row positions in ContextLayer::rowAt derive from this, and
// the tests click context menu rows at offsets worked out from 24.
inline constexpr qreal kRowHeight = 24;
inline constexpr qreal kSeparatorHeight = 9;
inline const QString kOverflowText = QStringLiteral("\u22EF");

qreal measure(const QString& text, const QFont& font);
QString shortcutText(const MenuNode& node);
QString rowLabel(const MenuNode& node);

} // namespace app_menu_bar

// Strip uses one index for both layoutItems() and layoutControlRects(), so the two lists must keep
// the same order.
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
        // A click must not pull the focus out of the content. setFocus() still works under this
        // policy, which is how the row can hold the focus while menus are open.
        setFocusPolicy(Qt::NoFocus);
        setMouseTracking(true);
        setObjectName(QStringLiteral("app-menu-bar"));
    }

    enum class Part { none, label, overflow, drag, layoutControl, caption };
    // The index counts within its part: a fitted label, a layout control or a caption button from
    // 0 to 2. Overflow carries kOverflowIndex; drag and none keep -1.
    struct Hit {
        Part part = Part::none;
        int index = -1;
    };

    // The first match wins. The drag area is tested last, so a button lying inside it still gets
    // its press.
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

    // PopupLayer calls this with its own local position, which relies on both widgets having the
    // same origin. Labels and layout controls act on the press; caption buttons are only
    // remembered here and act on release.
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
            // The items are fetched separately from the rectangles behind the hit, hence the
            // bounds check. A disabled control swallows the press.
            if (hit.index < items.size() && items[hit.index].enabled && o->callbacks.runCommand)
                o->callbacks.runCommand(items[hit.index].commandId, std::nullopt);
            break;
        }
        case Part::drag:
            // With a menu open the press just closes it; the window can be dragged from the next
            // press on.
            if (o->s.openIndex)
                o->closeAll();
            else
                dragFrom = pos;
            break;
        default: break;
        }
    }

    // An empty position means the pointer left the row and clears the hover. The bar hears
    // topHovered on every call, even with an unchanged index, while cursor, tooltip and repaint
    // wait for a different button.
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
        // Below the platform's drag distance the move still counts as hovering, so a slightly
        // shaky click does not move the window. The start point is dropped before the move begins,
        // so one press starts one move.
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
        // Press and release must hit the same caption button; sliding off it before letting go
        // cancels the action.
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
    // Set by a left press on the drag area while no menu is open.
    std::optional<QPointF> dragFrom;
};

// Catches taps below the bar and draws the open panels.
class AppWindowMenuBar::PopupLayer : public QWidget {
public:
    explicit PopupLayer(AppWindowMenuBar* owner) : QWidget(owner), o(owner)
    {
        setMouseTracking(true);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

    // Searches from the deepest level up, so a submenu wins where it overlaps its parent. A point
    // on a panel but between rows gives {level, -1}, which callers treat differently from no
    // panel: the first swallows a press, the second can close the menus.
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
        // This layer receives presses over the bar row too, so they are passed on; otherwise
        // another label could not be pressed while a menu is open.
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
            // The leave goes out before the entry. rowLeft carries no level, so on a move from {0,
            // 2} to {1, 2} a late leave would name the row just entered.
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
        // One usual wheel notch is 120 units, hence 48 px or two rows. With 300 px of content in a
        // 200 px panel the extent is 100, and notches downwards give 48, 96, 100. A panel that
        // fits has extent 0 and stays put.
        const qreal after = std::clamp(before - e->angleDelta().y() / 120.0 * app_menu_bar::kRowHeight * 2, 0.0, extent);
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
        // Rows sit 4 px in from the sides and start 5 px below the top: in a box at y 40, row 1
        // covers 69 to 93. The painted rows have to use the same numbers.
        for (int i = 0; i < entries.size(); ++i)
            if (QRectF(box.left() + 4, box.top() + 5 + i * app_menu_bar::kRowHeight, box.width() - 8, app_menu_bar::kRowHeight).contains(pos))
                return i;
        return -1;
    }

    QList<AppTitleBarMenuEntry> entries;

protected:
    void paintEvent(QPaintEvent*) override;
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
            // Copied out of the list, so the callable survives an action that replaces entries.
            // The widget itself must outlive the call, since pressedRow is written afterwards.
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

} // namespace tallisk
