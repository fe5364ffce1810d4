#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// Yields a git executable for when none is on the PATH, or none.
using BundledGitProvider = std::function<Task<std::optional<QString>>()>;

void setBundledGitProvider(BundledGitProvider provider);

// The git that marketplace clones run: the one on the PATH, else the provider's, else none.
Task<std::optional<QString>> resolvePluginGitExecutable();

// The provider start-up installs: the unpacked MinGit on Windows, the system git elsewhere.
BundledGitProvider platformGitProvider();

} // namespace tallisk
