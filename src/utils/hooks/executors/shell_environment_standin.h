#pragma once

// Stand-in for the shell providers, process environment, shell discovery and session
// environment services that the command hook executor uses, until the shell subsystem
// provides them; each function keeps the name and contract of the one it stands for.

#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

class QProcess;

namespace tallisk::shellstandin {

// The application's environment with the explicit entries merged last (names compared
// without regard to case, as on Windows).
QProcessEnvironment buildProcessEnvironment(const QList<std::pair<QString, QString>>& explicitEnvironment = {});
// C:\x\y -> /c/x/y; other paths get forward slashes only.
QString windowsPathToPosixPath(const QString& path);
QString posixQuote(const QString& text);
QString formatShellPrefixCommand(const QString& prefix, const QString& command);
// The bash to run; throws a state error with a readable message when there is none.
Task<QString> findSuitableShell();
Task<std::optional<QString>> findPowerShell();
QStringList buildPowerShellArgs(const QString& command);
// <temp>/qv_session_env/<session id>/<name>-hook-<index>.sh, folders created; none without a
// current session.
Task<std::optional<QString>> hookEnvFilePath(const QString& lowerCaseEventName, int index);
void invalidateSessionEnvCache();
int sessionEnvCacheInvalidations();
void refreshWorkEnvironmentAfterProcess(QProcess* process);

} // namespace tallisk::shellstandin
