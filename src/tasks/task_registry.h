#pragma once

#include "services/diagnostics/diagnostics.h"
#include "tasks/task.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>


namespace tallisk {

class DelayTimer;

// A conversation's background tasks by id. Every change publishes (changed); terminal tasks
// leave 5 s after their last update. UI thread only.
class TaskRegistry : public QObject {
    Q_OBJECT
public:
    static constexpr int kEvictionDelayMs = 5000;

    explicit TaskRegistry(std::optional<QString> sessionId = std::nullopt);
    ~TaskRegistry() override;

    const std::optional<QString>& sessionId() const { return sessionId_; }
    // Empty once disposed.
    QHash<QString, std::shared_ptr<TaskStateBase>> snapshot() const;
    std::shared_ptr<TaskStateBase> get(const QString& id) const;
    bool hasRunningTask() const;

    // Throws a state error "Task already registered: <id>" for a known id.
    void registerTask(std::shared_ptr<TaskStateBase> state);

    // Applies update when a task of that id is a T; a terminal result schedules eviction.
    template <typename T>
    void updateTaskState(const QString& id, const std::function<void(T&)>& update)
    {
        if (disposed_)
            return;
        auto it = tasks_.find(id);
        if (it == tasks_.end())
            return;
        T* typed = dynamic_cast<T*>(it.value().get());
        if (!typed)
            return;
        const TaskStatus before = typed->status;
        update(*typed);
        afterUpdate(id, before);
    }

    void evictTask(const QString& id);
    void dispose();
    bool isDisposed() const { return disposed_; }

Q_SIGNALS:
    void changed();

private:
    void afterUpdate(const QString& id, TaskStatus before);
    void scheduleEviction(const QString& id);

    std::optional<QString> sessionId_;
    QHash<QString, std::shared_ptr<TaskStateBase>> tasks_;
    QHash<QString, DelayTimer*> evictionTimers_;
    // One "task.runtime" operation per task that has not ended yet.
    QHash<QString, DiagnosticOperation> operations_;
    bool disposed_ = false;
};

} // namespace tallisk
