#pragma once

#include "models/conversation_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>

class QPropertyAnimation;

namespace tallisk {

class AppElidedLabel;
class AppPopupMenuButton;
struct AppPopupMenuOption;
class DelayTimer;
class StateContainer;

// One conversation of the history list: a status glyph and its title, highlighted when selected,
// with a menu to pin, rename or delete it (on wide windows; a long press on narrow ones). A tap
// opens the conversation, or its remote sheet when it lives on another device online now.
class ConversationTile : public QWidget {
    Q_OBJECT
public:
    enum class MenuAction { togglePin, rename, remove };
    // The leading glyph, first match wins: a running turn, pinned, another device's (online or
    // not), else an empty box.
    enum class Leading { none, spinner, pin, cloudDone, cloudOff };
    // Opens a route of the shell: "/" or "/c/<id>".
    using Navigate = std::function<void(const QString& route)>;

    static constexpr int kWideWidth = 600;
    static constexpr int kHeight = 40;

    ConversationTile(StateContainer& container, ConversationEntity conversation, bool selected, Navigate navigate,
                     QWidget* parent = nullptr);

    // "Pin" (or "Unpin"), "Rename" and "Delete", in this order.
    static QList<AppPopupMenuOption> menuOptions(bool pinned);

    // Also the entry of the narrow window's action sheet.
    Task<void> onMenuSelected(MenuAction action);

    // What a tap does.
    Task<void> open();
    // The narrow window's action sheet; its answer goes to onMenuSelected.
    Task<void> showMobileSheet();

    bool isWide() const;
    bool isSelected() const { return selected_; }
    Leading leading() const { return leading_; }
    bool menuShown() const;
    QString titleShown() const;
    bool titleBold() const;
    AppPopupMenuButton* moreMenu() const { return more_; }

Q_SIGNALS:
    // After a tap on a narrow window opened the conversation: the drawer holding the list closes.
    void closeDrawerRequested();

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    void syncLayout(bool fadeMenu = false);
    void syncLeading();
    void snack(const QString& text);

    StateContainer& container_;
    ConversationEntity conversation_;
    bool selected_;
    bool hovered_ = false;
    Navigate navigate_;
    Leading leading_ = Leading::none;
    QWidget* glyph_ = nullptr;
    DelayTimer* hold_ = nullptr;
    bool held_ = false;
    AppElidedLabel* title_ = nullptr;
    AppPopupMenuButton* more_ = nullptr;
    QPropertyAnimation* menuFade_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
