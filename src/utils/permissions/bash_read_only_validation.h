#pragma once

// Whether a bash command line can only read, judged from its text: the read-only tables with
// their flags, a list of read-only command shapes, and the git-specific traps (cd with git,
// bare-repository layouts, planted git internals).

#include <QtCore/QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

struct BashSimpleCommand;

enum class ReadOnlyVerdict { allow, ask, passthrough };
// "ReadOnlyVerdict.allow", …
QString readOnlyVerdictText(ReadOnlyVerdict verdict);

struct ReadOnlyResult {
    ReadOnlyVerdict verdict = ReadOnlyVerdict::passthrough;
    QString message; // empty for allow
    bool operator==(const ReadOnlyResult&) const = default;
};

// The whole command line. `compoundCommandHasCd` comes from commandHasAnyCdFromString; `cwd` may
// be empty. Read-only only when every simple command the security walk finds (in substitutions
// and on later lines too) is read-only on its own.
ReadOnlyResult checkReadOnlyConstraints(const std::string& command, bool compoundCommandHasCd, const std::string& cwd);
// One simple command (no && || ; & | |&), judged by its text.
bool isCommandReadOnly(std::string_view command);
// One command of the security walk: no run-time value in it, no assignment before it, no
// redirection but to /dev/null or between descriptors, and its own text read-only.
bool isSimpleCommandReadOnly(const BashSimpleCommand& command);
// What makes a line need a look even when each command only reads: a UNC path, cd with git, git
// in a bare-repository layout, planted git internals. Nothing when there is none.
std::optional<ReadOnlyResult> readOnlyLineTrap(const std::string& command, bool compoundCommandHasCd, const std::string& cwd);
// A program the read-only list allows on its own, with any operands.
bool isReadOnlyProgramName(const std::string& name);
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
