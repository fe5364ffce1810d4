#pragma once

#include "utils/async/task.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

// The largest file a backup is kept of: as large a file as Edit changes.
inline constexpr qint64 kMaxFileHistoryBytes = qint64(1) << 30;

// One saved state of one file: the backup's file name, or none when the file did not exist.
// A file that existed but could not be copied (a FIFO, a device, too large, unreadable) is
// uncopied: a rewind to that state says so instead of restoring another version.
struct FileHistoryBackup {
    std::optional<QString> backupFileName;
    int version = 1;
    bool uncopied = false;
    bool operator==(const FileHistoryBackup&) const = default;
};

// The files of the history as they were when one user message was sent.
struct FileHistorySnapshot {
    QString messageId;
    std::vector<std::pair<QString, FileHistoryBackup>> trackedFileBackups; // by path key, in insertion order
    const FileHistoryBackup* find(const QString& key) const;
};

// The rewind history of one conversation. Backups lie in "file-history/<conversation id>" of
// the account's own folder, so neither two conversations nor two accounts share them. Without an
// account folder nothing is kept (a rewind has nothing to go back to).
struct FileHistoryState {
    static constexpr int kMaxSnapshots = 100;

    explicit FileHistoryState(QString conversationId, QString accountFolder = {})
        : conversationId(std::move(conversationId)), accountFolder(std::move(accountFolder))
    {
    }

    QString conversationId;
    QString accountFolder;
    QList<FileHistorySnapshot> snapshots; // oldest first
    QStringList trackedFiles;             // path keys, in insertion order
    // For a file outside the project (an absolute key), or one a link on the way led to: its
    // folder as the kernel resolved it when the file was first changed, the way a rewind goes
    // back to it without following links.
    QHash<QString, QString> resolvedFolders;
    int snapshotCount = 0;
};

struct DiffStats {
    QStringList filesChanged;
    qint64 insertions = 0;
    qint64 deletions = 0;
    bool operator==(const DiffStats&) const = default;
};

// "<16 hex digits of the path's SHA-256>@v<version>".
QString fileHistoryBackupFileName(const QString& path, int version);
// "<account folder>/file-history/<conversation id>"; empty without an account folder.
QString fileHistoryBackupDir(const QString& accountFolder, const QString& conversationId);
QString fileHistoryBackupDir(const FileHistoryState& history);

// Records the file's content before an agent tool changes it; never fails.
Task<void> fileHistoryTrackEdit(std::shared_ptr<FileHistoryState> history, QString path);
Task<void> fileHistoryMakeSnapshot(std::shared_ptr<FileHistoryState> history, QString messageId);
// The absolute paths restored or deleted; throws std::logic_error "The selected snapshot was
// not found" when no snapshot has the id.
Task<QStringList> fileHistoryRewind(std::shared_ptr<FileHistoryState> history, QString messageId);
Task<std::optional<DiffStats>> fileHistoryGetDiffStats(std::shared_ptr<FileHistoryState> history, QString messageId);

// Lines a rewind would bring back (insertions) and remove (deletions). The common head and
// tail are set apart first; a middle too large for the alignment table counts as replaced.
std::pair<qint64, qint64> fileHistoryDiffLineCounts(const QString& current, const QString& backup);

} // namespace tallisk
