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
    bool createParents = false; // create missing parent folders first
};

// Replaces path with bytes so that readers see either the old or the new content, never a
// mix: the bytes go to the sibling "<name>.tmp", are flushed to disk, and the temporary is
// renamed over path. On failure the temporary is removed and the old file is left intact.
AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes,
                                      const AtomicWriteOptions& options = {});

// The whole content of a file; none when it is missing or cannot be read.
std::optional<QByteArray> readFileBytes(const QString& path);

} // namespace tallisk
