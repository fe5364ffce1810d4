#pragma once

// Windows: each run the application starts heads a Job Object that ends every process in it
// when its last handle closes, so nothing a run started outlives the application, however the
// application ends, and ending a run reaches every process that descends from it wherever it
// went. Plain Win32, so that the runner's checks exercise it under wine.

#include <windows.h>

namespace tallisk {

// A job whose processes end when its last handle closes and none of which may leave it; null
// when the system refuses one.
HANDLE createRunJob();
// Puts the process, started suspended, into the job and lets its threads run. False when it
// could not be put in: the process is then ended rather than left to run outside.
bool startInRunJob(HANDLE job, DWORD pid);
// How many processes the job still holds.
DWORD runJobProcessCount(HANDLE job);
// Ends every process of the job; how many it held.
DWORD endRunJob(HANDLE job, UINT exitCode = 1);

} // namespace tallisk
