#pragma once

#include "utils/async/task.h"
#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tallisk {

// "Destination already exists: <path>".
class DestinationExistsException : public std::runtime_error {
public:
    explicit DestinationExistsException(const QString& path);
    const QString& path() const noexcept { return path_; }

private:
    QString path_;
};

// A name the user typed that would land outside the target folder ("..", a separator, NUL).
class InvalidEntryNameException : public std::runtime_error {
public:
    explicit InvalidEntryNameException(const QString& name);
    const QString& name() const noexcept { return name_; }

private:
    QString name_;
};

// A copy as it runs on its worker: what is done of what was counted first, and a stop that
// any thread may ask for. A stopped copy removes what it made and ends with CancelledError.
class ExplorerTransfer {
public:
    void cancel() noexcept { cancelled_ = true; }
    bool isCancelled() const noexcept { return cancelled_; }
    qint64 filesTotal() const noexcept { return filesTotal_; }
    qint64 filesDone() const noexcept { return filesDone_; }
    qint64 bytesTotal() const noexcept { return bytesTotal_; }
    qint64 bytesDone() const noexcept { return bytesDone_; }
    // Called on the worker after each file.
    std::function<void(const ExplorerTransfer&)> onFileDone;

    void addTotal(qint64 files, qint64 bytes) noexcept;
    void addDone(qint64 files, qint64 bytes) noexcept;

private:
    std::atomic<bool> cancelled_ = false;
    std::atomic<qint64> filesTotal_ = 0, filesDone_ = 0, bytesTotal_ = 0, bytesDone_ = 0;
};

struct ExplorerTransferOptions {
    std::optional<QString> newName; // default: the source's base name
    bool overwrite = false;
    // Where an entry replaced with overwrite goes; replacing without one fails.
    std::optional<QString> trashFolder;
    // When set, the target folder must resolve (through links and "..") inside this folder.
    std::optional<QString> insideRoot;
    std::shared_ptr<ExplorerTransfer> transfer;
};

// A copy reads only regular files: a FIFO would hold it until a writer comes, and a device such
// as /dev/zero never ends. The entry is named in the refusal.
class NotAFileOrFolderException : public std::runtime_error {
public:
    enum class Kind { fifo, device, socket, other };
    NotAFileOrFolderException(const QString& path, Kind kind);
    const QString& path() const { return path_; }
    Kind kind() const { return kind_; }
    // The sentence a user reads, in the interface language. UI thread.
    QString text() const;

private:
    QString path_;
    Kind kind_;
};

// What a failed explorer operation says, in the interface language. UI thread.
QString explorerFailureText(const std::exception_ptr& error);

// Thrown when a target folder resolves outside the folder it must stay in, or a folder would
// be copied or moved into itself through a link.
class OutsideTargetException : public std::runtime_error {
public:
    explicit OutsideTargetException(const QString& message);
};

// Throws InvalidEntryNameException unless name is one plain entry name.
void checkEntryName(const QString& name, PathStyle style = hostPathStyle());
// Where a name typed for a new entry in folder lands ("a/b" nests); throws
// InvalidEntryNameException for one that would leave the folder (absolute, "..", through a link).
QString newEntryPathInside(const QString& folder, const QString& typed);

// Each runs on a worker; errors (DestinationExistsException, file-system failures) reach the caller.
Task<QString> moveEntry(QString source, QString targetFolder, ExplorerTransferOptions options = {});
Task<QString> copyEntry(QString source, QString targetFolder, ExplorerTransferOptions options = {});
// A missing entry or a dangling link is no error.
Task<void> deleteEntry(QString path);
// Moves an entry into the project's ".qv_trash" under a free name; gives its path there.
Task<QString> moveToTrash(QString path, QString projectRoot);

QString moveEntrySync(const QString& source, const QString& targetFolder, const ExplorerTransferOptions& options = {});
QString copyEntrySync(const QString& source, const QString& targetFolder, const ExplorerTransferOptions& options = {});
void deleteEntrySync(const QString& path);
QString moveToTrashSync(const QString& path, const QString& projectRoot);

// "notes.txt" -> "notes copy.txt" -> "notes copy 2.txt"; a folder's whole name is the stem.
QString incrementName(const QString& name, bool isDir);
// The sources whose names (ignoring case) are taken in the target folder.
QStringList collectConflicts(const QStringList& sources, const QString& targetFolder);
// The paths without those nested in another of them, shortest first.
QStringList distinctParents(const QStringList& paths, PathStyle style = hostPathStyle());
// True when the entry cannot be written or its status cannot be read; false when it is absent.
bool isReadonly(const QString& path);
bool explorerSamePath(const QString& a, const QString& b, PathStyle style = hostPathStyle());

inline constexpr const char* kTrashFolderName = ".qv_trash";

} // namespace tallisk
