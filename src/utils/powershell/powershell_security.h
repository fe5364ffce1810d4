#pragma once

// Constructs whose effect cannot be judged from a PowerShell command's text: code built or
// loaded at run time, nested shells, downloads, persistence, elevation, .NET access, and changes
// to the shell's own aliases, variables and environment. Each asks; none allows.

#include "utils/powershell/powershell_parser.h"

#include <QtCore/QString>

namespace tallisk {

enum class PsSecurityVerdict { ask, passthrough };
QString psSecurityVerdictText(PsSecurityVerdict verdict); // "PsSecurityVerdict.ask"

struct PsSecurityResult {
    PsSecurityVerdict verdict = PsSecurityVerdict::passthrough;
    QString message;
    static PsSecurityResult ask(const QString& message) { return {PsSecurityVerdict::ask, message}; }
    static const PsSecurityResult& passthrough();
    bool operator==(const PsSecurityResult&) const = default;
};

PsSecurityResult powershellCommandIsSafe(const ParsedPowerShellCommand& parsed);

bool isPowerShellExecutable(const QString& nameOrPath);
bool psExeHasParamAbbreviation(const ParsedCommandElement& element, const QString& fullName, const QString& shortestPrefix);

} // namespace tallisk
