#pragma once

#include "app/state/shared_ui_state.h"
#include "services/todo_entry.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>


namespace tallisk {

class DelayTimer;
class TodoController;

// Closes the task list view once every task of it stayed completed for 5 seconds. It never
// changes the list: the stored tasks belong to the conversation, not to the view.
class TaskPanelAutoClear : public QObject {
    Q_OBJECT
public:
    static constexpr int kDelayMs = 5000;

    TaskPanelAutoClear(Notifier<TaskPanelView>* view, std::function<TodoController*()> todos, QObject* parent = nullptr);
    ~TaskPanelAutoClear() override;

    // Run with the shown list at every build of the tasks view.
    void arm(const QList<TodoEntry>& shown);
    void cancel();
    bool pending() const;

private:
    void fire();

    QPointer<Notifier<TaskPanelView>> view_;
    std::function<TodoController*()> todos_;
    DelayTimer* timer_ = nullptr;
};

} // namespace tallisk
