/*
 * Closes the task view a fixed delay after all its tasks are completed. Each arm() stops the
 * single-shot timer and starts it again when the shown list is finished; when it runs out, fire()
 * fetches the full list and sets the view to none if that is finished too.
 */
#include "app/dodedov_chat/tasks/task_panel_auto_clear.h"

#include "services/todo_controller.h"

#include "utils/delay_timer.h"

#include <algorithm>

namespace tallisk {

namespace {

// An empty list does not count as completed; all_of alone would return true for it.
bool allCompleted(const QList<TodoEntry>& list)
{
    return !list.isEmpty() && std::all_of(list.begin(), list.end(), [](const TodoEntry& e) { return e.status == TodoStatus::completed; });
}

} // namespace

TaskPanelAutoClear::TaskPanelAutoClear(Notifier<TaskPanelView>* view, std::function<TodoController*()> todos, QObject* parent)
    : QObject(parent), view_(view), todos_(std::move(todos)), timer_(new DelayTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &DelayTimer::timeout, this, &TaskPanelAutoClear::fire);
}

TaskPanelAutoClear::~TaskPanelAutoClear() { timer_->stop(); }

void TaskPanelAutoClear::arm(const QList<TodoEntry>& shown)
{
    // Stopping first means a list with an open task leaves no earlier wait running.
    timer_->stop();
    if (allCompleted(shown))
        timer_->start(kDelayMs);
}

void TaskPanelAutoClear::cancel() { timer_->stop(); }

bool TaskPanelAutoClear::pending() const { return timer_->isActive(); }

void TaskPanelAutoClear::fire()
{
    // The whole list, internal tasks included, must still be finished; a task added or
    // reopened meanwhile keeps the view open.
    TodoController* todos = todos_ ? todos_() : nullptr;
    if (!todos || !allCompleted(todos->list(true)) || !view_)
        return;
    // A different view opened during the wait is left alone.
    if (view_->value() == TaskPanelView::tasks)
        view_->set(TaskPanelView::none);
}

} // namespace tallisk
