#pragma once

#include "utils/files/path_style.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace tallisk {

enum class FileChangeType { modified, added, deleted };
// "FileChangeType.modified" and so on.
QString fileChangeTypeText(FileChangeType type);

// A debounced change of one path; timestamp is when the debounce ended.
struct FileChange {
    QString path;
    FileChangeType type = FileChangeType::modified;
    QDateTime timestamp;
    bool operator==(const FileChange&) const = default;
};

// What the operating system reported. A rename arrives as its two halves.
enum class RawFileEvent { created, modified, deleted, movedFrom, movedTo, other };

// The paths a raw event is recorded under: the path itself and, for what may be an atomic
// write's temporary ("<name>.tmp.<suffix>"), the file it stands for too, so that a file whose
// own name holds ".tmp." is heard as itself; none when the path is one nobody watches (dot
// entries, build output, package folders). Windows paths are judged with either separator.
// base: the watched folder the path is under; only the part below it is judged, so a project
// that itself lies in a dot folder or a "build" folder is heard.
QStringList fileWatcherRecordPaths(const QString& rawPath, PathStyle style = hostPathStyle(), const QString& base = {});
// A rename counts as the old path deleted and the new one added.
std::optional<FileChangeType> fileChangeTypeOf(RawFileEvent event);

class DirectoryWatch;

// The process's watch of the open project (recursive) and of the folder of every open file that
// watch does not hear (outside the project, or in a folder it leaves out), turned into one
// debounced FileChange per path.
// The paths whose quiet time ended together go out as one batch: a build writing thousands of
// files costs the loop a batch per turn, not a timer and an emission per file.
class FileWatcherService : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 300;
    // At most this many changes per batch, the rest on the next turn of the loop; the change
    // map keeps a batch of this size whole, so every change reaches its observers.
    static constexpr int kMaxBatch = 80;

    static FileWatcherService& instance();
    ~FileWatcherService() override;

    void startWatching(const QString& root);
    void stopWatching();
    // The files open now, all of them: each is heard from here on, through the root's watch or
    // one of its folder's own; a folder no open file needs any more is no longer watched.
    void watchOpenFiles(const QStringList& filePaths);
    // Whether a change of this file reaches the changes.
    bool hears(const QString& filePath) const;

    const std::optional<QString>& watchedRoot() const noexcept { return watchedRoot_; }
    bool isRootWatchActive() const noexcept { return rootWatch_ != nullptr; }
    // The root is heard from the start; its folders are walked and watched on a worker, and what
    // changed in one before its watch came is reported when the walk reaches it.
    bool isSettingUp() const;
    QStringList extraFolders() const;
    int pendingCount() const { return int(pending_.size()); }

    // Where the operating system's events enter.
    void handleRawEvent(const QString& path, RawFileEvent event, const QString& base = {});

Q_SIGNALS:
    // One change per batch.
    void changes(const QList<tallisk::FileChange>& batch);
    // The system dropped events (its queue overflowed): whoever shows files looks at them again.
    void rescanNeeded();

private:
    FileWatcherService();
    // found: seen by a walk, not told by the system; a record already pending is newer.
    void record(const QString& rawPath, RawFileEvent event, const QString& base, bool found);
    void recordOne(const QString& path, FileChangeType type, bool found);
    void cancelPending();
    void flushDue();
    void removeExtra(const QString& folder);
    // The root's watch, or none when it leaves the folder out.
    bool rootHears(const QString& folder) const;
    void followOpenFiles();

    struct Pending {
        FileChangeType type;
        quint64 stamp; // of the latest event, which restarted the path's quiet time
    };
    struct Due {
        qint64 atMs;
        quint64 stamp;
        QString path;
    };
    std::unique_ptr<DirectoryWatch> rootWatch_;
    std::optional<QString> watchedRoot_;
    std::vector<std::pair<QString, std::unique_ptr<DirectoryWatch>>> extraWatches_;
    // Open files with more than one name, watched as themselves.
    std::vector<std::pair<QString, std::unique_ptr<DirectoryWatch>>> fileWatches_;
    QStringList openFiles_;
    // What an open file reached through a link really is, and the names it was opened under.
    QHash<QString, QStringList> aliases_;
    QHash<QString, Pending> pending_;
    // Every restart of a quiet time, in the order they end; an entry overtaken by a later
    // event of its path no longer matches the path's stamp and is passed over.
    std::deque<Due> due_;
    quint64 lastStamp_ = 0;
    QTimer* flushTimer_;
};

// The latest change of every path seen, oldest first, at most kMaxEntries.
using FileChangeMap = QList<FileChange>;
const FileChange* findFileChange(const FileChangeMap& map, const QString& path);
// Folds a batch in: a known path keeps its place and takes the new value.
FileChangeMap foldFileChanges(const FileChangeMap& state, const QList<FileChange>& batch);

class FileWatcherChangesNotifier : public Notifier<FileChangeMap> {
public:
    static constexpr int kMaxEntries = 120;
    FileWatcherChangesNotifier();
};

// One per container; it follows the process's watcher from its first read.
extern const Provider<FileWatcherChangesNotifier> fileWatcherProvider;

} // namespace tallisk
