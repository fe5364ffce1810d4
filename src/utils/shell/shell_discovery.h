#pragma once

#include "utils/async/task.h"
#include "utils/files/path_style.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The bash to run commands with: the configured QV_GIT_BASH_PATH, then (Windows) the bash of
// an installed Git for Windows, then MinGit's bash; elsewhere the system's bash. Throws a
// StateError with a message for the user when there is none. A found shell is kept for the
// process; a failure is kept unless a later call brings a MinGit bash the first one lacked.
Task<QString> findSuitableShell(std::optional<QString> minGitBashPath);

// pwsh of the work environment, else pwsh.exe, else powershell.exe on the PATH; kept per
// (work environment pwsh, PATH).
Task<std::optional<QString>> findPowerShell();

// Git for Windows' bash beside its git: <git>\..\..\bin\bash.exe.
QString gitBashBesideGit(const QString& gitPath, PathStyle style = PathStyle::windows);

// The first git that `where git` printed which is neither in nor below the current folder,
// so an executable dropped in a working folder cannot stand in for git.
std::optional<QString> pickGitFromWhereOutput(const QString& output, const QString& currentFolder,
                                              PathStyle style = PathStyle::windows);

// Forgets the kept outcomes.
void resetShellDiscoveryForTests();

} // namespace tallisk
