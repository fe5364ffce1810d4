/*
 * Shows a model's rows as painted cards, in lines or in a grid of tiles, and turns mouse, hold and
 * drag input into signals or a drop callback that name a row. A left press stores its row and
 * position and starts a timer. Either a release on the same row or the end of the timer settles
 * what is emitted, and whichever comes first clears pressedRow_ so that the other does nothing.
 * Hit tests combine indexAt with the delegate's rectangles. Rows found by a click, a hold or a
 * drop are copied before the handlers run.
 */
#include "app/components/app_row_list_view.h"

#include "app/components/app_row_list_model.h"

#include <QtCore/QMimeData>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolTip>

#include <cmath>

namespace tallisk {

AppRowListView::AppRowListView(AppRowListModel* model, AppRowCardShape shape, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new AppRowCardDelegate(shape, this)), shape_(shape), hold_(new QTimer(this))
{
    // A press held on a card asks for its menu, as a touch screen's long press does.
    hold_->setSingleShot(true);
    hold_->setInterval(500);
    // pressedRow_ is cleared before anything is emitted, so the release that follows finds no
    // matching row and does not also count as a click. The menu gets a pointer to a local copy,
    // which is good only while the signal is being delivered.
    connect(hold_, &QTimer::timeout, this, [this] {
        const AppListRow* row = model_->rowAt(pressedRow_);
        pressedRow_ = -1;
        if (row) {
            const AppListRow held = *row;
            if (markAt(pressedAt_))
                Q_EMIT markHeld(held);
            else
                Q_EMIT menuRequested(&held, viewport()->mapToGlobal(pressedAt_));
        }
    });
    setObjectName(QStringLiteral("rowList"));
    setFrameShape(QFrame::NoFrame);
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    // With this policy Qt hands right button presses to mousePressEvent, which emits menuRequested
    // itself.
    setContextMenuPolicy(Qt::PreventContextMenu);
    viewport()->setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    if (shape == AppRowCardShape::tile) {
        setViewMode(QListView::IconMode);
        setFlow(QListView::LeftToRight);
        setWrapping(true);
        setResizeMode(QListView::Adjust);
        setMovement(QListView::Static);
        // The gap between tiles is part of the grid cell worked out in placeTiles, so the view
        // must add none of its own.
        setSpacing(0);
    } else {
        setSpacing(1);
    }
    setItemDelegate(delegate_);
    setModel(model);
    // A page asked for while another was on its way is asked for again once that one lands, if
    // the user is still at the end.
    connect(model, &AppRowListModel::pageArrived, this, [this] {
        // Waits for one turn of the event loop, so that the scroll bar's range can take in the new
        // rows before it is read. A maximum of 0 means there is nothing to scroll, and no page is
        // asked for here.
        QTimer::singleShot(0, this, [this] {
            QScrollBar* bar = verticalScrollBar();
            if (isVisible() && bar->maximum() > 0 && bar->value() >= bar->maximum() && model_->canFetchMore({}))
                model_->fetchMore({});
        });
    });
    // A refresh in place comes back where the user was.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { keptScroll_ = verticalScrollBar()->value(); });
    // Connected after setModel, so the view's own reset has already run when this does.
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        if (!model_->keptPlace()) {
            scrollToTop();
            return;
        }
        // The layout is redone first because setValue clamps to the bar's current range, and an
        // outdated range would lose the place. If the list is now shorter, the same clamp leaves
        // the view at its end.
        doItemsLayout();
        verticalScrollBar()->setValue(keptScroll_);
    });
}

// The view must point to the new delegate before the old one is deleted. The delegate passed in
// must therefore be another object than the current one. Call this before setEndAction, which
// gives its button only to the delegate held at that moment.
void AppRowListView::setCardDelegate(AppRowCardDelegate* delegate)
{
    delegate->setParent(this);
    setItemDelegate(delegate);
    delete delegate_;
    delegate_ = delegate;
    placeTiles();
}

void AppRowListView::setTileLayout(int maxWidth, int spacing, double ratio)
{
    tileMax_ = maxWidth;
    tileSpacing_ = spacing;
    tileRatio_ = ratio;
    placeTiles();
}

// Rounds the number of columns up, so a tile shrinks below tileMax_ rather than growing past it.
// With a viewport 700 wide and the default 160, 12 and 0.78, 712 / 172 gives 5 columns and cells
// 140 wide. The card inside is 128 wide, hence 164 high, and the cell is 176 high with its gap.
// The delegate and the grid must get the same size. tileRatio_ must not be zero.
void AppRowListView::placeTiles()
{
    if (shape_ != AppRowCardShape::tile)
        return;
    const int width = std::max(1, viewport()->width());
    const int columns = std::max(1, int(std::ceil(double(width + tileSpacing_) / double(tileMax_ + tileSpacing_))));
    const int cell = std::max(1, width / columns);
    const QSize size(cell, int(std::lround((cell - tileSpacing_) / tileRatio_)) + tileSpacing_);
    delegate_->setTileSize(size);
    setGridSize(size);
}

// The number of columns depends on the viewport's width, so the tiles are placed again after the
// base class has handled the new size.
void AppRowListView::resizeEvent(QResizeEvent* e)
{
    QListView::resizeEvent(e);
    placeTiles();
}

// An empty function turns drops off again, since each setting follows whether onDrop_ holds
// something.
void AppRowListView::setDropHandler(std::function<void(const AppListRow&, const QMimeData&)> onDrop)
{
    onDrop_ = std::move(onDrop);
    setAcceptDrops(bool(onDrop_));
    viewport()->setAcceptDrops(bool(onDrop_));
    setDropIndicatorShown(false);
    setDragDropMode(onDrop_ ? QAbstractItemView::DropOnly : QAbstractItemView::NoDragDrop);
}

void AppRowListView::setEndAction(const QString& glyph, std::function<bool(const AppListRow&)> enabled, std::function<QString(const AppListRow&)> toolTip)
{
    endEnabled_ = std::move(enabled);
    endTip_ = std::move(toolTip);
    // The delegate asks this for each index it is given, so the answer follows the row's present
    // state. With no enabled function, the button counts as enabled on every row the model knows.
    delegate_->setEndAction(glyph, [this](const QModelIndex& index) {
        const AppListRow* row = model_->rowAt(index.row());
        return row && (!endEnabled_ || endEnabled_(*row));
    });
    viewport()->update();
}

QRect AppRowListView::endActionRect(const QString& id) const
{
    const QRect card = cardRect(id);
    return card.isEmpty() || !delegate_->hasEndAction() ? QRect() : AppRowCardDelegate::endActionRect(card).toAlignedRect();
}

const AppListRow* AppRowListView::endActionAt(QPoint viewportPos) const
{
    const QModelIndex at = indexAt(viewportPos);
    if (!at.isValid() || !delegate_->hasEndAction() || !AppRowCardDelegate::endActionRect(visualRect(at)).contains(viewportPos))
        return nullptr;
    return model_->rowAt(at.row());
}

bool AppRowListView::viewportEvent(QEvent* e)
{
    // The tip is shown for a button that is refused too, as endEnabled_ is not asked here. Giving
    // the card's rectangle to showText lets Qt hide the tip once the pointer leaves that card.
    if (e->type() == QEvent::ToolTip && endTip_) {
        const auto* help = static_cast<QHelpEvent*>(e);
        if (const AppListRow* row = endActionAt(help->pos())) {
            QToolTip::showText(help->globalPos(), endTip_(*row), viewport(), visualRect(indexAt(help->pos())));
            return true;
        }
    }
    return QListView::viewportEvent(e);
}

QRect AppRowListView::markRect(const QString& id) const
{
    const QRect card = cardRect(id);
    return card.isEmpty() || !markAction_ ? QRect() : AppRowCardDelegate::markHitRect(card).toAlignedRect();
}

// Only the line shape has a mark that can be clicked, and only after setMarkAction. Otherwise this
// gives null and the press or click counts for the whole card.
const AppListRow* AppRowListView::markAt(QPoint viewportPos) const
{
    const QModelIndex at = indexAt(viewportPos);
    if (!at.isValid() || !markAction_ || shape_ != AppRowCardShape::line || !AppRowCardDelegate::markHitRect(visualRect(at)).contains(viewportPos))
        return nullptr;
    return model_->rowAt(at.row());
}

QRect AppRowListView::cardRect(const QString& id) const
{
    const int row = model_->rowOf(id);
    return row < 0 ? QRect() : visualRect(model_->index(row));
}

const AppListRow* AppRowListView::rowAtPoint(QPoint viewportPos) const
{
    const QModelIndex at = indexAt(viewportPos);
    return at.isValid() ? model_->rowAt(at.row()) : nullptr;
}

// The base class is not called, so its own handling of presses does not run. A right press emits
// at once, with null over empty space; a left press only records the row and waits for the release
// or the timer.
void AppRowListView::mousePressEvent(QMouseEvent* e)
{
    const QPoint pos = e->position().toPoint();
    if (e->button() == Qt::RightButton) {
        Q_EMIT menuRequested(rowAtPoint(pos), e->globalPosition().toPoint());
        e->accept();
        return;
    }
    const QModelIndex at = indexAt(pos);
    pressedRow_ = e->button() == Qt::LeftButton && at.isValid() ? at.row() : -1;
    pressedAt_ = pos;
    if (pressedRow_ >= 0)
        hold_->start();
    e->accept();
}

void AppRowListView::mouseMoveEvent(QMouseEvent* e)
{
    // A press that leaves its card is neither a click nor held.
    if (pressedRow_ >= 0 && indexAt(e->position().toPoint()).row() != pressedRow_) {
        pressedRow_ = -1;
        hold_->stop();
    }
    QListView::mouseMoveEvent(e);
}

// Press and release must fall on the same row, and the place of the release then decides between
// end button, mark and card, in that order.
void AppRowListView::mouseReleaseEvent(QMouseEvent* e)
{
    const QModelIndex at = indexAt(e->position().toPoint());
    const int pressed = pressedRow_;
    pressedRow_ = -1;
    hold_->stop();
    e->accept();
    // A copy: what the click opens may change the list.
    if (e->button() != Qt::LeftButton || !at.isValid() || at.row() != pressed)
        return;
    if (const AppListRow* row = endActionAt(e->position().toPoint())) {
        const AppListRow chosen = *row;
        if (!endEnabled_ || endEnabled_(chosen))
            Q_EMIT endActionClicked(chosen);
        // Reached for a refused button as well, so a click on it does not fall through and
        // activate the row.
        return;
    }
    if (const AppListRow* row = markAt(e->position().toPoint())) {
        const AppListRow chosen = *row;
        Q_EMIT markClicked(chosen);
        return;
    }
    if (const AppListRow* row = model_->rowAt(at.row())) {
        const AppListRow chosen = *row;
        Q_EMIT rowActivated(chosen);
    }
}

void AppRowListView::dragEnterEvent(QDragEnterEvent* e)
{
    if (!onDrop_ || !e->mimeData()->hasUrls())
        return;
    // Accepted over empty space too, because Qt sends no move events to a widget that refuses the
    // enter. Each move then decides for the card below it.
    e->acceptProposedAction();
    const AppListRow* row = rowAtPoint(e->position().toPoint());
    model_->setTarget(row ? row->id : QString());
}

void AppRowListView::dragMoveEvent(QDragMoveEvent* e)
{
    if (!onDrop_ || !e->mimeData()->hasUrls())
        return;
    const AppListRow* row = rowAtPoint(e->position().toPoint());
    model_->setTarget(row ? row->id : QString());
    if (row)
        e->acceptProposedAction();
    else
        e->ignore();
}

void AppRowListView::dragLeaveEvent(QDragLeaveEvent*) { model_->setTarget({}); }

void AppRowListView::dropEvent(QDropEvent* e)
{
    // The target is cleared first, so it is gone even when the drop hits no card and is left
    // unaccepted.
    model_->setTarget({});
    const AppListRow* row = onDrop_ ? rowAtPoint(e->position().toPoint()) : nullptr;
    if (!row)
        return;
    e->acceptProposedAction();
    const AppListRow target = *row;
    onDrop_(target, *e->mimeData());
}

} // namespace tallisk
