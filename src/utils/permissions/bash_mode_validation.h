#pragma once

// Small text-level judgements of bash commands: file-system commands that acceptEdits lets
// through, git and cd recognised behind harmless wrappers, and the comment a command opens with.

#include "types/permission_mode.h"

#include <optional>
#include <string>

namespace tallisk {

// True when the mode is acceptEdits and every segment, and every command the security walk finds
// (in substitutions and on later lines too), starts with mkdir, touch, rm, rmdir, mv, cp or sed
// with only known words; otherwise no opinion (never false).
std::optional<bool> checkPermissionModeForBash(const std::string& command, PermissionMode mode);
bool isNormalizedGitCommand(const std::string& command);
bool isNormalizedCdCommand(const std::string& command);
// Whether any segment changes directory; cd to `cwd` itself does not count.
bool commandHasAnyCdFromString(const std::string& command, const std::optional<std::string>& cwd);
// "build the docs" for a command whose first line is "# build the docs".
std::optional<std::string> extractBashCommentLabel(const std::string& command);

} // namespace tallisk
