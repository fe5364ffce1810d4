#pragma once

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

class LazyRowColumn;

struct FriendNavRowOptions {
    QString title;
    std::optional<QString> value{};
    std::optional<QString> subtitle{};
    QWidget* leading = nullptr;
    QWidget* statusLabel = nullptr;
    std::function<void()> onTap{};
    // The row's own press reporting; without it the row tells its group.
    std::function<void(bool pressed)> onPressed{};
    bool showChevron = false;
    std::optional<QFont> titleFont{};
    std::optional<QFont> valueFont{};
    int verticalInset = 12;
};

// One address-book row: an optional 42 px image, the title with a second line or a value on
// the right, a status label and a chevron when it leads somewhere. Only a tappable row
// reports presses; the pressed look is its group's.
class FriendNavRow : public QWidget {
    Q_OBJECT
public:
    explicit FriendNavRow(FriendNavRowOptions options, QWidget* parent = nullptr);
    bool tappable() const { return bool(o_.onTap); }
    bool chevronShown() const { return o_.onTap && o_.showChevron; }
    QLabel* titleLabel() const { return title_; }
    QLabel* valueLabel() const { return value_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QWidget* chevron() const { return chevron_; }
    // Set by the group the row sits in.
    void setGroupScope(std::function<void(bool)> report) { scope_ = std::move(report); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override { update(); }
    void focusOutEvent(QFocusEvent*) override { update(); }

private:
    void handlePressed(bool pressed);

    FriendNavRowOptions o_;
    std::function<void(bool)> scope_;
    QLabel* title_ = nullptr;
    QLabel* value_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* chevron_ = nullptr;
    bool down_ = false;
};

struct FriendNavGroupOptions {
    int rowInsetLeft = 16;
    int rowInsetRight = 16;
    int dividerInset = 0;
    std::optional<int> dividerLeftInset{};
    std::optional<int> dividerRightInset{};
    bool trailingDivider = false;
    int dividerHeight = 1;
    double dividerThickness = 1;
};

using FriendNavRowBuilder = std::function<QWidget*(int index, std::function<void(bool)> onPressed)>;

// Rows stacked in one white block with thin dividers; the pressed row turns light grey and
// the dividers beside it run to the full width.
class FriendNavGroup : public QWidget {
    Q_OBJECT
public:
    FriendNavGroup(QList<QWidget*> rows, FriendNavGroupOptions options, QWidget* parent = nullptr);
    // A long group inside a scroll area: a row and the divider after it are built only near the
    // view, each row given its own pressed callback.
    FriendNavGroup(int count, FriendNavRowBuilder build, FriendNavGroupOptions options, QWidget* parent = nullptr);
    void setPressed(int index, bool pressed);
    const QSet<int>& pressed() const { return pressed_; }
    // Whether the divider after row i reaches both edges.
    bool dividerExtendsAfter(int index) const;
    // The ones built now.
    QList<QWidget*> dividers() const;
    QList<QWidget*> backgrounds() const;
    // Of a long group; null for a fixed one.
    LazyRowColumn* rowColumn() const { return lazy_; }
    int repaintCount() const { return repaints_; }
    static QColor pressedColor() { return QColor(0xF2, 0xF3, 0xF5); }

private:
    QWidget* buildRow(int index, QWidget* row, QWidget* parent);

    FriendNavGroupOptions o_;
    int rowCount_ = 0;
    QSet<int> pressed_;
    QList<QPointer<QWidget>> backgrounds_;
    QList<QPointer<QWidget>> dividers_;
    LazyRowColumn* lazy_ = nullptr;
    int repaints_ = 0;
};

// The group of a long list: rows made by the builder, each given its own pressed callback;
// 16 px row insets and 0.5 px dividers inset 74 px on the left, one after the last row too.
FriendNavGroup* makeFriendNavSliverGroup(int count, FriendNavRowBuilder build, QWidget* parent = nullptr);

} // namespace tallisk
