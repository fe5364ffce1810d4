/*
 * Turns changes to a conversation's transcript into file writes and a matching metadata row in a
 * cache. Apart from creation, a change is queued under its session id, so that one conversation's
 * jobs follow each other. The job is a coroutine that resolves project and device id, then hands
 * copies of what it knows to a worker function, which does the file work and gives back the row. A
 * shared index per conversation spares the next job a full read as long as its stamp matches the
 * file; a failed append or refresh empties it. Remembered projects and pinned chain tails carry
 * over from one job to the next.
 */
#include "services/sync/dodedov_chat/session_store.h"

#include "services/diagnostics/diagnostics.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "services/sync/dodedov_chat/transcript_merge.h"
#include "services/sync/dodedov_chat/transcript_scan.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

using namespace transcript;

namespace {

constexpr int maxLoggedIds = 128;

// The pointer must not be null. Its exception can be looked at only by throwing it again, hence
// the try around a plain rethrow.
QString text(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return QString::fromUtf8(x.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The message's line with the parent the store decided: a root keeps the key with null, except
// for the lines that never carry one.
Json lineFor(const Message& m, const std::optional<QString>& parent, bool dropKeyWhenNone)
{
    Json j = m.toJson();
    if (m.kind() == MessageKind::unknown) {
        // The line must carry the id it is deduplicated by, and a time to read back.
        if (!j.contains("uuid"))
            j["uuid"] = m.uuid.toStdString();
        if (!j.contains("timestamp"))
            j["timestamp"] = m.timestamp.toIsoText().toStdString();
    }
    // With a parent "a" the key holds "a"; with none it holds null, or is left out altogether when
    // dropKeyWhenNone is set.
    const bool keep = parent || !dropKeyWhenNone;
    // Copied key by key so that the new parent lands in its usual place, and a parent_uuid the
    // message brought along is dropped rather than trusted over the store's choice.
    Json out = Json::object();
    for (auto& [key, value] : j.items()) {
        if (key == "parent_uuid")
            continue;
        out[key] = std::move(value);
        // Right after "timestamp", where the message model puts it.
        if (key == "timestamp" && keep)
            out["parent_uuid"] = parent ? Json(parent->toStdString()) : Json(nullptr);
    }
    // Reached with the key still absent when the line has no timestamp to put it after.
    if (keep && !out.contains("parent_uuid"))
        out["parent_uuid"] = parent ? Json(parent->toStdString()) : Json(nullptr);
    return out;
}

// The index as the file stands now, rebuilt from the file when it changed behind our back.
void refreshIndex(TranscriptIndex& index, const QString& path, const QString& sessionId, SetAsideLog& setAside)
{
    // Taken before the file is read. If the file grows during the read, the index keeps the older
    // stamp, so the next call sees a difference and builds it again.
    const FileStamp stamp = stampOf(path);
    // A missing file is not accepted as a match, so an index left from a file that is gone gets
    // emptied below.
    if (index.stamp.exists && index.stamp == stamp)
        return;
    if (stamp.exists && stamp.size > kMaxTranscriptBytes) {
        // Too large to read whole, yet the conversation goes on: its index is built a piece at a time.
        constexpr qint64 kMaxIndexedLineBytes = qint64(64) * 1024 * 1024;
        // Built apart from the caller's index, which is replaced only once the whole file has been
        // gone through.
        TranscriptIndex built;
        const std::optional<qint64> setAsideLines =
            forEachLineStreamed(path, kMaxIndexedLineBytes, [&](QByteArrayView line) { built.addLine(line); });
        // A file that could not be streamed gives an empty index with an empty stamp, which the
        // check at the top does not accept, so the next call tries again.
        index = setAsideLines ? std::move(built) : TranscriptIndex{};
        index.stamp = setAsideLines ? stamp : FileStamp{};
        if (setAsideLines) {
            TranscriptBytes told;
            told.setAside = *setAsideLines;
            setAside.note(sessionId, told);
        }
        return;
    }
    const std::optional<TranscriptBytes> read = stamp.exists ? readTranscript(path) : std::nullopt;
    // No file, or one that could not be read, ends the same way: an empty index without a stamp,
    // not an error.
    index = read ? TranscriptIndex::build(read->bytes) : TranscriptIndex{};
    index.stamp = read ? stamp : FileStamp{};
    if (read)
        setAside.note(sessionId, *read);
}

// Zero written with deleted unset means that the batch held nothing new. The running tail is
// filled in for such a batch too, but not for a deleted conversation; the metadata is there only
// after lines reached the file.
struct AppendOutcome {
    int written = 0;
    bool deleted = false;
    std::optional<QString> runningTail;
    std::optional<LogOption> meta;
};

// Builds the whole batch in memory and appends it in one go. The pin has two layers: an empty
// outer one means no override, so the chain goes on from the file's own tail; a set outer one with
// an empty inner one means that the next message starts a new root.
AppendOutcome appendOnWorker(const QString& path, TranscriptIndex& index, const std::optional<std::optional<QString>>& pin,
                             const QList<MessagePtr>& messages, const QString& sessionId, const QString& deviceId,
                             SetAsideLog& setAside, std::optional<qint64> backendOffsetMs)
{
    AppendOutcome out;
    // A deleted conversation takes no more lines: they would bring it back through the sync.
    if (QFileInfo::exists(SessionPaths::tombstoneFile(path))) {
        out.deleted = true;
        return out;
    }
    try {
        // The index must match the file before the loop, since both the duplicate check and the
        // parents are taken from it. A refresh that throws leaves it emptied, to be rebuilt by the
        // next job.
        refreshIndex(index, path, sessionId, setAside);
    } catch (...) {
        index = TranscriptIndex{};
        throw;
    }
    ChainState& chain = index.chain;
    std::optional<QString> running = pin ? *pin : chain.tail;
    QByteArray buffer;
    QList<Json> lines;
    for (const MessagePtr& m : messages) {
        // Null entries and ids the file already has are passed over, so sending a batch again
        // writes just the lines that are missing.
        if (!m || chain.seen.contains(m->uuid))
            continue;
        // Picks the parent. With tail a, a batch of user message b, a metadata line and assistant
        // message c gives b the parent a, the metadata line none, and c the parent b, as metadata
        // does not move the running tail. A compact boundary has no parent but does become the
        // tail, so the messages after it hang from it. A tool result hangs from the owner of its
        // tool call, not from the line before it.
        const bool metadata = isMetadataLine(*m);
        std::optional<QString> parent;
        if (metadata || isCompactBoundary(*m))
            parent = std::nullopt;
        else if (isToolResult(*m))
            parent = chain.toolUseOwner.value(*static_cast<const UserMessage&>(*m).toolCallId);
        else
            parent = running;
        // A lookup that finds no owner yields an empty string. It is turned into no parent, so the
        // line says null instead of naming an id that does not exist.
        if (isToolResult(*m) && parent && parent->isEmpty())
            parent = std::nullopt;
        Json line = lineFor(*m, parent, metadata || isCompactBoundary(*m));
        // The offset is in milliseconds and the timestamp in microseconds, hence the factor 1000.
        // With an offset of -2500, a message dated 12:00:10 here is marked 12:00:07.5. The
        // message's own timestamp stays as it was, and metadata lines get no such mark.
        if (backendOffsetMs && !metadata)
            line[kBackendTimeKey] =
                MessageTime::fromMicrosSinceEpoch(m->timestamp.microsSinceEpoch() + *backendOffsetMs * 1000).toIsoText().toStdString();
        buffer += toJsonBytes(line);
        buffer += '\n';
        // The index moves ahead of the file here, before anything is written. That is why a failed
        // write below has to throw it away.
        chain.add(*m);
        index.meta.add(line);
        if (!metadata)
            running = m->uuid;
        ++out.written;
    }
    out.runningTail = running;
    // Nothing new, so the file and its stamp are left alone and no metadata row is sent.
    if (out.written == 0)
        return out;
    try {
        appendTranscriptLines(path, std::move(buffer));
    } catch (...) {
        // The file may hold part of the batch; the next append reads it afresh.
        index = TranscriptIndex{};
        throw;
    }
    // Taken after our own write, so that it does not look like a change from outside and make the
    // next append read the whole file again.
    index.stamp = stampOf(path);
    // Passed as not deleted, because the function returned early if a deletion mark was there.
    out.meta = index.meta.toLogOption(sessionId, index.stamp, false, deviceId);
    return out;
}

// The metadata of the file as it stands, through the index so that a later append can extend it.
std::optional<LogOption> metaOnWorker(const QString& path, TranscriptIndex& index, const QString& sessionId, const QString& deviceId,
                                      SetAsideLog& setAside)
{
    try {
        refreshIndex(index, path, sessionId, setAside);
    } catch (...) {
        index = TranscriptIndex{};
        throw;
    }
    // An index without a stamp stands for a file that is absent or could not be read, and no row
    // is made from that.
    if (!index.stamp.exists)
        return std::nullopt;
    return index.meta.toLogOption(sessionId, index.stamp, QFileInfo::exists(SessionPaths::tombstoneFile(path)), deviceId);
}

// The file's bytes as they are (a line that is not UTF-8 is kept, not judged); none when absent.
std::optional<QByteArray> readRaw(const QString& path)
{
    return readTranscriptBytes(path);
}

QDateTime fileMs(const QString& path)
{
    return QDateTime::fromMSecsSinceEpoch(QFileInfo(path).lastModified().toMSecsSinceEpoch(), Qt::UTC);
}

// The union of both copies' lines; when each copy added lines the other lacks, their branches
// are joined into the one chain shown.
TranscriptMerge joinedMerge(const QByteArray& local, const QByteArray& remote, bool remoteIsNewer)
{
    // Here fromLocal and fromRemote count what one copy has and the other lacks. If either is
    // zero, one copy holds the other's lines and there are no two branches to join.
    TranscriptMerge m = mergeTranscripts(local, remote, remoteIsNewer);
    if (m.fromLocal > 0 && m.fromRemote > 0)
        m.text = SessionStore::joinBranches(local, remote, m.text);
    return m;
}

// When nothing was written the row stays empty, but localOnly may still be set, which tells the
// caller that this device has lines the remote copy lacks.
struct MergeOutcome {
    RawMergeResult result;
    std::optional<LogOption> meta;
};

// Folds a copy from the former project into the local one first, then merges the remote text into
// the result. With local lines a, b and remote a, c, both are joined and written. With local a and
// remote a, c, the remote text is written. With local a, b and remote a, nothing is written unless
// a move is under way, and localOnly is set.
MergeOutcome mergeOnWorker(const QString& path, const QString& movedFrom, const QString& sessionId, const QByteArray& remote,
                           const QDateTime& modified, const QString& deviceId, TranscriptIndex& index)
{
    std::optional<QByteArray> local = readRaw(path);
    QDateTime localTime = local ? fileMs(path) : QDateTime();
    const std::optional<QByteArray> moved = movedFrom.isEmpty() ? std::nullopt : readRaw(movedFrom);
    if (moved) {
        const QDateTime movedTime = fileMs(movedFrom);
        if (local)
            local = joinedMerge(*local, *moved, movedTime > localTime).text;
        else
            local = *moved;
        // Without a local copy localTime is invalid, and Qt sorts an invalid time before any valid
        // one, so the moved file's time is taken.
        localTime = std::max(localTime, movedTime);
    }
    MergeOutcome out;
    std::optional<QByteArray> bytes;
    QDateTime stamp = modified;
    // With no copy here the remote bytes are stored as they came, under the remote time.
    if (!local) {
        bytes = remote;
    } else {
        // The remote counts as newer only when its time is strictly later; on a tie the local copy
        // is the newer one.
        TranscriptMerge m = joinedMerge(*local, remote, !localTime.isValid() || localTime < modified);
        out.result.localOnly = m.fromLocal > 0;
        // A move forces a write even if the remote adds nothing, because the lines still have to
        // reach the new path.
        if (m.fromRemote > 0 || moved) {
            if (!out.result.localOnly) {
                // Nothing here is missing from the remote, so its own bytes and time are kept and
                // both copies stay identical. The merged text is used instead when the merge kept
                // something aside.
                bytes = m.keptAside > 0 ? std::move(m.text) : remote;
            } else {
                // Later than the copy it joined, so that the push of it wins on every device.
                bytes = std::move(m.text);
                const QDateTime now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
                // With a remote time of 10:00:00.000 and a slow clock here at 09:59:50, the file
                // is dated 10:00:00.001; with the clock at 10:05 it is dated 10:05. An invalid
                // remote time leaves just the clock.
                stamp = modified.isValid() ? std::max(now, modified.addMSecs(1)) : now;
            }
        }
    }
    // The file already holds everything, so its time, the index and the row are left as they are.
    if (!bytes)
        return out;
    // A deletion moves with the conversation, ahead of its lines, or it would list again from
    // its new project.
    if (moved)
        if (const std::optional<QByteArray> mark = readRaw(SessionPaths::tombstoneFile(movedFrom))) {
            // A mark already in the new project stays, with the time it was made at.
            const QString tombstone = SessionPaths::tombstoneFile(path);
            if (!QFileInfo::exists(tombstone))
                if (const AtomicWriteResult w = writeFileAtomically(tombstone, *mark); !w)
                    throw TranscriptFileError(TranscriptFileError::Step::save, w.error, tombstone);
        }
    // If this throws, the old transcript and its mark are both still in place, as they are removed
    // only further down.
    if (const AtomicWriteResult w = writeFileAtomically(path, *bytes); !w)
        throw TranscriptFileError(TranscriptFileError::Step::save, w.error, path);
    // Setting the time needs an open file, and read-write mode does not truncate it. It has to
    // come before stampOf below, so that the stamp shows the file as it is finally left. If the
    // file cannot be opened here, the lines are still stored, just under the time of the write.
    if (stamp.isValid()) {
        QFile f(path);
        if (openOwnerOnly(f, QIODevice::ReadWrite))
            f.setFileTime(stamp, QFileDevice::FileModificationTime);
    }
    // Only now that its lines are in the new file, and its deletion with them.
    if (moved) {
        QFile::remove(movedFrom);
        QFile::remove(SessionPaths::tombstoneFile(movedFrom));
    }
    // Built from the bytes in hand, which are exactly what was written, so the file need not be
    // read back.
    index = TranscriptIndex::build(*bytes);
    index.stamp = stampOf(path);
    out.meta = index.meta.toLogOption(sessionId, index.stamp, QFileInfo::exists(SessionPaths::tombstoneFile(path)), deviceId);
    out.result.written = true;
    return out;
}

// A job that does nothing. Queued, it marks a point in the queue; awaited directly, it is a task
// with nothing to wait for.
Task<bool> drained()
{
    co_return true;
}

// The co_return after the throw is not reached, but it makes this a coroutine. The error therefore
// comes to whoever awaits the task, not out of the plain function that called this.
template <typename T>
Task<T> failWith(std::exception_ptr error)
{
    std::rethrow_exception(error);
    co_return T{};
}

// Lets a plain function answer with a task without becoming a coroutine itself.
Task<int> readyCount(int n)
{
    co_return n;
}

// Drops the value but not the failure: an exception from the task still reaches the one who awaits
// this.
Task<void> discard(Task<bool> task)
{
    co_await std::move(task);
}

// Gives jobs of every result type the one form the queue runs, a Task<void>. Value or exception
// goes into the shared outcome, where finishQueued picks it up, so a failing job does not throw
// into the queue.
template <typename T>
Task<void> settle(Task<T> job, std::shared_ptr<WorkerOutcome<T>> out)
{
    try {
        out->value.emplace(co_await std::move(job));
    } catch (...) {
        out->error = std::current_exception();
    }
}

// The caller's side of settle: waits for the queued step, then hands out the value or throws the
// job's own exception. An outcome with neither means that the job did not run, which is reported
// as a cancellation.
template <typename T>
Task<T> finishQueued(Task<void> queued, std::shared_ptr<WorkerOutcome<T>> out)
{
    co_await std::move(queued);
    if (out->error)
        std::rethrow_exception(out->error);
    if (!out->value)
        throw CancelledError();
    co_return std::move(*out->value);
}

} // namespace

// The job waits in pendingJobs_ under a ticket, while the queue holds just a small function with
// that number. When its turn comes, runTicket fetches the job, settle stores what it gave, and
// finishQueued passes that to the caller. A bad session id is refused first and so creates no
// queue, and the refusal comes through the task like any other failure.
template <typename T>
Task<T> SessionStore::enqueue(const QString& sessionId, std::function<Task<T>()> job)
{
    if (!SessionPaths::isValidSessionId(sessionId))
        return failWith<T>(std::make_exception_ptr(std::invalid_argument(I18N_NOOP("This conversation's id is not valid"))));
    auto outcome = std::make_shared<WorkerOutcome<T>>();
    const quint64 ticket = ++nextTicket_;
    pendingJobs_.insert(ticket, [job = std::move(job), outcome]() { return settle<T>(job(), outcome); });
    // Bound to the store's scope, so that a step still waiting when the store goes is cancelled.
    SerialQueue* queue = &queueFor(sessionId);
    Task<void> queued = scope_.run([this, queue, ticket] { return queue->run([this, ticket] { return runTicket(ticket); }); });
    return finishQueued<T>(std::move(queued), std::move(outcome));
}

// Taking the job out of the map means that a ticket runs at most once and its captures do not pile
// up there. An empty function means the ticket is no longer there; the step then ends quietly and
// finishQueued reports the cancellation.
Task<void> SessionStore::runTicket(quint64 ticket)
{
    co_await scope_.enter();
    const std::function<Task<void>()> job = pendingJobs_.take(ticket);
    if (!job)
        co_return;
    Task<void> running = job();
    co_await std::move(running);
}

// The id resolver is given a function that reads userId_ through this, so the store must stay at
// its address while the resolver lives. The cache may be null, in which case no rows are written.
// The set-aside log is shared because worker functions hold it too.
SessionStore::SessionStore(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, SecureStore& secureStore,
                           DeviceInfo& deviceInfo)
    : userId_(std::move(userId)), cache_(std::move(metadataCache)),
      installationIds_([this] { return userId_; }, secureStore, deviceInfo), setAside_(std::make_shared<SetAsideLog>())
{
}

SessionStore::~SessionStore() = default;

SerialQueue& SessionStore::queueFor(const QString& sessionId)
{
    // Held by pointer, so the reference given out stays good when the map grows and moves its
    // entries.
    auto& q = queues_[sessionId];
    if (!q)
        q = std::make_shared<SerialQueue>();
    return *q;
}

// Worker functions hold the index by shared pointer, so it lives on for a function still running
// after the store is gone. It has no lock of its own here: the session's queue is what keeps two
// queued jobs from changing it at once.
std::shared_ptr<TranscriptIndex> SessionStore::indexFor(const QString& sessionId)
{
    auto& i = indexes_[sessionId];
    if (!i)
        i = std::make_shared<TranscriptIndex>();
    return i;
}

// Asks the cheapest source first: what is remembered, then the cached row, then a search of the
// project folders, and last the default project. The first three answers are remembered for later
// calls.
Task<QString> SessionStore::projectIdFor(QString sessionId)
{
    co_await scope_.enter();
    if (const QString known = projects_.value(sessionId); !known.isEmpty())
        co_return known;
    if (cache_) {
        const std::optional<LogOption> row = co_await cache_->getById(sessionId);
        if (row && row->projectId && !row->projectId->isEmpty()) {
            projects_.insert(sessionId, *row->projectId);
            co_return *row->projectId;
        }
    }
    // Checked before the id becomes part of a file name in the search below.
    if (!SessionPaths::isValidSessionId(sessionId))
        throw std::invalid_argument(I18N_NOOP("This conversation's id is not valid"));
    const QString projects = SessionPaths::projectsDir(userId_);
    auto scan = [projects, sessionId]() -> QString {
        const QDir dir(projects);
        if (!dir.exists())
            return {};
        const QString name = sessionId + QStringLiteral(".jsonl");
        // Symbolic links are skipped, and the first folder that holds the transcript wins, in no
        // set order.
        for (const QFileInfo& entry : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted))
            if (QFileInfo(entry.filePath() + QStringLiteral("/sessions/") + name).isFile())
                return entry.fileName();
        return {};
    };
    const QString found = co_await onWorker(std::move(scan));
    // The default is returned but not remembered, so a transcript that turns up in another project
    // later is still found.
    if (found.isEmpty() || !SessionPaths::isValidProjectId(found))
        co_return QString::fromLatin1(SessionPaths::defaultProjectId);
    projects_.insert(sessionId, found);
    co_return found;
}

Task<QString> SessionStore::transcriptPath(QString sessionId)
{
    co_await scope_.enter();
    if (!SessionPaths::isValidSessionId(sessionId))
        throw std::invalid_argument(I18N_NOOP("This conversation's id is not valid"));
    const QString project = co_await projectIdFor(sessionId);
    // Run on the worker because asking for the path also creates the folder.
    auto make = [user = userId_, project, sessionId] { return SessionPaths::sessionFile(user, project, sessionId); };
    co_return co_await onWorker(std::move(make));
}

Task<int> SessionStore::appendEntries(QString sessionId, QList<MessagePtr> messages)
{
    // Not a coroutine: the job's captures must not live in a coroutine frame (see enqueue).
    if (messages.isEmpty())
        return readyCount(0);
    return enqueue<int>(sessionId, [this, sessionId, messages] { return appendJob(sessionId, messages); });
}


// Wraps appendLines in a diagnostic record. A cancellation passes straight through without being
// recorded as an error; any other failure is recorded, then thrown on to the caller.
Task<int> SessionStore::appendJob(QString sessionId, QList<MessagePtr> messages)
{
    co_await scope_.enter();
    Json ids = Json::array();
    // A null message keeps its place as an empty string. For a batch of 200 the record lists 128
    // ids, sets the truncated flag and still gives 200 as the attempted count.
    for (qsizetype i = 0; i < messages.size() && i < maxLoggedIds; ++i)
        ids.push_back(messages[i] ? messages[i]->uuid.toStdString() : std::string());
    const DiagnosticOperation op = Diagnostics::startOperation(
        QStringLiteral("session.transcript_write"),
        Json{{"user_id", userId_.toStdString()},
             {"session_id", sessionId.toStdString()},
             {"mutation", "append"},
             {"attempted_count", messages.size()},
             {"message_ids", std::move(ids)},
             {"message_ids_scope", "attempted_batch"},
             {"message_ids_truncated", messages.size() > maxLoggedIds}});
    std::exception_ptr failure;
    AppendCount count;
    try {
        count = co_await appendLines(sessionId, messages);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Read after the append, because resolving the path is what may have filled it in. It stays
    // empty when the default project was used as a fallback.
    const std::string project = projects_.value(sessionId).toStdString();
    if (failure) {
        op.finish(QStringLiteral("error"), Json{{"status", "error"}, {"project_id", project}, {"partial_write_possible", true}},
                  failure);
        std::rethrow_exception(failure);
    }
    // Nothing written to a deleted conversation is a refusal, not a repeat of lines already there.
    const char* status = count.written > 0 ? "ok" : count.deleted ? "deleted_no_write" : "deduplicated_no_write";
    op.finish(QStringLiteral("success"), Json{{"status", status}, {"written_count", count.written}, {"project_id", project}});
    co_return count.written;
}

Task<SessionStore::AppendCount> SessionStore::appendLines(QString sessionId, QList<MessagePtr> messages)
{
    co_await scope_.enter();
    const QString path = co_await transcriptPath(sessionId);
    const QString device = co_await deviceIdForRow();
    // Looked up with contains first, since value() alone gives the same answer for no override and
    // for an override to no parent. If the file ends at d and the tail is pinned to b, the next
    // message gets parent b and so starts a branch.
    std::optional<std::optional<QString>> pin;
    if (activeTails_.contains(sessionId))
        pin = activeTails_.value(sessionId);
    // The offset known at the write, not at a later send: a clock corrected since does not
    // move the line.
    const std::optional<qint64> offset = backendOffset_ ? backendOffset_() : std::nullopt;
    // Carries copies and shared pointers and no reference to the store, so the worker does not
    // touch the store's maps.
    auto work = [path, index = indexFor(sessionId), pin, messages, sessionId, device, log = setAside_, offset] {
        return appendOnWorker(path, *index, pin, messages, sessionId, device, *log, offset);
    };
    AppendOutcome out = co_await onWorker(std::move(work));
    tellSetAside();
    if (out.written == 0)
        co_return AppendCount{0, out.deleted};
    co_await upsertQuietly(std::move(out.meta));
    // Checked again instead of relying on the pin from before the write, so that an override
    // cleared in the meantime is not brought back. One still set moves on to the last message
    // written.
    if (activeTails_.contains(sessionId))
        activeTails_.insert(sessionId, out.runningTail);
    co_return AppendCount{out.written, false};
}

// A failure to store the row must not make a finished transcript write look failed, so ordinary
// exceptions end here and only cancellation goes on. A row without a device id is not stored.
Task<void> SessionStore::upsertQuietly(std::optional<LogOption> meta)
{
    co_await scope_.enter();
    if (!cache_ || !meta || meta->deviceId.isEmpty())
        co_return;
    try {
        co_await cache_->upsert(*meta);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // The row is a cache: the next write or the sync's reconcile repairs it.
    }
}

Task<void> SessionStore::patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message)
{
    // A null message is answered at once and does not enter the queue.
    if (!message)
        return discard(drained());
    return discard(enqueue<bool>(sessionId, [this, sessionId, message] { return patchJob(sessionId, message); }));
}


// Finds the message's line by its uuid and writes the whole file again with that line replaced.
// The result is false, with no diagnostic record, when the file or the line is not there.
Task<bool> SessionStore::patchJob(QString sessionId, std::shared_ptr<const AssistantMessage> message)
{
    co_await scope_.enter();
    const Json base{{"user_id", userId_.toStdString()},
                    {"session_id", sessionId.toStdString()},
                    {"message_uuid", message->uuid.toStdString()}};
    std::exception_ptr failure;
    bool patched = false;
    std::optional<LogOption> meta;
    try {
        const QString path = co_await transcriptPath(sessionId);
        const QString device = co_await deviceIdForRow();
        auto work = [path, index = indexFor(sessionId), message, sessionId, device, log = setAside_]() -> std::optional<LogOption> {
            // The bytes as they are: a damaged line keeps its place, and a file gone since the
            // look has nothing to patch.
            const std::optional<QByteArray> bytes = readRaw(path);
            if (!bytes)
                return std::nullopt;
            // The text "a\nb\n" splits into a, b and an empty piece. That piece is dropped,
            // because the newline added after the join puts the ending back; if kept, each patch
            // would add a blank line.
            QList<QByteArray> lines = bytes->split('\n');
            if (!lines.isEmpty() && lines.last().isEmpty())
                lines.removeLast();
            const std::string uuid = message->uuid.toStdString();
            for (QByteArray& raw : lines) {
                const std::optional<Json> obj = parseObject(QByteArrayView(raw).trimmed());
                if (!obj)
                    continue;
                const auto id = obj->find("uuid");
                if (id == obj->end() || !id->is_string() || id->get_ref<const std::string&>() != uuid)
                    continue;
                // The parent comes from the stored line, not from the message, so the patched line
                // keeps its place in the chain.
                std::optional<QString> parent;
                if (const auto p = obj->find("parent_uuid"); p != obj->end() && p->is_string())
                    parent = QString::fromStdString(p->get<std::string>());
                // raw refers into the list, so the join below already includes the new text. The
                // function returns after the first match; later lines are not looked at.
                raw = toJsonBytes(lineFor(*message, parent, true));
                QByteArray whole = lines.join('\n');
                whole += '\n';
                // Atomic: a crash leaves the old transcript or the new one, never a torn one.
                if (const AtomicWriteResult w = writeFileAtomically(path, whole); !w)
                    throw TranscriptFileError(TranscriptFileError::Step::save, w.error, path);
                *index = TranscriptIndex{};
                // The emptied index makes this read the file just written. If no metadata comes
                // back, an empty row is returned all the same, because the caller takes the
                // presence of a value as the sign that the line was patched.
                return metaOnWorker(path, *index, sessionId, device, *log).value_or(LogOption{});
            }
            return std::nullopt;
        };
        meta = co_await onWorker(std::move(work));
        tellSetAside();
        patched = meta.has_value();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    Json fields = base;
    // Added only now, since resolving the path above is what may have found the project.
    fields["project_id"] = projects_.value(sessionId).toStdString();
    if (failure) {
        fields["status"] = "error";
        fields["partial_write_possible"] = true;
        Diagnostics::record(QStringLiteral("session.transcript_patch.end"), fields, failure, text(failure));
        std::rethrow_exception(failure);
    }
    if (!patched)
        co_return false;
    fields["status"] = "ok";
    fields["written_count"] = 1;
    Diagnostics::record(QStringLiteral("session.transcript_patch.end"), fields);
    if (cache_)
        co_await upsertQuietly(meta);
    co_return true;
}

// Does not go through the queue: the id was made a moment ago, so no other job can be waiting on
// it. An empty project id counts as none given.
Task<QString> SessionStore::createSession(std::optional<QString> projectId)
{
    co_await scope_.enter();
    const QString id = newUuidV4();
    // The ids are random and say nothing about order, so a running number is kept beside each.
    creationOrder_.insert(id, ++creations_);
    const bool given = projectId && !projectId->isEmpty();
    const QString project = given ? *projectId : QString::fromLatin1(SessionPaths::defaultProjectId);
    if (!SessionPaths::isValidProjectId(project))
        throw std::invalid_argument(I18N_NOOP("This project's id is not valid"));
    // Remembered before the file exists, so that projectIdFor answers from memory and does not
    // search the disk in vain.
    projects_.insert(id, project);
    const QString device = co_await deviceIdForRow();
    auto work = [user = userId_, project, id, given, device, index = indexFor(id), log = setAside_]() -> std::optional<LogOption> {
        const QString path = SessionPaths::sessionFile(user, project, id);
        QFile f(path);
        if (!openOwnerOnly(f, QIODevice::ReadWrite))
            throw TranscriptFileError(TranscriptFileError::Step::save, f.errorString(), path);
        // The project line is written only for a project the caller named, and only into an empty
        // file. Without one the new transcript starts with no lines at all.
        if (given && f.size() == 0) {
            SystemMessage line(SystemSubtype::projectId);
            line.payload = Json{{"project_id", project.toStdString()}};
            const QByteArray bytes = toJsonBytes(lineFor(line, std::nullopt, true)) + '\n';
            if (f.write(bytes) != bytes.size() || !f.flush())
                throw TranscriptFileError(TranscriptFileError::Step::save, f.errorString(), path);
        }
        // Closed first, so that the stamp and the index are taken from the finished file.
        f.close();
        return metaOnWorker(path, *index, id, device, *log);
    };
    const std::optional<LogOption> meta = co_await onWorker(std::move(work));
    co_await upsertQuietly(meta);
    co_return id;
}

Task<void> SessionStore::setModelId(QString sessionId, QString modelId)
{
    co_await scope_.enter();
    // Choosing the model already in use adds no line, so repeated choices do not make the
    // transcript grow.
    const std::optional<LogOption> meta = co_await getMetadata(sessionId);
    if (meta && meta->modelId == modelId)
        co_return;
    auto line = std::make_shared<SystemMessage>(SystemSubtype::modelId);
    line->isMeta = true;
    line->payload = Json{{"model_id", modelId.toStdString()}};
    QList<MessagePtr> lines;
    lines.push_back(std::move(line));
    co_await appendEntries(sessionId, std::move(lines));
}

Task<void> SessionStore::writeRawJsonl(QString sessionId, QString projectId, QString text, QDateTime modified)
{
    return discard(enqueue<bool>(
        sessionId, [this, sessionId, projectId, text, modified] { return rawWriteJob(sessionId, projectId, text, modified); }));
}


// Replaces the transcript with the given text without merging; lines found only in the old file
// are lost. Use mergeRawJsonl where both copies count.
Task<bool> SessionStore::rawWriteJob(QString sessionId, QString projectId, QString text, QDateTime modified)
{
    co_await scope_.enter();
    // Not a conditional expression: g++ 12 mishandles a co_await inside one.
    QString project = projectId;
    if (project.isEmpty())
        project = co_await projectIdFor(sessionId);
    if (!SessionPaths::isValidProjectId(project))
        throw std::invalid_argument(I18N_NOOP("This project's id is not valid"));
    projects_.insert(sessionId, project);
    const QString device = co_await deviceIdForRow();
    auto work = [user = userId_, project, sessionId, bytes = text.toUtf8(), modified, device, index = indexFor(sessionId)] {
        const QString path = SessionPaths::sessionFile(user, project, sessionId);
        if (const AtomicWriteResult w = writeFileAtomically(path, bytes); !w)
            throw TranscriptFileError(TranscriptFileError::Step::save, w.error, path);
        // The time is set before stampOf below, as the stamp must describe the file as it is left.
        // An invalid time leaves the time of the write.
        if (modified.isValid()) {
            QFile f(path);
            if (openOwnerOnly(f, QIODevice::ReadWrite))
                f.setFileTime(modified, QFileDevice::FileModificationTime);
        }
        *index = TranscriptIndex::build(bytes);
        index->stamp = stampOf(path);
        return index->meta.toLogOption(sessionId, index->stamp, QFileInfo::exists(SessionPaths::tombstoneFile(path)), device);
    };
    std::optional<LogOption> meta = co_await onWorker(std::move(work));
    // The pinned message may not be in the new text, so the next append goes on from the file's
    // own tail.
    activeTails_.remove(sessionId);
    co_await upsertQuietly(std::move(meta));
    co_return true;
}

Task<RawMergeResult> SessionStore::mergeRawJsonl(QString sessionId, QString projectId, QString fromProjectId, QString text, QDateTime modified)
{
    // Not a coroutine: the job's captures must not live in a coroutine frame (see enqueue).
    return enqueue<RawMergeResult>(sessionId, [this, sessionId, projectId, fromProjectId, text, modified] {
        return rawMergeJob(sessionId, projectId, fromProjectId, text, modified);
    });
}

Task<RawMergeResult> SessionStore::rawMergeJob(QString sessionId, QString projectId, QString fromProjectId, QString text, QDateTime modified)
{
    co_await scope_.enter();
    QString project = projectId;
    if (project.isEmpty())
        project = co_await projectIdFor(sessionId);
    // An empty former project means that there is no move and passes; one that is given is checked
    // like the target, since it becomes a folder name too.
    if (!SessionPaths::isValidProjectId(project) || (!fromProjectId.isEmpty() && !SessionPaths::isValidProjectId(fromProjectId)))
        throw std::invalid_argument(I18N_NOOP("This project's id is not valid"));
    const QString device = co_await deviceIdForRow();
    auto work = [user = userId_, project, fromProjectId, sessionId, remote = text.toUtf8(), modified, device, index = indexFor(sessionId)] {
        // The same project on both sides counts as no move. Otherwise the moved file would be the
        // very file just written, and the clean-up at the end of the merge would remove it.
        const QString movedFrom = fromProjectId.isEmpty() || fromProjectId == project ? QString()
                                                                                      : SessionPaths::sessionFile(user, fromProjectId, sessionId);
        return mergeOnWorker(SessionPaths::sessionFile(user, project, sessionId), movedFrom, sessionId, remote, modified, device, *index);
    };
    MergeOutcome out = co_await onWorker(std::move(work));
    // Set only after the worker succeeded, so a failed merge leaves the remembered project as it
    // was.
    projects_.insert(sessionId, project);
    // If the merge changed nothing, the pinned tail still names a line in the file and the row is
    // still right, so both stay.
    if (out.result.written) {
        activeTails_.remove(sessionId);
        co_await upsertQuietly(std::move(out.meta));
    }
    co_return out.result;
}

// Waits for the writes queued before it: its job does nothing, so once it has run, those ahead of
// it in the session's queue are done.
Task<void> SessionStore::drainWrites(QString sessionId)
{
    return discard(enqueue<bool>(sessionId, [] { return drained(); }));
}


Task<void> SessionStore::deleteSession(QString sessionId)
{
    // Queued, so that no earlier write lands after the tombstone.
    return discard(enqueue<bool>(sessionId, [this, sessionId] { return tombstoneJob(sessionId, true); }));
}

Task<void> SessionStore::restoreSession(QString sessionId)
{
    return discard(enqueue<bool>(sessionId, [this, sessionId] { return tombstoneJob(sessionId, false); }));
}

// Deleting only places a mark beside the transcript and restoring removes it; the lines themselves
// stay in the file either way.
Task<bool> SessionStore::tombstoneJob(QString sessionId, bool deleted)
{
    co_await scope_.enter();
    const QString project = co_await projectIdFor(sessionId);
    const QString device = co_await deviceIdForRow();
    // Dated in the backend's time as known now, as its lines are: the other device weighs its
    // turns against this, and a clock corrected later must not move it.
    const std::optional<qint64> offset = backendOffset_ ? backendOffset_() : std::nullopt;
    auto work = [user = userId_, project, sessionId, device, deleted, index = indexFor(sessionId),
                 log = setAside_, offset]() -> std::optional<LogOption> {
        const QString path = SessionPaths::sessionFile(user, project, sessionId);
        const QString tombstone = SessionPaths::tombstoneFile(path);
        if (deleted) {
            // Deleting twice keeps the first mark, and with it the time of the first deletion.
            if (!QFileInfo::exists(tombstone))
                if (const AtomicWriteResult w = writeFileAtomically(tombstone, SessionPaths::tombstoneText(QDateTime::currentDateTimeUtc(), offset)); !w)
                    throw TranscriptFileError(TranscriptFileError::Step::save, w.error, tombstone);
            // The statistics file goes at once, and a later restore does not bring it back.
            QFile::remove(SessionPaths::statsFile(user, project, sessionId));
        } else if (QFileInfo::exists(tombstone) && !QFile::remove(tombstone)) {
            throw TranscriptFileError(TranscriptFileError::Step::save, TranscriptFileError::OwnReason{I18N_NOOP("its deletion mark cannot be removed")}, tombstone);
        }
        // The mark has already been changed by now, so trouble with reading the metadata must not
        // make the call fail. The row is simply not updated this time.
        try {
            return metaOnWorker(path, *index, sessionId, device, *log);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const std::optional<LogOption> meta = co_await onWorker(std::move(work));
    co_await upsertQuietly(std::move(meta));
    co_return true;
}

void SessionStore::setSetAsideNotice(std::function<void(const QStringList&)> notice)
{
    setAsideNotice_ = std::move(notice);
}

// Called once the worker function has returned, so the notice is given from the store's own
// coroutine and not from the worker.
void SessionStore::tellSetAside()
{
    const QStringList found = setAside_->takeNew();
    if (!found.isEmpty() && setAsideNotice_)
        setAsideNotice_(found);
}

// An empty uuid is an override as well: the next message then starts a new root. To go back to the
// file's own tail, use clearActiveTail.
void SessionStore::setActiveTail(const QString& sessionId, std::optional<QString> uuid)
{
    activeTails_.insert(sessionId, std::move(uuid));
}

// Gives the same empty answer for no override and for one set to no parent; hasActiveTailOverride
// tells the two apart.
std::optional<QString> SessionStore::activeTailFor(const QString& sessionId) const
{
    return activeTails_.value(sessionId);
}

bool SessionStore::hasActiveTailOverride(const QString& sessionId) const
{
    return activeTails_.contains(sessionId);
}

void SessionStore::clearActiveTail(const QString& sessionId)
{
    activeTails_.remove(sessionId);
}

Task<QString> SessionStore::deviceId()
{
    co_await scope_.enter();
    if (deviceId_)
        co_return *deviceId_;
    // Callers that arrive while the id is being resolved join the same task and do not start a
    // second one.
    if (!deviceIdPending_)
        deviceIdPending_ = shareTask(resolveDeviceId());
    // A copy of its own, because another caller may reset the member while this one waits.
    const SharedFuture<QString> pending = *deviceIdPending_;
    std::exception_ptr failure;
    try {
        QString id = co_await pending;
        deviceId_ = id;
        co_return id;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed resolve is tried again by the next caller.
    deviceIdPending_.reset();
    std::rethrow_exception(failure);
}

// An empty id means that the row is to be skipped, which upsertQuietly does. Without a cache there
// is no row to write, so the id is not resolved at all.
Task<QString> SessionStore::deviceIdForRow()
{
    co_await scope_.enter();
    if (!cache_)
        co_return QString();
    // Without the device id the metadata row waits for the next refresh; the write goes on.
    try {
        co_return co_await deviceId();
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
    }
    co_return QString();
}

Task<QString> SessionStore::resolveDeviceId()
{
    co_await scope_.enter();
    const QString installation = co_await installationIds_.resolve();
    co_return deriveDeviceId(userId_, installation);
}

} // namespace tallisk
