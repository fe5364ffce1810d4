#pragma once

// Whether the file-system cmdlets and file redirections of a parsed PowerShell command stay
// inside the places the agent may use: path arguments of known cmdlets and every redirection
// target go through the shared path validation.

#include "utils/permissions/bash_path_validation.h"
#include "utils/powershell/powershell_parser.h"

#include <QtCore/QStringList>

namespace tallisk {

struct QvPermissionContext;

struct PsExtractedPaths {
    QStringList paths;
    bool write = false;
    bool hasUnvalidatablePathArg = false;
    bool optionalWrite = false;
};

// `cwdChangedBeforeWrite`: the command has two or more sub-commands and one changes directory.
BashPathResult checkPowerShellPathConstraints(const ParsedPowerShellCommand& parsed, const QvPermissionContext& context,
                                              const QString& cwd, bool cwdChangedBeforeWrite);
PsExtractedPaths extractPowerShellCommandPaths(const ParsedCommandElement& element);

} // namespace tallisk
