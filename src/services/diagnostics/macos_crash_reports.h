#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace tallisk {

struct MacosCrashReportSnapshot {
    QString status = QStringLiteral("not_requested");
    int reportsDetected = 0;
    DiagnosticArchiveMap files;
    Json reports = Json::array();
    QStringList omissions;

    Json manifest(bool selected) const;
};

// The operating system's crash reports of this application on macOS ("*.ips" and older
// "*.crash" files), those inside the export window, tied to a journal run where the process
// id and launch time agree. Raw bytes, unscrubbed; blocking, runs on a worker. A host that
// supplies no identity gets "identity_unavailable" at once.
class MacosCrashReports {
public:
    static constexpr qint64 maxBytesPerReport = 8388608;
    static constexpr qint64 maxTotalBytes = 33554432;
    static constexpr int maxReports = 5;
    static constexpr int maxCandidates = 256;

    // "executable_name", "bundle_id", "report_directory".
    explicit MacosCrashReports(Json identity, int deadlineMs = 5000) : identity_(std::move(identity)), deadlineMs_(deadlineMs) {}

    MacosCrashReportSnapshot collect(const QDateTime& windowStart, const std::vector<Json>& runStates,
                                     const QDateTime& windowEnd) const;

    // The report's record, or none when it is not this application's; throws a parse Error
    // for an IPS text without a body.
    static std::optional<Json> parse(const QString& text, const QString& executable, const QString& bundleId);
    static std::optional<QString> time(const Json& value);

private:
    Json identity_;
    int deadlineMs_;
};

} // namespace tallisk
