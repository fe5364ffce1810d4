#pragma once

// Stands in for the read-only command analysis until it lands: the same names, a far smaller
// judgement (a few plain reading commands, nothing else). Replace this pair with the real
// analysis and drop it.

#include <optional>
#include <string>

namespace tallisk {

enum class ReadOnlyVerdict { allow, ask, passthrough };

struct ReadOnlyResult {
    ReadOnlyVerdict verdict = ReadOnlyVerdict::passthrough;
    std::string message;
};

struct SedEditInfo {
    std::string filePath;
};

ReadOnlyResult checkReadOnlyConstraints(const std::string& command, bool compoundCommandHasCd, const std::string& cwd);
bool commandHasAnyCdFromString(const std::string& command, const std::optional<std::string>& cwd);
std::optional<std::string> extractBashCommentLabel(const std::string& command);
std::optional<SedEditInfo> parseSedEditCommand(const std::string& command);

} // namespace tallisk
