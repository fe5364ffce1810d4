#pragma once

// Whether a bash command line can only read, judged from its text: the read-only tables with
// their flags, a list of read-only command shapes, and the git-specific traps (cd with git,
// bare-repository layouts, planted git internals).

#include <QtCore/QString>

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

enum class ReadOnlyVerdict { allow, ask, passthrough };
// "ReadOnlyVerdict.allow", …
QString readOnlyVerdictText(ReadOnlyVerdict verdict);

struct ReadOnlyResult {
    ReadOnlyVerdict verdict = ReadOnlyVerdict::passthrough;
    QString message; // empty for allow
    bool operator==(const ReadOnlyResult&) const = default;
};

// The whole command line. `compoundCommandHasCd` comes from commandHasAnyCdFromString; `cwd` may
// be empty.
ReadOnlyResult checkReadOnlyConstraints(const std::string& command, bool compoundCommandHasCd, const std::string& cwd);
// One simple command (no && || ; & | |&).
bool isCommandReadOnly(std::string_view command);
bool isCommandSafeViaFlagParsing(const std::string& command);
bool containsUnquotedExpansion(const std::string& command);
bool commandHasAnyGit(const std::string& command);
bool commandWritesToGitInternalPaths(const std::string& command);
// The paths one subcommand would create or change, as its arguments name them.
std::vector<std::string> extractWritePathsFromSubcommand(const std::string& subcommand);
bool isGitInternalPath(const std::string& path);
// Laid out like a bare repository (HEAD-less .git, but hooks, objects or refs at the top).
bool isCurrentDirectoryBareGitRepo(const std::string& directory);

} // namespace tallisk
