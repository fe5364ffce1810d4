/*
 * Builds blocks of rows whose pressed look is kept by the group, not by the rows. A press goes
 * from a row through its own callback or the group's scope into setPressed(), which changes the
 * set of pressed indices and schedules repaints; backgrounds and dividers read that set while
 * painting. A group is given either finished rows or a count and a builder used through
 * LazyRowColumn, and both ways wrap each row in buildRow(). Because the state is held by index, a
 * piece that is built again still shows it.
 */
#include "app/friend_chat/friend_nav_rows.h"
#include "platform/outside_text.h"

#include "app/components/lazy_row_column.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

QFont pixelFont(int px, QFont::Weight weight)
{
    QFont f;
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

class Chevron : public QWidget {
public:
    explicit Chevron(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("friendNavChevron"));
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0xC0, 0xC4, 0xCC), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{QPointF(8, 5), QPointF(13, 10), QPointF(8, 15)});
    }
};

// The background of one row: white, light grey while pressed.
class RowBackground : public QWidget {
public:
    RowBackground(QWidget* parent, const FriendNavGroup* group, int index) : QWidget(parent), group_(group), index_(index)
    {
        setObjectName(QStringLiteral("friendNavRowBackground"));
    }
    // Asked at paint time rather than stored, so a background built while its index is pressed is
    // grey from its first paint.
    bool pressed() const { return group_->pressed().contains(index_); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), pressed() ? FriendNavGroup::pressedColor() : QColor(Qt::white));
    }

private:
    const FriendNavGroup* group_;
    int index_;
};

class Divider : public QWidget {
public:
    Divider(QWidget* parent, const FriendNavGroup* group, int after, int left, int right, int height, double thickness)
        : QWidget(parent), group_(group), after_(after), left_(left), right_(right), thickness_(thickness)
    {
        setObjectName(QStringLiteral("friendNavDivider"));
        setFixedHeight(height);
    }
    // The line's span as drawn.
    QRectF line() const
    {
        const bool full = group_->dividerExtendsAfter(after_);
        const double l = full ? 0 : left_, r = full ? 0 : right_;
        // With width 400, insets 74 and 0, height 1 and thickness 0.5, the line starts at x 74, y
        // 0.25 and is 326 wide. Beside a pressed row the insets become 0 and it is 400 wide.
        return QRectF(l, (height() - thickness_) / 2, width() - l - r, thickness_);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.fillRect(line(), QColor(0xD9, 0xDD, 0xE3));
    }

private:
    const FriendNavGroup* group_;
    int after_;
    int left_, right_;
    double thickness_;
};

// The group's white block and the column its rows stack in.
QVBoxLayout* whiteBlock(QWidget* group)
{
    group->setObjectName(QStringLiteral("friendNavGroup"));
    group->setAutoFillBackground(true);
    QPalette pal = group->palette();
    pal.setColor(QPalette::Window, Qt::white);
    group->setPalette(pal);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

} // namespace

FriendNavRow::FriendNavRow(FriendNavRowOptions options, QWidget* parent) : QWidget(parent), o_(std::move(options))
{
    setObjectName(QStringLiteral("friendNavRow"));
    setMinimumHeight(48);
    // A row without onTap stays out of keyboard focus and keeps the ordinary cursor.
    if (o_.onTap) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, o_.verticalInset, 0, o_.verticalInset);
    row->setSpacing(0);
    if (o_.leading) {
        auto* box = new QWidget(this);
        box->setFixedSize(42, 42);
        o_.leading->setParent(box);
        // Centred from the widget's size at this moment, so it has to be sized before it is passed
        // in: 30 px wide gives an offset of 6.
        o_.leading->move((42 - o_.leading->width()) / 2, (42 - o_.leading->height()) / 2);
        row->addWidget(box, 0, Qt::AlignVCenter);
        row->addSpacing(16);
    }
    title_ = plainLabel(o_.title, this);
    title_->setObjectName(QStringLiteral("friendNavTitle"));
    title_->setTextFormat(Qt::PlainText);
    // A subtitle decides the title's layout before a value does. If both are set, the title column
    // and the value are both added with stretch 1, and the title does not get the fixed 90 px
    // width.
    if (o_.subtitle) {
        title_->setFont(o_.titleFont.value_or(pixelFont(16, QFont::DemiBold)));
        title_->setWordWrap(true);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        column->addWidget(title_);
        subtitle_ = plainLabel(*o_.subtitle, this);
        subtitle_->setObjectName(QStringLiteral("friendNavSubtitle"));
        subtitle_->setTextFormat(Qt::PlainText);
        subtitle_->setWordWrap(true);
        subtitle_->setFont(pixelFont(13, QFont::Normal));
        subtitle_->setStyleSheet(QStringLiteral("color: #6B7280;"));
        column->addWidget(subtitle_);
        row->addLayout(column, 1);
    } else if (o_.value) {
        title_->setFont(o_.titleFont.value_or(pixelFont(16, QFont::Medium)));
        title_->setFixedWidth(90);
        row->addWidget(title_, 0, Qt::AlignVCenter);
    } else {
        title_->setFont(o_.titleFont.value_or(pixelFont(16, QFont::Medium)));
        row->addWidget(title_, 1, Qt::AlignVCenter);
    }
    if (o_.value) {
        value_ = new QLabel(this);
        value_->setObjectName(QStringLiteral("friendNavValue"));
        value_->setTextFormat(Qt::PlainText);
        value_->setFont(o_.valueFont.value_or(pixelFont(15, QFont::Medium)));
        value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value_->setMinimumWidth(0);
        // Ignored keeps a long value from widening the row; the label takes whatever width is
        // left.
        value_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setPlainText(value_, *o_.value);
        // Keeps the value as it was given, whatever the label ends up showing.
        value_->setProperty("fullText", *o_.value);
        row->addWidget(value_, 1);
    }
    const bool chevron = chevronShown();
    // The gaps depend on what follows: 12 px before the first trailing part, and 8 px more between
    // a status label and the chevron when both are there.
    if (o_.statusLabel || chevron)
        row->addSpacing(12);
    if (o_.statusLabel) {
        o_.statusLabel->setParent(this);
        row->addWidget(o_.statusLabel, 0, Qt::AlignVCenter);
    }
    if (o_.statusLabel && chevron)
        row->addSpacing(8);
    if (chevron) {
        chevron_ = new Chevron(this);
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
    }
}

void FriendNavRow::handlePressed(bool pressed)
{
    // The row's own callback replaces the group scope instead of adding to it, so a press is
    // reported one way only. A row with its own callback turns grey in the group only if that
    // callback reaches setPressed().
    if (o_.onPressed)
        o_.onPressed(pressed);
    else if (scope_)
        scope_(pressed);
}

void FriendNavRow::mousePressEvent(QMouseEvent* event)
{
    if (!o_.onTap || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Remembers that the press began here with the left button; a release without it goes to the
    // base class.
    down_ = true;
    handlePressed(true);
}

void FriendNavRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (!down_)
        return QWidget::mouseReleaseEvent(event);
    down_ = false;
    handlePressed(false);
    // The pressed look is already cleared when the tap runs. Letting go outside the row cancels
    // the tap.
    if (rect().contains(event->position().toPoint()) && o_.onTap)
        o_.onTap();
}

void FriendNavRow::keyPressEvent(QKeyEvent* event)
{
    // The keyboard runs the tap directly, without reporting a press, so the group does not turn
    // grey.
    if (o_.onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        o_.onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FriendNavRow::paintEvent(QPaintEvent*)
{
    if (!hasFocus())
        return;
    QPainter p(this);
    QColor focus(0x22, 0xC5, 0x5E);
    // Faint enough that the group's white or grey background shows through the focus tint.
    focus.setAlphaF(0.12);
    p.fillRect(rect(), focus);
}

FriendNavGroup::FriendNavGroup(QList<QWidget*> rows, FriendNavGroupOptions options, QWidget* parent)
    : QWidget(parent), o_(options), rowCount_(int(rows.size()))
{
    QVBoxLayout* column = whiteBlock(this);
    for (int i = 0; i < rows.size(); ++i)
        column->addWidget(buildRow(i, rows[i], this));
}

// A negative count is taken as an empty group. The builder is kept and called when the column asks
// for a row, so what it captures must stay valid as long as the group.
FriendNavGroup::FriendNavGroup(int count, FriendNavRowBuilder build, FriendNavGroupOptions options, QWidget* parent)
    : QWidget(parent), o_(options), rowCount_(std::max(0, count))
{
    QVBoxLayout* column = whiteBlock(this);
    // Set before the rows are handed over, because the row callback uses it as the parent and
    // buildRow() takes it as the sign of a long group.
    lazy_ = new LazyRowColumn(this);
    column->addWidget(lazy_);
    std::vector<LazyRowColumn::Row> rows;
    rows.reserve(size_t(rowCount_));
    // A row of the long lists: a 42 px image with 16 px above and below, and its divider.
    for (int i = 0; i < rowCount_; ++i)
        rows.push_back({QString::number(i), 74 + o_.dividerHeight});
    // The pressed callback given to the builder may be kept longer than the group, so it checks
    // this pointer first.
    QPointer<FriendNavGroup> self(this);
    lazy_->setRows(std::move(rows), [this, self, build = std::move(build)](int i) -> QWidget* {
        QWidget* row = build(i, [self, i](bool pressed) {
            if (self)
                self->setPressed(i, pressed);
        });
        return buildRow(i, row, lazy_);
    });
}

QWidget* FriendNavGroup::buildRow(int i, QWidget* row, QWidget* parent)
{
    if (lazy_) {
        // Pieces of a long group come and go: forget the ones let go.
        backgrounds_.removeAll(nullptr);
        dividers_.removeAll(nullptr);
    }
    // The row's background and the divider after it, as one piece.
    auto* piece = new QWidget(parent);
    piece->setObjectName(QStringLiteral("friendNavRowPiece"));
    auto* v = new QVBoxLayout(piece);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    // Each side falls back to the common inset when it has no value of its own.
    const int left = o_.dividerLeftInset.value_or(o_.dividerInset), right = o_.dividerRightInset.value_or(o_.dividerInset);
    auto* bg = new RowBackground(piece, this, i);
    auto* inner = new QHBoxLayout(bg);
    inner->setContentsMargins(o_.rowInsetLeft, 0, o_.rowInsetRight, 0);
    // The row now belongs to its background and is deleted along with the piece.
    row->setParent(bg);
    inner->addWidget(row);
    // Other widget types get no scope here; to show a press they must call setPressed() themselves
    // or use the builder's callback.
    if (auto* navRow = qobject_cast<FriendNavRow*>(row))
        navRow->setGroupScope([this, i](bool pressed) { setPressed(i, pressed); });
    v->addWidget(bg);
    backgrounds_ << bg;
    // Three rows give dividers after 0 and 1; trailingDivider adds one after 2.
    if (i < rowCount_ - 1 || o_.trailingDivider) {
        auto* d = new Divider(piece, this, i, left, right, o_.dividerHeight, o_.dividerThickness);
        v->addWidget(d);
        dividers_ << d;
    }
    return piece;
}

QList<QWidget*> FriendNavGroup::dividers() const
{
    QList<QWidget*> out;
    for (const QPointer<QWidget>& d : dividers_)
        if (d)
            out << d;
    return out;
}

QList<QWidget*> FriendNavGroup::backgrounds() const
{
    QList<QWidget*> out;
    for (const QPointer<QWidget>& b : backgrounds_)
        if (b)
            out << b;
    return out;
}

bool FriendNavGroup::dividerExtendsAfter(int index) const
{
    // The divider after i lies between rows i and i + 1, so either one widens it. Pressing row 2
    // of five widens those after 1 and 2.
    return pressed_.contains(index) || (index + 1 < rowCount_ && pressed_.contains(index + 1));
}

void FriendNavGroup::setPressed(int index, bool pressed)
{
    const bool had = pressed_.contains(index);
    // A repeated report changes nothing and is not counted, so repaints_ counts real changes only.
    if (had == pressed)
        return;
    if (pressed)
        pressed_.insert(index);
    else
        pressed_.remove(index);
    ++repaints_;
    backgrounds_.removeAll(nullptr);
    dividers_.removeAll(nullptr);
    for (QWidget* w : backgrounds_)
        w->update();
    for (QWidget* w : dividers_)
        w->update();
}

FriendNavGroup* makeFriendNavSliverGroup(int count, FriendNavRowBuilder build, QWidget* parent)
{
    // The left inset of 74 is the 16 px row inset, the 42 px image box and the 16 px gap after it,
    // so the line starts where the title does.
    FriendNavGroupOptions options{.rowInsetLeft = 16, .rowInsetRight = 16, .dividerInset = 0, .dividerLeftInset = 74, .dividerRightInset = 0,
                                  .trailingDivider = true, .dividerHeight = 1, .dividerThickness = 0.5};
    return new FriendNavGroup(count, std::move(build), options, parent);
}

} // namespace tallisk
