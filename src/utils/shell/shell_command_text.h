#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// The word as a POSIX shell reads it back: unchanged when it holds only safe characters,
// otherwise in single quotes (a quote inside becomes '\'').
QString posixQuote(const QString& word);

// C:\Users\a -> /c/Users/a (Git Bash form); other paths only get forward slashes.
QString windowsPathToPosixPath(const QString& path);

// Redirections to NUL in any letter case (2>nul, >NUL, &> nul) go to /dev/null instead.
QString rewriteWindowsNullRedirect(const QString& command);

// Wraps a command in a prefix command: "/opt/wrap --log" and "echo hi" give
// /opt/wrap --log 'echo hi' (the prefix's trailing options stay unquoted).
QString formatShellPrefixCommand(const QString& prefix, const QString& command);

// -NoProfile -NonInteractive -Command <command>.
QStringList buildPowerShellArgs(const QString& command);

} // namespace tallisk
