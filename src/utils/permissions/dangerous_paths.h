#pragma once

// The places the agent is kept away from: secrets it never reads, the app's own transcripts it
// never rewrites, locations where a write could plant code, and removals that wipe a machine.

#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

QStringList readExcludeGlobs();
// The application's own configuration and state: MCP files of every scope, transcripts, settings
// and the secure store. Its file tools ask before reading them, whatever the working folder.
QStringList applicationStateGlobs();
QStringList qvProtectedWriteGlobs();
QStringList sensitiveWriteGlobs();
// The names of the folders and files that list is made of (".git", ".bashrc", …).
QStringList sensitiveWriteNames();
// `canonicalPath` must already be canonical (FsPaths::canon with the same style).
bool matchesSensitiveWritePath(const QString& canonicalPath, PathStyle style = hostPathStyle());
bool isDangerousRemovalPath(const QString& path, PathStyle style = hostPathStyle());

} // namespace tallisk
