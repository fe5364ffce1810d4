/*
 * Builds the diagnostic archive in memory and saves it as a zip. The journal's snapshot, a map
 * from paths to bytes, is the base; a summary is derived from it, then configuration,
 * conversations and model-request evidence are added under a common byte budget. The manifest
 * travels beside the map as Json and is put back once the sections are known. A section that fails
 * or times out is noted there and the export goes on, whereas cancellation ends it. Redaction,
 * encoding and writing come last, on workers.
 */
#include "services/diagnostics/diagnostic_export.h"

#include "platform/app_data_layout.h"
#include "services/diagnostics/diagnostic_configuration.h"
#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_conversations.h"
#include "services/diagnostics/diagnostic_evidence.h"
#include "services/diagnostics/diagnostic_evidence_snapshot.h"
#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "services/diagnostics/diagnostic_summary.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

namespace {

// Runs fn on a worker; its exception comes back as it was thrown.
template <typename F>
auto onExportWorker(F fn) -> Task<decltype(fn())>
{
    using T = decltype(fn());
    using Outcome = std::pair<std::optional<T>, std::exception_ptr>;
    // QFuture carries only QException types across threads unchanged, so the exception travels as
    // part of the result. The result sits in an optional, hence fn must return a value; the
    // writing step returns true for that reason.
    QFuture<Outcome> running = QtConcurrent::run(blockingWorkPool(), [fn = std::move(fn)]() mutable -> Outcome {
        try {
            return {fn(), nullptr};
        } catch (...) {
            return {std::nullopt, std::current_exception()};
        }
    });
    Task<Outcome> waiting = awaitFuture(std::move(running));
    Outcome out = co_await waiting;
    if (out.second)
        std::rethrow_exception(out.second);
    // Reached only when no exception was stored, in which case the optional holds a value.
    co_return std::move(*out.first);
}

// Used for each stage of encodeZip that can hit the limit. When ZipWriter refuses output,
// libarchive reports a failed call, and that is turned into this error too.
[[noreturn]] void sizeLimit()
{
    throw Error(ErrorKind::parse, QStringLiteral("Diagnostic archive exceeds the size limit"));
}

// Refuses absolute names, backslashes and parent steps. Whole parts are compared, so "a/../b" is
// refused while "a..b/c" is accepted.
bool unsafeArchivePath(const QString& path)
{
    if (path.startsWith(u'/') || path.contains(u'\\'))
        return true;
    for (const QString& part : path.split(u'/'))
        if (part == QLatin1String(".."))
            return true;
    return false;
}

// Answers first from the cleaned path texts and then, if those do not match, from the real
// locations behind links. saveZip uses it to keep the zip out of the journal's folder.
bool insideFolder(const QString& path, const QString& folder)
{
    const auto same = [](const QString& a, const QString& b) {
#if defined(Q_OS_WIN)
        // Windows file names do not differ by case, so "C:/Diag" and "c:/diag" must count as the
        // same folder there.
        return a.compare(b, Qt::CaseInsensitive) == 0;
#else
        return a == b;
#endif
    };
    const auto startsWith = [](const QString& a, const QString& prefix) {
#if defined(Q_OS_WIN)
        return a.startsWith(prefix, Qt::CaseInsensitive);
#else
        return a.startsWith(prefix);
#endif
    };
    const auto check = [&](const QString& p, const QString& f) {
        if (p.isEmpty() || f.isEmpty())
            return false;
        // The slash is added before the prefix test so that a sibling with a longer name does not
        // match: "/a/diag2/x.zip" does not start with "/a/diag/".
        return same(p, f) || startsWith(p, f.endsWith(u'/') ? f : f + u'/');
    };
    const QString cleanPath = QDir::cleanPath(QDir(path).absolutePath());
    const QString cleanFolder = QDir::cleanPath(QDir(folder).absolutePath());
    if (check(cleanPath, cleanFolder))
        return true;
    // Links: compare where the target's folder really is.
    const QFileInfo target(cleanPath);
    // The zip usually does not exist yet and canonicalFilePath() gives an empty string for a
    // missing file, so the parent folder is resolved and the file name put back on afterwards.
    const QString realParent = QFileInfo(target.path()).canonicalFilePath();
    const QString realFolder = QFileInfo(cleanFolder).canonicalFilePath();
    if (!realParent.isEmpty() && !realFolder.isEmpty())
        return check(QDir(realParent).filePath(target.fileName()), realFolder) || check(realParent, realFolder);
    return false;
}

// Collects libarchive's output in memory. The static function is the write callback, and self is
// the writer passed to archive_write_open.
struct ZipWriter {
    QByteArray out;
    static la_ssize_t write(struct archive*, void* self, const void* buffer, size_t length)
    {
        auto* w = static_cast<ZipWriter*>(self);
        // Stops the output from growing far past the limit while encoding. The 64 KiB on top leave
        // room for the exact check that encodeZip makes at the end; -1 tells libarchive that the
        // write failed.
        if (w->out.size() + qint64(length) > DiagnosticExport::maxZipBytes + 65536)
            return -1;
        w->out.append(static_cast<const char*>(buffer), qsizetype(length));
        return la_ssize_t(length);
    }
};

// Writes the bytes beside the target and renames them over it; the temporary file never stays.
void writeArchiveFile(const QString& path, const QByteArray& bytes)
{
    // The temporary file lies in the target's folder, so the rename stays on one volume, and the
    // fresh id keeps two exports to the same path from sharing it.
    const QString tmp = path + u'.' + newUuidV4() + QStringLiteral(".tmp");
    try {
        QFile f(tmp);
        // The file is opened for its owner alone before the first byte is written. The flush is
        // checked too, because buffered bytes may fail to reach the disk only then.
        if (!openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush())
            throw Error(ErrorKind::file, QStringLiteral("Diagnostic archive could not be written"));
        f.close();
        // QFile::rename does not overwrite, so an existing target has to go first. By then the new
        // content is completely written to the temporary file.
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw Error(ErrorKind::file, QStringLiteral("Diagnostic archive could not be replaced"));
        if (!QFile::rename(tmp, path))
            throw Error(ErrorKind::file, QStringLiteral("Diagnostic archive could not be renamed"));
    } catch (...) {
        // The QFile inside the try block is already destroyed and closed here, which Windows needs
        // before it can delete the file.
        QFile::remove(tmp);
        throw;
    }
    if (QFileInfo::exists(tmp))
        QFile::remove(tmp);
}

// Adds collected files to the archive and keeps the record of each section. It holds references,
// so archive and manifest must outlive it, and one budget is used up across sections in the order
// they are attached.
class ContextAttacher {
public:
    ContextAttacher(DiagnosticArchiveMap& archive, Json& manifest) : archive_(archive), manifest_(manifest)
    {
        // What the journal and the summary take up is deducted first. If they already exceed the
        // budget it is negative, and even an empty file is refused.
        budget_ = DiagnosticExport::contextBudgetBytes - archive.totalBytes();
    }

    void markIncomplete(const QString& omission)
    {
        // push_back turns a missing "omissions" entry into an array, so a manifest without one
        // works as well.
        manifest_["complete"] = false;
        manifest_["omissions"].push_back(omission);
    }

    // extraRefused: paths left out before the section came here (collisions of accounts).
    void attach(const QString& section, const DiagnosticArchiveMap& files, Json sectionManifest,
                const QStringList& extraRefused = {})
    {
        QStringList exported;
        QStringList refused = extraRefused;
        for (const auto& [path, bytes] : files.entries()) {
            // A refused file does not end the loop. With a budget of 100 and files of 80, 50 and
            // 15 bytes, the first leaves 20, the second is refused and the third still fits.
            if (unsafeArchivePath(path) || archive_.contains(path) || bytes.size() > budget_) {
                refused << path;
                continue;
            }
            archive_.set(path, bytes);
            budget_ -= bytes.size();
            exported << path;
        }
        // Keys are set below, which would throw on an array or a plain value, so a section
        // manifest of another type is replaced by an empty object.
        if (!sectionManifest.is_object())
            sectionManifest = Json::object();
        sectionManifest["exported_files"] = exported;
        if (!refused.isEmpty())
            sectionManifest["archive_omitted_files"] = refused;
        // A section without a "complete" field counts as complete. A refused file makes the export
        // incomplete even if the collector itself reported success.
        const bool incomplete = sectionManifest.value("complete", Json(true)) == Json(false) || !refused.isEmpty();
        sections[section.toStdString()] = std::move(sectionManifest);
        if (incomplete)
            markIncomplete(section + QStringLiteral(":partial"));
    }

    // Records a section that could not be collected. The error text is redacted before it enters
    // the manifest. The journal event comes after the journal's snapshot was taken, so for this
    // archive the manifest entry is what tells of the failure.
    void failed(const QString& section, const std::exception_ptr& error, const DiagnosticRedaction& redaction)
    {
        sections[section.toStdString()] =
            Json{{"status", "collection_failed"}, {"complete", false}, {"error", redaction.error(error)}};
        markIncomplete(section + QStringLiteral(":collection_failed"));
        Diagnostics::record(QStringLiteral("diagnostics.context_collection_failed"), Json{{"section", section}}, error);
    }

    Json sections = Json::object();

private:
    DiagnosticArchiveMap& archive_;
    Json& manifest_;
    qint64 budget_ = 0;
};

// Keeps the first 32 entries, so a long list cannot swell the per-account records; a value that is
// no array gives an empty one.
Json firstOmissions(const Json& list)
{
    Json out = Json::array();
    if (list.is_array())
        for (size_t i = 0; i < list.size() && i < 32; ++i)
            out.push_back(list[i]);
    return out;
}

// Completes with every secret value the export came to know.
Task<QStringList> attachContextEvidence(DiagnosticArchiveMap& archive, Json& manifest, const Json& summary,
                                        const DiagnosticExportContext& context, DiagnosticJournal& journal,
                                        DiagnosticEvidenceStore& evidence, QDateTime start, QDateTime end)
{
    ContextAttacher attacher(archive, manifest);
    const DiagnosticRedaction& redaction = journal.redaction();
    // The list grows as configuration is read, which is why configuration is collected first: its
    // secrets are passed to the conversation and evidence collectors and, through the return
    // value, to the final redaction.
    QStringList secrets = context.knownSecrets;

    // Configuration.
    try {
        DiagnosticConfiguration configuration(redaction, DiagnosticConfiguration::Limits{64, 262144, 2097152, 4194304});
        auto collect = [&] {
            return configuration.snapshot(context.registeredRoots, context.runtime, context.configurationSources);
        };
        Task<std::optional<DiagnosticConfigurationSnapshot>> collecting = withTimeout(collect, 5000);
        std::optional<DiagnosticConfigurationSnapshot> snap = co_await collecting;
        // An empty result means the five seconds ran out. Throwing sends it down the same path as
        // any other failed collection.
        if (!snap)
            throw TimeoutError();
        attacher.attach(QStringLiteral("configuration"), snap->files(), snap->manifest());
        secrets << snap->secrets;
    } catch (...) {
        // Cancellation is meant for the whole export and must pass through; noting it as a failed
        // section would let the export carry on.
        if (isCancellation(std::current_exception()))
            throw;
        attacher.failed(QStringLiteral("configuration"), std::current_exception(), redaction);
    }

    // The sessions named by the caller come first, then those the summary relates to its findings,
    // without repeating an id.
    QStringList explicitSessions = context.sessionIds;
    const Json& related = summary.value("related_session_ids", Json());
    if (related.is_array())
        for (const Json& id : related)
            if (id.is_string() && !explicitSessions.contains(QString::fromStdString(id.get<std::string>())))
                explicitSessions << QString::fromStdString(id.get<std::string>());

    // The worker gets its own copy, so the map it reads is independent of the one that sections
    // are attached to.
    const DiagnosticArchiveMap archiveCopy = archive;
    Task<std::vector<Json>> extracting = onExportWorker([archiveCopy] { return DiagnosticExport::contextEvents(archiveCopy); });
    const std::vector<Json> events = co_await extracting;

    // Only the signed-in account's conversations and evidence: another local account's never.
    QStringList accounts;
    // Needs both a data folder and a signed-in user, so the list holds one account or none.
    if (context.appDataRoot && context.userId && !context.userId->isEmpty())
        accounts << *context.userId;
    const bool includesAll = false;
    if (!context.appDataRoot || accounts.isEmpty()) {
        // Both sections get the same record, so a reader of the manifest finds a reason where the
        // files would be. A missing data folder takes precedence over a missing user.
        const Json record{{"status", "user_context_unavailable"},
                          {"complete", false},
                          {"reason", context.appDataRoot ? "no_local_accounts" : "app_data_root_unavailable"}};
        attacher.sections["conversations"] = record;
        attacher.sections["model_requests"] = record;
        attacher.markIncomplete(QStringLiteral("conversations:user_context_unavailable"));
    } else {
        DiagnosticArchiveMap conversationFiles;
        DiagnosticArchiveMap evidenceFiles;
        QStringList conversationsDropped;
        QStringList evidenceDropped;
        Json perAccount = Json::array();
        bool conversationsComplete = true;
        bool evidenceComplete = true;
        qint64 entryCount = 0;
        for (const QString& account : accounts) {
            // The set and the list hold the same sessions: the evidence store takes a set, the
            // conversation reader a list that starts with the explicit ones. Passing true also
            // brings in sessions of events that name no user.
            QSet<QString> sessions(explicitSessions.begin(), explicitSessions.end());
            sessions.unite(DiagnosticExport::sessionIdsForUser(events, account, true));
            QStringList requested = explicitSessions;
            for (const QString& s : sessions)
                if (!requested.contains(s))
                    requested << s;
            Json entry = Json::object();
            entry["user_id"] = account;
            // Filled from the conversations and then used for the evidence, so the two steps
            // cannot be swapped. If the conversations fail it stays empty, and evidence without a
            // user is not credited to the account.
            QSet<QString> verified;
            try {
                const auto tails = account == context.userId.value_or(QString()) ? context.activeTails
                                                                                  : QHash<QString, std::optional<QString>>();
                auto run = [&] {
                    // Everything is captured by value because a running pool task cannot be
                    // stopped by the timeout and may still be at work after this frame has moved
                    // on. The worker builds its own redaction from the key.
                    return onExportWorker([key = redaction.fingerprintKey(), root = *context.appDataRoot, tails, events,
                                           start, project = context.sessionProjectId, requested, end, account, secrets] {
                        DiagnosticConversations conversations{DiagnosticRedaction(key), root, secrets};
                        return conversations.snapshot(tails, events, start, project, requested, end, account);
                    });
                };
                Task<std::optional<DiagnosticConversationSnapshot>> collecting = withTimeout(run, 6000);
                std::optional<DiagnosticConversationSnapshot> snap = co_await collecting;
                if (!snap)
                    throw TimeoutError();
                conversationsDropped << DiagnosticExport::mergeFiles(conversationFiles, snap->files, account);
                // Sessions whose transcript was read, fully or in part, count as verified; entries
                // with another status or without a textual session id do not.
                for (const Json& f : snap->manifest.value("files", Json::array()))
                    if ((f.value("status", Json()) == Json("ok") || f.value("status", Json()) == Json("partial"))
                        && f.value("session_id", Json()).is_string())
                        verified.insert(QString::fromStdString(f["session_id"].get<std::string>()));
                // As in attach, a missing "complete" field is taken as complete, and only an
                // explicit false marks the account's conversations as incomplete.
                const bool complete = snap->manifest.value("complete", Json(true)) != Json(false);
                Json c = Json{{"files", qint64(snap->files.size())}, {"complete", complete}};
                const Json omissions = firstOmissions(snap->manifest.value("omissions", Json()));
                if (!omissions.empty())
                    c["omissions"] = omissions;
                entry["conversations"] = std::move(c);
                if (!complete)
                    conversationsComplete = false;
            } catch (...) {
                if (isCancellation(std::current_exception()))
                    throw;
                entry["conversations"] = Json{{"complete", false}, {"error", redaction.error(std::current_exception())}};
                conversationsComplete = false;
            }
            try {
                auto run = [&] { return evidence.snapshot(start, sessions, end, account, verified, secrets); };
                Task<std::optional<DiagnosticEvidenceSnapshot>> collecting = withTimeout(run, 4000);
                std::optional<DiagnosticEvidenceSnapshot> snap = co_await collecting;
                if (!snap)
                    throw TimeoutError();
                evidenceDropped << DiagnosticExport::mergeFiles(evidenceFiles, snap->files, account);
                entryCount += qint64(snap->entries.size());
                const Json m = snap->manifest();
                // For evidence, completeness follows from the omission list: a single omission
                // makes it false.
                const bool complete = snap->omissions.empty();
                Json r = Json{{"files", qint64(snap->files.size())}, {"entries", qint64(snap->entries.size())}, {"complete", complete}};
                const Json omissions = firstOmissions(m.value("omissions", Json()));
                if (!omissions.empty())
                    r["omissions"] = omissions;
                entry["model_requests"] = std::move(r);
                if (!complete)
                    evidenceComplete = false;
            } catch (...) {
                if (isCancellation(std::current_exception()))
                    throw;
                entry["model_requests"] = Json{{"complete", false}, {"error", redaction.error(std::current_exception())}};
                evidenceComplete = false;
            }
            perAccount.push_back(std::move(entry));
        }
        Json conv = Json::object();
        conv["status"] = "collected";
        conv["complete"] = conversationsComplete;
        conv["accounts"] = qint64(accounts.size());
        conv["includes_all_local_accounts"] = includesAll;
        conv["per_account"] = perAccount;
        // Conversations are attached before model requests, so when the budget runs short it is
        // the evidence that loses files. Names dropped while merging are passed along and listed
        // as omitted.
        attacher.attach(QStringLiteral("conversations"), conversationFiles, std::move(conv), conversationsDropped);
        Json req = Json::object();
        req["status"] = "collected";
        req["complete"] = evidenceComplete;
        req["accounts"] = qint64(accounts.size());
        req["includes_all_local_accounts"] = includesAll;
        req["entry_count"] = entryCount;
        req["per_account"] = perAccount;
        attacher.attach(QStringLiteral("model_requests"), evidenceFiles, std::move(req), evidenceDropped);
    }

    Json ce = Json::object();
    ce["captured_utc"] = isoUtc(context.capturedUtc);
    // The sections are copied here, so this must follow the last attach() or failed(); a later
    // change would not reach the manifest.
    ce["sections"] = attacher.sections;
    ce["host_omissions"] = context.hostOmissions;
    ce["selection"] = "selected_account_and_recent_findings";
    ce["includes_all_local_accounts"] = includesAll;
    ce["selection_event_count"] = qint64(events.size());
    // contextEvents stops at 4096, so a result of exactly that size is reported as having reached
    // the limit, even if no further event existed.
    ce["selection_event_limit_reached"] = events.size() >= 4096;
    ce["historical_request_capture"] = "only_requests_recorded_after_this_feature_was_enabled";
    ce["configuration_time_basis"] = "preexisting_state_at_export_not_a_reconstruction_of_historical_settings";
    ce["session_selection_reasons"] = summary.value("session_selection_reasons", Json::object());
    ce["all_chat_history_exported"] = false;
    ce["secret_store_read"] = false;
    manifest["context_evidence"] = std::move(ce);
    if (!context.hostOmissions.isEmpty() || events.size() >= 4096)
        attacher.markIncomplete(QStringLiteral("host_context:partial"));

    Json excluded = Json::array();
    // The journal's manifest may list these as excluded, but the sections added above can contain
    // them, so the names are taken off the list. Entries that are not strings are kept.
    static const QStringList dropped{"settings", "prompts", "chat_content", "tool_arguments", "tool_output"};
    for (const Json& e : manifest.value("excluded", Json::array()))
        if (!(e.is_string() && dropped.contains(QString::fromStdString(e.get<std::string>()))))
            excluded.push_back(e);
    for (const char* e : {"unrelated_conversations", "database_contents", "attachment_originals", "authentication_secret_stores"})
        excluded.push_back(e);
    manifest["excluded"] = std::move(excluded);
    co_return secrets;
}

// Returns a copy in which string values and object keys are scrubbed; numbers, booleans and null
// pass unchanged within the depth limit.
Json redactedStrings(const Json& value, const DiagnosticConfigurationRedaction& cleaner, int depth)
{
    if (value.is_string())
        return cleaner.scrubText(QString::fromStdString(value.get_ref<const std::string&>())).toStdString();
    // The root has depth 0. Beyond 64 levels a container or number is replaced by the marker,
    // which bounds the recursion. Strings are handled above this check and so are scrubbed at
    // whatever depth they are reached.
    if (depth > 64)
        return "[truncated: nesting_limit]";
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value)
            out.push_back(redactedStrings(item, cleaner, depth + 1));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[cleaner.scrubText(QString::fromStdString(it.key())).toStdString()] = redactedStrings(it.value(), cleaner, depth + 1);
        return out;
    }
    return value;
}

// The last gate before the archive is encoded: the journal, the summary and every section
// collected earlier pass one redaction that knows each secret value this export met, and the
// credential shapes of every text. Entries that are no text (native dumps) stay as they are.
void redactArchive(DiagnosticArchiveMap& archive, const QString& fingerprintKey, const QStringList& secrets)
{
    const DiagnosticRedaction journal(fingerprintKey);
    DiagnosticConfigurationRedaction cleaner(journal);
    // The secrets must be known before the first text is scrubbed, or a value without a
    // recognisable credential shape would pass in the earlier entries.
    cleaner.rememberSecrets(secrets);
    DiagnosticArchiveMap out;
    for (const auto& [path, bytes] : archive.entries()) {
        // With the Stateless flag an incomplete sequence at the end of the bytes is an error too,
        // so a cut-off character is noticed and not held back for a next call.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(bytes);
        // A zero byte is valid UTF-8 but a sign of binary data, so it is tested separately. Such
        // entries are copied byte for byte.
        if (decoder.hasError() || bytes.contains('\0')) {
            out.set(path, bytes);
            continue;
        }
        if (path.endsWith(QLatin1String(".jsonl"))) {
            QByteArray lines;
            // Lines are parsed one at a time, so a damaged line falls back to plain text scrubbing
            // while its neighbours are still handled as JSON. "a\nb\n" splits into three pieces,
            // the last one empty, which restores the final newline.
            for (const QByteArray& line : bytes.split('\n')) {
                if (!lines.isEmpty())
                    lines += '\n';
                if (line.trimmed().isEmpty()) {
                    lines += line;
                    continue;
                }
                const std::optional<Json> record = tryParseJson(line);
                lines += record ? toJsonBytes(redactedStrings(*record, cleaner, 0)) : cleaner.scrubText(QString::fromUtf8(line)).toUtf8();
            }
            out.set(path, std::move(lines));
        } else if (path.endsWith(QLatin1String(".json"))) {
            const std::optional<Json> document = tryParseJson(bytes);
            out.set(path, document ? toJsonBytes(redactedStrings(*document, cleaner, 0)) : cleaner.scrubText(text).toUtf8());
        } else {
            out.set(path, cleaner.scrubText(text).toUtf8());
        }
    }
    // The result was built in a second map because the loop iterates over the first; it takes its
    // place once the loop is done.
    archive = std::move(out);
}

} // namespace

// Picks the journal events that mark a session as worth exporting, such as errors, failed outcomes
// and subagent starts. The account's sessions and the conversation snapshot are derived from this
// list.
std::vector<Json> DiagnosticExport::contextEvents(const DiagnosticArchiveMap& archive)
{
    std::vector<Json> out;
    for (const auto& [path, bytes] : archive.entries()) {
        if (!path.startsWith(QLatin1String("logs/")) || !path.endsWith(QLatin1String(".jsonl")))
            continue;
        // The decoder works lazily: converting its result to a QString is what runs it, and
        // hasError() tells nothing before that. The text itself is not needed, since lines are
        // parsed from the bytes.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(decoder(bytes));
        if (decoder.hasError())
            continue;
        for (const QByteArray& line : bytes.split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const std::optional<Json> ev = tryParseJson(line);
            if (!ev || !ev->is_object())
                continue;
            const Json& fields = ev->value("fields", Json());
            // Events are used to choose sessions, so one without a textual session id is of no use
            // here, whatever its outcome.
            if (!fields.is_object() || !fields.value("session_id", Json()).is_string())
                continue;
            const Json& outcome = fields.value("outcome", Json());
            const Json& name = ev->value("event", Json());
            if ((ev->contains("error") && !(*ev)["error"].is_null()) || outcome == Json("failure") || outcome == Json("incomplete")
                || outcome == Json("error") || name == Json("query.subagent_start") || name == Json("tool.result_failure")) {
                out.push_back(*ev);
                // Counts across the log files together, in the map's order. At the limit the
                // remaining lines and files are not read.
                if (out.size() >= 4096)
                    return out;
            }
        }
    }
    return out;
}

// Collects the sessions of events that belong to the account. With signedIn, an event lacking the
// user_id field counts as the account's own.
QSet<QString> DiagnosticExport::sessionIdsForUser(const std::vector<Json>& events, const QString& accountId, bool signedIn)
{
    QSet<QString> out;
    for (const Json& ev : events) {
        const Json& fields = ev.value("fields", Json());
        if (!fields.is_object())
            continue;
        const Json& s = fields.value("session_id", Json());
        if (!s.is_string() || s.get<std::string>().empty())
            continue;
        const Json& uid = fields.value("user_id", Json());
        // A field that is present but null is not the same as a missing one: such an event names
        // no matching user and its session is left out.
        if ((uid.is_string() && QString::fromStdString(uid.get<std::string>()) == accountId) || (!fields.contains("user_id") && signedIn))
            out.insert(QString::fromStdString(s.get<std::string>()));
    }
    return out;
}

// Adds files to the shared map without overwriting. For account "12345678-90" a taken path
// "c/a.json" becomes "12345678/c/a.json"; if that is taken as well, the file is left out and its
// name returned, so the caller can report it.
QStringList DiagnosticExport::mergeFiles(DiagnosticArchiveMap& shared, const DiagnosticArchiveMap& files, const QString& accountId)
{
    QStringList dropped;
    for (const auto& [path, bytes] : files.entries()) {
        if (!shared.contains(path)) {
            shared.set(path, bytes);
            continue;
        }
        const QString prefixed = accountId.left(8) + u'/' + path;
        if (!shared.contains(prefixed))
            shared.set(prefixed, bytes);
        else
            dropped << prefixed;
    }
    return dropped;
}

// Checks the size twice, first the uncompressed total and at the end the finished zip, and writes
// a manifest with the length and SHA-256 of each other entry.
QByteArray DiagnosticExport::encodeZip(const DiagnosticArchiveMap& archive)
{
    if (archive.totalBytes() > maxZipBytes)
        sizeLimit();
    Json manifest = Json::object();
    // A missing or unreadable manifest is replaced by an empty object, so the file list is still
    // written for a manifest.json entry in the map.
    if (const std::optional<Json> parsed = tryParseJson(archive.value(QStringLiteral("manifest.json"))); parsed && parsed->is_object())
        manifest = *parsed;
    manifest["max_zip_bytes"] = maxZipBytes;
    Json files = Json::object();
    for (const auto& [path, bytes] : archive.entries()) {
        // The manifest cannot list its own hash, because its bytes depend on this list.
        if (path == QLatin1String("manifest.json"))
            continue;
        files[path.toStdString()] = Json{
            {"bytes", qint64(bytes.size())},
            {"sha256", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}};
    }
    manifest["files"] = std::move(files);
    const QByteArray manifestBytes = toJsonBytes(manifest);

    // Declared before the archive handle and so destroyed after it: freeing an archive that was
    // not closed may still write through the callback.
    ZipWriter writer;
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    // A last-block size of 1 turns off padding, so the output ends where the zip data ends. A
    // failure up to here is a setup problem and not reported as a size limit.
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK
        || archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK
        || archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK
        || archive_write_open(a.get(), &writer, nullptr, &ZipWriter::write, nullptr) != ARCHIVE_OK)
        throw Error(ErrorKind::generic, QStringLiteral("Zip writer unavailable"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const auto& [path, bytes] : archive.entries()) {
        // The manifest is written at its own place in the map with the bytes built above; the
        // older bytes stored there are passed over.
        const QByteArray& data = path == QLatin1String("manifest.json") ? manifestBytes : bytes;
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), path.toUtf8().constData());
        // The length is set from the data actually written, as the header goes out before the
        // content.
        archive_entry_set_size(entry.get(), data.size());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_mtime(entry.get(), now, 0);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
            sizeLimit();
        if (!data.isEmpty() && archive_write_data(a.get(), data.constData(), size_t(data.size())) != la_ssize_t(data.size()))
            sizeLimit();
    }
    // Closing writes the zip's central directory, without which the file cannot be opened, so the
    // output may be measured and returned only afterwards.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        sizeLimit();
    if (writer.out.size() > maxZipBytes)
        sizeLimit();
    return writer.out;
}

// Drives the export from the journal's snapshot to the finished file and completes with the path.
// Parameters are taken by value because the coroutine continues after the caller's arguments are
// gone. Null pointers select the process-wide journal and evidence store.
Task<QString> DiagnosticExport::saveZip(QString path, DiagnosticExportContext context, bool includeNativeDumps,
                                        DiagnosticJournal* journalPtr, DiagnosticEvidenceStore* evidencePtr,
                                        DiagnosticExportProgress progress)
{
    using Step = DiagnosticExportProgress::Step;
    // Looks for a stop request before it announces the next step, so a request made during a step
    // takes effect at the following boundary.
    const auto step = [&progress](Step next) {
        if (progress.stopRequested && progress.stopRequested())
            throw CancelledError();
        if (progress.onStep)
            progress.onStep(next);
    };
    DiagnosticJournal& journal = journalPtr ? *journalPtr : Diagnostics::journal();
    DiagnosticEvidenceStore& evidence = evidencePtr ? *evidencePtr : DiagnosticEvidence::store();
    // The journal has to be initialized before its folder is asked for in the check below and
    // before its snapshot is taken.
    Task<void> initializing = journal.initialize();
    co_await initializing;
    if (!path.toLower().endsWith(QLatin1String(".zip")))
        throw Error(ErrorKind::parse, QStringLiteral("Diagnostic export must use a .zip filename"));
    if (!journal.folder().isEmpty() && insideFolder(path, journal.folder()))
        throw Error(ErrorKind::file, QStringLiteral("Choose a location outside the diagnostic directory"));

    step(Step::collecting);
    // Brings queued evidence to disk before it is collected. After two seconds or an error the
    // export continues with what has been written, and the failure goes to the journal.
    try {
        auto flushing = [&] { return evidence.flush(); };
        Task<bool> bounded = withTimeout(flushing, 2000);
        const bool flushed = co_await bounded;
        if (!flushed)
            throw TimeoutError();
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        Diagnostics::record(QStringLiteral("diagnostics.evidence_flush_failed"), Json::object(), std::current_exception());
    }

    Task<DiagnosticArchiveMap> snapshotting = journal.snapshot(includeNativeDumps, context.userId, context.legacyAccount);
    DiagnosticArchiveMap archive = co_await snapshotting;
    Json manifest = parseJson(archive.value(QStringLiteral("manifest.json")));
    // The journal's own time window also bounds conversations and evidence, so the parts of the
    // archive cover the same period. A missing or unreadable time becomes a null QDateTime.
    const QDateTime start = parseIsoUtc(QString::fromStdString(manifest.value("window_start_utc", std::string()))).value_or(QDateTime());
    const QDateTime end = parseIsoUtc(QString::fromStdString(manifest.value("window_end_utc", std::string()))).value_or(QDateTime());

    step(Step::summarising);
    const std::optional<QString> summaryUser = context.userId;
    // The summary is built before the sections, because its related sessions decide which
    // conversations are collected.
    Task<Json> summarising = onExportWorker([archive, summaryUser] { return DiagnosticSummary::build(archive, summaryUser); });
    Json summary = co_await summarising;
    manifest["summary"] = Json{{"file", "summary.json"},
                               {"finding_counts", summary.value("finding_counts", Json::object())},
                               {"legacy_errors_without_message", summary.value("legacy_errors_without_message", Json(0))}};
    // Stored before the sections are attached, so that its size counts against their budget and
    // its path cannot be taken by one of their files.
    archive.set(QStringLiteral("summary.json"), toJsonBytes(summary));

    step(Step::conversations);
    Task<QStringList> attaching = attachContextEvidence(archive, manifest, summary, context, journal, evidence, start, end);
    const QStringList secrets = co_await attaching;

    manifest["privacy"] = Json{{"credential_scrubbing", "best_effort"},
                               {"diagnostic_context_retained", true},
                               {"raw_macos_reports_included", false},
                               {"user_confirmed_export", true},
                               {"automatic_upload", false}};
    // Until now the map held the manifest as the journal gave it; this puts in the one extended by
    // summary, sections and privacy.
    archive.set(QStringLiteral("manifest.json"), toJsonBytes(manifest));

    step(Step::compressing);
    // Redaction comes before encoding, so the hashes in the manifest describe the redacted bytes.
    // The lambda is mutable because redactArchive changes its captured copy; the map in this frame
    // stays as it was.
    Task<QByteArray> encoding = onExportWorker([archive, key = journal.redaction().fingerprintKey(), secrets]() mutable {
        redactArchive(archive, key, secrets);
        return encodeZip(archive);
    });
    const QByteArray zip = co_await encoding;
    // The last point at which a stop request is heeded: once the writing has been started, the
    // file is completed or an error is thrown.
    step(Step::writing);
    Task<bool> writing = onExportWorker([path, zip] {
        writeArchiveFile(path, zip);
        return true;
    });
    co_await writing;
    co_return path;
}

} // namespace tallisk
