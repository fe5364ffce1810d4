/*
 * Shows care tasks grouped by due bucket and lets the user complete, skip, edit or archive them.
 * rebuild reads the grouped provider and chooses the status, empty or list page; taskLines
 * flattens the groups into rows that DailyTaskDelegate paints. An occurrence row carries its
 * DailyTaskItem as payload and a heading carries none, and both painting and input rely on that
 * difference. Actions write through the schedule mutator or repository in detached tasks and do
 * not touch the rows themselves; the page redraws when a watched provider changes.
 */
#include "plugins/orchard/plant_care/presentation/daily_tasks_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/friend_chat/friend_modal.h"
#include "app/router/app_router.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_care/presentation/care_sheet.h"
#include "plugins/orchard/plant_care/presentation/manual_task_editor_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPointer>
#include <QtGui/QKeySequence>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// A pill of text ending at right, centred on y; returns its left edge.
qreal pill(QPainter& p, qreal right, qreal y, const QString& text, const QFont& font, QRgb ink, QColor fill)
{
    // The box is the text width plus 8 pixels of padding on both sides. With right at 400 and a
    // text 40 wide, it spans 344 to 400 and 344 is returned, so the caller can lay out what stands
    // to its left.
    const QFontMetrics metrics(font);
    const QRectF box(right - metrics.horizontalAdvance(text) - 16, y - 10, metrics.horizontalAdvance(text) + 16, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, 9, 9);
    p.setFont(font);
    p.setPen(QColor::fromRgba(ink));
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
    return box.left();
}

// The round check: open, done (green with a check) or skipped (grey with a minus).
void paintCheck(QPainter& p, const QRectF& at, std::optional<CareCompletionStatus> status)
{
    // The inset of 0.75 is half the 1.5 pen width, which keeps the whole outline inside the 22
    // pixel square.
    const QRectF r = QRectF(at.center().x() - 11, at.center().y() - 11, 22, 22).adjusted(0.75, 0.75, -0.75, -0.75);
    QColor fill = Qt::white;
    QColor border = QColor::fromRgba(AppColors::hairline);
    // An empty optional equals neither status, so an open task keeps the white fill and hairline
    // border.
    if (status == CareCompletionStatus::done)
        fill = border = QColor::fromRgba(AppColors::primaryGreen);
    else if (status == CareCompletionStatus::skipped)
        fill = QColor::fromRgba(AppColors::fill);
    p.setPen(QPen(border, 1.5));
    p.setBrush(fill);
    p.drawEllipse(r);
    // The marks are offsets from the inset circle, 20.5 wide with its centre at 10.25; the minus
    // runs from 5.75 to 14.75 at that height and so sits in the middle.
    const QPointF o = r.topLeft();
    if (status == CareCompletionStatus::done) {
        p.setPen(QPen(Qt::white, 2));
        p.drawPolyline(QPolygonF({o + QPointF(5.25, 10.75), o + QPointF(8.75, 14.25), o + QPointF(15.25, 6.75)}));
    } else if (status == CareCompletionStatus::skipped) {
        p.setPen(QPen(QColor::fromRgba(AppColors::muted), 2));
        p.drawLine(o + QPointF(5.75, 10.25), o + QPointF(14.75, 10.25));
    }
}

// A group's heading (its emoji, name and count) or an occurrence: the check, the title (struck
// through once done, ↻ when it repeats), the subject and notes, the due badge.
class DailyTaskDelegate : public AppRowCardDelegate {
public:
    explicit DailyTaskDelegate(QObject* parent) : AppRowCardDelegate(AppRowCardShape::line, parent) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override { return {std::max(option.rect.width(), 100), 56}; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QPainter& p = *painter;
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(option.rect).adjusted(16, 0, -16, 0);
        // The cast is unchecked, so the view's model must be an AppRowListModel itself, without a
        // proxy in between. A null row leaves the payload invalid and is painted as a heading.
        const AppListRow* row = static_cast<const AppRowListModel*>(index.model())->rowAt(index.row());
        const QVariant payload = row ? row->payload : QVariant();
        const QString title = index.data(AppRowListModel::titleRole).toString();
        const QString subtitle = index.data(AppRowListModel::subtitleRole).toString();
        // taskLines gives headings an invalid payload, and that alone tells them from occurrences.
        if (!payload.isValid()) {
            const QFont font = sized(option.font, 15, false);
            const QRectF line(box.left(), box.top() + 16, box.width(), box.height() - 20);
            qreal x = plainLine(p, line, index.data(AppRowListModel::glyphRole).toString(), font, QColor::fromRgba(AppColors::ink)) + 6;
            x = plainLine(p, QRectF(x, line.top(), line.right() - x, line.height()), title, sized(option.font, 15, true), QColor::fromRgba(AppColors::ink)) + 6;
            const QFont small = sized(option.font, 12, false);
            // pill is placed by its right edge, so the width of the count and the 16 of padding
            // are added to make its left edge fall on x: for x 100 and a count 8 wide, right is
            // 124 and left is 100.
            pill(p, x + QFontMetrics(small).horizontalAdvance(subtitle) + 16, line.center().y(), subtitle, small, AppColors::slate, QColor(0xF1, 0xF5, 0xF9));
            // This early return needs its own restore to balance the save at the top.
            p.restore();
            return;
        }
        const DailyTaskItem item = payload.value<DailyTaskItem>();
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRect(box);
        p.setPen(QColor(0xEE, 0xF2, 0xF8));
        // The divider starts 50 in, level with the title. The hover fill that follows begins one
        // pixel lower so as not to cover it.
        p.drawLine(QPointF(box.left() + 50, box.top()), QPointF(box.right(), box.top()));
        if (option.state & QStyle::State_MouseOver)
            p.fillRect(box.adjusted(0, 1, 0, 0), QColor(0xF8, 0xFA, 0xFC));
        paintCheck(p, AppRowCardDelegate::markRect(option.rect).translated(14, 0), item.status);
        const DueBadge badge = dueBadgeFor(item, QDate::currentDate());
        const QFont small = sized(option.font, 12, false);
        // The badge is painted before the title because its left edge, less a gap of 14, limits
        // the width left for the text.
        const qreal right = pill(p, box.right() - 14, box.center().y(), badge.text, small, badge.color, AppColors::color(badge.color, 0.08)) - 14;
        const qreal left = box.left() + 50;
        const bool done = item.status == CareCompletionStatus::done;
        QFont titleFont = sized(option.font, 15, false);
        titleFont.setStrikeOut(done);
        // Room for the repeat mark is taken off the title's box beforehand, so a long title cannot
        // push the mark into the badge.
        const qreal repeatWidth = item.isRecurring ? QFontMetrics(small).horizontalAdvance(QStringLiteral("↻")) + 4 : 0;
        const QRectF titleBox(left, box.top() + 8, right - left - repeatWidth, 22);
        const qreal end = plainLine(p, titleBox, title, titleFont, QColor::fromRgba(done ? AppColors::muted : AppColors::ink));
        if (item.isRecurring)
            plainLine(p, QRectF(end + 4, titleBox.top(), repeatWidth, titleBox.height()), QStringLiteral("↻"), small, QColor::fromRgba(AppColors::muted));
        plainLine(p, QRectF(left, box.top() + 30, right - left, 18), subtitle, small, QColor::fromRgba(AppColors::muted));
        p.restore();
    }
};

// The lines of the grouped occurrences, headings first in each group.
std::vector<AppListRow> taskLines(const QMap<TaskBucket, QList<DailyTaskItem>>& grouped)
{
    // Follows the order of kAllTaskBuckets, not the map's, and leaves out buckets without items.
    // The function uses nothing but its argument, which lets it run apart from the page.
    std::vector<AppListRow> out;
    for (TaskBucket b : kAllTaskBuckets) {
        const QList<DailyTaskItem> items = grouped.value(b);
        if (items.isEmpty())
            continue;
        // The prefixed id names the bucket, and the subtitle holds the item count that the
        // delegate paints as a pill.
        out.push_back(AppListRow{QStringLiteral("bucket:%1").arg(int(b)), taskBucketLabel(b), QString::number(items.size()), taskBucketEmoji(b), QVariant()});
        for (const DailyTaskItem& item : items) {
            QString second = item.associatedLabel;
            if (item.notes)
                second += QStringLiteral(" · ") + *item.notes;
            out.push_back(AppListRow{item.key.toString(), item.title, second, QString(), QVariant::fromValue(item)});
        }
    }
    return out;
}

} // namespace

// The bucket picks the wording and colour; the date supplies just the number of days.
DueBadge dueBadgeFor(const DailyTaskItem& item, const QDate& today)
{
    // Negative for past dates: with today 10 May, an item of 7 May gives -3 and reads "3 days ago"
    // after the sign is turned, while 12 May gives 2 and "in 2 days".
    const qint64 d = today.daysTo(item.date.date());
    switch (item.bucket) {
    case TaskBucket::overdue:
        return {d == -1 ? I(QStringLiteral("Yesterday")) : I(QStringLiteral("{count} days ago"), {{QStringLiteral("count"), -d}}), AppColors::danger};
    case TaskBucket::today: return {I(QStringLiteral("Today")), AppColors::primaryGreen};
    case TaskBucket::upcoming:
        return {d == 1 ? I(QStringLiteral("Tomorrow")) : I(QStringLiteral("in {count} days"), {{QStringLiteral("count"), d}}), AppColors::slate};
    }
    return {};
}

DailyTasksPage::DailyTasksPage(StateContainer& container, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), router_(router)
{
    setObjectName(QStringLiteral("DailyTasksPage"));
    setProperty("routeTitle", I(QStringLiteral("Daily Care")));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::surface);
    connect(frame.back, &QAbstractButton::clicked, this, [this] { goBackOr(router_, QStringLiteral("/")); });
    frame.barRow->addWidget(careLabel(I(QStringLiteral("Daily Care")), 20, AppColors::ink, frame.bar, true));
    frame.barRow->addStretch();
    frame.column->addWidget(frame.bar);
    auto* body = new QWidget(this);
    stack_ = new QStackedLayout(body);
    auto* statusPage = new QWidget(body);
    auto* statusColumn = new QVBoxLayout(statusPage);
    status_ = careLabel(QString(), 14, AppColors::ink, statusPage);
    status_->setObjectName(QStringLiteral("status"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusColumn->addWidget(status_, 1);
    empty_ = new QWidget(body);
    empty_->setObjectName(QStringLiteral("emptyState"));
    // Installs the layout on empty_, which owns it from then on; rebuildEmpty fetches it again
    // through empty_->layout().
    new QVBoxLayout(empty_);
    rows_ = new AppRowListModel(this);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, body);
    list_->setObjectName(QStringLiteral("dailyTaskList"));
    list_->setCardDelegate(new DailyTaskDelegate(list_));
    list_->setSpacing(0);
    list_->setMarkAction(true);
    // A click on the check toggles completion and holding it toggles skipping. Headings pass
    // through the same signals and are dropped by itemOf.
    connect(list_, &AppRowListView::markClicked, this, [this](const AppListRow& row) {
        if (std::optional<DailyTaskItem> item = itemOf(row))
            toggle(*item);
    });
    connect(list_, &AppRowListView::markHeld, this, [this](const AppListRow& row) {
        if (std::optional<DailyTaskItem> item = itemOf(row))
            toggleSkip(*item);
    });
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        if (std::optional<DailyTaskItem> item = itemOf(row))
            open(*item);
    });
    // The row pointer can be null, so it is tested before itemOf dereferences it.
    connect(list_, &AppRowListView::menuRequested, this, [this](const AppListRow* row, QPoint) {
        if (std::optional<DailyTaskItem> item = row ? itemOf(*row) : std::nullopt)
            showManualMenu(*item);
    });
    // The status page has to remain first, because rebuild selects it by index 0.
    stack_->addWidget(statusPage);
    stack_->addWidget(empty_);
    stack_->addWidget(list_);
    frame.column->addWidget(body, 1);
    // The desktop's pull to refresh.
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, &DailyTasksPage::refresh);

    watchIfBuilt(container_, dailyTasksGroupedProvider, this, [this] { rebuild(); });
    watchIfBuilt(container_, allTreesStreamProvider, this, [this] { rebuild(); });
    // Kept alive so a row finds its task at once.
    watchIfBuilt(container_, allManualTasksStreamProvider, this, [] {});
    // Gives the page its first content without waiting for a provider to change.
    rebuild();
}

// A heading's invalid payload cannot convert, so it yields nullopt and the handlers ignore it.
std::optional<DailyTaskItem> DailyTasksPage::itemOf(const AppListRow& row)
{
    if (!row.payload.canConvert<DailyTaskItem>())
        return std::nullopt;
    return row.payload.value<DailyTaskItem>();
}

// Any existing status is cleared, so a click on a skipped task reopens it instead of marking it
// done; a second click then completes it.
void DailyTasksPage::toggle(const DailyTaskItem& item)
{
    std::shared_ptr<CareScheduleMutator> mutator = container_.read(careScheduleMutatorProvider);
    spawnDetached(item.status ? mutator->clear(item) : mutator->markDone(item), "daily task toggle");
}

// Unlike toggle, this replaces one status by another: a done task becomes skipped directly, and
// just an already skipped one is cleared.
void DailyTasksPage::toggleSkip(const DailyTaskItem& item)
{
    std::shared_ptr<CareScheduleMutator> mutator = container_.read(careScheduleMutatorProvider);
    spawnDetached(item.status == CareCompletionStatus::skipped ? mutator->clear(item) : mutator->markSkipped(item), "daily task skip");
}

// Looks the task up in the stream's current value and returns a copy. The result is nullopt for
// tasks from another source, while the stream has no value, and when the id is not in the list.
std::optional<ManualCareTask> DailyTasksPage::loadManualTask(const DailyTaskItem& item) const
{
    if (item.key.source != CareTaskSource::manual)
        return std::nullopt;
    const auto* tasks = readIfBuilt(container_, allManualTasksStreamProvider);
    if (tasks && tasks->value().value)
        for (const ManualCareTask& t : *tasks->value().value)
            if (t.id == item.sourceId)
                return t;
    return std::nullopt;
}

// Without a matching manual task nothing opens, so activating a task from another source has no
// effect.
void DailyTasksPage::open(const DailyTaskItem& item)
{
    if (std::optional<ManualCareTask> task = loadManualTask(item))
        ManualTaskEditorSheet::show(this, container_, std::move(*task));
}

void DailyTasksPage::showManualMenu(const DailyTaskItem& item)
{
    if (item.key.source != CareTaskSource::manual)
        return;
    FriendModal* sheet = openCareSheet(this);
    sheet->setObjectName(QStringLiteral("manualActionSheet"));
    // The sheet's callbacks can run after the page is gone, so they hold a guarded pointer that
    // turns null with it. They also copy the item or its id, since a rebuild may replace the rows
    // meanwhile.
    QPointer<DailyTasksPage> self(this);
    auto addRow = [&](const QString& text, QRgb color, std::function<void()> chosen) {
        auto* b = new QPushButton(text, sheet->card());
        b->setFlat(true);
        b->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; padding: 12px; font-size: 15px; }")
                             .arg(QColor::fromRgba(color).name()));
        // The sheet is closed before the action runs, so an editor opened by the action does not
        // appear beneath it.
        connect(b, &QPushButton::clicked, sheet, [sheet, chosen = std::move(chosen)] {
            sheet->close();
            chosen();
        });
        sheet->cardLayout()->addWidget(b);
    };
    addRow(I(QStringLiteral("✎  Edit task")), AppColors::ink, [self, item] {
        if (self)
            self->open(item);
    });
    addRow(I(QStringLiteral("🗑  Delete task")), AppColors::danger, [self, id = item.sourceId] {
        if (!self)
            return;
        // The archiving can outlast the page, so it gets the container's address and shared
        // ownership of the repository instead of self. They are passed as parameters, which the
        // coroutine frame keeps; captures would disappear with the temporary lambda. The container
        // itself must outlive the task.
        StateContainer* c = &self->container_;
        std::shared_ptr<CareScheduleRepository> repository = c->read(careScheduleRepositoryProvider);
        // Archived at once, without asking: the task is hidden, not deleted.
        spawnDetached(
            [](std::shared_ptr<CareScheduleRepository> repository, QString id, StateContainer* c) -> Task<void> {
                auto archiving = repository->archiveManualTask(id);
                co_await std::move(archiving);
                // Reached after the archiving has succeeded; an exception from the co_await skips
                // the invalidations and the lists stay as they were.
                c->invalidate(allManualTasksStreamProvider);
                c->invalidate(dailyTasksGroupedProvider);
                c->invalidate(dailyTasksProvider);
            }(repository, id, c),
            "daily task archive");
    });
    // The rows were added after the sheet was made, so it is laid out again to fit them.
    sheet->relayout();
}

// Does not redraw by itself: the new tasks reach the page through the watch on the grouped
// provider.
void DailyTasksPage::refresh()
{
    container_.invalidate(dailyTasksGroupedProvider);
    container_.invalidate(dailyTasksProvider);
}

// Tests for an error, then a missing value, then no tasks, and shows the list last. The error
// comes first, so it hides tasks even if a value is set.
void DailyTasksPage::rebuild()
{
    using Grouped = QMap<TaskBucket, QList<DailyTaskItem>>;
    const AsyncValue<Grouped>& v = container_.read(dailyTasksGroupedProvider).value();
    if (v.kind == AsyncValue<Grouped>::Kind::error) {
        status_->setText(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(v.error)}}));
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::danger).name()));
        stack_->setCurrentIndex(0);
        return;
    }
    if (!v.value) {
        status_->setText(QStringLiteral("…"));
        // The same label shows errors in red, so the style is cleared here to keep the loading
        // mark from inheriting that colour.
        status_->setStyleSheet(QString());
        stack_->setCurrentIndex(0);
        return;
    }
    bool any = false;
    // Looks into the lists because a map with entries can still hold no task, when its buckets are
    // all empty.
    for (const QList<DailyTaskItem>& items : *v.value)
        any = any || !items.isEmpty();
    if (!any) {
        rebuildEmpty();
        stack_->setCurrentWidget(empty_);
        return;
    }
    // The groups are shared, not copied: their lines are made on a worker.
    const bool shown = stack_->currentWidget() == list_;
    rows_->setSource(appListPages([grouped = *v.value] { return taskLines(grouped); }), shown);
    stack_->setCurrentWidget(list_);
}

// Builds the empty page anew each time, since its text and button depend on whether there are
// plants.
void DailyTasksPage::rebuildEmpty()
{
    QLayout* layout = empty_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        // A stretch has no widget, so widget() returns null and this delete does nothing. Taking
        // an item out of the layout leaves its widget alive, hence the two deletes.
        delete item->widget();
        delete item;
    }
    auto* column = static_cast<QVBoxLayout*>(layout);
    const auto* trees = readIfBuilt(container_, allTreesStreamProvider);
    // Trees that are still loading or cannot be read count as none; the watch on them rebuilds
    // this page when they arrive.
    const bool hasTrees = trees && trees->value().value && !trees->value().value->isEmpty();
    column->addStretch();
    auto centred = [&](QLabel* l) {
        l->setAlignment(Qt::AlignCenter);
        column->addWidget(l);
    };
    centred(careLabel(QStringLiteral("📅"), 48, AppColors::ink, empty_));
    if (hasTrees) {
        centred(careLabel(I(QStringLiteral("Nothing to do today")), 17, AppColors::ink, empty_, true));
        centred(careLabel(I(QStringLiteral("Adopt a protocol or add a custom task;\nwhat is due each day shows up here.")), 13, AppColors::slate, empty_));
        auto* add = new QPushButton(I(QStringLiteral("＋ Add a custom task")), empty_);
        add->setObjectName(QStringLiteral("addTask"));
        // Called without a task, unlike in open, where the editor receives an existing one.
        connect(add, &QPushButton::clicked, this, [this] { ManualTaskEditorSheet::show(this, container_); });
        column->addWidget(add, 0, Qt::AlignHCenter);
    } else {
        centred(careLabel(I(QStringLiteral("Start with a plant")), 17, AppColors::ink, empty_, true));
        centred(careLabel(I(QStringLiteral("Add a plant, then adopt a growing protocol,\nand the daily tasks are scheduled for you.")), 13, AppColors::slate, empty_));
        centred(careLabel(I(QStringLiteral("Tell the AI in the chat which plants to register.")), 12, AppColors::muted, empty_));
    }
    column->addStretch();
}

} // namespace tallisk
