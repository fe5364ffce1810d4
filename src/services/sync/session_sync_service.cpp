#include "services/sync/session_sync_service.h"

#include "platform/backend/backend_error.h"
#include "services/diagnostics/diagnostics.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/time.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QTimer>

#include <utility>

namespace tallisk {

namespace {

const QString kPullSeq = QStringLiteral("dodedov.pull_seq");
const QString kGlobalCursor = QStringLiteral("dodedov.global_cursor");

QString sessionKey(const QString& id) { return QStringLiteral("dodedov.session.") + id; }
// The byte size at which the backend refused the conversation as too large.
QString tooLargeKey(const QString& id) { return QStringLiteral("dodedov.too_large.") + id; }
// Set while the backend refuses the conversation for good: its outbox entry is gone, but the
// backend does not hold the transcript whole, so nothing here may age it out.
QString refusedKey(const QString& id) { return QStringLiteral("dodedov.refused.") + id; }

bool isTooLarge(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BackendError& e) {
        return e.status == 413;
    } catch (...) {
        return false;
    }
}

class TranscriptTooLargeError : public Error {
public:
    TranscriptTooLargeError()
        : Error(ErrorKind::network, I(QStringLiteral("The conversation is too large to upload; it stays on this device")),
                QStringLiteral("too_large"))
    {
    }
};

std::optional<QDateTime> fileTime(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    return wholeMsUtc(info.lastModified().toUTC());
}

// The transcript's own time: its last write, or the deletion mark when that came later.
QDateTime transcriptTime(const QString& path)
{
    QDateTime t = fileTime(path).value_or(QDateTime());
    if (const auto mark = fileTime(SessionPaths::tombstoneFile(path)); mark && (!t.isValid() || *mark > t))
        t = *mark;
    return t;
}

QString conversationName(const LogOption& meta)
{
    return meta.title.isEmpty() ? I(QStringLiteral("Untitled Conversation")) : QStringLiteral("“%1”").arg(meta.title);
}

// When the transcript last changed, in the backend's time: as its last line was dated when it was
// written (a clock set since moves nothing), else its file's time by the offset known now.
QDateTime changedInBackendTime(const LogOption& meta, const QString& path, qint64 offsetMs)
{
    const QDateTime file = transcriptTime(path);
    if (meta.backendModified && !meta.deleted)
        return wholeMsUtc(meta.backendModified->toUTC());
    return file.isValid() ? file.addMSecs(offsetMs) : file;
}

// The local transcript is deleted, and a row dated `rowTime` (the backend's time) came after its
// deletion: as the mark was dated in the backend's time when it was made (a clock set since moves
// nothing), else its file's time by the offset known now.
bool deletedBefore(const QString& path, const QDateTime& rowTime, qint64 offsetMs)
{
    const QString tombstone = SessionPaths::tombstoneFile(path);
    const auto mark = fileTime(tombstone);
    if (!mark)
        return false;
    if (const std::optional<QDateTime> dated = SessionPaths::tombstoneBackendTime(tombstone))
        return rowTime > *dated;
    return rowTime > mark->addMSecs(offsetMs);
}

} // namespace

SessionSyncService::SessionSyncService(std::shared_ptr<LocalDatabase> db, LocalOnlyTest isProjectLocalOnly,
                                       std::shared_ptr<SessionRemoteDataSource> remote, std::shared_ptr<SessionStore> store, QString userId,
                                       int flushDelayMs, QObject* parent)
    : QObject(parent), db_(std::move(db)), isProjectLocalOnly_(std::move(isProjectLocalOnly)), remote_(std::move(remote)),
      store_(std::move(store)), userId_(std::move(userId)), clock_(&Clock::system()), flushDelayMs_(flushDelayMs)
{
}

SessionSyncService::~SessionSyncService() = default;

Task<void> SessionSyncService::restoreDirtyOnce()
{
    if (restored_)
        co_return;
    restored_ = true;
    try {
        const QSet<QString> kinds{QString::fromLatin1(kOutboxKind)};
        const auto ops = co_await db_->pendingOps().readPendingForKinds(userId_, kinds);
        for (const PendingOp& op : ops)
            if (!dirty_.contains(op.rowId))
                dirty_ << op.rowId;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
    }
}

Task<qint64> SessionSyncService::enqueuePushOp(QString sessionId)
{
    PendingOpInput op{userId_, QString::fromLatin1(kOutboxKind), sessionId, QStringLiteral("{}"), QDateTime::currentDateTimeUtc()};
    co_return co_await db_->pendingOps().enqueue(std::move(op), true);
}

Task<void> SessionSyncService::settleFailedPush(QString sessionId, qint64 opId, std::exception_ptr failure, const char* stage, bool countAttempt)
{
    const std::optional<LogOption> meta = co_await store_->getMetadata(sessionId);
    const QString name = !meta ? QString() : meta->title.isEmpty() ? I(QStringLiteral("Untitled Conversation")) : meta->title;
    FailedSend send{opId, userId_, QString::fromLatin1(kOutboxKind), sessionId, name, stage, countAttempt, true};
    // A transcript too large has its notice of its own.
    PushRefusalNotice tell;
    if (!isTooLarge(failure))
        tell = [this](const PushRefusal& refusal) { Q_EMIT pushRejected(refusal); };
    const std::optional<PushRefusal> refusal = co_await settleFailedSend(db_->pendingOps(), failure, std::move(send), std::move(tell));
    if (!refusal || !refusal->leftOutbox())
        co_return;
    co_await db_->keyValues().writeKv(userId_, refusedKey(sessionId), QStringLiteral("1"));
    if (refusedInSync_ && meta && !refusedInSync_->contains(conversationName(*meta)))
        *refusedInSync_ << conversationName(*meta);
}

Task<void> SessionSyncService::markDirty(QString sessionId)
{
    co_await scope_.enter();
    co_await restoreDirtyOnce();
    if (!dirty_.contains(sessionId))
        dirty_ << sessionId;
    co_await enqueuePushOp(sessionId);
    if (timer_)
        co_return;
    // Armed by the first mark only: later marks never push the flush further out.
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        timer_->deleteLater();
        timer_ = nullptr;
        scope_.spawn([this] { return flushAll(); }, "transcript flush");
    });
    timer_->start(flushDelayMs_);
}

Task<int> SessionSyncService::flushNow()
{
    co_await scope_.enter();
    co_await restoreDirtyOnce();
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
    co_return co_await flushAll();
}

Task<int> SessionSyncService::flushAll()
{
    if (dirty_.isEmpty())
        co_return 0;
    // Taken whole before the first wait: marks made meanwhile go to the next flush.
    const QStringList ids = std::exchange(dirty_, {});
    int count = 0;
    for (const QString& id : ids) {
        if (!co_await push(id))
            continue;
        co_await db_->pendingOps().deletePendingByKindRow(userId_, QString::fromLatin1(kOutboxKind), id);
        ++count;
    }
    if (count > 0)
        co_await stampLastSyncAt();
    co_return count;
}

Task<bool> SessionSyncService::push(QString sessionId)
{
    std::exception_ptr failure;
    try {
        co_await pushCore(sessionId);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return true;
    if (isTooLarge(failure))
        co_await noteTooLarge(sessionId);
    Diagnostics::record(QStringLiteral("sync.session_failure"),
                        Json{{"stage", "push"}, {"user_id", userId_.toStdString()}, {"session_id", sessionId.toStdString()}}, failure);
    const qint64 opId = co_await enqueuePushOp(sessionId);
    co_await settleFailedPush(sessionId, opId, failure, "push", false);
    co_return false;
}

Task<void> SessionSyncService::noteTooLarge(QString sessionId)
{
    const std::optional<LogOption> meta = co_await store_->getMetadata(sessionId);
    const qint64 size = meta ? meta->byteSize : 0;
    const QString key = tooLargeKey(sessionId);
    const std::optional<QString> known = co_await db_->keyValues().readKv(userId_, key);
    if (known == QString::number(size))
        co_return;
    co_await db_->keyValues().writeKv(userId_, key, QString::number(size));
    Diagnostics::record(QStringLiteral("sync.session_too_large"),
                        Json{{"user_id", userId_.toStdString()}, {"session_id", sessionId.toStdString()}, {"byte_size", size}});
    // Told once: a conversation that grew is no news.
    if (!known)
        Q_EMIT transcriptTooLarge(sessionId, size, meta ? meta->title : QString());
}

Task<void> SessionSyncService::pushCore(QString sessionId)
{
    // Each push is written only over the row it read; one that meets a newer row joins it and
    // tries again, so no device's lines are ever written over.
    for (int attempt = 0; attempt < kMaxPushAttempts; ++attempt) {
        if (!co_await pushOnce(sessionId))
            continue;
        if (const std::optional<QString> refused = co_await db_->keyValues().readKv(userId_, refusedKey(sessionId)); refused && !refused->isEmpty())
            co_await db_->keyValues().writeKv(userId_, refusedKey(sessionId), QString());
        co_return;
    }
    throw Error(ErrorKind::network, QStringLiteral("The conversation kept changing on the server while it was sent"),
                QStringLiteral("push_conflict"));
}

Task<bool> SessionSyncService::pushOnce(QString sessionId)
{
    std::optional<LogOption> meta = co_await store_->getMetadata(sessionId);
    if (!meta)
        co_return true;
    if (meta->projectId && isProjectLocalOnly_ && isProjectLocalOnly_(*meta->projectId))
        co_return true;
    // Refused as too large at this size: sending the same bytes again cannot go through.
    if (co_await db_->keyValues().readKv(userId_, tooLargeKey(sessionId)) == QString::number(meta->byteSize))
        throw TranscriptTooLargeError();
    QString project = co_await store_->projectIdFor(sessionId);
    // The transcript's own time, not the time of the push: a device that comes back online
    // late must not pass its older copy off as the newest one.
    const std::optional<RemoteSessionVersion> remote = co_await remote_->remoteVersion(sessionId, userId_);
    // Read after the reply: a device that has sent nothing yet learns its clock from it.
    const qint64 offset = co_await backendOffsetMs();
    QDateTime mtime = changedInBackendTime(*meta, SessionPaths::sessionFile(userId_, project, sessionId), offset);
    if (!mtime.isValid())
        mtime = wholeMsUtc(clock_->nowUtc()).addMSecs(offset);
    std::optional<qint64> over;
    if (remote) {
        over = remote->seq;
        const std::optional<QDateTime> seen = co_await readSessionCursor(sessionId);
        if (seen && *seen == remote->mtime) {
            // This device already holds that copy: its own copy only adds to it.
            if (remote->mtime >= mtime)
                mtime = remote->mtime.addMSecs(1);
        } else {
            // Another device wrote the row since this one last saw it: its lines join the local
            // transcript first, so that the upload never overwrites them.
            const std::optional<RemoteSessionRow> row = co_await remote_->fetchRow(sessionId, userId_);
            if (!row)
                co_return false;
            if (row->bodyUnreadable)
                throw Error(ErrorKind::parse, QStringLiteral("The server's copy of the conversation cannot be read"),
                            QStringLiteral("unreadable_remote"));
            over = row->userSeq.value_or(remote->seq);
            // Deleted here, but the other device wrote after the deletion: its turns bring the
            // conversation back.
            if (!row->deleted && meta->deleted && deletedBefore(SessionPaths::sessionFile(userId_, project, sessionId), row->mtime, offset)) {
                co_await store_->restoreSession(sessionId);
                meta = co_await store_->getMetadata(sessionId);
                if (!meta)
                    co_return true;
            }
            if (row->deleted) {
                // A deletion made after every line here stands; the pull applies it.
                if (row->mtime > mtime)
                    co_return true;
            } else {
                const QString target = row->projectId.value_or(QString::fromLatin1(SessionPaths::defaultProjectId));
                const QString from = project != target ? project : QString();
                const RawMergeResult merged = co_await store_->mergeRawJsonl(sessionId, target, from, row->body, row->mtime.addMSecs(-offset));
                co_await bumpSessionCursor(sessionId, row->mtime);
                // A deletion goes out whatever the join found.
                if (!merged.localOnly && !meta->deleted)
                    co_return true;
                meta = co_await store_->getMetadata(sessionId);
                if (!meta)
                    co_return true;
                project = target;
                mtime = changedInBackendTime(*meta, SessionPaths::sessionFile(userId_, project, sessionId), offset);
            }
            // Later than the row it joined, whatever this device's clock says.
            if (!mtime.isValid() || mtime <= row->mtime)
                mtime = row->mtime.addMSecs(1);
        }
    }
    const QString text = co_await store_->readRawJsonl(sessionId);
    const QString device = co_await store_->deviceId();
    RemoteSessionRow row;
    row.sessionId = sessionId;
    row.deviceId = device;
    if (!meta->title.isEmpty())
        row.title = meta->title;
    row.body = text;
    row.lineCount = meta->lineCount;
    row.byteSize = meta->byteSize;
    row.forkedFrom = meta->forkedFrom;
    row.mtime = mtime;
    row.deleted = meta->deleted;
    row.projectId = meta->projectId;
    if (!co_await remote_->pushOver(row, userId_, over))
        co_return false;
    co_await bumpSessionCursor(sessionId, mtime);
    co_return true;
}

Task<TranscriptAcknowledgements> SessionSyncService::acknowledgements(QStringList sessionIds)
{
    co_await scope_.enter();
    co_await restoreDirtyOnce();
    TranscriptAcknowledgements out;
    QSet<QString> keys;
    for (const QString& id : sessionIds)
        keys << sessionKey(id) << refusedKey(id);
    const QMap<QString, QString> stored = co_await db_->keyValues().readKvKeys(userId_, keys);
    for (const QString& id : sessionIds) {
        if (const auto at = parseIsoUtc(stored.value(sessionKey(id))))
            out.acknowledgedAt.insert(id, *at);
        // Refused for good: the backend holds an older copy at most.
        if (!stored.value(refusedKey(id)).isEmpty())
            out.pending.insert(id);
    }
    const QSet<QString> kinds{QString::fromLatin1(kOutboxKind)};
    const auto ops = co_await db_->pendingOps().readPendingForKinds(userId_, kinds);
    for (const PendingOp& op : ops)
        out.pending.insert(op.rowId);
    for (const QString& id : std::as_const(dirty_))
        out.pending.insert(id);
    // A local-only project's turns never go out: the backend's copy is not the whole transcript.
    for (const QString& id : sessionIds) {
        if (out.pending.contains(id))
            continue;
        const QString project = co_await store_->projectIdFor(id);
        if (isProjectLocalOnly_ && isProjectLocalOnly_(project.isEmpty() ? QString::fromLatin1(SessionPaths::defaultProjectId) : project))
            out.pending.insert(id);
    }
    out.backendNow = clock_->nowUtc().addMSecs(co_await backendOffsetMs());
    co_return out;
}

Task<qint64> SessionSyncService::backendOffsetMs()
{
    co_return co_await backendClockOffsetMs(*db_, userId_, remote_->client(), *clock_);
}

Task<std::optional<QDateTime>> SessionSyncService::readSessionCursor(QString sessionId)
{
    const std::optional<QString> stored = co_await db_->keyValues().readKv(userId_, sessionKey(sessionId));
    co_return stored ? parseIsoUtc(*stored) : std::nullopt;
}

Task<void> SessionSyncService::bumpSessionCursor(QString sessionId, QDateTime time)
{
    const QString key = sessionKey(sessionId);
    const std::optional<QString> stored = co_await db_->keyValues().readKv(userId_, key);
    if (stored)
        if (const auto at = parseIsoUtc(*stored); at && time <= *at)
            co_return;
    co_await db_->keyValues().writeKv(userId_, key, isoUtc(time));
}

Task<void> SessionSyncService::stampLastSyncAt()
{
    // On a worker: the save syncs to disk, which can hold the loop for hundreds of milliseconds.
    auto work = [path = SessionPaths::lastSyncAtFile(userId_), user = userId_.toStdString(), at = isoUtc(QDateTime::currentDateTimeUtc())] {
        // One file for every account: two stamps must not each write what the other read over.
        static QMutex lock;
        const QMutexLocker held(&lock);
        Json all = Json::object();
        QFile in(path);
        if (in.open(QIODevice::ReadOnly)) {
            const auto parsed = tryParseJson(in.readAll());
            if (parsed && parsed->is_object())
                all = *parsed;
        }
        all[user] = at.toStdString();
        writeFileAtomically(path, toJsonBytes(all), {.createParents = true});
    };
    try {
        co_await onWorker<void>(std::move(work));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
    }
}

Task<std::optional<QDateTime>> SessionSyncService::readLastSyncAt()
{
    try {
        QFile in(SessionPaths::lastSyncAtFile(userId_));
        if (!in.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        const auto parsed = tryParseJson(in.readAll());
        if (!parsed || !parsed->is_object())
            co_return std::nullopt;
        const auto text = jsonOptString(*parsed, userId_.toStdString().c_str());
        co_return text ? parseIsoUtc(*text) : std::nullopt;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

Task<qint64> SessionSyncService::readPullSeq()
{
    if (const auto stored = co_await db_->keyValues().readKv(userId_, kPullSeq)) {
        bool ok = false;
        const qint64 seq = stored->trimmed().toLongLong(&ok);
        co_return ok ? seq : 0;
    }
    const auto global = co_await db_->keyValues().readKv(userId_, kGlobalCursor);
    const auto at = global ? parseIsoUtc(*global) : std::nullopt;
    if (!at)
        co_return 0;
    qint64 seq = 0;
    try {
        seq = co_await remote_->seqAtOrBefore(*at, userId_);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return 0;
    }
    co_await db_->keyValues().writeKv(userId_, kPullSeq, QString::number(seq));
    co_return seq;
}

Task<SessionPullResult> SessionSyncService::pull()
{
    return scope_.runNested([this] { return pullImpl(); });
}

Task<SessionPullResult> SessionSyncService::pullImpl()
{
    std::exception_ptr failure;
    SessionPullResult result;
    try {
        const qint64 seq = co_await readPullSeq();
        const std::vector<RemoteSessionRow> rows = co_await remote_->pullSinceSeq(seq, userId_);
        const qint64 offset = co_await backendOffsetMs();
        QSet<QString> keys;
        for (const RemoteSessionRow& r : rows)
            keys.insert(sessionKey(r.sessionId));
        const QMap<QString, QString> stored = co_await db_->keyValues().readKvKeys(userId_, keys);
        QHash<QString, QDateTime> cursors;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (const auto t = parseIsoUtc(it.value()))
                cursors.insert(it.key(), *t);
        QStringList touched;
        QStringList unsent;
        QStringList deletedHere;
        qint64 maxSeq = seq;
        int applied = 0;
        for (const RemoteSessionRow& row : rows) {
            maxSeq = std::max(maxSeq, row.userSeq.value_or(0));
            const QString key = sessionKey(row.sessionId);
            const QDateTime cursor = cursors.value(key, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
            if (cursor >= row.mtime)
                continue;
            const QString knownProject = co_await store_->projectIdFor(row.sessionId);
            if (row.deleted) {
                const QString path = SessionPaths::sessionFile(userId_, knownProject, row.sessionId);
                if (const auto local = fileTime(path)) {
                    const auto meta = co_await store_->getMetadata(row.sessionId);
                    const bool localHasContent = meta && meta->lineCount > 1;
                    // Weighed in the backend's time its push would date it by, so a clock set since
                    // the last turn cannot keep a deleted conversation.
                    const QDateTime changed = meta ? changedInBackendTime(*meta, path, offset) : local->addMSecs(offset);
                    // A tombstone of an empty conversation never removes one that has content.
                    if (changed < row.mtime && (row.lineCount > 1 || !localHasContent)) {
                        co_await store_->deleteSession(row.sessionId);
                        deletedHere << row.sessionId;
                        ++applied;
                    }
                } else {
                    co_await store_->deleteSession(row.sessionId);
                    deletedHere << row.sessionId;
                }
            } else if (row.bodyUnreadable) {
                // A damaged body keeps the local transcript; the next good push replaces it.
                Diagnostics::record(QStringLiteral("sync.session_failure"),
                                    Json{{"stage", "pull_body"}, {"user_id", userId_.toStdString()}, {"session_id", row.sessionId.toStdString()}});
                continue;
            } else {
                // Joined with the local transcript, never written over it: lines this device has
                // and the row lacks stay (and go out with the next push), a move included.
                const QString project = row.projectId.value_or(QString::fromLatin1(SessionPaths::defaultProjectId));
                const QString from = knownProject != project ? knownProject : QString();
                const bool continued = deletedBefore(SessionPaths::sessionFile(userId_, knownProject, row.sessionId), row.mtime, offset);
                const RawMergeResult merged = co_await store_->mergeRawJsonl(row.sessionId, project, from, row.body, row.mtime.addMSecs(-offset));
                if (merged.written)
                    ++applied;
                if (continued) {
                    co_await store_->restoreSession(row.sessionId);
                    ++applied;
                }
                if (merged.localOnly && !unsent.contains(row.sessionId))
                    unsent << row.sessionId;
            }
            cursors.insert(key, row.mtime);
            if (!touched.contains(row.sessionId))
                touched << row.sessionId;
        }
        if (maxSeq > seq)
            co_await db_->keyValues().writeKv(userId_, kPullSeq, QString::number(maxSeq));
        for (const QString& id : std::as_const(touched))
            co_await db_->keyValues().writeKv(userId_, sessionKey(id), isoUtc(cursors.value(sessionKey(id))));
        for (const QString& id : std::as_const(unsent))
            co_await markDirty(id);
        if (!deletedHere.isEmpty())
            Q_EMIT conversationsDeletedElsewhere(deletedHere);
        co_await stampLastSyncAt();
        result = {applied, true};
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Diagnostics::record(QStringLiteral("sync.session_failure"), Json{{"stage", "pull"}, {"user_id", userId_.toStdString()}}, failure);
        co_return SessionPullResult{0, false};
    }
    co_return result;
}

Task<int> SessionSyncService::drainPendingQueue()
{
    std::vector<PendingOp> ops;
    try {
        const QSet<QString> kinds{QString::fromLatin1(kOutboxKind)};
        ops = co_await db_->pendingOps().readPendingForKinds(userId_, kinds);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return 0;
    }
    int count = 0;
    for (const PendingOp& op : ops) {
        std::exception_ptr failure;
        try {
            co_await pushCore(op.rowId);
            co_await db_->pendingOps().deletePending(op.id);
            ++count;
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        if (isTooLarge(failure))
            co_await noteTooLarge(op.rowId);
        Diagnostics::record(QStringLiteral("sync.session_failure"),
                            Json{{"stage", "outbox_replay"}, {"user_id", userId_.toStdString()}, {"session_id", op.rowId.toStdString()}}, failure);
        co_await settleFailedPush(op.rowId, op.id, failure, "drain", true);
    }
    if (count > 0)
        co_await stampLastSyncAt();
    co_return count;
}

Task<void> SessionSyncService::forceSyncNow()
{
    co_await scope_.enter();
    const SessionPullResult pulled = co_await pull();
    // A pull that did not reach the backend is no sync: the caller hears of it and the time of
    // the last sync stays as it was.
    if (!pulled.ok)
        throw Error(ErrorKind::network, QStringLiteral(I18N_NOOP("Could not download conversations from the server")));
    // What the backend refuses for good in this run is named: it left the outbox, but it did
    // not arrive.
    refusedInSync_ = QStringList();
    co_await flushNow();
    co_await drainPendingQueue();
    const QStringList refusedNow = std::exchange(refusedInSync_, std::nullopt).value_or(QStringList());
    // Complete only when every conversation of the run arrived: what failed stays queued.
    const QSet<QString> kinds{QString::fromLatin1(kOutboxKind)};
    const auto left = co_await db_->pendingOps().readPendingForKinds(userId_, kinds);
    // One the backend refused as too large is never sent again at its size: it is named, not promised.
    QStringList tooLarge;
    for (const auto& op : left) {
        const std::optional<QString> refused = co_await db_->keyValues().readKv(userId_, tooLargeKey(op.rowId));
        if (!refused)
            continue;
        const std::optional<LogOption> meta = co_await store_->getMetadata(op.rowId);
        if (meta && *refused == QString::number(meta->byteSize))
            tooLarge << conversationName(*meta);
    }
    const qsizetype retried = qsizetype(left.size()) - tooLarge.size();
    QStringList parts;
    if (!refusedNow.isEmpty())
        parts << I(QStringLiteral("Refused by the server, kept on this device only: {names}"), {{QStringLiteral("names"), refusedNow.join(QStringLiteral(", "))}});
    if (!tooLarge.isEmpty())
        parts << I(QStringLiteral("Too large to upload, kept on this device only: {names}"),
                   {{QStringLiteral("names"), tooLarge.join(QStringLiteral(", "))}});
    if (retried > 0)
        parts << ICount(retried, QStringLiteral("1 conversation could not be uploaded; it stays queued and is sent again later"),
                        QStringLiteral("{count} conversations could not be uploaded; they stay queued and are sent again later"));
    if (!parts.isEmpty())
        throw Error(ErrorKind::network, parts.join(QLatin1Char('\n')),
                    retried > 0 ? QStringLiteral("push_incomplete") : !tooLarge.isEmpty() ? QStringLiteral("too_large") : QStringLiteral("refused"));
    co_await stampLastSyncAt();
}

} // namespace tallisk
