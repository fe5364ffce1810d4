/*
 * Shows the popup that lists a segment's siblings as a tree, drawn over the whole window with a
 * scrolling list inside. Opening it works out its place, builds the widget and starts loading;
 * after that each change to the nodes goes through relayout(), which flattens the tree into rows
 * for the list. Selection and hover are kept as paths, not row numbers, so they hold when rows
 * appear or vanish above them. Keys and mouse both end in activate(), which opens a file or
 * toggles a folder. Closing goes through one shared function that works once, whoever calls it.
 */
#include "app/coding/navigation/cc_breadcrumbs_picker.h"
#include "app/components/account_overlays.h"

#include "app/coding/explorer/cc_explorer_seti.h"
#include "platform/outside_text.h"

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>

namespace tallisk {

namespace {

// The placement code keeps arrowX at least this far from the picker's right edge, so the whole
// arrow stays on the box.
constexpr int kBpArrowWidth = 16;
constexpr int kBpArrowHeight = 8;
// Also the least height of a loaded list, so an empty folder still shows a box.
constexpr int kBpLoadingHeight = 26;

const QColor kBpText(0x4E, 0x50, 0x67);
const QColor kBpBorder(0xDA, 0xDC, 0xE0);
const QColor kBpSelectedRow(0xE8, 0xE8, 0xE8);
const QColor kBpHoveredRow(0xF2, 0xF2, 0xF2);

std::optional<QColor> bpChangeColor(FileChangeType type)
{
    switch (type) {
    case FileChangeType::modified: return QColor(0x89, 0x55, 0x03);
    case FileChangeType::added: return QColor(0x58, 0x7C, 0x0C);
    case FileChangeType::deleted: return QColor(0xAD, 0x07, 0x07);
    }
    return std::nullopt;
}

// A chevron pointing down, turned a quarter to the left (pointing right) while collapsed.
void bpPaintTwisty(QPainter& p, const QRectF& box, bool expanded, const QColor& color)
{
    // The origin moves to the middle of the box so that the rotation turns the chevron in place;
    // save and restore keep both from affecting the rest of the row.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.center());
    if (!expanded)
        p.rotate(-90);
    p.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(-3.5, -1.5), QPointF(0, 2), QPointF(3.5, -1.5)}));
    p.restore();
}

// Puts a node before its children, depth first; parentOf() relies on that order. A collapsed
// folder keeps its children in memory, but they are skipped here.
void bpFlatten(const QList<CcBreadcrumbsPicker::NodePtr>& nodes, QList<CcBreadcrumbsPicker::NodePtr>& out)
{
    for (const auto& n : nodes) {
        out.append(n);
        if (n->expanded && n->children)
            bpFlatten(*n->children, out);
    }
}

// The nodes are shared pointers, so an expansion in progress can hold on to its node while the
// rows around it are rebuilt.
QList<CcBreadcrumbsPicker::NodePtr> bpNodesOf(const QList<BreadcrumbEntry>& entries, int depth)
{
    QList<CcBreadcrumbsPicker::NodePtr> out;
    for (const BreadcrumbEntry& e : entries) {
        auto n = std::make_shared<CcBreadcrumbsPicker::Node>();
        n->entry = e;
        n->depth = depth;
        out.append(std::move(n));
    }
    return out;
}

} // namespace

// The scrolling part of the picker. It draws rows and reports the mouse, but selection, hover and
// changes live in the owner, which hands over a fresh row list after each change to the tree.
class CcBreadcrumbsPickerList : public QAbstractScrollArea {
public:
    explicit CcBreadcrumbsPickerList(CcBreadcrumbsPicker* owner) : QAbstractScrollArea(owner), owner_(owner)
    {
        setObjectName(QStringLiteral("breadcrumbsPickerList"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The focus must stay on the picker, since it handles the keys.
        setFocusPolicy(Qt::NoFocus);
        // Without tracking, move events would come only while a button is held, and hovering would
        // show nothing.
        viewport()->setMouseTracking(true);
        viewport()->setCursor(Qt::PointingHandCursor);
        viewport()->setAutoFillBackground(false);
        // The list paints no background of its own, so the picker's white box shows through.
        setAttribute(Qt::WA_TranslucentBackground);
        viewport()->setAttribute(Qt::WA_TranslucentBackground);
    }
    // Must run whenever the rows or the height change, or the scroll range goes stale. Twenty rows
    // make 440 px; in a viewport of 280 the range is 0 to 160.
    void refresh()
    {
        const int content = int(rows_.size()) * CcBreadcrumbsPicker::kRowHeight;
        verticalScrollBar()->setPageStep(viewport()->height());
        verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
        viewport()->update();
    }
    void setRows(QList<CcBreadcrumbsPicker::NodePtr> rows)
    {
        rows_ = std::move(rows);
        refresh();
    }
    const QList<CcBreadcrumbsPicker::NodePtr>& rows() const { return rows_; }
    // The position is within the viewport, so the scroll offset is added: y 10 at offset 30 is 40
    // / 22, row 1. Below the last row the result is -1.
    int rowAt(QPoint p) const
    {
        const int i = (p.y() + verticalScrollBar()->value()) / CcBreadcrumbsPicker::kRowHeight;
        return i >= 0 && i < rows_.size() ? i : -1;
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QAbstractScrollArea::resizeEvent(e);
        refresh();
    }
    // Rows are painted from the scroll value, so scrolling needs a repaint and no moving of child
    // widgets.
    void scrollContentsBy(int, int) override { viewport()->update(); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        const int i = rowAt(e->position().toPoint());
        const std::optional<QString> path = i >= 0 ? std::optional(rows_[i]->entry.path) : std::nullopt;
        // Repaints when the pointer reaches another row, not on every pixel of movement.
        if (path != owner_->hoveredPath_) {
            owner_->hoveredPath_ = path;
            viewport()->update();
        }
    }
    void leaveEvent(QEvent*) override
    {
        owner_->hoveredPath_.reset();
        viewport()->update();
    }
    // Taken here so that the press does not go on to the picker; the row is chosen on release.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        if (const int i = rowAt(e->position().toPoint()); i >= 0) {
            // A copy of the pointer, not a reference: activate() may rebuild rows_ while the node
            // is still in use.
            const CcBreadcrumbsPicker::NodePtr node = rows_[i];
            // No scrolling, as the row is already under the pointer.
            owner_->selectRow(i, false);
            owner_->activate(node);
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(viewport());
        const int h = CcBreadcrumbsPicker::kRowHeight;
        const int offset = verticalScrollBar()->value();
        QFont nameFont = font();
        nameFont.setPixelSize(13);
        QFont letterFont = font();
        letterFont.setPixelSize(12);
        const QFontMetrics fm(nameFont);
        const qreal dpr = devicePixelRatioF();
        // Paints just the rows in view. At offset 30 the loop starts with row 1, whose top lies at
        // -8, so a partly hidden row is drawn too.
        for (int i = offset / h; i < rows_.size() && i * h - offset < viewport()->height(); ++i) {
            const auto& node = *rows_[i];
            const QRect r(0, i * h - offset, viewport()->width(), h);
            // The selected row keeps its colour under the pointer.
            if (owner_->selectedPath_ == node.entry.path)
                p.fillRect(r, kBpSelectedRow);
            else if (owner_->hoveredPath_ == node.entry.path)
                p.fillRect(r, kBpHoveredRow);
            // 8 px per level after a margin of 6: depth 2 starts at 22. A file leaves the arrow's
            // 16 px empty, so its icon lines up with those of the folders.
            int x = node.depth * 8 + 6;
            if (node.entry.isDirectory)
                bpPaintTwisty(p, QRectF(x, r.top(), 16, h), node.expanded, kBpText);
            x += 16;
            paintSetiIcon(p, QRectF(x, r.top() + (h - 14) / 2.0, 14, 14),
                          setiIconFor(node.entry.name, node.entry.isDirectory, SetiIconRegistry::instance()), dpr);
            x += 14 + 6;
            const QString letter = owner_->changeLetter(node);
            QColor color = kBpText;
            int right = r.right() - 6;
            if (!letter.isEmpty()) {
                // Not null here: a letter comes from changeLetter() just when the same lookup
                // finds a change.
                const FileChange* change = findFileChange(owner_->changes_, node.entry.path);
                color = bpChangeColor(change->type).value_or(kBpText);
                p.setFont(letterFont);
                p.setPen(color);
                const int w = QFontMetrics(letterFont).horizontalAdvance(letter);
                p.drawText(QRect(right - w, r.top(), w, h), Qt::AlignVCenter | Qt::AlignRight, letter);
                // The letter's width is taken off the space for the name, so a long name is cut
                // before it.
                right -= w + 6;
            }
            QFont f = nameFont;
            f.setStrikeOut(letter == QLatin1String("D"));
            p.setFont(f);
            p.setPen(color);
            // The name goes through displayText() before it is shortened, so hidden characters
            // appear as markers and the width is measured on the text really drawn.
            p.drawText(QRect(x, r.top(), std::max(0, right - x), h), Qt::AlignVCenter | Qt::AlignLeft,
                       fm.elidedText(displayText(OutsideText(node.entry.name)), Qt::ElideRight, std::max(0, right - x)));
        }
    }

private:
    CcBreadcrumbsPicker* owner_;
    QList<CcBreadcrumbsPicker::NodePtr> rows_;
};

CcBreadcrumbsPicker::CcBreadcrumbsPicker(QWidget* window, BreadcrumbSegment segment, QStringList roots, FileChangeMap changes,
                                         BreadcrumbPickerGeometry geometry, BreadcrumbsPickerCallbacks callbacks,
                                         std::function<void()> close)
    : QWidget(window), segment_(std::move(segment)), roots_(std::move(roots)), changes_(std::move(changes)), geometry_(geometry),
      callbacks_(std::move(callbacks)), close_(std::move(close))
{
    // hide() is called as well because requestClose() does nothing when no close function was
    // given.
    attachToAccount(this, [this] {
        requestClose();
        hide();
    });
    setObjectName(QStringLiteral("breadcrumbsPicker"));
    setFocusPolicy(Qt::StrongFocus);
    SetiIconRegistry::init();
    list_ = new CcBreadcrumbsPickerList(this);
    // The picker needs the window's resizes to go on covering it; see eventFilter().
    window->installEventFilter(this);
    // Covers the whole window, not just the list, so that a click beside the list lands here and
    // can close the picker.
    setGeometry(window->rect());
    relayout();
    show();
    raise();
    // Takes the focus one turn later, after the event that opened the picker is done. With this as
    // context the timer is dropped if the picker goes first.
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
    scope_.spawn([this] { return load(); }, "breadcrumbs picker load");
}

CcBreadcrumbsPicker::~CcBreadcrumbsPicker() = default;

// Looks at direct children alone, so a picker deeper in the widget tree is not found. A null
// window gives null.
CcBreadcrumbsPicker* CcBreadcrumbsPicker::openIn(QWidget* window)
{
    return window ? window->findChild<CcBreadcrumbsPicker*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// Built anew on each call, so a row number is good only until the next expand or collapse.
QList<CcBreadcrumbsPicker::NodePtr> CcBreadcrumbsPicker::visibleRows() const
{
    QList<NodePtr> out;
    bpFlatten(nodes_, out);
    return out;
}

// With maxHeight 300 the cap is 284: four rows take 4 * 22 + 4 = 92, twenty would take 444 and get
// 284, none get 26. The cap comes last, so in a very low window the height can be 0.
int CcBreadcrumbsPicker::listHeight() const
{
    if (!loaded_)
        return kBpLoadingHeight;
    const int rows = int(visibleRows().size());
    return std::min(std::max(int(geometry_.maxHeight) - 16, 0), std::max(rows * kRowHeight + 4, kBpLoadingHeight));
}

// In the picker's own coordinates, which equal the window's because the picker fills it. Rounding
// is done on the arrow's top, so the arrow keeps a whole 8 px above the box.
QRect CcBreadcrumbsPicker::listBox() const
{
    return QRect(int(geometry_.left), int(geometry_.top - kBpArrowHeight) + kBpArrowHeight, int(geometry_.width), listHeight());
}

int CcBreadcrumbsPicker::scrollOffset() const
{
    return list_->verticalScrollBar()->value();
}

// Folders get no letter even if the map has an entry for their path.
QString CcBreadcrumbsPicker::changeLetter(const Node& node) const
{
    if (node.entry.isDirectory)
        return {};
    const FileChange* change = findFileChange(changes_, node.entry.path);
    if (!change)
        return {};
    switch (change->type) {
    case FileChangeType::modified: return QStringLiteral("M");
    case FileChangeType::added: return QStringLiteral("A");
    case FileChangeType::deleted: return QStringLiteral("D");
    }
    return {};
}

// Has to follow any change to the nodes, to an expanded flag or to loaded_, because it alone
// passes rows to the list and resizes the box. The list stays hidden until the first load is done.
void CcBreadcrumbsPicker::relayout()
{
    const QRect box = listBox();
    // Inside the 1 px border.
    list_->setGeometry(box.adjusted(1, 2, -1, -2));
    list_->setVisible(loaded_);
    list_->setRows(visibleRows());
    update();
}

Task<void> CcBreadcrumbsPicker::load()
{
    co_await scope_.enter();
    QList<BreadcrumbEntry> entries;
    // A root segment offers the root folders in the order given, without sorting. Any other
    // segment lists the folder it lies in, so the rows are its siblings and not its contents.
    if (segment_.kind == BreadcrumbKind::rootFolder) {
        for (const QString& root : roots_)
            entries.append(BreadcrumbEntry{root, pathBasename(root, hostPathStyle()), true});
    } else {
        auto listing = listBreadcrumbDirectory(pathDirname(segment_.path, hostPathStyle()));
        entries = co_await std::move(listing);
    }
    nodes_ = bpNodesOf(entries, 0);
    loaded_ = true;
    selectedPath_.reset();
    for (const BreadcrumbEntry& e : entries)
        if (e.path == segment_.path)
            selectedPath_ = e.path;
    // The segment may be missing from the listing, for instance when it has been deleted; the
    // first row is then selected. An empty folder leaves nothing selected.
    if (!selectedPath_ && !entries.isEmpty())
        selectedPath_ = entries.first().path;
    relayout();
    if (!revealedInitially_) {
        revealedInitially_ = true;
        const QList<NodePtr> rows = visibleRows();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i]->entry.path == selectedPath_) {
                // Centred, as far as the list allows.
                const int target = i * kRowHeight - ((listHeight() - 4) - kRowHeight) / 2;
                QPointer<CcBreadcrumbsPickerList> list = list_;
                // One turn later the list has its final size, so the maximum is read then and not
                // now.
                QTimer::singleShot(0, this, [list, target] {
                    if (list)
                        list->verticalScrollBar()->setValue(std::clamp(target, 0, list->verticalScrollBar()->maximum()));
                });
                break;
            }
    }
}

// Opens a folder, reading it from disk the first time only. The node is passed by value, which
// keeps it alive across the wait.
Task<void> CcBreadcrumbsPicker::expand(NodePtr node)
{
    co_await scope_.enter();
    // Listed already, or being listed: just show it open. Without the loading test, a quick close
    // and reopen would start a second listing.
    if (node->children || node->loading) {
        node->expanded = true;
        relayout();
        co_return;
    }
    node->loading = true;
    node->expanded = true;
    // Shows the turned arrow at once; the rows follow when the listing is done.
    relayout();
    auto listing = listBreadcrumbDirectory(node->entry.path);
    const QList<BreadcrumbEntry> entries = co_await std::move(listing);
    // expanded is left alone here: if the folder was closed during the wait it stays closed, with
    // its children ready for next time.
    node->children = bpNodesOf(entries, node->depth + 1);
    node->loading = false;
    relayout();
}

void CcBreadcrumbsPicker::activate(const NodePtr& node)
{
    if (!node)
        return;
    if (!node->entry.isDirectory) {
        // The callback closes the picker before it opens the file, so nothing after this call
        // should count on an open picker.
        if (callbacks_.openFile)
            callbacks_.openFile(node->entry.path);
        return;
    }
    if (node->expanded) {
        // The children stay in the node, so opening the folder again needs no disk access.
        node->expanded = false;
        relayout();
    } else {
        scope_.spawn([this, node] { return expand(node); }, "breadcrumbs picker expand");
    }
}

// Null when the selected path is in no visible row, as after closing the folder that contains it.
CcBreadcrumbsPicker::NodePtr CcBreadcrumbsPicker::focusedNode() const
{
    for (const NodePtr& n : visibleRows())
        if (n->entry.path == selectedPath_)
            return n;
    return nullptr;
}

CcBreadcrumbsPicker::NodePtr CcBreadcrumbsPicker::parentOf(const NodePtr& node) const
{
    const QList<NodePtr> rows = visibleRows();
    const qsizetype i = rows.indexOf(node);
    // The nearest row above with a smaller depth is the parent, because rows are in depth-first
    // order. A node that is not visible has index -1, so the loop does not run.
    for (qsizetype k = i - 1; k >= 0; --k)
        if (rows[k]->depth < node->depth)
            return rows[k];
    return nullptr;
}

// An index outside the rows is ignored, so callers may pass the -1 of a failed indexOf() or of an
// empty list.
void CcBreadcrumbsPicker::selectRow(int index, bool reveal)
{
    const QList<NodePtr> rows = visibleRows();
    if (index < 0 || index >= rows.size())
        return;
    selectedPath_ = rows[index]->entry.path;
    if (reveal)
        scrollRowIntoView(index);
    list_->viewport()->update();
}

void CcBreadcrumbsPicker::moveSelection(int delta)
{
    const QList<NodePtr> rows = visibleRows();
    if (rows.isEmpty())
        return;
    int at = -1;
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i]->entry.path == selectedPath_) {
            at = i;
            break;
        }
    // With no visible selection either direction starts at the first row; otherwise the move stops
    // at the ends and does not wrap.
    selectRow(at < 0 ? 0 : std::clamp(at + delta, 0, int(rows.size()) - 1), true);
}

// Scrolls by the least amount. With a viewport of 88 at offset 0, row 10 ends at 242, so the bar
// goes to 154; a row already in full view moves nothing.
void CcBreadcrumbsPicker::scrollRowIntoView(int index)
{
    QScrollBar* bar = list_->verticalScrollBar();
    const int top = index * kRowHeight;
    const int viewport = list_->viewport()->height();
    if (top < bar->value())
        bar->setValue(top);
    else if (top + kRowHeight > bar->value() + viewport)
        bar->setValue(top + kRowHeight - viewport);
}

// Returns true for each key the picker claims, even when it had nothing to do, so that the key
// does not go on to the window. The claimed keys must match the list in event().
bool CcBreadcrumbsPicker::handleKey(QKeyEvent* e)
{
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    switch (e->key()) {
    case Qt::Key_Escape: requestClose(); return true;
    case Qt::Key_Down: moveSelection(1); return true;
    case Qt::Key_Up: moveSelection(-1); return true;
    case Qt::Key_Right:
    case Qt::Key_Left: {
        const int direction = e->key() == Qt::Key_Right ? 1 : -1;
        // Moving to another segment is the bar's business, so the step is passed on and the tree
        // is left alone.
        if (ctrl) {
            if (callbacks_.step)
                callbacks_.step(direction);
            return true;
        }
        const NodePtr node = focusedNode();
        if (!node)
            return true;
        if (direction > 0 && node->entry.isDirectory) {
            // Right opens a closed folder first and enters it on the next press. While the listing
            // is still running there are no children, and the key does nothing.
            if (!node->expanded)
                activate(node);
            else if (node->children && !node->children->isEmpty())
                selectRow(int(visibleRows().indexOf(node->children->first())), true);
        } else if (direction < 0) {
            // Left closes an open folder; on a file or a closed folder it goes to the parent. A
            // closed row at the top level has none and stays selected.
            if (node->entry.isDirectory && node->expanded) {
                node->expanded = false;
                relayout();
            } else if (const NodePtr parent = parentOf(node)) {
                selectRow(int(visibleRows().indexOf(parent)), true);
            }
        }
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: activate(focusedNode()); return true;
    case Qt::Key_Home: selectRow(0, true); return true;
    case Qt::Key_End: selectRow(int(visibleRows().size()) - 1, true); return true;
    default: return false;
    }
}

// Takes a press in global coordinates, the same that barBox() uses. Presses on the list or on the
// bar do not close the picker here.
void CcBreadcrumbsPicker::onNativeDown(QPointF global)
{
    const QPoint local = mapFromGlobal(global.toPoint());
    if (listBox().contains(local))
        return;
    if (callbacks_.barBox)
        if (const std::optional<QRect> bar = callbacks_.barBox(); bar && bar->contains(global.toPoint()))
            return; // the bar's own click decides
    requestClose();
}

void CcBreadcrumbsPicker::requestClose()
{
    if (close_)
        close_();
}

void CcBreadcrumbsPicker::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect box = listBox();
    // The soft shadow, then the white box with its border.
    for (int i = 1; i <= 4; ++i) {
        // Four larger and fainter layers, alpha 8 down to 2, overlap near the box, so the shadow
        // fades outwards; the shift of 2 px makes it fall downwards.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 10 - 2 * i));
        p.drawRoundedRect(QRectF(box).adjusted(-i, -i + 2, i, i + 2), 3 + i, 3 + i);
    }
    p.setPen(QPen(kBpBorder, 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    // The arrow: white, its two slanted sides stroked so they join the box's top border.
    const double ax = geometry_.left + geometry_.arrowX;
    const double top = box.top();
    QPolygonF arrow({QPointF(ax, top + 0.5), QPointF(ax + kBpArrowWidth / 2.0, top - kBpArrowHeight), QPointF(ax + kBpArrowWidth, top + 0.5)});
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The filled shape covers the piece of the top border beneath it; the open line drawn
    // afterwards strokes the two sides and leaves the base clear.
    p.drawPolygon(arrow);
    p.setPen(QPen(kBpBorder, 1));
    p.drawPolyline(arrow);
}

void CcBreadcrumbsPicker::mousePressEvent(QMouseEvent* event)
{
    // Reached for clicks beside the list, since the picker covers the window. Other buttons do not
    // close it.
    if ((event->button() == Qt::LeftButton || event->button() == Qt::RightButton) && !listBox().contains(event->position().toPoint()))
        requestClose();
}

void CcBreadcrumbsPicker::keyPressEvent(QKeyEvent* event)
{
    if (!handleKey(event))
        QWidget::keyPressEvent(event);
}

bool CcBreadcrumbsPicker::event(QEvent* event)
{
    // The picker's keys win over the window's shortcuts while it has the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        // When a ShortcutOverride is accepted, Qt delivers the key as an ordinary press instead of
        // running a shortcut. A key added to handleKey() belongs here too, or a window shortcut
        // may take it first.
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Down:
        case Qt::Key_Up:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Home:
        case Qt::Key_End: event->accept(); return true;
        default: break;
        }
    }
    return QWidget::event(event);
}

bool CcBreadcrumbsPicker::eventFilter(QObject* watched, QEvent* event)
{
    // Only the covering area follows the window. The box stays where it was computed at opening,
    // and the event itself is passed on.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

// Opens the picker for a segment and returns the handle that closes it. segmentBox and mouseX are
// global coordinates and are mapped to the window here; without mouseX the arrow goes near the
// segment's left part.
std::shared_ptr<BreadcrumbsPickerHandle> showBreadcrumbsFilePicker(const FileChangeMap& changes, QWidget* context,
                                                                   std::optional<double> mouseX, QRect segmentBox,
                                                                   QStringList roots, BreadcrumbSegment segment,
                                                                   BreadcrumbsPickerCallbacks callbacks)
{
    QWidget* window = context ? context->window() : nullptr;
    // With no window to open in, the caller still gets a handle, one with an empty close function.
    if (!window)
        return std::make_shared<BreadcrumbsPickerHandle>(std::function<void()>());
    const QPoint topLeft = window->mapFromGlobal(segmentBox.topLeft());
    std::optional<double> x;
    if (mouseX)
        x = window->mapFromGlobal(QPoint(int(*mouseX), segmentBox.top())).x();
    const BreadcrumbPickerGeometry geometry = computeBreadcrumbPickerGeometry(x, segmentBox.height(), topLeft.x(), topLeft.y(),
                                                                              segmentBox.width(), window->height(), window->width());
    // The first close removes the layer, then tells the bar; later ones do nothing.
    auto picker = std::make_shared<QPointer<CcBreadcrumbsPicker>>();
    auto closed = std::make_shared<bool>(false);
    std::function<void()> onClosed = callbacks.closed;
    std::function<void()> close = [picker, closed, onClosed] {
        // The flag is set before anything is called, so a close that comes back in through
        // onClosed returns at once.
        if (*closed)
            return;
        *closed = true;
        if (CcBreadcrumbsPicker* p = *picker) {
            // Hidden at once but deleted later, because the close can come from one of the
            // picker's own event handlers, which still has to return.
            p->hide();
            p->deleteLater();
        }
        if (onClosed)
            onClosed();
    };
    BreadcrumbsPickerCallbacks inner = callbacks;
    std::function<void(const QString&)> open = callbacks.openFile;
    // Closes first, so the bar has already been told when the file opens and the tab changes.
    inner.openFile = [close, open](const QString& path) {
        close();
        if (open)
            open(path);
    };
    // The close function already calls onClosed, so the picker gets no callback of its own that
    // could report it twice.
    inner.closed = {};
    *picker = new CcBreadcrumbsPicker(window, std::move(segment), std::move(roots), changes, geometry, std::move(inner), close);
    // The handle shares the picker's close function and its flag, so whichever closes first, the
    // bar hears of it once.
    return std::make_shared<BreadcrumbsPickerHandle>(close);
}

} // namespace tallisk
