#include "app/dodedov_chat/tasks/task_panel.h"
#include "platform/outside_text.h"
#include "app/components/shown_texts_language.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/command_bar/session_permission_mode.h"
#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/dodedov_chat/tasks/background_task_text.h"
#include "app/dodedov_chat/tasks/background_task_views.h"
#include "app/dodedov_chat/tasks/task_detail_bodies.h"
#include "app/dodedov_chat/tasks/task_panel_auto_clear.h"
#include "app/dodedov_chat/cards/todo_task_row.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/session_scope_providers.h"
#include "app/state/todo_providers.h"
#include "services/todo_controller.h"
#include "tasks/pill_label.h"
#include "tasks/task_registry.h"
#include "tool_registry.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

QString conversationIdOf(StateContainer& c)
{
    return c.read(currentDodedovChatIdProvider)->value();
}

QList<TodoEntry> visibleTodos(StateContainer& c, const QString& id)
{
    return c.read(todosProvider(id))->list(false);
}

// Keeps just the tasks that count as background and sorts them, so the pill and the panel work
// from the same list in the same order.
QList<std::shared_ptr<TaskStateBase>> backgroundTasks(StateContainer& c, const QString& id)
{
    QList<std::shared_ptr<TaskStateBase>> out;
    for (const std::shared_ptr<TaskStateBase>& t : c.read(tasksProvider(id))->snapshot())
        if (isBackgroundTask(*t))
            out << t;
    return sortBackgroundTasks(out);
}

std::optional<PermissionMode> modeOf(StateContainer& c, const QString& id)
{
    return c.read(sessionModeUiProvider(id))->value();
}

// Calls onChange (queued, once per burst) whenever anything the panel shows may have changed:
// the conversation, its tasks and background tasks, its mode, the open view, the notice.
class PanelFeeds : public QObject {
public:
    PanelFeeds(StateContainer& c, QObject* owner, std::function<void()> onChange) : QObject(owner), c_(c), onChange_(std::move(onChange))
    {
        // These links last as long as the object. What belongs to one conversation is linked in
        // follow() instead, because it has to be replaced when the current conversation changes.
        connect(c_.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, this, [this] { follow(); });
        connect(&c_.read(taskPanelViewProvider), &NotifierBase::changed, this, [this] { fire(); });
        connect(&c_.read(taskPanelExpandedTaskIdProvider), &NotifierBase::changed, this, [this] { fire(); });
        connect(&c_.read(permissionModeNoticeProvider), &NotifierBase::changed, this, [this] { fire(); });
        follow();
    }
    std::function<void()> onTodos;

private:
    // Moves the conversation-bound links to the current conversation. The old links go first, so
    // changes in the conversation left behind no longer cause rebuilds. It ends in fire() even
    // when a read throws.
    void follow()
    {
        for (const QMetaObject::Connection& l : links_)
            disconnect(l);
        links_.clear();
        try {
            const QString id = conversationIdOf(c_);
            links_ << connect(c_.read(todosProvider(id)).get(), &TodoController::changed, this, [this] {
                if (onTodos)
                    onTodos();
                fire();
            });
            links_ << connect(c_.read(tasksProvider(id)).get(), &TaskRegistry::changed, this, [this] { fire(); });
            links_ << connect(c_.read(sessionModeUiProvider(id)).get(), &NotifierBase::changed, this, [this] { fire(); });
        } catch (const std::exception&) {
            // the account is closing: nothing more to follow
        }
        fire();
    }
    // Merges a burst into one call: three changes before the event loop runs again give one
    // rebuild. Queuing also lets the signal or tap handler that made the change finish before the
    // rebuild deletes widgets.
    void fire()
    {
        if (queued_)
            return;
        queued_ = true;
        QMetaObject::invokeMethod(this, [this] {
            // Cleared before the callback, so a change made during the rebuild queues another one
            // instead of being lost.
            queued_ = false;
            onChange_();
        }, Qt::QueuedConnection);
    }

    StateContainer& c_;
    std::function<void()> onChange_;
    QList<QMetaObject::Connection> links_;
    bool queued_ = false;
};

// Points are fractions of the rectangle, so one drawing serves the 16 px header icon and the 14 px
// pill icon. The painter is saved and restored because callers go on drawing with it after the pen
// and brush were changed here.
void paintPanelIcon(QPainter& p, const QRectF& r, PanelIcon icon, const QColor& c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal w = r.width(), h = r.height(), x = r.x(), y = r.y();
    switch (icon) {
    case PanelIcon::editNote:
        // Three text lines at 0.25, 0.45 and 0.65 of the height; the last stops at 0.4 of the
        // width to leave room for the pencil stroke.
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(x + 0.12 * w, y + (0.25 + 0.2 * i) * h), QPointF(x + (i == 2 ? 0.4 : 0.6) * w, y + (0.25 + 0.2 * i) * h));
        p.drawLine(QPointF(x + 0.5 * w, y + 0.88 * h), QPointF(x + 0.88 * w, y + 0.5 * h));
        break;
    case PanelIcon::shield: {
        QPainterPath path;
        path.moveTo(x + 0.5 * w, y + 0.1 * h);
        path.lineTo(x + 0.85 * w, y + 0.25 * h);
        path.cubicTo(x + 0.85 * w, y + 0.6 * h, x + 0.7 * w, y + 0.8 * h, x + 0.5 * w, y + 0.92 * h);
        path.cubicTo(x + 0.3 * w, y + 0.8 * h, x + 0.15 * w, y + 0.6 * h, x + 0.15 * w, y + 0.25 * h);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case PanelIcon::checklist:
        for (int i = 0; i < 2; ++i) {
            const qreal cy = y + (0.32 + 0.38 * i) * h;
            p.drawPolyline(QPolygonF{QPointF(x + 0.1 * w, cy), QPointF(x + 0.2 * w, cy + 0.1 * h), QPointF(x + 0.36 * w, cy - 0.1 * h)});
            p.drawLine(QPointF(x + 0.5 * w, cy), QPointF(x + 0.9 * w, cy));
        }
        break;
    case PanelIcon::bolt: {
        // The bolt is filled rather than outlined, so the pen set above is switched off for it.
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        p.drawPolygon(QPolygonF{QPointF(x + 0.58 * w, y + 0.06 * h), QPointF(x + 0.2 * w, y + 0.56 * h), QPointF(x + 0.48 * w, y + 0.56 * h),
                                QPointF(x + 0.4 * w, y + 0.94 * h), QPointF(x + 0.8 * w, y + 0.42 * h), QPointF(x + 0.52 * w, y + 0.42 * h)});
        break;
    }
    }
    p.restore();
}

class PanelIconView : public QWidget {
public:
    PanelIconView(PanelIcon icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        paintPanelIcon(p, QRectF(rect()), icon_, AppColors::color(AppColors::slate));
    }

private:
    PanelIcon icon_;
};

// A row that fades in and rises 8 px, later rows a little later.
class StaggeredIn : public QWidget {
public:
    StaggeredIn(int index, QWidget* child, bool animate, QWidget* parent = nullptr) : QWidget(parent), child_(child)
    {
        // The wrapper owns the child and has no layout. It therefore passes on the child's size
        // hints and sets its geometry itself.
        child_->setParent(this);
        value_ = animate ? 0.0 : 1.0;
        if (animate) {
            auto* opacity = new QGraphicsOpacityEffect(this);
            opacity->setOpacity(0.0);
            setGraphicsEffect(opacity);
            auto* a = new QVariantAnimation(this);
            a->setStartValue(0.0);
            a->setEndValue(1.0);
            // The rows start together and the later ones take longer: row 0 needs 160 ms, row 3
            // needs 160 + 3 × 45 = 295 ms.
            a->setDuration(160 + 45 * index);
            a->setEasingCurve(QEasingCurve::OutCubic);
            connect(a, &QVariantAnimation::valueChanged, this, [this, opacity](const QVariant& v) {
                value_ = v.toDouble();
                opacity->setOpacity(value_);
                placeChild();
            });
            // At rest the row draws plainly.
            connect(a, &QVariantAnimation::finished, this, [this] {
                value_ = 1.0;
                // Removing the effect deletes it. The value handler above holds a raw pointer to
                // it, which is fine because the finished signal comes after the last value.
                setGraphicsEffect(nullptr);
                placeChild();
            });
            a->start(QAbstractAnimation::DeleteWhenStopped);
        }
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return child_->sizeHint(); }
    QSize minimumSizeHint() const override { return child_->minimumSizeHint(); }
    bool hasHeightForWidth() const override { return child_->hasHeightForWidth(); }
    int heightForWidth(int w) const override { return child_->hasHeightForWidth() ? child_->heightForWidth(w) : child_->sizeHint().height(); }
    QWidget* child() const { return child_; }

protected:
    void resizeEvent(QResizeEvent*) override { placeChild(); }

private:
    // The offset shrinks from 8 px at value 0 through 4 px at 0.5 to 0 at rest. The child keeps
    // the wrapper's full size and is only shifted down.
    void placeChild() { child_->setGeometry(0, int((1.0 - value_) * 8), width(), height()); }
    QWidget* child_;
    double value_ = 1.0;
};

// Icon, title, close button and the subtitle, then a rule.
QWidget* panelHeader(PanelIcon icon, const QString& title, const QString& subtitle, std::function<void()> onClose)
{
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(12, 10, 8, 0);
    col->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(new PanelIconView(icon, box));
    QLabel* t = appLabel(title, 13, AppColors::color(AppColors::ink), QFont::DemiBold);
    t->setObjectName(QStringLiteral("panel-title"));
    top->addWidget(t, 1);
    auto* close = new QWidget(box);
    close->setObjectName(QStringLiteral("panel-close"));
    close->setFixedSize(20, 20);
    close->setCursor(Qt::PointingHandCursor);
    close->setAccessibleName(I(QStringLiteral("Close")));
    // One event filter makes a plain widget into the close button: it reacts to the mouse release
    // and paints the cross itself. Returning true for the paint event keeps the widget's own
    // painting out.
    struct CloseTap : QObject {
        std::function<void()> fn;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::MouseButtonRelease && fn)
                fn();
            if (e->type() == QEvent::Paint) {
                QPainter p(static_cast<QWidget*>(o));
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(QPen(AppColors::color(AppColors::slate), 1.6, Qt::SolidLine, Qt::RoundCap));
                p.drawLine(QPointF(6, 6), QPointF(14, 14));
                p.drawLine(QPointF(14, 6), QPointF(6, 14));
                return true;
            }
            return false;
        }
    };
    auto* tap = new CloseTap;
    tap->setParent(close);
    tap->fn = std::move(onClose);
    close->installEventFilter(tap);
    top->addWidget(close);
    col->addLayout(top);
    auto* sub = new AppElidedLabel(box);
    sub->setObjectName(QStringLiteral("panel-subtitle"));
    sub->setText(subtitle);
    sub->setTextColor(AppColors::color(AppColors::muted));
    QFont f = sub->font();
    f.setPixelSize(12);
    sub->setFont(f);
    col->addWidget(sub);
    auto* rule = new QFrame(box);
    rule->setFrameShape(QFrame::HLine);
    rule->setStyleSheet(QStringLiteral("color: #DADCE0;"));
    col->addSpacing(6);
    col->addWidget(rule);
    return box;
}

// The rounded, lightly transparent card.
// (The shadow is painted by the overlay: a graphics effect here would hide the rows' own.)
class PanelShell : public QWidget {
public:
    explicit PanelShell(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppColors::color(AppColors::hairline), 1));
        p.setBrush(AppColors::color(AppColors::white, 0.82));
        // Inset by half a pixel, so the 1 px outline falls inside the widget and is not clipped at
        // its edges.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

int countStatus(const QList<TodoEntry>& todos, TodoStatus s)
{
    return int(std::count_if(todos.begin(), todos.end(), [s](const TodoEntry& e) { return e.status == s; }));
}

} // namespace

// Picks the rows to show when there are more than fit. The order is recent completions, running,
// pending, then older completions, and the list is cut after kTodoRowsShown. A list that fits is
// returned in its given order without an overflow text.
PrioritizedTodos prioritizeTodos(const QList<TodoEntry>& visible, const QHash<QString, QDateTime>& completedAt, const QDateTime& now)
{
    if (visible.size() <= kTodoRowsShown)
        return {visible, QString()};
    QSet<QString> open;
    for (const TodoEntry& e : visible)
        if (e.status != TodoStatus::completed)
            open.insert(e.id);
    QList<TodoEntry> recent, old, running, pending;
    for (const TodoEntry& e : visible) {
        if (e.status == TodoStatus::completed) {
            // A completion is recent while its age is strictly below the limit: with 30 s, one
            // from 10 s ago leads the list, and one from exactly 30 s ago goes to the end. A
            // completed task without a recorded time counts as old.
            const auto at = completedAt.constFind(e.id);
            (at != completedAt.constEnd() && at->msecsTo(now) < kRecentCompletionMs ? recent : old) << e;
        } else {
            (e.status == TodoStatus::inProgress ? running : pending) << e;
        }
    }
    // Blocked means that at least one blocker is still open in the visible list. Ids that are
    // completed or not in that list do not hold a task back.
    auto blocked = [&open](const TodoEntry& e) {
        return std::any_of(e.blockedBy.begin(), e.blockedBy.end(), [&open](const QString& id) { return open.contains(id); });
    };
    // Unblocked tasks come first, then the older creation time. A blocked task from 9:00 and free
    // ones from 9:05 and 9:01 come out as 9:01, 9:05, 9:00.
    std::stable_sort(pending.begin(), pending.end(), [&](const TodoEntry& a, const TodoEntry& b) {
        const bool ab = blocked(a), bb = blocked(b);
        if (ab != bb)
            return !ab;
        return a.createdAt < b.createdAt;
    });
    const QList<TodoEntry> ordered = recent + running + pending + old;
    PrioritizedTodos out{ordered.mid(0, kTodoRowsShown), QString()};
    // What was cut off is summed up by status, and statuses with no task are left out. Two running
    // and three pending tasks read " … +2 in progress, 3 pending".
    const QList<TodoEntry> rest = ordered.mid(kTodoRowsShown);
    QStringList parts;
    if (const int n = countStatus(rest, TodoStatus::inProgress))
        parts << I(QStringLiteral("{count} in progress"), {{"count", n}});
    if (const int n = countStatus(rest, TodoStatus::pending))
        parts << I(QStringLiteral("{count} pending"), {{"count", n}});
    if (const int n = countStatus(rest, TodoStatus::completed))
        parts << I(QStringLiteral("{count} completed"), {{"count", n}});
    out.overflow = IJoined({QStringLiteral(" … +"), IJoined(parts, QStringLiteral(", "))}, QString());
    return out;
}

QString todoPillLabel(const QList<TodoEntry>& todos)
{
    const int running = countStatus(todos, TodoStatus::inProgress);
    if (running == 0)
        return ICount(todos.size(), QStringLiteral("1 task"), QStringLiteral("{count} tasks"));
    return ICount(todos.size(), QStringLiteral("1 task · {running} running"), QStringLiteral("{count} tasks · {running} running"), {{"running", running}});
}

QString todoPanelSubtitle(const QList<TodoEntry>& todos)
{
    return ICount(todos.size(), QStringLiteral("1 task · {done} done · {running} in progress · {open} open"),
                  QStringLiteral("{count} tasks · {done} done · {running} in progress · {open} open"),
             {{"done", countStatus(todos, TodoStatus::completed)},
              {"running", countStatus(todos, TodoStatus::inProgress)},
              {"open", countStatus(todos, TodoStatus::pending)}});
}

void closeTaskPanel(StateContainer& container)
{
    // Both values are cleared together, so a panel opened later starts with its background tasks
    // folded.
    container.read(taskPanelViewProvider).set(TaskPanelView::none);
    container.read(taskPanelExpandedTaskIdProvider).set(std::nullopt);
}

void toggleTaskPanel(StateContainer& container, TaskPanelView view)
{
    // The unfolded task is dropped whether the panel closes or changes view. Asking for the view
    // already open closes it; asking for another switches straight to it.
    container.read(taskPanelExpandedTaskIdProvider).set(std::nullopt);
    Notifier<TaskPanelView>& open = container.read(taskPanelViewProvider);
    open.set(open.value() == view ? TaskPanelView::none : view);
}

// --- pill

TaskPill::TaskPill(PanelIcon icon, QString label, bool selected, std::function<void()> onTap, bool accent, QWidget* parent)
    : QWidget(parent), icon_(icon), label_(shownPlainText(label)), selected_(selected), onTap_(std::move(onTap)), accent_(accent)
{
    // A pill without a tap handler is a mere notice: it gets no hand cursor and takes no keyboard
    // focus. The member is tested here because the parameter has already been moved from.
    setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(onTap_ ? Qt::TabFocus : Qt::NoFocus);
    followKeptTexts(this, [this](const auto& follow) { follow(label_); }, [this] {
        // The pill's width is computed from its label, so a changed label needs a new layout as
        // well as a repaint.
        updateGeometry();
        update();
    });
    setAccessibleName(label_);
    QFont f = font();
    f.setPixelSize(12);
    setFont(f);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Works in step with fillColor(): both ask active(), so white content always comes with the green
// fill. Changing one without the other can make the label unreadable.
QColor TaskPill::contentColor() const
{
    if (active())
        return AppColors::color(AppColors::white);
    return AppColors::color(accent_ ? AppColors::primaryGreen : AppColors::slate);
}

QColor TaskPill::fillColor() const
{
    if (active())
        return AppColors::color(AppColors::primaryGreen);
    return AppColors::color(accent_ ? AppColors::white : AppColors::fill);
}

QSize TaskPill::sizeHint() const
{
    const QFontMetrics fm(font());
    // Left margin 12, icon 14, gap 4, text, right margin 12: a text 60 px wide gives 102. A font
    // height of 16 gives a pill height of 20 + 8 = 28. paintEvent() repeats these numbers, so
    // change them together.
    return {12 + 14 + 4 + fm.horizontalAdvance(label_) + 12, std::max(14, int(fm.height() * 1.25)) + 8};
}

void TaskPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPen border = Qt::NoPen;
    if (accent_)
        border = QPen(AppColors::color(AppColors::primaryGreen, active() ? 1.0 : 0.45), 1);
    p.setPen(border);
    p.setBrush(fillColor());
    // Half the height makes fully round ends for usual sizes; the cap of 28 takes effect only on a
    // very tall pill.
    const qreal radius = std::min<qreal>(28, r.height() / 2);
    p.drawRoundedRect(r, radius, radius);
    const qreal iconTop = (height() - 14) / 2.0;
    paintPanelIcon(p, QRectF(12, iconTop, 14, 14), icon_, contentColor());
    p.setPen(contentColor());
    // Text starts at 30, the sum of margin, icon and gap, and stops 12 before the right edge, as
    // the size hint allows for.
    p.drawText(QRectF(12 + 14 + 4, 0, width() - 30 - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

void TaskPill::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void TaskPill::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

// Accepting the press makes this widget the receiver of the matching release and keeps the press
// from going on to the parent.
void TaskPill::mousePressEvent(QMouseEvent* e) { e->accept(); }

void TaskPill::mouseReleaseEvent(QMouseEvent* e)
{
    e->accept();
    // The tap counts only if the pointer is still over the pill, so dragging off before letting go
    // cancels it.
    if (onTap_ && rect().contains(e->position().toPoint()))
        onTap_();
}

void TaskPill::keyPressEvent(QKeyEvent* e)
{
    // Gives keyboard users the same action as a click. Other keys, and these keys on a pill
    // without a handler, go on to the base class.
    if (onTap_ && (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        onTap_();
        return;
    }
    QWidget::keyPressEvent(e);
}

// --- pill row

TaskPillRow::TaskPillRow(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("task-pill-row"));
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(16, 2, 16, 4);
    scroller_ = new QScrollArea(this);
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setWidgetResizable(true);
    scroller_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller_->setStyleSheet(QStringLiteral("background: transparent;"));
    l->addWidget(scroller_);
    // The feed belongs to this row and dies with it. The direct rebuild after it fills the row at
    // once instead of waiting for the first queued call.
    new PanelFeeds(container_, this, [this] { rebuild(); });
    rebuild();
}

QList<TaskPill*> TaskPillRow::pills() const
{
    return strip_ ? strip_->findChildren<TaskPill*>() : QList<TaskPill*>{};
}

void TaskPillRow::rebuild()
{
    QString id;
    QList<TodoEntry> todos;
    QList<std::shared_ptr<TaskStateBase>> background;
    std::optional<PermissionMode> mode;
    std::optional<QString> notice;
    TaskPanelView view = TaskPanelView::none;
    // Everything is read before a widget is touched. If a read throws, the old strip stays as it
    // was instead of being left half built.
    try {
        id = conversationIdOf(container_);
        todos = visibleTodos(container_, id);
        background = backgroundTasks(container_, id);
        mode = modeOf(container_, id);
        notice = container_.read(permissionModeNoticeProvider).value();
        view = container_.read(taskPanelViewProvider).value();
    } catch (const std::exception&) {
        return; // the account is closing
    }
    const bool plan = mode == PermissionMode::plan;
    // The notice names a conversation and is shown only there; without a known mode there would be
    // nothing to put in its text.
    const bool showNotice = notice == id && mode.has_value();
    delete strip_;
    // Built anew on each rebuild, so the pills need no update path of their own. The scroll area
    // takes ownership in setWidget(), which must come after the strip has its layout.
    strip_ = new QWidget;
    auto* row = new QHBoxLayout(strip_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The tap handlers keep a pointer to the container and not to this row, and the container must
    // outlive the pills.
    StateContainer* c = &container_;
    if (plan)
        row->addWidget(new TaskPill(PanelIcon::editNote, I(QStringLiteral("Plan mode")), view == TaskPanelView::plan,
                                    [c] { toggleTaskPanel(*c, TaskPanelView::plan); }, true));
    if (showNotice) {
        auto* pill = new TaskPill(PanelIcon::shield, I(QStringLiteral("Permissions: {mode}"), {{"mode", permissionModeLabel(*mode)}}),
                                  false, {}, false);
        pill->setObjectName(QStringLiteral("permission-mode-pill"));
        pill->setAccessibleDescription(QStringLiteral("live"));
        row->addWidget(pill);
    }
    if (!todos.isEmpty())
        row->addWidget(new TaskPill(PanelIcon::checklist, todoPillLabel(todos), view == TaskPanelView::tasks,
                                    [c] { toggleTaskPanel(*c, TaskPanelView::tasks); }, false));
    if (!background.isEmpty())
        row->addWidget(new TaskPill(PanelIcon::bolt, getPillLabel(background), view == TaskPanelView::background,
                                    [c] { toggleTaskPanel(*c, TaskPanelView::background); }, false));
    row->addStretch(1);
    scroller_->setWidget(strip_);
    const bool any = plan || showNotice || !todos.isEmpty() || !background.isEmpty();
    const int h = any ? strip_->sizeHint().height() : 0;
    scroller_->setFixedHeight(h);
    setVisible(any);
    if (any)
        resize(width(), sizeHint().height());
    updateGeometry();
}

// --- overlay

TaskPanelOverlay::TaskPanelOverlay(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("task-panel-overlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    shell_ = new PanelShell(this);
    auto* col = new QVBoxLayout(shell_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    recentTimer_ = new QTimer(this);
    recentTimer_->setSingleShot(true);
    connect(recentTimer_, &QTimer::timeout, this, &TaskPanelOverlay::rebuild);
    StateContainer* c = &container_;
    // The lookup asks for the current conversation each time it is called, so it does not stay
    // tied to the one open at construction. It gives null when a read throws.
    autoClear_ = new TaskPanelAutoClear(&container_.read(taskPanelViewProvider), [c]() -> TodoController* {
        try {
            return c->read(todosProvider(conversationIdOf(*c))).get();
        } catch (const std::exception&) {
            return nullptr;
        }
    }, this);
    lastView_ = container_.read(taskPanelViewProvider).value();
    auto* feeds = new PanelFeeds(container_, this, [this] { rebuild(); });
    feeds->onTodos = [this] { onTodosChanged(); };
    // The view's own change bumps the generation at once, before any rebuild sees it.
    connect(&container_.read(taskPanelViewProvider), &NotifierBase::changed, this, [this] {
        const TaskPanelView now = container_.read(taskPanelViewProvider).value();
        // Only opening from closed starts a new generation. Switching between two views keeps it,
        // so the rows do not fade in again.
        if (lastView_ == TaskPanelView::none && now != TaskPanelView::none)
            ++generation_;
        lastView_ = now;
    });
    connect(container_.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, this, [this] { previousTodos_.reset(); });
    hide();
    // Takes the first snapshot, with nothing to compare it to. Tasks that are already completed
    // therefore get no time and count as old.
    onTodosChanged();
    rebuild();
}

TaskPanelOverlay::~TaskPanelOverlay() { recentTimer_->stop(); }

void TaskPanelOverlay::onTodosChanged()
{
    QList<TodoEntry> all;
    try {
        all = container_.read(todosProvider(conversationIdOf(container_)))->list(true);
    } catch (const std::exception&) {
        return;
    }
    QHash<QString, TodoStatus> now;
    for (const TodoEntry& e : all)
        now.insert(e.id, e.status);
    if (previousTodos_) {
        const QDateTime at = QDateTime::currentDateTime();
        for (const TodoEntry& e : all)
            if (e.status == TodoStatus::completed
                && (!previousTodos_->contains(e.id) || previousTodos_->value(e.id) != TodoStatus::completed))
                completedAt_.insert(e.id, at);
        // Forgets times of tasks that no longer exist, so the map does not grow without end.
        // erase() returns the next position, so the loop header advances nothing.
        for (auto it = completedAt_.begin(); it != completedAt_.end();)
            it = now.contains(it.key()) ? std::next(it) : completedAt_.erase(it);
    }
    // Saved last, after the comparison, and also on the first call, which makes the next change
    // the first one that can be stamped.
    previousTodos_ = now;
}

void TaskPanelOverlay::setAvailable(const QRect& area)
{
    available_ = area;
    setGeometry(area);
    placeShell();
}

// Places the card at the lower left in the overlay's own coordinates, 32 above the bottom edge. An
// area 600 high and 800 wide allows 330 in height and 460 in width; a card that needs 200 then
// sits at y = 600 - 32 - 200 = 368.
void TaskPanelOverlay::placeShell()
{
    if (!available_.isValid())
        return;
    const int maxH = std::min(int(0.55 * available_.height()), 380);
    const int maxW = std::min(available_.width() - 24, 460);
    const int h = std::min(maxH, shell_->sizeHint().height());
    shell_->setGeometry(12, available_.height() - 32 - h, std::max(0, maxW), std::max(0, h));
    // Only the card and its shadow take pointers; the rest of the overlay lets them through.
    setMask(shell_->geometry().adjusted(-kShadowSpread, -kShadowSpread, kShadowSpread, kShadowSpread + kShadowDrop));
    update();
}

// Reads the state, decides whether there is something to show, then replaces the card's content.
// Widgets from the previous rebuild are gone afterwards, apart from the shell and the detail of a
// task that stays unfolded.
void TaskPanelOverlay::rebuild()
{
    QString id;
    TaskPanelView view = TaskPanelView::none;
    QList<TodoEntry> todos;
    QList<std::shared_ptr<TaskStateBase>> background;
    std::optional<PermissionMode> mode;
    std::optional<QString> expanded;
    TaskRegistry* registry = nullptr;
    try {
        id = conversationIdOf(container_);
        view = container_.read(taskPanelViewProvider).value();
        todos = visibleTodos(container_, id);
        background = backgroundTasks(container_, id);
        mode = modeOf(container_, id);
        expanded = container_.read(taskPanelExpandedTaskIdProvider).value();
        registry = container_.read(tasksProvider(id)).get();
    } catch (const std::exception&) {
        return;
    }
    autoClear_->arm(todos);
    recentTimer_->stop();

    const bool empty = view == TaskPanelView::none || (view == TaskPanelView::tasks && todos.isEmpty())
                       || (view == TaskPanelView::background && background.isEmpty())
                       || (view == TaskPanelView::plan && mode != PermissionMode::plan);
    if (empty) {
        hide();
        if (view != TaskPanelView::none) {
            // Nothing to show: close after this frame, unless another view was opened meanwhile.
            QPointer<TaskPanelOverlay> self = this;
            QTimer::singleShot(0, this, [self, view] {
                if (self && self->container_.read(taskPanelViewProvider).value() == view)
                    closeTaskPanel(self->container_);
            });
        }
        return;
    }

    // True for the first rebuild with content after an opening. Later rebuilds of the same opening
    // place the rows at rest, so a busy task list does not keep fading in.
    const bool animate = generation_ != animatedGeneration_;
    animatedGeneration_ = generation_;
    QHash<QString, QPointer<QWidget>> keptDetails;
    // The detail of the unfolded task is kept when it stays unfolded, so its timers keep pace.
    if (expanded && details_.contains(*expanded) && details_.value(*expanded))
        keptDetails.insert(*expanded, details_.value(*expanded));
    // Details of tasks that were folded are deleted here, and the weak pointers make it harmless
    // if a widget is already gone.
    for (auto it = details_.begin(); it != details_.end(); ++it)
        if (it.value() && !keptDetails.contains(it.key()))
            delete it.value().data();
    details_ = keptDetails;
    // A kept detail is still a child inside the old content. It must be detached before that is
    // deleted below, or it would be destroyed along with it.
    for (const QPointer<QWidget>& d : std::as_const(details_))
        if (d)
            d->setParent(nullptr);
    delete content_;
    content_ = new QWidget(shell_);
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    StateContainer* c = &container_;
    auto onClose = [c] { closeTaskPanel(*c); };
    auto* scroller = new QScrollArea(content_);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area and its viewport must not paint a background, or they would cover the
    // shell's lightly transparent card.
    scroller->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* rows = new QWidget;
    auto* list = new QVBoxLayout(rows);
    list->setSpacing(0);

    if (view == TaskPanelView::tasks) {
        const QDateTime now = QDateTime::currentDateTime();
        const PrioritizedTodos p = prioritizeTodos(todos, completedAt_, now);
        // A freshly completed task moves down to the old ones once its 30 s are over.
        std::optional<qint64> wait;
        for (const TodoEntry& e : p.shown) {
            const auto at = completedAt_.constFind(e.id);
            if (e.status != TodoStatus::completed || at == completedAt_.constEnd())
                continue;
            const qint64 left = std::max<qint64>(0, now.msecsTo(at->addMSecs(kRecentCompletionMs)));
            wait = wait ? std::min(*wait, left) : left;
        }
        if (wait && todos.size() > kTodoRowsShown)
            recentTimer_->start(int(*wait));
        col->addWidget(panelHeader(PanelIcon::checklist, I(QStringLiteral("Tasks")), todoPanelSubtitle(todos), onClose));
        // Taken from the whole visible list rather than the rows shown, so a blocker that was cut
        // off into the overflow is still named. Completed blockers are left out.
        QSet<QString> open;
        for (const TodoEntry& e : todos)
            if (e.status != TodoStatus::completed)
                open.insert(e.id);
        list->setContentsMargins(12, 8, 12, 12);
        for (qsizetype i = 0; i < p.shown.size(); ++i) {
            QStringList blockers;
            for (const QString& b : p.shown[i].blockedBy)
                if (open.contains(b))
                    blockers << b;
            // The last argument is true while another row follows below; the last row shown gets
            // false even when more tasks are in the overflow.
            list->addWidget(new StaggeredIn(int(i), new TodoTaskRow(p.shown[i], blockers, i + 1 < p.shown.size()), animate));
        }
        if (!p.overflow.isEmpty()) {
            list->addSpacing(8);
            QLabel* more = appLabel(p.overflow, 12, AppColors::color(AppColors::muted));
            more->setObjectName(QStringLiteral("tasks-overflow"));
            list->addWidget(more);
        }
        rows->setObjectName(QStringLiteral("tasks#") + QString::number(generation_));
    } else if (view == TaskPanelView::background) {
        col->addWidget(panelHeader(PanelIcon::bolt, I(QStringLiteral("Background tasks")), getPillLabel(background), onClose));
        list->setContentsMargins(4, 4, 4, 12);
        QPointer<TaskRegistry> reg = registry;
        for (qsizetype i = 0; i < background.size(); ++i) {
            const std::shared_ptr<TaskStateBase>& task = background[i];
            const bool open = expanded == task->id;
            auto* entry = new QWidget;
            auto* e = new QVBoxLayout(entry);
            e->setContentsMargins(0, 0, 0, 0);
            e->setSpacing(0);
            // The tap handler keeps the id by value, since the task list here ends with this
            // rebuild. It reads the unfolded id at the moment of the tap: the same task folds,
            // another one takes its place.
            const QString taskId = task->id;
            e->addWidget(new BackgroundTaskRow(task, registry, open, [c, taskId] {
                Notifier<std::optional<QString>>& x = c->read(taskPanelExpandedTaskIdProvider);
                x.set(x.value() == taskId ? std::nullopt : std::optional(taskId));
            }));
            if (open) {
                // Empty for a task just unfolded, and for a kind that has no detail body;
                // otherwise the widget kept above is put into the new row.
                QWidget* detail = details_.value(taskId);
                if (!detail) {
                    // Tool names are looked up in the task's own session when it has one,
                    // otherwise in the current conversation.
                    const QString toolsOf = task->sessionId.value_or(id);
                    detail = makeBackgroundTaskDetailBody(task, registry, [c, toolsOf]() -> const ToolRegistry* {
                        try {
                            // The registry is loaded asynchronously, so its value may be missing.
                            // Null lets the body show raw tool names, and the body asks again on
                            // its next rebuild.
                            const auto& v = c->read(toolRegistryProvider(toolsOf)).value();
                            return v.value ? v.value->get() : nullptr;
                        } catch (const std::exception&) {
                            return nullptr;
                        }
                    });
                    details_.insert(taskId, detail);
                }
                if (detail)
                    e->addWidget(detail);
            }
            list->addWidget(new StaggeredIn(int(i), entry, animate));
        }
        rows->setObjectName(QStringLiteral("background#") + QString::number(generation_));
    } else {
        // Only the plan view gets here, as a closed panel has already returned above. The text is
        // fixed and needs no rows from the container.
        col->addWidget(panelHeader(PanelIcon::editNote, I(QStringLiteral("Plan mode")),
                                   I(QStringLiteral("Read-only planning — the model explores and analyzes without modifying files")), onClose));
        list->setContentsMargins(12, 8, 12, 12);
        QLabel* note = appLabel(I(QStringLiteral("Implementation starts only after you approve the Plan in the ExitPlanMode approval card.")), 12,
                                AppColors::color(AppColors::muted));
        note->setWordWrap(true);
        list->addWidget(note);
    }
    // Takes up spare height, so a short list stays at the top of the card.
    list->addStretch(1);
    scroller->setWidget(rows);
    col->addWidget(scroller, 1);
    static_cast<QVBoxLayout*>(shell_->layout())->addWidget(content_);
    // The card is as tall as its rows, up to its limit.
    const int rowsHeight = rows->sizeHint().height();
    // Sets the height the shell asks for, because a scroll area's own hint does not simply follow
    // its content. Rows of 250 give 250, rows of 700 give 380; placeShell() may cut the whole card
    // further, and the rows then scroll.
    scroller->setMinimumHeight(std::min(rowsHeight, 380));
    content_->show();
    show();
    raise();
    // Comes last because it reads the shell's size hint, which has to include the new content.
    placeShell();
}

void TaskPanelOverlay::paintEvent(QPaintEvent*)
{
    if (!shell_->isVisible())
        return;
    // A soft shadow below the card: black at 14 %, dropped 8, fading out over its spread.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF card = QRectF(shell_->geometry()).translated(0, kShadowDrop);
    // Draws nested rectangles from the widest inwards, each with a low opacity that rises towards
    // the card. They overlap, so the darkness adds up near the edge. The reach must stay within
    // the mask set in placeShell(), or the shadow is cut off.
    for (int i = kShadowSpread; i > 0; --i) {
        const qreal a = 0.14 * (1.0 - qreal(i) / (kShadowSpread + 1)) / kShadowSpread * 2.5;
        p.setBrush(QColor(0, 0, 0, int(255 * a)));
        p.drawRoundedRect(card.adjusted(-i, -i, i, i), 16 + i, 16 + i);
    }
}

QString TaskPanelOverlay::titleText() const
{
    auto* t = content_ ? content_->findChild<QLabel*>(QStringLiteral("panel-title")) : nullptr;
    return t ? t->text() : QString();
}

QString TaskPanelOverlay::subtitleText() const
{
    auto* t = content_ ? content_->findChild<AppElidedLabel*>(QStringLiteral("panel-subtitle")) : nullptr;
    return t ? t->shownText() : QString();
}

QStringList TaskPanelOverlay::rowTexts() const
{
    QStringList out;
    // Hiding the overlay leaves the last content in place, so visibility is checked too; otherwise
    // rows of a closed panel would be reported.
    if (!content_ || !isVisible())
        return out;
    for (TodoTaskRow* r : content_->findChildren<TodoTaskRow*>())
        out << TodoTaskRow::labelText(r->entry());
    for (BackgroundTaskRow* r : content_->findChildren<BackgroundTaskRow*>())
        out << r->descriptionShown();
    return out;
}

QString TaskPanelOverlay::overflowText() const
{
    auto* t = content_ ? content_->findChild<QLabel*>(QStringLiteral("tasks-overflow")) : nullptr;
    return t ? t->text() : QString();
}

bool TaskPanelOverlay::recentTimerPending() const { return recentTimer_->isActive(); }

// --- surface

TaskPanelSurface::TaskPanelSurface(StateContainer& container, QWidget* content)
    : QObject(content), container_(container), content_(content)
{
    // The pills and the card become siblings of the content, so they can lie over it. A content
    // without a parent hosts them itself.
    QWidget* host = content->parentWidget() ? content->parentWidget() : content;
    pills_ = new TaskPillRow(container_, host);
    overlay_ = new TaskPanelOverlay(container_, host);
    content->installEventFilter(this);
    pills_->installEventFilter(this);
    // Installed on the application to see presses on widgets anywhere in the chat. It comes after
    // the pills and overlay are created, since the filter uses them.
    qApp->installEventFilter(this);
    place();
}

TaskPanelSurface::~TaskPanelSurface()
{
    // The application object may already be gone when the surface is destroyed during shutdown.
    if (qApp)
        qApp->removeEventFilter(this);
}

void TaskPanelSurface::place()
{
    if (!content_)
        return;
    // The area must be in the host's coordinates: the content's geometry when it has a parent, its
    // own rectangle when it is the host.
    const QRect area = content_->parentWidget() ? content_->geometry() : content_->rect();
    const int h = pills_->isHidden() ? 0 : pills_->sizeHint().height();
    // QRect's bottom is the last row inside, hence the + 1: an area 600 high from 0 has bottom
    // 599, and pills 34 high start at 566. A hidden row counts as height 0.
    pills_->setGeometry(area.left(), area.bottom() + 1 - h, area.width(), h);
    pills_->raise();
    overlay_->setAvailable(area);
    // Raised after the pills, so the card lies on top where the two overlap.
    overlay_->raise();
}

bool TaskPanelSurface::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type t = event->type();
    // The filter runs before the widget handles the event, so placing is queued until the change
    // is done. This settles by itself, because setting an unchanged geometry sends no further
    // resize or move.
    if ((watched == content_ || watched == pills_) && (t == QEvent::Resize || t == QEvent::Move || t == QEvent::Show || t == QEvent::Hide))
        QMetaObject::invokeMethod(this, &TaskPanelSurface::place, Qt::QueuedConnection);
    if (t == QEvent::MouseButtonPress && watched->isWidgetType() && content_) {
        // Any press inside the chat but outside the card closes the panel and goes on.
        auto* w = static_cast<QWidget*>(watched);
        QWidget* host = content_->parentWidget() ? content_->parentWidget() : content_.data();
        // Limits closing to the chat itself: isAncestorOf() is false for widgets in other windows,
        // so a press in a dialog leaves the panel open.
        const bool inChat = w == host || host->isAncestorOf(w);
        // By position: a press the card ignores travels on to its parents.
        QWidget* card = overlay_->shell();
        const QPointF at = card->mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition());
        const bool inCard = overlay_->isVisible() && card->rect().contains(at.toPoint());
        try {
            if (inChat && !inCard && container_.read(taskPanelViewProvider).value() != TaskPanelView::none)
                closeTaskPanel(container_);
        } catch (const std::exception&) {
        }
    }
    // The press is watched but not swallowed, so the widget under the pointer still gets it.
    return QObject::eventFilter(watched, event);
}

} // namespace tallisk
