/*
 * Checks what may leave the journal for an archive, at two levels. The first test hands made-up
 * bytes straight to validateFile and counts what it keeps, drops and rejects. The second fills
 * real folders with good and broken files and reads back the archive that the journal's snapshot
 * builds. Both use the same event line, which carries a fake secret, so output that still contains
 * it shows a gap in redaction.
 */
#include "services/diagnostics/diagnostic_journal_export.h"

#include "services/diagnostics/diagnostic_archive_map.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "utils/error.h"
#include "utils/time.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Thirty-six lower-case hex digits and dashes, the shape a segment's name needs for pruning to
// recognise it.
constexpr const char* kExportRun = "11111111-2222-3333-4444-555555555555";
const DiagnosticRedaction kExportRedaction(QStringLiteral("export-test"));

// Keys in extra replace whole top-level values: passing fields would drop the default outcome and
// api_key, not merge with them.
QByteArray exportEventLine(const QString& utc, const Json& extra = Json::object())
{
    Json e{{"schema", 1}, {"run_id", kExportRun}, {"sequence", 3}, {"utc", utc.toStdString()}, {"elapsed_ms", 5},
           {"event", "tool.end"}, {"fields", {{"outcome", "failure"}, {"api_key", "sk-should-go"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        e[it.key()] = it.value();
    return toJsonBytes(e);
}

// The ASSERT macros need a function returning void, and a failure here ends only this helper, not
// the test that called it. The file is flushed and closed when f goes out of scope.
void writeJournalFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A 32-byte header and one 12-byte directory entry make the 44 bytes. Byte 8 starts the stream
// count, 1, and byte 12 the directory's offset, 32; both are little-endian, so setting the low
// byte is enough.
QByteArray journalMinidump()
{
    QByteArray b(44, '\0');
    std::memcpy(b.data(), "MDMP", 4);
    b[8] = 1;
    b[12] = 32;
    return b;
}

} // namespace

TEST(JournalExportValidation, KeepsWindowedEventsRebuiltAndCountsTheRest)
{
    const QDateTime end = QDateTime::fromString(QStringLiteral("2025-03-08T00:00:00Z"), Qt::ISODate);
    const QDateTime start = end.addSecs(-DiagnosticJournalExport::windowSeconds);
    // Both window ends are inclusive, so the first two lines stay and the one a second past the
    // end counts as outside. Four lines are invalid: plain text, an array, schema 2 and a time
    // that does not parse. The CRLF ending does no harm, and the blank line at the end is not
    // counted.
    const QByteArray segment = exportEventLine(isoUtc(start)) + '\n' + exportEventLine(isoUtc(end)) + "\r\n"
        + exportEventLine(isoUtc(end.addSecs(1))) + '\n' + "not json\n" + "[1,2]\n"
        + exportEventLine(isoUtc(end), Json{{"schema", 2}}) + '\n' + exportEventLine(QStringLiteral("soon")) + "\n\n";
    qint64 outside = 0;
    qint64 invalid = 0;
    const QByteArray out = DiagnosticJournalExport::validateFile(
        QStringLiteral("events_%1_000000.jsonl").arg(kExportRun), segment, start, [&](qint64 n) { outside = n; }, end, kExportRedaction,
        [&](qint64 n) { invalid = n; });
    const QList<QByteArray> lines = out.split('\n');
    ASSERT_EQ(lines.size(), 3); // two events and the final newline
    EXPECT_EQ(outside, 1);
    EXPECT_EQ(invalid, 4);
    const Json first = parseJson(lines[0]);
    // The key stays and only its value is replaced, so a reader can still see that the field was
    // there.
    EXPECT_EQ(first["fields"]["api_key"], "[REDACTED]");
    EXPECT_EQ(first["utc"], isoUtc(start).toStdString());

    // Nothing in the window: exactly one newline.
    EXPECT_EQ(DiagnosticJournalExport::validateFile(QStringLiteral("events_%1_000001.jsonl").arg(kExportRun),
                                                    exportEventLine(isoUtc(start.addSecs(-1))), start, {}, end, kExportRedaction),
              QByteArray("\n"));
    // A run state is a single document, so a wrong schema rejects the whole file; in a segment it
    // costs only that line.
    EXPECT_THROW(DiagnosticJournalExport::validateFile(QStringLiteral("run_%1.json").arg(kExportRun), R"({"schema":2})", start, {},
                                                       end, kExportRedaction),
                 Error);
}

TEST(JournalExportSnapshot, PairsCrashFilesAndNamesEveryOmission)
{
    // Declared before the journal so that it is destroyed after it, and the folder outlives its
    // user.
    QTemporaryDir tmp;
    DiagnosticJournal::Options options;
    options.folder = QDir(tmp.path()).filePath(QStringLiteral("diagnostics"));
    options.nativeCrashFolder = QDir(tmp.path()).filePath(QStringLiteral("capture"));
    // One hour, far longer than the test should run, so that a delayed flush does not fall among
    // the checks.
    options.flushDelayMs = 3600000;
    DiagnosticJournal journal(options);
    runTask(journal.initialize());
    const QDir dir(journal.folder());
    // QFile does not create missing directories, so the pending folder has to exist before the
    // write.
    QDir().mkpath(QDir(*options.nativeCrashFolder).filePath(QStringLiteral("pending")));
    writeJournalFile(QDir(*options.nativeCrashFolder).filePath(QStringLiteral("pending/x.dmp")), "x");

    const QString now = isoUtc(QDateTime::currentDateTimeUtc().addSecs(-60));
    writeJournalFile(dir.filePath(QStringLiteral("events_%1_000000.jsonl").arg(kExportRun)), exportEventLine(now) + "\nplain text\n");
    // A crash whose time the runner could not convert, with its dump.
    const Json crash{{"schema", 1}, {"kind", "windows_native_crash"}, {"utc", "unavailable"}, {"process_id", 77},
                     {"thread_id", 1}, {"parse_status", "exception_stream_missing"},
                     {"dump_file", "native_crash_20250301T000000Z_77.dmp"}};
    writeJournalFile(dir.filePath(QStringLiteral("native_crash_20250301T000000Z_77.json")), toJsonBytes(crash) + '\n');
    writeJournalFile(dir.filePath(QStringLiteral("native_crash_20250301T000000Z_77.dmp")), journalMinidump());
    // A dump without metadata, and metadata whose pid is not its name's.
    writeJournalFile(dir.filePath(QStringLiteral("native_crash_20250302T000000Z_5.dmp")), journalMinidump());
    // Only dump_file changes: process_id stays 77 while the name says 6.
    Json wrong = crash;
    wrong["dump_file"] = "native_crash_20250303T000000Z_6.dmp";
    writeJournalFile(dir.filePath(QStringLiteral("native_crash_20250303T000000Z_6.json")), toJsonBytes(wrong));
    journal.record(QStringLiteral("late.event"), Json{{"n", 1}});

    // Both rounds read the same files, so a snapshot has to leave them in place for the next one.
    for (const bool consent : {false, true}) {
        const DiagnosticArchiveMap archive = runTask(journal.snapshot(consent), 20000);
        const Json manifest = parseJson(archive.value(QStringLiteral("manifest.json")));
        QStringList omissions;
        for (const Json& o : manifest["omissions"])
            omissions << QString::fromStdString(o.get<std::string>());
        EXPECT_TRUE(omissions.contains(QStringLiteral("events_%1_000000.jsonl:invalid_lines=1").arg(kExportRun))) << omissions.join(u',').toStdString();
        EXPECT_TRUE(omissions.contains(QStringLiteral("native_crash_20250303T000000Z_6.json:unreadable_or_invalid")));
        EXPECT_TRUE(omissions.contains(QStringLiteral("native_crash_20250302T000000Z_5.dmp:missing_crash_metadata")));
        EXPECT_TRUE(omissions.contains(QStringLiteral("native_crash_pending_dumps:1")));
        EXPECT_TRUE(omissions.contains(QStringLiteral("native_crash_capture_unavailable")));
        EXPECT_TRUE(archive.contains(QStringLiteral("logs/native_crash_20250301T000000Z_77.json")));
        EXPECT_EQ(archive.contains(QStringLiteral("logs/native_crash_20250301T000000Z_77.dmp")), consent);
        // Only the dump with valid metadata counts as available, with or without consent; the
        // orphan of process 5 does not.
        EXPECT_EQ(manifest["native_crash_dumps_available"], 1);
        EXPECT_EQ(manifest["native_crash_dumps_included"], consent ? 1 : 0);
        EXPECT_EQ(manifest["complete"], false);
        const Json& excluded = manifest["excluded"];
        EXPECT_EQ(excluded.back() == Json("native_crash_dumps_without_explicit_consent"), !consent);
        EXPECT_TRUE(archive.contains(QStringLiteral("environment.json")));
        EXPECT_EQ(archive.entries().back().first, QStringLiteral("manifest.json"));
        for (const auto& [path, bytes] : archive.entries())
            EXPECT_FALSE(bytes.contains("sk-should-go")) << path.toStdString();
    }
}
