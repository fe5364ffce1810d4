#pragma once

// Native crash capture: an unhandled-exception filter that leaves one minidump per crashed
// process, and the collection of earlier dumps at start-up (Windows only).

#include <string>

struct _EXCEPTION_POINTERS;

namespace tallisk {

// Resolves the folders, installs the filter, collects and prunes earlier dumps and writes the
// status file. Called first thing at start-up.
void startCrashCapture();

// Documents\qv_files\diagnostics and %LOCALAPPDATA%\Tallisk\diagnostics, created when
// missing; empty when unavailable.
std::wstring resolveReportFolder();
std::wstring resolveCaptureFolder();

// Prepares the pending dump path in capture\pending and installs the filter.
bool configureCrashCapture(const std::wstring& captureFolder);
// Installs the filter again (a library loaded since may have replaced it).
void installCrashFilter();
// The prepared path; empty until configured.
const std::wstring& pendingDumpPath();

long __stdcall crashExceptionFilter(_EXCEPTION_POINTERS* exception);

} // namespace tallisk
