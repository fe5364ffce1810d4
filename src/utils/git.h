#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The folder holding ".git" (a folder, or a file as in a linked work tree), looking at the
// start folder and its parent only; links resolved. Throws std::filesystem::filesystem_error
// when the start folder cannot be resolved (for example, it does not exist).
std::optional<QString> findGitRoot(const QString& start);

} // namespace tallisk
