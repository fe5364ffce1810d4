#include "plugins/orchard/plant_care/presentation/daily_tasks_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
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

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtGui/QKeySequence>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

constexpr int kLongPressMs = 500;

// The round check: open, done (green with a check) or skipped (grey with a minus).
class CheckCircle : public QWidget {
public:
    CheckCircle(std::optional<CareCompletionStatus> status, std::function<void()> tap, std::function<void()> longPress, QWidget* parent)
        : QWidget(parent), status_(status), tap_(std::move(tap)), longPress_(std::move(longPress))
    {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        QColor fill = Qt::white;
        QColor border = QColor::fromRgba(AppColors::hairline);
        if (status_ == CareCompletionStatus::done)
            fill = border = QColor::fromRgba(AppColors::primaryGreen);
        else if (status_ == CareCompletionStatus::skipped)
            fill = QColor::fromRgba(AppColors::fill);
        p.setPen(QPen(border, 1.5));
        p.setBrush(fill);
        p.drawEllipse(r);
        if (status_ == CareCompletionStatus::done) {
            p.setPen(QPen(Qt::white, 2));
            p.drawPolyline(QPolygonF({QPointF(6, 11.5), QPointF(9.5, 15), QPointF(16, 7.5)}));
        } else if (status_ == CareCompletionStatus::skipped) {
            p.setPen(QPen(QColor::fromRgba(AppColors::muted), 2));
            p.drawLine(QPointF(6.5, 11), QPointF(15.5, 11));
        }
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        pressed_.start();
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        e->accept();
        if (!rect().contains(e->position().toPoint()))
            return;
        if (pressed_.isValid() && pressed_.elapsed() >= kLongPressMs)
            longPress_();
        else
            tap_();
    }

private:
    std::optional<CareCompletionStatus> status_;
    std::function<void()> tap_;
    std::function<void()> longPress_;
    QElapsedTimer pressed_;
};

QWidget* sectionOf(StateContainer& c, TaskBucket bucket, const QList<DailyTaskItem>& items, QWidget* parent)
{
    auto* section = new QWidget(parent);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(16, 12, 16, 4);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(careLabel(taskBucketEmoji(bucket), 15, AppColors::ink, section));
    header->addWidget(careLabel(taskBucketLabel(bucket), 15, AppColors::ink, section, true));
    QLabel* count = careLabel(QString::number(items.size()), 12, AppColors::slate, section);
    count->setObjectName(QStringLiteral("count"));
    count->setStyleSheet(count->styleSheet() + QStringLiteral("background: #F1F5F9; border-radius: 8px; padding: 1px 7px;"));
    header->addWidget(count);
    header->addStretch();
    column->addLayout(header);
    auto* card = new QWidget(section);
    card->setObjectName(QStringLiteral("card"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#card { background: white; border: 1px solid #E5E7EB; border-radius: 16px; }"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) {
            auto* divider = new QWidget(card);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: #EEF0F2; margin-left: 50px;"));
            divider->setContentsMargins(50, 0, 0, 0);
            rows->addWidget(divider);
        }
        rows->addWidget(new DailyTaskTile(c, items[i], card));
    }
    column->addWidget(card);
    return section;
}

} // namespace

DueBadge dueBadgeFor(const DailyTaskItem& item, const QDate& today)
{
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

DailyTaskTile::DailyTaskTile(StateContainer& container, DailyTaskItem item, QWidget* parent)
    : QWidget(parent), container_(container), item_(std::move(item))
{
    setObjectName(QStringLiteral("DailyTaskTile"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(14);
    check_ = new CheckCircle(item_.status, [this] { toggle(); }, [this] { toggleSkip(); }, this);
    row->addWidget(check_, 0, Qt::AlignVCenter);
    auto* body = new QVBoxLayout;
    body->setSpacing(2);
    auto* firstLine = new QHBoxLayout;
    firstLine->setSpacing(4);
    const bool done = item_.status == CareCompletionStatus::done;
    title_ = careLabel(item_.title, 15, done ? AppColors::muted : AppColors::ink, this);
    title_->setObjectName(QStringLiteral("title"));
    if (done) {
        QFont f = title_->font();
        f.setStrikeOut(true);
        title_->setFont(f);
    }
    title_->setMinimumWidth(0);
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    firstLine->addWidget(title_, 1);
    if (item_.isRecurring) {
        QLabel* repeat = careLabel(QStringLiteral("↻"), 12, AppColors::muted, this);
        repeat->setObjectName(QStringLiteral("repeat"));
        firstLine->addWidget(repeat);
    }
    body->addLayout(firstLine);
    QString second = item_.associatedLabel;
    if (item_.notes)
        second += QStringLiteral(" · ") + *item_.notes;
    subtitle_ = careLabel(second, 12, AppColors::muted, this);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body->addWidget(subtitle_);
    row->addLayout(body, 1);
    const DueBadge badge = dueBadgeFor(item_, QDate::currentDate());
    badge_ = careLabel(badge.text, 12, badge.color, this);
    badge_->setObjectName(QStringLiteral("badge"));
    const QColor pill = AppColors::color(badge.color, 0.08);
    badge_->setStyleSheet(badge_->styleSheet() + QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 9px; padding: 2px 8px;")
                                                     .arg(pill.red())
                                                     .arg(pill.green())
                                                     .arg(pill.blue())
                                                     .arg(pill.alphaF()));
    row->addWidget(badge_, 0, Qt::AlignVCenter);
}

void DailyTaskTile::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // One line each, cut with an ellipsis.
    title_->setText(title_->fontMetrics().elidedText(item_.title, Qt::ElideRight, title_->width()));
    QString second = item_.associatedLabel;
    if (item_.notes)
        second += QStringLiteral(" · ") + *item_.notes;
    subtitle_->setText(subtitle_->fontMetrics().elidedText(second, Qt::ElideRight, subtitle_->width()));
}

void DailyTaskTile::toggle()
{
    std::shared_ptr<CareScheduleMutator> mutator = container_.read(careScheduleMutatorProvider);
    spawnDetached(item_.status ? mutator->clear(item_) : mutator->markDone(item_), "daily task toggle");
}

void DailyTaskTile::toggleSkip()
{
    std::shared_ptr<CareScheduleMutator> mutator = container_.read(careScheduleMutatorProvider);
    spawnDetached(item_.status == CareCompletionStatus::skipped ? mutator->clear(item_) : mutator->markSkipped(item_), "daily task skip");
}

std::optional<ManualCareTask> DailyTaskTile::loadManualTask() const
{
    if (item_.key.source != CareTaskSource::manual)
        return std::nullopt;
    const auto* tasks = readIfBuilt(container_, allManualTasksStreamProvider);
    if (tasks && tasks->value().value)
        for (const ManualCareTask& t : *tasks->value().value)
            if (t.id == item_.sourceId)
                return t;
    return std::nullopt;
}

void DailyTaskTile::onRowTap()
{
    if (std::optional<ManualCareTask> task = loadManualTask())
        ManualTaskEditorSheet::show(this, container_, std::move(*task));
}

void DailyTaskTile::showManualMenu()
{
    if (item_.key.source != CareTaskSource::manual)
        return;
    FriendModal* sheet = openCareSheet(this);
    sheet->setObjectName(QStringLiteral("manualActionSheet"));
    QPointer<DailyTaskTile> self(this);
    auto addRow = [&](const QString& text, QRgb color, std::function<void()> chosen) {
        auto* b = new QPushButton(text, sheet->card());
        b->setFlat(true);
        b->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; padding: 12px; font-size: 15px; }")
                             .arg(QColor::fromRgba(color).name()));
        connect(b, &QPushButton::clicked, sheet, [sheet, chosen = std::move(chosen)] {
            sheet->close();
            chosen();
        });
        sheet->cardLayout()->addWidget(b);
    };
    addRow(I(QStringLiteral("✎  Edit task")), AppColors::ink, [self] {
        if (self)
            self->onRowTap();
    });
    addRow(I(QStringLiteral("🗑  Delete task")), AppColors::danger, [self] {
        if (!self)
            return;
        StateContainer* c = &self->container_;
        const QString id = self->item_.sourceId;
        std::shared_ptr<CareScheduleRepository> repository = c->read(careScheduleRepositoryProvider);
        // Archived at once, without asking: the task is hidden, not deleted.
        spawnDetached(
            [](std::shared_ptr<CareScheduleRepository> repository, QString id, StateContainer* c) -> Task<void> {
                auto archiving = repository->archiveManualTask(id);
                co_await std::move(archiving);
                c->invalidate(allManualTasksStreamProvider);
                c->invalidate(dailyTasksGroupedProvider);
                c->invalidate(dailyTasksProvider);
            }(repository, id, c),
            "daily task archive");
    });
    sheet->relayout();
}

void DailyTaskTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        onRowTap();
}

void DailyTaskTile::contextMenuEvent(QContextMenuEvent*) { showManualMenu(); }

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
    new QVBoxLayout(empty_);
    scroll_ = new QScrollArea(body);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Rows cut their texts to the width; they never scroll sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stack_->addWidget(statusPage);
    stack_->addWidget(empty_);
    stack_->addWidget(scroll_);
    frame.column->addWidget(body, 1);
    // The desktop's pull to refresh.
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, &DailyTasksPage::refresh);

    watchIfBuilt(container_, dailyTasksGroupedProvider, this, [this] { rebuild(); });
    watchIfBuilt(container_, allTreesStreamProvider, this, [this] { rebuild(); });
    // Kept alive so a row finds its task at once.
    watchIfBuilt(container_, allManualTasksStreamProvider, this, [] {});
    rebuild();
}

QList<DailyTaskTile*> DailyTasksPage::tiles() const { return list_ ? list_->findChildren<DailyTaskTile*>() : QList<DailyTaskTile*>(); }

void DailyTasksPage::refresh()
{
    container_.invalidate(dailyTasksGroupedProvider);
    container_.invalidate(dailyTasksProvider);
}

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
        status_->setStyleSheet(QString());
        stack_->setCurrentIndex(0);
        return;
    }
    bool any = false;
    for (const QList<DailyTaskItem>& items : *v.value)
        any = any || !items.isEmpty();
    if (!any) {
        rebuildEmpty();
        stack_->setCurrentWidget(empty_);
        return;
    }
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 96);
    column->setSpacing(0);
    for (TaskBucket b : kAllTaskBuckets)
        if (!v.value->value(b).isEmpty())
            column->addWidget(sectionOf(container_, b, v.value->value(b), list));
    column->addStretch();
    // The old list may hold the tile whose click led here: it goes after that click.
    if (QWidget* old = scroll_->takeWidget())
        old->deleteLater();
    scroll_->setWidget(list);
    list_ = list;
    stack_->setCurrentWidget(scroll_);
}

void DailyTasksPage::rebuildEmpty()
{
    QLayout* layout = empty_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* column = static_cast<QVBoxLayout*>(layout);
    const auto* trees = readIfBuilt(container_, allTreesStreamProvider);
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
