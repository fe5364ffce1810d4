#pragma once

#include "utils/async/shared_task.h"
#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace tallisk {

class Clock;

// The files of a workspace, relative to root, sorted; at most kMaxFiles.
struct WorkspaceFiles {
    QString root;
    QStringList paths;
    bool truncated = false;
    bool operator==(const WorkspaceFiles&) const = default;

    QString absolutePathOf(const QString& relativePath) const;
};

// Folders no listing enters.
const QStringList& workspaceExcludedFolders();

// The walk of the tree that serves when ripgrep cannot: skips excluded folders and what the
// root's ".gitignore" names (the first matching rule decides).
std::pair<QStringList, bool> scanWorkspaceSync(const QString& root);

// The file list of quick open: ripgrep's listing, else the walk; each root's listing is kept
// for 30 s and concurrent loads of one root share one scan.
class WorkspaceFileIndex {
public:
    static constexpr int kMaxFiles = 20000;
    static constexpr qint64 kFreshMs = 30000;

    static WorkspaceFileIndex& instance();

    // keepPaths (absolute) inside the root are listed even when ignored; never cached.
    Task<WorkspaceFiles> load(QString root, QStringList keepPaths = {});
    // None when ripgrep cannot list (it fails to run or exits with an error).
    static Task<std::optional<WorkspaceFiles>> scanWithRipgrep(QString root, QString executable);
    static WorkspaceFiles mergeKeepPaths(const WorkspaceFiles& files, const QStringList& keep);

    void setClock(Clock* clock) { clock_ = clock; }
    int scansStarted() const noexcept { return scansStarted_; }

private:
    WorkspaceFileIndex();
    Task<WorkspaceFiles> scan(QString root);

    QHash<QString, WorkspaceFiles> cache_;
    QHash<QString, qint64> cachedAt_;
    QHash<QString, SharedFuture<WorkspaceFiles>> inflight_;
    Clock* clock_ = nullptr;
    int scansStarted_ = 0;
};

} // namespace tallisk
