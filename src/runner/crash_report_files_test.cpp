/*
 * Checks the helpers that name and describe crash dumps, working on text alone with no file on
 * disk. Tables of cases compare results with exact strings, so the order of JSON keys and the
 * closing newline are fixed here too. MinidumpSummary values are filled in by hand, which keeps
 * the dump parser out of these tests. The same time, 1741940102, and process id, 4242, recur, so a
 * stamp, a file name and a JSON text can be compared with one another.
 */
#include "runner/crash_report_files.h"

#include "runner/minidump_reader.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tallisk;

TEST(CrashReportFiles, DumpNames)
{
    // An empty pid means the name has to be refused.
    struct Case {
        std::u16string name;
        std::optional<std::uint32_t> pid;
    };
    // The process id must be a plain decimal from 1 to 4294967295. One more, 4294967296, is
    // refused rather than wrapped to 0. The match covers the whole name and its letter case, so
    // ".DMP" and a trailing ".tmp" both fail.
    const std::vector<Case> cases{
        {u"Tallisk.exe.4242.dmp", 4242},
        {u"Tallisk.exe.1.dmp", 1},
        {u"Tallisk.exe.4294967295.dmp", 4294967295u},
        {u"native_crash_20250314T081502Z_4242.dmp", 4242},
        {u"Tallisk.exe.0.dmp", std::nullopt},
        {u"Tallisk.exe.4294967296.dmp", std::nullopt},
        {u"Tallisk.exe.99999999999999999999999.dmp", std::nullopt},
        {u"Tallisk.exe..dmp", std::nullopt},
        {u"Tallisk.exe.12a.dmp", std::nullopt},
        {u"Tallisk.exe.-1.dmp", std::nullopt},
        {u"Tallisk.exe.4242.DMP", std::nullopt},
        {u"tallisk.exe.4242.dmp", std::nullopt},
        {u"Other.exe.4242.dmp", std::nullopt},
        {u"Tallisk.exe4242.dmp", std::nullopt},
        {u"Tallisk.exe.4242.dmp.tmp", std::nullopt},
        {u"native_crash_20250314T081502Z_.dmp", std::nullopt},
        {u"native_crash_2025031T081502Z_4242.dmp", std::nullopt},
        {u"native_crash_20250314X081502Z_4242.dmp", std::nullopt},
        {u"native_crash_20250314T08150ZZ_4242.dmp", std::nullopt},
        {u"native_crash_20250314T081502Z_42_42.dmp", std::nullopt},
        {u"native_crash_20250314T081502Z-4242.dmp", std::nullopt},
        {u"native_crash_capture.json", std::nullopt},
        {u".dmp", std::nullopt},
        {u"", std::nullopt},
    };
    // The failure message narrows each UTF-16 unit to a char, which loses nothing because the
    // names in the table are ASCII.
    for (const Case& c : cases)
        EXPECT_EQ(parseDumpFileName(c.name, u"Tallisk.exe"), c.pid) << std::string(c.name.begin(), c.name.end());
    // Under another program name only that name's dumps count.
    EXPECT_EQ(parseDumpFileName(u"Other.exe.4242.dmp", u"Other.exe"), 4242u);
    EXPECT_EQ(parseDumpFileName(u"Tallisk.exe.4242.dmp", u"Other.exe"), std::nullopt);
}

TEST(CrashReportFiles, StampsAndNames)
{
    // 1741940102 is 20161 days of 86400 seconds plus 29702 seconds, which is 08:15:02 UTC on 14
    // March 2025.
    EXPECT_EQ(crashFileStamp(1741940102), "20250314T081502Z");
    EXPECT_EQ(crashIsoTime(1741940102), "2025-03-14T08:15:02Z");
    EXPECT_EQ(crashFileStamp(0), "19700101T000000Z");
    // The largest 32-bit stamp has to be read as unsigned; as a signed number it would be -1 and
    // land in 1969.
    EXPECT_EQ(crashIsoTime(0xFFFFFFFF), "2106-02-07T06:28:15Z");
    EXPECT_EQ(collectedDumpName(1741940102, 4242), u"native_crash_20250314T081502Z_4242.dmp");
    // What the runner names, it accepts again at the next start.
    EXPECT_EQ(parseDumpFileName(collectedDumpName(0xFFFFFFFF, 4294967295u), u"Tallisk.exe"), 4294967295u);
}

TEST(CrashReportFiles, SideFiles)
{
    // The other summaries are copies of this one with a part removed, except the bare one, so each
    // case shows what a single absence does to the JSON.
    MinidumpSummary full;
    full.valid = true;
    full.timeStamp = 1741940102;
    full.threadId = 9120;
    full.exceptionCode = 0xC0000005;
    full.exceptionAddress = "0x7FF600001234";
    full.parseStatus = "parsed";
    // The base and the offset add up to the exception address: 0x7FF600000000 + 0x1234 =
    // 0x7FF600001234.
    full.module = {true, "app.so", "0x7FF600000000", "0x1234", 1600000000, 12648430, "12345678-9ABC-DEF0-0123-456789ABCDEF", 3};

    MinidumpSummary noDebugId = full;
    noDebugId.module.debugGuid.clear();
    noDebugId.module.debugAge = 0;
    // Without a name the whole faulting_module object is left out, even though the base and offset
    // are still set.
    MinidumpSummary unnamed = full;
    unnamed.module.name.clear();
    MinidumpSummary appDefined = full;
    appDefined.exceptionCode = 0xE0000001;
    appDefined.module = {};
    // No thread, exception or parse status is set: the JSON then gives thread 0 and
    // "exception_stream_missing", and has no exception keys.
    MinidumpSummary bare;
    bare.valid = true;
    bare.timeStamp = 1741940102;

    const std::string head = R"({"schema":1,"kind":"windows_native_crash","utc":"2025-03-14T08:15:02Z","process_id":4242,)";
    // The code is written as a decimal JSON number, 0xC0000005 becoming 3221225477, while
    // addresses stay hexadecimal strings.
    const std::string exception = R"("exception_code":3221225477,"exception_name":"access_violation","exception_address":"0x7FF600001234")";
    // The object is still open at the end: a case either adds the pdb keys or closes it at once
    // with "}}".
    const std::string module = R"("faulting_module":{"name":"app.so","base":"0x7FF600000000","rva":"0x1234","timestamp":1600000000,"checksum":12648430)";
    const std::string dump = R"("dump_file":"native_crash_20250314T081502Z_4242.dmp")";
    struct Case {
        const char* name;
        MinidumpSummary summary;
        std::u16string dumpFile;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"everything", full, u"native_crash_20250314T081502Z_4242.dmp",
         head + R"("thread_id":9120,"parse_status":"parsed",)" + dump + "," + exception + "," + module
             + R"(,"pdb_guid":"12345678-9ABC-DEF0-0123-456789ABCDEF","pdb_age":3}})" + "\n"},
        {"no debug identity", noDebugId, u"native_crash_20250314T081502Z_4242.dmp",
         head + R"("thread_id":9120,"parse_status":"parsed",)" + dump + "," + exception + "," + module + "}}\n"},
        {"module without a name", unnamed, u"native_crash_20250314T081502Z_4242.dmp",
         head + R"("thread_id":9120,"parse_status":"parsed",)" + dump + "," + exception + "}\n"},
        {"application-defined code", appDefined, u"native_crash_20250314T081502Z_4242.dmp",
         head + R"("thread_id":9120,"parse_status":"parsed",)" + dump
             + R"(,"exception_code":3758096385,"exception_name":"other","exception_address":"0x7FF600001234"})" + "\n"},
        {"no exception stream", bare, u"native_crash_20250314T081502Z_4242.dmp",
         head + R"("thread_id":0,"parse_status":"exception_stream_missing",)" + dump + "}\n"},
        {"units of 128 and above left out", bare, u"native_crash_\x4E2D_4242.dmp",
         head + R"("thread_id":0,"parse_status":"exception_stream_missing","dump_file":"native_crash__4242.dmp"})" + "\n"},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since the expectations below are shared by the
        // whole table.
        SCOPED_TRACE(c.name);
        const std::string text = buildCrashSideFile(c.summary, 4242, c.dumpFile);
        EXPECT_EQ(text, c.expected);
        // What the diagnostics journal parses.
        EXPECT_TRUE(tryParseJson(QByteArray::fromStdString(text)).has_value());
    }
}

TEST(CrashReportFiles, ExceptionNames)
{
    // The last three codes have no name of their own and must come out as "other", not as an empty
    // text.
    const std::vector<std::pair<std::uint32_t, const char*>> names{
        {0x80000002, "datatype_misalignment"}, {0xC0000005, "access_violation"},  {0xC000001D, "illegal_instruction"},
        {0xC000008C, "array_bounds_exceeded"}, {0xC000008E, "float_divide_by_zero"}, {0xC0000094, "integer_divide_by_zero"},
        {0xC00000FD, "stack_overflow"},        {0xC0000374, "heap_corruption"},     {0xC0000409, "fast_fail"},
        {0xC0000006, "other"},                 {0, "other"},                        {0xE06D7363, "other"}};
    for (const auto& [code, name] : names)
        EXPECT_EQ(exceptionName(code), name) << code;
}

TEST(CrashReportFiles, CaptureStatus)
{
    // The time arrives as separate numbers, and single digits are padded: month 3 becomes "03" and
    // second 2 becomes "02".
    EXPECT_EQ(buildCaptureStatus(true, 0, 4, {2025, 3, 14, 8, 15, 2}),
              R"({"schema":1,"kind":"windows_crash_capture","configured":true,"capture_method":"unhandled_exception_filter",)"
              R"("win32_error":0,"pruned_files":4,"utc":"2025-03-14T08:15:02Z"})"
              "\n");
    // A failed set-up writes the same keys in the same order, with the error number carried
    // through.
    EXPECT_EQ(buildCaptureStatus(false, 3, 0, {2025, 12, 1, 23, 5, 9}),
              R"({"schema":1,"kind":"windows_crash_capture","configured":false,"capture_method":"unhandled_exception_filter",)"
              R"("win32_error":3,"pruned_files":0,"utc":"2025-12-01T23:05:09Z"})"
              "\n");
}
