#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tallisk {

// A file read whole by a viewer or an import, but only when it is a regular file of a bounded
// size: a FIFO would block the reader until a writer comes, and a device such as /dev/zero
// never ends. Neither is opened.
struct RegularFileRead {
    enum class Status { ok, missing, notRegular, tooLarge, unreadable };
    Status status = Status::unreadable;
    QByteArray bytes;
    bool ok() const { return status == Status::ok; }
};

// Links are followed to what they name; the check is made again on the opened file, so a path
// swapped for a FIFO in between is still refused. Safe on any thread.
RegularFileRead readRegularFile(const QString& path, qint64 maxBytes);

// True when path names a regular file (links followed), decided without opening it.
bool isRegularFile(const QString& path);

} // namespace tallisk
