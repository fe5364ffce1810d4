/*
 * Prepares a dump path at start-up and installs an unhandled-exception filter that writes a
 * minidump there when the process crashes. The path is shared state: configureCrashCapture
 * composes it before it installs the filter, and the filter does nothing while it is empty. A dump
 * stays in the pending folder until a later start collects it, so startCrashCapture handles the
 * remains of earlier runs right after securing its own.
 */
#include "runner/crash_capture_win.h"

#include "runner/crash_collection_win.h"
#include "runner/minidump_reader.h"

#include <windows.h>

#include <dbghelp.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>

namespace tallisk {

namespace {

std::wstring& pendingPath()
{
    static std::wstring path;
    return path;
}

// 1 while a thread is inside the dump code of the filter.
std::atomic<long> writingDump{0};

// Creates the folder and its missing parents; an existing folder is success.
bool createFolderTree(const std::wstring& path)
{
    if (path.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A plain file that already has this name is a failure, since nothing can be created below it.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::size_t slash = path.find_last_of(L"\\/");
    // The recursion ends at the drive: for "C:\a" the last slash follows the colon, so "C:" is
    // never created as a folder.
    if (slash != std::wstring::npos && slash > 0 && path[slash - 1] != L':')
        if (!createFolderTree(path.substr(0, slash)))
            return false;
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring knownFolder(REFKNOWNFOLDERID id, const wchar_t* first, const wchar_t* second)
{
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw);
    if (FAILED(hr) || !raw) {
        // The shell's buffer belongs to the caller even when the call fails.
        if (raw)
            CoTaskMemFree(raw);
        return {};
    }
    std::wstring path = raw;
    CoTaskMemFree(raw);
    path += L"\\";
    path += first;
    path += L"\\";
    path += second;
    return createFolderTree(path) ? path : std::wstring();
}

} // namespace

std::wstring resolveReportFolder()
{
    return knownFolder(FOLDERID_Documents, L"qv_files", L"diagnostics");
}

std::wstring resolveCaptureFolder()
{
    return knownFolder(FOLDERID_LocalAppData, L"Tallisk", L"diagnostics");
}

const std::wstring& pendingDumpPath()
{
    return pendingPath();
}

bool configureCrashCapture(const std::wstring& captureFolder)
{
    const std::wstring pending = captureFolder + L"\\pending";
    if (!createFolderTree(pending))
        return false;
    // Gives a name such as "Tallisk.exe.4242.dmp". This is the program form that parseDumpFileName
    // accepts, so changing it here would keep collection from recognising the dumps.
    pendingPath() = pending + L"\\" + executableFileName() + L"." + std::to_wstring(GetCurrentProcessId()) + L".dmp";
    SetUnhandledExceptionFilter(&crashExceptionFilter);
    return true;
}

void installCrashFilter()
{
    if (!pendingPath().empty())
        SetUnhandledExceptionFilter(&crashExceptionFilter);
}

void startCrashCapture()
{
    const std::wstring report = resolveReportFolder();
    // Without a report folder neither a side file nor the status could be written, so the filter
    // is not installed either.
    if (report.empty())
        return;
    const std::wstring capture = resolveCaptureFolder();
    bool configured = false;
    unsigned pruned = 0;
    if (!capture.empty() && configureCrashCapture(capture)) {
        configured = true;
        // Collecting comes before pruning, so dumps from the report folder's wer_dumps have
        // reached the capture folder when prune counts what to keep.
        collectCrashDumps(report, capture);
        pruned = pruneCrashDumps(report, capture);
    }
    // Written on failure too. The error is the fixed ERROR_PATH_NOT_FOUND for a failed setup, not
    // the code of the call that failed.
    writeCaptureStatus(report, configured, configured ? 0 : ERROR_PATH_NOT_FOUND, pruned);
}

// Runs on the crashing thread: no allocation, no text; the path was composed at start-up.
long __stdcall crashExceptionFilter(_EXCEPTION_POINTERS* exception)
{
    const std::wstring& path = pendingPath();
    if (path.empty())
        return EXCEPTION_CONTINUE_SEARCH;
    // Only the thread that swaps 0 for 1 goes on. A second thread crashing meanwhile, or a crash
    // within the dump itself, leaves here and does not touch the open file.
    if (writingDump.exchange(1) == 1)
        return EXCEPTION_CONTINUE_SEARCH;
    // CREATE_NEW keeps a dump that already has this path; then no new one is written.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION information{};
        information.ThreadId = GetCurrentThreadId();
        information.ExceptionPointers = exception;
        information.ClientPointers = FALSE;
        const BOOL dumped = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                              exception ? &information : nullptr, nullptr, nullptr);
        LARGE_INTEGER size{};
        // A failed or oversized dump is deleted, so later starts do not find a partial file in the
        // pending folder.
        if (dumped && GetFileSizeEx(file, &size) && std::uint64_t(size.QuadPart) <= kMinidumpMaxBytes) {
            FlushFileBuffers(file);
            CloseHandle(file);
        } else {
            CloseHandle(file);
            DeleteFileW(path.c_str());
        }
    }
    writingDump.store(0);
    // The search goes on whether or not a dump was written, so the system's normal crash handling
    // still follows.
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace tallisk
