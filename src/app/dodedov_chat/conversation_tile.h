#pragma once

#include "models/conversation_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>

class QLabel;

namespace tallisk {

class AppElidedLabel;
class AppPopupMenuButton;
struct AppPopupMenuOption;
class StateContainer;

// One conversation of the history list: its title, highlighted when selected, with a menu to
// pin, rename or delete it (on wide windows; narrow ones open the actions elsewhere).
class ConversationTile : public QWidget {
    Q_OBJECT
public:
    enum class MenuAction { togglePin, rename, remove };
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

    bool isWide() const;
    bool menuShown() const;
    QString titleShown() const;
    bool titleBold() const;
    AppPopupMenuButton* moreMenu() const { return more_; }

Q_SIGNALS:
    void opened(const QString& conversationId);

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    void syncLayout();
    void snack(const QString& text);

    StateContainer& container_;
    ConversationEntity conversation_;
    bool selected_;
    bool hovered_ = false;
    Navigate navigate_;
    QLabel* glyph_ = nullptr;
    AppElidedLabel* title_ = nullptr;
    AppPopupMenuButton* more_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
