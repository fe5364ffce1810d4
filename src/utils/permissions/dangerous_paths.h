#pragma once

// The places the agent is kept away from: secrets it never reads, the app's own transcripts it
// never rewrites, locations where a write could plant code, and removals that wipe a machine.

#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

QStringList readExcludeGlobs();
// The application's own configuration and state: every kind of file the app-data root keeps
// (AppDataLayout::keptFiles) and the support folder with the secure store's files. Its file
// tools ask before reading them, whatever the working folder.
QStringList applicationStateGlobs();
// Those of them whose content later runs as the user's code (hooks, MCP servers): a write there
// asks as a write to a shell start-up file does, in every mode.
QStringList applicationCodeGlobs();
QStringList qvProtectedWriteGlobs();
// Whether a program that reads every file below the folder meets the application's own state:
// the folder holds the app-data root or the support folder, or lies inside the root with such a
// file below it (a tree too large to look through counts as holding one). The user's own files
// there (the default project folders) hold none. Reads the disk.
bool folderHoldsApplicationState(const QString& folder);
QStringList sensitiveWriteGlobs();
// The names of the folders and files that list is made of (".git", ".bashrc", …).
QStringList sensitiveWriteNames();
// `canonicalPath` must already be canonical (FsPaths::canon with the same style).
bool matchesSensitiveWritePath(const QString& canonicalPath, PathStyle style = hostPathStyle());
bool isDangerousRemovalPath(const QString& path, PathStyle style = hostPathStyle());

// One decision asks about many paths. While a scope lives on this thread, the sensitive-write
// patterns (which resolve the user's own folders on disk) are built once for all of them; outside
// one, every call builds them afresh, so a folder that became a link is seen at the next decision.
// Scopes nest; never keep one across a suspension.
class SensitiveWritePatternsScope {
public:
    SensitiveWritePatternsScope();
    ~SensitiveWritePatternsScope();
    SensitiveWritePatternsScope(const SensitiveWritePatternsScope&) = delete;
    SensitiveWritePatternsScope& operator=(const SensitiveWritePatternsScope&) = delete;

    struct Held;

private:
    std::unique_ptr<Held> held_;
    Held* previous_;
};

} // namespace tallisk
