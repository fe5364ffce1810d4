#pragma once

// Whether a PowerShell path argument or redirection target names a place inside .git, or a
// git-internal place (HEAD, objects, refs, hooks, .git) of the working directory: writing there
// and then running git can make git run code of the writer's choosing.

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// `cwd` is absolute and normalised, in the platform's own path style.
bool isDotGitPathPS(const QString& argument, const QString& cwd);
bool isGitInternalPathPS(const QString& argument, const QString& cwd);

// Lower case, "/" separators, Windows' trailing dots and blanks dropped, POSIX-normalised.
QString normalizeGitPathArg(const QString& argument);
QString resolveCwdReentry(const QString& path, const QString& cwd);
std::optional<QString> resolveEscapingPathToCwdRelative(const QString& path, const QString& cwd);

} // namespace tallisk
