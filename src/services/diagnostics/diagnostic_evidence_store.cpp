/*
 * Cleans request and response payloads into JSON documents, keeps them as files in one folder
 * bounded by age and total size, and gathers them again for an export. A recording becomes a
 * PrepareInput, prepareDocument makes a Prepared of it, accept puts that in a memory queue, and a
 * shared flush writes the queue from the front. Preparations and folder work each have a serial
 * queue, so documents keep their recording order and an export does not overlap a write. Workers
 * get copies, while queue and counters stay with Impl. Failed recordings end as journal records
 * and omission counts.
 */
#include "services/diagnostics/diagnostic_evidence_store.h"

#include "services/diagnostics/diagnostic_evidence_preparation.h"
#include "services/diagnostics/diagnostic_evidence_snapshot.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/serial_queue.h"
#include "utils/async/shared_task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/files/owner_only_files.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <algorithm>
#include <deque>
#include <vector>

namespace tallisk {

namespace {

// The metadata keys an announcement copies into the journal, in this order; nothing else of
// a document reaches it.
const char* const announcedKeys[] = {
    "user_id", "turn_id", "parent_turn_id", "parent_session_id", "tool_call_id", "tool", "phase", "query_role",
    "iteration", "task_id", "model_id", "client", "protocol", "stream_complete", "finish_reason", "response_class",
    "output_limit", "invalid_tool_arguments_count", "duplicate_tool_calls_count", "tool_calls_count",
    "omitted_protocol_events", "protocol_payload_omissions"};

// Upper-case hex digits are refused, so ids must be written in lower case for their files to be
// recognised later.
bool isIdChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || u == u'-';
}

// What one recording hands the preparation, all copies: it may run on a worker.
struct PrepareInput {
    QString kind;
    Json metadata;
    QString operationId;
    Json payload;
    // When set, it runs first and its result replaces payload. It may change metadata, which is
    // cleaned afterwards.
    std::function<Json(Json& metadata)> buildPayload;
    std::optional<QString> sessionId;
    // Impl::record fills the fields from here down, so utc is the time of recording even if
    // preparation or writing comes later.
    QStringList credentials;
    QString evidenceId;
    QString runId;
    QString utc;
};

// One document in two forms: bytes go to disk, document serves the journal announcements and
// exports of what is not written yet. With failed or buildFailed set, accept reads neither.
struct Prepared {
    QString fileName;
    Json document;
    QByteArray bytes;
    bool failed = false;
    bool buildFailed = false;
};

// Runs on the recording thread or on a worker. Failures while building or cleaning are returned as
// flags, because an exception leaving a noexcept function would end the process.
Prepared prepareDocument(PrepareInput in) noexcept
{
    Prepared out;
    out.fileName = QStringLiteral("evidence_") + in.runId + u'_' + in.evidenceId + QStringLiteral(".json");
    try {
        if (in.buildPayload) {
            // A failed builder has its own flag because the caller supplied a reason for that
            // case; other failures count as capture_failed.
            try {
                in.payload = in.buildPayload(in.metadata);
            } catch (...) {
                out.buildFailed = true;
                return out;
            }
        }
        // One walk cleans session, metadata and payload, so they share its budgets and its list of
        // omissions. The payload goes last: a huge one then cannot use up what the other two need.
        EvidencePreparation prep(std::move(in.credentials));
        Json session;
        if (in.sessionId)
            session = prep.clean(Json(*in.sessionId));
        Json metadata = prep.clean(in.metadata);
        Json payload = prep.clean(in.payload);
        // The facts are read from the cleaned payload and replace metadata of the same name. A
        // finish_reason "stop" given by the caller gives way to an observed "length".
        if (in.kind == QLatin1String("response") && metadata.is_object()) {
            const Json seen = EvidencePreparation::responseObservations(payload);
            for (auto it = seen.begin(); it != seen.end(); ++it)
                metadata[it.key()] = it.value();
        }
        Json doc = Json::object();
        doc["schema"] = 1;
        doc["evidence_id"] = in.evidenceId;
        doc["kind"] = in.kind;
        doc["run_id"] = in.runId;
        doc["operation_id"] = in.operationId;
        doc["utc"] = in.utc;
        if (!session.is_null())
            doc["session_id"] = std::move(session);
        doc["metadata"] = std::move(metadata);
        doc["payload"] = std::move(payload);
        doc["omissions"] = prep.omissions();
        // Serialized while doc still holds its content; the next line moves it away.
        out.bytes = toJsonBytes(doc);
        out.document = std::move(doc);
    } catch (...) {
        out.failed = true;
    }
    return out;
}

// A cheap look at how much text a payload carries, to decide where to prepare it.
bool isLarge(const Json& value, qint64 threshold)
{
    // Uses its own stack instead of recursion, so deep nesting cannot exhaust the call stack, and
    // stops once a limit is passed. The root counts as a node: a list of 1023 numbers makes 1024
    // nodes and stays small, one of 1024 makes 1025 and is large.
    qint64 chars = 0;
    int nodes = 0;
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        // Cleaning scrubs every key and text: a wide object of short members costs the loop as much
        // as a long text does.
        if (++nodes > 1024)
            return true;
        if (v->is_string()) {
            // Counts UTF-8 bytes, so text outside ASCII reaches the threshold with fewer
            // characters.
            chars += qint64(v->get_ref<const std::string&>().size());
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                chars += qint64(it.key().size());
                stack.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const Json& child : *v)
                stack.push_back(&child);
        }
        if (chars > threshold)
            return true;
    }
    return false;
}

// A session given by the caller wins over the one in the operation's start fields. With neither,
// the document has no session_id and can enter an export only through its parent_session_id.
std::optional<QString> effectiveSession(const DiagnosticOperation& operation, const std::optional<QString>& given)
{
    if (given)
        return given;
    const Json& start = operation.fields();
    if (const auto it = start.find("session_id"); it != start.end() && it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return std::nullopt;
}

// Lays the given metadata over the operation's start fields: on equal keys the given value wins,
// except for user_id.
Json effectiveMetadata(const DiagnosticOperation& operation, const Json& metadata)
{
    const Json& start = operation.fields();
    Json out = start.is_object() ? start : Json::object();
    if (metadata.is_object())
        for (auto it = metadata.begin(); it != metadata.end(); ++it)
            out[it.key()] = it.value();
    // The user in the start fields takes precedence: u1 there and u2 in metadata give u1, and a
    // null there wins as well. If neither has the key, user_id is written as null, which an export
    // treats as missing attribution.
    Json user;
    if (const auto it = start.find("user_id"); it != start.end())
        user = *it;
    else if (metadata.is_object())
        user = metadata.value("user_id", Json());
    out["user_id"] = user;
    return out;
}

// One file found in the folder; temporary marks a valid evidence name with .tmp after it.
struct Listed {
    QString path;
    qint64 size = 0;
    QDateTime modified;
    bool temporary = false;
};

// Worker side: one element written after the folder was pruned to make room for it.
struct WriteRequest {
    QString directory;
    QString fileName;
    QByteArray bytes;
    QDateTime now;
};

// pruned is filled while files are removed, so it can have entries even when ok is false.
struct WriteResult {
    bool ok = false;
    bool directorySymlink = false;
    QStringList pruned;
};

// Returns just regular files whose names fit the evidence pattern, which keeps pruning away from
// other files in the folder.
std::vector<Listed> listFiles(const QString& directory, bool includeTemporary)
{
    std::vector<Listed> out;
    const QDir dir(directory);
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System, QDir::Name);
    for (const QFileInfo& info : entries) {
        if (info.isSymLink() || !info.isFile())
            continue;
        QString name = info.fileName();
        bool temporary = false;
        if (includeTemporary && name.endsWith(QLatin1String(".tmp"))) {
            // With the suffix cut off, the rest must pass the same name test as a finished file.
            name.chop(4);
            temporary = true;
        }
        if (!DiagnosticEvidenceStore::isEvidenceFileName(name))
            continue;
        out.push_back({info.absoluteFilePath(), info.size(), info.lastModified().toUTC(), temporary});
    }
    return out;
}

// Makes room for reserve bytes: leftover temporaries go first, then files past retention, then the
// oldest of the rest. It must not run beside a write, whose .tmp it would take for a leftover;
// within a store chain_ keeps them apart. It throws if a finished file cannot be removed, and
// pruned then still lists what went before.
void prune(const QString& directory, qint64 reserve, const QDateTime& now, QStringList& pruned)
{
    const QDateTime cutoff = now.addSecs(-qint64(DiagnosticEvidenceStore::retentionDays) * 86400);
    std::vector<Listed> kept;
    qint64 sum = 0;
    for (Listed& f : listFiles(directory, true)) {
        if (f.temporary) {
            // A temporary that resists removal does not stop the work. It stays out of the sum and
            // is tried again at the next pruning.
            if (QFile::remove(f.path))
                pruned.append(QStringLiteral("abandoned_temporary"));
            continue;
        }
        if (f.modified < cutoff) {
            if (!QFile::remove(f.path))
                throw std::runtime_error("remove failed");
            pruned.append(QStringLiteral("retention_pruned"));
            continue;
        }
        sum += f.size;
        kept.push_back(std::move(f));
    }
    // Oldest first. With a limit of 100, a reserve of 30 and files of 50, 20 and 20, the total of
    // 120 is too much; removing the 50 brings it to 70 and the loop ends.
    std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) { return a.modified < b.modified; });
    for (const Listed& f : kept) {
        if (reserve + sum <= DiagnosticEvidenceStore::maxTotalBytes)
            break;
        if (!QFile::remove(f.path))
            throw std::runtime_error("remove failed");
        pruned.append(QStringLiteral("capacity_pruned"));
        sum -= f.size;
    }
}

// Writes to a temporary name and renames when complete, so a half-written file does not appear
// under an evidence name. If ok stays false, writeQueue keeps the document for a later attempt.
WriteResult writeOne(const WriteRequest& in) noexcept
{
    WriteResult out;
    const QString tmp = QDir(in.directory).filePath(in.fileName + QStringLiteral(".tmp"));
    try {
        const QFileInfo info(in.directory);
        // Refuses a link, a junction or a plain file at the folder's path before pruning, because
        // removals and writes would otherwise act on the place a link points to.
        if (info.isSymLink() || info.isJunction() || (info.exists() && !info.isDir())) {
            out.directorySymlink = true;
            return out;
        }
        if (!makeOwnerOnlyFolders(in.directory))
            return out;
        // Pruning with the new size as reserve keeps the total within maxTotalBytes once this file
        // is added. accept has already turned down documents larger than the whole limit.
        prune(in.directory, qint64(in.bytes.size()), in.now, out.pruned);
        QFile file(tmp);
        if (openOwnerOnly(file, QIODevice::WriteOnly | QIODevice::Truncate) && file.write(in.bytes) == in.bytes.size() && file.flush()) {
            file.close();
            const QString target = QDir(in.directory).filePath(in.fileName);
            // QFile::rename does not overwrite, so an older target has to go first. The result
            // needs no check: often there is no such file, and if one stays the rename fails.
            QFile::remove(target);
            out.ok = QFile::rename(tmp, target);
        }
    } catch (...) {
        out.ok = false;
    }
    // After a successful rename tmp no longer exists. After a failure the QFile has been closed on
    // leaving the try block, which matters on platforms that do not delete open files.
    if (QFileInfo::exists(tmp))
        QFile::remove(tmp);
    return out;
}

struct EvidenceSnapshotInput {
    QString directory;
    // Runs parallel to queuedNames: element i of one belongs to element i of the other.
    std::vector<Json> queued;
    std::vector<QString> queuedNames;
    Json counts;
    QDateTime windowStart;
    QDateTime windowEnd;
    QSet<QString> selected;
    QString userId;
    // Sessions the caller gives as belonging to userId; documents in them without a user_id are
    // attributed to that user.
    QSet<QString> verified;
    QStringList secrets;
    QDateTime now;
};

struct EvidenceSnapshotOutput {
    DiagnosticEvidenceSnapshot snapshot;
    QStringList pruned;
};

// Serves a single run(), which moves out_ away at its end. The input is held by reference and must
// outlive the builder.
class EvidenceSnapshotBuilder {
public:
    explicit EvidenceSnapshotBuilder(const EvidenceSnapshotInput& in) : in_(in) {}

    // extra is written just when extraKey names a field for it, such as "count" or "details".
    void omit(const char* reason, const QString& file = {}, const Json& extra = Json(), const char* extraKey = nullptr)
    {
        Json r = Json::object();
        r["reason"] = reason;
        if (!file.isEmpty())
            r["file"] = file;
        if (extraKey)
            r[extraKey] = extra;
        out_.omissions.push_back(std::move(r));
    }

    // Tests a document in this order: shape, renewed cleaning, time, session, user, size. One
    // outside the window or the selected sessions was not asked for and is passed over without a
    // record. The other refusals add a record, which makes the manifest incomplete.
    void include(const QString& file, Json doc, bool memoryOnly)
    {
        if (!doc.is_object() || doc.value("schema", Json()) != Json(1)
            || (doc.value("kind", Json()) != Json("request") && doc.value("kind", Json()) != Json("response"))) {
            omit("invalid_evidence", file);
            return;
        }
        // Credentials registered or passed in since the recording are not yet replaced in the
        // stored text, hence the second cleaning. Each document gets a new walk and with it full
        // budgets.
        EvidencePreparation preparation(EvidencePreparation::registeredCredentials() + in_.secrets);
        doc = preparation.clean(doc);
        const QStringList prepOmissions = preparation.omissions();
        const Json& utc = doc.value("utc", Json());
        const auto at = utc.is_string() ? parseIsoUtc(QString::fromStdString(utc.get<std::string>())) : std::nullopt;
        // Both ends of the window belong to it; a missing or unreadable utc counts as outside.
        if (!at || *at < in_.windowStart || *at > in_.windowEnd)
            return;
        const auto textOf = [](const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); };
        const Json& metadata = doc.value("metadata", Json());
        const QString session = textOf(doc.value("session_id", Json()));
        const QString parent = metadata.is_object() ? textOf(metadata.value("parent_session_id", Json())) : QString();
        // The parent's session counts too, so documents of a sub-session come along with the
        // selected session. The is_string test keeps a missing session_id, which textOf turns into
        // empty text, from matching.
        if (!(doc.value("session_id", Json()).is_string() && in_.selected.contains(session))
            && !(!parent.isEmpty() && in_.selected.contains(parent)))
            return;
        // An empty userId cannot confirm whose document this is, so it is refused with a record.
        if (in_.userId.isEmpty()) {
            omit("user_scope_unavailable", file);
            return;
        }
        // For userId u1, a user_id of "u1" passes, and null in a verified session is filled in as
        // u1 with a note on how. Null elsewhere gives user_attribution_missing, and "u2" or a
        // number gives other_user_evidence_excluded.
        const Json evidenceUser = metadata.is_object() ? metadata.value("user_id", Json()) : Json();
        if (evidenceUser.is_string() && textOf(evidenceUser) == in_.userId) {
        } else if (evidenceUser.is_null() && doc.value("session_id", Json()).is_string() && in_.verified.contains(session)) {
            Json m = metadata.is_object() ? metadata : Json::object();
            m["user_id"] = in_.userId;
            m["user_attribution"] = "verified_transcript_session";
            doc["metadata"] = std::move(m);
        } else {
            omit(evidenceUser.is_null() ? "user_attribution_missing" : "other_user_evidence_excluded", file);
            return;
        }
        // These losses come from the cleaning just done; payload_omissions further down are the
        // ones saved with the document when it was recorded.
        if (!prepOmissions.isEmpty())
            omit("export_payload_omissions", file, Json(prepOmissions), "details");
        const Json& meta = doc["metadata"];
        if (meta.is_object()) {
            const Json& omitted = meta.value("omitted_protocol_events", Json());
            if (omitted.is_number() && omitted.get<double>() > 0)
                omit("protocol_event_limit", file, omitted, "count");
            const Json& payloadOmissions = meta.value("protocol_payload_omissions", Json());
            if (payloadOmissions.is_array() && !payloadOmissions.empty())
                omit("protocol_payload_omissions", file, payloadOmissions, "details");
        }
        QByteArray bytes = toJsonBytes(doc);
        // A document that does not fit is skipped, yet a later, smaller one may still fit. At
        // 33000000 bytes one of 600000 would pass the limit of 33554432 and is left out, while one
        // of 500000 is then accepted.
        if (total_ + bytes.size() > DiagnosticEvidenceSnapshot::contentBudgetBytes) {
            omit("snapshot_limit", file);
            return;
        }
        total_ += bytes.size();
        // Copied now because the next line moves doc into entries.
        const Json docOmissions = doc.value("omissions", Json());
        out_.entries.push_back(std::move(doc));
        out_.files.set(QStringLiteral("evidence/") + file, std::move(bytes));
        if (docOmissions.is_array() && !docOmissions.empty())
            omit("payload_omissions", file, docOmissions, "details");
        if (memoryOnly)
            omit("memory_only", file);
    }

    EvidenceSnapshotOutput run()
    {
        // The folder is read before the queue, so files on disk have first claim on the content
        // budget. A failure in one document costs just that document. If pruning or listing fails,
        // the folder part ends and the queue is still exported.
        EvidenceSnapshotOutput result;
        try {
            if (!in_.directory.isEmpty()) {
                // A reserve of 0 applies retention and the size limit without making room for a
                // new file.
                prune(in_.directory, 0, in_.now, result.pruned);
                const QString resolvedDir = QFileInfo(in_.directory).canonicalFilePath();
                for (const Listed& f : listFiles(in_.directory, false)) {
                    const QString name = QFileInfo(f.path).fileName();
                    if (f.size > DiagnosticEvidenceStore::maxFileBytes) {
                        omit("file_size_limit", name);
                        continue;
                    }
                    try {
                        // The canonical path must equal the resolved folder plus the same name,
                        // which catches a file replaced by a link since the listing.
                        const QFileInfo before(f.path);
                        if (before.isSymLink() || !before.isFile()
                            || QFileInfo(f.path).canonicalFilePath() != QDir(resolvedDir).filePath(name))
                            throw std::runtime_error("unsafe");
                        QFile file(f.path);
                        if (!file.open(QIODevice::ReadOnly))
                            throw std::runtime_error("unreadable");
                        // One byte more than allowed is requested, so that growth past the limit
                        // since the listing shows in the size.
                        const QByteArray bytes = file.read(DiagnosticEvidenceStore::maxFileBytes + 1);
                        file.close();
                        QFileInfo after(f.path);
                        after.refresh();
                        // Size and modification time must agree before and after the read;
                        // otherwise the bytes may mix two states of the file.
                        if (bytes.size() > DiagnosticEvidenceStore::maxFileBytes || bytes.size() != before.size()
                            || bytes.size() != after.size() || before.lastModified() != after.lastModified()
                            || after.isSymLink() || !after.isFile()) {
                            omit("changed_during_export", name);
                            continue;
                        }
                        // The decoder works lazily: the conversion to QString below is what runs
                        // it and sets hasError(). Stateless makes a sequence cut off at the end an
                        // error too.
                        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                        (void)QString(decoder(bytes));
                        if (decoder.hasError())
                            throw std::runtime_error("utf8");
                        const std::optional<Json> parsed = tryParseJson(bytes);
                        if (!parsed)
                            throw std::runtime_error("json");
                        include(name, *parsed, false);
                    } catch (...) {
                        omit("invalid_evidence", name);
                    }
                }
            }
        } catch (...) {
            omit("snapshot_read_failed");
        }
        // What the flush could not write is exported from memory. A written document has left the
        // queue, and writing waits while an export runs, so a document does not come from both
        // places.
        for (size_t i = 0; i < in_.queued.size(); ++i) {
            try {
                include(in_.queuedNames[i], in_.queued[i], true);
            } catch (...) {
                omit("invalid_evidence", in_.queuedNames[i]);
            }
        }
        // Each counter becomes a record without a file. The counters cover the whole store, not
        // just the chosen window and sessions.
        if (in_.counts.is_object())
            for (auto it = in_.counts.begin(); it != in_.counts.end(); ++it)
                omit(it.key().c_str(), {}, it.value(), "count");
        // UTC texts in one ISO format sort by time when compared as text. The stable sort keeps
        // folder documents ahead of queued ones at equal times.
        std::stable_sort(out_.entries.begin(), out_.entries.end(), [](const Json& a, const Json& b) {
            const auto text = [](const Json& d) { return d.value("utc", Json()).is_string() ? d["utc"].get<std::string>() : std::string(); };
            return text(a) < text(b);
        });
        result.snapshot = std::move(out_);
        return result;
    }

private:
    const EvidenceSnapshotInput& in_;
    DiagnosticEvidenceSnapshot out_;
    qint64 total_ = 0;
};

} // namespace

class DiagnosticEvidenceStore::Impl {
public:
    // clock and journal are borrowed and must outlive the store; null selects the system clock and
    // the shared journal.
    Impl(DirectoryProvider provider, QString runId, const Clock* clock, DiagnosticJournal* journal)
        : provider_(std::move(provider)), runId_(std::move(runId)), clock_(clock ? clock : &Clock::system()),
          journal_(journal ? journal : &Diagnostics::journal())
    {
    }

    // Stays in the queue until its file is in place, so it counts towards the queue limits while
    // it is being written.
    struct Pending {
        QString fileName;
        QByteArray bytes;
        Json document;
    };

    // --- recording ---

    void record(PrepareInput in, bool onWorker, const QString& failureReason) noexcept
    {
        // Copied before in is moved away, because accept and the catch block still need them.
        const QString operationId = in.operationId;
        const std::optional<QString> sessionId = in.sessionId;
        try {
            in.credentials = EvidencePreparation::registeredCredentials();
            in.evidenceId = newUuidV4();
            in.runId = runId_;
            in.utc = isoUtc(clock_->nowUtc());
            // A small payload is prepared right here when no other preparation is pending.
            // Otherwise it queues as well, or it would overtake a larger document recorded before
            // it.
            if (!onWorker && preparing_ == 0) {
                accept(prepareDocument(std::move(in)), operationId, sessionId, failureReason);
                return;
            }
            // Counts the step as pending from now on, which makes later recordings queue behind it
            // and keeps a running flush from ending early.
            ++preparing_;
            auto step = [this, in = std::move(in), onWorker, operationId, sessionId, failureReason]() mutable {
                return prepareStep(std::move(in), onWorker, operationId, sessionId, failureReason);
            };
            // Made inside the scope, so a step still waiting when the store goes never runs.
            scope_.spawn([this, step = std::move(step)]() mutable { return preparation_.run(std::move(step)); },
                         "diagnostics.evidence");
        } catch (...) {
            omit(QStringLiteral("capture_failed"), operationId, sessionId);
        }
    }

    // Steps run in recording order, so documents reach the queue in that order too.
    Task<void> prepareStep(PrepareInput in, bool onWorker, QString operationId, std::optional<QString> sessionId,
                           QString failureReason)
    {
        co_await scope_.enter();
        Prepared out;
        // A large document is prepared on a worker while this step waits without blocking its
        // thread. Small ones had to wait for their turn but are prepared in place.
        if (onWorker) {
            QFuture<Prepared> running = QtConcurrent::run(blockingWorkPool(), [in = std::move(in)]() mutable { return prepareDocument(std::move(in)); });
            Task<Prepared> waiting = awaitFuture(std::move(running));
            out = co_await waiting;
        } else {
            out = prepareDocument(std::move(in));
        }
        --preparing_;
        accept(std::move(out), operationId, sessionId, failureReason);
    }

    // Queues a prepared document or refuses it. A document that is too large or meets a full queue
    // is still announced as omitted, so its metadata reaches the journal; after a failed
    // preparation there is nothing to announce.
    void accept(Prepared out, const QString& operationId, const std::optional<QString>& sessionId,
                const QString& failureReason) noexcept
    {
        try {
            if (out.buildFailed) {
                omit(failureReason, operationId, sessionId);
                return;
            }
            if (out.failed) {
                omit(QStringLiteral("capture_failed"), operationId, sessionId);
                return;
            }
            const qint64 size = out.bytes.size();
            if (size > maxFileBytes || size > maxTotalBytes) {
                announce(out.fileName, out.document, QStringLiteral("omitted"));
                omit(QStringLiteral("file_size_limit"), operationId, sessionId);
                return;
            }
            // The newcomer is refused when the queue is full; documents already waiting are not
            // displaced.
            if (queue_.size() >= size_t(maxQueuedFiles) || queuedBytes_ + size > maxQueuedBytes) {
                announce(out.fileName, out.document, QStringLiteral("omitted"));
                omit(QStringLiteral("queue_limit"), operationId, sessionId);
                return;
            }
            // Kept because fileName moves into the queue. The announcement comes before startFlush
            // so that the journal shows queued ahead of persisted or write_failed.
            const QString name = out.fileName;
            queue_.push_back({std::move(out.fileName), std::move(out.bytes), std::move(out.document)});
            queuedBytes_ += size;
            announce(name, queue_.back().document, QStringLiteral("queued"));
            // Must not be awaited: the flush waits for the preparation queue to become idle, and
            // this call may itself be part of a step in that queue.
            startFlush();
        } catch (...) {
            omit(QStringLiteral("capture_failed"), operationId, sessionId);
        }
    }

    // Journals a document's identity, status and selected metadata, but not its payload. Errors
    // are swallowed so that a lost journal line does not disturb the queue.
    void announce(const QString& fileName, const Json& doc, const QString& status) noexcept
    {
        try {
            Json fields = Json::object();
            fields["evidence_id"] = doc.value("evidence_id", Json());
            fields["evidence_path"] = QString(QStringLiteral("evidence/") + fileName);
            fields["kind"] = doc.value("kind", Json());
            fields["status"] = status;
            const Json omissions = doc.value("omissions", Json::array());
            if (omissions.is_array() && !omissions.empty())
                fields["payload_omissions"] = omissions;
            const Json session = doc.value("session_id", Json());
            if (!session.is_null())
                fields["session_id"] = session;
            const auto metadata = doc.find("metadata");
            if (metadata != doc.end() && metadata->is_object())
                for (const char* key : announcedKeys)
                    if (const auto it = metadata->find(key); it != metadata->end())
                        fields[key] = *it;
            journal_->record(QStringLiteral("diagnostics.evidence.record"), fields, nullptr, {},
                                QString::fromStdString(doc.value("operation_id", std::string())));
        } catch (...) {
        }
    }

    void omit(const QString& reason, const QString& operationId, const std::optional<QString>& sessionId) noexcept
    {
        try {
            // The counter goes up before the journal call, so it holds even if that call throws.
            // Failed writes count per attempt: a document that fails twice and then succeeds
            // leaves write_failed at 2.
            const std::string key = reason.toStdString();
            counts_[key] = counts_.value(key, qint64(0)) + 1;
            Json fields{{"reason", reason}, {"count", 1}, {"status", "omitted"}};
            if (sessionId)
                fields["session_id"] = *sessionId;
            journal_->record(QStringLiteral("diagnostics.evidence_omission"), fields, nullptr, {}, operationId);
        } catch (...) {
        }
    }

    // --- export ---

    Task<DiagnosticEvidenceSnapshot> snapshot(EvidenceSnapshotInput in)
    {
        co_await scope_.enter();
        // Flushing first moves as much as possible to disk. The gathering then runs in chain_,
        // where no write can slip in between copying the queue and listing the folder.
        SharedFuture<void> flushed = startFlush();
        co_await flushed;
        // The step in chain_ yields a bool, so the snapshot itself comes back through this shared
        // object.
        auto result = std::make_shared<DiagnosticEvidenceSnapshot>();
        Task<bool> step = chain_.run([this, in = std::move(in), result]() mutable { return snapshotStep(std::move(in), result); });
        co_await step;
        co_return std::move(*result);
    }

    Task<bool> snapshotStep(EvidenceSnapshotInput in, std::shared_ptr<DiagnosticEvidenceSnapshot> result)
    {
        co_await scope_.enter();
        // The flush may have found no folder yet, so the provider is asked again. Without one,
        // in.directory is empty and just the queue is exported.
        if (!directory_)
            if (auto dir = provider_ ? provider_() : std::nullopt; dir && !dir->isEmpty())
                directory_ = *dir;
        in.directory = directory_.value_or(QString());
        // Copied before the worker starts, since recordings may change queue_ and counts_ while it
        // runs.
        for (const Pending& p : queue_) {
            in.queued.push_back(p.document);
            in.queuedNames.push_back(p.fileName);
        }
        in.counts = counts_;
        in.now = clock_->nowUtc();
        QFuture<EvidenceSnapshotOutput> running = QtConcurrent::run(blockingWorkPool(), [in = std::move(in)] { return EvidenceSnapshotBuilder(in).run(); });
        Task<EvidenceSnapshotOutput> waiting = awaitFuture(std::move(running));
        EvidenceSnapshotOutput out = co_await waiting;
        // The worker only returns its pruning reasons; they are counted here because counts_
        // belongs to the store.
        for (const QString& reason : out.pruned)
            omit(reason, {}, std::nullopt);
        *result = std::move(out.snapshot);
        co_return true;
    }

    // --- flushing ---

    SharedFuture<void> startFlush()
    {
        // Callers join the flush under way instead of starting a second one.
        if (flushing_)
            return *flushing_;
        SharedFuture<void> running = shareTask(scope_.run([this] { return flushOnce(); }));
        // A flush that ended at once has cleared itself already.
        if (!running.isCompleted())
            flushing_ = running;
        return running;
    }

    Task<void> flushOnce()
    {
        co_await scope_.enter();
        try {
            // Each round waits for pending preparations and then writes. New recordings may arrive
            // during the write, so both preparing_ and queue_ are looked at before leaving.
            for (;;) {
                SharedFuture<void> prepared = preparation_.idle();
                co_await prepared;
                Task<bool> writing = chain_.run([this] { return writeQueue(); });
                const bool wrote = co_await writing;
                // After a failure (or with no folder yet) the queue waits for the next trigger.
                if (!wrote || (preparing_ == 0 && queue_.empty()))
                    break;
            }
        } catch (const CancelledError&) {
            // The store is gone: touch nothing of it.
            throw;
        } catch (...) {
        }
        // Also reached after a failed write, so that the next recording or flush() can start a new
        // flush.
        flushing_.reset();
    }

    // True when the queue is empty or was written as far as it goes without a failure.
    Task<bool> writeQueue()
    {
        co_await scope_.enter();
        // The provider is asked until it gives a folder, which is then kept; a different answer
        // later has no effect.
        if (!directory_) {
            if (auto dir = provider_ ? provider_() : std::nullopt; dir && !dir->isEmpty())
                directory_ = *dir;
            else
                co_return false;
        }
        // The front element is removed only after its file was written. A failure therefore loses
        // nothing, and the next flush begins with the same document.
        while (!queue_.empty()) {
            const Pending& head = queue_.front();
            WriteRequest request{*directory_, head.fileName, head.bytes, clock_->nowUtc()};
            QFuture<WriteResult> running = QtConcurrent::run(blockingWorkPool(), [request = std::move(request)] { return writeOne(request); });
            Task<WriteResult> waiting = awaitFuture(std::move(running));
            const WriteResult out = co_await waiting;
            for (const QString& reason : out.pruned)
                omit(reason, {}, std::nullopt);
            if (out.directorySymlink) {
                // The document stays queued, and the ones behind it are not tried because they
                // would meet the same folder.
                omit(QStringLiteral("directory_symlink"), {}, std::nullopt);
                co_return false;
            }
            // Still the element that was written: recordings made during the wait go to the back,
            // and elements are removed only by this method, which does not overlap itself in
            // chain_.
            const Pending& front = queue_.front();
            if (!out.ok) {
                announce(front.fileName, front.document, QStringLiteral("write_failed"));
                const Json session = front.document.value("session_id", Json());
                omit(QStringLiteral("write_failed"), QString::fromStdString(front.document.value("operation_id", std::string())),
                     session.is_string() ? std::optional<QString>(QString::fromStdString(session.get<std::string>()))
                                         : std::nullopt);
                co_return false;
            }
            // Removal and subtraction go together, so that queuedBytes_ remains the sum of the
            // byte sizes in queue_.
            Pending done = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= done.bytes.size();
            announce(done.fileName, done.document, QStringLiteral("persisted"));
        }
        co_return true;
    }

    DirectoryProvider provider_;
    std::optional<QString> directory_;
    QString runId_;
    const Clock* clock_;
    DiagnosticJournal* journal_;
    std::deque<Pending> queue_;
    qint64 queuedBytes_ = 0;
    // Occurrences per reason since the store was made; an export copies them without resetting
    // them.
    Json counts_ = Json::object();
    int preparing_ = 0;
    std::optional<SharedFuture<void>> flushing_;
    // Keeps preparations in recording order.
    SerialQueue preparation_;
    // Runs writes and exports one at a time, so that folder and queue do not change against each
    // other during either.
    SerialQueue chain_;
    // Must stay the last member: members are destroyed in reverse order, so the scope goes first,
    // while the state its tasks use still exists.
    TaskScope scope_;
};

DiagnosticEvidenceStore::DiagnosticEvidenceStore(DirectoryProvider directory, QString runId, const Clock* clock,
                                                 DiagnosticJournal* journal)
    : d_(std::make_unique<Impl>(std::move(directory), std::move(runId), clock, journal))
{
}

DiagnosticEvidenceStore::~DiagnosticEvidenceStore() = default;

void DiagnosticEvidenceStore::record(const QString& kind, Json metadata, const QString& operationId, Json payload,
                                     const std::optional<QString>& sessionId) noexcept
{
    try {
        // Measured before payload is moved below. The result decides whether a worker prepares the
        // document.
        const bool large = isLarge(payload, workerThresholdChars);
        PrepareInput in;
        in.kind = kind;
        in.metadata = std::move(metadata);
        in.operationId = operationId;
        in.payload = std::move(payload);
        in.sessionId = sessionId;
        d_->record(std::move(in), large, QStringLiteral("capture_failed"));
    } catch (...) {
        d_->omit(QStringLiteral("capture_failed"), operationId, sessionId);
    }
}

void DiagnosticEvidenceStore::recordBuilt(const QString& kind, Json metadata, const QString& operationId,
                                          std::function<Json()> buildPayload, const std::optional<QString>& sessionId,
                                          const QString& failureReason) noexcept
{
    try {
        PrepareInput in;
        in.kind = kind;
        in.metadata = std::move(metadata);
        in.operationId = operationId;
        // Adapts the builder to the stored form, which also offers the metadata; here that is
        // ignored.
        in.buildPayload = [build = std::move(buildPayload)](Json&) { return build(); };
        in.sessionId = sessionId;
        // The size is unknown until the builder has run, so it goes to a worker in each case. What
        // the builder captures must be fit for use on another thread after this call has returned.
        d_->record(std::move(in), true, failureReason);
    } catch (...) {
        d_->omit(failureReason, operationId, sessionId);
    }
}

void DiagnosticEvidenceStore::recordFor(const QString& kind, const DiagnosticOperation& operation, const Json& metadata,
                                        Json payload, const std::optional<QString>& sessionId) noexcept
{
    try {
        // The operation supplies the id, the base metadata and, if the caller gave none, the
        // session.
        record(kind, effectiveMetadata(operation, metadata), operation.id(), std::move(payload),
               effectiveSession(operation, sessionId));
    } catch (...) {
        d_->omit(QStringLiteral("capture_failed"), operation.id(), sessionId);
    }
}

void DiagnosticEvidenceStore::recordBuiltFor(const QString& kind, const DiagnosticOperation& operation,
                                             const Json& metadata, std::function<Json(Json& metadata)> buildPayload,
                                             const std::optional<QString>& sessionId,
                                             const QString& failureReason) noexcept
{
    // Worked out ahead of the try block so that an omission in the catch carries the same session
    // as the document would.
    const std::optional<QString> session = effectiveSession(operation, sessionId);
    try {
        PrepareInput in;
        in.kind = kind;
        in.metadata = effectiveMetadata(operation, metadata);
        in.operationId = operation.id();
        // This form gets the merged metadata by reference and can add facts found while building.
        in.buildPayload = std::move(buildPayload);
        in.sessionId = session;
        d_->record(std::move(in), true, failureReason);
    } catch (...) {
        d_->omit(failureReason, operation.id(), session);
    }
}

void DiagnosticEvidenceStore::recordBuiltFor(const QString& kind, const DiagnosticOperation& operation,
                                             const Json& metadata, std::function<Json()> buildPayload,
                                             const std::optional<QString>& sessionId,
                                             const QString& failureReason) noexcept
{
    try {
        // Goes through recordBuilt, so this builder runs on a worker too but does not see the
        // metadata.
        recordBuilt(kind, effectiveMetadata(operation, metadata), operation.id(), std::move(buildPayload),
                    effectiveSession(operation, sessionId), failureReason);
    } catch (...) {
        d_->omit(failureReason, operation.id(), sessionId);
    }
}

Task<void> DiagnosticEvidenceStore::flush()
{
    // Ends when the queue is empty or a write has failed. A failed write is not thrown; the
    // document simply remains in queuedFiles().
    return awaitShared(d_->startFlush());
}

Task<DiagnosticEvidenceSnapshot> DiagnosticEvidenceStore::snapshot(QDateTime windowStart, QSet<QString> selectedSessions,
                                                                   QDateTime windowEnd, QString userId,
                                                                   QSet<QString> verifiedSessions, QStringList knownSecrets)
{
    EvidenceSnapshotInput in;
    in.windowStart = windowStart;
    in.windowEnd = windowEnd;
    in.selected = std::move(selectedSessions);
    in.userId = std::move(userId);
    in.verified = std::move(verifiedSessions);
    in.secrets = std::move(knownSecrets);
    return d_->snapshot(std::move(in));
}

void DiagnosticEvidenceStore::omit(const QString& reason, const QString& operationId,
                                   const std::optional<QString>& sessionId) noexcept
{
    d_->omit(reason, operationId, sessionId);
}

const QString& DiagnosticEvidenceStore::runId() const noexcept
{
    return d_->runId_;
}

QString DiagnosticEvidenceStore::directory() const
{
    // Empty until a write or an export has got a folder from the provider.
    return d_->directory_.value_or(QString());
}

Json DiagnosticEvidenceStore::omissionCounts() const
{
    return d_->counts_;
}

int DiagnosticEvidenceStore::queuedFiles() const noexcept
{
    // Includes a document whose write is still running.
    return int(d_->queue_.size());
}

qint64 DiagnosticEvidenceStore::queuedBytes() const noexcept
{
    return d_->queuedBytes_;
}

// The ids take positions 9 to 44 and 46 to 81 around the underscore at 45, 87 characters in all;
// where the dashes stand is not tested. listFiles relies on this, so files of a run whose runId
// has another length are neither pruned nor exported.
bool DiagnosticEvidenceStore::isEvidenceFileName(const QString& name)
{
    // "evidence_" + 36 + "_" + 36 + ".json"
    if (name.size() != 9 + 36 + 1 + 36 + 5 || !name.startsWith(QLatin1String("evidence_"))
        || !name.endsWith(QLatin1String(".json")) || name.at(45) != u'_')
        return false;
    for (int i = 9; i < 45; ++i)
        if (!isIdChar(name.at(i)))
            return false;
    for (int i = 46; i < 82; ++i)
        if (!isIdChar(name.at(i)))
            return false;
    return true;
}

} // namespace tallisk
