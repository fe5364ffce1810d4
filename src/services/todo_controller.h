#pragma once

#include "services/todo_entry.h"
#include "services/todo_persistence.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace tallisk {



// Entries are shared, never changed: a change is a new object, so a write can tell which
// entries an operation touched by identity.
using TodoEntryPtr = std::shared_ptr<const TodoEntry>;

// "o" and 8 characters of 0-9a-z from a secure source.
QString generateTodoId();

struct TodoUpdateResult {
    bool found = false;
    bool deleted = false;
    QStringList updatedFields;
    std::optional<std::pair<QString, QString>> statusChange; // wire texts; "deleted" as the new one
    std::optional<TodoEntry> entry;
    bool deleteFailed = false;
};

// One conversation's task list: an insertion-ordered list published whole on every change
// (changed), and one file per task when the conversation is stored. UI thread only.
class TodoController : public QObject {
    Q_OBJECT
public:
    explicit TodoController(std::unique_ptr<FileTodoPersistence> store = nullptr, QObject* parent = nullptr);
    ~TodoController() override;

    bool hasStore() const { return store_ != nullptr; }
    // Insertion order.
    const QList<TodoEntryPtr>& entries() const { return entries_; }
    // Oldest first; entries whose metadata has "_internal": true only with includeInternal.
    QList<TodoEntry> list(bool includeInternal = false) const;
    std::optional<TodoEntry> get(const QString& id) const;
    // The blockers that are missing or not completed, in order.
    QStringList unresolvedBlockedBy(const TodoEntry& entry) const;

    // The entry is in the list before its file is written; a write failure reaches the caller.
    Task<TodoEntry> create(QString subject, QString description, std::optional<QString> activeForm = std::nullopt,
                           Json metadata = Json::object());
    // Reads "subject", "description", "activeForm", "owner", "metadata", "status" ("deleted"
    // removes the task), "addBlocks" and "addBlockedBy"; other keys are ignored.
    Task<TodoUpdateResult> update(QString id, Json changes);
    Task<void> deleteTask(QString id);
    Task<void> resetTaskList();
    // Merges the stored tasks; entries made in memory meanwhile win.
    Task<void> load();

Q_SIGNALS:
    void changed();

private:
    void publish(QList<TodoEntryPtr> next);
    Task<void> persistDiff(QList<TodoEntryPtr> previous, QList<TodoEntryPtr> next);
    Task<bool> removeWithCascade(QString id);

    std::unique_ptr<FileTodoPersistence> store_;
    QList<TodoEntryPtr> entries_;
    TaskScope scope_;
};

} // namespace tallisk
