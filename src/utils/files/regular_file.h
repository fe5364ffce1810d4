#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

// A file read whole by a viewer or an import, but only when it is a regular file of a bounded
// size: a FIFO would block the reader until a writer comes, and a device such as /dev/zero
// never ends. Neither is opened.
// Which file an open found, to tell later whether a name still stands for it.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct RegularFileRead {
    enum class Status { ok, missing, notRegular, tooLarge, unreadable };
    Status status = Status::unreadable;
    QByteArray bytes;
    FileIdentity identity; // of the file read, when ok
    int error = 0;         // errno of an unreadable file, where it is known
    bool link = false;     // notRegular because a link stood at the name (readOwnRegularFile)
    bool swapped = false;  // notRegular because the name stands for another file than the one expected
    bool ok() const { return status == Status::ok; }
};

// Links are followed to what they name; the check is made again on the opened file, so a path
// swapped for a FIFO in between is still refused. Safe on any thread.
RegularFileRead readRegularFile(const QString& path, qint64 maxBytes);

// The same read of a file this program keeps for itself (a transcript, a note, its index, a todo
// list) or reopens after a walk judged it: a link at the name is refused, never followed, and the
// refusal is made by the open itself, so a link swapped in after any look is refused too.
RegularFileRead readOwnRegularFile(const QString& path, qint64 maxBytes);

// readOwnRegularFile of a file that must still be the one identified earlier (a walk's listing):
// anything else at the name now, another regular file included, is refused.
RegularFileRead readSameRegularFile(const QString& path, const FileIdentity& expected, qint64 maxBytes);

// Opens path for a caller that reads it a piece at a time, only when it is a regular file (links
// followed, judged on the opened file): nothing else is opened, and the open never waits on a
// FIFO. Null when it is not one or cannot be opened.
std::unique_ptr<QFile> openRegularFile(const QString& path);

// True when path names a regular file (links followed), decided without opening it.
bool isRegularFile(const QString& path);

// True only when nothing at all stands at path: a link (even a dangling one), a folder, a FIFO or
// an entry in a folder that may not be searched is something, and is not taken for a removal.
bool hasNoEntry(const QString& path);

// Removes the file at path only while the name still stands for the file that was judged: the
// entry is first moved aside under a private name in its folder, looked at there (a regular file
// of its own, no link, the judged one holding the judged bytes: a number freed by a removal is
// soon another file's) and put back when it is anything else. So a link, a folder or another
// file swapped in after the judgement is never what goes. Blocking: on a worker.
struct JudgedRemoval {
    enum class Status { removed, missing, changed, failed };
    Status status = Status::failed;
    int error = 0; // errno of a failure
};
JudgedRemoval removeJudgedFile(const QString& path, const FileIdentity& judged, const QByteArray& judgedBytes);

} // namespace tallisk
