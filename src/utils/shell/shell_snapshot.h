#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// "zsh", "bash" or "sh", by the shell path.
QString shellKindOf(const QString& shellPath);
// The user's rc file for that shell: .zshrc, .bashrc or .profile in the home folder.
QString shellConfigFile(const QString& shellPath);

// The script that a login shell runs to write the snapshot file.
QString buildSnapshotScript(const QString& snapshotPath, const QString& configFile, bool configExists);

// Runs a login shell once to capture the user's functions, options, aliases and PATH into a
// small file that every later command sources; none on any failure (no folder, no shell,
// 10 s passed, non-zero exit, empty file).
Task<std::optional<QString>> createAndSaveSnapshot(QString shellPath);

} // namespace tallisk
