#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct AtomicWriteResult {
    bool ok = false;
    QString error; // empty when ok

    explicit operator bool() const { return ok; }
};

struct AtomicWriteOptions {
    bool createParents = false; // create missing parent folders first, owner-only
    // For files that may hold a secret: a path that is a symbolic link is written at the file
    // it names (the link stays).
    bool secret = false;
    // Off: the file is complete once the call returns and survives a kill of the process, but
    // reaching the disk is left to syncFileToDisk later, so that a busy disk does not hold the caller.
    bool durable = true;
};

// Replaces path with bytes so that readers see either the old or the new content, never a
// mix: the bytes go to the sibling "<name>.tmp", are flushed to disk, and the temporary is
// renamed over path. An existing file keeps its permissions; a new one is its owner's alone
// (0600). On failure the temporary is
// removed and the old file is left intact.
AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes,
                                      const AtomicWriteOptions& options = {});

// Flushes a file written without `durable`, and its folder's entry, to the disk.
bool syncFileToDisk(const QString& path);

// The whole content of a file; none when it is missing or cannot be read.
std::optional<QByteArray> readFileBytes(const QString& path);

} // namespace tallisk
