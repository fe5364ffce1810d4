#pragma once

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// The folder holding ".git" (a folder, or a file as in a linked work tree), looking at the
// start folder and its parent only; links resolved. Throws std::filesystem::filesystem_error
// when the start folder cannot be resolved (for example, it does not exist).
std::optional<QString> findGitRoot(const QString& start);

// The git program to run: "git" when it is on the PATH, else what the registered fallback
// names (the work environment's own git), else "git". The answer is kept for the process.
QString gitExecutable();
void setGitExecutableFallback(std::function<QString()> resolver);

} // namespace tallisk
