/*
 * Turns the journal and crash files on disk into the log entries of an export, rebuilding text
 * records from chosen keys instead of copying them. filePass drives the work: it lists known file
 * names, reads each within a byte budget, passes it to validateFile and files the result under
 * "logs/". Event files have to come first, because the runs of other accounts found in them decide
 * which run states and crash files may follow. Dumps are held back until the crash metadata has
 * been read, then matched against it. A file that is refused usually leaves a short omission text
 * behind, and the pass goes on.
 */
#include "services/diagnostics/diagnostic_journal_export.h"

#include "services/diagnostics/diagnostic_native_crash.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>

namespace tallisk {

namespace {

const QRegularExpression& journalName()
{
    // Built once on first use. The whole name must match, so a copy such as "run_x.json.bak" is
    // not listed.
    static const QRegularExpression re(QStringLiteral("^(?:events_[a-f0-9-]{36}_\\d{6}\\.jsonl|run_[a-f0-9-]{36}\\.json)$"));
    return re;
}
const QRegularExpression& crashMetadataName()
{
    static const QRegularExpression re(QStringLiteral("^native_crash_\\d{8}T\\d{6}Z_\\d+\\.json$"));
    return re;
}
const QRegularExpression& dumpName()
{
    static const QRegularExpression re(QStringLiteral("^native_crash_\\d{8}T\\d{6}Z_\\d+\\.dmp$"));
    return re;
}
const QString captureStatusName = QStringLiteral("native_crash_capture.json");

// The size is the one seen while listing. A file may grow before it is read, so filePass checks
// the bytes it really got as well.
struct JournalListed {
    QString path;
    QString name;
    qint64 size = 0;
};

// Regular files only, links not followed; a missing folder gives nothing.
void listJournalFiles(const QString& folder, std::vector<JournalListed>& out)
{
    if (folder.isEmpty())
        return;
    const QFileInfo dirInfo(folder);
    if (!dirInfo.exists() || dirInfo.isSymLink() || !dirInfo.isDir())
        return;
    const auto entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& e : entries) {
        if (e.isSymLink() || !e.isFile())
            continue;
        const QString name = e.fileName();
        // Only these four kinds of name are taken. Other files in the folder are passed over
        // without an omission.
        if (journalName().match(name).hasMatch() || crashMetadataName().match(name).hasMatch()
            || dumpName().match(name).hasMatch() || name == captureStatusName)
            out.push_back({e.absoluteFilePath(), name, e.size()});
    }
}

// Returns at most limit + 1 bytes. The extra byte lets the caller tell a file that is too large
// from one that just fits: with a limit of 100, a file of 150 bytes gives 101, one of 100 gives
// 100.
QByteArray readJournalFile(const QString& path, qint64 limit)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("unreadable"));
    QByteArray bytes = f.read(limit + 1);
    // A failed read also returns an empty array, so without this check a read error would pass for
    // an empty file.
    if (f.error() != QFileDevice::NoError)
        throw Error(ErrorKind::file, QStringLiteral("unreadable"));
    return bytes;
}

QString scrubbedText(const Json& v, const DiagnosticRedaction& r)
{
    // Covers a missing key too, since callers pass null as the default.
    if (!v.is_string())
        return QStringLiteral("unknown");
    return r.scrub(QString::fromStdString(v.get<std::string>()));
}

Json timeOrNull(const Json& v)
{
    const auto t = DiagnosticNativeCrash::safeTime(v);
    return t ? Json(*t) : Json();
}

qint64 intOrZero(const Json& v)
{
    // A fractional number counts as no integer: 2.5 gives 0, as do text and null.
    if (v.is_number_integer())
        return v.get<qint64>();
    return 0;
}

Json exportEnvironment(const Json& v, const DiagnosticRedaction& r)
{
    // Keeps "no environment recorded" apart from an environment that is present but empty.
    if (!v.is_object())
        return Json{{"available", false}};
    return DiagnosticJournalExport::exportFields(v, r);
}

// Builds a new object from named keys, so a key not listed here does not reach the export. A
// schema other than 1 throws, which filePass turns into an omission for the whole file.
Json validateRunState(const Json& src, const DiagnosticRedaction& r)
{
    if (!src.is_object() || src.value("schema", Json()) != Json(1))
        throw Error(ErrorKind::parse, QStringLiteral("Invalid run state"));
    Json out = Json::object();
    out["schema"] = 1;
    out["run_id"] = DiagnosticJournalExport::safeId(src.value("run_id", Json()), r);
    out["last_utc"] = timeOrNull(src.value("last_utc", Json()));
    const Json status = src.value("status", Json());
    // Only these two values are copied. Missing or unknown ones are reported as an unfinished run,
    // so free text in the status cannot get through.
    if (status == Json("clean_exit") || status == Json("closing_incomplete"))
        out["status"] = status;
    else
        out["status"] = "running_or_unexpected_exit";
    out["sequence"] = intOrZero(src.value("sequence", Json()));
    out["environment"] = exportEnvironment(src.value("environment", Json()), r);
    Json ops = Json::array();
    // value returns a copy; binding it to a const reference keeps that copy alive for the loop
    // below.
    const Json& active = src.value("active_operations", Json());
    if (active.is_array()) {
        int taken = 0;
        for (const Json& op : active) {
            // Counts entries looked at, not entries kept: in an array of 130 whose first 3 are
            // numbers, 128 are examined and 125 exported. The limit equals maxActiveOperations of
            // the journal.
            if (taken++ >= 128)
                break;
            if (!op.is_object())
                continue;
            Json o = Json::object();
            o["operation_id"] = DiagnosticJournalExport::safeId(op.value("operation_id", Json()), r);
            if (op.value("start_stack", Json()).is_string())
                o["start_stack"] = r.safeStack(QString::fromStdString(op["start_stack"].get<std::string>()), 8);
            o["name"] = scrubbedText(op.value("name", Json()), r);
            o["started_utc"] = timeOrNull(op.value("started_utc", Json()));
            o["last_utc"] = timeOrNull(op.value("last_utc", Json()));
            o["last_event"] = scrubbedText(op.value("last_event", Json()), r);
            o["fields"] = DiagnosticJournalExport::exportFields(op.value("fields", Json()), r);
            ops.push_back(std::move(o));
        }
    }
    out["active_operations"] = std::move(ops);
    Json health = Json::object();
    const Json& h = src.value("health", Json());
    if (h.is_object()) {
        for (auto it = h.begin(); it != h.end(); ++it) {
            // Keys come from the file as well, so they are scrubbed like values. Numbers and
            // booleans stay readable, which filePass needs for its health check; anything else,
            // null included, is replaced by a fingerprint of its text.
            const std::string key = r.scrub(QString::fromStdString(it.key())).toStdString();
            if (it.value().is_number() || it.value().is_boolean())
                health[key] = it.value();
            else
                health[key] = r.fingerprint(it.value().is_string() ? QString::fromStdString(it.value().get<std::string>())
                                                                   : toJsonText(it.value()));
        }
    }
    out["health"] = std::move(health);
    return out;
}

// Expects an object whose schema and run_id validateFile has already checked. The line's "account"
// key is not copied, so it serves the filter only. Every path returns an event, and validateFile
// relies on that when it dereferences the result.
std::optional<Json> validateEvent(const Json& src, const DiagnosticRedaction& r)
{
    Json out = Json::object();
    out["schema"] = 1;
    out["run_id"] = DiagnosticJournalExport::safeId(src.value("run_id", Json()), r);
    out["sequence"] = intOrZero(src.value("sequence", Json()));
    out["utc"] = timeOrNull(src.value("utc", Json()));
    out["elapsed_ms"] = intOrZero(src.value("elapsed_ms", Json()));
    out["event"] = scrubbedText(src.value("event", Json()), r);
    // Added only when present. Otherwise an event outside any operation would get a fingerprint of
    // empty text that looks like a real id.
    if (src.contains("operation_id"))
        out["operation_id"] = DiagnosticJournalExport::safeId(src["operation_id"], r);
    out["fields"] = DiagnosticJournalExport::exportFields(src.value("fields", Json()), r);
    if (src.value("error", Json()).is_object())
        out["error"] = DiagnosticJournalExport::exportError(src["error"], r);
    return out;
}

} // namespace

QString DiagnosticJournalExport::safeHash(const QString& text, const DiagnosticRedaction& redaction)
{
    // Text already in fingerprint form is kept, so an id hashed when it was recorded is not hashed
    // again and still matches the same id elsewhere.
    static const QRegularExpression hash(QStringLiteral("^hash:[a-f0-9]{24}$"));
    if (hash.match(text).hasMatch())
        return text;
    return redaction.fingerprint(text);
}

QString DiagnosticJournalExport::safeId(const Json& value, const DiagnosticRedaction& redaction)
{
    // Null is treated as empty text and other types as their JSON text, so the number 42 is
    // fingerprinted as "42".
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                           : (value.is_null() ? QString() : toJsonText(value));
    // Checks length and characters only, not where the hyphens stand. Text that fails goes to
    // safeHash.
    static const QRegularExpression id(QStringLiteral("^[a-fA-F0-9-]{36}$"));
    if (id.match(text).hasMatch())
        return text;
    return safeHash(text, redaction);
}

Json DiagnosticJournalExport::exportFields(const Json& value, const DiagnosticRedaction& redaction)
{
    if (!value.is_object())
        return Json::object();
    return redaction.fields(value);
}

// Needs an object, since value throws on other types; validateEvent checks this first. The stack
// is set after the general field pass so that the safeStack result replaces whatever that pass
// made of it.
Json DiagnosticJournalExport::exportError(const Json& error, const DiagnosticRedaction& redaction)
{
    Json out = exportFields(error, redaction);
    if (error.value("stack", Json()).is_string())
        out["stack"] = redaction.safeStack(QString::fromStdString(error["stack"].get<std::string>()));
    out["message_omitted"] = !error.value("message", Json()).is_string();
    return out;
}

// The name picks the format. Single-document files throw when they cannot be accepted, while event
// files skip bad lines and report their number. The window and the accounts apply to event files
// only; filePass checks the time of run states itself. Each callback runs at most once per call,
// with a total above zero, and runsOfOthers may be null.
QByteArray DiagnosticJournalExport::validateFile(const QString& name, const QByteArray& bytes,
                                                 const QDateTime& windowStart,
                                                 const std::function<void(qint64)>& onOutside,
                                                 const QDateTime& windowEnd, const DiagnosticRedaction& redaction,
                                                 const std::function<void(qint64)>& onInvalidLines,
                                                 const std::optional<QString>& account,
                                                 const std::optional<QString>& legacyAccount,
                                                 QSet<QString>* runsOfOthers)
{
    if (!name.endsWith(QLatin1String(".jsonl"))) {
        if (crashMetadataName().match(name).hasMatch())
            return toJsonBytes(DiagnosticNativeCrash::validateCrashMetadata(name, bytes));
        if (name == captureStatusName)
            return toJsonBytes(DiagnosticNativeCrash::validateCaptureStatus(bytes));
        // Any name that reaches this point is taken for a run state.
        const QByteArray text = QString::fromUtf8(bytes).toUtf8();
        const std::optional<Json> parsed = tryParseJson(text);
        if (!parsed)
            throw Error(ErrorKind::parse, QStringLiteral("Invalid run state"));
        return toJsonBytes(validateRunState(*parsed, redaction));
    }
    // The round trip through QString replaces broken UTF-8 sequences with the replacement
    // character, so a damaged byte inside a string need not cost the whole line.
    const QByteArray text = QString::fromUtf8(bytes).toUtf8();
    QByteArray out;
    qint64 outside = 0;
    qint64 invalid = 0;
    // Separators go between events and one newline ends the output. With no event kept the result
    // is a single newline, which filePass recognises by its size of 1.
    bool first = true;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        const std::optional<Json> parsed = tryParseJson(line);
        // The object test has to come before the value calls, which throw on other types.
        if (!parsed || !parsed->is_object() || parsed->value("schema", Json()) != Json(1)
            || parsed->value("run_id", Json()).is_null()) {
            ++invalid;
            continue;
        }
        // An event of another account's time at this machine is theirs, not this export's. A line
        // without the key is an earlier version's, of the account signed in last; null is nobody's.
        std::optional<QString> owner;
        // An empty legacyAccount counts as none, which leaves lines without the key ownerless and
        // therefore exported. A value that is neither null nor text becomes "?", so the line is
        // treated as owned instead of as nobody's.
        if (const auto it = parsed->find("account"); it == parsed->end())
            owner = legacyAccount && !legacyAccount->isEmpty() ? legacyAccount : std::nullopt;
        else if (!it->is_null())
            owner = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QStringLiteral("?");
        // With account "a", lines of "a" and ownerless lines stay and a line of "b" goes; with no
        // account, only ownerless lines stay. This comes before the time check, so a line of "b"
        // marks its run even when its time is outside the window, and it adds to neither counter.
        if (owner && owner != account) {
            if (const Json& run = parsed->value("run_id", Json()); runsOfOthers && run.is_string())
                runsOfOthers->insert(QString::fromStdString(run.get<std::string>()));
            continue;
        }
        const Json& utc = parsed->value("utc", Json());
        const QString utcText = utc.is_string() ? QString::fromStdString(utc.get<std::string>()) : toJsonText(utc);
        const std::optional<QDateTime> at = parseIsoUtc(utcText);
        if (!at) {
            ++invalid;
            continue;
        }
        // Both ends belong to the window: an event exactly at windowStart or windowEnd is kept.
        if (*at < windowStart || *at > windowEnd) {
            ++outside;
            continue;
        }
        const std::optional<Json> event = validateEvent(*parsed, redaction);
        if (!first)
            out.append('\n');
        out.append(toJsonBytes(*event));
        first = false;
    }
    out.append('\n');
    if (outside > 0 && onOutside)
        onOutside(outside);
    if (invalid > 0 && onInvalidLines)
        onInvalidLines(invalid);
    return out;
}

// Works in a fixed order: list and sort, count pending dumps, validate text files while collecting
// dumps, then pair dumps with metadata. The checks at the end depend on what the earlier loop
// collected.
JournalExportPass DiagnosticJournalExport::filePass(const JournalExportRequest& in)
{
    JournalExportPass pass;
    std::vector<JournalListed> files;
    listJournalFiles(in.folder, files);
    if (!in.captureFolder.isEmpty()) {
        // Cleaned absolute paths are compared so that one folder written in two ways is not listed
        // twice: "/a/x/../b" and "/a/b" both become "/a/b".
        const QString a = QDir::cleanPath(QDir(in.captureFolder).absolutePath());
        const QString b = QDir::cleanPath(QDir(in.folder).absolutePath());
        if (a != b)
            listJournalFiles(in.captureFolder, files);
    }
    // Event files first: whose runs they are decides on the run states and crash files.
    std::sort(files.begin(), files.end(), [](const JournalListed& a, const JournalListed& b) {
        // Sorting by path within each group makes the outcome independent of the order in which
        // the folder was listed.
        const bool aEvents = a.name.endsWith(QLatin1String(".jsonl")), bEvents = b.name.endsWith(QLatin1String(".jsonl"));
        return aEvents != bEvents ? aEvents : a.path < b.path;
    });
    // Runs with a line of another account. Crash files name no run: any other account's line in
    // the window keeps them out, since a dump holds whatever the process held.
    QSet<QString> runsOfOthers;
    // Reads the set while the main loop is still filling it, so its answer is complete only once
    // all event files have been handled. The sort above guarantees that.
    const auto anothersRun = [&](const JournalListed& f) {
        if (f.name.startsWith(QLatin1String("run_")) && f.name.endsWith(QLatin1String(".json")))
            return runsOfOthers.contains(f.name.mid(4).chopped(5));
        return (crashMetadataName().match(f.name).hasMatch() || dumpName().match(f.name).hasMatch()) && !runsOfOthers.isEmpty();
    };

    if (!in.captureFolder.isEmpty()) {
        pass.pendingDumps = DiagnosticNativeCrash::pendingDumpCount(in.captureFolder);
        // An empty result means the scan failed, which is reported apart from a count of zero,
        // where nothing is added.
        if (!pass.pendingDumps)
            pass.omissions << QStringLiteral("native_crash_pending_scan_failed");
        else if (*pass.pendingDumps > 0)
            pass.omissions << QStringLiteral("native_crash_pending_dumps:%1").arg(*pass.pendingDumps);
    }

    // Shared by all text files in sorted order, so event files draw on it first. Only validated
    // bytes are deducted: with 1000 left, a raw file of 900 that shrinks to 700 leaves 300. Dumps
    // have limits of their own.
    qint64 budget = journalBudgetBytes;
    QStringList expectedDumps;
    std::vector<JournalListed> dumps;
    for (const JournalListed& f : files) {
        if (anothersRun(f)) {
            pass.omissions << f.name + QStringLiteral(":another_account");
            continue;
        }
        if (dumpName().match(f.name).hasMatch()) {
            // The same dump name can occur in both folders. The later path replaces the earlier
            // one, so the dump is counted and exported once.
            auto same = std::find_if(dumps.begin(), dumps.end(), [&](const JournalListed& d) { return d.name == f.name; });
            if (same != dumps.end())
                *same = f;
            else
                dumps.push_back(f);
            continue;
        }
        try {
            // Spares reading a file that is plainly too large. The loop goes on instead of
            // stopping, as a smaller file further on may still fit.
            if (f.size > budget) {
                pass.omissions << f.name + QStringLiteral(":capacity");
                continue;
            }
            const QByteArray raw = readJournalFile(f.path, budget);
            if (raw.size() > budget) {
                pass.omissions << f.name + QStringLiteral(":capacity");
                continue;
            }
            const QByteArray validated = validateFile(
                f.name, raw, in.windowStart, [&](qint64 n) { pass.eventsOutsideWindow += n; }, in.windowEnd, in.redaction,
                [&](qint64 n) { pass.omissions << f.name + QStringLiteral(":invalid_lines=%1").arg(n); }, in.account, in.legacyAccount,
                &runsOfOthers);
            // Nothing but the closing newline: no event was kept, so no entry is made.
            if (f.name.endsWith(QLatin1String(".jsonl")) && validated.size() <= 1)
                continue;
            const bool runState = f.name.startsWith(QLatin1String("run_"));
            Json doc;
            // Parses the validated bytes, not the raw ones, so the decisions below rest on the
            // cleaned values. For event files doc stays null.
            if (!f.name.endsWith(QLatin1String(".jsonl")))
                doc = parseJson(validated);
            if (runState) {
                const auto last = parseIsoUtc(QString::fromStdString(doc.value("last_utc", std::string())));
                if (last && (*last < in.windowStart || *last > in.windowEnd))
                    continue;
            }
            // Validation can make a file longer, for instance when short values become
            // fingerprints, so the size is tested again before it is charged.
            if (validated.size() > budget) {
                pass.omissions << f.name + QStringLiteral(":validated_capacity");
                continue;
            }
            pass.entries.set(QStringLiteral("logs/") + f.name, validated);
            budget -= validated.size();
            // Remembers which dump this crash record names. A dump without an accepted record is
            // left out further down.
            if (crashMetadataName().match(f.name).hasMatch()) {
                expectedDumps << QString::fromStdString(doc["dump_file"].get<std::string>());
            } else if (f.name == captureStatusName) {
                pass.captureStatusSeen = true;
                pass.captureConfigured = doc.value("configured", Json()) == Json(true);
                pass.captureMethod = QString::fromStdString(doc.value("capture_method", std::string()));
                pass.capturePrunedFiles = doc.value("pruned_files", qint64(0));
            } else if (runState && doc.value("health", Json()).is_object()) {
                // One positive counter in any accepted run state sets the flag, and later files do
                // not clear it.
                for (const char* key : {"dropped_events", "write_failures", "capacity_pruned_files", "omitted_operations"}) {
                    const Json& v = doc["health"].value(key, Json());
                    if (v.is_number() && v.get<double>() > 0)
                        pass.runStateHealthProblem = true;
                }
            }
        } catch (...) {
            // Whatever was thrown, the failure stays with this file and the loop moves on to the
            // next.
            pass.omissions << f.name + QStringLiteral(":unreadable_or_invalid");
        }
    }

    // Reports records whose dump was not found; the loop below reports the opposite case, a dump
    // without a record.
    for (const QString& expected : expectedDumps)
        if (std::none_of(dumps.begin(), dumps.end(), [&](const JournalListed& d) { return d.name == expected; }))
            pass.omissions << expected + QStringLiteral(":missing_native_dump");

    // The names share a prefix followed by a fixed-width time, so descending order puts the latest
    // first and gives those dumps first claim on the total limit.
    std::sort(dumps.begin(), dumps.end(), [](const JournalListed& a, const JournalListed& b) { return a.name > b.name; });
    qint64 includedBytes = 0;
    for (const JournalListed& d : dumps) {
        if (!expectedDumps.contains(d.name)) {
            pass.omissions << d.name + QStringLiteral(":missing_crash_metadata");
            continue;
        }
        // Counted before the opt-in test, so the number shows how many dumps exist with a record
        // even when none is included. Without the opt-in no dump is read.
        ++pass.dumpsAvailable;
        if (!in.includeNativeDumps)
            continue;
        // Used twice, on the listed size and on the bytes read, as the file may have changed in
        // between. Both limits are inclusive.
        const auto fits = [&](qint64 size) {
            return size <= DiagnosticNativeCrash::maxDumpBytes && includedBytes + size <= DiagnosticNativeCrash::maxDumpTotalBytes;
        };
        if (!fits(d.size)) {
            pass.omissions << d.name + QStringLiteral(":native_dump_size_limit");
            continue;
        }
        QByteArray bytes;
        try {
            bytes = readJournalFile(d.path, DiagnosticNativeCrash::maxDumpBytes);
        } catch (...) {
            pass.omissions << d.name + QStringLiteral(":unreadable_native_dump");
            continue;
        }
        if (!fits(bytes.size())) {
            pass.omissions << d.name + QStringLiteral(":native_dump_size_limit");
            continue;
        }
        if (!DiagnosticNativeCrash::isValidMinidump(bytes)) {
            pass.omissions << d.name + QStringLiteral(":invalid_minidump");
            continue;
        }
        // Charged only after the minidump check, so a rejected file takes no room from the next.
        // The size must be taken before bytes is moved into the entries.
        includedBytes += bytes.size();
        ++pass.dumpsIncluded;
        pass.entries.set(QStringLiteral("logs/") + d.name, std::move(bytes));
    }
    if (pass.capturePrunedFiles > 0)
        pass.omissions << QStringLiteral("native_crash_retention_pruned:%1").arg(pass.capturePrunedFiles);
    // Also applies when the status file exists but was refused or did not fit the budget, because
    // the flags are set only after it was accepted.
    if (!pass.captureStatusSeen || !pass.captureConfigured)
        pass.omissions << QStringLiteral("native_crash_capture_unavailable");
    return pass;
}

QStringList DiagnosticJournalExport::limitations()
{
    return {QStringLiteral("Windows top-level exception filter dumps are best-effort and do not cover every native crash."),
            QStringLiteral("Forced termination, power loss, process kill, policy restrictions, and hangs may leave no native dump."),
            QStringLiteral("No native blocked-thread stack sampling; an unfinished run does not prove a crash or OOM."),
            QStringLiteral("Native dumps may contain in-memory sensitive data and are included only after explicit opt-in."),
            QStringLiteral("Normal progress may be up to one second behind at abrupt termination."),
            QStringLiteral("Diagnostic messages, paths and identifiers are retained; credential scrubbing is best-effort, not a "
                           "guarantee that the archive contains no sensitive information."),
            QStringLiteral("Older logs may already have discarded messages or pseudonymized identifiers; export cannot recover them."),
            QStringLiteral("Retention and disk limits remove older evidence."),
            QStringLiteral("No automatic upload.")};
}

// Only names what is left out. Whether dumps are really added is decided in filePass by the
// request's own includeNativeDumps.
QStringList DiagnosticJournalExport::excluded(bool includeNativeDumps)
{
    QStringList out{QStringLiteral("prompts"),   QStringLiteral("chat_content"), QStringLiteral("tool_arguments"),
                    QStringLiteral("tool_output"), QStringLiteral("database"),   QStringLiteral("settings"),
                    QStringLiteral("credentials"), QStringLiteral("raw_http_body")};
    if (!includeNativeDumps)
        out << QStringLiteral("native_crash_dumps_without_explicit_consent");
    return out;
}

} // namespace tallisk
