/*
 * Ties a run's process tree to a Windows Job Object. The caller makes a job, starts the process
 * suspended and hands its id over, and the process is placed in the job before its threads are
 * resumed. The job handle is the shared state: it must stay open for as long as the run should
 * live.
 */
#include "utils/shell/run_job_win.h"

#include <tlhelp32.h>

namespace tallisk {

HANDLE createRunJob()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // No breakaway flag: a child asking to leave the job fails to start rather than escaping it.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

namespace {

// The threads of a process started suspended, resumed; false when none was found.
bool resumeThreadsOf(DWORD pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    bool resumed = false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        if (HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            // One resumed thread is enough for success, and a later failure does not undo it.
            resumed = ResumeThread(thread) != DWORD(-1) || resumed;
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
    return resumed;
}

} // namespace

bool startInRunJob(HANDLE job, DWORD pid)
{
    // Assigning to a job needs the quota and terminate rights; the failure path below uses
    // terminate as well.
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process)
        return false;
    const bool inJob = job && AssignProcessToJobObject(job, process);
    // The order matters: a process resumed first could start children before it belongs to the
    // job, and those would stay outside it.
    if (!inJob || !resumeThreadsOf(pid)) {
        TerminateProcess(process, 1);
        CloseHandle(process);
        return false;
    }
    CloseHandle(process);
    return true;
}

DWORD runJobProcessCount(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!job || !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info), nullptr))
        return 0;
    return info.ActiveProcesses;
}

DWORD endRunJob(HANDLE job, UINT exitCode)
{
    // Counted before the termination, which would bring the number down to zero.
    const DWORD held = runJobProcessCount(job);
    if (job)
        TerminateJobObject(job, exitCode);
    return held;
}

} // namespace tallisk
