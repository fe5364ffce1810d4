#pragma once

#include <QtCore/QString>

namespace tallisk {

// Creates path as a folder that only this user can enter (0700), or checks and tightens the
// one there. A link, a non-folder or a folder another user owns is refused with an error that
// names it: such a folder could hold files planted by someone else.
void ensurePrivateFolder(const QString& path);

// The application's folder for this user under the temporary folder, made private. When that
// path is refused, a fresh private folder beside it is used for the rest of the run.
QString privateTemporaryFolder();

// Creates a new file readable only by this user (0600) and returns its open descriptor, or -1
// with *error set: an existing file or link at path is never opened, truncated or written.
int createPrivateFile(const QString& path, QString* error = nullptr);

// Writes bytes to a new private file at path (as createPrivateFile makes it), flushed. Empty on
// success, else why not; a write that fails leaves no file behind.
QString writePrivateFile(const QString& path, const QByteArray& bytes);

} // namespace tallisk
