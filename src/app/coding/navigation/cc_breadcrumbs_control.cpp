/*
 * Shows the active tab's file path as a row of clickable segments, with a switch between editors
 * at the right. A change in the tabs, settings, project or language runs rebuild, which computes
 * the segments again and, while a file is shown, replaces the child widgets only if the segments
 * or the switch's entries differ. The focused, picked and hovered indexes live in the bar, and the
 * segment views read them as they paint. Clicks, keys and commands meet in openPicker, which
 * numbers each picker so that late callbacks from an earlier one are ignored. Scrolling, command
 * focus and picker cleanup wait for a later turn of the event loop.
 */
#include "app/coding/navigation/cc_breadcrumbs_control.h"

#include "app/breadcrumb_drag_data.h"
#include "app/coding/navigation/cc_breadcrumbs_picker.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_reopen.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/coding/explorer/cc_explorer_seti.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/state/project_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "platform/outside_text.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtGui/QDrag>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>

namespace tallisk {

namespace {

// Also the colour of the chevrons, the drag label's text and the editor switch's text.
const QColor kBcName(0x47, 0x55, 0x69);
const QColor kBcNameEmphasis(0x4E, 0x50, 0x67);
constexpr int kBcIconSize = 14;
constexpr int kBcChevron = 14;

// Draws two strokes around the box's centre. A 14 by 14 box at (50, 4) has its centre at (57, 11),
// so the line runs (55.5, 7.5), (59, 11), (55.5, 14.5). The painter's state is restored for the
// caller.
void bcPaintChevronRight(QPainter& p, const QRectF& box, const QColor& color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = box.center();
    p.drawPolyline(QPolygonF({QPointF(c.x() - 1.5, c.y() - 3.5), QPointF(c.x() + 2, c.y()), QPointF(c.x() - 1.5, c.y() + 3.5)}));
    p.restore();
}

// Measuring and painting both take the font from here, so the widths computed for a segment match
// the text size drawn in it.
QFont bcSegmentFont(const QFont& base)
{
    QFont f = base;
    f.setPixelSize(12);
    return f;
}

// The dragged segment's picture: its name on a small white label.
QPixmap bcDragLabel(const QString& name, const QFont& base, qreal dpr)
{
    const QFont f = bcSegmentFont(base);
    const QFontMetrics fm(f);
    // The label is the text with 8 pixels at each side and 4 above and below; the other 8 leave
    // room for the shadow. A name 40 wide and 14 high gives a 64 by 30 picture with a 56 by 22
    // label in it.
    const QSize size(fm.horizontalAdvance(name) + 16 + 8, fm.height() + 8 + 8);
    // The pixmap is made in device pixels and then told its ratio, so the drawing below stays in
    // logical units: at ratio 2, 64 by 30 becomes 128 by 60.
    QPixmap pm(size * dpr);
    pm.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents, which would show around the rounded label.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF label(4, 3, size.width() - 8, size.height() - 8);
    p.setPen(Qt::NoPen);
    // The shadow is the same shape two pixels lower, painted first so that the label covers all
    // but its edge.
    p.setBrush(QColor(0, 0, 0, 30));
    p.drawRoundedRect(label.translated(0, 2), 4, 4);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0xD1, 0xD5, 0xDB), 1));
    p.drawRoundedRect(label, 4, 4);
    p.setFont(f);
    p.setPen(kBcName);
    p.drawText(label, Qt::AlignCenter, name);
    return pm;
}

} // namespace

// One segment: its icon (files and the root), its name and a chevron.
class CcBreadcrumbSegmentView : public QWidget {
public:
    // The width is fixed here from the segment at index, so the bar's segments_ and iconsOn_ must
    // be set before a view is made.
    CcBreadcrumbSegmentView(CcBreadcrumbsControl* bar, int index) : QWidget(bar->segmentRow_), bar_(bar), index_(index)
    {
        setObjectName(QStringLiteral("breadcrumbSegment"));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(CcBreadcrumbsControl::kHeight);
        setFixedWidth(sizeHint().width());
    }
    // Looks the segment up in the bar instead of keeping a copy. When segments_ changes, the views
    // must be replaced before they next paint, or index_ could lie past the end.
    const BreadcrumbSegment& segment() const { return bar_->segments_[index_]; }
    bool hasIcon() const { return bar_->iconsOn_ && segment().kind != BreadcrumbKind::folder; }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(bcSegmentFont(font()));
        // Must add up to what paintEvent draws. A name 50 wide with an icon takes 14 + 4 + 50 + 14
        // + 2 = 84 pixels, and a folder, which has no icon, 66.
        return QSize((hasIcon() ? kBcIconSize + 4 : 0) + fm.horizontalAdvance(segment().name) + kBcChevron + 2, CcBreadcrumbsControl::kHeight);
    }
    // An optional without a value equals no index, so nothing is emphasised while nothing is
    // focused, picked or hovered.
    bool emphasised() const { return bar_->focusedIndex_ == index_ || bar_->pickerIndex_ == index_ || bar_->hoveredIndex_ == index_; }
    bool underlined() const { return bar_->focusedIndex_ == index_ || bar_->pickerIndex_ == index_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        int x = 0;
        const BreadcrumbSegment& s = segment();
        if (hasIcon()) {
            // The root takes the folder icon; a file takes the one for its name, or the default
            // while there is no registry.
            const SetiIconDef def = s.kind == BreadcrumbKind::rootFolder
                                        ? SetiIconDef::folder()
                                        : (SetiIconRegistry::instance() ? SetiIconRegistry::instance()->iconForFile(s.name) : SetiIconDef::defaultFile());
            paintSetiIcon(p, QRectF(x, (height() - kBcIconSize) / 2.0, kBcIconSize, kBcIconSize), def, devicePixelRatioF());
            x += kBcIconSize + 4;
        }
        QFont f = bcSegmentFont(font());
        f.setUnderline(underlined());
        p.setFont(f);
        p.setPen(emphasised() ? kBcNameEmphasis : kBcName);
        // A file or folder name: whoever wrote the folder chose it.
        const QString name = displayText(OutsideText(s.name));
        const int w = QFontMetrics(f).horizontalAdvance(name);
        p.drawText(QRect(x, 0, w, height()), Qt::AlignVCenter | Qt::AlignLeft, name);
        x += w;
        bcPaintChevronRight(p, QRectF(x, (height() - kBcChevron) / 2.0, kBcChevron, kBcChevron), kBcName);
    }
    void enterEvent(QEnterEvent*) override
    {
        bar_->hoveredIndex_ = index_;
        bar_->refreshSegments();
    }
    void leaveEvent(QEvent*) override
    {
        // The next segment may already have set its own index on entry; only this segment's mark
        // may be cleared.
        if (bar_->hoveredIndex_ == index_) {
            bar_->hoveredIndex_.reset();
            bar_->refreshSegments();
        }
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            pressAt_ = e->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        // Short moves still count as a click. With a drag distance of 10, a move of (4, 3) adds up
        // to 7 and is ignored, while (6, 5) adds up to 11 and starts the drag.
        if (!pressAt_ || (e->position().toPoint() - *pressAt_).manhattanLength() < QApplication::startDragDistance())
            return;
        const QPoint hotSpot = *pressAt_;
        // Cleared before the drag runs, so a release that follows it does not open the picker as
        // well.
        pressAt_.reset();
        // The drag takes over the mime data, and Qt deletes the drag itself, so neither is freed
        // here.
        auto* mime = new QMimeData;
        BreadcrumbDragData{segment().path}.writeTo(*mime);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        drag->setPixmap(bcDragLabel(segment().name, font(), devicePixelRatioF()));
        // The label can be shorter than the press is far along a long segment; the cap of 40 keeps
        // it near the pointer.
        drag->setHotSpot(QPoint(std::min(hotSpot.x(), 40), hotSpot.y()));
        // Blocks in an event loop of its own until the drop. Keep it last, as the bar may have
        // been rebuilt in the meantime.
        drag->exec(Qt::CopyAction);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton || !pressAt_)
            return;
        pressAt_.reset();
        // The bar takes the keyboard focus, not the segment, since the arrow and Enter keys are
        // handled there.
        bar_->setFocus(Qt::MouseFocusReason);
        bar_->openPicker(index_, e->globalPosition().x());
    }

private:
    CcBreadcrumbsControl* bar_;
    int index_;
    std::optional<QPoint> pressAt_;
};

// One editor of the type switch.
class CcEditorTypeSegment : public QWidget {
public:
    // The label names the file.
    CcEditorTypeSegment(CcBreadcrumbsControl* bar, const QString& label, QString editorId, bool current)
        : QWidget(bar->types_), bar_(bar), label_(withVisibleControls(label)), editorId_(std::move(editorId)), current_(current)
    {
        setObjectName(QStringLiteral("breadcrumbEditorType"));
        setCursor(current_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
        QFont f = font();
        f.setPixelSize(11);
        f.setWeight(current_ ? QFont::DemiBold : QFont::Normal);
        setFont(f);
        // Measured with the weight already set, as the current editor's heavier text can be wider.
        // The 12 extra pixels leave 6 at each side.
        setFixedSize(QFontMetrics(f).horizontalAdvance(label_) + 12, 18);
    }
    const QString& label() const { return label_; }
    bool isCurrent() const { return current_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (current_) {
            p.setPen(QPen(QColor(0xD1, 0xD5, 0xDB), 1));
            p.setBrush(QColor(0xF3, 0xF4, 0xF6));
            // Moved in by half a pixel, so the one pixel border falls on whole pixels and is not
            // cut off at the edge.
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        } else if (hovered_) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xF9, 0xFA, 0xFB));
            p.drawRoundedRect(QRectF(rect()), 3, 3);
        }
        p.setPen(kBcName);
        p.drawText(rect(), Qt::AlignCenter, label_);
    }
    void enterEvent(QEnterEvent*) override
    {
        hovered_ = true;
        update();
    }
    void leaveEvent(QEvent*) override
    {
        hovered_ = false;
        update();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Asked for at the time of the click, so the action applies to the tab that is active now.
        const std::optional<TabItem> tab = bar_->container_.read(openTabsProvider).value().activeTab();
        if (!tab)
            return;
        if (e->button() == Qt::RightButton) {
            StateContainer& container = bar_->container_;
            // The menu's task runs on after this handler and may outlast this segment, so it gets
            // the bar and the container, not this.
            spawnDetached(showSetDefaultEditorMenu(bar_, container, *tab, e->globalPosition().toPoint()), "default editor menu");
            return;
        }
        // The current editor is skipped, as there is nothing to switch to; a right click still
        // offers the menu on it.
        if (e->button() == Qt::LeftButton && !current_)
            reopenActiveEditorWith(bar_, bar_->container_, *tab, editorId_);
    }

private:
    CcBreadcrumbsControl* bar_;
    QString label_;
    QString editorId_;
    bool current_;
    bool hovered_ = false;
};

CcBreadcrumbsControl::CcBreadcrumbsControl(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("breadcrumbs"));
    // The bar can be focused by a click or from code, but the Tab key passes it by.
    setFocusPolicy(Qt::ClickFocus);
    setFixedHeight(kHeight);
    // Comes before the first views are painted; without a registry, files would get the default
    // icon.
    SetiIconRegistry::init();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 6, 0);
    layout->setSpacing(6);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("breadcrumbsRow"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The bars are hidden but still hold the scroll position, which the wheel and the reveal
    // methods set.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row keeps its own width and its layout fixes it to the segments' sum, so a long path
    // runs out of view and scrolls instead of being squeezed.
    scroll_->setWidgetResizable(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->viewport()->setAutoFillBackground(false);
    // Wheel events over the segments arrive at the viewport; the filter sends them to wheelEvent.
    scroll_->viewport()->installEventFilter(this);
    segmentRow_ = new QWidget(scroll_);
    segmentRow_->setAutoFillBackground(false);
    segmentLayout_ = new QHBoxLayout(segmentRow_);
    segmentLayout_->setContentsMargins(0, 0, 0, 0);
    segmentLayout_->setSpacing(2);
    segmentLayout_->setSizeConstraint(QLayout::SetFixedSize);
    scroll_->setWidget(segmentRow_);
    layout->addWidget(scroll_, 1);
    types_ = new QWidget(this);
    typesLayout_ = new QHBoxLayout(types_);
    typesLayout_->setContentsMargins(0, 0, 0, 0);
    typesLayout_->setSpacing(2);
    layout->addWidget(types_);

    auto& targets = AppCommandTargets::instance();
    // The command registry and the pickers hold callbacks that may be called late. The token
    // expires at the start of the destructor, whereas the QPointer is cleared only in the base
    // class's, so both are checked.
    std::weak_ptr<int> alive = alive_;
    QPointer<CcBreadcrumbsControl> self(this);
    // Makes the handler for one command; select tells whether the picker opens too. The work is
    // only queued, so the command returns before the focus has moved.
    auto target = [self, alive](bool select) {
        return [self, alive, select](std::optional<Json>) -> Task<void> {
            if (!alive.expired() && self)
                self->focusLastSegment(select);
            co_return;
        };
    };
    commandDisposers_ << targets.registerTarget(QStringLiteral("breadcrumbs.focus"), target(false));
    commandDisposers_ << targets.registerTarget(QStringLiteral("breadcrumbs.focusAndSelect"), target(true));

    // Each of these values leads to the same full rebuild, which works out for itself what has
    // changed.
    auto watch = [this](const auto& provider) { container_.watch(provider, this, [this] { rebuild(); }); };
    watch(userSettingsBreadcrumbsEnabledProvider);
    watch(userSettingsBreadcrumbsFilePathProvider);
    watch(userSettingsBreadcrumbsIconsProvider);
    watch(userSettingsBreadcrumbsShowEditorTypeProvider);
    watch(activeProjectProvider);
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcBreadcrumbsControl::rebuild);
    // The editor switch's labels are painted from texts the segments keep.
    watchI18n(this, [this] { rebuild(); });
    rebuild();
}

CcBreadcrumbsControl::~CcBreadcrumbsControl()
{
    // First of all, so that callbacks set off by the disposers or by closing the picker find the
    // token expired and leave the bar alone.
    alive_.reset();
    for (const auto& dispose : commandDisposers_)
        dispose();
    if (auto handle = std::exchange(pickerHandle_, nullptr))
        handle->close();
}

std::optional<QString> CcBreadcrumbsControl::activeTabId() const
{
    const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
    return tab ? std::optional(tab->id) : std::nullopt;
}

QWidget* CcBreadcrumbsControl::segmentView(int index) const
{
    return index >= 0 && index < segmentViews_.size() ? segmentViews_[index] : nullptr;
}

QWidget* CcBreadcrumbsControl::editorTypeView(int index) const
{
    return index >= 0 && index < typeViews_.size() ? typeViews_[index] : nullptr;
}

QStringList CcBreadcrumbsControl::editorTypeLabels() const
{
    QStringList out;
    for (QWidget* w : typeViews_) {
        // The cast holds because rebuild puts only CcEditorTypeSegment widgets into typeViews_.
        auto* t = static_cast<CcEditorTypeSegment*>(w);
        out << (t->isCurrent() ? t->label() + u'*' : t->label());
    }
    return out;
}

// The one way from state to widgets. It compares the new segments and switch entries with the last
// ones, so a change that touches neither keeps the existing views.
void CcBreadcrumbsControl::rebuild()
{
    const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
    // Only a file tab with a path has segments; for no tab, another kind or an empty path this has
    // no value and the bar hides.
    const std::optional<QString> path = tab && tab->isFileKind() && !tab->filePath.isEmpty() ? std::optional(tab->filePath) : std::nullopt;
    const bool enabled = container_.read(userSettingsBreadcrumbsEnabledProvider).value();
    iconsOn_ = container_.read(userSettingsBreadcrumbsIconsProvider).value();
    if (!enabled || !path) {
        segments_.clear();
        // Forgetting the tab and the switch's key makes the next shown file count as new: its end
        // is revealed and its switch is built again.
        lastTabId_.reset();
        schedulePickerCleanup();
        typeKey_.clear();
        rebuildViews(true);
        hide();
        return;
    }
    const ResolvedProject& project = container_.read(activeProjectProvider);
    QStringList roots;
    // The project's main root comes first, then the additional directories; empty paths are left
    // out.
    if (project.local.rootPath && !project.local.rootPath->isEmpty())
        roots << *project.local.rootPath;
    for (const QString& d : project.additionalWorkingDirectories())
        if (!d.isEmpty())
            roots << d;
    roots_ = roots;
    const QList<BreadcrumbSegment> segments =
        computeBreadcrumbSegments(*path, container_.read(userSettingsBreadcrumbsFilePathProvider).value(), roots_);
    const bool segmentsChanged = segments != segments_;
    segments_ = segments;
    // The picker lists folders of the tab it was opened for, so it closes when another tab becomes
    // active.
    if (pickerHandle_ && pickerTabId_ != tab->id)
        schedulePickerCleanup();
    // Only a change of tab scrolls to the end, so a rebuild for the same tab does not ask for it.
    // The scroll itself runs later, after the views below exist.
    if (tab->id != lastTabId_) {
        lastTabId_ = tab->id;
        revealEnd();
    }
    QStringList key;
    std::optional<AvailableEditorTypes> types;
    if (container_.read(userSettingsBreadcrumbsShowEditorTypeProvider).value())
        types = getAvailableEditorTypes(*tab);
    // The key holds all that the switch shows: an editor with id text and label Text gives
    // "text=Text", with "*" added when it is current. A new label, order or current editor thus
    // makes the key differ.
    if (types)
        for (const EditorDescriptor& d : types->editors)
            key << d.id + u'=' + editorSwitchLabel(d, types->fileName) + (d.id == types->currentEditorId ? u"*" : u"");
    const bool typesChanged = key != typeKey_;
    typeKey_ = key;
    if (segmentsChanged || typesChanged)
        rebuildViews(typesChanged);
    // Runs after rebuildViews(true) has removed the old entries; with an unchanged key they are
    // kept, and adding here would double them.
    if (types && typesChanged) {
        for (const EditorDescriptor& d : types->editors) {
            auto* view = new CcEditorTypeSegment(this, editorSwitchLabel(d, types->fileName), d.id, d.id == types->currentEditorId);
            typesLayout_->addWidget(view);
            view->show();
            typeViews_ << view;
        }
    }
    types_->setVisible(!typeViews_.isEmpty());
    setVisible(!segments_.isEmpty() || !typeViews_.isEmpty());
    refreshSegments();
}

// Makes the segment views anew from segments_. With typesChanged the switch's entries are deleted
// too, and rebuild adds the new ones.
void CcBreadcrumbsControl::rebuildViews(bool typesChanged)
{
    // The list is emptied before the widgets are deleted, so nothing that runs meanwhile can reach
    // a deleted view through it.
    for (QWidget* w : std::exchange(segmentViews_, {}))
        delete w;
    for (int i = 0; i < segments_.size(); ++i) {
        auto* view = new CcBreadcrumbSegmentView(this, i);
        segmentLayout_->addWidget(view);
        view->show(); // now, so the row's size (and the reveal of its end) counts it
        segmentViews_ << view;
    }
    // Gives the row its new width now, which the scroll range depends on.
    segmentRow_->adjustSize();
    if (typesChanged)
        for (QWidget* w : std::exchange(typeViews_, {}))
            delete w;
    // A shorter path can leave the hovered index past the end.
    if (hoveredIndex_ && *hoveredIndex_ >= segments_.size())
        hoveredIndex_.reset();
}

void CcBreadcrumbsControl::refreshSegments()
{
    for (QWidget* w : segmentViews_)
        w->update();
}

// Sets the highlighted segment only; the keyboard focus of the widget is a separate matter, moved
// with setFocus and clearFocus.
void CcBreadcrumbsControl::setFocused(std::optional<int> index)
{
    focusedIndex_ = index;
    refreshSegments();
}

// Waits for the next turn of the event loop, as the scroll bar's maximum is right only once the
// new row has been laid out.
void CcBreadcrumbsControl::revealEnd()
{
    QPointer<QScrollArea> scroll = scroll_;
    QTimer::singleShot(0, this, [scroll] {
        if (scroll)
            scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
    });
}

void CcBreadcrumbsControl::revealIndex(int index)
{
    // The view is looked up when the timer fires, since a rebuild may have replaced it; an index
    // that has gone gives null and nothing scrolls.
    QTimer::singleShot(0, this, [this, index] {
        if (QWidget* view = segmentView(index))
            scroll_->ensureWidgetVisible(view, 0, 0);
    });
}

void CcBreadcrumbsControl::closePicker()
{
    // The handle is taken out of the member first, so a closed callback that comes back during
    // close finds none.
    if (auto handle = std::exchange(pickerHandle_, nullptr))
        handle->close();
}

void CcBreadcrumbsControl::schedulePickerCleanup()
{
    // With nothing open and nothing marked, no timer is needed.
    if (!pickerHandle_ && !pickerIndex_ && !focusedIndex_)
        return;
    QTimer::singleShot(0, this, [this] {
        closePicker();
        // Closing normally clears the marks through the closed callback; this handles a segment
        // focused without a picker.
        if (pickerIndex_ || focusedIndex_) {
            pickerIndex_.reset();
            setFocused(std::nullopt);
        }
    });
}

// Replaces the open picker, if there is one, with one for this segment. An index outside the
// segments is ignored, so stepping past either end does nothing.
void CcBreadcrumbsControl::openPicker(int index, std::optional<double> globalMouseX)
{
    if (index < 0 || index >= segments_.size())
        return;
    QWidget* view = segmentView(index);
    // The picker is placed by the segment's box on the screen, which means nothing for a hidden or
    // empty view.
    if (!view || !view->isVisible() || view->width() <= 0)
        return; // not laid out
    const QRect box(view->mapToGlobal(QPoint(0, 0)), view->size());
    closePicker();
    // Raised after the old picker is closed. If that calls closed at once, the marks it clears are
    // set again below; if it calls later, its number no longer fits. With picker 3 replaced by 4,
    // a late callback from 3 returns early.
    const int generation = ++pickerGeneration_;
    // Lets rebuild notice that the active tab is no longer the one this picker belongs to.
    pickerTabId_ = activeTabId();
    focusedIndex_ = index;
    pickerIndex_ = index;
    refreshSegments();
    std::weak_ptr<int> alive = alive_;
    QPointer<CcBreadcrumbsControl> self(this);
    BreadcrumbsPickerCallbacks callbacks;
    callbacks.closed = [self, alive, generation] {
        if (alive.expired() || !self || self->pickerGeneration_ != generation)
            return;
        self->pickerHandle_.reset();
        self->pickerIndex_.reset();
        self->setFocused(std::nullopt);
    };
    callbacks.step = [self, alive, generation, index](int step) {
        // Put off so that the picker's own handler has returned before openPicker closes it. From
        // index 2, a step of -1 opens the picker of segment 1.
        QTimer::singleShot(0, self, [self, alive, generation, index, step] {
            if (!alive.expired() && self && self->pickerGeneration_ == generation)
                self->openPicker(index + step);
        });
    };
    // Worked out at each call, as the window may have moved since the picker opened.
    callbacks.barBox = [self]() -> std::optional<QRect> {
        if (!self || !self->isVisible())
            return std::nullopt;
        return QRect(self->mapToGlobal(QPoint(0, 0)), self->size());
    };
    // The bar only refers to the container, so the callback uses it just while the token shows
    // that the bar still exists.
    StateContainer* container = &container_;
    callbacks.openFile = [container, alive](const QString& path) {
        if (!alive.expired())
            openFileInEditor(*container, path);
    };
    const FileChangeMap changes = container_.read(fileWatcherProvider).value();
    // globalMouseX has a value only after a click; pickers opened by key, step or command pass
    // none.
    pickerHandle_ = showBreadcrumbsFilePicker(changes, this, globalMouseX, box, roots_, segments_[index], std::move(callbacks));
}

void CcBreadcrumbsControl::focusLastSegment(bool thenSelect)
{
    QTimer::singleShot(0, this, [this, thenSelect] {
        // Tested when the timer fires, since the tab may have changed after the command was given.
        if (segments_.isEmpty())
            return;
        setFocus(Qt::ShortcutFocusReason);
        const int last = int(segments_.size()) - 1;
        setFocused(last);
        revealIndex(last);
        // Queued behind the timer of revealIndex, so the segment has been scrolled into view
        // before openPicker measures its box.
        if (thenSelect)
            QTimer::singleShot(0, this, [this, last] { openPicker(last); });
    });
}

bool CcBreadcrumbsControl::event(QEvent* event)
{
    // While a segment has the focus, its keys win over the window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride && focusedIndex_) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Keypad keys carry their own modifier, which must not count as a shortcut. With Ctrl, Alt
        // or Shift held the key is left to the window.
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier)
            switch (key->key()) {
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Down:
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
            case Qt::Key_Escape: event->accept(); return true;
            default: break;
            }
    }
    return QWidget::event(event);
}

void CcBreadcrumbsControl::keyPressEvent(QKeyEvent* e)
{
    // Without a highlighted segment the keys are not for the path and take the usual way.
    if (!focusedIndex_) {
        QWidget::keyPressEvent(e);
        return;
    }
    const int i = *focusedIndex_;
    switch (e->key()) {
    case Qt::Key_Right:
        // Stops at the ends instead of wrapping: with 4 segments, Right on index 3 tests 4 < 4 and
        // stays. The key is used up all the same.
        if (i + 1 < segments_.size()) {
            setFocused(i + 1);
            revealIndex(i + 1);
        }
        return;
    case Qt::Key_Left:
        if (i > 0) {
            setFocused(i - 1);
            revealIndex(i - 1);
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down: openPicker(i); return;
    case Qt::Key_Space:
        // Space opens a file directly, and the picker for folders and the root. The range is
        // tested because a rebuild can shorten the path under a focused index; openPicker makes
        // the same test.
        if (i < segments_.size() && segments_[i].kind == BreadcrumbKind::file)
            openFileInEditor(container_, segments_[i].path);
        else
            openPicker(i);
        return;
    case Qt::Key_Escape:
        // The mark is dropped first, so focusOutEvent has nothing left to clear when the focus
        // goes.
        setFocused(std::nullopt);
        clearFocus();
        return;
    default: QWidget::keyPressEvent(e);
    }
}

void CcBreadcrumbsControl::focusOutEvent(QFocusEvent* e)
{
    QWidget::focusOutEvent(e);
    // When a picker is open, losing the focus must not take the mark off its segment; the closed
    // callback does that later.
    if (!pickerIndex_ && focusedIndex_)
        setFocused(std::nullopt);
}

void CcBreadcrumbsControl::wheelEvent(QWheelEvent* e)
{
    QScrollBar* bar = scroll_->horizontalScrollBar();
    // Touchpads report pixels, which are used as they are; a plain wheel reports angles, where a
    // usual notch of 120 becomes 40 pixels.
    QPoint delta = e->pixelDelta().isNull() ? e->angleDelta() / 3 : e->pixelDelta();
    // Sideways movement wins; without it, an ordinary vertical wheel scrolls the row sideways.
    const int d = delta.x() != 0 ? delta.x() : delta.y();
    // Turning towards the user gives a negative delta: from 10, a delta of -40 moves to 50, or to
    // the maximum if that is less.
    bar->setValue(std::clamp(bar->value() - d, 0, bar->maximum()));
    e->accept();
}

bool CcBreadcrumbsControl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == scroll_->viewport() && event->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        // Returning true keeps the viewport from handling the same wheel event a second time.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CcBreadcrumbsControl::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    // A one pixel line along the bottom edge, at y 21 for the height of 22, parts the bar from the
    // editor.
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor(0xF1, 0xF5, 0xF9));
}

} // namespace tallisk
