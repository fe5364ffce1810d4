// The menu bar's keyboard: the Alt key, mnemonics and moving through the open menus.

#include "app/menu/app_window_menu_bar.h"

#include "app/menu/app_window_menu_bar_layers.h"
#include "keybindings/shortcut_scope.h"

#include <QtGui/QWindow>

#include <algorithm>

namespace tallisk {

using namespace app_menu_bar;

namespace {

// An empty result can't match, because tryMnemonic() passes on a letter of exactly one character.
QString rowMnemonic(const MenuNode& node)
{
    if (const auto* s = node.submenu())
        return s->mnemonic;
    if (const auto* c = node.command())
        return c->mnemonic;
    return {};
}

} // namespace

// ----- keyboard -----------------------------------------------------------------------------

bool AppWindowMenuBar::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    // Key events reach the window before any control; that is where mnemonics are matched.
    QWidget* top = this->window();
    // The filter acts on the native QWindow, not on a widget. windowHandle() is null until that
    // window exists, and then nothing matches.
    if (!top || watched != top->windowHandle() || !isVisible())
        return false;
    // Returning true stops the event here, so a letter used as a mnemonic isn't also typed into
    // the focused control.
    return handleGlobalKey(static_cast<QKeyEvent*>(event));
}

bool AppWindowMenuBar::handleGlobalKey(QKeyEvent* e)
{
    // Holding Alt can repeat its press; skipping repeats leaves the tap flags as the first press
    // set them and keeps a held letter from firing again.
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
    // Must be worked out before the flags below are cleared. Alt down then up gives true; Alt, F,
    // up gives false, because F set altCombined.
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
    // A tap toggles: with a menu open or the strip focused it closes everything instead of
    // opening.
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
    // AltGr arrives as Ctrl+Alt on Windows, so characters typed with it pass through to the
    // content.
    if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    // With modifiers held text() can be empty, so the key's own name is used: Key_F becomes "f".
    // F5 becomes "f5", whose two characters fail the next test.
    QString letter = e->text().size() == 1 ? e->text().toLower() : QKeySequence(e->key()).toString().toLower();
    if (letter.size() != 1 || letter.at(0).isSpace())
        return false;
    // Alt addresses the top-level menus even when a panel is open; a letter that matches none of
    // them isn't tried on the panel's rows.
    if ((e->modifiers() & Qt::AltModifier) || s.altDown)
        return openTopMenuByMnemonic(letter);
    if (s.openIndex && s.mnemonicsActive)
        return activateMnemonicInLevel(letter);
    return false;
}

bool AppWindowMenuBar::openTopMenuByMnemonic(const QString& letter)
{
    // Fitted labels are searched before the overflow, so with a duplicate letter the first label
    // wins. The comparison is case-sensitive and letter is lower case.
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
            // Row numbers differ from overflowNodes indexes once a node is hidden: with the first
            // of three hidden, index 1 is row 0. Rows are matched by address, and a hidden submenu
            // matches none, so the path is then left alone.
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
    // With nothing selected, Down starts at -1 and lands on row 0, while Up starts at 0 and wraps
    // to the last row.
    const int start = s.selectedIndex ? *s.selectedIndex : (delta > 0 ? -1 : 0);
    // % keeps the sign in C++, hence the added n: from row 0 of 5 with delta -1, -1 % 5 is -1,
    // plus 5 is 4. The loop tries at most n rows, and if none is selectable the state stays as it
    // was.
    int candidate = ((start + delta) % n + n) % n;
    for (int step = 0; step < n; ++step, candidate = ((candidate + delta) % n + n) % n) {
        if (!isSelectable(*rows[candidate]))
            continue;
        s.keyboardSelection = true;
        s.selectedIndex = candidate;
        // PopupLayer hides the keyboard highlight while a row counts as hovered.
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
    // The parent row must go on the path before selectedIndex is overwritten; selectedNode()
    // returning non-null guarantees that it holds a value.
    s.submenuPath << *s.selectedIndex;
    s.selectedIndex = firstSelectableIndex(visibleNodes(sub->children));
    s.hoveredRow.reset();
    relayout();
}

void AppWindowMenuBar::popLevel()
{
    if (s.submenuPath.isEmpty())
        return;
    // Undoes pushLevel(): with path {2}, the path becomes empty and row 2, the one that led here,
    // is selected again.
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
    // Wraps both ways. For order {0, 1, 2, -1}, delta -1 from menu 0 gives the overflow menu and
    // +1 from there gives 0; an open index no longer in the order falls back to the first entry.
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
    // Waits until the event loop turns, after the caller has finished. By then the menu may have
    // closed or changed, so everything is read again and the bounds are checked. Passing this as
    // context drops the call if the widget is destroyed first.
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
        // Scrolls by the least that shows the row. In a 200-pixel viewport at offset 0, a row from
        // 210 to 236 gives 36; at offset 100, a row starting at 60 gives 60; a visible row changes
        // nothing.
        qreal target = offset;
        if (topY < offset)
            target = topY;
        else if (bottom > offset + viewport)
            target = bottom - viewport;
        // std::clamp needs its lower bound not above the upper one, and contents shorter than the
        // viewport would make the difference negative.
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
    // Escape backs out one layer at a time: context menu, then innermost submenu, then the whole
    // menu.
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
