#pragma once

#include "utils/files/atomic_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

struct ConfinedWriteOptions {
    bool createParents = true; // missing folders below the root are made, owner-only
    bool executable = false;   // the owner may run it (a copied script)
    std::optional<QDateTime> modified; // stamped on the file before it takes its name
    bool durable = false;
};

// A file written below a folder the application owns (plugins, their caches), whose content may
// have come from someone else: a plugin may ship a link under any name we later write. The root
// is opened without following a link at its last step and every step below it is opened relative
// to the folder before with O_NOFOLLOW, so no link is ever followed; a link at the file's own
// name is replaced by the file. The bytes go to a fresh owner-only temporary beside it that is
// renamed over the name on commit; until then, and on failure, the old entry stays.
class ConfinedFile {
public:
    ConfinedFile(const QString& root, const QString& relative, const ConfinedWriteOptions& options = {});
    ~ConfinedFile();
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;

    bool isOpen() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    AtomicWriteResult commit();

private:
    bool fail(const QString& what);
    void abandon();

    QString path_;
    QByteArray name_;
    QByteArray temporary_;
    ConfinedWriteOptions options_;
    QString error_;
    int folder_ = -1;
    int fd_ = -1;
    QByteArray pending_; // where there is no openat, the bytes wait for commit
};

// The whole file at once.
AtomicWriteResult writeConfinedFile(const QString& root, const QString& relative, const QByteArray& bytes,
                                    const ConfinedWriteOptions& options = {});

// Folders below root made the same way (no link followed, owner-only); false when a step is a
// link or not a folder.
bool makeConfinedFolders(const QString& root, const QString& relative);

// Told the path of every file the writer is asked for, from any thread, before it is written:
// a test learns from it which names the application writes. None by default.
void setConfinedWriteObserver(std::function<void(const QString& path)> observer);

// The part of path below root ("a/b.json"), or none when path is not below it.
std::optional<QString> pathBelow(const QString& root, const QString& path);

} // namespace tallisk
