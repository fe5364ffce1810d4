#pragma once

// Which sed commands may run without asking: printing selected lines, or one plain substitution
// of standard input (of files too, where edits are accepted); and in-place edits read as the file
// they change.

#include "utils/error.h"

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

class SedValidationException : public Error {
public:
    explicit SedValidationException(const std::string& message);
    // "SedValidationException: dangerous flag combination".
    std::string toString() const;
};

struct SedEditInfo {
    std::string filePath; // as written in the command
    bool operator==(const SedEditInfo&) const = default;
};

// `argv` starts with the command name.
bool sedCommandIsAllowedByAllowlist(const std::vector<std::string>& argv, bool allowFileWrites = false);
bool containsDangerousOperations(const std::string& expression);
bool isLinePrintingCommand(const std::vector<std::string>& args, const std::vector<std::string>& expressions);
bool isSubstitutionCommand(const std::vector<std::string>& args, const std::vector<std::string>& expressions,
                           bool hasFileArgs, bool allowFileWrites = false);
bool sedHasFileArgs(const std::vector<std::string>& args);
// Throws SedValidationException for flag spellings that hide a write or an execute.
std::vector<std::string> extractSedExpressions(const std::vector<std::string>& args);

// One command of a sed script: its letter, the flags of s, and the rest of its line where the
// command takes one (the file of w, s///w and r, the text of a, i and c, the command of e).
struct SedScriptCommand {
    char command = 0;
    std::string flags;
    std::string argument;
};
std::vector<SedScriptCommand> parseSedScript(const std::string& expression);

// The file of a single in-place substitution ("sed -i 's/a/b/' f"); nothing for anything else.
std::optional<SedEditInfo> parseSedEditCommand(const std::string& command);

} // namespace tallisk
