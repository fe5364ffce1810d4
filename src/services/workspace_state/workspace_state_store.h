#pragma once

#include "utils/async/shared_task.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class Database;

// The coding workspace's view state (open tabs, explorer state) as opaque texts by key, in
// "workspace_state.db" of the user, project and workspace folder.
class WorkspaceStateStore {
public:
    WorkspaceStateStore(std::optional<QString> userId, QString projectId, QString workspacePath);
    ~WorkspaceStateStore();

    // 32 lower-case hex digits of the MD5 of the path's UTF-8 bytes.
    static QString workspaceHash(const QString& workspacePath);
    QString databasePath() const;

    Task<std::optional<QString>> getString(QString key);
    Task<void> setString(QString key, QString value);
    // Closes the database; the store is not used again.
    Task<void> dispose();

private:
    Task<Database*> open();
    Task<Database*> openOnce();

    std::optional<QString> userId_;
    QString projectId_;
    QString workspacePath_;
    std::unique_ptr<Database> db_;
    std::optional<SharedFuture<Database*>> opening_;
    TaskScope scope_;
};

} // namespace tallisk
