#include "services/sync/file_sync_service.h"

#include "memdir/secret_scanner.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/diagnostics/diagnostics.h"
#include "services/sync/change_offset.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/folder_walk.h"
#include "utils/files/fs_paths.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/files/user_file_save.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

struct FileSyncService::ChangeStamp {
    // This device's clock when the change was made.
    QDateTime madeAt;
    // The range of the backend's offset known then; none when no reply had told it yet.
    std::optional<QString> offset;
    bool deleted = false;

    QString toJson() const
    {
        Json j{{"made_at", isoUtc(madeAt).toStdString()}, {"deleted", deleted}};
        if (offset)
            j["offset"] = offset->toStdString();
        return toJsonText(j);
    }
    // An entry queued before changes kept their stamp reads as made now, its offset unknown.
    static ChangeStamp fromJson(const QString& text, const QDateTime& queuedAt)
    {
        ChangeStamp s{wholeMsUtc(queuedAt), std::nullopt, false};
        const std::optional<Json> j = tryParseJson(text.toUtf8());
        if (!j || !j->is_object())
            return s;
        if (const auto at = jsonOptString(*j, "made_at"))
            if (const auto t = parseIsoUtc(*at))
                s.madeAt = *t;
        s.offset = jsonOptString(*j, "offset");
        if (const auto it = j->find("deleted"); it != j->end() && it->is_boolean())
            s.deleted = it->get<bool>();
        return s;
    }
    // A time of this device's clock near the change, in the backend's (see datingOffsetMs).
    QDateTime inBackendTime(const QDateTime& deviceTime, qint64 offsetNowMs) const { return deviceTime.addMSecs(datingOffsetMs(offset, offsetNowMs)); }
};

namespace {

std::optional<QDateTime> localMtime(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return std::nullopt;
    return wholeMsUtc(info.lastModified().toUTC());
}

// A pulled file takes its row's time, so the next scan does not take it for an edit; but only
// while it still holds the bytes just written, judged on the descriptor the time is set through.
// A change another program made since keeps its own, newer time, and a file gone stays gone.
void giveTimeWhileUnchanged(const QString& path, const QByteArray& bytes, const QDateTime& time)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    struct stat st {};
    QByteArray held(bytes.size() + 1, Qt::Uninitialized);
    qsizetype got = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == bytes.size()) {
        while (got < held.size()) {
            const ssize_t n = ::read(fd, held.data() + got, size_t(held.size() - got));
            if (n <= 0)
                break;
            got += n;
        }
        if (got == bytes.size() && QByteArrayView(held.constData(), got) == QByteArrayView(bytes)) {
            const qint64 ms = time.toMSecsSinceEpoch();
            const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ms / 1000), long((ms % 1000) * 1000000)}};
            ::futimens(fd, times);
        }
    }
    ::close(fd);
#else
    // No descriptor to judge and date the file through: it keeps the time of its save.
    Q_UNUSED(path);
    Q_UNUSED(bytes);
    Q_UNUSED(time);
#endif
}

QString normalized(const QString& p)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(p));
}

// A file as the start-up scan judges it: its time on disk and a hash of its bytes.
QString fingerprintOf(qint64 mtimeMs, const QByteArray& bytes)
{
    return QString::number(mtimeMs) + QLatin1Char(' ') + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> fingerprintOfFile(const QString& path)
{
    const auto time = localMtime(path);
    if (!time)
        return std::nullopt;
    const RegularFileRead read = readRegularFile(path, FileSyncService::kMaxSyncedFileBytes);
    if (!read.ok())
        return std::nullopt;
    return fingerprintOf(time->toMSecsSinceEpoch(), read.bytes);
}

qint64 fingerprintTimeMs(const QString& fingerprint) { return fingerprint.section(QLatin1Char(' '), 0, 0).toLongLong(); }

// The fingerprint of a local file as a push read it.
QString fingerprintOfRow(const FileSyncRow& local) { return fingerprintOf(local.time.toMSecsSinceEpoch(), local.content.toUtf8()); }

} // namespace

FileSyncService::FileSyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client, Constants constants)
    : userId_(std::move(userId)), db_(std::move(db)), client_(client), constants_(std::move(constants)), clock_(&Clock::system())
{
}

FileSyncService::~FileSyncService() = default;

bool FileSyncService::isSafeRelativeName(const QString& name, bool nested)
{
    if (name.isEmpty() || name.contains(QChar(0)) || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return false;
    // A drive letter ("C:...") is absolute on Windows.
    if (name.size() >= 2 && name[1] == QLatin1Char(':'))
        return false;
    const QString posix = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = posix.split(QLatin1Char('/'));
    if (!nested && parts.size() != 1)
        return false;
    for (const QString& p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String(".."))
            return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

bool FileSyncService::ownsPath(const FileSyncRow& row, const QString& path) const
{
    // Judged after links: a link inside the folder must not carry a write or a deletion out.
    return !path.isEmpty() && isInside(targetFolder(row), path) && FsPaths::isWithinResolved(targetFolder(row), path);
}

bool FileSyncService::isInside(const QString& folder, const QString& path)
{
    if (folder.isEmpty() || path.isEmpty())
        return false;
    const QString f = normalized(folder);
    const QString p = normalized(path);
    return p.startsWith(f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/'));
}

FileSyncRow FileSyncService::seedRow(QString projectId, QString scope, QString agentType, QString name)
{
    FileSyncRow r;
    r.projectId = std::move(projectId);
    r.scope = std::move(scope);
    r.agentType = std::move(agentType);
    r.name = std::move(name);
    r.time = QDateTime::currentDateTimeUtc();
    return r;
}

std::optional<FileSyncRow> FileSyncService::goneOrKept(const QString& path)
{
    // A replay or a push sends "none" as a deletion: only a name with nothing behind it is one.
    // A link, a folder or an entry this device may not reach keeps the change waiting.
    if (hasNoEntry(path))
        return std::nullopt;
    throw Error(ErrorKind::file, QStringLiteral("cannot read ") + path + QStringLiteral(": not a regular file of this folder; the change waits"));
}

std::optional<FileSyncRow> FileSyncService::readFileRow(const QString& path, const QString& folder, FileSyncRow key)
{
    const auto time = localMtime(path);
    if (!time)
        return goneOrKept(path);
    // Judged and read as one step: a link swapped in after the judgement sends nothing out of the folder.
    const std::optional<WalkedFile> file = FolderWalk::judgeFile(path, folder);
    if (!file)
        return goneOrKept(path);
    // A FIFO or a device would hold the worker, a huge file the row.
    const RegularFileRead read = FolderWalk::read(*file, kMaxSyncedFileBytes);
    if (read.status == RegularFileRead::Status::missing)
        return goneOrKept(path);
    if (!read.ok())
        throw Error(ErrorKind::file, QStringLiteral("cannot read ") + path
                                         + (read.status == RegularFileRead::Status::tooLarge
                                                ? QStringLiteral(": larger than %1 bytes").arg(kMaxSyncedFileBytes)
                                                : QStringLiteral(": not a readable regular file")));
    // The rows hold text: a file in another encoding decoded with replacement characters would
    // go over the other devices' good copies.
    QStringDecoder utf8(QStringDecoder::Utf8);
    key.content = utf8(read.bytes);
    key.notText = utf8.hasError();
    if (key.notText)
        key.content.clear();
    key.time = *time;
    key.deleted = false;
    return key;
}

Task<std::optional<FileSyncRow>> FileSyncService::readLocalRow(FileSyncRow key)
{
    const QString path = localPath(key);
    if (!ownsPath(key, path))
        co_return goneOrKept(path);
    const QString folder = targetFolder(key);
    co_return readFileRow(path, folder, std::move(key));
}

Task<bool> FileSyncService::shouldPush(FileSyncRow) { co_return true; }
Task<bool> FileSyncService::mayWrite(FileSyncRow) { co_return true; }
Task<void> FileSyncService::afterWrite(FileSyncRow) { co_return; }
Task<void> FileSyncService::afterDelete(FileSyncRow) { co_return; }
Task<std::vector<FileSyncRow>> FileSyncService::fetchShared() { co_return std::vector<FileSyncRow>{}; }
FileSyncService::FileLister FileSyncService::fileLister() const { return {}; }

BackendQuery FileSyncService::from(const QString& table) const
{
    if (!client_)
        throw CancelledError(QStringLiteral("the account's backend client is gone"));
    return client_->from(table);
}

Task<std::vector<FileSyncRow>> FileSyncService::selectRows(BackendQuery query, RowParser parse)
{
    const Json rows = co_await query.execute();
    std::vector<FileSyncRow> out;
    if (!rows.is_array())
        co_return out;
    for (const Json& r : rows)
        if (r.is_object())
            if (auto row = parse(r))
                out.push_back(std::move(*row));
    co_return out;
}

Task<std::vector<FileSyncRow>> FileSyncService::selectOwnSince(QString table, qint64 cursor, RowParser parse)
{
    BackendQuery q = from(table);
    q.select().eq(QStringLiteral("user_id"), userId_.toStdString()).gt(QStringLiteral("user_seq"), cursor).order(QStringLiteral("user_seq"), true);
    co_return co_await selectRows(std::move(q), std::move(parse));
}

Task<bool> FileSyncService::writeRow(QString table, Json row, QStringList keyColumns, std::optional<FileSyncRow> seen)
{
    BackendQuery q = from(table);
    if (seen && seen->userSeq) {
        q.update(row);
        for (const QString& c : std::as_const(keyColumns))
            q.eq(c, row.value(c.toStdString(), Json()));
        q.eq(QStringLiteral("user_seq"), *seen->userSeq).select();
        const Json written = co_await q.execute();
        co_return written.is_array() && !written.empty();
    }
    if (seen) {
        // A row without a sequence offers nothing to hold the write to.
        q.upsert(row);
        co_await q.execute();
        co_return true;
    }
    try {
        q.insert(row);
        co_await q.execute();
    } catch (const BackendError& e) {
        if (e.kind != BackendError::Kind::Rest || e.code != QLatin1String("23505"))
            throw;
        co_return false;
    }
    co_return true;
}

QStringList FileSyncService::projectFolderIds(const QString& userId)
{
    return foldersIn(QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("projects")));
}

QStringList FileSyncService::filesIn(const QString& folder, bool nested)
{
    QStringList out;
    FolderWalk::walk(folder, [&](const QFileInfo& e, int) {
        if (e.isDir())
            return nested;
        if (e.isFile())
            out << e.filePath();
        return false;
    });
    return out;
}

QStringList FileSyncService::foldersIn(const QString& folder)
{
    QStringList out;
    FolderWalk::walk(folder, [&](const QFileInfo& e, int) {
        if (e.isDir())
            out << e.fileName();
        return false;
    });
    return out;
}

QString FileSyncService::projectKeyId(const FileSyncRow& key)
{
    return key.projectId + QLatin1Char('|') + key.name;
}

std::optional<std::pair<QString, QString>> FileSyncService::splitProjectKey(const QString& id)
{
    const qsizetype bar = id.indexOf(QLatin1Char('|'));
    if (bar <= 0 || bar == id.size() - 1)
        return std::nullopt;
    return std::pair{id.left(bar), id.mid(bar + 1)};
}

std::function<Task<int>()> FileSyncService::drainFunction()
{
    return [this] { return drainPending(); };
}

void FileSyncService::recordFailure(const char* stage, std::exception_ptr error) const
{
    Diagnostics::record(QStringLiteral("sync.file_failure"),
                        Json{{"phase", constants_.phase.toStdString()}, {"stage", stage}, {"user_id", userId_.toStdString()}}, error);
}

Task<qint64> FileSyncService::readCursor()
{
    const auto text = co_await db_->keyValues().readKv(userId_, constants_.cursorKey);
    bool ok = false;
    const qint64 n = text ? text->trimmed().toLongLong(&ok) : 0;
    co_return ok ? n : 0;
}

Task<bool> FileSyncService::applyRow(FileSyncRow row, qint64 offsetMs)
{
    const QString path = localPath(row);
    // A row whose path leaves the files this sync owns is never written nor deleted: it is set
    // aside and the pull goes on.
    if (!ownsPath(row, path)) {
        Diagnostics::record(QStringLiteral("sync.file_refused"),
                            Json{{"phase", constants_.phase.toStdString()}, {"user_id", userId_.toStdString()},
                                 {"row_id", rowId(row).toStdString()}});
        co_return false;
    }
    // The local file as this row is weighed against it, read once: its time decides, and its
    // bytes are what a write may replace, so an edit made while the row is weighed is kept.
    struct Seen {
        std::optional<QDateTime> mtime;
        std::optional<UserFileBasis> basis; // none: the file could not be read whole
    };
    auto looking = [path]() -> Seen {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::optional<QDateTime> before = localMtime(path);
            if (!before)
                return {std::nullopt, UserFileBasis::absent()};
            const RegularFileRead read = readRegularFile(path, kMaxSyncedFileBytes);
            if (read.status == RegularFileRead::Status::missing)
                continue;
            if (!read.ok())
                return {before, std::nullopt};
            // Changed while it was read: look again.
            if (localMtime(path) == before)
                return {before, UserFileBasis::ofBytes(read.bytes)};
        }
        return {localMtime(path), std::nullopt};
    };
    const Seen seen = co_await onWorker<Seen>(std::move(looking));
    const auto setAside = [this, &row](const QString& failure) {
        Diagnostics::record(QStringLiteral("sync.file_set_aside"),
                            Json{{"phase", constants_.phase.toStdString()}, {"user_id", userId_.toStdString()},
                                 {"row_id", rowId(row).toStdString()}},
                            std::make_exception_ptr(Error(ErrorKind::file, failure)));
    };
    // The local file's time as the backend's clock tells it: the version this device last sent
    // or pulled by the time the backend has for it, an edit made here since by its own dating.
    std::optional<QDateTime> local = seen.mtime;
    if (local)
        local = co_await localInBackendTime(row, path, *local, offsetMs);
    if (!row.deleted) {
        if (local && !(row.time > *local))
            co_return false;
        // No file here may be this device's deletion, not sent yet: an edit made before it
        // does not bring the file back.
        if (!local)
            if (const std::optional<QDateTime> deleted = co_await pendingDeletion(row, offsetMs); deleted && *deleted > row.time)
                co_return false;
        // Nor does a version this device had and that was removed here since (by a shell, a file
        // manager): the removal goes out instead. A later change of another device's comes in.
        std::optional<qint64> removedHere;
        if (!local && seen.basis)
            removedHere = co_await removedVersionMs(path);
        if (removedHere && row.time.toMSecsSinceEpoch() <= *removedHere) {
            co_await queueRemoval(row, *removedHere, 0);
            co_return false;
        }
        // A row that cannot be written here (a file where its folder must be, a read-only
        // folder) is set aside: the rows after it and every later pull still go through.
        // On a worker: the save syncs to disk, which can hold the loop for hundreds of milliseconds.
        struct Written {
            QString failure;
            // The file as written, time included as the disk keeps it.
            std::optional<QString> fingerprint;
        };
        auto writing = [path, bytes = row.content.toUtf8(), time = row.time.addMSecs(-offsetMs), basis = seen.basis]() -> Written {
            // A file this device cannot read whole is not replaced by what it cannot compare.
            if (!basis)
                return {QStringLiteral("cannot read ") + path + QStringLiteral(" whole; it is left as it is"), std::nullopt};
            if (!makeOwnerOnlyFolders(QFileInfo(path).path()))
                return {QStringLiteral("cannot create the folder of ") + path, std::nullopt};
            // The synced files are the user's too (edited by hand, hard-linked, with attributes):
            // the one save of the user's files keeps all of that, never leaves half a file and
            // writes only over the bytes the row was weighed against.
            if (const UserFileSaveResult out = saveUserFile(path, bytes, basis); !out.ok())
                return {QStringLiteral("cannot write ") + path + QStringLiteral(": ") + out.reason.translated(), std::nullopt};
            giveTimeWhileUnchanged(path, bytes, time);
            const auto stored = localMtime(path);
            return {QString(), stored ? std::optional<QString>(fingerprintOf(stored->toMSecsSinceEpoch(), bytes)) : std::nullopt};
        };
        const Written written = co_await onWorker<Written>(std::move(writing));
        if (!written.failure.isEmpty()) {
            setAside(written.failure);
            co_return false;
        }
        if (written.fingerprint) {
            KnownVersion version{*written.fingerprint, row.time.toMSecsSinceEpoch(), rowId(row)};
            co_await rememberVersion(path, std::move(version));
        }
        co_await afterWrite(row);
        co_return true;
    }
    if (local && row.time > *local) {
        // Removed only while it is the file the row was weighed against: an edit made since
        // is newer than the deletion and stays, to be sent at the next scan.
        auto removing = [path, basis = seen.basis]() -> QString {
            if (!basis)
                return QStringLiteral("cannot read ") + path + QStringLiteral(" whole; it is left as it is");
            const UserFileSaveResult out = removeUserFile(path, *basis);
            return out.ok() ? QString() : QStringLiteral("cannot remove ") + path + QStringLiteral(": ") + out.reason.translated();
        };
        if (const QString failure = co_await onWorker<QString>(std::move(removing)); !failure.isEmpty()) {
            setAside(failure);
            co_return false;
        }
        co_await forgetVersion(path);
        co_await afterDelete(row);
        co_return true;
    }
    co_return false;
}

Task<FilePullResult> FileSyncService::pull()
{
    return scope_.runNested([this] { return pullImpl(); });
}

Task<int> FileSyncService::queueChangedFiles()
{
    return scope_.runNested([this] { return scanImpl(); });
}

Task<int> FileSyncService::scanImpl()
{
    FileLister lister = fileLister();
    if (!lister) {
        scanned_ = true;
        co_return 0;
    }
    const auto text = co_await db_->keyValues().readKv(userId_, constants_.scanKey);
    bool ok = false;
    // Never scanned: every file is queued once.
    qint64 since = text ? text->trimmed().toLongLong(&ok) : 0;
    // File times are this device's clock. A file written while this scan runs may carry a time
    // a little before it (coarse file times): the next scan starts a little earlier, and a file
    // sent twice is judged again.
    const qint64 nowMs = clock_->nowUtc().toMSecsSinceEpoch();
    const qint64 nextSince = nowMs - kScanOverlapMs;
    // A last scan later than now: the clock was set back since, and a file edited after that
    // carries a time before it. Every file is judged; the versions known here are no change.
    if (since > nowMs)
        since = 0;
    const QHash<QString, KnownVersion> known = co_await readKnown();
    // An edit already waiting in the outbox keeps the stamp it was queued with: queued again, it
    // would be dated by the offset known now, which a clock set since moves.
    QHash<QString, QDateTime> queued;
    auto reading = db_->pendingOps().readPendingForKinds(userId_, {constants_.outboxKind});
    const std::vector<PendingOp> waiting = co_await std::move(reading);
    for (const PendingOp& op : waiting)
        if (const ChangeStamp stamp = ChangeStamp::fromJson(op.payloadJson, op.queuedAt); !stamp.deleted)
            queued[op.rowId] = std::max(queued.value(op.rowId), stamp.madeAt);
    struct Found {
        std::vector<std::pair<LocalFile, QDateTime>> changed;
        // The known versions whose files are gone: nothing at all stands at their paths.
        QStringList gone;
    };
    auto listing = [lister = std::move(lister), user = userId_, since = ok ? since : 0, known]() {
        Found out;
        QSet<QString> goneBytes;
        for (auto it = known.cbegin(); it != known.cend(); ++it)
            if (it->backendMs && !it->rowId.isEmpty() && !QFileInfo(it.key()).exists() && !QFileInfo(it.key()).isSymLink()) {
                out.gone << it.key();
                goneBytes.insert(it->fingerprint.section(QLatin1Char(' '), 1));
            }
        for (LocalFile& f : lister(user)) {
            const auto time = localMtime(f.path);
            if (!time)
                continue;
            const auto version = known.constFind(normalized(f.path));
            // A move keeps the file's time, which the scan does not look past: a file that holds
            // a gone file's bytes is taken for that file under its new name, however old.
            if (time->toMSecsSinceEpoch() <= since) {
                if (version != known.constEnd() || goneBytes.isEmpty())
                    continue;
                const std::optional<QString> print = fingerprintOfFile(f.path);
                if (!print || !goneBytes.contains(print->section(QLatin1Char(' '), 1)))
                    continue;
            }
            // A file as this device last sent or pulled it is no change of this device.
            if (version != known.constEnd() && fingerprintOfFile(f.path) == version->fingerprint)
                continue;
            out.changed.emplace_back(std::move(f), *time);
        }
        return out;
    };
    const Found found = co_await onWorker<Found>(std::move(listing));
    std::vector<LocalFile> changed;
    for (const auto& [f, time] : found.changed)
        if (const auto at = queued.constFind(rowId(f.key)); at == queued.constEnd() || *at < time)
            changed.push_back(f);
    const ChangeStamp stamp = stampNow(false);
    for (const LocalFile& f : changed)
        co_await enqueue(f.key, stamp);
    int removed = 0;
    for (const QString& path : found.gone) {
        const KnownVersion version = known.value(path);
        const std::optional<FileSyncRow> key = decodeRowId(version.rowId);
        // Only a row that still names this file: a folder moved since names another.
        if (!key || normalized(localPath(*key)) != path)
            continue;
        const bool queuedNow = co_await queueRemoval(*key, version.backendMs.value_or(0), ok ? since : 0);
        removed += queuedNow ? 1 : 0;
    }
    // Only once every change waits in the outbox: a kill before this scans them again.
    co_await db_->keyValues().writeKv(userId_, constants_.scanKey, QString::number(nextSince));
    co_await forgetUndatedBefore(nextSince);
    scanned_ = true;
    co_return int(changed.size()) + removed;
}

Task<std::optional<qint64>> FileSyncService::removedVersionMs(QString path)
{
    const QHash<QString, KnownVersion> known = co_await readKnown();
    const auto version = known.constFind(normalized(path));
    co_return version != known.constEnd() ? version->backendMs : std::nullopt;
}

Task<bool> FileSyncService::queueRemoval(FileSyncRow key, qint64 backendMs, qint64 sinceMs)
{
    auto reading = db_->pendingOps().readPendingForKinds(userId_, {constants_.outboxKind});
    const std::vector<PendingOp> waiting = co_await std::move(reading);
    const QString id = rowId(key);
    if (std::any_of(waiting.begin(), waiting.end(), [&id](const PendingOp& op) { return op.rowId == id; }))
        co_return false;
    // When it was removed is not known: no earlier than just after the version it removed, so
    // that another device's later change of the file is not taken back by it.
    const qint64 offset = co_await backendClockOffsetMs(*db_, userId_, client_, *clock_);
    ChangeStamp stamp = stampNow(true);
    stamp.offset.reset();
    stamp.madeAt = QDateTime::fromMSecsSinceEpoch(std::max(backendMs + 1 - offset, sinceMs), Qt::UTC);
    co_await enqueue(std::move(key), stamp);
    co_return true;
}

QString FileSyncService::pulledKey() const { return constants_.scanKey + QStringLiteral(".pulled"); }

Task<QHash<QString, FileSyncService::KnownVersion>> FileSyncService::readKnown()
{
    const auto text = co_await db_->keyValues().readKv(userId_, pulledKey());
    QHash<QString, KnownVersion> out;
    const std::optional<Json> j = text ? tryParseJson(text->toUtf8()) : std::nullopt;
    if (!j || !j->is_object())
        co_return out;
    for (const auto& [path, entry] : j->items()) {
        // Entries of older builds hold the fingerprint of a pulled file alone.
        if (entry.is_string()) {
            out.insert(QString::fromStdString(path), KnownVersion{QString::fromStdString(entry.get<std::string>()), std::nullopt, {}});
            continue;
        }
        const auto fingerprint = entry.is_object() ? jsonOptString(entry, "fingerprint") : std::nullopt;
        if (!fingerprint)
            continue;
        KnownVersion v{*fingerprint, std::nullopt, jsonOptString(entry, "row_id").value_or(QString())};
        if (const auto at = entry.find("backend_ms"); at != entry.end() && at->is_number_integer())
            v.backendMs = at->get<qint64>();
        out.insert(QString::fromStdString(path), std::move(v));
    }
    co_return out;
}

Task<void> FileSyncService::writeKnown(QHash<QString, KnownVersion> known)
{
    Json j = Json::object();
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        Json entry{{"fingerprint", it->fingerprint.toStdString()}};
        if (it->backendMs)
            entry["backend_ms"] = *it->backendMs;
        if (!it->rowId.isEmpty())
            entry["row_id"] = it->rowId.toStdString();
        j[it.key().toStdString()] = std::move(entry);
    }
    co_await db_->keyValues().writeKv(userId_, pulledKey(), toJsonText(j));
}

Task<void> FileSyncService::rememberVersion(QString path, KnownVersion version)
{
    QHash<QString, KnownVersion> known = co_await readKnown();
    known.insert(normalized(path), std::move(version));
    co_await writeKnown(std::move(known));
}

Task<void> FileSyncService::forgetVersion(QString path)
{
    QHash<QString, KnownVersion> known = co_await readKnown();
    if (known.remove(normalized(path)))
        co_await writeKnown(std::move(known));
}

Task<void> FileSyncService::forgetUndatedBefore(qint64 sinceMs)
{
    QHash<QString, KnownVersion> known = co_await readKnown();
    // The next scan looks only past sinceMs: an entry without the backend's time serves nothing
    // else. One with it dates the file at the next pull, however old.
    if (known.removeIf([sinceMs](const QHash<QString, KnownVersion>::iterator it) {
            return !it->backendMs && fingerprintTimeMs(it->fingerprint) <= sinceMs;
        }) > 0)
        co_await writeKnown(std::move(known));
}

Task<QDateTime> FileSyncService::localInBackendTime(const FileSyncRow& row, QString path, QDateTime mtime, qint64 offsetMs)
{
    const QHash<QString, KnownVersion> known = co_await readKnown();
    const auto version = known.constFind(normalized(path));
    if (version != known.constEnd() && version->backendMs) {
        auto reading = [path] { return fingerprintOfFile(path); };
        const std::optional<QString> now = co_await onWorker<std::optional<QString>>(std::move(reading));
        if (now == version->fingerprint)
            co_return QDateTime::fromMSecsSinceEpoch(*version->backendMs, Qt::UTC);
    }
    co_return co_await editInBackendTime(row, mtime, offsetMs);
}

Task<FilePullResult> FileSyncService::pullImpl()
{
    std::exception_ptr failure;
    FilePullResult result;
    // Before the first pull writes anything over local files; a failed scan is tried again
    // at the next pull.
    if (!scanned_) {
        std::exception_ptr scanFailure;
        try {
            co_await scanImpl();
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            scanFailure = std::current_exception();
        }
        if (scanFailure)
            recordFailure("scan", scanFailure);
    }
    try {
        const qint64 cursor = co_await readCursor();
        const std::vector<FileSyncRow> rows = co_await pullSinceSeq(cursor);
        // After the reply: a device that never had a write answered knows its clock from it.
        const qint64 offset = co_await backendClockOffsetMs(*db_, userId_, client_, *clock_);
        qint64 highest = cursor;
        for (const FileSyncRow& row : rows) {
            highest = std::max(highest, row.userSeq.value_or(0));
            if (co_await applyRow(row, offset))
                ++result.applied;
        }
        if (highest > cursor)
            co_await db_->keyValues().writeKv(userId_, constants_.cursorKey, QString::number(highest));
        const std::vector<FileSyncRow> shared = co_await fetchShared();
        for (const FileSyncRow& row : shared)
            if (co_await applyRow(row, offset))
                ++result.applied;
        result.ok = true;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        recordFailure("pull", failure);
        co_return FilePullResult{0, false};
    }
    co_return result;
}

FileSyncService::ChangeStamp FileSyncService::stampNow(bool deleted) const
{
    const BackendClockOffset known = client_ ? client_->http().clockOffsetAgainst(*clock_) : BackendClockOffset();
    return ChangeStamp{wholeMsUtc(clock_->nowUtc()), known.isKnown() ? std::optional<QString>(known.toText()) : std::nullopt, deleted};
}

Task<qint64> FileSyncService::enqueue(FileSyncRow key, const ChangeStamp& stamp)
{
    PendingOpInput op{userId_, constants_.outboxKind, rowId(key), stamp.toJson(), QDateTime::currentDateTimeUtc()};
    co_return co_await db_->pendingOps().enqueue(std::move(op), true);
}

Task<QDateTime> FileSyncService::editInBackendTime(const FileSyncRow& row, QDateTime mtime, qint64 offsetMs)
{
    const QString id = rowId(row);
    auto reading = db_->pendingOps().readPendingForKinds(userId_, {constants_.outboxKind});
    const std::vector<PendingOp> ops = co_await std::move(reading);
    // The first change queued at or after the edit that knew the offset: it was made with it.
    std::optional<ChangeStamp> madeWith;
    for (const PendingOp& op : ops)
        if (op.rowId == id)
            if (const ChangeStamp stamp = ChangeStamp::fromJson(op.payloadJson, op.queuedAt);
                !stamp.deleted && stamp.offset && stamp.madeAt >= mtime && (!madeWith || stamp.madeAt < madeWith->madeAt))
                madeWith = stamp;
    co_return madeWith ? madeWith->inBackendTime(mtime, offsetMs) : mtime.addMSecs(offsetMs);
}

Task<std::optional<QDateTime>> FileSyncService::pendingDeletion(const FileSyncRow& row, qint64 offsetMs)
{
    const QString id = rowId(row);
    const QSet<QString> kinds{constants_.outboxKind};
    auto reading = db_->pendingOps().readPendingForKinds(userId_, kinds);
    const std::vector<PendingOp> ops = co_await std::move(reading);
    for (const PendingOp& op : ops) {
        if (op.rowId != id)
            continue;
        const ChangeStamp stamp = ChangeStamp::fromJson(op.payloadJson, op.queuedAt);
        if (stamp.deleted)
            co_return stamp.inBackendTime(stamp.madeAt, offsetMs);
    }
    co_return std::nullopt;
}

Task<void> FileSyncService::send(FileSyncRow key, std::optional<FileSyncRow> local, const ChangeStamp& stamp)
{
    if (!co_await mayWrite(key))
        co_return;
    // Whatever the kind, a file that holds a credential or is not UTF-8 text stays on this device;
    // the user is told.
    if (local && local->notText) {
        Diagnostics::record(QStringLiteral("sync.file_not_text_refused"), Json{{"phase", constants_.phase.toStdString()}, {"user_id", userId_.toStdString()}});
        if (keptBackNotice_)
            keptBackNotice_(local->name, KeptBack::notText);
        co_return;
    }
    // A file may be megabytes long: its scan runs on a worker, not in the loop.
    bool holdsSecret = false;
    if (local) {
        std::function<bool()> scan = [content = local->content] { return containsSecrets(content); };
        Task<bool> scanning = onWorker<bool>(std::move(scan));
        holdsSecret = co_await std::move(scanning);
    }
    if (holdsSecret) {
        Diagnostics::record(QStringLiteral("sync.file_secret_refused"), Json{{"phase", constants_.phase.toStdString()}, {"user_id", userId_.toStdString()}});
        if (keptBackNotice_)
            keptBackNotice_(local->name, KeptBack::secret);
        co_return;
    }
    if (local && !co_await shouldPush(*local))
        co_return;
    FileSyncRow change = local.value_or(key);
    change.deleted = !local;
    // A deletion is dated when it was made; a file gone since its edit was queued, now.
    const bool dated = local || stamp.deleted;
    const QDateTime mine = local ? local->time : stamp.deleted ? stamp.madeAt : wholeMsUtc(clock_->nowUtc());
    // An edit made offline, or dated by a clock that runs ahead, must not go over a later one of
    // another device: the later one comes here instead. The write holds only while the backend's
    // row is the one read, so another device writing in between is read and judged again.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        const std::optional<FileSyncRow> theirs = co_await fetchRemote(key);
        // Judged once the backend has answered, so that its reply dates this device's clock.
        const qint64 offset = co_await backendClockOffsetMs(*db_, userId_, client_, *clock_);
        change.time = dated ? stamp.inBackendTime(mine, offset) : mine.addMSecs(offset);
        if (theirs && theirs->time >= change.time) {
            co_await applyRow(*theirs, offset);
            co_return;
        }
        if (co_await writeRemote(change, theirs)) {
            const QString path = localPath(key);
            if (local) {
                KnownVersion sent{fingerprintOfRow(*local), change.time.toMSecsSinceEpoch(), rowId(key)};
                co_await rememberVersion(path, std::move(sent));
            } else {
                co_await forgetVersion(path);
            }
            co_return;
        }
    }
    throw BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"),
                       QStringLiteral("the file kept changing on the backend while this change was sent"));
}

// The change waits in the outbox before it is sent and leaves it only once the backend has it:
// a process killed on the way sends it again at the next drain. A later change of the same file
// queues an entry of its own, which stays.
Task<bool> FileSyncService::pushOne(FileSyncRow key)
{
    co_await scope_.enter();
    const ChangeStamp stamp = stampNow(false);
    const qint64 opId = co_await enqueue(key, stamp);
    std::exception_ptr failure;
    try {
        std::optional<FileSyncRow> row = co_await readLocalRow(key);
        if (row)
            co_await send(key, std::move(row), stamp);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await db_->pendingOps().deletePending(opId);
        co_return true;
    }
    recordFailure("push", failure);
    co_await settle(opId, key, failure, "push", false);
    co_return false;
}

Task<bool> FileSyncService::pushDelete(FileSyncRow key)
{
    co_await scope_.enter();
    const ChangeStamp stamp = stampNow(true);
    const qint64 opId = co_await enqueue(key, stamp);
    std::exception_ptr failure;
    try {
        co_await send(key, std::nullopt, stamp);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await db_->pendingOps().deletePending(opId);
        co_return true;
    }
    recordFailure("delete", failure);
    co_await settle(opId, key, failure, "push", false);
    co_return false;
}

Task<int> FileSyncService::drainPending()
{
    return scope_.runNested([this] { return drainImpl(); });
}

Task<int> FileSyncService::drainImpl()
{
    std::vector<PendingOp> ops;
    std::exception_ptr readFailure;
    try {
        const QSet<QString> kinds{constants_.outboxKind};
        ops = co_await db_->pendingOps().readPendingForKinds(userId_, kinds);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        readFailure = std::current_exception();
    }
    if (readFailure) {
        recordFailure("outbox_read", readFailure);
        co_return 0;
    }
    int count = 0;
    for (const PendingOp& op : ops) {
        const std::optional<FileSyncRow> key = decodeRowId(op.rowId);
        if (!key) {
            co_await db_->pendingOps().deletePending(op.id);
            ++count;
            continue;
        }
        std::exception_ptr failure;
        try {
            // A file gone since it was queued is deleted on the backend; one that cannot be read
            // stays queued (readLocalRow throws).
            std::optional<FileSyncRow> row = co_await readLocalRow(*key);
            co_await send(*key, std::move(row), ChangeStamp::fromJson(op.payloadJson, op.queuedAt));
            co_await db_->pendingOps().deletePending(op.id);
            ++count;
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        recordFailure("outbox_replay", failure);
        if (const auto refused = co_await settle(op.id, *key, failure, "drain", true); refused && refused->leftOutbox())
            ++count;
    }
    co_return count;
}

Task<std::optional<PushRefusal>> FileSyncService::settle(qint64 opId, FileSyncRow key, std::exception_ptr failure, const char* stage, bool countAttempt)
{
    FailedSend send{opId, userId_, constants_.outboxKind, rowId(key), key.name, stage, countAttempt};
    co_return co_await settleFailedSend(db_->pendingOps(), failure, std::move(send), refusalNotice_);
}

} // namespace tallisk

