/*
 * Moves dumps left by earlier runs into the capture folder under a uniform name, writes a JSON
 * side file for each into the report folder, and deletes old ones. collectCrashDumps scans three
 * folders, and each file found passes through processCrashDump, which checks its name, reads its
 * summary, moves it and describes it. The steps can be repeated: whatever a failed move or write
 * left undone is tried again at the next start. Side files and the status file both go through
 * writeFileAtomically, so a reader does not meet a half-written one.
 */
#include "runner/crash_collection_win.h"

#include "runner/crash_report_files.h"
#include "runner/minidump_reader.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>

namespace tallisk {

namespace {

// Shared by all threads of the process, so two writes at once get different temporary names.
std::atomic<unsigned> temporaryCounter{0};

// wchar_t has 16 bits on Windows, so the units can be viewed in place. The view borrows from s and
// must not outlive it.
std::u16string_view view16(const std::wstring& s)
{
    return {reinterpret_cast<const char16_t*>(s.data()), s.size()};
}

std::wstring fileNamePart(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Cuts the last four characters, the length of ".dmp". Callers pass names in a checked dump form,
// so the extension itself is not tested here.
std::wstring stem(const std::wstring& name)
{
    return name.size() > 4 ? name.substr(0, name.size() - 4) : name;
}

// Compares without regard to case, as Windows file names usually do, and independently of the
// locale.
bool samePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

std::wstring executableFileName()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    // A result equal to the buffer size means the path was cut off.
    if (n == 0 || n >= buffer.size())
        return L"Tallisk.exe";
    return fileNamePart(std::wstring(buffer.data(), n));
}

std::wstring programFolder()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0 || n >= buffer.size())
        return {};
    const std::wstring path(buffer.data(), n);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

void collectCrashDumps(const std::wstring& reportFolder, const std::wstring& captureFolder)
{
    // The capture folder comes last. Its scan also meets dumps that were moved earlier but got no
    // side file, and gives them one.
    scanDumpFolder(reportFolder, captureFolder, reportFolder + L"\\wer_dumps", L"*.exe.*.dmp");
    scanDumpFolder(reportFolder, captureFolder, captureFolder + L"\\pending", L"*.exe.*.dmp");
    scanDumpFolder(reportFolder, captureFolder, captureFolder, L"native_crash_*.dmp");
}

void scanDumpFolder(const std::wstring& reportFolder, const std::wstring& captureFolder, const std::wstring& folder,
                    const wchar_t* pattern)
{
    // Listed first, processed after: the moves change the folders while they are listed.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.emplace_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    for (const std::wstring& name : names)
        processCrashDump(reportFolder, captureFolder, folder + L"\\" + name);
}

void processCrashDump(const std::wstring& reportFolder, const std::wstring& captureFolder, const std::wstring& dumpPath)
{
    const std::wstring name = fileNamePart(dumpPath);
    // The search patterns are wider than the accepted names. "Other.exe.12.dmp" matches
    // "*.exe.*.dmp" but is left alone here unless the running program is Other.exe.
    const std::optional<std::uint32_t> pid = parseDumpFileName(view16(name), view16(executableFileName()));
    if (!pid)
        return;
    MinidumpSummary summary = readMinidumpSummary(dumpPath.c_str());
    if (!summary.valid)
        return;
    // A dump without a time is filed under the time of collection; otherwise its name would say
    // 1970.
    if (summary.timeStamp == 0)
        summary.timeStamp = std::uint32_t(std::time(nullptr));
    const std::u16string collected = collectedDumpName(summary.timeStamp, *pid);
    const std::wstring targetName(collected.begin(), collected.end());
    const std::wstring target = captureFolder + L"\\" + targetName;
    // A dump already at its collected place skips the move but still goes on to the side file
    // check. If the move fails, the dump stays where it is for the next start.
    if (!samePath(target, dumpPath)) {
        // Documents may lie on another volume than the local application data: the move may
        // copy and delete, but never replaces a dump collected before.
        if (!MoveFileExW(dumpPath.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED))
            return;
    }
    const std::wstring side = reportFolder + L"\\" + stem(targetName) + L".json";
    // An existing side file is kept, so later starts do not rewrite it.
    if (GetFileAttributesW(side.c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    writeFileAtomically(side, buildCrashSideFile(summary, *pid, collected));
}

bool writeFileAtomically(const std::wstring& target, const std::string& bytes)
{
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const unsigned n = temporaryCounter.fetch_add(1) + 1;
        // The temporary file lies beside the target, so the final move is a rename within one
        // volume. A name looks like "x.json.4242.1.tmp".
        const std::wstring temporary = target + L"." + pid + L"." + std::to_wstring(n) + L".tmp";
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // A file left by an earlier process with the same id can hold this name. The next
            // number is tried, up to eight in all; any other error ends the attempt at once.
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return false;
        }
        DWORD written = 0;
        // The bytes are flushed before the rename, so the target name does not come to stand for
        // data that is not yet on disk.
        const bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size()
                        && FlushFileBuffers(file);
        // The file was opened without sharing, so it must be closed before it can be moved or
        // deleted.
        CloseHandle(file);
        if (ok && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DeleteFileW(temporary.c_str());
        return false;
    }
    return false;
}

void writeCaptureStatus(const std::wstring& reportFolder, bool configured, unsigned long win32Error, unsigned prunedFiles)
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const UtcFields utc{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    const std::u16string name = kCaptureStatusName;
    writeFileAtomically(reportFolder + L"\\" + std::wstring(name.begin(), name.end()),
                        buildCaptureStatus(configured, std::uint32_t(win32Error), prunedFiles, utc));
}

unsigned pruneCrashDumps(const std::wstring& reportFolder, const std::wstring& captureFolder)
{
    struct Candidate {
        std::wstring path;
        std::wstring name;
        ULONGLONG written;
    };
    std::vector<Candidate> candidates;
    const std::wstring program = executableFileName();
    // Both folders feed one list, so the limit applies to their dumps together and not to each
    // folder.
    for (const std::wstring& folder : {captureFolder + L"\\pending", captureFolder}) {
        WIN32_FIND_DATAW entry{};
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::wstring name = entry.cFileName;
            // Links and other reparse points are neither counted nor deleted.
            if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
                continue;
            // The listing takes in every file, so this check is what keeps foreign files from
            // being deleted.
            if (!parseDumpFileName(view16(name), view16(program)))
                continue;
            // Joins the two 32-bit halves into one comparable number: high 1 and low 5 give
            // 4294967301.
            const ULONGLONG written = (ULONGLONG(entry.ftLastWriteTime.dwHighDateTime) << 32) | entry.ftLastWriteTime.dwLowDateTime;
            candidates.push_back({folder + L"\\" + name, name, written});
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    // Newest first. Equal times keep the listing order, pending before capture.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
    unsigned removed = 0;
    const std::u16string prefix16 = kCollectedPrefix;
    const std::wstring prefix(prefix16.begin(), prefix16.end());
    // The first five are kept. With seven candidates, indexes 5 and 6 are deleted, and with five
    // or fewer the loop does not run.
    for (std::size_t i = kKeptCrashDumps; i < candidates.size(); ++i) {
        if (!DeleteFileW(candidates[i].path.c_str()))
            continue;
        ++removed;
        // Only the collected form has a side file, named after the dump. It goes after its dump is
        // deleted and counts as a removed file of its own, so two collected dumps can add four.
        if (candidates[i].name.rfind(prefix, 0) == 0 && DeleteFileW((reportFolder + L"\\" + stem(candidates[i].name) + L".json").c_str()))
            ++removed;
    }
    return removed;
}

} // namespace tallisk
