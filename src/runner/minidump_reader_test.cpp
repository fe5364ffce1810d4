/*
 * Builds small minidumps in memory, field by field, and checks what the reader makes of whole
 * dumps, damaged dumps, text forms and files on disk. A DumpSpec goes through build() to become
 * bytes; a case may change the spec beforehand or overwrite bytes afterwards, and summarize()
 * hands the result to the reader. The damaging cases find their targets through fixed offsets and
 * helpers that assume build()'s default layout, so a change to that layout has to be carried into
 * them. The file tests write the same bytes to a temporary folder and expect the same summary as
 * from memory.
 */
#include "runner/minidump_reader.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tallisk;

namespace {

using Bytes = std::vector<unsigned char>;

// Writes v least significant byte first, whatever the host's byte order, and overwrites what is
// there. It serves both to append fields while building and to damage them later.
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    // Grows the buffer but does not shrink it, so patching a field in the middle keeps the bytes
    // after it; a gap before the field is filled with zeros.
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Low half first, which keeps the eight bytes little-endian as a whole.
void put64(Bytes& b, std::size_t at, std::uint64_t v)
{
    put32(b, at, std::uint32_t(v));
    put32(b, at + 4, std::uint32_t(v >> 32));
}

// One entry of the module list. build() spreads it over a 108-byte record, a length-prefixed name
// and, if given, a CodeView block.
struct Module {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::u16string path;
    Bytes codeView; // empty: none
};

// A dump in the layout crashed processes leave: header, directory, exception stream, module
// list with name records and CodeView records. Fields are plain so that cases can damage them.
struct DumpSpec {
    std::uint32_t timeStamp = 1741940102; // 2025-03-14T08:15:02Z
    std::uint32_t threadId = 77;
    std::uint32_t code = 0xC0000005;
    // Lies 0x1234 bytes into the second default module, so that one is the faulting module unless
    // a case moves the address.
    std::uint64_t address = 0x7FF600001234;
    // Also the number of bytes build() reserves for the stream; below 32 it leaves the fields
    // unwritten, since they would run into what follows.
    std::uint32_t exceptionSize = 168;
    bool withExceptionStream = true;
    // Cases reach the faulting module as index 1, both here and through moduleRecord(), so the
    // order matters. The other module comes first to make the reader search past it.
    std::vector<Module> modules{
        {0x7FF500000000, 0x10000, u"C:\\Windows\\System32\\ntdll.dll", {}},
        {0x7FF600000000, 0x20000, u"C:\\Program Files\\Tallisk\\data\\app.so", {}},
    };
};

// A CodeView record of 32 bytes: signature at 0, GUID at 4, age at 20, and the NUL-ended file name
// from 24.
Bytes rsds(std::uint32_t age)
{
    Bytes cv = {'R', 'S', 'D', 'S'};
    const unsigned char guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    cv.insert(cv.end(), guid, guid + 16);
    // The buffer holds exactly 20 bytes here, so put32 extends it to 24 and the name can be
    // appended right behind.
    put32(cv, 20, age);
    const char name[] = "app.pdb";
    cv.insert(cv.end(), name, name + sizeof name);
    return cv;
}

// Lays the dump out front to back. The variable at is the next free byte and entry the next
// directory slot; both must advance together with what is written. By default the directory fills
// 32 to 67, the unrelated stream starts at 68, the exception stream at 76, the module list at 244
// and the names at 464, which makes 602 bytes in all.
Bytes build(const DumpSpec& spec)
{
    // Zero-filled, so header fields not set below read as 0.
    Bytes b(32, 0);
    std::memcpy(b.data(), "MDMP", 4);
    put32(b, 4, 0xA793);
    const std::uint32_t streams = spec.withExceptionStream ? 3 : 2;
    put32(b, 8, streams);
    put32(b, 12, 32);
    put32(b, 20, spec.timeStamp);
    // Stream data starts right behind the directory: 32 + 3 * 12 = 68, or 56 without the exception
    // stream.
    std::size_t at = 32 + streams * 12;
    std::size_t entry = 32;
    // An unrelated stream first: the reader must look past it.
    put32(b, entry, 7);
    put32(b, entry + 4, 8);
    put32(b, entry + 8, std::uint32_t(at));
    b.resize(at + 8);
    at += 8;
    entry += 12;
    if (spec.withExceptionStream) {
        put32(b, entry, 6);
        put32(b, entry + 4, spec.exceptionSize);
        put32(b, entry + 8, std::uint32_t(at));
        b.resize(at + spec.exceptionSize);
        // A 160-byte stream still gets its fields, so the zeros its case expects come from the
        // reader refusing the stream and not from absent data.
        if (spec.exceptionSize >= 32) {
            put32(b, at, spec.threadId);
            put32(b, at + 8, spec.code);
            put64(b, at + 24, spec.address);
        }
        at += spec.exceptionSize;
        entry += 12;
    }
    const std::size_t list = at;
    // A four-byte count and 108 bytes for each module: 4 + 2 * 108 = 220 by default.
    const std::size_t listSize = 4 + spec.modules.size() * 108;
    put32(b, entry, 4);
    put32(b, entry + 4, std::uint32_t(listSize));
    put32(b, entry + 8, std::uint32_t(list));
    // Makes room for the whole list before the records are filled in. Fields left unwritten stay
    // 0, which is how a module without CodeView data gets a size and offset of 0.
    b.resize(list + listSize);
    put32(b, list, std::uint32_t(spec.modules.size()));
    // Names and CodeView blocks go behind the list; the records point to them by offset from the
    // start of the dump.
    at = list + listSize;
    for (std::size_t i = 0; i < spec.modules.size(); ++i) {
        const Module& m = spec.modules[i];
        const std::size_t r = list + 4 + i * 108;
        put64(b, r, m.base);
        put32(b, r + 8, m.size);
        // Checksum and time stamp differ by index, so values taken from the wrong record show up
        // in the comparison.
        put32(b, r + 12, 0xC0FFEE + std::uint32_t(i));
        put32(b, r + 16, 0x5F000000 + std::uint32_t(i));
        put32(b, r + 20, std::uint32_t(at));
        // The length counts bytes, not UTF-16 units, and no terminator is written: the 36 units of
        // the app.so path give 72.
        put32(b, at, std::uint32_t(m.path.size() * 2));
        for (std::size_t k = 0; k < m.path.size(); ++k) {
            // Since at is the end of the buffer here, this adds two bytes for each unit; if at
            // lagged behind, it would cut off data already written.
            b.resize(at + 4 + k * 2 + 2);
            b[at + 4 + k * 2] = static_cast<unsigned char>(m.path[k] & 0xFF);
            b[at + 4 + k * 2 + 1] = static_cast<unsigned char>(m.path[k] >> 8);
        }
        at += 4 + m.path.size() * 2;
        if (!m.codeView.empty()) {
            put32(b, r + 76, std::uint32_t(m.codeView.size()));
            put32(b, r + 80, std::uint32_t(at));
            // Appending matches the offset just stored because at equals the buffer's size at this
            // point.
            b.insert(b.end(), m.codeView.begin(), m.codeView.end());
            at += m.codeView.size();
        }
    }
    return b;
}

MinidumpSummary summarize(const Bytes& b)
{
    return summarizeMinidump(b.data(), b.size());
}

// Offsets into what build() lays out for the default spec.
constexpr std::size_t kModuleListEntry = 32 + 24;
// Reads the offset field of the first directory entry, at 32 + 8. The bounds cases use it to work
// out a size that ends exactly at, or one byte past, the end of the dump.
std::size_t firstStreamOffset(const Bytes& b)
{
    // Copying straight into an integer matches put32's byte order on a little-endian host.
    std::uint32_t offset = 0;
    std::memcpy(&offset, b.data() + 40, 4);
    return offset;
}

// Follows the third directory entry to the list and steps over its count. Because of that count,
// moduleRecord(b, 0) - 4 is where the cases overwrite it. The dump must have its exception stream,
// or the list's entry sits 12 bytes earlier.
std::size_t moduleRecord(const Bytes& b, std::size_t index)
{
    std::uint32_t list = 0;
    std::memcpy(&list, b.data() + kModuleListEntry + 8, 4);
    return list + 4 + index * 108;
}

} // namespace

TEST(MinidumpReader, SummarisesTheExceptionAndItsModule)
{
    DumpSpec spec;
    spec.modules[1].codeView = rsds(3);
    const MinidumpSummary s = summarize(build(spec));
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.timeStamp, 1741940102u);
    EXPECT_EQ(s.threadId, 77u);
    EXPECT_EQ(s.exceptionCode, 0xC0000005u);
    EXPECT_EQ(s.exceptionAddress, "0x7FF600001234");
    EXPECT_EQ(s.parseStatus, "parsed");
    FaultingModule expected;
    expected.found = true;
    expected.name = "app.so";
    expected.baseText = "0x7FF600000000";
    expected.offsetText = "0x1234";
    expected.checksum = 0xC0FFEE + 1;
    expected.timeStamp = 0x5F000001;
    // The first three groups reverse the byte order of rsds()'s array, while the last two keep it.
    expected.debugGuid = "12345678-9ABC-DEF0-0123-456789ABCDEF";
    expected.debugAge = 3;
    EXPECT_EQ(s.module, expected);
}

// Damaged dumps: each case breaks one thing and says what is left of the summary.
TEST(MinidumpReader, DamagedDumps)
{
    // An empty spec or damage function means that step is skipped; check is called for each case
    // and must be set.
    struct Case {
        const char* name;
        std::function<void(DumpSpec&)> spec;
        std::function<void(Bytes&)> damage;
        std::function<void(const MinidumpSummary&)> check;
    };
    // Compares the whole summary, so a refused dump may not leave even its time stamp behind.
    const auto invalid = [](const MinidumpSummary& s) { EXPECT_EQ(s, MinidumpSummary{}); };
    // A module that cannot be found or a list that cannot be read does not spoil the exception
    // data: the status is still parsed.
    const auto noModule = [](const MinidumpSummary& s) {
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.parseStatus, "parsed");
        EXPECT_FALSE(s.module.found);
    };
    // Several values would wrap into range in 32-bit sums: directory offset 0xFFFFFFFC plus 36
    // bytes gives 32, stream size 0xFFFFFFF0 at offset 68 gives 52, and 0x40000000 modules of 108
    // bytes give 0. The stream bounds cases damage the unrelated stream, so a bad entry refuses
    // the dump even when its content is not needed. With a count of 3 the list would need 328 of
    // its 220 bytes, and it is dropped although the matching record is intact.
    const std::vector<Case> cases{
        {"31 bytes", {}, [](Bytes& b) { b.resize(31); }, invalid},
        {"32 bytes, directory cut off", {}, [](Bytes& b) { b.resize(32); }, invalid},
        {"bad signature", {}, [](Bytes& b) { b[0] = 'P'; }, invalid},
        {"no streams", {}, [](Bytes& b) { put32(b, 8, 0); }, invalid},
        {"4096 streams", {}, [](Bytes& b) { put32(b, 8, 4096); }, invalid},
        {"huge stream count", {}, [](Bytes& b) { put32(b, 8, 0xFFFFFFFF); }, invalid},
        {"directory inside the header", {}, [](Bytes& b) { put32(b, 12, 28); }, invalid},
        {"directory not aligned", {}, [](Bytes& b) { put32(b, 12, 34); }, invalid},
        {"directory past the end", {}, [](Bytes& b) { put32(b, 12, std::uint32_t(b.size() + 4)); }, invalid},
        {"directory offset near 4 GiB", {}, [](Bytes& b) { put32(b, 12, 0xFFFFFFFC); }, invalid},
        {"stream one byte past the end", {}, [](Bytes& b) { put32(b, 36, std::uint32_t(b.size() - firstStreamOffset(b) + 1)); }, invalid},
        {"stream reaching exactly the end", {}, [](Bytes& b) { put32(b, 36, std::uint32_t(b.size() - firstStreamOffset(b))); },
         [](const MinidumpSummary& s) { EXPECT_EQ(s.parseStatus, "parsed"); }},
        // The first exception stream is too short; the usable one after it is never read.
        {"first exception stream too short", {}, [](Bytes& b) { put32(b, 32, 6); },
         [](const MinidumpSummary& s) {
             EXPECT_TRUE(s.valid);
             EXPECT_EQ(s.parseStatus, "exception_stream_missing");
             EXPECT_EQ(s.threadId, 0u);
         }},
        {"stream offset past the end", {}, [](Bytes& b) { put32(b, 32 + 8, std::uint32_t(b.size() + 1)); }, invalid},
        {"stream size near 4 GiB", {}, [](Bytes& b) { put32(b, 32 + 4, 0xFFFFFFF0); }, invalid},
        {"exception stream of 160 bytes", [](DumpSpec& d) { d.exceptionSize = 160; }, {},
         [](const MinidumpSummary& s) {
             EXPECT_TRUE(s.valid);
             EXPECT_EQ(s.parseStatus, "exception_stream_missing");
             EXPECT_EQ(s.threadId, 0u);
             EXPECT_EQ(s.exceptionCode, 0u);
             EXPECT_FALSE(s.module.found);
         }},
        {"no exception stream", [](DumpSpec& d) { d.withExceptionStream = false; }, {},
         [](const MinidumpSummary& s) {
             EXPECT_TRUE(s.valid);
             EXPECT_EQ(s.timeStamp, 1741940102u);
             EXPECT_EQ(s.parseStatus, "exception_stream_missing");
         }},
        {"address outside every module", [](DumpSpec& d) { d.address = 0x1000; }, {}, noModule},
        {"address at a module's end", [](DumpSpec& d) { d.address = 0x7FF600020000; }, {}, noModule},
        {"huge module count", {}, [](Bytes& b) { put32(b, moduleRecord(b, 0) - 4, 0x40000000); }, noModule},
        {"module count one too many", {}, [](Bytes& b) { put32(b, moduleRecord(b, 0) - 4, 3); }, noModule},
        {"module list below four bytes", {}, [](Bytes& b) { put32(b, kModuleListEntry + 4, 3); }, noModule},
        {"module name of odd length", {},
         [](Bytes& b) {
             // Fetches where the second module's name lies, then replaces its length of 72 with an
             // odd one, which cannot be whole UTF-16 units.
             std::uint32_t name = 0;
             std::memcpy(&name, b.data() + moduleRecord(b, 1) + 20, 4);
             put32(b, name, 13);
         },
         [](const MinidumpSummary& s) {
             // An unreadable name costs just the name; the module is still reported with its
             // addresses.
             EXPECT_TRUE(s.module.found);
             EXPECT_EQ(s.module.name, "");
             EXPECT_EQ(s.module.baseText, "0x7FF600000000");
         }},
        {"module name longer than 8192 bytes", [](DumpSpec& d) { d.modules[1].path = std::u16string(4097, u'a'); }, {},
         [](const MinidumpSummary& s) {
             // 4097 units make 8194 bytes. The name is dropped whole, not shortened.
             EXPECT_TRUE(s.module.found);
             EXPECT_EQ(s.module.name, "");
         }},
        {"module name past the end", {},
         [](Bytes& b) {
             // The new length, 602, is even and below 8192, so the end of the dump is what rules
             // it out: 526 + 4 + 602 lies beyond 602.
             std::uint32_t name = 0;
             std::memcpy(&name, b.data() + moduleRecord(b, 1) + 20, 4);
             put32(b, name, std::uint32_t(b.size()));
         },
         [](const MinidumpSummary& s) { EXPECT_EQ(s.module.name, ""); }},
        {"module name offset past the end", {}, [](Bytes& b) { put32(b, moduleRecord(b, 1) + 20, std::uint32_t(b.size() - 2)); },
         [](const MinidumpSummary& s) {
             // Two bytes are left at that offset, too few for the four-byte length itself.
             EXPECT_TRUE(s.module.found);
             EXPECT_EQ(s.module.name, "");
         }},
        {"NB10 CodeView record",
         [](DumpSpec& d) {
             // Keeps the rest of the record usable, so the signature alone decides that GUID and
             // age are not taken.
             d.modules[1].codeView = rsds(9);
             std::memcpy(d.modules[1].codeView.data(), "NB10", 4);
         },
         {},
         [](const MinidumpSummary& s) {
             EXPECT_EQ(s.module.name, "app.so");
             EXPECT_EQ(s.module.debugGuid, "");
             EXPECT_EQ(s.module.debugAge, 0u);
         }},
        {"CodeView record cut below 24 bytes", [](DumpSpec& d) { d.modules[1].codeView = rsds(9); },
         [](Bytes& b) { put32(b, moduleRecord(b, 1) + 76, 23); },
         [](const MinidumpSummary& s) { EXPECT_EQ(s.module.debugGuid, ""); }},
        {"CodeView record past the end", [](DumpSpec& d) { d.modules[1].codeView = rsds(9); },
         [](Bytes& b) { put32(b, moduleRecord(b, 1) + 76, 0xFFFFFFF0); },
         [](const MinidumpSummary& s) {
             // The size 0xFFFFFFF0 at offset 602 would wrap to 586 in 32 bits and seem to fit.
             EXPECT_EQ(s.module.name, "app.so");
             EXPECT_EQ(s.module.debugGuid, "");
         }},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, as the checks themselves are shared or look alike.
        SCOPED_TRACE(c.name);
        DumpSpec spec;
        if (c.spec)
            c.spec(spec);
        Bytes b = build(spec);
        // Runs after build(), because the damage helpers read offsets out of the finished bytes.
        if (c.damage)
            c.damage(b);
        c.check(summarize(b));
    }
}

TEST(MinidumpReader, TextForms)
{
    // Upper-case digits without padding, and a single 0 for zero.
    const std::vector<std::pair<std::uint64_t, std::string>> hex{
        {0, "0x0"}, {255, "0xFF"}, {0x1000, "0x1000"}, {0xFFFFFFFFFFFFFFFFull, "0xFFFFFFFFFFFFFFFF"}, {0x7FF600001234, "0x7FF600001234"}};
    for (const auto& [value, text] : hex)
        EXPECT_EQ(formatHex(value), text);

    const unsigned char zeros[16] = {};
    EXPECT_EQ(formatPdbGuid(zeros), "00000000-0000-0000-0000-000000000000");
    // Small values show that each group is padded to full width, and that 2, 0 reads as 0002 while
    // 0xA, 0xB keeps its order as 0A0B.
    const unsigned char guid[16] = {1, 0, 0, 0, 2, 0, 3, 0, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0xFF};
    EXPECT_EQ(formatPdbGuid(guid), "00000001-0002-0003-0A0B-0C0D0E0F10FF");

    struct Name {
        std::u16string units;
        std::string expected;
    };
    // The name is what follows the last slash or backslash, so a trailing one leaves nothing,
    // while a colon is no separator. Replacement works on UTF-8 bytes: two Chinese characters of
    // three bytes give six underscores, an emoji of four bytes gives four. The literal with the
    // lone surrogate is split because the b after it would be read as another hex digit.
    const std::vector<Name> names{
        {u"C:\\Program Files\\Tallisk\\data\\app.so", "app.so"},
        {u"C:/mixed\\forms/lib (x64).dll", "lib (x64).dll"},
        {u"C:", "C_"},
        {u"dir\\", ""},
        {u"\x4E2D\x6587.dll", "______.dll"},
        {u"a\xD800" u"b.dll", "a___b.dll"},  // an unpaired surrogate is U+FFFD: three bytes
        {u"emoji\xD83D\xDE00.dll", "emoji____.dll"},
        {u"quote\"and<>|.dll", "quote_and___.dll"},
        {std::u16string(300, u'x'), std::string(128, 'x')},
    };
    for (const Name& n : names)
        EXPECT_EQ(sanitizeModuleName(n.units.data(), n.units.size()), n.expected);
    // Unlike the 300 units above, which are cut to 128, this length gives an empty name.
    const std::u16string tooMany(4097, u'a');
    EXPECT_EQ(sanitizeModuleName(tooMany.data(), tooMany.size()), "");
}

TEST(MinidumpReader, ReadsFilesWithinTheSizeLimits)
{
    QTemporaryDir dir;
    // Leaving the lambda destroys the QFile, which flushes and closes it, so the content is
    // complete before the reader opens the path.
    const auto write = [&](const char* name, const Bytes& b) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size()));
        return dir.filePath(QString::fromLatin1(name)).toStdString();
    };
    const std::string good = write("good.dmp", build(DumpSpec{}));
    EXPECT_EQ(readMinidumpSummary(good.c_str()), summarize(build(DumpSpec{})));
    // Needed besides the comparison, since two refused summaries would be equal as well.
    EXPECT_TRUE(readMinidumpSummary(good.c_str()).valid);
    Bytes short31 = build(DumpSpec{});
    short31.resize(31);
    // The temporary string lives until the end of the full expression, so its pointer stays valid
    // during the call.
    EXPECT_FALSE(readMinidumpSummary(write("short.dmp", short31).c_str()).valid);
    EXPECT_FALSE(readMinidumpSummary(dir.filePath(QStringLiteral("missing.dmp")).toStdString().c_str()).valid);
    // On Unix a folder can be opened read-only, so a successful open is not enough to accept a
    // path.
    EXPECT_FALSE(readMinidumpSummary(dir.path().toStdString().c_str()).valid);

    // A valid dump grown (sparsely) past 256 MiB is never mapped.
    const std::string huge = write("huge.dmp", build(DumpSpec{}));
    // The front of the file is still a good dump, which leaves the size as the reason for refusal.
    // A failed resize ends the test here, as the next check would mean nothing.
    ASSERT_TRUE(QFile::resize(QString::fromStdString(huge), qint64(300) * 1024 * 1024));
    EXPECT_FALSE(readMinidumpSummary(huge.c_str()).valid);
    // Cut back to exactly 268435456 bytes: the limit itself is still accepted, and the zeros after
    // the dump do no harm.
    ASSERT_TRUE(QFile::resize(QString::fromStdString(huge), qint64(kMinidumpMaxBytes)));
    EXPECT_TRUE(readMinidumpSummary(huge.c_str()).valid);

#if !defined(_WIN32)
    // A FIFO named like a dump: opening it would wait for a writer that never comes.
    const std::string fifo = dir.filePath(QStringLiteral("pipe.dmp")).toStdString();
    // A reader that waited on this path would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readMinidumpSummary(fifo.c_str()).valid);
    const std::string linked = dir.filePath(QStringLiteral("zero.dmp")).toStdString();
    // The link has a dump's name but leads to a character device, so the name says nothing about
    // what gets opened.
    ASSERT_EQ(::symlink("/dev/zero", linked.c_str()), 0);
    EXPECT_FALSE(readMinidumpSummary(linked.c_str()).valid);
#endif
}
