/*
 * Declares the widget that runs a window's title strip, its drop-down panels and its context menu.
 * What is open, hovered or selected lives in one State value; key handling changes it and then
 * calls relayout(), and the nested layer classes read it again when they paint. Rows are addressed
 * by level and by index among the visible nodes, so an index means something just for the node
 * tree it was taken from. The geometry getters give painting and callers the same rectangles.
 */
#pragma once

#include "app/menu/app_menu_callbacks.h"
#include "app/menu/menu_nodes.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <optional>

class QKeyEvent;

namespace tallisk {

class AppWindowControls;
class StateContainer;
struct AppTitleBarMenuEntry;

// The window's own 30-pixel title bar: menu labels with their drop-down panels, the drag area,
// layout controls and caption buttons, above the application content.
class AppWindowMenuBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 30;
    static constexpr int kCaptionButtonWidth = 46;
    static constexpr int kCaptionButtonsWidth = 3 * kCaptionButtonWidth;
    // Stands in for an index into topNodes wherever the overflow button is meant, as in openIndex
    // and topMenuOrder(); being negative, it can't match a real label.
    static constexpr int kOverflowIndex = -1;
    static constexpr int kSubmenuHoverMs = 120;

    AppWindowMenuBar(StateContainer& container, AppWindowControls* window, AppMenuCallbacks callbacks,
                     QWidget* child, QWidget* parent = nullptr);
    ~AppWindowMenuBar() override;

    // A new snapshot from the host; a different one closes open menus.
    void setNodes(MenuNodes nodes);
    const MenuNodes& nodes() const { return topNodes; }

    struct State {
        // Empty means no menu is open. The overflow menu is a value too, -1, so test whether the
        // optional holds something, not the sign of the number.
        std::optional<int> openIndex;
        MenuNodes overflowNodes;
        // One row per open submenu, outermost first. {2, 0} means row 2 of the first panel and row
        // 0 of the second are opened, and selectedIndex then refers to the third; empty leaves
        // just the first panel.
        QList<int> submenuPath;
        std::optional<int> selectedIndex;
        // Lets selectedIndex show as a highlight; a hovered row suppresses it.
        bool keyboardSelection = false;
        std::optional<int> hoveredTop; // kOverflowIndex for the overflow button
        std::optional<int> hoveredRow;
        bool revealed = false;
        bool altDown = false;
        // Set when another key or modifier joins Alt, so that releasing Alt isn't taken for a tap.
        bool altCombined = false;
        bool altHeld = false;
        // Outlasts the Alt key: underlines stay drawn and plain letters pick rows in an open menu.
        bool mnemonicsActive = false;
        qreal anchorX = 0;
        qreal barWidth = 0;
        bool fullScreen = false;
        bool openNotified = false;
        bool maximized = false;
        std::optional<QPoint> contextMenuPosition;
    };
    const State& state() const { return s; }

    // Geometry in this widget's coordinates, as drawn now.
    int fittedCount() const;
    QRectF topLabelRect(int index) const;
    QRectF overflowButtonRect() const;
    int openLevelCount() const;
    QRectF panelRect(int level) const;
    QRectF rowRect(int level, int row) const;
    QRectF dragAreaRect() const;
    QRectF captionButtonRect(int index) const;
    QString captionButtonLabel(int index) const;
    QList<QRectF> layoutControlRects() const;
    QRectF contextMenuRect() const;
    int barHeight() const;
    bool labelsShown() const;
    bool captionButtonsShown() const;
    QWidget* barFocus() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    class Strip;
    class PopupLayer;
    class ContextLayer;
    struct TopLayout {
        int count = 0;
        MenuNodes overflow;
        QList<qreal> xs;
        qreal overflowX = 0;
    };
    struct Panel {
        QRectF rect;
        // Points into the node tree without owning it, so a Panel must not be kept across a change
        // to those nodes.
        std::vector<const MenuNode*> rows;
        qreal contentHeight = 0;
    };

    // Layout and drawing.
    TopLayout layoutTopItems(const MenuNodes& nodes, qreal width) const;
    qreal topItemWidth(const MenuNode& node) const;
    qreal topAnchor(int index) const;
    // The pointers address elements of the vector passed in, which openTopMenuByMnemonic() relies
    // on when it compares addresses; that vector has to outlive the result.
    std::vector<const MenuNode*> visibleNodes(const std::vector<MenuNode>& nodes) const;
    std::vector<const MenuNode*> rootLevel() const;
    std::vector<const MenuNode*> currentLevelNodes() const;
    std::vector<Panel> panels() const;
    static bool isSelectable(const MenuNode& node);
    static bool rowEnabled(const MenuNode& node);
    static std::optional<int> firstSelectableIndex(const std::vector<const MenuNode*>& rows);
    static qreal itemOffset(const std::vector<const MenuNode*>& rows, int index);
    qreal rowWidth(const MenuNode& node) const;
    bool barVisible() const;
    bool showLayoutControls() const;
    void relayout();
    void installAccessibility();

    // Opening, closing and running.
    void openMenu(int index, qreal x, bool toggle = true, bool keyboard = false);
    void closeAll(bool restoreFocus = true);
    void runNode(const MenuNode& node);
    void runAction(std::function<void()> action);
    void resetPanelScroll();
    void onPanelScrolled(int level);
    void notifyMenuOpened();
    void notifyMenuClosed();
    void takeBarFocus();

    // Pointer.
    void topPressed(std::optional<int> index, Qt::MouseButton button, QPoint pos);
    void topHovered(std::optional<int> index);
    void rowEntered(int level, int row);
    void rowLeft(int row);
    void rowPressed(int level, int row);
    void openSubmenuAt(int level, int row);

    // Title bar chrome.
    void openTitleBarContextMenu(QPoint position);
    void closeContextMenu();
    void toggleMaximize();
    void refreshMaximized();
    QList<AppTitleBarMenuEntry> contextMenuEntries();
    struct LayoutItem;
    QList<LayoutItem> layoutItems() const;

    // Keyboard.
    bool handleGlobalKey(QKeyEvent* event);
    bool handleKey(QKeyEvent* event);
    void onAltTapped();
    bool tryMnemonic(QKeyEvent* event);
    bool openTopMenuByMnemonic(const QString& letter);
    bool activateMnemonicInLevel(const QString& letter);
    void moveSelection(int delta);
    void selectEdge(bool last);
    void pushLevel();
    void popLevel();
    void moveTopMenu(int delta);
    QList<int> topMenuOrder() const;
    void openFirstEnabledMenu();
    void openLastEnabledMenu();
    const MenuNode* selectedNode() const;
    void scheduleRevealSelection();

    StateContainer& container;
    // A QPointer turns null when its object is destroyed, so test it before each use.
    QPointer<AppWindowControls> windowControls;
    AppMenuCallbacks callbacks;
    QPointer<QWidget> child;
    MenuNodes topNodes;
    TopLayout top;
    State s;
    QPointer<QWidget> focusToRestore;
    QTimer hoverTimer;
    std::pair<int, int> hoverTarget{-1, -1};
    // Vertical scroll offset by panel level; a level without an entry reads as 0.
    QHash<int, qreal> panelScroll;
    Strip* strip = nullptr;
    PopupLayer* popup = nullptr;
    ContextLayer* contextLayer = nullptr;
    QList<QMetaObject::Connection> watches;
    QFont barFont;
    QFont shortcutFont;
};

struct AppTitleBarMenuEntry {
    QString label;
    bool checked = false;
    std::function<void()> onTap;
};

} // namespace tallisk
