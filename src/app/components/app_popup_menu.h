#pragma once

#include "utils/async/task.h"

#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QFontMetricsF;

namespace tallisk {

struct AppPopupMenuOption {
    QVariant value{};
    QString label{};
    QIcon icon{}; // null: none
    bool enabled = true;
    bool dividerBefore = false;
    bool checked = false;
    bool danger = false;
};

// Widest label on one line in the menu style, + 32, + 20 with any icon, + 20 with any check.
int appPopupMenuWidth(const QList<AppPopupMenuOption>& options, double textScale = 1.0);

// One menu row.
class AppPopupMenuItemBody : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString label{};
        int width = 0;
        int height = 34;
        QIcon icon{};
        bool enabled = true;
        bool checked = false;
        bool reserveCheckColumn = false;
        bool highlightChecked = false;
        bool danger = false;
    };
    explicit AppPopupMenuItemBody(Options options, QWidget* parent = nullptr);
    const Options& options() const { return o_; }
    bool isHovered() const { return hovered_; }
    QColor backgroundColor() const;
    QColor textColor() const;
    void setHovered(bool hovered);

Q_SIGNALS:
    void chosen();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    Options o_;
    bool hovered_ = false;
};

// Inert in this build: no native source of pointer events, so nothing is ever reported.
class GlobalPointerMonitor {
public:
    using DownListener = std::function<void(double x, double y)>;
    using DragListener = std::function<void(const QString& kind, double x, double y)>;
    static Task<bool> startDown(DownListener listener);
    static Task<> stopDown(DownListener listener);
    static Task<std::optional<double>> start(DragListener listener);
    static Task<> stop();
};

// Names a widget that comes and goes, such as a row of a menu that is not open yet: copies
// share one target, attached when the widget is made and gone with it.
class AppWidgetKey {
public:
    AppWidgetKey() = default;
    explicit AppWidgetKey(QWidget* widget) { attach(widget); }
    QWidget* widget() const { return target_->data(); }
    void attach(QWidget* widget) const { *target_ = widget; }

private:
    std::shared_ptr<QPointer<QWidget>> target_ = std::make_shared<QPointer<QWidget>>();
};

// Closes a menu when a native pointer-down lands outside its rows and its anchor.
class AppPopupMenuDismissController {
public:
    AppPopupMenuDismissController(QWidget* context, QPointer<QWidget> firstRow, QPointer<QWidget> lastRow,
                                  QPointer<QWidget> anchor, std::function<void()> close);
    // The rows may be made later: each key is looked at when a pointer-down comes.
    AppPopupMenuDismissController(QWidget* context, AppWidgetKey firstRow, AppWidgetKey lastRow,
                                  std::optional<AppWidgetKey> anchor, std::function<void()> close);
    ~AppPopupMenuDismissController();
    Task<> start();
    Task<> stop();
    void dispose();
    bool isStarted() const { return listener_ != nullptr; }
    // The reaction to one native pointer-down at a global point.
    void onNativeDown(QPointF global);

private:
    QPointer<QWidget> context_;
    AppWidgetKey first_, last_;
    std::optional<AppWidgetKey> anchor_;
    std::function<void()> close_;
    std::shared_ptr<GlobalPointerMonitor::DownListener> listener_;
};

// A popup list over a window: rows of fixed width, the kit's frame, closed by a click outside,
// Escape or a choice. Deletes itself when closed.
class AppPopupMenu : public QWidget {
    Q_OBJECT
public:
    struct Row {
        AppPopupMenuItemBody::Options body{};
        QVariant value{};
        bool dividerBefore = false;
    };
    AppPopupMenu(QWidget* window, const QList<Row>& rows, int width, QColor background = Qt::white);
    // Puts the top-left corner at a point of the window, kept inside the window.
    void placeAt(QPoint topLeft);
    QRect frameRect() const { return frame_->geometry(); }
    QList<AppPopupMenuItemBody*> rows() const { return rows_; }
    void close(const QVariant& result = {});
    Task<QVariant> result();

Q_SIGNALS:
    void closed(const QVariant& result);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QWidget* frame_;
    QList<AppPopupMenuItemBody*> rows_;
    bool closed_ = false;
    int hoverIndex_ = -1;
};

// Opens a menu at a point in global coordinates; nothing when dismissed.
Task<std::optional<QVariant>> showAppPopupMenu(QWidget* context, QList<AppPopupMenuOption> options, QPoint globalPos);

// A button that opens its menu below itself and reports the chosen value.
class AppPopupMenuButton : public QWidget {
    Q_OBJECT
public:
    AppPopupMenuButton(QList<AppPopupMenuOption> options, QWidget* face = nullptr, QWidget* parent = nullptr);
    AppPopupMenuButton& setOptions(QList<AppPopupMenuOption> options);
    AppPopupMenuButton& setTooltip(const QString& tooltip);
    AppPopupMenuButton& setOffset(QPoint offset);
    AppPopupMenu* openMenu();
    AppPopupMenu* openedMenu() const { return menu_; }
    // Held from a pointer-down on the button until the menu closes.
    AppPopupMenuDismissController* dismissController() const { return dismiss_.get(); }
    QSize sizeHint() const override;

Q_SIGNALS:
    void selected(const QVariant& value);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    QList<AppPopupMenuOption> options_;
    QWidget* face_;
    QPoint offset_{-20, -15};
    QPointer<AppPopupMenu> menu_;
    // Made once: the rows of every opening carry the row keys.
    AppWidgetKey firstRowKey_, lastRowKey_, anchorKey_{this};
    std::unique_ptr<AppPopupMenuDismissController> dismiss_;
};

} // namespace tallisk
