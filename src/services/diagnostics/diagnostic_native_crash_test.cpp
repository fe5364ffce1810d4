/*
 * Exercises the crash file checks with a valid example of each form and small departures from it.
 * crashMetadata and crashDump build the inputs, crashRejection turns a thrown Error into its
 * message, and the tests probe the edges of the accepted ranges. The pending count runs against
 * real files in a temporary folder.
 */
#include "services/diagnostics/diagnostic_native_crash.h"

#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace tallisk;

namespace {

// Its process id and stem must agree with process_id and dump_file in crashMetadata, or the
// metadata would be refused for that mismatch before the later checks are reached.
const QString kCrashName = QStringLiteral("native_crash_20250301T140509Z_4242.json");

Json crashMetadata()
{
    return Json{{"schema", 1},
                {"kind", "windows_native_crash"},
                {"utc", "2025-03-01T14:05:09Z"},
                {"process_id", 4242},
                {"thread_id", 7},
                {"parse_status", "parsed"},
                {"dump_file", "native_crash_20250301T140509Z_4242.dmp"},
                {"exception_code", 3221225477u},
                {"exception_name", "access_violation"},
                {"exception_address", "0x7ff6a1b2c3d4"},
                {"faulting_module",
                 {{"name", "tallisk_app.dll"}, {"base", "0x7ff6a0000000"}, {"rva", "0x1b2c3d4"}, {"timestamp", 1700000000},
                  {"checksum", 0}, {"pdb_guid", "12345678-9abc-def0-1234-56789abcdef0"}, {"pdb_age", 1}}}};
}

// Gives the Error's message, or an empty string when the document is accepted, so a case that
// wrongly passes shows up as a mismatch. Exceptions of other types are not caught and fail the
// test.
QString crashRejection(const Json& doc, const QString& name = kCrashName)
{
    try {
        DiagnosticNativeCrash::validateCrashMetadata(name, toJsonBytes(doc));
        return {};
    } catch (const Error& e) {
        return e.message();
    }
}

// Writes a signature, the header fields and the first directory entry into zeroed bytes. The
// smallest dump that passes is crashDump(1, 32, 44): a 32-byte header and one 12-byte entry, whose
// stream is empty.
QByteArray crashDump(quint32 streams, quint32 directory, qint64 size, quint32 streamSize = 0, quint32 streamOffset = 0)
{
    QByteArray b(size, '\0');
    if (size >= 4)
        std::memcpy(b.data(), "MDMP", 4);
    // Lowest byte first, as readU32 reads it. A field that would run past the end is left out, so
    // a dump of 31 bytes can be built as well.
    const auto put = [&](qint64 at, quint32 v) {
        if (at + 4 <= size)
            for (int i = 0; i < 4; ++i)
                b[at + i] = char((v >> (8 * i)) & 0xff);
    };
    put(8, streams);
    put(12, directory);
    put(directory + 4, streamSize);
    put(directory + 8, streamOffset);
    return b;
}

} // namespace

TEST(NativeCrashMetadata, ValidatesAndRebuildsOnlyKnownKeys)
{
    Json doc = crashMetadata();
    doc["extra"] = "dropped";
    const Json out = DiagnosticNativeCrash::validateCrashMetadata(kCrashName, toJsonBytes(doc));
    EXPECT_FALSE(out.contains("extra"));
    // The time is parsed and written again, hence the added milliseconds.
    EXPECT_EQ(out["utc"], "2025-03-01T14:05:09.000Z");
    EXPECT_EQ(out["faulting_module"]["pdb_age"], 1);
}

// The runner writes "unavailable" when it cannot convert the dump's time; the crash still counts.
TEST(NativeCrashMetadata, KeepsUnavailableTime)
{
    Json doc = crashMetadata();
    doc["utc"] = "unavailable";
    const Json out = DiagnosticNativeCrash::validateCrashMetadata(kCrashName, toJsonBytes(doc));
    EXPECT_EQ(out["utc"], "unavailable");
}

TEST(NativeCrashMetadata, RejectsWhatTheRunnerNeverWrites)
{
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* message;
    };
    const std::vector<Case> cases{
        {"pid 0", [](Json& d) { d["process_id"] = 0; }, "Invalid Windows crash metadata fields"},
        {"pid not the name's", [](Json& d) { d["process_id"] = 4243; }, "Invalid Windows crash metadata fields"},
        {"other dump", [](Json& d) { d["dump_file"] = "native_crash_20250301T140509Z_1.dmp"; }, "Invalid Windows crash metadata fields"},
        {"garbage time", [](Json& d) { d["utc"] = "yesterday"; }, "Invalid Windows crash metadata fields"},
        {"kind", [](Json& d) { d["kind"] = "other"; }, "Invalid Windows crash metadata"},
        {"parse status", [](Json& d) { d["parse_status"] = "maybe"; }, "Invalid Windows crash parse status"},
        {"exception name", [](Json& d) { d["exception_name"] = "segfault"; }, "Invalid Windows exception metadata"},
        {"address of 17 digits", [](Json& d) { d["exception_address"] = "0x12345678901234567"; }, "Invalid Windows exception metadata"},
        {"module name 129", [](Json& d) { d["faulting_module"]["name"] = std::string(129, 'a'); }, "Invalid Windows module metadata"},
        {"module name slash", [](Json& d) { d["faulting_module"]["name"] = "a/b.dll"; }, "Invalid Windows module metadata"},
        {"age without guid", [](Json& d) { d["faulting_module"].erase("pdb_guid"); }, "Invalid Windows symbol identity"},
    };
    // Each case spoils a fresh copy in one place, so the message shows which check refused it.
    // Where several checks share a message, c.what names the case on failure.
    for (const Case& c : cases) {
        Json doc = crashMetadata();
        c.change(doc);
        EXPECT_EQ(crashRejection(doc), QString::fromLatin1(c.message)) << c.what;
    }
    EXPECT_FALSE(crashRejection(Json::array()).isEmpty());
    try {
        // Written as raw bytes because 0xFF never occurs in UTF-8; the document has to fail at
        // decoding, before its fields are read.
        DiagnosticNativeCrash::validateCrashMetadata(kCrashName, QByteArray("{\"schema\":1,\"kind\":\"\xff\"}"));
        ADD_FAILURE() << "invalid UTF-8 accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::parse);
    }
}

TEST(NativeCrashCaptureStatus, AcceptsTheRunnersFormOnly)
{
    const Json good{{"schema", 1}, {"kind", "windows_crash_capture"}, {"configured", true},
                    {"capture_method", "unhandled_exception_filter"}, {"win32_error", 0}, {"pruned_files", 2},
                    {"utc", "2025-03-01T14:05:09Z"}};
    EXPECT_EQ(DiagnosticNativeCrash::validateCaptureStatus(toJsonBytes(good))["pruned_files"], 2);
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"win32_error", -1}, {"configured", "true"}, {"capture_method", "other"}, {"utc", "soon"}}) {
        Json bad = good;
        bad[key] = value;
        EXPECT_THROW(DiagnosticNativeCrash::validateCaptureStatus(toJsonBytes(bad)), Error) << key;
    }
}

TEST(NativeMinidump, ChecksHeaderDirectoryAndStreams)
{
    EXPECT_TRUE(DiagnosticNativeCrash::isValidMinidump(crashDump(1, 32, 44)));
    // One byte short of the 32-byte header; then no streams, one more than the 4095 allowed, and a
    // directory at 30, before the header's end.
    EXPECT_FALSE(DiagnosticNativeCrash::isValidMinidump(crashDump(1, 32, 31)));
    EXPECT_FALSE(DiagnosticNativeCrash::isValidMinidump(crashDump(0, 32, 44)));
    EXPECT_FALSE(DiagnosticNativeCrash::isValidMinidump(crashDump(4096, 32, 44)));
    EXPECT_FALSE(DiagnosticNativeCrash::isValidMinidump(crashDump(1, 30, 44)));
    // A stream of 13 bytes from offset 32 ends at 45, one past the 44 bytes; with 12 it ends
    // exactly at 44 and passes.
    EXPECT_FALSE(DiagnosticNativeCrash::isValidMinidump(crashDump(1, 32, 44, 13, 32)));
    EXPECT_TRUE(DiagnosticNativeCrash::isValidMinidump(crashDump(1, 32, 44, 12, 32)));
    QByteArray notMdmp = crashDump(1, 32, 44);
    notMdmp[0] = 'X';
    EXPECT_FALSE(DiagnosticNativeCrash::isValidMinidump(notMdmp));
}

TEST(NativePendingDumps, CountsDumpFilesOfAPlainFolder)
{
    QTemporaryDir dir;
    EXPECT_EQ(DiagnosticNativeCrash::pendingDumpCount(QString()), std::nullopt);
    EXPECT_EQ(DiagnosticNativeCrash::pendingDumpCount(dir.path()), 0);
    const QString pending = QDir(dir.path()).filePath(QStringLiteral("pending"));
    // The temporary QFile creates an empty file and closes it at the end of the statement. A plain
    // file named "pending" is not a folder, so the count is unknown; it must be removed before
    // mkpath can make the folder.
    QFile(pending).open(QIODevice::WriteOnly);
    EXPECT_EQ(DiagnosticNativeCrash::pendingDumpCount(dir.path()), std::nullopt);
    QFile::remove(pending);
    QDir().mkpath(pending);
    // The files are empty, which does not matter: names are counted and contents are never read.
    for (const char* name : {"a.dmp", "b.DMP", "c.txt"})
        QFile(QDir(pending).filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
    EXPECT_EQ(DiagnosticNativeCrash::pendingDumpCount(dir.path()), 2);
}
