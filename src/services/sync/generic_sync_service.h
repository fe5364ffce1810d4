#pragma once

#include "services/sync/sync_domain.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class BackendClient;
class LocalDatabase;

// What a pull of all generic tables applied: rows per table ("__shared__" for the projects
// shared with the user), or the error that ended it.
struct GenericPullResult {
    std::optional<QString> error;
    QMap<QString, qint64> counts;

    qint64 total() const;
    QString toString() const;
};

// Keeps the user's rows of the domain tables in step with the backend: pushes of one row (sent
// at once, queued in the outbox when the backend cannot be reached), the outbox drain, and
// cursor pulls by user_seq in pages.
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

    Task<GenericPushResult> pushUpsert(Json row, QString table);
    Task<GenericPushResult> pushDelete(QString rowId, QString table);
    // Outbox operations that left the outbox in this run (sent or dropped as stale).
    Task<int> drainPending();
    std::function<Task<int>()> drainFunction();
    // Rows pulled; 0 when the table's feature is off.
    Task<qint64> pullTable(QString table);
    Task<GenericPullResult> pull();
    Task<qint64> pullSharedProjects();

    bool isTableOpen(const QString& table) const;

Q_SIGNALS:
    // The backend refused a change for good (not an outage): the local row is not on the
    // backend. Also recorded as "sync.push_rejected".
    void pushRejected(const QString& table, const QString& rowId, const QString& message);

private:
    // The public operations run these bound to the service and to the caller, so that a caller
    // that gives up (a timed-out sync run) stops them.
    Task<int> drainPendingImpl();
    Task<GenericPullResult> pullImpl();
    Task<qint64> pullSharedProjectsImpl();
    Task<qint64> pullSingleTable(QString table);
    // Sends now when the table is open; queues the change when it is closed or unreachable.
    Task<GenericPushResult> push(QString table, QString rowId, QString kind, QString payload, std::function<Task<Json>()> send);
    Task<bool> isStaleOp(const QString& table, const QString& rowId, const Json& payload);
    Task<bool> isStaleDelete(const QString& table, const QString& rowId, const QDateTime& queuedAt);
    Task<Json> sendUpsert(const QString& table, const Json& row);
    Task<Json> sendDelete(const QString& table, const QString& rowId);
    // Rethrows a cancellation; reports and answers true for the backend's refusal.
    bool isFinalRefusal(std::exception_ptr failure, const QString& table, const QString& rowId, const char* stage);

    QString userId_;
    std::shared_ptr<LocalDatabase> db_;
    BackendClient* client_;
    QStringList tables_;
    FlagReader episodesEnabled_;
    FeatureIdsReader enabledFeatureIds_;
    TaskScope scope_;
};

// Whether a push failure may pass once the backend is reachable again: anything but the
// backend's refusal, and refusals whose code begins with "5".
bool isTransientPushError(const std::exception& error);

} // namespace tallisk
