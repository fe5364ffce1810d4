#pragma once

#include "platform/backend/backend_clock_offset.h"
#include "services/sync/push_refusal.h"
#include "services/sync/sync_domain.h"
#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/time.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class BackendClient;
class BackendQuery;
class LocalDatabase;

// What a pull of all generic tables applied: rows per table ("__shared__" for the projects
// shared with the user), or the error that ended it.
struct GenericPullResult {
    std::optional<QString> error;
    QMap<QString, qint64> counts;

    qint64 total() const;
    QString toString() const;
};

// A change of a row merged with another device's write of it since the version the change was
// made over: the fields only one of them changed are both kept; a field both changed goes to the
// later of the two, and the other's value gave way.
struct FieldMerge {
    // What goes out; none when nothing of the change is left to write.
    std::optional<Json> row;
    QStringList mineGaveWay, theirsGaveWay;
    // The other device removed the row after the change was made.
    bool setAside = false;
};
FieldMerge mergeRowFields(const Json& base, const Json& mine, const Json& theirs, bool theirsNewer);

// A change that met another device's change of the same row, as the user hears of it.
struct RowConflict {
    enum class Outcome {
        theirsKept,     // fields of this device's change gave way to a later change of another device
        mineKept,       // fields another device changed gave way to this device's later change
        editSetAside,   // the row was removed on another device after this device changed it
        deleteSetAside, // the row was changed on another device after this device removed it
    };
    QString table;
    QString rowId;
    QString itemName;
    QStringList fields;
    Outcome outcome = Outcome::theirsKept;
};

// The offset the syncs of the user date this device's changes by: what was kept on disk,
// narrowed by the Date of every reply the client had; 0 while nothing tells the clocks apart.
Task<qint64> backendClockOffsetMs(LocalDatabase& db, QString userId, const BackendClient* client, const Clock& clock);
// Gives the client what an earlier run of the user saved of the backend's clock, so every date
// it hands out before this run's first reply is in the backend's time.
Task<void> seedBackendClock(std::shared_ptr<LocalDatabase> db, QString userId, QPointer<BackendClient> client);

// Keeps the user's rows of the domain tables in step with the backend: pushes of one row, the
// outbox drain, and cursor pulls by user_seq in pages. The outbox is written ahead: a change is
// queued before it is sent and leaves the outbox once the backend has acknowledged it, so a
// kill, a sign-out or an outage at any point leaves it for the next drain.
class GenericSyncService : public QObject {
    Q_OBJECT
public:
    using FlagReader = std::function<bool()>;
    using FeatureIdsReader = std::function<QStringList()>;

    GenericSyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client, QStringList tables,
                       FlagReader episodesEnabled, FeatureIdsReader enabledFeatureIds, QObject* parent = nullptr);
    ~GenericSyncService() override;

    static const QStringList& defaultTables();
    static const QStringList& allTables();
    // The feature ids of which one must be enabled for the table to sync; none for ungated tables.
    static std::optional<QStringList> featureGatesForTable(const QString& table);
    static QString opUpsert(const QString& table);
    static QString opDelete(const QString& table);
    static constexpr int kPageSize = 500;

    const QString& userId() const { return userId_; }

    // A refusal stays queued (and is reported); a later write of the row replaces it.
    Task<GenericPushResult> pushUpsert(Json row, QString table);
    // `at`: when the delete was made (a delete queued first with writeLocalDelete); none: now.
    Task<GenericPushResult> pushDelete(QString rowId, QString table, QDateTime at = {});
    // Local-first writes: the local row (a bucket row's values; the deletion time) and the
    // queued change are written in one transaction, for a pushUpsert or pushDelete to follow.
    Task<void> writeLocalUpsert(Json row, QString table, LocalRowValues local);
    Task<void> writeLocalDelete(QString rowId, QString table, QDateTime at);
    // Puts back an upsert of the row that waited (its payload as queued) with the local row it
    // made, in one transaction: a later write that replaced it was refused and is undone.
    Task<void> restoreWaitingUpsert(QString rowId, QString table, QString payload, LocalRowValues local);
    // Outbox operations that left the outbox in this run (sent, dropped as stale, or refused for good).
    Task<int> drainPending();
    std::function<Task<int>()> drainFunction();
    // Rows pulled; 0 when the table's feature is off.
    Task<qint64> pullTable(QString table);
    Task<GenericPullResult> pull();
    Task<qint64> pullSharedProjects();

    bool isTableOpen(const QString& table) const;
    // The owner is going, and with it the backend client: work in flight stops at its next step
    // (its changes stay in the outbox) and nothing after it reaches the client.
    void stop();
    // The clock this device's changes are dated by (the system's unless a test gives one).
    void useClock(const Clock& clock) { clock_ = &clock; }
    // The device's clock: rows this device stamps are dated by it, as its queued changes are.
    const Clock& clock() const { return *clock_; }

Q_SIGNALS:
    // The backend did not take a change and not for an outage: refused for good (it left the
    // outbox), refused for now, or with no room for it. Also recorded as "sync.push_rejected".
    void pushRejected(const tallisk::PushRefusal& refusal);
    // Two devices changed one row: what of it gave way. Also recorded as "sync.row_conflict".
    void rowConflict(const tallisk::RowConflict& conflict);

private:
    // A query on the backend client; CancelledError once stopped.
    BackendQuery from(const QString& table);
    // The public operations run these bound to the service and to the caller, so that a caller
    // that gives up (a timed-out sync run) stops them.
    Task<int> drainPendingImpl();
    Task<GenericPullResult> pullImpl();
    Task<qint64> pullSharedProjectsImpl();
    Task<qint64> pullSingleTable(QString table);
    // Queues the change, then sends it when the table is open.
    // A send of the change, given the offset it was made with (none when none was known) and
    // the change as the outbox holds it.
    using MadeWithSend = std::function<Task<std::optional<Json>>(const std::optional<QString>& madeWith, const QString& queued)>;
    Task<GenericPushResult> push(QString table, QString rowId, QString kind, QString payload, MadeWithSend send);
    // Sends a queued operation unless it has left the outbox meanwhile; false when it had. A
    // send that answers none wrote nothing: a newer row came in instead.
    Task<bool> sendQueued(qint64 opId, QString table, std::function<Task<bool>()> stale, std::function<Task<std::optional<Json>>()> send);
    Task<bool> isStaleOp(const QString& table, const QString& rowId, const Json& payload);
    Task<bool> isStaleDelete(const QString& table, const QString& rowId, const Json& payload, const QDateTime& queuedAt);
    // The same checks, telling the user of a change they drop.
    Task<bool> upsertGivesWay(QString table, QString rowId, Json payload);
    Task<bool> deleteGivesWay(QString table, QString rowId, Json payload, QDateTime queuedAt);
    void tellConflict(RowConflict conflict);
    // The kinds of a row's operations in the table: any of them is superseded by a later write.
    static QStringList rowKinds(const QString& table);
    Task<Json> sendUpsert(const QString& table, const Json& row);
    // A row the backend has is written only on the version this device last had of it; when
    // another device wrote it since, its row is pulled and the change goes out only if it is
    // newer (none when it is not).
    Task<std::optional<Json>> sendConditionalUpsert(QString table, Json row);
    static constexpr int kConditionAttempts = 5;
    // A newer version of the row that this device could not read was set aside: no change made
    // without it goes over it (SetAsideConflictError).
    Task<void> refuseOverSetAside(QString table, QString rowId);
    // Dated when the delete was made (this device's clock), in the backend's time: by the range
    // of the offset known then when the outbox kept it (see datingOffsetMs). With a base, only
    // on that version of the row (null when the backend's row is another).
    Task<Json> sendDelete(const QString& table, const QString& rowId, const QDateTime& madeAt, std::optional<QString> madeWithOffset,
                          std::optional<qint64> base);
    Task<std::optional<Json>> sendDeleteOf(QString table, QString rowId, QDateTime madeAt, std::optional<QString> madeWithOffset = std::nullopt);
    // The outbox's settling of a failed send (settleFailedSend), told as pushRejected; a drain
    // counts the attempt.
    Task<std::optional<PushRefusal>> judgeFailure(std::exception_ptr failure, qint64 opId, QString table, QString rowId, QString payload,
                                                  const char* stage);

    // The offset, read from disk once; every stamped reply and the client's replies narrow it.
    Task<qint64> backendOffsetMs();
    // Reads the saved offset once, however many ask at the same time.
    Task<void> loadOffset();
    // When a request left, by the boot clock that the backend client and offset_ keep the
    // backend's clock against.
    struct SentAt {
        qint64 bootMs = 0;
    };
    SentAt sentNow() const;
    Task<void> learnOffset(SentAt sent, const Json& sentTime, const Json& stored, const char* column);
    // A time of this device's clock in the backend's, as the text the backend stores.
    Json inBackendTime(const Json& deviceTime, qint64 offsetMs) const;

    QString userId_;
    const Clock* clock_ = &Clock::system();
    // Against bootClockMs().
    BackendClockOffset offset_;
    bool offsetLoaded_ = false;
    std::optional<SharedFuture<void>> offsetLoad_;
    std::shared_ptr<LocalDatabase> db_;
    BackendClient* client_;
    QStringList tables_;
    FlagReader episodesEnabled_;
    FeatureIdsReader enabledFeatureIds_;
    // Every send of a queued operation, direct or drained, one at a time: two sends of one row
    // never overtake each other, and a superseded operation is seen before it goes out.
    SerialQueue sends_;
    // Operations a direct push is about to send; a drain leaves them to it.
    QSet<qint64> directSends_;
    TaskScope scope_;
};

} // namespace tallisk

Q_DECLARE_METATYPE(tallisk::RowConflict)
