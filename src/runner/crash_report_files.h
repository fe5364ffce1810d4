#pragma once

// The names and texts of the native crash files: collected dumps, their JSON side files and
// the capture status file. The diagnostics journal reads them; plain C++ so that the Windows
// host shares them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk {

struct MinidumpSummary;

// The process id of a dump name in the program form ("<program>.<pid>.dmp") or the collected
// form ("native_crash_<stamp>_<pid>.dmp"); nothing for any other name.
std::optional<std::uint32_t> parseDumpFileName(std::u16string_view name, std::u16string_view programName);

std::string exceptionName(std::uint32_t code);

// "20250314T081502Z"; "19700101T000000Z" when the time cannot be broken down.
std::string crashFileStamp(std::uint32_t unixSeconds);
// "2025-03-14T08:15:02Z"; empty when the time cannot be broken down.
std::string crashIsoTime(std::uint32_t unixSeconds);

// "native_crash_<stamp>_<pid>.dmp"
std::u16string collectedDumpName(std::uint32_t unixSeconds, std::uint32_t processId);

// One line of JSON with its closing line feed.
std::string buildCrashSideFile(const MinidumpSummary& summary, std::uint32_t processId, std::u16string_view dumpFileName);

struct UtcFields {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::string buildCaptureStatus(bool configured, std::uint32_t win32Error, std::uint32_t prunedFiles, const UtcFields& now);

inline constexpr int kKeptCrashDumps = 5;
inline constexpr char16_t kCollectedPrefix[] = u"native_crash_";
inline constexpr char16_t kCaptureStatusName[] = u"native_crash_capture.json";

} // namespace tallisk
