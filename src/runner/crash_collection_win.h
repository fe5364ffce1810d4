#pragma once

// Turns the dumps of earlier runs into report files and prunes old ones (Windows only).

#include <string>

namespace tallisk {

// The running program's file name ("Tallisk.exe" when it cannot be read).
std::wstring executableFileName();
// The folder of the running program, without a trailing separator; empty when unreadable.
std::wstring programFolder();

void collectCrashDumps(const std::wstring& reportFolder, const std::wstring& captureFolder);
void scanDumpFolder(const std::wstring& reportFolder, const std::wstring& captureFolder, const std::wstring& folder,
                    const wchar_t* pattern);
void processCrashDump(const std::wstring& reportFolder, const std::wstring& captureFolder, const std::wstring& dumpPath);

// Writes a temporary file beside the target, flushes it and moves it over the target.
bool writeFileAtomically(const std::wstring& target, const std::string& bytes);
void writeCaptureStatus(const std::wstring& reportFolder, bool configured, unsigned long win32Error, unsigned prunedFiles);
// Keeps the newest five dumps of the pending and capture folders; returns the count of
// removed files, side files included.
unsigned pruneCrashDumps(const std::wstring& reportFolder, const std::wstring& captureFolder);

} // namespace tallisk
