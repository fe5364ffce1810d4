// Checks of the Windows runner's core on real Windows APIs, run under wine by the test
// "src/runner/windows_core". Without arguments it runs every check and starts itself for
// what needs a process of its own: the instance, a second start, a crash, the next start.

#include "runner/command_line_win.h"
#include "runner/crash_capture_win.h"
#include "runner/crash_collection_win.h"
#include "runner/crash_report_files.h"
#include "runner/engine_project_win.h"
#include "runner/minidump_reader.h"
#include "runner/single_instance_win.h"
#include "runner/win32_window_win.h"
#include "utils/shell/run_job_win.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tallisk;

namespace {

// Counts the failed checks of the parent run. The child modes never touch it: they report through
// their exit code, a file or an event, and the parent turns those into checks.
int failures = 0;

// A failed check is printed and counted but does not return, so the lines after it still run and
// need their own guard where they depend on it, as checkResources has for the manifest. The
// do/while(0) makes the macro one statement, so it can stand as a loop body without braces.
#define CHECK(cond)                                                                                                                  \
    do {                                                                                                                             \
        if (!(cond)) {                                                                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                           \
            ++failures;                                                                                                              \
        }                                                                                                                            \
    } while (0)

// Each operand is bound once, so a call with effects such as endRunJob runs a single time. The
// message shows the two expressions, not their values. The operands must not use names va or vb,
// which the macro declares itself.
#define CHECK_EQ(a, b)                                                                                                               \
    do {                                                                                                                             \
        const auto& va = (a);                                                                                                        \
        const auto& vb = (b);                                                                                                        \
        if (!(va == vb)) {                                                                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s == %s\n", __FILE__, __LINE__, #a, #b);                                    \
            ++failures;                                                                                                              \
        }                                                                                                                            \
    } while (0)

constexpr wchar_t kReadyEvent[] = L"Local\\TalliskChecks.Ready";
constexpr wchar_t kReceivedEvent[] = L"Local\\TalliskChecks.Received";

std::wstring widen(const std::string& utf8)
{
    // MultiByteToWideChar fails on a length of zero, so empty text is answered before the call.
    if (utf8.empty())
        return {};
    // The first call only measures, the second fills. With an explicit length no terminator is
    // counted, so the result has exactly n UTF-16 units: the two bytes of U+00E9 give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::wstring selfPath()
{
    // Room for the longest extended Windows path, 32767 characters, and its terminator, so the
    // path does not come back cut.
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, n);
}

// These defaults are what runSelf returns when the process could not be created, so a check on
// `finished` or on a specific exit code fails then too.
struct Child {
    DWORD exitCode = 0xFFFFFFFF;
    DWORD processId = 0;
    bool finished = false;
};

// Starts this program with the given command-line tail and waits up to the limit. `beforeRun`
// sees the process id while the child is still suspended.
Child runSelf(const std::wstring& tail, DWORD limitMs = 60000, HANDLE* keep = nullptr,
              const std::function<void(DWORD)>& beforeRun = {})
{
    // The program path is quoted because it may contain spaces. The tail goes in as it is, so
    // callers quote their own arguments. CreateProcessW may write to the command line, hence a
    // string that is not const.
    std::wstring line = L"\"" + selfPath() + L"\" " + tail;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    Child child;
    // The suspended start gives `beforeRun` a moment when the process id is known but no code of
    // the child has run. checkCrashKeepsAnOlderDump needs this to put a file at a name that
    // contains the id.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &process))
        return child;
    child.processId = process.dwProcessId;
    if (beforeRun)
        beforeRun(process.dwProcessId);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // With `keep` the caller owns the process handle and must close it. There is no wait, so the
    // limit has no effect, and `finished` and `exitCode` keep their defaults.
    if (keep) {
        *keep = process.hProcess;
        return child;
    }
    // A child still running at the limit is left running: `finished` stays false and the exit code
    // reads 259 (STILL_ACTIVE). Callers therefore test `finished` before the code.
    child.finished = WaitForSingleObject(process.hProcess, limitMs) == WAIT_OBJECT_0;
    GetExitCodeProcess(process.hProcess, &child.exitCode);
    CloseHandle(process.hProcess);
    return child;
}

std::string readFile(const std::wstring& path)
{
    std::string out;
    // Sharing everything lets the file be read while another process has it open, as far as that
    // process shares it. A file that cannot be opened reads as empty, the same as an empty file;
    // use exists() to tell them apart.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return out;
    char buffer[65536];
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with n = 0, so both conditions are needed to stop.
    while (ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out.append(buffer, n);
    CloseHandle(f);
    return out;
}

bool writeFile(const std::wstring& path, const std::string& bytes)
{
    // Share mode 0 keeps others out until the handle is closed. A reader that polls for the file,
    // as checkRunJobs does, gets an empty text or the whole content, not half of it. An existing
    // file is replaced.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
    CloseHandle(f);
    return ok;
}

bool exists(const std::wstring& path)
{
    // Folders count as existing too, and a path whose attributes cannot be read counts as missing.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> list(const std::wstring& folder, const wchar_t* pattern = L"*")
{
    // Collects bare file names without the folder. Subfolders are left out, and a missing folder
    // gives the same empty list as a pattern without matches.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.emplace_back(entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

void makeFolder(const std::wstring& path)
{
    CreateDirectoryW(path.c_str(), nullptr);
}

void setWriteTime(const std::wstring& path, ULONGLONG fileTime)
{
    HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A FILETIME holds its 64-bit count of 100 ns steps as two halves, the low one first.
    FILETIME t{DWORD(fileTime & 0xFFFFFFFF), DWORD(fileTime >> 32)};
    SetFileTime(f, nullptr, nullptr, &t);
    CloseHandle(f);
}

std::wstring freshFolder(const wchar_t* name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the name can follow directly. The process
    // id keeps parallel runs apart. Asking twice for one name in a process gives the same folder,
    // since makeFolder ignores that it exists, so each check uses names of its own.
    const std::wstring path = std::wstring(temp) + L"tallisk_checks_" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    makeFolder(path);
    return path;
}

// --- child modes -------------------------------------------------------------------------

// A window whose handler answers every message itself, destruction included, the way a UI
// engine may: destroying it must still end the message loop.
class GreedyWindow : public Win32Window {
protected:
    LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override
    {
        // The base class's handler does not get to see WM_DESTROY here. The checks still expect
        // the native handle to be cleared and the quit message to be posted, so neither may depend
        // on this virtual being passed on.
        if (message == WM_DESTROY)
            return 0;
        return Win32Window::handleMessage(window, message, wparam, lparam);
    }
};

// hung: the instance stops reading its messages once its window shows.
int runInstance(const std::wstring& receivedFile, bool hung)
{
    const std::vector<std::string> arguments = readUtf8Arguments();
    // A returned value means this start is not the instance. It ends with 3, which a parent can
    // tell from 4 for a window that was not created and 0 for a normal end.
    if (claimSingleInstance(arguments))
        return 3;
    GreedyWindow window;
    // Runs from the message loop below, while `receivedFile` is still alive, so capturing by
    // reference holds.
    window.setOnForwardedArguments([&](std::vector<std::string> forwarded) {
        std::string text;
        // Each argument ends with a newline, so an empty argument shows as an empty line: {"a",
        // ""} becomes "a\n\n".
        for (const std::string& a : forwarded)
            text += a + "\n";
        writeFile(receivedFile, text);
        // Signalled after the file is written and closed, so the parent that wakes on the event
        // reads the complete text.
        if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, kReceivedEvent)) {
            SetEvent(e);
            CloseHandle(e);
        }
    });
    if (!window.createNativeWindow(L"Tallisk", {10, 10}, {640, 480}))
        return 4;
    // Without this the loop below would go on waiting after its window is gone, and the process
    // would not end.
    window.setQuitOnDestroy(true);
    window.showNormal();
    // Comes after the window is shown: the parent looks the window up by class as soon as it sees
    // this event.
    if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, kReadyEvent)) {
        SetEvent(e);
        CloseHandle(e);
    }
    // The window exists but its thread never reaches the message loop. The parent has to terminate
    // this process.
    if (hung)
        Sleep(INFINITE);
    MSG message;
    // GetMessageW returns 0 for WM_QUIT, which ends the loop and the process with exit code 0.
    while (GetMessageW(&message, nullptr, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

// The entry's first steps, on the arguments after the mode: a start that continues past the
// instance check ends with 7.
int runSecond()
{
    // Comes before the argument checks, so the status file and the collection of earlier dumps
    // happen even for a start that ends at once. checkNextStartCollects and
    // checkStartWithoutCaptureFolder look at exactly that.
    startCrashCapture();
    int unreadable = 0;
    std::vector<std::string> given = readUtf8Arguments(&unreadable);
    // Stops before the instance is contacted, so a list with an unreadable name is not handed over
    // in part.
    if (unreadable > 0)
        return kUnreadableArguments;
    // Drops the mode word, which absoluteArguments would otherwise treat as a file name. The list
    // cannot be empty here, because main chose this mode by its first element.
    given.erase(given.begin());
    const std::vector<std::string> arguments = absoluteArguments(std::move(given));
    // A value from claimSingleInstance is the exit code this start must end with; no value means
    // it has become the instance itself and goes on.
    if (!wantsNewInstance(arguments))
        if (const std::optional<int> code = claimSingleInstance(arguments))
            return *code;
    return 7;
}

// --- run jobs: a run, the child it starts and a child that tries to leave the job ---------

HANDLE startSelfPlain(const std::wstring& tail, DWORD flags = 0)
{
    // Unlike runSelf this neither waits nor resumes: with CREATE_SUSPENDED the child stays
    // suspended until someone else resumes it. The caller owns the returned process handle, which
    // is null when the start failed.
    std::wstring line = L"\"" + selfPath() + L"\" " + tail;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

// Started suspended and put into a new run job, as the application starts a run: the thread
// handle is let go at once, as Qt does, so the job resumes the process by its id.
struct JobRun {
    // Both handles belong to the caller. Closing the job handle is itself part of what is checked,
    // so no destructor does it.
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    DWORD pid = 0;
    bool started = false;
};

JobRun startInJob(const std::wstring& tail, bool withJob = true)
{
    JobRun run;
    run.process = startSelfPlain(tail, CREATE_SUSPENDED);
    // Nothing was started, so the defaults go back: null handles and `started` false.
    if (!run.process)
        return run;
    run.pid = GetProcessId(run.process);
    // With `withJob` false a null job goes to startInRunJob. That drives the failure path, in
    // which the suspended process must be ended instead of resumed.
    run.job = withJob ? createRunJob() : nullptr;
    run.started = startInRunJob(run.job, run.pid);
    return run;
}

bool waitForJobCount(HANDLE job, DWORD count)
{
    // Polls for up to 1500 x 20 ms = 30 s. The processes of a run appear one after the other, so
    // reading the job right after the start could miss the second one.
    for (int i = 0; i < 1500; ++i) {
        if (runJobProcessCount(job) >= count)
            return true;
        Sleep(20);
    }
    return false;
}

std::vector<DWORD> jobProcessIds(HANDLE job)
{
    // The Windows structure ends in an array of one id; 63 more entries behind it make room for
    // 64. If the query fails, for example because the ids do not fit, the result is an empty list.
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    std::vector<DWORD> out;
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr))
        for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i)
            out.push_back(DWORD(ids.list.ProcessIdList[i]));
    return out;
}

int runJobChild()
{
    // Started without special flags, so the new process falls into the same job as this one. That
    // makes the two processes per run that the checks count.
    if (!startSelfPlain(L"job-sleep"))
        return 2;
    Sleep(INFINITE);
    return 0;
}

int runJobBreakaway()
{
    // Windows refuses this flag with a failed start unless the job allows breaking away. A refusal
    // is the wanted outcome and gives exit code 0.
    HANDLE escaped = startSelfPlain(L"job-sleep", CREATE_BREAKAWAY_FROM_JOB);
    if (!escaped)
        return 0;
    // An escaped job-sleep process would sleep forever, so it is ended before the failure is
    // reported.
    TerminateProcess(escaped, 1);
    return 1;
}

// Holds a run job as the application does, and writes the ids of the run's processes to `file`.
int runJobHolder(const std::wstring& file)
{
    const JobRun run = startInJob(L"job-child");
    // Waits for both processes first, so the file lists the run completely.
    if (!run.started || !waitForJobCount(run.job, 2))
        return 2;
    std::string text;
    for (DWORD pid : jobProcessIds(run.job))
        text += std::to_string(pid) + "\n";
    writeFile(file, text);
    // Keeps the job handle open until the parent kills this process; no code here closes it.
    Sleep(INFINITE);
    return 0;
}

int runCrash()
{
    // Keeps the system's fault dialog away, which could hold the crashed process open until the
    // parent's limit.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    startCrashCapture();
    // The volatile target keeps the compiler from dropping a write whose result is never read.
    volatile int* nowhere = nullptr;
    *nowhere = 42;
    return 0;
}

// --- checks ------------------------------------------------------------------------------

bool ends(DWORD pid)
{
    // SYNCHRONIZE is the only right a wait needs. Otherwise the process gets 20 s to end, since
    // the end of a job's processes need not be complete when the call that caused it returns.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return true; // already gone
    const bool ended = WaitForSingleObject(h, 20000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

void checkRunJobs()
{
    // Closing the job's last handle ends the run and the child it started.
    {
        const JobRun run = startInJob(L"job-child");
        CHECK(run.started);
        CHECK(waitForJobCount(run.job, 2));
        // The ids have to be read before the job handle is closed, because the query goes through
        // that handle.
        const std::vector<DWORD> pids = jobProcessIds(run.job);
        CHECK_EQ(pids.size(), std::size_t(2));
        CloseHandle(run.job);
        for (DWORD pid : pids)
            CHECK(ends(pid));
        CloseHandle(run.process);
    }
    // Ending the run ends every process of it and says how many there were.
    {
        const JobRun run = startInJob(L"job-child");
        CHECK(waitForJobCount(run.job, 2));
        const std::vector<DWORD> pids = jobProcessIds(run.job);
        // The two are the job-child process and the job-sleep process it started.
        CHECK_EQ(endRunJob(run.job), DWORD(2));
        for (DWORD pid : pids)
            CHECK(ends(pid));
        CloseHandle(run.job);
        CloseHandle(run.process);
    }
    // The holder killed outright (the application's end, however it comes) ends its runs.
    {
        const std::wstring file = freshFolder(L"jobs") + L"\\pids.txt";
        HANDLE holder = startSelfPlain(L"job-holder \"" + file + L"\"");
        CHECK(holder != nullptr);
        std::string text;
        // The holder writes the file only once its run is complete, so a text that is not empty
        // means both processes exist. The loop gives up after about 30 s.
        for (int i = 0; i < 1500 && text.empty(); ++i) {
            Sleep(20);
            text = readFile(file);
        }
        std::vector<DWORD> pids;
        // Takes one number per line. For "12\n345\n" it reads 0..2 as 12, goes on at 3, reads 3..6
        // as 345, and stops at 7, where no further newline is found.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            pids.push_back(DWORD(std::stoul(text.substr(at, end - at))));
        CHECK_EQ(pids.size(), std::size_t(2));
        // The holder gets no chance to clean up. Only the system closing its handles can end the
        // run now.
        TerminateProcess(holder, 9);
        CloseHandle(holder);
        for (DWORD pid : pids)
            CHECK(ends(pid));
    }
    // A child that asks to leave the job does not start.
    {
        const JobRun run = startInJob(L"job-breakaway");
        CHECK(run.started);
        CHECK(WaitForSingleObject(run.process, 20000) == WAIT_OBJECT_0);
        // Starts at a value that neither outcome of the child uses, so an exit code that could not
        // be read does not pass as success.
        DWORD code = 99;
        GetExitCodeProcess(run.process, &code);
        CHECK_EQ(code, DWORD(0));
        CloseHandle(run.job);
        CloseHandle(run.process);
    }
    // A process that cannot be put into a job is ended, never left to run outside one.
    {
        // No job is created here, so only the process handle needs closing.
        const JobRun run = startInJob(L"job-sleep", false);
        CHECK(!run.started);
        CHECK(WaitForSingleObject(run.process, 20000) == WAIT_OBJECT_0);
        CloseHandle(run.process);
    }
}

void checkArguments()
{
    struct Case {
        std::wstring line;
        std::vector<std::string> expected;
        int unreadable = 0;
    };
    // The program name is not part of the result. A backslash escapes only in front of a quote:
    // a\"b gives a"b, while the two backslashes in c\\d both stay. The pair D83D DE00 combines to
    // U+1F600, whose UTF-8 form is F0 9F 98 80.
    const std::vector<Case> cases{
        {L"Tallisk.exe", {}},
        {L"\"C:\\Program Files\\Tallisk\\Tallisk.exe\" a \"b c\" --new-instance", {"a", "b c", "--new-instance"}},
        {L"Tallisk.exe \"\" x", {"", "x"}},
        {L"Tallisk.exe \"a\\\"b\" c\\\\d", {"a\"b", "c\\\\d"}},
        {L"Tallisk.exe \x4E2D\x6587 \xD83D\xDE00", {"\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80"}},
        // An unpaired surrogate keeps its place as an empty text, and is counted.
        {L"Tallisk.exe a\xD800z y", {"", "y"}, 1},
        {L"Tallisk.exe \xDC00 \"\" \xD83D", {"", "", ""}, 2},
    };
    for (const Case& c : cases) {
        // Starts at -1 so the check also proves that the count is written when it is zero.
        int unreadable = -1;
        CHECK_EQ(splitUtf8Arguments(c.line.c_str(), &unreadable), c.expected);
        CHECK(unreadable == c.unreadable);
    }

    // An argument of 40000 characters comes back cut to 32767, still as one argument and without
    // an error.
    const std::vector<std::string> longOne = splitUtf8Arguments((L"Tallisk.exe " + std::wstring(40000, L'a')).c_str());
    CHECK(longOne.size() == 1 && longOne[0] == std::string(32767, 'a'));
    CHECK_EQ(wideToUtf8(nullptr), std::string());
    CHECK(wantsNewInstance({"x", "y", "--new-instance"}));
    // The option has to match exactly: other case, an attached value or a single dash do not
    // count.
    CHECK(!wantsNewInstance({"--NEW-INSTANCE", "--new-instance=1", "-new-instance"}));
}

// Puts a fixed DPI in place of the monitor's, so the expected sizes do not depend on the display
// the checks run on.
class ScaledWindow : public Win32Window {
public:
    explicit ScaledWindow(unsigned dpi) : dpi_(dpi) {}
    // Counts the calls of onCreated; a window created twice must report it twice.
    int created = 0;

protected:
    unsigned monitorDpi(HMONITOR) override { return dpi_; }
    bool onCreated() override
    {
        ++created;
        return true;
    }

private:
    unsigned dpi_;
};

bool quitPosted()
{
    MSG message;
    // Empties this thread's message queue up to the first WM_QUIT. What it reads is removed, so a
    // second call does not report the same quit again.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT)
            return true;
        DispatchMessageW(&message);
    }
    return false;
}

void checkWindow()
{
    struct Case {
        unsigned dpi;
        RECT expected;
    };
    // Position and size scale by dpi/96. At 144 the origin 10 becomes 15 and 1280x720 becomes
    // 1920x1080, so the right edge is 1935 and the bottom 1095. At 120 the origin 12.5 is cut to
    // 12, which gives 12 + 1600 = 1612 and 12 + 900 = 912.
    for (const Case& c : {Case{96, {10, 10, 1290, 730}}, Case{144, {15, 15, 1935, 1095}}, Case{120, {12, 12, 1612, 912}}}) {
        ScaledWindow window(c.dpi);
        CHECK(window.createNativeWindow(L"Tallisk", {10, 10}, {1280, 720}));
        RECT r{};
        GetWindowRect(window.nativeHandle(), &r);
        CHECK(r.left == c.expected.left && r.top == c.expected.top && r.right == c.expected.right && r.bottom == c.expected.bottom);
        // Creation leaves the window hidden; showing it is a step of its own.
        CHECK(!IsWindowVisible(window.nativeHandle()));
    }

    ScaledWindow window(96);
    CHECK(window.createNativeWindow(L"Tallisk", {10, 10}, {400, 300}));
    const HWND first = window.nativeHandle();
    wchar_t className[64] = {};
    GetClassNameW(first, className, 64);
    // The class name matters beyond this process: checkSingleInstance finds the running instance's
    // window by it.
    CHECK(std::wstring(className) == kRunnerWindowClass);
    CHECK(FindWindowW(kRunnerWindowClass, nullptr) == first);
    // A second creation replaces the first native window.
    CHECK(window.createNativeWindow(L"Tallisk", {10, 10}, {400, 300}));
    CHECK(!IsWindow(first));
    CHECK(window.created == 2);

    HWND child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, window.nativeHandle(), nullptr, nullptr, nullptr);
    window.attachContent(child);
    // The new size is that of the outer window, frame included. The content is therefore compared
    // with the client area and not with 500x420.
    SetWindowPos(window.nativeHandle(), nullptr, 0, 0, 500, 420, SWP_NOZORDER | SWP_NOMOVE);
    RECT client{}, content{};
    GetClientRect(window.nativeHandle(), &client);
    GetClientRect(child, &content);
    CHECK(content.right == client.right && content.bottom == client.bottom);

    CHECK(window.showNormal() == false); // hidden before: ShowWindow reports the previous state
    CHECK(IsWindowVisible(window.nativeHandle()));
    // Clears what is already queued, so the call after DestroyWindow sees only what the
    // destruction posted. No quit is expected there, because setQuitOnDestroy was not called on
    // this window.
    quitPosted();
    DestroyWindow(window.nativeHandle());
    CHECK(window.nativeHandle() == nullptr);
    CHECK(!quitPosted());

    GreedyWindow greedy;
    CHECK(greedy.createNativeWindow(L"Tallisk", {10, 10}, {400, 300}));
    greedy.setQuitOnDestroy(true);
    DestroyWindow(greedy.nativeHandle());
    CHECK(greedy.nativeHandle() == nullptr);
    CHECK(quitPosted());

    // Forwarded blocks from other processes: only well-formed ones are taken.
    std::vector<std::string> out;
    // Each argument ends with a zero byte. The 7 bytes are a, 0, 0, b, space, c, 0, which read as
    // "a", "" and "b c". The literal's own terminator is not counted.
    CHECK(parseForwardedArguments("a\0\0b c\0", 7, out) && out == std::vector<std::string>({"a", "", "b c"}));
    CHECK(parseForwardedArguments("", 0, out) && out.empty());
    // The last argument lacks its closing zero within the 3 bytes, so the whole block is refused.
    CHECK(!parseForwardedArguments("a\0b", 3, out));
    CHECK(!parseForwardedArguments(nullptr, 5, out));
}

void checkEngineProject()
{
    const std::wstring folder = programFolder();
    CHECK(!folder.empty());
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    // With the current folder elsewhere, the paths can only come out right if they are built from
    // the program's folder.
    SetCurrentDirectoryW(L"C:\\");
    const EngineProject project = makeEngineProject(programFolder(), L"data", {"x"});
    // Restored because checkSingleInstance later resolves relative names against the current
    // folder, which its children inherit.
    SetCurrentDirectoryW(previous);
    CHECK(project.applicationModule == folder + L"\\data\\app.so");
    CHECK(project.icuDataFile == folder + L"\\data\\icudtl.dat");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    CHECK(project.assetFolder.rfind(folder + L"\\data\\", 0) == 0);
    CHECK(project.arguments == std::vector<std::string>({"x"}));
    CHECK(project.entryPoint.empty());
}

std::wstring versionString(const wchar_t* key)
{
    const std::wstring path = selfPath();
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    // A size of zero means there is no version resource to read. Every failure in this function
    // gives an empty text, which then fails the comparison.
    if (size == 0)
        return {};
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return {};
    void* value = nullptr;
    UINT length = 0;
    // 040904b0 names the string table: language 0409, US English, and code page 04b0, which is
    // 1200, Unicode.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || !value)
        return {};
    // The value points into `block`, so it has to be copied into the returned string before the
    // block is released.
    return static_cast<const wchar_t*>(value);
}

void checkResources()
{
    for (const wchar_t* key : {L"FileDescription", L"InternalName", L"ProductName"})
        CHECK(versionString(key) == L"Tallisk");
    CHECK(versionString(L"OriginalFilename") == L"Tallisk.exe");
    const std::wstring version = versionString(L"ProductVersion");
    // Two dots mean a version of three parts, such as 1.2.3.
    CHECK(!version.empty() && version == versionString(L"FileVersion") && std::count(version.begin(), version.end(), L'.') == 2);
    // Type 24 is RT_MANIFEST, and id 1 is where Windows looks for the manifest of a program.
    HRSRC manifest = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    CHECK(manifest != nullptr);
    if (manifest) {
        const char* text = static_cast<const char*>(LockResource(LoadResource(nullptr, manifest)));
        // Resource data carries no terminator, so its size has to be given.
        const std::string xml(text, SizeofResource(nullptr, manifest));
        CHECK(xml.find("level=\"asInvoker\" uiAccess=\"false\"") != std::string::npos);
        CHECK(xml.find(">PerMonitorV2<") != std::string::npos);
    }
}

void checkSingleInstance()
{
    const std::wstring folder = freshFolder(L"instance");
    const std::wstring received = folder + L"\\received.txt";
    // A manual-reset event: it stays set after the wait and must be reset before the next instance
    // uses it.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
    // An auto-reset event: a successful wait takes the signal away. Each delivery has to be waited
    // for once, or a later check that nothing arrived would see the old signal.
    HANDLE got = CreateEventW(nullptr, FALSE, FALSE, kReceivedEvent);
    HANDLE instance = nullptr;
    runSelf(L"instance \"" + received + L"\"", 0, &instance);
    CHECK(instance != nullptr);
    CHECK(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0);
    const HWND window = FindWindowW(kRunnerWindowClass, nullptr);
    CHECK(window != nullptr);

    // A second start restores the minimised instance, hands over its arguments and ends with 0.
    // Names come absolute against the folder the start was given in; options, addresses and
    // names already absolute stay as they are.
    ShowWindow(window, SW_MINIMIZE);
    const Child second = runSelf(L"second x \"two words\" \x4E2D ..\\up\\notes.txt --flag https://example.test/a C:\\abs\\y \"\"");
    CHECK(second.finished && second.exitCode == 0);
    CHECK(WaitForSingleObject(got, 10000) == WAIT_OBJECT_0);
    // Resolves the name in this process. The child inherits the same current folder, so both sides
    // must reach the same path.
    const auto full = [](const wchar_t* name) {
        wchar_t buffer[MAX_PATH];
        const DWORD n = GetFullPathNameW(name, MAX_PATH, buffer, nullptr);
        return wideToUtf8(std::wstring(buffer, n).c_str());
    };
    // The last two newlines are the end of C:\abs\y and the line of the empty argument.
    CHECK_EQ(readFile(received), full(L"x") + "\n" + full(L"two words") + "\n" + full(L"\x4E2D") + "\n" + full(L"..\\up\\notes.txt")
                                     + "\n--flag\nhttps://example.test/a\nC:\\abs\\y\n\n");
    // Checks that the first name really begins with a drive, as in "C:\", because the comparison
    // above would also hold if both sides had left it relative.
    CHECK(readFile(received).find(":\\") == 1);
    CHECK(!IsIconic(window));

    // Only the exact word skips the check.
    for (const wchar_t* tail : {L"second --NEW-INSTANCE", L"second --new-instance=1"}) {
        const Child c = runSelf(tail);
        CHECK(c.finished && c.exitCode == 0);
        // Besides proving the delivery, this wait uses up the signal, so the checks for no
        // delivery further down start from an unset event.
        CHECK(WaitForSingleObject(got, 10000) == WAIT_OBJECT_0);
    }
    const Child fresh = runSelf(L"second a --new-instance");
    CHECK(fresh.finished && fresh.exitCode == 7);
    // A name that is not valid text is refused before anything is handed over.
    const Child unreadable = runSelf(L"second ok \xD800x.txt");
    CHECK(unreadable.finished && unreadable.exitCode == DWORD(kUnreadableArguments));
    // The start has already ended, so a zero wait is enough to ask whether it had anything
    // delivered.
    CHECK(WaitForSingleObject(got, 0) == WAIT_TIMEOUT);
    CHECK(WaitForSingleObject(got, 0) == WAIT_TIMEOUT);

    // Closing the window ends the instance, although its handler kept WM_DESTROY to itself.
    PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK(WaitForSingleObject(instance, 20000) == WAIT_OBJECT_0);
    // Starts at 1 so that an exit code that cannot be read does not look like a clean end.
    DWORD code = 1;
    GetExitCodeProcess(instance, &code);
    CHECK(code == 0);
    CloseHandle(instance);

    // An instance that holds the mutex but has no window (still starting, or a mutex that outlived
    // its window), and one whose window no longer reads its messages: the second start gives up
    // and says so by its exit code.
    HANDLE held = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    // GetLastError must be read directly after CreateMutexW, which also succeeds on an existing
    // mutex. An existing one here would mean that the first instance had not let go of the name.
    CHECK(held && GetLastError() != ERROR_ALREADY_EXISTS);
    const Child waiting = runSelf(L"second y");
    CHECK(waiting.finished && waiting.exitCode == DWORD(kInstanceNoAnswer));
    CHECK(WaitForSingleObject(got, 0) == WAIT_TIMEOUT);
    // Gives the name free. Otherwise the hung instance would fail its claim, end with 3 and never
    // signal that it is ready.
    CloseHandle(held);
    // Still set by the first instance. Without the reset the wait below would return before the
    // hung instance has its window.
    ResetEvent(ready);
    HANDLE hung = nullptr;
    runSelf(L"hung-instance \"" + received + L"\"", 0, &hung);
    CHECK(hung != nullptr);
    CHECK(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0);
    const Child unanswered = runSelf(L"second z");
    CHECK(unanswered.finished && unanswered.exitCode == DWORD(kInstanceNoAnswer));
    CHECK(WaitForSingleObject(got, 0) == WAIT_TIMEOUT);
    // This process reads no messages, so WM_CLOSE could not end it. The wait that follows makes
    // sure it is really gone, along with its mutex and window.
    TerminateProcess(hung, 0);
    WaitForSingleObject(hung, 20000);
    CloseHandle(hung);
    CloseHandle(ready);
    CloseHandle(got);
}

// Returns the crashed child's pid and its dump's path.
std::wstring checkCrashLeavesDump(DWORD& pid)
{
    const Child crash = runSelf(L"crash");
    pid = crash.processId;
    // 0xC0000005 is the access violation itself. The process must still end with the exception's
    // code after its dump is written.
    CHECK(crash.finished && crash.exitCode == 0xC0000005);
    const std::wstring capture = resolveCaptureFolder();
    CHECK(!capture.empty());
    // The dump's name is made of the program name and the process id, as in
    // runner_checks.exe.1234.dmp for process 1234.
    const std::wstring dump = capture + L"\\pending\\" + executableFileName() + L"." + std::to_wstring(pid) + L".dmp";
    CHECK(exists(dump));
    const MinidumpSummary summary = readMinidumpSummary(dump.c_str());
    CHECK(summary.valid);
    CHECK_EQ(summary.parseStatus, std::string("parsed"));
    CHECK(summary.exceptionCode == 0xC0000005);
    CHECK(summary.threadId != 0);
    CHECK(summary.module.found);
    CHECK_EQ(summary.module.name, std::string("runner_checks.exe"));
    return dump;
}

// A pending dump of the same name from an earlier process is never overwritten.
void checkCrashKeepsAnOlderDump()
{
    const std::wstring pending = resolveCaptureFolder() + L"\\pending\\" + executableFileName() + L".";
    std::wstring older;
    // The dump's name depends on the process id, which exists only once the child is created. The
    // file is therefore written while the child is still suspended.
    const Child crash = runSelf(L"crash", 60000, nullptr, [&](DWORD pid) {
        older = pending + std::to_wstring(pid) + L".dmp";
        CHECK(writeFile(older, "older"));
    });
    CHECK(crash.finished && crash.exitCode == 0xC0000005);
    CHECK_EQ(readFile(older), std::string("older"));
    // Removed so that a later start does not find it among the pending dumps.
    DeleteFileW(older.c_str());
}

// Without a capture folder there is no filter, and the status file says so.
void checkStartWithoutCaptureFolder()
{
    const std::wstring capture = resolveCaptureFolder();
    const std::wstring parent = capture.substr(0, capture.find_last_of(L'\\'));
    // The parent folder is moved away and a plain file takes its name, so the capture folder can
    // be neither found nor created below it.
    CHECK(MoveFileW(parent.c_str(), (parent + L".away").c_str()));
    CHECK(writeFile(parent, "a file where the folder belongs"));
    const Child start = runSelf(L"second --new-instance");
    CHECK(start.finished && start.exitCode == 7);
    const std::string status = readFile(resolveReportFolder() + L"\\native_crash_capture.json");
    // Error 3 is ERROR_PATH_NOT_FOUND. The start itself goes on regardless, as its exit code 7
    // shows.
    CHECK(status.find("\"configured\":false,\"capture_method\":\"unhandled_exception_filter\",\"win32_error\":3,\"pruned_files\":0,")
          != std::string::npos);
    // The file has to go first, because the folder cannot be moved back to a name that is taken.
    DeleteFileW(parent.c_str());
    MoveFileW((parent + L".away").c_str(), parent.c_str());
}

std::wstring collectedName(const std::wstring& dumpPath, DWORD pid)
{
    // Reads the time stamp from the dump itself, so this must be called while the dump is still at
    // that path.
    const MinidumpSummary summary = readMinidumpSummary(dumpPath.c_str());
    const std::u16string name = collectedDumpName(summary.timeStamp, pid);
    // Copying unit by unit is enough, as wchar_t and char16_t both hold 16-bit units on Windows.
    return std::wstring(name.begin(), name.end());
}

void checkNextStartCollects(const std::wstring& pending, DWORD pid)
{
    const std::wstring report = resolveReportFolder();
    const std::wstring capture = resolveCaptureFolder();
    // Worked out before the next start, which moves the dump away from `pending`.
    const std::wstring name = collectedName(pending, pid);
    // The start after the crash.
    const Child next = runSelf(L"second --new-instance");
    CHECK(next.finished && next.exitCode == 7);
    CHECK(!exists(pending));
    CHECK(exists(capture + L"\\" + name));
    // Cuts the four characters of ".dmp". The side file has the same stem but lies in the report
    // folder, not beside the dump.
    const std::wstring stem = name.substr(0, name.size() - 4);
    const std::string side = readFile(report + L"\\" + stem + L".json");
    const std::string dumpFile(name.begin(), name.end());
    CHECK(side.rfind("{\"schema\":1,\"kind\":\"windows_native_crash\",\"utc\":\"", 0) == 0);
    CHECK(side.find("\"process_id\":" + std::to_string(pid) + ",") != std::string::npos);
    CHECK(side.find("\"dump_file\":\"" + dumpFile + "\"") != std::string::npos);
    // 3221225477 is 0xC0000005 in decimal.
    CHECK(side.find("\"exception_code\":3221225477,\"exception_name\":\"access_violation\"") != std::string::npos);
    CHECK(side.find("\"faulting_module\":{\"name\":\"runner_checks.exe\",\"base\":\"0x") != std::string::npos);
    // The only newline is the last character, so the side file is exactly one line.
    CHECK(side.size() > 2 && side.back() == '\n' && side.find('\n') == side.size() - 1);
    const std::string status = readFile(report + L"\\native_crash_capture.json");
    CHECK(status.rfind("{\"schema\":1,\"kind\":\"windows_crash_capture\",\"configured\":true,"
                       "\"capture_method\":\"unhandled_exception_filter\",\"win32_error\":0,\"pruned_files\":0,\"utc\":\"",
                       0)
          == 0);
    CHECK(list(report, L"*.tmp").empty());
}

void checkCollection(const std::wstring& sampleDump)
{
    // One real dump is kept in memory and written under several names. The copies share a time
    // stamp, so their collected names differ only by the process id.
    const std::string dump = readFile(sampleDump);
    CHECK(!dump.empty());
    const std::wstring report = freshFolder(L"report");
    const std::wstring capture = freshFolder(L"capture");
    makeFolder(report + L"\\wer_dumps");
    makeFolder(capture + L"\\pending");
    const std::wstring program = executableFileName();

    // Names that are not dump names and files that are not dumps stay where they are.
    writeFile(capture + L"\\pending\\Other.exe.12.dmp", dump);
    // Long enough that it cannot be turned away for its length alone; its content has to be looked
    // at.
    writeFile(capture + L"\\pending\\" + program + L".13.dmp", "not a dump at all, longer than thirty-two bytes");
    // A collected name taken already: the pending dump is not moved.
    writeFile(capture + L"\\pending\\" + program + L".14.dmp", dump);
    const std::wstring taken = collectedName(capture + L"\\pending\\" + program + L".14.dmp", 14);
    writeFile(capture + L"\\" + taken, "earlier");
    // A side file is never rewritten.
    writeFile(report + L"\\wer_dumps\\" + program + L".15.dmp", dump);
    const std::wstring named15 = collectedName(report + L"\\wer_dumps\\" + program + L".15.dmp", 15);
    writeFile(report + L"\\" + named15.substr(0, named15.size() - 4) + L".json", "kept");
    collectCrashDumps(report, capture);
    CHECK(exists(capture + L"\\pending\\Other.exe.12.dmp"));
    CHECK(exists(capture + L"\\pending\\" + program + L".13.dmp"));
    CHECK(exists(capture + L"\\pending\\" + program + L".14.dmp"));
    CHECK_EQ(readFile(capture + L"\\" + taken), std::string("earlier"));
    // Dumps from the report folder's wer_dumps are collected too, and end up in the capture folder
    // like the pending ones.
    CHECK(!exists(report + L"\\wer_dumps\\" + program + L".15.dmp"));
    CHECK(exists(capture + L"\\" + named15));
    CHECK_EQ(readFile(report + L"\\" + named15.substr(0, named15.size() - 4) + L".json"), std::string("kept"));

    // A removed side file comes back at the next start.
    DeleteFileW((report + L"\\" + named15.substr(0, named15.size() - 4) + L".json").c_str());
    // The dump was collected by the first call, so this one has to rebuild the side file from the
    // dump in the capture folder.
    collectCrashDumps(report, capture);
    CHECK(readFile(report + L"\\" + named15.substr(0, named15.size() - 4) + L".json").find("\"process_id\":15,") != std::string::npos);

    // A dump on another volume than the capture folder is copied and deleted.
    const std::wstring otherVolume = L"Z:\\dev\\shm\\tallisk_checks_" + std::to_wstring(GetCurrentProcessId());
    makeFolder(otherVolume);
    const std::wstring away = otherVolume + L"\\" + program + L".16.dmp";
    CHECK(writeFile(away, dump));
    processCrashDump(report, capture, away);
    CHECK(!exists(away));
    // The dump at `away` is gone by now, so the time stamp is read from the copy collected for
    // process 15. It is the same, and only the id 16 changes the name.
    CHECK(exists(capture + L"\\" + collectedName(capture + L"\\" + named15, 16)));
    RemoveDirectoryW(otherVolume.c_str());
}

void checkPruning()
{
    const std::wstring report = freshFolder(L"prune_report");
    const std::wstring capture = freshFolder(L"prune_capture");
    makeFolder(capture + L"\\pending");
    const ULONGLONG base = 133000000000000000ull;
    std::vector<std::wstring> stems;
    for (int i = 0; i < 7; ++i) {
        const std::wstring stem = L"native_crash_2025031" + std::to_wstring(i) + L"T081502Z_4242";
        stems.push_back(stem);
        writeFile(capture + L"\\" + stem + L".dmp", "x");
        writeFile(report + L"\\" + stem + L".json", "{}");
        // Write times lie one second apart, 10000000 steps of 100 ns, with i = 0 the oldest. They
        // are set explicitly because files written in one loop could get equal times.
        setWriteTime(capture + L"\\" + stem + L".dmp", base + ULONGLONG(i) * 10000000ull);
    }
    writeFile(capture + L"\\unrelated.txt", "x");
    // Five of the seven dumps stay. The two oldest go together with their side files, so 2 x 2 = 4
    // files are counted.
    CHECK(pruneCrashDumps(report, capture) == 4);
    for (int i = 0; i < 7; ++i) {
        CHECK(exists(capture + L"\\" + stems[i] + L".dmp") == (i >= 2));
        CHECK(exists(report + L"\\" + stems[i] + L".json") == (i >= 2));
    }
    CHECK(exists(capture + L"\\unrelated.txt"));
    // Five dumps are within the limit, so a second call removes nothing.
    CHECK(pruneCrashDumps(report, capture) == 0);
}

void checkAtomicWrite()
{
    const std::wstring folder = freshFolder(L"atomic");
    const std::wstring target = folder + L"\\state.json";
    CHECK(writeFileAtomically(target, "first\n"));
    CHECK(writeFileAtomically(target, "second\n"));
    CHECK_EQ(readFile(target), std::string("second\n"));
    CHECK(list(folder, L"*.tmp").empty());

    // Every temporary name taken by another writer: the write gives up and leaves them alone.
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    // Temporary names consist of the target, the process id and a number. Taking 1 to 400 also
    // covers the numbers after those the two writes above may have used.
    for (int n = 1; n <= 400; ++n)
        writeFile(target + L"." + pid + L"." + std::to_wstring(n) + L".tmp", "other");
    CHECK(!writeFileAtomically(target, "third\n"));
    CHECK_EQ(readFile(target), std::string("second\n"));
    CHECK(list(folder, L"*.tmp").size() == 400);

    // A target that is a folder: the move fails and the temporary file goes.
    const std::wstring blocked = folder + L"\\blocked";
    makeFolder(blocked);
    // The names taken above begin with state.json, so those for `blocked` are free and the write
    // gets as far as the move.
    const std::size_t before = list(folder, L"*.tmp").size();
    CHECK(!writeFileAtomically(blocked, "x"));
    CHECK(list(folder, L"*.tmp").size() == before);
}

} // namespace

int main()
{
    const std::vector<std::string> arguments = readUtf8Arguments();
    const std::string mode = arguments.empty() ? std::string() : arguments[0];
    // The modes that need a file are chosen only with exactly one argument after them. Anything
    // that matches no mode falls through to the full run of checks.
    if ((mode == "instance" || mode == "hung-instance") && arguments.size() == 2)
        return runInstance(widen(arguments[1]), mode == "hung-instance");
    if (mode == "second")
        return runSecond();
    if (mode == "crash")
        return runCrash();
    if (mode == "job-sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == "job-child")
        return runJobChild();
    if (mode == "job-breakaway")
        return runJobBreakaway();
    if (mode == "job-holder" && arguments.size() == 2)
        return runJobHolder(widen(arguments[1]));

    checkArguments();
    checkRunJobs();
    checkWindow();
    checkEngineProject();
    checkResources();
    checkAtomicWrite();
    checkPruning();
    // Comes before the crash checks and has ended its instances by the time they start children of
    // their own.
    checkSingleInstance();
    DWORD pid = 0;
    // The crash comes first because the following checks live on its dump: checkNextStartCollects
    // takes it from the pending folder and checkCollection works on the copy.
    const std::wstring pending = checkCrashLeavesDump(pid);
    // A copy for the collection checks before the next start moves the dump.
    const std::wstring sample = freshFolder(L"sample") + L"\\sample.dmp";
    CopyFileW(pending.c_str(), sample.c_str(), FALSE);
    checkNextStartCollects(pending, pid);
    checkCollection(sample);
    checkCrashKeepsAnOlderDump();
    checkStartWithoutCaptureFolder();
    // Without failures the format has no placeholder, and the extra argument is ignored.
    std::fprintf(stderr, failures ? "%d check(s) failed\n" : "all checks passed\n", failures);
    return failures ? 1 : 0;
}
