#include "app/components/lazy_row_column.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <limits>

namespace tallisk {

namespace {

// Rows within one view height of the view are built; beyond three they are let go, so a
// small scroll back and forth builds nothing again.
constexpr int kBuildMargins = 1, kReleaseMargins = 3;
// Building can uncover more unbuilt rows (built rows came out shorter than estimated).
constexpr int kMaxPasses = 4;
// What a column that opens at its top builds before it is shown.
constexpr int kFirstScreen = 1000;
const char kSpacerName[] = "lazyRowSpacer";

} // namespace

LazyRowColumn::LazyRowColumn(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("lazyRowColumn"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

LazyRowColumn::~LazyRowColumn() = default;

void LazyRowColumn::setRows(std::vector<Row> rows, Build build, const QSet<QString>& rebuilt)
{
    std::vector<Slot> next(rows.size());
    QHash<QString, int> index;
    index.reserve(qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        index.insert(rows[i].key, int(i));
        auto old = index_.find(rows[i].key);
        if (old == index_.end() || rebuilt.contains(rows[i].key))
            continue;
        next[i] = slots_[size_t(*old)];
        slots_[size_t(*old)].widget = nullptr;
    }
    for (Slot& gone : slots_)
        if (QWidget* w = gone.widget)
            discard(w);
    rows_ = std::move(rows);
    slots_ = std::move(next);
    index_ = std::move(index);
    build_ = std::move(build);
    relayout();
    sync();
}

void LazyRowColumn::discard(QWidget* row)
{
    // A hidden row would hand its focus on, and the scroll area would jump to the next one.
    if (QWidget* focus = QApplication::focusWidget(); focus && row->isAncestorOf(focus))
        focus->clearFocus();
    layout_->removeWidget(row);
    row->hide();
    // Not deleted at once: the row may be the one whose tap led here.
    row->deleteLater();
}

int LazyRowColumn::builtCount() const
{
    return int(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return bool(s.widget); }));
}

QWidget* LazyRowColumn::widgetAt(int index) const
{
    return index >= 0 && size_t(index) < slots_.size() ? slots_[size_t(index)].widget.data() : nullptr;
}

QWidget* LazyRowColumn::widgetFor(const QString& key) const
{
    return widgetAt(indexOf(key));
}

int LazyRowColumn::heightOf(int index) const
{
    const Slot& s = slots_[size_t(index)];
    if (s.widget)
        return s.widget->height();
    return s.height >= 0 && s.width == width() ? s.height : rows_[size_t(index)].estimate;
}

int LazyRowColumn::rowTop(int index) const
{
    if (index < 0 || size_t(index) >= rows_.size())
        return -1;
    int y = 0;
    for (int i = 0; i < index; ++i)
        y += heightOf(i);
    return y;
}

void LazyRowColumn::findArea()
{
    if (area_)
        return;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            area_ = area;
            break;
        }
    if (!area_)
        return;
    connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { sync(); });
    area_->viewport()->installEventFilter(this);
}

void LazyRowColumn::relayout()
{
    QList<QWidget*> pool;
    for (const QPointer<QWidget>& s : spacers_)
        if (s)
            pool << s;
    spacers_.clear();
    while (QLayoutItem* item = layout_->takeAt(0))
        delete item;
    for (size_t i = 0; i < slots_.size();) {
        if (QWidget* w = slots_[i].widget) {
            layout_->addWidget(w);
            if (!(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                w->show();
            ++i;
            continue;
        }
        int run = 0;
        for (; i < slots_.size() && !slots_[i].widget; ++i)
            run += heightOf(int(i));
        QWidget* spacer = pool.isEmpty() ? nullptr : pool.takeFirst();
        if (!spacer) {
            spacer = new QWidget(this);
            spacer->setObjectName(QLatin1String(kSpacerName));
        }
        spacer->setFixedHeight(run);
        layout_->addWidget(spacer);
        spacer->show();
        spacers_ << spacer;
    }
    for (QWidget* unused : pool)
        delete unused;
}

void LazyRowColumn::settle()
{
    layout_->activate();
    if (area_ && area_->widget() && area_->widget()->layout())
        area_->widget()->layout()->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

void LazyRowColumn::sync()
{
    findArea();
    if (syncing_ || !build_ || rows_.empty())
        return;
    syncing_ = true;
    if (isVisible()) {
        for (int pass = 0; pass < kMaxPasses && syncPass(); ++pass) {
        }
    } else {
        buildFirstScreen();
    }
    syncing_ = false;
}

bool LazyRowColumn::buildAt(int index)
{
    QWidget* w = build_(index);
    if (!w)
        return false;
    if (w->parentWidget() != this)
        w->setParent(this);
    slots_[size_t(index)].widget = w;
    return true;
}

void LazyRowColumn::buildFirstScreen()
{
    // Not laid out yet: the rows that will be in view when it shows, by their estimates.
    const int n = int(rows_.size());
    bool changed = false;
    int y = 0;
    for (int i = 0; i < n; ++i) {
        const int top = y;
        y += heightOf(i);
        Slot& s = slots_[size_t(i)];
        if (s.widget || !(i >= n - tail_ || (tail_ == 0 && top < kFirstScreen)))
            continue;
        changed |= buildAt(i);
    }
    if (changed)
        relayout();
}

bool LazyRowColumn::syncPass()
{
    settle();
    const int n = int(rows_.size());
    // Outside a scroll area every row is near the view.
    int viewTop = 0, buildFrom = std::numeric_limits<int>::min() / 2, buildTo = std::numeric_limits<int>::max() / 2;
    int releaseFrom = buildFrom, releaseTo = buildTo;
    if (area_) {
        viewTop = mapFrom(area_->viewport(), QPoint(0, 0)).y();
        const int viewHeight = std::max(1, area_->viewport()->height());
        buildFrom = viewTop - kBuildMargins * viewHeight;
        buildTo = viewTop + (1 + kBuildMargins) * viewHeight;
        releaseFrom = viewTop - kReleaseMargins * viewHeight;
        releaseTo = viewTop + (1 + kReleaseMargins) * viewHeight;
    }
    // The first row in view is the anchor: whatever changes around it, it stays where it is.
    int anchor = -1, anchorTop = 0;
    bool changed = false;
    int y = 0;
    for (int i = 0; i < n; ++i) {
        Slot& s = slots_[size_t(i)];
        const int top = y, h = heightOf(i);
        y += h;
        if (anchor < 0 && top + h > viewTop) {
            anchor = i;
            anchorTop = top;
        }
        const bool inTail = i >= n - tail_;
        if (!s.widget) {
            if (inTail || (top + h >= buildFrom && top <= buildTo))
                changed |= buildAt(i);
            continue;
        }
        s.height = h;
        s.width = width();
        // The row with the keyboard focus stays, so the focus neither goes nor jumps the view.
        if (inTail || (top + h >= releaseFrom && top <= releaseTo) || s.widget->isAncestorOf(QApplication::focusWidget()))
            continue;
        discard(s.widget);
        s.widget = nullptr;
        changed = true;
    }
    if (!changed)
        return false;
    QScrollBar* bar = area_ ? area_->verticalScrollBar() : nullptr;
    const int value = bar ? bar->value() : 0;
    // A view at the end stays at the end: that is where the user took it.
    const bool atEnd = bar && value > 0 && value == bar->maximum();
    relayout();
    settle();
    if (bar && atEnd)
        bar->setValue(bar->maximum());
    else if (bar && anchor >= 0)
        bar->setValue(value + rowTop(anchor) - anchorTop);
    return true;
}

bool LazyRowColumn::eventFilter(QObject* watched, QEvent* event)
{
    if (area_ && watched == area_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show) && !syncQueued_) {
        syncQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            syncQueued_ = false;
            sync();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void LazyRowColumn::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!syncQueued_) {
        syncQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            syncQueued_ = false;
            sync();
        });
    }
}

} // namespace tallisk
