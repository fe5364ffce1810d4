#pragma once

// The flag walk over a read-only table entry, and the UNC and WebDAV path forms that make a
// command reach another machine.

#include "utils/permissions/read_only_command_allowlist.h"

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

// True when every word from `argStart` on is an operand or a flag of `config` with a value of its
// type. `commandName` (the command's first word) turns on git's "-5" and grep's "-A3" forms.
bool validateFlags(const std::vector<std::string>& words, size_t argStart, const ExternalCommandConfig& config,
                   const std::optional<std::string>& commandName = std::nullopt);
bool validateFlagArgument(const std::string& value, FlagArgType type);
bool containsVulnerableUncPath(const std::string& command);

} // namespace tallisk
