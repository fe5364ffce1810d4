/*
 * Recognises and composes the names of crash dumps and builds the JSON texts that describe them,
 * without touching any file. parseDumpFileName and collectedDumpName must agree on the collected
 * form, because names made by the one are later read back by the other. Both JSON builders append
 * through member, which places the commas, and wrap text values with jsonString. Times are
 * formatted in UTC, so names and texts do not depend on the local time zone.
 */
#include "runner/crash_report_files.h"

#include "runner/minidump_reader.h"

#include <cstdio>
#include <ctime>

namespace tallisk {

namespace {

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool breakDownUtc(std::uint32_t seconds, std::tm& out)
{
    const std::time_t t = std::time_t(seconds);
#if defined(_WIN32)
    // The two platforms take the arguments in opposite order and report success differently: zero
    // here, a non-null pointer below.
    return gmtime_s(&out, &t) == 0;
#else
    return gmtime_r(&t, &out) != nullptr;
#endif
}

// The result must fit in 64 bytes with its terminator; strftime returns 0 for a longer one, which
// gives an empty string.
std::string formatTm(const char* format, const std::tm& tm)
{
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Expects out to start with "{". A size of 1 means no member yet, so the first one gets no comma.
// The value goes in as it is, which allows numbers, booleans and whole objects.
void member(std::string& out, const char* key, const std::string& rawValue)
{
    if (out.size() > 1)
        out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
    out += rawValue;
}

// Adds the quotes and escapes nothing, so the text must not contain quotes, backslashes or control
// characters.
std::string jsonString(const std::string& text)
{
    return '"' + text + '"';
}

} // namespace

std::optional<std::uint32_t> parseDumpFileName(std::u16string_view name, std::u16string_view programName)
{
    constexpr std::u16string_view extension = u".dmp";
    constexpr std::u16string_view collected = kCollectedPrefix;
    // The comparison is exact, so a name ending in ".DMP" is refused.
    if (name.size() < extension.size() || name.substr(name.size() - extension.size()) != extension)
        return std::nullopt;
    std::size_t digitsStart = std::u16string_view::npos;
    // For program "Tallisk.exe" (11 characters) and "Tallisk.exe.4242.dmp", the dot is at index 11
    // and the digits start at 12. The size test comes first and keeps that index in range.
    if (!programName.empty() && name.size() > programName.size() && name.substr(0, programName.size()) == programName
        && name[programName.size()] == u'.') {
        digitsStart = programName.size() + 1;
    } else if (name.substr(0, collected.size()) == collected && name.size() > 30) {
        // The prefix takes indexes 0 to 12, the stamp 13 to 28, the underscore 29, and the digits
        // start at 30. The size test above makes all these positions readable.
        const std::u16string_view stamp = name.substr(13, 16);
        bool ok = stamp[8] == u'T' && stamp[15] == u'Z';
        // Checks that indexes 0 to 14 are digits except the "T" at 8; the "Z" at 15 was tested
        // before.
        for (std::size_t i = 0; ok && i < 15; ++i)
            ok = i == 8 || isDigit(stamp[i]);
        if (!ok || name[29] != u'_' || name.find_last_of(u'_') != 29)
            return std::nullopt;
        digitsStart = 30;
    } else {
        return std::nullopt;
    }
    const std::size_t digitsEnd = name.size() - extension.size();
    // Refuses a name without an id: in "Tallisk.exe.dmp" the digits would start at 12 but end at
    // 11.
    if (digitsStart >= digitsEnd)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = digitsStart; i < digitsEnd; ++i) {
        if (!isDigit(name[i]))
            return std::nullopt;
        value = value * 10 + std::uint64_t(name[i] - u'0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the name is.
        // 4294967295 passes, 4294967296 does not.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    // Zero is refused, as no program runs under that id. Leading zeros are accepted, so "007"
    // gives 7.
    if (value == 0)
        return std::nullopt;
    return std::uint32_t(value);
}

std::string exceptionName(std::uint32_t code)
{
    switch (code) {
    case 0x80000002u: return "datatype_misalignment";
    case 0xC0000005u: return "access_violation";
    case 0xC000001Du: return "illegal_instruction";
    case 0xC000008Cu: return "array_bounds_exceeded";
    case 0xC000008Eu: return "float_divide_by_zero";
    case 0xC0000094u: return "integer_divide_by_zero";
    case 0xC00000FDu: return "stack_overflow";
    case 0xC0000374u: return "heap_corruption";
    case 0xC0000409u: return "fast_fail";
    // The name loses the code here, but the side file also carries the number.
    default: return "other";
    }
}

std::string crashFileStamp(std::uint32_t unixSeconds)
{
    std::tm tm{};
    if (!breakDownUtc(unixSeconds, tm))
        return "19700101T000000Z";
    return formatTm("%Y%m%dT%H%M%SZ", tm);
}

std::string crashIsoTime(std::uint32_t unixSeconds)
{
    std::tm tm{};
    if (!breakDownUtc(unixSeconds, tm))
        return {};
    return formatTm("%Y-%m-%dT%H:%M:%SZ", tm);
}

std::u16string collectedDumpName(std::uint32_t unixSeconds, std::uint32_t processId)
{
    std::u16string name = kCollectedPrefix;
    // Every character is ASCII, so widening one by one is exact. Id 4242 gives
    // "native_crash_20250314T081502Z_4242.dmp", which parseDumpFileName reads back as 4242.
    for (char c : crashFileStamp(unixSeconds) + "_" + std::to_string(processId) + ".dmp")
        name.push_back(char16_t(c));
    return name;
}

std::string buildCrashSideFile(const MinidumpSummary& summary, std::uint32_t processId, std::u16string_view dumpFileName)
{
    std::string out = "{";
    member(out, "schema", "1");
    member(out, "kind", jsonString("windows_native_crash"));
    const std::string utc = crashIsoTime(summary.timeStamp);
    member(out, "utc", jsonString(utc.empty() ? "unavailable" : utc));
    member(out, "process_id", std::to_string(processId));
    member(out, "thread_id", std::to_string(summary.threadId));
    member(out, "parse_status", jsonString(summary.parseStatus));
    // The name is ours ("native_crash_..."); only ASCII goes out.
    std::string dumpFile;
    for (char16_t unit : dumpFileName)
        if (unit < 128)
            dumpFile.push_back(char(unit));
    member(out, "dump_file", jsonString(dumpFile));
    // A code of 0 counts as no exception, and all three members are left out. The code is written
    // in decimal: 0xC0000005 appears as 3221225477.
    if (summary.exceptionCode != 0) {
        member(out, "exception_code", std::to_string(summary.exceptionCode));
        member(out, "exception_name", jsonString(exceptionName(summary.exceptionCode)));
        member(out, "exception_address", jsonString(summary.exceptionAddress));
    }
    const FaultingModule& m = summary.module;
    if (m.found && !m.name.empty()) {
        // The module is an object of its own with its own "{", so member counts its commas
        // separately. It must be closed before it goes into out as a raw value.
        std::string module = "{";
        member(module, "name", jsonString(m.name));
        member(module, "base", jsonString(m.baseText));
        member(module, "rva", jsonString(m.offsetText));
        member(module, "timestamp", std::to_string(m.timeStamp));
        member(module, "checksum", std::to_string(m.checksum));
        // The age is written only together with the GUID.
        if (!m.debugGuid.empty()) {
            member(module, "pdb_guid", jsonString(m.debugGuid));
            member(module, "pdb_age", std::to_string(m.debugAge));
        }
        module.push_back('}');
        member(out, "faulting_module", module);
    }
    out += "}\n";
    return out;
}

std::string buildCaptureStatus(bool configured, std::uint32_t win32Error, std::uint32_t prunedFiles, const UtcFields& now)
{
    char utc[64];
    // Zero padding gives fixed widths, as in "2025-03-14T08:15:02Z", the same form as
    // crashIsoTime.
    std::snprintf(utc, sizeof utc, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.year, now.month, now.day, now.hour, now.minute, now.second);
    std::string out = "{";
    member(out, "schema", "1");
    member(out, "kind", jsonString("windows_crash_capture"));
    member(out, "configured", configured ? "true" : "false");
    member(out, "capture_method", jsonString("unhandled_exception_filter"));
    member(out, "win32_error", std::to_string(win32Error));
    member(out, "pruned_files", std::to_string(prunedFiles));
    member(out, "utc", jsonString(utc));
    out += "}\n";
    return out;
}

} // namespace tallisk
