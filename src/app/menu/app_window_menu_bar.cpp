/*
 * Runs the menu bar and title bar drawn inside the window: it fits the menu labels, places the
 * nested panels and turns pointer actions into commands. Handlers change the shared state in s and
 * then call relayout, which derives the label layout, the strip height and the visibility of the
 * popup layers. Panel geometry is not cached; panels() works it out from the open index, the
 * submenu path and the scroll offsets whenever it is asked. Opening a menu takes the focus to the
 * strip, and closing it can give the focus back, which has to happen before a chosen command runs.
 */
#include "app/menu/app_window_menu_bar.h"

#include "app/menu/app_menu_bar_mode.h"
#include "app/menu/app_window_menu_bar_layers.h"
#include "app/menu/painted_items_accessible.h"
#include "keybindings/app_keybinding_providers.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QApplication>

#include <algorithm>

namespace tallisk {

namespace app_menu_bar {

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

// Separators and native nodes have no row text and give an empty string.
QString rowLabel(const MenuNode& node)
{
    if (const auto* s = node.submenu())
        return s->label;
    if (const auto* c = node.command())
        return c->label;
    return {};
}

} // namespace app_menu_bar

using namespace app_menu_bar;

namespace {

constexpr qreal kLabelGap = 4;
// Added once to the measured text, so it is the whole extra width of a label, not the amount per
// side.
constexpr qreal kLabelPadding = 28;
constexpr qreal kOverflowWidth = 28;
constexpr qreal kMinPanelWidth = 160;
constexpr qreal kMaxPanelWidth = 420;
constexpr qreal kPanelPadding = 4;
// The gap kept between a floating panel and the window edges whenever the panel fits.
constexpr qreal kEdge = 2;
constexpr qreal kContextMenuWidth = 200;
constexpr qreal kLayoutButtonWidth = 24;
constexpr qreal kLayoutButtonHeight = 22;

QFont pixelFont(int px)
{
    QFont f = QApplication::font();
    f.setPixelSize(px);
    return f;
}

} // namespace

AppWindowMenuBar::AppWindowMenuBar(StateContainer& c, AppWindowControls* w, AppMenuCallbacks cb, QWidget* content,
                                   QWidget* parent)
    : QWidget(parent), container(c), windowControls(w), callbacks(std::move(cb)), child(content)
{
    // All rectangles here are computed from the left edge, with the caption buttons on the right,
    // so the layout must not mirror in right-to-left languages.
    setLayoutDirection(Qt::LeftToRight);
    barFont = pixelFont(12);
    shortcutFont = pixelFont(11);
    strip = new Strip(this);
    if (child)
        child->setParent(this);
    // Created after the content so that both layers stack above it. relayout raises them again
    // whenever they are in use.
    popup = new PopupLayer(this);
    contextLayer = new ContextLayer(this);
    hoverTimer.setSingleShot(true);
    hoverTimer.setInterval(kSubmenuHoverMs);
    connect(&hoverTimer, &QTimer::timeout, this, [this] {
        // The pointer may have moved on while the timer ran, so the submenu opens only if the same
        // row is still hovered.
        const auto [level, row] = hoverTarget;
        if (s.hoveredRow == row && level >= 0)
            openSubmenuAt(level, row);
    });
    // The mode, the title bar settings, the context keys and the language all affect what is
    // shown, so a change in one of them leads to a full relayout.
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
            // The release of Alt goes to whichever window has the focus by then, so the state
            // would otherwise stay stuck on pressed.
            s.altDown = s.altHeld = s.altCombined = false;
            relayout();
        });
        connect(windowControls, &AppWindowControls::enteredFullScreen, this, [this] {
            if (s.fullScreen)
                return;
            // Menus close and the focus returns first; then the flag flips and the strip may
            // shrink to nothing.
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
        // The signals report changes only, so the starting state has to be read here.
        // refreshMaximized below does the same for the maximized flag.
        s.fullScreen = windowControls->isFullScreen();
    }
    // The filter sits on the application so the bar sees events meant for other widgets too. The
    // destructor takes it off again.
    qApp->installEventFilter(this);
    installAccessibility();
    refreshMaximized();
    relayout();
}

// The strip and the two layers are single widgets that hold many items, so each gets a callback
// that lists its items for assistive technology. The lists are built on request from the current
// state. The guarded pointer makes them empty once the bar is gone.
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
        // The items are listed even while the controls are hidden, but the rectangles are then
        // empty, so the loop is bounded by both.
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
                    // submenuPath holds the open row of each level. With a path of {3}, row 3 of
                    // the first panel is expanded and no other.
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
            // Follows contextMenuRect: 5 pixels above the first entry and 5 below the last make up
            // the extra 10 in its height.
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
    // Everything that could call back into the bar is cut off here, while its members still exist.
    // QObject would drop the connections only after they are destroyed.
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
    // The open menu is remembered by index, and the indices could point at other entries in a
    // changed tree, so the menu closes. An equal tree leaves it open.
    if (s.openIndex && nodes != topNodes) {
        // Stored before closing because closeAll lays the bar out again from topNodes.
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

// Places labels from the left until the width runs out and moves the remaining submenus to the
// overflow menu. Room for the overflow button is reserved only when the labels do not all fit
// without it.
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
        // With a budget of 300 and widths 100, 90, 80 and 60, the total of 330 is too much. The
        // third label still fits, since 190 + 80 + 28 = 298, and the fourth goes to the overflow.
        // The labels start at 4, 104 and 194, and the button at 274.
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

// The overflow index and a menu whose label no longer fits both anchor at the overflow button.
qreal AppWindowMenuBar::topAnchor(int index) const
{
    if (index >= 0 && index < top.count)
        return top.xs[index];
    return top.overflowX;
}

// Row numbers throughout the bar count the entries left after this filter, not the positions in
// the tree. The pointers refer to the given nodes and become stale when those are replaced.
std::vector<const MenuNode*> AppWindowMenuBar::visibleNodes(const std::vector<MenuNode>& nodes) const
{
    std::vector<const MenuNode*> out;
    for (const auto& n : nodes)
        if (const auto* c = n.command(); !c || !c->hidden)
            out.push_back(&n);
    return out;
}

// An empty result means there is no panel to show: nothing is open, the index is out of range, or
// the menu has no visible entries.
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

// Stricter than rowEnabled for separators alone: the keyboard selection must skip them, while they
// count as enabled for the pointer.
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

// Gives nullopt when the list is empty or holds nothing but separators and disabled commands.
std::optional<int> AppWindowMenuBar::firstSelectableIndex(const std::vector<const MenuNode*>& rows)
{
    for (int i = 0; i < int(rows.size()); ++i)
        if (isSelectable(*rows[i]))
            return i;
    return std::nullopt;
}

// Adds up the heights of the rows before the index. For a command, a separator and a command,
// index 2 gives kRowHeight + kSeparatorHeight. An index past the end gives the full height.
qreal AppWindowMenuBar::itemOffset(const std::vector<const MenuNode*>& rows, int index)
{
    qreal y = 0;
    for (int i = 0; i < index && i < int(rows.size()); ++i)
        y += rows[i]->isSeparator() ? kSeparatorHeight : kRowHeight;
    return y;
}

qreal AppWindowMenuBar::rowWidth(const MenuNode& node) const
{
    // A label 100 wide with a shortcut 60 wide needs 100 + 44 + 60 + 24 = 228. A row that opens a
    // submenu adds 14.
    qreal w = measure(rowLabel(node), barFont) + 44;
    const QString shortcut = shortcutText(node);
    if (!shortcut.isEmpty())
        w += measure(shortcut, shortcutFont) + 24;
    if (node.submenu())
        w += 14;
    return w;
}

// Builds one panel per open level, starting from the open menu and following submenuPath down.
// Each level needs the rectangle of its parent, so they are worked out in order.
std::vector<AppWindowMenuBar::Panel> AppWindowMenuBar::panels() const
{
    std::vector<Panel> out;
    std::vector<const MenuNode*> rows = rootLevel();
    if (rows.empty())
        return out;
    const qreal W = width();
    const qreal H = height();
    // The minimum width and height win over the window size, so a tiny window still gets a usable
    // panel that may stick out.
    const qreal maxWidth = std::max<qreal>(kMinPanelWidth, W - 8);
    const qreal maxHeight = std::max<qreal>(48, H - kBarHeight - 8);
    for (int level = 0;; ++level) {
        qreal widest = kMinPanelWidth;
        // Padding above and below plus one pixel for each border. The + 1 in the row positions is
        // the upper border.
        qreal content = 2 * kPanelPadding + 2;
        for (const auto* r : rows) {
            if (r->isSeparator()) {
                content += kSeparatorHeight;
                continue;
            }
            widest = std::max(widest, rowWidth(*r));
            content += kRowHeight;
        }
        // In a window 300 wide the limit is 292, so a row that wants 350 gets 292. In a large
        // window the cap is 420.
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
            // A submenu opens to the right of its parent and flips to the left if only that side
            // has room. With W = 800, a parent from 500 to 700 and a width of 200, the right side
            // would end at 900, so it starts at 300.
            if (left + pw > W - kEdge && parent.rect.left() - pw >= kEdge)
                left = parent.rect.left() - pw;
            // Lines the submenu up with the row that opened it. The scroll offset is subtracted
            // because the row moves with its panel.
            topY = parent.rect.top() + 1 + kPanelPadding + itemOffset(parent.rows, s.submenuPath[level - 1])
                - panelScroll.value(level - 1);
        }
        // Keeps the panel within the edges. The test comes first because std::clamp needs a lower
        // bound that is not above the upper one.
        left = W - pw - kEdge >= kEdge ? std::clamp(left, kEdge, W - pw - kEdge) : kEdge;
        topY = H - ph - kEdge >= kEdge ? std::clamp(topY, kEdge, H - ph - kEdge) : kEdge;
        out.push_back({QRectF(left, topY, pw, ph), rows, content});
        if (level >= s.submenuPath.size())
            break;
        const int at = s.submenuPath[level];
        // A path entry that no longer names a submenu ends the walk instead of failing.
        if (at < 0 || at >= int(rows.size()) || !rows[at]->submenu())
            break;
        rows = visibleNodes(rows[at]->submenu()->children);
    }
    return out;
}

// The rows of the deepest open panel.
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
    // Callers may pass indices from before a change, so an unknown level or row gives an empty
    // rectangle.
    if (level < 0 || level >= int(ps.size()) || row < 0 || row >= int(ps[level].rows.size()))
        return {};
    const Panel& p = ps[level];
    // Uses the same formula as panels() for submenus, so a row and the panel it opens stay
    // aligned. A scrolled row can lie outside its panel.
    const qreal y = p.rect.top() + 1 + kPanelPadding + itemOffset(p.rows, row) - panelScroll.value(level);
    return QRectF(p.rect.left() + 4, y, p.rect.width() - 8, p.rows[row]->isSeparator() ? kSeparatorHeight : kRowHeight);
}

// In a mode other than visible, the bar still shows while it is revealed or a menu is open.
bool AppWindowMenuBar::barVisible() const
{
    return container.read(appMenuBarModeProvider).value() == AppMenuBarMode::visible || s.revealed
        || s.openIndex.has_value();
}

bool AppWindowMenuBar::labelsShown() const
{
    if (!barVisible())
        return false;
    // Full screen hides the labels even in the visible mode, until the bar is revealed or a menu
    // opens.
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

// Outside full screen the caption buttons keep the strip in place even when the labels are hidden.
// It collapses to 0 only in full screen with no labels, and the content then gets the whole
// height.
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
    // The middle button follows s.maximized, which is updated from the window signals.
    case 1: return s.maximized ? I(QStringLiteral("Restore")) : I(QStringLiteral("Maximize"));
    default: return I(QStringLiteral("Close"));
    }
}

// The order matters: layoutControlRects returns its rectangles in the same order, and the two
// lists are matched by index.
QList<AppWindowMenuBar::LayoutItem> AppWindowMenuBar::layoutItems() const
{
    const AppContextKeys& keys = container.read(appContextKeysProvider).value();
    const auto enabled = [&keys](const char* id) {
        // A command that is not registered counts as disabled.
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
    // The controls need the setting, an open workspace and a strip to sit on. showLayoutControls
    // already rules out full screen.
    if (!showLayoutControls() || !container.read(appContextKeysProvider).value().codingWorkspaceOpen
        || barHeight() == 0)
        return {};
    const qreal right = (captionButtonsShown() ? width() - kCaptionButtonsWidth : width()) - 4;
    const qreal y = (kBarHeight - kLayoutButtonHeight) / 2;
    return {QRectF(right - 2 * kLayoutButtonWidth, y, kLayoutButtonWidth, kLayoutButtonHeight),
            QRectF(right - kLayoutButtonWidth, y, kLayoutButtonWidth, kLayoutButtonHeight)};
}

// Whatever is left between the labels and the controls on the right can be used to drag the
// window. In a narrow window the width stops at 0 instead of going negative.
QRectF AppWindowMenuBar::dragAreaRect() const
{
    if (barHeight() == 0)
        return {};
    qreal left = 0;
    // The area starts after the overflow button if there is one, otherwise after the last label,
    // or at the left edge when no labels are shown.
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
    // The height depends on the entries, so relayout fills them in while the menu is open.
    const qreal h = kRowHeight * contextLayer->entries.size() + 10;
    const qreal W = width();
    const qreal H = height();
    const qreal x = W - kContextMenuWidth - kEdge >= kEdge
        ? std::clamp<qreal>(s.contextMenuPosition->x(), kEdge, W - kContextMenuWidth - kEdge)
        : kEdge;
    const qreal y = H - h - kEdge >= kEdge ? std::clamp<qreal>(s.contextMenuPosition->y(), kEdge, H - h - kEdge) : kEdge;
    return QRectF(x, y, kContextMenuWidth, h);
}

// Derives everything visible from s and topNodes, and is called after each change of state. The
// steps depend on each other: the label layout decides the overflow, and the strip height decides
// where the content starts.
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
    // Built anew each time so the check marks follow a setting that changes while the menu is
    // open.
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
    // Only the first call records the control. Moving from one menu to the next must not replace
    // it.
    if (!focusToRestore) {
        QWidget* current = QApplication::focusWidget();
        if (current != strip)
            focusToRestore = current;
    }
    // As a popup takes it: a text field keeps its selection for Cut, Copy and Paste to act on.
    strip->setFocus(Qt::PopupFocusReason);
}

// Opens one menu with the given anchor, replacing whichever was open. With toggle set, asking for
// the menu that is already open closes it.
void AppWindowMenuBar::openMenu(int index, qreal x, bool toggle, bool keyboard)
{
    if (toggle && s.openIndex == index) {
        closeAll();
        return;
    }
    // A top-level entry that is not a submenu runs at once. The code below can therefore count on
    // a submenu.
    if (index != kOverflowIndex && index >= 0 && index < int(topNodes.size()) && !topNodes[index].submenu()) {
        runNode(topNodes[index]);
        return;
    }
    std::vector<const MenuNode*> rows;
    if (index == kOverflowIndex)
        rows = visibleNodes(s.overflowNodes);
    else if (index >= 0 && index < int(topNodes.size()))
        rows = visibleNodes(topNodes[index].submenu()->children);
    // Checked before any state changes, so a menu with nothing to show leaves the focus and an
    // already open menu alone.
    if (rows.empty())
        return;
    takeBarFocus();
    s.anchorX = x;
    s.openIndex = index;
    s.submenuPath.clear();
    s.hoveredRow.reset();
    s.keyboardSelection = keyboard;
    // The keyboard needs a starting row, while the pointer selects a row when it gets there.
    s.selectedIndex = keyboard ? firstSelectableIndex(rows) : std::nullopt;
    // Keeps the bar in view for as long as the menu is in use; closeAll takes it back.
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
    // Remembered before the reset, so closing with no menu open sends no notice.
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
        // Cleared before the focus moves, so anything that reacts to the change finds nothing left
        // to restore. The guarded copy turns null if the control is destroyed in the meantime.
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
    // The id and arguments are copied because the node can be replaced before the action runs.
    runAction([run = callbacks.runCommand, id = c->commandId, args = c->args] {
        if (run)
            run(id, args);
    });
}

void AppWindowMenuBar::runAction(std::function<void()> action)
{
    // Read before closeAll, which clears the remembered control.
    const bool restore = focusToRestore || strip->hasFocus();
    if (s.openIndex || restore)
        closeAll(restore);
    if (restore)
        // Once the focus is back where it was, so edit commands reach that control.
        QTimer::singleShot(0, this, std::move(action));
    else
        action();
}

// Waits for the event loop and then covers the root panel and each open submenu. It lays out again
// only if an offset really changed.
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
    // Submenus below a scrolled panel hang on a row that has moved, so they close. With a path of
    // {2, 1}, scrolling level 1 leaves {2}, and scrolling level 0 leaves nothing.
    if (level < s.submenuPath.size())
        s.submenuPath = s.submenuPath.mid(0, level);
}

void AppWindowMenuBar::notifyMenuOpened()
{
    // Moving from one open menu to another calls openMenu again, but the listener hears of it just
    // once until the close is reported.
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
    // Hovering a label switches menus only when one is already open; the first has to be opened by
    // other means.
    if (index && s.openIndex && *s.openIndex != *index)
        openMenu(*index, topAnchor(*index), false);
    strip->update();
}

void AppWindowMenuBar::rowEntered(int level, int row)
{
    const auto ps = panels();
    // The indices come from pointer events and may be older than the current panels.
    if (level >= int(ps.size()) || row >= int(ps[level].rows.size()))
        return;
    const MenuNode& node = *ps[level].rows[row];
    hoverTimer.stop();
    if (!rowEnabled(node))
        return;
    s.hoveredRow = row;
    // The selection belongs to the deepest panel, so hovering a parent panel leaves it alone.
    if (level == int(ps.size()) - 1 && isSelectable(node))
        s.selectedIndex = row;
    if (node.submenu()) {
        // A submenu waits for the timer, so crossing a row quickly does not open it. A plain row
        // closes deeper panels immediately.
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
    // The next row may have been entered already, and its hover must not be wiped.
    if (s.hoveredRow == row)
        s.hoveredRow.reset();
    relayout();
}

void AppWindowMenuBar::openSubmenuAt(int level, int row)
{
    const auto ps = panels();
    if (level >= int(ps.size()) || row >= int(ps[level].rows.size()) || !ps[level].rows[row]->submenu())
        return;
    // Cuts the path back to this level before adding the row. With {1, 4} open, row 3 of level 0
    // gives {3}.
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
    // A separator passes this test but has no effect, since runNode ignores nodes without a
    // command.
    if (!rowEnabled(node))
        return;
    hoverTimer.stop();
    // A press opens the submenu without waiting for the hover delay.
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
    // Asks the window itself. s.maximized changes later, when the maximized or restored signal
    // arrives.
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
    // The entries can outlive the bar, so their actions check the guarded pointer first.
    QPointer<AppWindowMenuBar> self(this);
    return {
        {I(QStringLiteral("Menu Bar")), barVisible(),
         [self] {
             if (!self)
                 return;
             // The menu closes before the change starts. The new setting shows up through the
             // provider's changed signal, which triggers a relayout.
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
    // Closing first gives the focus back to the user's control, so takeBarFocus records that
    // control and not the strip.
    closeAll(true);
    takeBarFocus();
    s.contextMenuPosition = position;
    relayout();
}

void AppWindowMenuBar::closeContextMenu()
{
    // Reset before the layout, since relayout shows the layer exactly while a position is set.
    s.contextMenuPosition.reset();
    relayout();
}

} // namespace tallisk
