/*
 * Draws a background task as a list row and a shell command as a detail view. The row reads its
 * task once, when it is built; the detail view keeps following the registry. In the detail view
 * refresh() reads the output file into tail_ and then calls rebuild(), which fills the labels from
 * tail_ and the current state; a registry change calls rebuild() alone. Both stop controls spawn
 * stopBackgroundTask() in the widget's own task scope.
 */
#include "app/dodedov_chat/tasks/background_task_views.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "utils/delay_timer.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QEnterEvent>
#include <QtGui/QFontDatabase>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The 14 px cross is drawn only under the pointer; a press stops the task either way.
class KillButton : public QWidget {
public:
    KillButton(std::function<void()> onPress, QWidget* parent) : QWidget(parent), onPress_(std::move(onPress))
    {
        setFixedSize(18, 18);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(I(QStringLiteral("Stop")));
    }
    bool hovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent*) override
    {
        hovered_ = true;
        // paintEvent() depends on hovered_, so a change of it has to ask for a repaint.
        update();
    }
    void leaveEvent(QEvent*) override
    {
        hovered_ = false;
        update();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Accepting the release keeps it from passing to the row behind, which would take it as a
        // tap.
        e->accept();
        // Letting go outside the button calls the stop off.
        if (rect().contains(e->position().toPoint()) && onPress_)
            onPress_();
    }
    // QWidget's own handler would ignore the press and let it travel on to the parent row.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void paintEvent(QPaintEvent*) override
    {
        if (!hovered_)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppColors::color(AppColors::slate), 1.6, Qt::SolidLine, Qt::RoundCap));
        // An inset of 5 on each side of the 18 px button leaves an 8 by 8 square, whose diagonals
        // form the cross.
        const QRectF r = QRectF(rect()).adjusted(5, 5, -5, -5);
        p.drawLine(r.topLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomLeft());
    }

private:
    std::function<void()> onPress_;
    bool hovered_ = false;
};

// A 16 px line mark in the row colour.
class TaskIconView : public QWidget {
public:
    TaskIconView(BackgroundTaskIcon icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppColors::color(AppColors::slate), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        switch (icon_) {
        case BackgroundTaskIcon::sparkles: {
            // A four-pointed star: tips at distance r alternate with inner corners at 0.3 r on
            // both axes. For the centre (6.5, 9) and r = 5 the top tip is (6.5, 4) and the next
            // corner (8, 7.5).
            auto star = [&p](QPointF c, qreal r) {
                p.drawPolygon(QPolygonF{{c.x(), c.y() - r}, {c.x() + r * 0.3, c.y() - r * 0.3}, {c.x() + r, c.y()}, {c.x() + r * 0.3, c.y() + r * 0.3},
                                        {c.x(), c.y() + r}, {c.x() - r * 0.3, c.y() + r * 0.3}, {c.x() - r, c.y()}, {c.x() - r * 0.3, c.y() - r * 0.3}});
            };
            star({6.5, 9}, 5);
            star({12.5, 4}, 2.5);
            break;
        }
        case BackgroundTaskIcon::person:
            p.drawEllipse(QRectF(5, 2, 6, 6));
            // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the
            // ellipse, from y 9 down to 14. The lower half would run past the 16 px widget.
            p.drawArc(QRectF(2.5, 9, 11, 10), 0, 180 * 16);
            break;
        case BackgroundTaskIcon::terminal:
            p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
            p.drawPolyline(QPolygonF{{4.5, 6}, {7, 8}, {4.5, 10}});
            p.drawLine(QPointF(8.5, 10.5), QPointF(11.5, 10.5));
            break;
        case BackgroundTaskIcon::tree:
            p.drawRect(QRectF(5.5, 1.5, 5, 4));
            p.drawRect(QRectF(1.5, 10.5, 5, 4));
            p.drawRect(QRectF(9.5, 10.5, 5, 4));
            // Both connectors meet at (8, 8): this one comes down from the top box and turns to
            // the left one, the next branches off to the right.
            p.drawPolyline(QPolygonF{{8, 5.5}, {8, 8}, {4, 8}, {4, 10.5}});
            p.drawPolyline(QPolygonF{{8, 8}, {12, 8}, {12, 10.5}});
            break;
        case BackgroundTaskIcon::circle: p.drawEllipse(QRectF(2, 2, 12, 12)); break;
        }
    }

private:
    BackgroundTaskIcon icon_;
};

QFont monospace()
{
    // The platform's fixed-width font, set in pixels to match the 12 px labels it is used for.
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(12);
    return f;
}

QLabel* heading(const QString& text, QWidget* parent)
{
    QLabel* l = appLabel(text, 12, AppColors::color(AppColors::muted), QFont::DemiBold);
    l->setParent(parent);
    return l;
}

} // namespace

BackgroundTaskIcon backgroundTaskIcon(TaskType type)
{
    switch (type) {
    case TaskType::dream: return BackgroundTaskIcon::sparkles;
    case TaskType::localAgent: return BackgroundTaskIcon::person;
    case TaskType::localBash: return BackgroundTaskIcon::terminal;
    case TaskType::localWorkflow: return BackgroundTaskIcon::tree;
    default: return BackgroundTaskIcon::circle;
    }
}

// The row is a snapshot and subscribes to nothing, so a task whose status changes needs a new row
// to show it. kill_ stays null unless the task was running at this moment.
BackgroundTaskRow::BackgroundTaskRow(std::shared_ptr<TaskStateBase> task, TaskRegistry* registry, bool expanded,
                                     std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), icon_(backgroundTaskIcon(task->type))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(8);
    row->addWidget(new TaskIconView(icon_, this));
    description_ = new AppElidedLabel(this);
    // A dream's description is the app's own text; the others come from the model or the user.
    description_->setText(task->type == TaskType::dream ? I(task->description) : task->description);
    description_->setTextColor(AppColors::color(AppColors::ink));
    // The stretch gives the description whatever width the other items leave, so it is the part
    // that gets elided in a narrow row.
    row->addWidget(description_, 1);
    const bool running = task->status == TaskStatus::running;
    status_ = appLabel(backgroundTaskStatusLabel(task->status), 12,
                       AppColors::color(running ? AppColors::deepGreen : AppColors::muted));
    status_->setParent(this);
    row->addWidget(status_);
    if (running) {
        // The guarded pointer turns null if the registry is destroyed before the click, and the
        // press then does nothing. The id is copied so that the handler doesn't hold the task
        // state.
        QPointer<TaskRegistry> reg = registry;
        const QString id = task->id;
        kill_ = new KillButton(
            [this, reg, id] {
                if (reg)
                    tasks_.spawn([reg, id] { return stopBackgroundTask(id, reg.data()); }, "stop background task");
            },
            this);
        row->addWidget(kill_);
    }
    QLabel* chevron = appLabel(expanded ? QStringLiteral("⌃") : QStringLiteral("⌄"), 12, AppColors::color(AppColors::muted));
    chevron->setParent(this);
    row->addWidget(chevron);
    setCursor(Qt::PointingHandCursor);
}

QString BackgroundTaskRow::descriptionShown() const { return description_->shownText(); }

QString BackgroundTaskRow::statusText() const { return status_->text(); }

void BackgroundTaskRow::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the row is not a tap. Presses on the kill button don't get here, as it
    // accepts its own mouse events.
    if (rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

// Creates the widgets once with mostly empty labels; the refresh() at the end fills them and
// starts the polling. It has to come last, because it uses the timer, the labels and the stop
// button.
ShellTaskDetailBody::ShellTaskDetailBody(std::shared_ptr<LocalShellTaskState> task, TaskRegistry* registry, QWidget* parent)
    : QWidget(parent), given_(std::move(task)), registry_(registry)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 8, 12, 8);
    col->setSpacing(4);
    col->addWidget(heading(QStringLiteral("Status"), this));
    status_ = appLabel(QString(), 12, AppColors::color(AppColors::ink));
    col->addWidget(status_);
    col->addWidget(heading(QStringLiteral("Runtime"), this));
    runtime_ = appLabel(QString(), 12, AppColors::color(AppColors::ink));
    col->addWidget(runtime_);
    col->addWidget(heading(QStringLiteral("Command"), this));
    // The command is set here and not touched by rebuild(), so it stays that of the task handed
    // in.
    command_ = appLabel(given_->command, 12, AppColors::color(AppColors::ink));
    command_->setFont(monospace());
    command_->setWordWrap(true);
    col->addWidget(command_);
    col->addWidget(heading(QStringLiteral("Output"), this));
    output_ = appLabel(QString(), 12, AppColors::color(AppColors::ink));
    output_->setFont(monospace());
    // Output is shown literally; otherwise a line that looks like markup could be rendered as rich
    // text.
    output_->setTextFormat(Qt::PlainText);
    col->addWidget(output_);
    note_ = appLabel(QString(), 11, AppColors::color(AppColors::muted));
    // Starting from the label's own font keeps its size and changes the slant alone.
    QFont italic = note_->font();
    italic.setItalic(true);
    note_->setFont(italic);
    col->addWidget(note_);
    auto* stopRow = new QHBoxLayout();
    stopRow->addStretch(1);
    auto* stop = new AppActionButton(I(QStringLiteral("Stop")), AppActionKind::text, this);
    QPointer<TaskRegistry> reg = registry_;
    const QString id = given_->id;
    stop->onPressed([this, reg, id] {
        if (reg)
            tasks_.spawn([reg, id] { return stopBackgroundTask(id, reg.data()); }, "stop background task");
    });
    stop_ = stop;
    stopRow->addWidget(stop);
    col->addLayout(stopRow);

    timer_ = new DelayTimer(this);
    // Single-shot, because refresh() starts the next wait itself after it has read the file and
    // seen that the task goes on.
    timer_->setSingleShot(true);
    connect(timer_, &DelayTimer::timeout, this, &ShellTaskDetailBody::refresh);
    // A registry change updates status, colour and stop button at once, without reading the file
    // again.
    if (registry_)
        connect(registry_, &TaskRegistry::changed, this, &ShellTaskDetailBody::rebuild);
    refresh();
}

// The timer is a child object and is deleted by the base class, after this class's members are
// gone; stopping it here comes before that.
ShellTaskDetailBody::~ShellTaskDetailBody() { timer_->stop(); }

std::shared_ptr<LocalShellTaskState> ShellTaskDetailBody::current() const { return liveTaskState(registry_.data(), given_); }

// After the command ends, the wait already running still fires once. That last pass picks up
// output written since the previous read, then finds a terminal status and starts no new wait.
void ShellTaskDetailBody::refresh()
{
    timer_->stop();
    // Reading only: the output file belongs to the task and outlives this view.
    tail_ = readOutputTail(current()->outputFile);
    rebuild();
    if (!isTerminalTaskStatus(current()->status))
        timer_->start(kRefreshMs);
}

void ShellTaskDetailBody::rebuild()
{
    const std::shared_ptr<LocalShellTaskState> task = current();
    // This is the task's plain status name, such as "running", not the translated label the row
    // uses. With a result it reads like "failed (exit code: 3)".
    QString status = taskStatusName(task->status);
    if (task->result)
        status += QStringLiteral(" (exit code: %1)").arg(task->result->exitCode);
    setPlainText(status_, status);
    const QRgb tone = task->status == TaskStatus::completed ? AppColors::deepGreen
                      : (task->status == TaskStatus::failed || task->status == TaskStatus::killed) ? AppColors::danger
                                                                                                   : AppColors::ink;
    // QLabel draws its text in the WindowText colour, so changing that one entry recolours the
    // status and leaves the rest of the palette.
    QPalette pal = status_->palette();
    pal.setColor(QPalette::WindowText, AppColors::color(tone));
    status_->setPalette(pal);
    // Without an end time the task is measured up to now, so the runtime grows with each rebuild;
    // a start in the future shows as zero.
    const QDateTime end = task->endTime.value_or(QDateTime::currentDateTimeUtc());
    setPlainText(runtime_, formatTaskDuration(std::max<qint64>(0, task->startTime.msecsTo(end))));
    // An empty tail stands for a missing or unreadable file as well as for a command that has
    // printed nothing.
    if (tail_.text.isEmpty()) {
        output_->setText(I(QStringLiteral("No output available")));
        // Hiding the note is what makes noteText() return an empty string.
        note_->clear();
        note_->hide();
    } else {
        const QStringList lines = lastOutputLines(tail_.text);
        setPlainText(output_, lines.join(QLatin1Char('\n')));
        setPlainText(note_, outputTailNote(int(lines.size()), tail_));
        note_->show();
    }
    stop_->setVisible(task->status == TaskStatus::running);
}

QString ShellTaskDetailBody::statusText() const { return status_->text(); }
QString ShellTaskDetailBody::runtimeText() const { return runtime_->text(); }
QString ShellTaskDetailBody::outputText() const { return output_->text(); }
// isVisibleTo() tells whether the widget would show if this view did, so the answer doesn't depend
// on the view being on screen.
QString ShellTaskDetailBody::noteText() const { return note_->isVisibleTo(this) ? note_->text() : QString(); }
bool ShellTaskDetailBody::stopShown() const { return stop_->isVisibleTo(this); }
bool ShellTaskDetailBody::refreshPending() const { return timer_->isActive(); }

} // namespace tallisk
