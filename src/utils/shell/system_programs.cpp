/*
 * Builds full paths to programs in the Windows folders from a relative name, asking the system
 * where those folders are and using the usual C: locations when it gives no usable answer or on
 * other platforms.
 */
#include "utils/shell/system_programs.h"

#ifdef Q_OS_WIN
// Unity batches put the files after this one in the same unit: no min and max macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace tallisk {

namespace {

enum class SystemFolder { system, windows };

QString systemFolder(SystemFolder which)
{
#ifdef Q_OS_WIN
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = which == SystemFolder::system ? GetSystemDirectoryW(buffer, MAX_PATH) : GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    // Both calls return 0 on failure and the needed size, above MAX_PATH, when the buffer is too
    // small.
    if (n > 0 && n <= MAX_PATH)
        return QString::fromWCharArray(buffer, int(n));
#endif
    return which == SystemFolder::system ? QStringLiteral("C:\\Windows\\System32") : QStringLiteral("C:\\Windows");
}

QString under(SystemFolder which, const QString& relative)
{
    QString folder = systemFolder(which);
    if (!folder.endsWith(QLatin1Char('\\')))
        folder += QLatin1Char('\\');
    return folder + relative;
}

} // namespace

QString windowsSystemProgram(const QString& relative)
{
    return under(SystemFolder::system, relative);
}

QString windowsFolderProgram(const QString& relative)
{
    return under(SystemFolder::windows, relative);
}

} // namespace tallisk
