/*
 * Lets the user pick one of several code locations in an overlay over the window, and hands the
 * choice to the waiting coroutine. showLocationPicker settles the cases that need no choice
 * itself; otherwise it creates the dialog and suspends. The dialog holds the items, the selection
 * and the result, while its list child measures and paints rows from them and reports hover and
 * clicks back through setSelected and commit. Keys reach the dialog through an event filter on its
 * focused panel. Choosing and cancelling both end in finish, which stores the result before it
 * signals.
 */
#include "app/coding/navigation/cc_location_picker.h"
#include "app/components/account_overlays.h"

#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QFontDatabase>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kLpMaxWidth = 640;
constexpr int kLpSideInset = 24;
constexpr int kLpTopInset = 96;
constexpr int kLpPadX = 16;
constexpr int kLpPadY = 8;
constexpr int kLpAssumedRow = 52; // what reveal centres on
constexpr int kLpRevealMs = 80;

const QColor kLpSelectedRow(0xE2, 0xE8, 0xF0);
const QColor kLpText(0x1F, 0x29, 0x37);
const QColor kLpDim(0x6B, 0x72, 0x80);

QFont lpSized(QFont f, int px, QFont::Weight weight = QFont::Normal)
{
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

// File name without its folder, then line and column, as in "main.cpp:2:29"; the folder shows in
// the row's second line.
QString lpFirstLineOf(const DefinitionLocation& l)
{
    return QFileInfo(l.path).fileName() + u':' + QString::number(l.line) + u':' + QString::number(l.column);
}

} // namespace

// Draws its rows itself, with no widget per row, so painting and hit testing must agree on
// rowHeight. It reads items and selection straight from the owner and keeps no copy.
class CcLocationPickerList : public QAbstractScrollArea {
public:
    explicit CcLocationPickerList(CcLocationPickerDialog* owner) : QAbstractScrollArea(owner->panel_), owner_(owner)
    {
        setObjectName(QStringLiteral("locationPickerList"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Focus stays on the panel, whose key presses the dialog filters; a list that took it on a
        // click would leave the arrow keys and Return without effect.
        setFocusPolicy(Qt::NoFocus);
        // Without tracking, move events come only while a button is held, and hovering could not
        // select a row.
        viewport()->setMouseTracking(true);
        viewport()->setCursor(Qt::PointingHandCursor);
        scroll_ = new QVariantAnimation(this);
        scroll_->setDuration(kLpRevealMs);
        scroll_->setEasingCurve(QEasingCurve::OutCubic);
        connect(scroll_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { verticalScrollBar()->setValue(v.toInt()); });
    }

    QFont nameFont(bool selected) const { return lpSized(font(), 13, selected ? QFont::DemiBold : QFont::Normal); }
    QFont pathFont() const { return lpSized(font(), 12); }
    QFont previewFont() const { return lpSized(QFontDatabase::systemFont(QFontDatabase::FixedFont), 11); }

    // Measured with the heavier font whether or not the row is selected, so moving the selection
    // doesn't shift the rows. The preview adds a line under the same trimmed test that rowLines
    // uses, which keeps the height equal to what is painted.
    int rowHeight(int i) const
    {
        int h = 2 * kLpPadY + QFontMetrics(nameFont(true)).height() + QFontMetrics(pathFont()).height();
        if (!owner_->items_[i].preview.trimmed().isEmpty())
            h += QFontMetrics(previewFont()).height();
        return h;
    }
    // Also accepts the item count as index, which gives the height of the whole list;
    // contentHeight relies on that.
    int rowTop(int i) const
    {
        int y = 0;
        for (int k = 0; k < i; ++k)
            y += rowHeight(k);
        return y;
    }
    int contentHeight() const { return rowTop(int(owner_->items_.size())); }
    // Takes a y within the content, not the viewport. A row owns its top pixel but not the one at
    // its bottom, so neighbours don't overlap; below the last row the result is -1.
    int rowAt(int y) const
    {
        int top = 0;
        for (int i = 0; i < owner_->items_.size(); ++i) {
            const int h = rowHeight(i);
            if (y >= top && y < top + h)
                return i;
            top += h;
        }
        return -1;
    }
    void refresh()
    {
        verticalScrollBar()->setPageStep(viewport()->height());
        // The range is the part that doesn't fit: 500 px of rows in a 300 px viewport scroll from
        // 0 to 200. Rows that fit give 0, not a negative maximum.
        verticalScrollBar()->setRange(0, std::max(0, contentHeight() - viewport()->height()));
        viewport()->update();
    }
    // Aims by an assumed row height, not the measured one. For index 5 in a 300 px viewport, 5 *
    // 52 = 260, less 150, plus 26, gives 136; index 0 gives -124, which is clamped to 0. The
    // running animation is stopped first, so quick key presses go on from the current offset.
    void reveal(int index)
    {
        const int maxExtent = verticalScrollBar()->maximum();
        const int t = std::clamp(index * kLpAssumedRow, 0, maxExtent);
        const int target = std::clamp(t - viewport()->height() / 2 + kLpAssumedRow / 2, 0, maxExtent);
        scroll_->stop();
        scroll_->setStartValue(verticalScrollBar()->value());
        scroll_->setEndValue(target);
        scroll_->start();
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QAbstractScrollArea::resizeEvent(e);
        refresh();
    }
    // Repaints the viewport in place of shifting its pixels, because paintEvent works out
    // positions from the scroll bar.
    void scrollContentsBy(int, int) override { viewport()->update(); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (const int i = rowAt(int(e->position().y()) + verticalScrollBar()->value()); i >= 0)
            owner_->setSelected(i);
    }
    // Accepted so that the press ends here and doesn't travel up to the parents; the choice is
    // made on release.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        if (const int i = rowAt(int(e->position().y()) + verticalScrollBar()->value()); i >= 0) {
            // commit takes the selected row, which the arrow keys may have moved away from the
            // pointer, so the clicked row is selected first.
            owner_->setSelected(i);
            owner_->commit();
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(viewport());
        const int width = viewport()->width();
        int y = -verticalScrollBar()->value();
        for (int i = 0; i < owner_->items_.size(); ++i) {
            const int h = rowHeight(i);
            // Rows outside the viewport are not drawn, but y still advances past them to keep the
            // later ones in place.
            if (y + h >= 0 && y <= viewport()->height()) {
                const bool selected = i == owner_->selected_;
                if (selected)
                    p.fillRect(QRect(0, y, width, h), kLpSelectedRow);
                const QStringList lines = owner_->rowLines(i);
                // In the same order as the lines from rowLines, at most three of them.
                const QList<QFont> fonts{nameFont(selected), pathFont(), previewFont()};
                int ly = y + kLpPadY;
                for (int k = 0; k < lines.size(); ++k) {
                    const QFontMetrics fm(fonts[k]);
                    p.setFont(fonts[k]);
                    p.setPen(k == 0 ? kLpText : kLpDim);
                    p.drawText(QRect(kLpPadX, ly, width - 2 * kLpPadX, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                               fm.elidedText(displayText(OutsideText(lines[k])), Qt::ElideRight, width - 2 * kLpPadX));
                    ly += fm.height();
                }
            }
            y += h;
        }
    }

private:
    CcLocationPickerDialog* owner_;
    QVariantAnimation* scroll_;
};

CcLocationPickerDialog::CcLocationPickerDialog(QWidget* window, QList<LocationPickItem> items, QString title)
    : QWidget(window), items_(std::move(items)), title_(std::move(title))
{
    setObjectName(QStringLiteral("LocationPicker"));
    attachToAccount(this, [this] { finish(std::nullopt); });
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("locationPickerPanel"));
    panel_->setAttribute(Qt::WA_StyledBackground);
    panel_->setStyleSheet(QStringLiteral("#locationPickerPanel { background: white; border-radius: 8px; }"));
    panel_->setFocusPolicy(Qt::StrongFocus);
    panel_->installEventFilter(this);
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(0);
    auto* header = plainLabel(headerText(), panel_);
    header->setObjectName(QStringLiteral("locationPickerHeader"));
    header->setContentsMargins(kLpPadX, 10, kLpPadX, 10);
    header->setStyleSheet(QStringLiteral("color: #6B7280; font-size: 12px;"));
    header_ = header;
    column->addWidget(header_);
    auto* divider = new QWidget(panel_);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: #E5E7EB;"));
    column->addWidget(divider);
    list_ = new CcLocationPickerList(this);
    column->addWidget(list_);
    // Read before the panel takes the focus, so that finish can give it back.
    previousFocus_ = QApplication::focusWidget();
    window->installEventFilter(this);
    relayout();
    show();
    raise();
    // Focus is taken at once below and again on the next turn of the event loop. The picker may
    // have been closed in between, hence the check; if it has been deleted, the timer goes with
    // it.
    QTimer::singleShot(0, this, [this] {
        if (!closed_)
            panel_->setFocus(Qt::OtherFocusReason);
    });
    panel_->setFocus(Qt::OtherFocusReason);
}

CcLocationPickerDialog* CcLocationPickerDialog::openIn(QWidget* window)
{
    if (!window)
        return nullptr;
    // A finished picker remains a child until its deferred deletion runs, so closed ones are
    // passed over.
    for (auto* d : window->findChildren<CcLocationPickerDialog*>(Qt::FindDirectChildrenOnly))
        if (!d->closed_)
            return d;
    return nullptr;
}

QString CcLocationPickerDialog::headerText() const
{
    return ICount(items_.size(), QStringLiteral("{title} (1 result)"), QStringLiteral("{title} ({count} results)"), {{QStringLiteral("title"), title_}});
}

QStringList CcLocationPickerDialog::rowLines(int index) const
{
    const LocationPickItem& item = items_[index];
    QStringList lines{lpFirstLineOf(item.location), item.relativePath};
    if (const QString preview = item.preview.trimmed(); !preview.isEmpty())
        lines << preview;
    return lines;
}

// In viewport coordinates: a row scrolled past the top has a negative y.
QRect CcLocationPickerDialog::rowRect(int index) const
{
    return QRect(0, list_->rowTop(index) - scrollOffset(), list_->viewport()->width(), list_->rowHeight(index));
}

QWidget* CcLocationPickerDialog::listViewport() const
{
    return list_->viewport();
}

int CcLocationPickerDialog::scrollOffset() const
{
    return list_->verticalScrollBar()->value();
}

void CcLocationPickerDialog::relayout()
{
    QWidget* win = parentWidget();
    setGeometry(win->rect());
    const int width = std::max(0, std::min(kLpMaxWidth, win->width() - 2 * kLpSideInset));
    const int maxHeight = int(win->height() * 0.6);
    // Header, the 1 px divider and the 8 px bottom margin of the layout. In a 900 by 640 window
    // the panel is 640 wide at x = 130 and at most 384 high, and the list gets what this leaves,
    // scrolling if its rows need more.
    const int chrome = header_->sizeHint().height() + 1 + 8;
    const int listHeight = std::max(0, std::min(list_->contentHeight(), maxHeight - chrome));
    list_->setFixedHeight(listHeight);
    panel_->setGeometry((win->width() - width) / 2, kLpTopInset, width, std::min(maxHeight, chrome + listHeight));
    list_->refresh();
}

// Repaints without scrolling, so a row picked by hovering doesn't slide away under the pointer;
// move does the scrolling for the keys.
void CcLocationPickerDialog::setSelected(int index)
{
    if (index == selected_)
        return;
    selected_ = index;
    list_->viewport()->update();
}

void CcLocationPickerDialog::move(int delta)
{
    // Stops at both ends and doesn't wrap. Needs at least one item, since clamp requires an upper
    // bound no lower than 0; showLocationPicker opens the dialog for two or more.
    const int next = std::clamp(selected_ + delta, 0, int(items_.size()) - 1);
    if (next == selected_)
        return;
    setSelected(next);
    list_->reveal(next);
}

void CcLocationPickerDialog::commit()
{
    if (!items_.isEmpty())
        finish(items_[selected_].location);
}

// The first call decides and later ones do nothing, as closed_ is set before anything that could
// lead back here. The result is stored before the signal because the listener reads it, and
// deletion is deferred because this runs inside event handlers of the dialog and its list.
void CcLocationPickerDialog::finish(std::optional<DefinitionLocation> location)
{
    if (closed_)
        return;
    closed_ = true;
    result_ = std::move(location);
    hide();
    if (previousFocus_)
        previousFocus_->setFocus(Qt::OtherFocusReason);
    Q_EMIT finished();
    deleteLater();
}

void CcLocationPickerDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 89)); // 35 %
}

void CcLocationPickerDialog::mousePressEvent(QMouseEvent* event)
{
    // The dialog covers the whole window, so a press on the dimmed area around the panel counts as
    // cancelling.
    if (!panel_->geometry().contains(event->position().toPoint()))
        finish(std::nullopt);
}

bool CcLocationPickerDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Falls through without consuming the event, so the window still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    if (watched == panel_ && event->type() == QEvent::KeyPress && !closed_) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Escape: finish(std::nullopt); return true;
        case Qt::Key_Down: move(1); return true;
        case Qt::Key_Up: move(-1); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: commit(); return true;
        default: break;
        }
    }
    // Qt asks this before it tries shortcuts. Accepting makes the key arrive as an ordinary press
    // for the branch above, so a shortcut bound to Escape, Return or an arrow doesn't take it.
    if (watched == panel_ && event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Up || key == Qt::Key_Down) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

Task<std::optional<DefinitionLocation>> showLocationPicker(QWidget* context, QList<LocationPickItem> items, QString title)
{
    if (items.isEmpty())
        co_return std::nullopt;
    // A single location is returned without a dialog, and so without needing a context widget.
    if (items.size() == 1)
        co_return items.first().location;
    if (!context)
        co_return std::nullopt;
    auto* dialog = new CcLocationPickerDialog(context->window(), std::move(items), std::move(title));
    Completer<std::optional<DefinitionLocation>> done;
    QObject::connect(dialog, &CcLocationPickerDialog::finished, dialog, [done, dialog]() mutable { done.complete(dialog->result()); });
    // Connected without a context object so that it still runs while the dialog is being
    // destroyed. It covers a window that goes away with the picker open, where finish is not
    // called and the caller would wait forever; after a normal finish the choice has already been
    // delivered.
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.complete(std::nullopt); });
    auto waiting = done.future();
    co_return co_await waiting;
}

} // namespace tallisk
