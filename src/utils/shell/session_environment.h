#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The folder of the current session's hook environment files: the temporary folder joined
// with "qv_session_env" and the session id; none without a current session.
std::optional<QString> sessionEnvironmentFolder();

// The file that a SessionStart, Setup, CwdChanged or FileChanged hook gets as DOVIVO_ENV_FILE
// (<hook>-hook-<index>.sh), its folder created; none without a current session.
std::optional<QString> hookEnvFilePath(const QString& hookName, int index);

// Empties the cwdchanged and filechanged environment files of the current session; the files
// stay. Errors end the work silently.
void clearCwdEnvFiles();

// What shell commands would source from the hooks' environment files: nothing, so hook
// exports never reach commands.
std::optional<QString> getSessionEnvironmentScript();

// Forgets cached session scripts; the hook dispatcher calls it after environment hooks ran.
void invalidateSessionEnvCache();

} // namespace tallisk
