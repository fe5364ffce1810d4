/*
 * Reads a crash dump in the Windows minidump format and sums up its time, thread, exception and
 * the module that holds the exception address. readMinidumpSummary maps the file read-only and
 * hands the bytes to summarizeMinidump, which checks the header and stream directory, takes the
 * first exception stream and asks findFaultingModule about the address. Offsets come from the
 * file, so they are compared with its size before they are followed. A file that fails the first
 * checks gives a default summary; a detail that fails later leaves only its own fields unset.
 */
#include "runner/minidump_reader.h"

#include <cstring>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint64_t kHeaderBytes = 32;
constexpr std::uint64_t kDirectoryEntryBytes = 12;
constexpr std::uint64_t kModuleRecordBytes = 108;
// The summary reads the first 32 bytes of the stream, so this minimum covers them.
constexpr std::uint64_t kExceptionStreamMinBytes = 168;

// Callers have checked that the bytes lie inside the file.
std::uint32_t le32(const unsigned char* p)
{
    // Joining single bytes works at any alignment and on any byte order: 05 00 00 C0 gives
    // 0xC0000005. Each byte is widened before its shift, so the top one cannot run into a sign
    // bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p)
{
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

struct DirectoryEntry {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// The index must be below the stream count, and the directory must already be known to fit in the
// file; nothing is checked here.
DirectoryEntry directoryEntry(const unsigned char* bytes, std::uint32_t index)
{
    const unsigned char* e = bytes + le32(bytes + 12) + std::uint64_t(index) * kDirectoryEntryBytes;
    return {le32(e), le32(e + 4), le32(e + 8)};
}

// Writes exactly the given number of digits, highest first, padding with zeros and dropping higher
// bits: 0x2A with 4 digits gives "002A".
void appendHexDigits(std::string& out, std::uint64_t value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i)
        out.push_back(hex[(value >> (i * 4)) & 0xF]);
}

} // namespace

std::string formatHex(std::uint64_t value)
{
    std::string out = "0x";
    int digits = 1;
    // Zero keeps one digit and gives "0x0"; 0x1234 stops at four. The limit of 16 is tested first
    // because shifting a 64-bit value by 64 is undefined.
    while (digits < 16 && (value >> (digits * 4)) != 0)
        ++digits;
    appendHexDigits(out, value, digits);
    return out;
}

// Needs 16 readable bytes. The first three groups are little-endian numbers, so 78 56 34 12 prints
// as 12345678, while the last eight bytes print in file order.
std::string formatPdbGuid(const unsigned char* b)
{
    std::string out;
    out.reserve(36);
    appendHexDigits(out, le32(b), 8);
    out.push_back('-');
    appendHexDigits(out, std::uint32_t(b[4]) | std::uint32_t(b[5]) << 8, 4);
    out.push_back('-');
    appendHexDigits(out, std::uint32_t(b[6]) | std::uint32_t(b[7]) << 8, 4);
    out.push_back('-');
    for (int i = 8; i < 16; ++i) {
        if (i == 10)
            out.push_back('-');
        appendHexDigits(out, b[i], 2);
    }
    return out;
}

// Surrogate pairs become one four-byte character; a surrogate without its partner becomes U+FFFD,
// so the result is valid UTF-8 whatever the input.
std::string utf16ToUtf8Replacing(const char16_t* units, std::size_t count)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then
            // skipped, or it would be read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t(units[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Keeps only what follows the last slash or backslash, so folder names do not get into the result.
// A path that ends in a separator gives an empty name.
std::string sanitizeModuleName(const char16_t* units, std::size_t count)
{
    if (count > 4096 || (count > 0 && !units))
        return {};
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (units[i] == u'\\' || units[i] == u'/')
            start = i + 1;
    std::string name = utf16ToUtf8Replacing(units + start, count - start);
    // The filter works on UTF-8 bytes, so one accented letter becomes two underscores. What
    // remains is ASCII, and the cut at 128 cannot split a character.
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == ' ' || u == '-'
                          || u == '.' || u == '_' || u == '(' || u == ')';
        if (!kept)
            c = '_';
    }
    if (name.size() > 128)
        name.resize(128);
    return name;
}

// The other functions index the directory and the streams on the strength of this check. It covers
// where each stream lies, not what is inside it.
bool validateMinidumpHeader(const unsigned char* bytes, std::uint64_t size)
{
    if (!bytes || size < kHeaderBytes || std::memcmp(bytes, "MDMP", 4) != 0)
        return false;
    const std::uint64_t streams = le32(bytes + 8);
    const std::uint64_t directory = le32(bytes + 12);
    if (streams < 1 || streams > 4095)
        return false;
    // The directory offset is compared with the size before the subtraction, which would otherwise
    // wrap to a huge number and pass.
    if (directory < kHeaderBytes || directory % 4 != 0 || directory > size || size - directory < streams * kDirectoryEntryBytes)
        return false;
    for (std::uint32_t i = 0; i < streams; ++i) {
        const DirectoryEntry e = directoryEntry(bytes, i);
        // Comparing with the space left avoids adding offset and size, a sum that could pass 32
        // bits.
        if (e.offset > size || e.size > size - e.offset)
            return false;
    }
    return true;
}

// Repeats the header check, so it can be called on its own. The found flag is set only when a
// module's range holds the address.
FaultingModule findFaultingModule(const unsigned char* bytes, std::uint64_t size, std::uint64_t address)
{
    FaultingModule module;
    if (size < kHeaderBytes || !validateMinidumpHeader(bytes, size))
        return module;
    const std::uint32_t streams = le32(bytes + 8);
    DirectoryEntry list;
    bool haveList = false;
    for (std::uint32_t i = 0; i < streams && !haveList; ++i) {
        list = directoryEntry(bytes, i);
        haveList = list.type == kModuleListStream;
    }
    if (!haveList || list.size < 4)
        return module;
    const std::uint64_t count = le32(bytes + list.offset);
    // The count takes 4 bytes and each record 108, so a list of one module needs at least 112
    // bytes. The product is taken in 64 bits and cannot overflow.
    if (count == 0 || count * kModuleRecordBytes > std::uint64_t(list.size) - 4)
        return module;
    const unsigned char* record = nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* r = bytes + list.offset + 4 + i * kModuleRecordBytes;
        const std::uint64_t base = le64(r);
        // The range excludes its end, and the first match wins. Testing the base first keeps the
        // subtraction from wrapping, and no end address is computed that could overflow.
        if (base <= address && address - base < le32(r + 8)) {
            record = r;
            break;
        }
    }
    if (!record)
        return module;
    const std::uint64_t base = le64(record);
    module.found = true;
    module.baseText = formatHex(base);
    module.offsetText = formatHex(address - base);
    module.checksum = le32(record + 12);
    module.timeStamp = le32(record + 16);

    // The name is a byte length followed by UTF-16 units. If it does not fit, the name stays empty
    // but the module still counts as found.
    const std::uint64_t nameOffset = le32(record + 20);
    if (nameOffset <= size && size - nameOffset >= 4) {
        const std::uint64_t length = le32(bytes + nameOffset);
        // 8192 bytes are 4096 units, exactly what the array below holds and the most
        // sanitizeModuleName accepts; raise the three limits together.
        if (length % 2 == 0 && length <= 8192 && length <= size - nameOffset - 4) {
            // The units may sit at any alignment in the mapping: copy them out.
            char16_t units[4096];
            const std::size_t n = std::size_t(length / 2);
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned char* p = bytes + nameOffset + 4 + i * 2;
                units[i] = char16_t(p[0] | (p[1] << 8));
            }
            module.name = sanitizeModuleName(units, n);
        }
    }

    const std::uint64_t cvSize = le32(record + 76);
    const std::uint64_t cvOffset = le32(record + 80);
    // The 24 bytes are the 4-byte signature, the 16-byte identifier and the 4-byte age. Any other
    // kind of record leaves the debug fields unset.
    if (cvSize >= 24 && cvOffset <= size && cvSize <= size - cvOffset && std::memcmp(bytes + cvOffset, "RSDS", 4) == 0) {
        module.debugGuid = formatPdbGuid(bytes + cvOffset + 4);
        module.debugAge = le32(bytes + cvOffset + 20);
    }
    return module;
}

// The valid flag speaks for the header and directory alone: a dump without a usable exception
// stream is still valid, but its parse status is not set to "parsed".
MinidumpSummary summarizeMinidump(const unsigned char* bytes, std::uint64_t size)
{
    MinidumpSummary summary;
    if (!validateMinidumpHeader(bytes, size))
        return summary;
    summary.valid = true;
    summary.timeStamp = le32(bytes + 20);
    const std::uint32_t streams = le32(bytes + 8);
    for (std::uint32_t i = 0; i < streams; ++i) {
        const DirectoryEntry e = directoryEntry(bytes, i);
        if (e.type != kExceptionStream)
            continue;
        // Only the first exception stream counts, usable or not.
        if (e.size < kExceptionStreamMinBytes)
            break;
        const unsigned char* s = bytes + e.offset;
        summary.threadId = le32(s);
        summary.exceptionCode = le32(s + 8);
        const std::uint64_t address = le64(s + 24);
        summary.exceptionAddress = formatHex(address);
        summary.parseStatus = "parsed";
        summary.module = findFaultingModule(bytes, size, address);
        break;
    }
    return summary;
}

#if defined(_WIN32)

MinidumpSummary readMinidumpSummary(const wchar_t* path)
{
    MinidumpSummary summary;
    // Sharing read, write and delete lets the open succeed while another process still has the
    // dump open for writing.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return summary;
    // A pipe or a device has no size to map.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return summary;
    }
    LARGE_INTEGER size{};
    // An empty file cannot be mapped, and one below 32 bytes has no whole header.
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 32 && std::uint64_t(size.QuadPart) <= kMinidumpMaxBytes) {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping) {
            if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
                summary = summarizeMinidump(static_cast<const unsigned char*>(view), std::uint64_t(size.QuadPart));
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
    }
    CloseHandle(file);
    return summary;
}

#else

MinidumpSummary readMinidumpSummary(const char* path)
{
    MinidumpSummary summary;
    // Opening a FIFO would wait for a writer that never comes: only a regular file is opened,
    // and without blocking, in case the path was swapped after the check.
    struct stat named {};
    if (::stat(path, &named) != 0 || !S_ISREG(named.st_mode))
        return summary;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return summary;
    struct stat st {};
    // The type and size are taken again from the open descriptor, so the mapped length belongs to
    // this file and not to what the path named earlier.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 32 && std::uint64_t(st.st_size) <= kMinidumpMaxBytes) {
        void* view = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        // A failed mmap returns MAP_FAILED, which is not null, so a plain null test would miss it.
        if (view != MAP_FAILED) {
            summary = summarizeMinidump(static_cast<const unsigned char*>(view), std::uint64_t(st.st_size));
            ::munmap(view, std::size_t(st.st_size));
        }
    }
    ::close(fd);
    return summary;
}

#endif

} // namespace tallisk
