/*
 * Holds the lock as an exclusive byte-range lock on an open Win32 handle, which FileLock keeps as
 * a qintptr from lockFile until unlockFile.
 */
#include "utils/files/file_lock.h"

#include <QtCore/QDir>

#include <windows.h>

namespace tallisk::detail {

FileLockResult lockFile(const QString& path, qintptr& handle, QString& error)
{
    // Full sharing lets a second FileLock open the file too, so contention shows at LockFileEx.
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                              GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Another process opened the file without sharing it: it holds the file as well.
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            return FileLockResult::busy;
        error = QStringLiteral("cannot open lock file %1: error %2").arg(path).arg(GetLastError());
        return FileLockResult::error;
    }
    // Zeroed offsets start the range at byte 0; it may reach past the end, so an empty file locks
    // too.
    OVERLAPPED overlapped = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped)) {
        // Read before CloseHandle, which may overwrite the last error.
        const DWORD code = GetLastError();
        CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return FileLockResult::busy;
        error = QStringLiteral("cannot lock %1: error %2").arg(path).arg(code);
        return FileLockResult::error;
    }
    // Set only on success, so isLocked() stays false after busy or error.
    handle = reinterpret_cast<qintptr>(file);
    return FileLockResult::acquired;
}

void unlockFile(qintptr handle)
{
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED overlapped = {};
    // The range must match the one locked.
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &overlapped);
    CloseHandle(file);
}

} // namespace tallisk::detail
