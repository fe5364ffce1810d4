#pragma once

#include <QtCore/QString>

namespace tallisk {

// Windows' own programs by their full path, in the folders Windows reports for itself (not the
// environment): a bare name is looked up in the current folder before the system's, so a
// taskkill.exe planted there would run instead. relative: "taskkill.exe",
// "WindowsPowerShell\\v1.0\\powershell.exe".
QString windowsSystemProgram(const QString& relative);
// A program of the Windows folder itself ("explorer.exe").
QString windowsFolderProgram(const QString& relative);

} // namespace tallisk
