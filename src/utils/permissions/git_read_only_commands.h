#pragma once

// The git subcommands that only read the repository, with the flags each may carry.

#include "utils/permissions/read_only_command_allowlist.h"

namespace tallisk {

// 24 keys ("git diff" … "git branch"); "git remote show" stands before "git remote".
const ExternalCommandTable& gitReadOnlyCommands();

} // namespace tallisk
