#pragma once

#include "services/sync/push_refusal.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include "utils/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class BackendClient;
class BackendQuery;
class Clock;
class LocalDatabase;

// One synchronised file. Project files use projectId and name (the path in the project);
// agent memory files also scope and agentType; memory notes projectId and name (the slug).
struct FileSyncRow {
    QString projectId;
    QString scope;
    QString agentType;
    QString name;
    QString content;
    QDateTime time;
    bool deleted = false;
    std::optional<qint64> userSeq;
    // Read from a local file that is not UTF-8: its content is empty, and it is never sent.
    bool notText = false;

    bool operator==(const FileSyncRow&) const = default;
};

struct FilePullResult {
    int applied = 0;
    bool ok = false;
};

// The common part of the file-backed syncs: a pull by the user's sequence cursor that writes
// or deletes local files (the newer time wins, a tie keeps the local file), the push of one
// file or of its deletion (queued in the outbox when it fails), and the outbox replay. Times
// are the backend's: a file's time is moved by the clock offset the row sync learned, and a
// change is not sent over a newer one the backend holds (that one is applied instead).
class FileSyncService {
public:
    // Refused conditional writes in one send before it gives up (and the change stays queued).
    static constexpr int kWriteAttempts = 5;
    // How far before its own start the next start-up scan looks.
    static constexpr qint64 kScanOverlapMs = 2000;
    // The largest file a row is made of; a larger one, or one that is no regular file, stays here.
    static constexpr qint64 kMaxSyncedFileBytes = qint64(16) * 1024 * 1024;

    struct Constants {
        QString outboxKind;
        QString cursorKey;
        QString phase;
        // Where the local time the last start-up scan covered is kept.
        QString scanKey;
    };

    // One local file a sync owns: its key and where it lies.
    struct LocalFile {
        FileSyncRow key;
        QString path;
    };
    // Lists every file of a user that the sync owns; runs on a worker, so it reads nothing but disk.
    using FileLister = std::function<std::vector<LocalFile>(const QString& userId)>;

    FileSyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client, Constants constants);
    virtual ~FileSyncService();
    FileSyncService(const FileSyncService&) = delete;
    FileSyncService& operator=(const FileSyncService&) = delete;

    const QString& userId() const { return userId_; }
    // The clock this device's deletions are dated by (the system's unless a test gives one).
    void useClock(const Clock& clock) { clock_ = &clock; }
    // Told the name of each file kept back on this device, and why.
    enum class KeptBack { secret, notText };
    using KeptBackNotice = std::function<void(const QString& name, KeptBack why)>;
    void setKeptBackNotice(KeptBackNotice notice) { keptBackNotice_ = std::move(notice); }
    // Told of each change the backend did not take and not for an outage; one refused for good
    // has left the outbox, and its file stays here as it is.
    void setRefusalNotice(PushRefusalNotice notice) { refusalNotice_ = std::move(notice); }

    // The first pull of a service first queues the files changed since the last scan.
    Task<FilePullResult> pull();
    // Queues every owned file modified after the last scan, then moves the scan forward; a
    // file written just before the process was killed is so sent at the next start. Returns
    // the files queued.
    Task<int> queueChangedFiles();
    // Outbox operations handled (sent or dropped).
    Task<int> drainPending();
    std::function<Task<int>()> drainFunction();
    Task<bool> pushOne(FileSyncRow key);
    Task<bool> pushDelete(FileSyncRow key);

    // A name that stays one file inside its folder: no separators (unless nested is allowed,
    // then no empty, "." or ".." segment), no NUL, not absolute.
    static bool isSafeRelativeName(const QString& name, bool nested);
    // path lies inside folder after both are normalised.
    static bool isInside(const QString& folder, const QString& path);

protected:
    // path is the row's file inside its folder, links resolved.
    virtual bool ownsPath(const FileSyncRow& row, const QString& path) const;
    // The folder a row's file must stay inside, and the file; empty when none can be formed.
    virtual QString targetFolder(const FileSyncRow& row) const = 0;
    virtual QString localPath(const FileSyncRow& row) const = 0;
    virtual QString rowId(const FileSyncRow& key) const = 0;
    virtual std::optional<FileSyncRow> decodeRowId(const QString& rowId) const = 0;
    virtual Task<std::vector<FileSyncRow>> pullSinceSeq(qint64 cursor) = 0;
    // Writes the change (its deletion when row.deleted; row.time is then the deletion's time)
    // over the row seen, or as a new row when none was seen; false when the backend's row is no
    // longer the one seen.
    virtual Task<bool> writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen) = 0;
    // The backend's row of the key; none when it has none.
    virtual Task<std::optional<FileSyncRow>> fetchRemote(FileSyncRow key) = 0;
    // The local file as a row; none when nothing stands at its name (throws when something else does).
    virtual Task<std::optional<FileSyncRow>> readLocalRow(FileSyncRow key);
    virtual Task<bool> shouldPush(FileSyncRow row);
    // Whether this user may change the key's row on the backend at all.
    virtual Task<bool> mayWrite(FileSyncRow key);
    virtual Task<void> afterWrite(FileSyncRow row);
    virtual Task<void> afterDelete(FileSyncRow row);
    virtual Task<std::vector<FileSyncRow>> fetchShared();
    // None: the sync has no files to scan.
    virtual FileLister fileLister() const;

    // The file's text and time as a row, read only while it resolves inside folder; none when the file does not exist.
    static std::optional<FileSyncRow> readFileRow(const QString& path, const QString& folder, FileSyncRow key);
    // None when nothing stands at path (a deletion to send); throws for anything else there.
    static std::optional<FileSyncRow> goneOrKept(const QString& path);
    // The files (or the folders) in folder, in name order, with nested folders entered when
    // asked: by the one walker, so a link counts only where it leads inside folder.
    static QStringList filesIn(const QString& folder, bool nested);
    static QStringList foldersIn(const QString& folder);
    // A key row: the identifying fields, empty content, now, not deleted.
    static FileSyncRow seedRow(QString projectId, QString scope, QString agentType, QString name);

    // One backend row as a row of this service; none drops it, a throw fails the whole pull.
    using RowParser = std::function<std::optional<FileSyncRow>(const Json& row)>;
    // The user's rows of table above the cursor, oldest first.
    Task<std::vector<FileSyncRow>> selectOwnSince(QString table, qint64 cursor, RowParser parse);
    Task<std::vector<FileSyncRow>> selectRows(BackendQuery query, RowParser parse);
    // Writes row on the condition that the backend's row of keyColumns is still the one seen
    // (by its sequence) or that there is none when none was seen; false when refused.
    Task<bool> writeRow(QString table, Json row, QStringList keyColumns, std::optional<FileSyncRow> seen);
    // The folders of the user's projects, by id.
    static QStringList projectFolderIds(const QString& userId);
    // Keys of the form project id, "|", name: the name is what follows the first "|".
    static QString projectKeyId(const FileSyncRow& key);
    static std::optional<std::pair<QString, QString>> splitProjectKey(const QString& rowId);

    // A query of the table; a call resumed after the account's client went (a sign-out, an
    // account switch) ends with a cancellation instead of querying freed memory.
    BackendQuery from(const QString& table) const;
    LocalDatabase& db() const { return *db_; }

private:
    Task<qint64> readCursor();
    Task<bool> applyRow(FileSyncRow row, qint64 offsetMs);
    // What the outbox keeps of a change with it: when it was made and the backend's offset
    // known then, so that a clock set before the send does not move it.
    struct ChangeStamp;
    // Sends the local file (none: the key's deletion) unless the backend has a newer change.
    Task<void> send(FileSyncRow key, std::optional<FileSyncRow> local, const ChangeStamp& stamp);
    // Without a wait: a change is queued before anything else.
    ChangeStamp stampNow(bool deleted) const;
    Task<qint64> enqueue(FileSyncRow key, const ChangeStamp& stamp);
    // The time of a deletion of the row this device made and has not sent yet, in the backend's
    // clock; none when there is none.
    Task<std::optional<QDateTime>> pendingDeletion(const FileSyncRow& row, qint64 offsetMs);
    // A local file's time in the backend's: an edit waiting in the outbox by the offset known
    // when it was queued (a clock set since does not move it), any other by the offset known now.
    Task<QDateTime> editInBackendTime(const FileSyncRow& row, QDateTime mtime, qint64 offsetMs);
    void recordFailure(const char* stage, std::exception_ptr error) const;
    // The outbox's settling of a change of key that failed to go out (settleFailedSend).
    Task<std::optional<PushRefusal>> settle(qint64 opId, FileSyncRow key, std::exception_ptr failure, const char* stage, bool countAttempt);
    Task<FilePullResult> pullImpl();
    Task<int> scanImpl();
    Task<int> drainImpl();
    // The version of each file this device last sent or pulled, by path: its fingerprint and
    // the time the backend has for it. The scan does not take it for a change of this device,
    // and a pull dates it by that time, never by the clock offset known later.
    // The row's id lets a scan that finds the file gone send its deletion (a rename is that
    // deletion and a new file), and a pull leaves a version this device removed removed.
    struct KnownVersion {
        QString fingerprint;
        std::optional<qint64> backendMs;
        QString rowId;
    };
    QString pulledKey() const;
    Task<QHash<QString, KnownVersion>> readKnown();
    Task<void> writeKnown(QHash<QString, KnownVersion> known);
    Task<void> rememberVersion(QString path, KnownVersion version);
    Task<void> forgetVersion(QString path);
    Task<void> forgetUndatedBefore(qint64 sinceMs);
    // Queues the deletion of a file this device last had synced at backendMs and that is gone
    // from disk, dated just after that version and no earlier than sinceMs of this device's
    // clock (it was still there then); nothing when a change of it already waits.
    Task<bool> queueRemoval(FileSyncRow key, qint64 backendMs, qint64 sinceMs);
    // The backend's time of the version of the file at path this device last had synced.
    Task<std::optional<qint64>> removedVersionMs(QString path);
    // The local file at path in the backend's time.
    Task<QDateTime> localInBackendTime(const FileSyncRow& row, QString path, QDateTime mtime, qint64 offsetMs);

    QString userId_;
    std::shared_ptr<LocalDatabase> db_;
    QPointer<BackendClient> client_;
    Constants constants_;
    const Clock* clock_;
    KeptBackNotice keptBackNotice_;
    PushRefusalNotice refusalNotice_;
    bool scanned_ = false;
    TaskScope scope_;
};

} // namespace tallisk
