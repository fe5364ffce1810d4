#pragma once

// Where a value only run time knows (a variable, a substitution's output, a glob) may stand on a
// line the walk could not analyse and still change neither what runs nor where it writes: an
// ordinary data argument of a program whose table says so. Anywhere else (the program's name, an
// interpreter's code or script, an option no table knows, a target the program writes, a word a
// rule's command could hide in) the value could be anything, and the line's ask holds in every mode.

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

struct BashNamedCommands;

// `ruleCommands` are the contents of the deny and ask rules for Bash: a program that one of
// them names with further words keeps every run-time value of its line under the rule.
bool runtimeWordsAreData(std::string_view command, const BashNamedCommands& named,
                         const std::vector<std::string>& ruleCommands, bool caseInsensitiveFileSystem);

} // namespace tallisk
