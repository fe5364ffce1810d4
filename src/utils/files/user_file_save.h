#pragma once

#include "utils/async/task.h"
#include "utils/shown_text.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// The file as a save's text was made from. The save writes only while the file still is that.
struct UserFileBasis {
    enum class Presence { present, presentOrMissing, missing };
    Presence presence = Presence::present;
    qint64 size = 0;
    QByteArray sha256; // of the bytes read
    // A file modified later than this has changed, whatever its bytes; unset: bytes only.
    std::optional<QDateTime> notModifiedAfter;
    quint64 inode = 0; // 0: not checked

    static UserFileBasis ofBytes(const QByteArray& bytes);
    static UserFileBasis absent();
};

struct UserFileSaveResult {
    enum class Status { saved, conflict, failed };
    Status status = Status::saved;
    // Why, for conflicts and failures; translated where it is shown.
    ShownText reason;
    QDateTime mtime;
    quint64 inode = 0;
    bool ok() const { return status == Status::saved; }
};

// Writes a user's file so that nothing is lost on failure: re-checks the file against basis in
// the same step as the write (none: no check), keeps the target's mode, owner, group, extended
// attributes (ACLs too) and hard links, writes through symbolic links, and names why it failed.
// A hard-linked file, or a writable one in a folder that refuses new files, is written in place
// after room is reserved and its old bytes are set aside in the application's own folder (or not
// at all when they cannot be); a failed in-place write puts the old bytes back. Blocking: call it
// on a worker.
// judgedTarget: the file a permission decision judged the save to land in (links followed); the
// save refuses when path no longer leads there.
UserFileSaveResult saveUserFile(const QString& path, const QByteArray& bytes, const std::optional<UserFileBasis>& basis,
                                const std::optional<QString>& judgedTarget = std::nullopt);

// Removes a user's file only while it still is the file basis describes (read through a link
// at the name, which goes itself): an edit made since it was read keeps the file, a conflict.
// A file already gone is a removal done. Blocking: call it on a worker.
UserFileSaveResult removeUserFile(const QString& path, const UserFileBasis& basis);

#ifdef Q_OS_UNIX
// Why a file operation failed, by its errno, in words the catalog translates.
ShownText fileErrorReason(int error);

// A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, which a save reports and
// cleans up after, instead of ending the process with SIGXFSZ. Run once at start, before any
// thread that writes.
void letWritesPastTheFileSizeLimitFail();

// Puts back the old text of every in-place save that a kill cut short (a file left holding
// neither its old nor its new bytes whole). Run once at start; a save of such a file does it for
// that file first. Blocking: call it on a worker.
void finishInterruptedUserFileSaves();

// The same save of the file called name in the folder held open as folderFd, which the caller
// reached without following a link: every step is taken from that folder, and a link standing
// at name is replaced by the file, never written through. shownPath is the file's path, for the
// per-file lock. Blocking: call it on a worker.
UserFileSaveResult saveUserFileInFolder(int folderFd, const QString& name, const QString& shownPath, const QByteArray& bytes,
                                        const std::optional<UserFileBasis>& basis);
#endif

// The file a path stands for once links are followed, as the per-file turn is keyed: its path,
// or for a file of several hard links its inode, which every name of it shares.
QString userFileKey(const QString& path);

// One writer at a time per file across the editor, the tools and the agents of this process:
// held from the read a change is made from until its save has ended. UI thread.
class UserFileTurn {
public:
    virtual ~UserFileTurn() = default;
};
Task<std::unique_ptr<UserFileTurn>> awaitUserFileTurn(QString path);

// Test seam: called on the saving thread at each stage with the target's path.
// saved: saveUserFile wrote the file and let it go.
enum class UserFileSaveStage { beforeCheck, beforeReplace, afterLastCheck, inPlaceWritten, temporaryMade, inPlaceSetAside, saved };
void setUserFileSaveHookForTests(std::function<void(UserFileSaveStage, const QString& path)> hook);

} // namespace tallisk
