#include "services/diagnostics/macos_crash_reports.h"

#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QByteArray ipsReport(const char* proc, int pid, const QString& captured, const QString& launched)
{
    const QByteArray header = R"({"bug_type":"309","app_name":"x"})";
    Json body{{"procName", proc},
              {"procPath", std::string("/Applications/Tallisk.app/Contents/MacOS/") + proc},
              {"pid", pid},
              {"captureTime", captured.toStdString()},
              {"procLaunch", launched.toStdString()},
              {"incident", "INC-1"},
              {"bundleInfo", {{"CFBundleIdentifier", "com.example.tallisk"}, {"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "42"}}}};
    return header + '\n' + toJsonBytes(body);
}

void writeReport(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(MacosCrashReports, WithoutIdentityNothingIsRead)
{
    const MacosCrashReports reports(Json::object());
    const auto snap = reports.collect(QDateTime::currentDateTimeUtc().addDays(-7), {}, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(snap.status, QStringLiteral("identity_unavailable"));
    EXPECT_TRUE(snap.files.entries().empty());
    EXPECT_EQ(snap.manifest(false)["discovery_requested"], false);
}

TEST(MacosCrashReports, MatchesWindowAssociatesRunsAndCaps)
{
    QTemporaryDir dir;
    const QDateTime end = QDateTime::currentDateTimeUtc();
    const QDateTime start = end.addDays(-7);
    const QDateTime launch = end.addSecs(-3600);
    const QString captured = isoUtc(end.addSecs(-60));
    for (int i = 0; i < 6; ++i)
        writeReport(QDir(dir.path()).filePath(QStringLiteral("Tallisk-2025-0%1.ips").arg(i)),
                    ipsReport("Tallisk", 100 + i, captured, isoUtc(launch)));
    // Another application whose name starts with ours, and an IPS without a body.
    writeReport(QDir(dir.path()).filePath(QStringLiteral("TalliskHelper-1.ips")), ipsReport("TalliskHelper", 9, captured, isoUtc(launch)));
    writeReport(QDir(dir.path()).filePath(QStringLiteral("Tallisk_broken.ips")), R"({"bug_type":"309"})");
    const std::vector<Json> runs{
        Json{{"run_id", "run-near"}, {"environment", {{"native_process", {{"process_id", 105}, {"started_utc", isoUtc(launch.addMSecs(1000)).toStdString()}}}}}},
        Json{{"run_id", "run-far"}, {"environment", {{"native_process", {{"process_id", 104}, {"started_utc", isoUtc(launch.addMSecs(1001)).toStdString()}}}}}}};
    const MacosCrashReports reports(Json{{"executable_name", "Tallisk"}, {"bundle_id", "com.example.tallisk"},
                                         {"report_directory", dir.path().toStdString()}});
    const auto snap = reports.collect(start, runs, end);
    EXPECT_EQ(snap.status, QStringLiteral("partial"));
    EXPECT_EQ(snap.reportsDetected, 6);
    EXPECT_EQ(snap.reports.size(), 5u);
    EXPECT_EQ(snap.omissions.count(QStringLiteral("report_capacity")), 1);
    EXPECT_EQ(snap.omissions.count(QStringLiteral("candidate_parse_failed")), 1);
    // Newest path first: pid 105 then 104.
    EXPECT_EQ(snap.reports[0]["run_id"], "run-near");
    EXPECT_EQ(snap.reports[0]["association"], "pid_and_launch_time");
    EXPECT_TRUE(snap.reports[1]["run_id"].is_null());
    EXPECT_EQ(snap.reports[1]["association"], "report_process_identity");
    EXPECT_TRUE(snap.files.contains(QStringLiteral("crashes/macos_crash_1.ips")));
    EXPECT_EQ(snap.manifest(true)["reports_included"], 5);
}

TEST(MacosCrashReports, PlainCrashTextAndFolderErrors)
{
    const QByteArray text = "Process:               Tallisk [77]\nPath:                  /Applications/Tallisk.app/Contents/MacOS/Tallisk\n"
                            "Identifier:            com.example.tallisk\nVersion:               1.2 (42)\n"
                            "Date/Time:             2025-03-01 10:00:00.000 +0800\nLaunch Time:           2025-03-01 09:00:00.000 +0800\n"
                            "Exception Type:        EXC_BAD_ACCESS (SIGSEGV)\n";
    const auto record = MacosCrashReports::parse(QString::fromUtf8(text), QStringLiteral("Tallisk"), QStringLiteral("com.example.tallisk"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["process_id"], 77);
    EXPECT_EQ((*record)["captured_utc"], "2025-03-01T02:00:00.000Z");
    EXPECT_EQ((*record)["format"], "apple_crash");
    EXPECT_FALSE(MacosCrashReports::parse(QString::fromUtf8(text), QStringLiteral("Tallis"), QStringLiteral("com.example.tallisk")));
    const MacosCrashReports missing(Json{{"executable_name", "Tallisk"}, {"bundle_id", "b"}, {"report_directory", "/nonexistent/reports"}});
    EXPECT_EQ(missing.collect(QDateTime(), {}, QDateTime()).status, QStringLiteral("directory_missing"));
}
