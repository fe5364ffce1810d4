#pragma once

#include "services/todo_entry.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// Every character outside [a-zA-Z0-9_-] becomes "-", per UTF-16 code unit.
QString sanitizeTaskPathComponent(const QString& name);

// A conversation's task list on disk: one JSON file per task in the user's todos folder,
// each replaced atomically under a lock file beside it ("<id>.json.lock").
class FileTodoPersistence {
public:
    FileTodoPersistence(QString userId, QString taskListId);

    QString dir() const;
    QString taskPath(const QString& taskId) const;

    // The readable entries in listing order; empty when the folder does not exist. A task
    // file that does not read as an entry is moved aside ("<name>.corrupt") when no writer
    // holds its lock, so nothing later writes over it.
    Task<QList<TodoEntry>> readAll();
    // Fails at once when another writer holds the task's lock; the lock file stays in place.
    Task<void> writeTask(TodoEntry entry);
    Task<void> deleteTaskFile(QString taskId);
    // Task files and the lock files nobody holds; other files and subfolders stay.
    Task<void> deleteAll();

private:
    QString userId_;
    QString taskListId_;
};

} // namespace tallisk
