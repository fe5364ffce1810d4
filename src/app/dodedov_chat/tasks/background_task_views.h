#pragma once

#include "app/dodedov_chat/tasks/background_task_text.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QLabel;

namespace tallisk {

class AppElidedLabel;
class DelayTimer;
class LocalShellTaskState;
class TaskRegistry;

// The row's mark by the kind of task; kinds without one of their own get a plain circle.
enum class BackgroundTaskIcon { sparkles, person, terminal, tree, circle };
BackgroundTaskIcon backgroundTaskIcon(TaskType type);

// One background task in the panel's list: kind, description, status and, while it runs, a kill
// button that shows its cross only under the pointer.
class BackgroundTaskRow : public QWidget {
    Q_OBJECT
public:
    BackgroundTaskRow(std::shared_ptr<TaskStateBase> task, TaskRegistry* registry, bool expanded, std::function<void()> onTap,
                      QWidget* parent = nullptr);

    QString descriptionShown() const;
    QString statusText() const;
    QWidget* killButton() const { return kill_; }
    BackgroundTaskIcon icon() const { return icon_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> onTap_;
    BackgroundTaskIcon icon_;
    AppElidedLabel* description_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* kill_ = nullptr;
    TaskScope tasks_;
};

// The detail of a background shell command: status, runtime, command and the last lines of
// its output, re-read every second while the command runs.
class ShellTaskDetailBody : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 1000;

    ShellTaskDetailBody(std::shared_ptr<LocalShellTaskState> task, TaskRegistry* registry, QWidget* parent = nullptr);
    ~ShellTaskDetailBody() override;

    // Texts as drawn, for the screen tests.
    QString statusText() const;
    QString runtimeText() const;
    QString outputText() const;
    QString noteText() const;
    bool stopShown() const;
    bool refreshPending() const;

private:
    std::shared_ptr<LocalShellTaskState> current() const;
    void refresh();
    void rebuild();

    std::shared_ptr<LocalShellTaskState> given_;
    QPointer<TaskRegistry> registry_;
    OutputTail tail_;
    DelayTimer* timer_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* runtime_ = nullptr;
    QLabel* command_ = nullptr;
    QLabel* output_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* stop_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
