#pragma once

#include "services/browser/browser_library.h"
#include "utils/async/task.h"

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QPainter;
class QVariantAnimation;

namespace tallisk {

class AppElidedLabel;
class BrowserLibraryController;
class StateContainer;

// Opens an address where the caller decides (this tab, the start page's box).
using BrowserUrlOpener = std::function<void(const QString& url)>;

// The line icons of the bookmark screens.
enum class BrowserLibraryIcon { globe, folder, star, starFilled, clock, download, bookmarks, more, back, forward, trash };
void paintBrowserLibraryIcon(QPainter& p, const QRectF& box, BrowserLibraryIcon icon, const QColor& color);

class BrowserLibraryIconView : public QWidget {
    Q_OBJECT
public:
    BrowserLibraryIconView(BrowserLibraryIcon icon, int size, QColor color, QWidget* parent = nullptr);
    BrowserLibraryIcon icon() const { return icon_; }
    QColor iconColor() const { return color_; }
    void setIcon(BrowserLibraryIcon icon, QColor color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    BrowserLibraryIcon icon_;
    QColor color_;
};

// A flat icon button of the bookmark screens, without a tooltip.
class BrowserLibraryIconButton : public QWidget {
    Q_OBJECT
public:
    BrowserLibraryIconButton(BrowserLibraryIcon icon, int size, QColor color, QWidget* parent = nullptr);
    void setIcon(BrowserLibraryIcon icon, QColor color);
    BrowserLibraryIcon icon() const { return icon_; }
    QColor iconColor() const { return color_; }
    void setButtonEnabled(bool enabled);
    bool buttonEnabled() const { return enabled_; }
    // Drawn faded; 0 draws nothing.
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }
    QSize sizeHint() const override { return {size_ + 12, size_ + 12}; }

Q_SIGNALS:
    void pressed();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    BrowserLibraryIcon icon_;
    int size_;
    QColor color_;
    bool enabled_ = true;
    bool hovered_ = false;
    double opacity_ = 1.0;
};

// One bookmark, folder or visit in a list: icon, title, optional subtitle, and a more button
// that shows while the pointer is over the row.
class BrowserBookmarkRow : public QWidget {
    Q_OBJECT
public:
    BrowserBookmarkRow(const BrowserBookmark& bookmark, std::function<void()> onTap, std::function<void(QPoint global)> onMenu,
                       std::optional<QString> subtitle = std::nullopt, QWidget* parent = nullptr);
    ~BrowserBookmarkRow() override;

    const QString& bookmarkId() const { return id_; }
    bool isHovered() const { return hovered_; }
    AppElidedLabel* titleLabel() const { return title_; }
    AppElidedLabel* subtitleLabel() const { return subtitle_; }
    BrowserLibraryIconButton* moreButton() const { return more_; }
    // 0 hidden .. 1 shown; fades over 100 ms.
    double moreOpacity() const { return moreOpacity_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void setHovered(bool hovered);

    QString id_;
    std::function<void()> onTap_;
    std::function<void(QPoint)> onMenu_;
    AppElidedLabel* title_ = nullptr;
    AppElidedLabel* subtitle_ = nullptr;
    BrowserLibraryIconButton* more_ = nullptr;
    QVariantAnimation* fade_ = nullptr;
    double moreOpacity_ = 0;
    bool hovered_ = false;
};

struct BrowserBookmarkMenuArgs {
    // What the menu is about; none for an empty area.
    std::optional<BrowserBookmark> bookmark{};
    // Prefill of "Add Page…".
    std::optional<QString> currentTitle{};
    std::optional<QString> currentUrl{};
    // Where paste and add go when the bookmark is not a folder; none: the Bookmarks Bar.
    std::optional<QString> parentId{};
};

// The bookmark context menu at a global position; completes when the menu and the chosen
// action are done. Never acts after the context went away or the account's library changed.
Task<void> showBrowserBookmarkMenu(QWidget* context, StateContainer& container, QPoint position, BrowserUrlOpener onOpen,
                                   BrowserBookmarkMenuArgs args = {});

struct BrowserBookmarkEditArgs {
    std::optional<BrowserBookmark> bookmark{};
    bool folder = false;
    std::optional<QString> parentId{};
    std::optional<QString> title{};
    std::optional<QString> url{};
};

// Opens the bookmark editor as a modal dialog; completes when it closes.
Task<void> editBrowserBookmark(QWidget* context, StateContainer& container, BrowserBookmarkEditArgs args);

// Closes a library dialog (its route) after the current event once the account's library
// controller is no longer the one it started with.
void closeWhenBrowserLibraryReplaced(QWidget* route, StateContainer& container, BrowserLibraryController* started);

} // namespace tallisk
