#pragma once

// Rule suggestions for the "always allow" answer to a Bash command, and the seed of the editable
// prefix field of the confirmation card. Text-level (no tree); pure.

#include "utils/permissions/permission_update.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

// The read-only validator of the permission engine: true when a simple command's text can change
// nothing. Suggestions leave such parts of a compound command out.
using BashReadOnlyCheck = std::function<bool(std::string_view command)>;

// One AddRulesUpdate (behavior "allow", the project's local settings) with a prefix rule
// ("git commit:*") or an exact rule per part of the command that is not read-only; at most five.
std::vector<PermissionUpdate> bashSuggestionForCommand(
    std::string_view command, std::string_view projectId, const BashReadOnlyCheck& isCommandReadOnly);
// The same for one command without the compound split.
std::vector<PermissionUpdate> bashSuggestionForExactCommand(std::string_view command, std::string_view projectId);
std::vector<PermissionUpdate> bashSuggestionForPrefix(std::string_view prefix, std::string_view projectId);
std::vector<PermissionUpdate> bashSuggestionForExact(std::string_view command, std::string_view projectId);

// "git commit" for "git commit -m x": the first two words when the second is subcommand-shaped,
// after leading assignments of harmless variables (any other assignment gives nothing).
std::optional<std::string> getSimpleCommandPrefix(std::string_view command);
// For a command that feeds a heredoc: the subcommand prefix of the text before the first "<<"
// (here-strings do not count). Nothing when that text is a bare program, so that a program fed
// its input on stdin ("python3 - <<EOF") never becomes a prefix rule.
std::optional<std::string> extractPrefixBeforeHeredoc(std::string_view command);

// The seed of the editable prefix field: "prefix:*", else the suggestion's rule content or the
// command itself. Never throws.
std::string computePrefixSeed(std::string_view command, const std::optional<std::string>& ruleContent);
// The first word when it is subcommand-shaped and not a shell or wrapper ("ls" for "ls -la").
std::optional<std::string> getFirstWordPrefix(std::string_view command);

} // namespace tallisk
