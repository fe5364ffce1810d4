#pragma once

// What acceptEdits mode lets through of PowerShell: the content-changing cmdlets Set-Content,
// Add-Content, Remove-Item and Clear-Content, piped through output cmdlets, with constant
// arguments. Where their paths lie is checked elsewhere.

#include "utils/powershell/powershell_parser.h"

namespace tallisk {

enum class PsModeVerdict { allow, passthrough };

struct PsModeResult {
    PsModeVerdict verdict = PsModeVerdict::passthrough;
    bool operator==(const PsModeResult&) const = default;
};

PsModeResult checkPowerShellPermissionMode(const ParsedPowerShellCommand& parsed, const QString& text, bool acceptEdits);
// New-Item with an item type of symbolic link, junction or hard link.
bool isSymlinkCreatingCommand(const ParsedCommandElement& element);

} // namespace tallisk
