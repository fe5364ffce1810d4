#pragma once

#include "tasks/task.h"
#include "tasks/task_registry.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

// Running tasks first, then the rest; newest first within each group.
QList<std::shared_ptr<TaskStateBase>> sortBackgroundTasks(QList<std::shared_ptr<TaskStateBase>> tasks);

// "0s", "59s", "1m 30s", "1h 0m 0s", "1d 0h 0m".
QString formatTaskDuration(qint64 ms);

// The last 10 lines of an output, trailing blank lines left out.
QStringList lastOutputLines(const QString& text);

// "Pending", "Running", "Done", "Failed", "Stopped".
QString backgroundTaskStatusLabel(TaskStatus status);

// The end of a task's output file, as much as a detail view shows.
struct OutputTail {
    QString text;
    qint64 size = 0; // the whole file, in bytes
};
inline constexpr qint64 kOutputTailBytes = 8192;
// Only reads: a missing or unreadable file gives an empty tail.
OutputTail readOutputTail(const QString& path);
// "Showing 10 lines" and, when the tail is not the whole file, " of 19.5 KB".
QString outputTailNote(int lines, const OutputTail& tail);

// The registry's live state of a task, or the one handed over once the registry dropped it.
template <typename T>
std::shared_ptr<T> liveTaskState(const TaskRegistry* registry, const std::shared_ptr<T>& given)
{
    if (registry)
        if (auto live = std::dynamic_pointer_cast<T>(registry->get(given->id)))
            return live;
    return given;
}

// Stops a task; one that already ended, left the registry or cannot be stopped is left alone.
Task<void> stopBackgroundTask(QString taskId, TaskRegistry* registry);

} // namespace tallisk
