#pragma once

// Reads the few facts a crash report needs from a minidump file. Plain C++ without Qt: the
// Windows host and its cross-compiled checks use it as well as the application.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallisk {

struct FaultingModule {
    bool found = false;
    std::string name; // sanitised file name, UTF-8
    std::string baseText;
    std::string offsetText;
    std::uint32_t timeStamp = 0;
    std::uint32_t checksum = 0;
    std::string debugGuid; // empty when the CodeView record was not read
    std::uint32_t debugAge = 0;

    bool operator==(const FaultingModule&) const = default;
};

struct MinidumpSummary {
    bool valid = false;
    std::uint32_t timeStamp = 0; // seconds since 1970, UTC
    std::uint32_t threadId = 0;
    std::uint32_t exceptionCode = 0;
    std::string exceptionAddress;
    std::string parseStatus = "exception_stream_missing";
    FaultingModule module;

    bool operator==(const MinidumpSummary&) const = default;
};

inline constexpr std::uint64_t kMinidumpMaxBytes = 268435456; // 256 MiB

bool validateMinidumpHeader(const unsigned char* bytes, std::uint64_t size);
FaultingModule findFaultingModule(const unsigned char* bytes, std::uint64_t size, std::uint64_t address);
std::string sanitizeModuleName(const char16_t* units, std::size_t count);
std::string formatHex(std::uint64_t value);
std::string formatPdbGuid(const unsigned char* bytes);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8Replacing(const char16_t* units, std::size_t count);

// The summary of dump bytes already in memory (the file's whole content).
MinidumpSummary summarizeMinidump(const unsigned char* bytes, std::uint64_t size);

// Maps the file read-only and summarises it; an unopenable, too small (under 32 bytes) or too
// large (over 256 MiB) file gives the initial summary.
#if defined(_WIN32)
MinidumpSummary readMinidumpSummary(const wchar_t* path);
#else
MinidumpSummary readMinidumpSummary(const char* path);
#endif

} // namespace tallisk
