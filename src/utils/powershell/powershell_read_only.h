#pragma once

// Which PowerShell commands can only read: a table of cmdlets and programs with the flags each
// accepts, checks of argument values that could carry a computed value, and the read-only tests
// for git, docker and dotnet.

#include "utils/powershell/powershell_parser.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

struct PsCommandConfig {
    std::optional<QStringList> allowedFlags;
    bool acceptsAnyFlag = false;
    // True when the arguments make the command unsafe.
    std::function<bool(const QString& text, const ParsedCommandElement* element)> dangerCheck;
};

// Lower case, a bare name without .exe/.cmd/.bat/.com, aliases resolved.
QString resolveToCanonical(const QString& name);
const PsCommandConfig* lookupPsAllowlist(const QString& name);
bool isAllowlistedCommand(const ParsedCommandElement& element, const QString& text);
bool isReadOnlyCommand(const QString& text, const ParsedPowerShellCommand& parsed);
bool argLeaksValue(const QString& text, const ParsedCommandElement* element);
bool isProvablySafeStatement(const ParsedStatement& statement);
bool isCwdChangingCmdlet(const QString& name);
bool isExternalCommandSafe(const QString& canonicalName, const QStringList& args);
bool isGitSafe(const QStringList& args);
bool isDockerSafe(const QStringList& args);
bool isDotnetSafe(const QStringList& args);
// A character that can carry a variable, sub-expression, array, hash, script block or index.
bool holdsPsValueCharacter(const QString& text);

} // namespace tallisk
