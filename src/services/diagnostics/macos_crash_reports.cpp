/*
 * Finds the system crash reports of one program in a report folder, checks that each belongs to
 * that program and to a time window, and returns the accepted files with a record for each.
 * Control runs in collect: it lists candidate names, sorts them, reads each file within size
 * limits, has parse turn its text into a record, and links that record to a known run. A single
 * deadline covers both listing and reading. Whatever a limit or a bad file leaves out is noted in
 * the omissions, which decide the final status, and manifest then describes the result as JSON.
 */
#include "services/diagnostics/macos_crash_reports.h"

#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <dirent.h>

namespace tallisk {

namespace {

// Any value that is not a string becomes empty text, so a missing or mistyped field fails the
// identity comparisons in parse instead of throwing.
QString macosText(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// "Name: value" of the first line that names the field.
std::optional<QString> crashField(const QStringList& lines, const QString& name)
{
    // The name must start the line and be followed by its colon: "Process" finds "Process: app
    // [42]" but not "Parent Process: launchd [1]".
    const QString prefix = name + u':';
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    return std::nullopt;
}

// An absent value is stored as null, so the record keeps its key.
Json textOrNull(const std::optional<QString>& v)
{
    return v ? Json(*v) : Json();
}

} // namespace

Json MacosCrashReportSnapshot::manifest(bool selected) const
{
    Json m = Json::object();
    m["source"] = "apple_system_reports";
    m["application_capture_enabled"] = false;
    m["discovery_requested"] = selected;
    m["status"] = status;
    // This counts matching reports before the capacity check, so it can exceed reports_included.
    m["reports_detected"] = reportsDetected;
    m["user_selected_attachment"] = selected;
    m["reports_included"] = qint64(reports.size());
    m["reports"] = reports;
    m["omissions"] = omissions;
    m["coverage"] = "best_effort_not_all_native_crashes";
    m["raw_reports_scrubbed"] = false;
    m["max_bytes_per_report"] = MacosCrashReports::maxBytesPerReport;
    m["max_total_bytes"] = MacosCrashReports::maxTotalBytes;
    m["max_reports"] = MacosCrashReports::maxReports;
    return m;
}

std::optional<QString> MacosCrashReports::time(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    QString text = macosText(value);
    static const QRegularExpression dated(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})\\s+"));
    text.replace(dated, QStringLiteral("\\1T"));
    // Reports write offsets as "+0800"; the parser wants "+08:00".
    static const QRegularExpression offset(QStringLiteral("\\s*([+-]\\d{2})(\\d{2})$"));
    // The pattern also takes the blanks before the sign, which the parser's form has no room for.
    text.replace(offset, QStringLiteral("\\1:\\2"));
    const auto t = parseIsoUtc(text);
    if (!t)
        return std::nullopt;
    return isoUtc(*t);
}

// Reads either report format, told apart by a leading brace, into one common record. Nothing is
// returned for a report of another process or kind, which collect passes over without an omission;
// a thrown Error is counted there as a parse failure.
std::optional<Json> MacosCrashReports::parse(const QString& text, const QString& executable, const QString& bundleId)
{
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(u'{')) {
        // An IPS report is two JSON documents: a header on the first line and the body in all that
        // follows. Parsing the whole text at once would fail.
        const qsizetype nl = trimmed.indexOf(u'\n');
        if (nl < 0)
            throw Error(ErrorKind::parse, QStringLiteral("Missing IPS report body"));
        const std::optional<Json> header = tryParseJson(trimmed.left(nl).toUtf8());
        const std::optional<Json> body = tryParseJson(trimmed.mid(nl + 1).toUtf8());
        if (!header || !header->is_object() || !body || !body->is_object())
            return std::nullopt;
        const Json& bug = header->value("bug_type", Json());
        // The type may be written as a string or as an integer, so both are brought to text before
        // the comparison.
        const QString bugText = bug.is_string() ? macosText(bug) : (bug.is_number_integer() ? QString::number(bug.get<qint64>()) : QString());
        if (bugText != QLatin1String("309"))
            return std::nullopt;
        const Json& info = body->value("bundleInfo", Json());
        const Json& pid = body->value("pid", Json());
        // Name, bundle identifier and executable path must all agree, since a file name alone does
        // not prove which program crashed. The process id must be a positive integer because
        // collect matches runs by it.
        if (macosText(body->value("procName", Json())) != executable || !info.is_object()
            || macosText(info.value("CFBundleIdentifier", Json())) != bundleId || !pid.is_number_integer()
            || pid.get<qint64>() <= 0 || QFileInfo(macosText(body->value("procPath", Json()))).fileName() != executable)
            return std::nullopt;
        Json r = Json::object();
        r["process_id"] = pid;
        r["process_name"] = executable;
        r["bundle_id"] = bundleId;
        r["captured_utc"] = textOrNull(time(body->value("captureTime", Json())));
        r["started_utc"] = textOrNull(time(body->value("procLaunch", Json())));
        r["app_version"] = info.value("CFBundleShortVersionString", Json());
        r["build_version"] = info.value("CFBundleVersion", Json());
        r["incident_id"] = body->value("incident", Json());
        r["format"] = "apple_ips";
        return r;
    }
    const QStringList lines = text.split(u'\n');
    const auto process = crashField(lines, QStringLiteral("Process"));
    // The name is escaped so that a dot or plus in it matches literally. For an executable "app",
    // the value "app [4321]" captures 4321.
    const QRegularExpression processForm(QStringLiteral("^") + QRegularExpression::escape(executable) + QStringLiteral("\\s+\\[(\\d+)\\]$"));
    const auto m = process ? processForm.match(*process) : QRegularExpressionMatch();
    // A missing Identifier compares unequal to the bundle id, so it rejects the report just as a
    // wrong one does.
    if (!process || !m.hasMatch() || crashField(lines, QStringLiteral("Identifier")) != bundleId
        || QFileInfo(crashField(lines, QStringLiteral("Path")).value_or(QString())).fileName() != executable
        || !crashField(lines, QStringLiteral("Exception Type")))
        return std::nullopt;
    Json r = Json::object();
    r["process_id"] = m.captured(1).toLongLong();
    r["process_name"] = executable;
    r["bundle_id"] = bundleId;
    const auto date = crashField(lines, QStringLiteral("Date/Time"));
    const auto launch = crashField(lines, QStringLiteral("Launch Time"));
    r["captured_utc"] = textOrNull(date ? time(Json(*date)) : std::nullopt);
    r["started_utc"] = textOrNull(launch ? time(Json(*launch)) : std::nullopt);
    r["app_version"] = textOrNull(crashField(lines, QStringLiteral("Version")));
    r["incident_id"] = textOrNull(crashField(lines, QStringLiteral("Incident Identifier")));
    r["format"] = "apple_crash";
    return r;
}

// Each entry of runStates must be a JSON object. Both ends of the window are inclusive. An early
// return leaves a status that says why no search took place.
MacosCrashReportSnapshot MacosCrashReports::collect(const QDateTime& windowStart, const std::vector<Json>& runStates,
                                                    const QDateTime& windowEnd) const
{
    MacosCrashReportSnapshot out;
    const Json& exe = identity_.value("executable_name", Json());
    const Json& bundle = identity_.value("bundle_id", Json());
    const Json& dir = identity_.value("report_directory", Json());
    if (!exe.is_string() || exe.get<std::string>().empty() || !bundle.is_string() || bundle.get<std::string>().empty()
        || !dir.is_string()) {
        out.status = QStringLiteral("identity_unavailable");
        return out;
    }
    const QString executable = macosText(exe);
    const QString bundleId = macosText(bundle);
    const QString folder = macosText(dir);
    // Only a cheap first filter: for "app" it admits "app-2024-05-01.ips" and "app_helper.crash"
    // but not "app2-2024.ips". The identity checks in parse decide later.
    const QRegularExpression candidateName(QStringLiteral("^") + QRegularExpression::escape(executable)
                                           + QStringLiteral("[-_].*\\.(?:ips|crash)$"));
    QDeadlineTimer deadline(deadlineMs_);

    // The listing needs the system's error code, which QDir does not give.
    QStringList candidates;
    DIR* d = ::opendir(QFile::encodeName(folder).constData());
    if (!d) {
        // The code is copied at once because later calls may overwrite errno.
        const int err = errno;
        out.status = (err == EACCES || err == EPERM) ? QStringLiteral("permission_denied")
            : err == ENOENT                          ? QStringLiteral("directory_missing")
                                                     : QStringLiteral("discovery_failed");
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        if (deadline.hasExpired()) {
            out.omissions << QStringLiteral("discovery_time_limit");
            break;
        }
        const QString name = QFile::decodeName(e->d_name);
        if (!candidateName.match(name).hasMatch())
            continue;
        const QString path = QDir(folder).filePath(name);
        const QFileInfo info(path);
        // isFile follows links, so links need their own test to be kept out.
        if (info.isSymLink() || !info.isFile())
            continue;
        candidates << path;
        if (candidates.size() >= maxCandidates) {
            out.omissions << QStringLiteral("candidate_limit");
            break;
        }
    }
    ::closedir(d);
    // Descending order puts the newest first among names that differ only in a year-first date, so
    // those claim the report capacity before older ones.
    std::sort(candidates.begin(), candidates.end(), std::greater<QString>());

    qint64 included = 0;
    for (const QString& path : candidates) {
        if (deadline.hasExpired()) {
            out.omissions << QStringLiteral("read_time_limit");
            break;
        }
        try {
            const QFileInfo info(path);
            // Checked again because the file may have been replaced since the listing.
            if (info.isSymLink() || !info.isFile()) {
                out.omissions << QStringLiteral("not_regular_file");
                continue;
            }
            if (info.size() > maxBytesPerReport) {
                out.omissions << QStringLiteral("candidate_size_limit");
                continue;
            }
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                throw Error(ErrorKind::file, QStringLiteral("unreadable"));
            // The file can grow after its size was checked. Asking for one byte beyond the limit
            // reveals that without reading the rest.
            const QByteArray bytes = f.read(maxBytesPerReport + 1);
            if (bytes.size() > maxBytesPerReport) {
                out.omissions << QStringLiteral("candidate_size_limit");
                continue;
            }
            // Stateless makes a sequence cut off at the end of the file an error instead of
            // holding it for a next call.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // The decoding happens in this conversion to QString, so hasError is meaningful only
            // after it.
            const QString text = decoder(bytes);
            if (decoder.hasError())
                throw Error(ErrorKind::parse, QStringLiteral("Invalid UTF-8"));
            std::optional<Json> record = parse(text, executable, bundleId);
            if (!record)
                continue;
            const auto captured = parseIsoUtc(macosText(record->value("captured_utc", Json())));
            if (!captured) {
                out.omissions << QStringLiteral("report_time_unavailable");
                continue;
            }
            if (*captured < windowStart || *captured > windowEnd)
                continue;
            const auto started = parseIsoUtc(macosText(record->value("started_utc", Json())));
            if (started && *started > *captured) {
                out.omissions << QStringLiteral("invalid_process_time");
                continue;
            }
            // Stays null when no run matches; the report is still included, with an association
            // that rests on the process identity alone.
            Json runId;
            for (const Json& state : runStates) {
                const Json& native = state.value("environment", Json()).is_object()
                    ? state["environment"].value("native_process", Json())
                    : Json();
                if (!native.is_object() || native.value("process_id", Json()) != record->value("process_id", Json()))
                    continue;
                const auto runStarted = parseIsoUtc(macosText(native.value("started_utc", Json())));
                if (!runStarted || !started)
                    continue;
                // Process ids are reused, so the launch times must agree too, within one second
                // either way. A run started at 10:00:00.400 matches a launch at 10:00:01.200 (800
                // ms apart), but not one at 10:00:01.500 (1100 ms).
                if (std::llabs(runStarted->msecsTo(*started)) <= 1000) {
                    runId = state.value("run_id", Json());
                    break;
                }
            }
            ++out.reportsDetected;
            // Goes on to the next file instead of stopping, so later matches are still counted and
            // a smaller one may still fit the byte total.
            if (out.reports.size() >= size_t(maxReports) || included + bytes.size() > maxTotalBytes) {
                out.omissions << QStringLiteral("report_capacity");
                continue;
            }
            // Numbered by the reports already accepted, so skipped candidates leave no gaps and
            // the first entry is macos_crash_1.
            const QString entry = QStringLiteral("crashes/macos_crash_%1%2")
                                      .arg(out.reports.size() + 1)
                                      .arg(path.endsWith(QLatin1String(".ips")) ? QStringLiteral(".ips") : QStringLiteral(".crash"));
            // The original bytes are kept, not the decoded text, as raw_unmodified states.
            out.files.set(entry, bytes);
            (*record)["file"] = entry;
            (*record)["run_id"] = runId;
            (*record)["association"] = runId.is_null() ? "report_process_identity" : "pid_and_launch_time";
            (*record)["raw_unmodified"] = true;
            out.reports.push_back(std::move(*record));
            included += bytes.size();
        } catch (const Error& e) {
            // A file that fails costs only itself; the loop carries on with the next one.
            out.omissions << (e.kind() == ErrorKind::file ? QStringLiteral("candidate_read_failed")
                                                          : QStringLiteral("candidate_parse_failed"));
        }
    }
    // Omissions take precedence: even with no report found the status is "partial", because
    // "no_matching_report" would claim a complete search.
    if (!out.omissions.isEmpty())
        out.status = QStringLiteral("partial");
    else if (out.reportsDetected == 0)
        out.status = QStringLiteral("no_matching_report");
    else
        out.status = QStringLiteral("reports_found");
    return out;
}

} // namespace tallisk
