/*
 * Offers care logs through an interface of one write, two one-shot reads and two watches, with an
 * implementation over the local database. Callers hold the returned watch object and get lists or
 * errors through the two callbacks they pass in.
 */
#pragma once

#include "plugins/orchard/plant_library/data/background_pushes.h"
#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"

#include <QtCore/QObject>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

class LocalDatabase;

inline const QString kCareLogsTable = QStringLiteral("orchard_care_logs");

class CareLogRepository {
public:
    virtual ~CareLogRepository() = default;
    // After the local write; the push to the backend runs on.
    virtual Task<CareLogEntity> createLog(CareLogEntity log) = 0;
    // Newest performed first. A row that does not decode fails the call.
    virtual Task<QList<CareLogEntity>> getRecentLogs(int limit) = 0;
    // All logs of the tree that belong to the user, with no limit; deleted ones are left out.
    virtual Task<QList<CareLogEntity>> getLogsForTree(QString treeId) = 0;
    // The user's 100 newest, now and after every change.
    virtual std::unique_ptr<QObject> watchRecentLogs(std::function<void(QList<CareLogEntity>)> onList,
                                                     std::function<void(std::exception_ptr)> onError) = 0;
    // The caller owns the returned object. Lists hold the user's own logs of this tree.
    virtual std::unique_ptr<QObject> watchLogsForTree(QString treeId, std::function<void(QList<CareLogEntity>)> onList,
                                                      std::function<void(std::exception_ptr)> onError) = 0;
};

// The local care log and its queued push together, then the push.
class CareLogRepositoryImpl : public CareLogRepository {
public:
    // ready may be empty, in which case reads do not wait.
    CareLogRepositoryImpl(QString userId, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, TableReadyFn ready)
        : userId_(std::move(userId)), db_(std::move(db)), pushes_(std::move(sync)), ready_(std::move(ready))
    {
    }

    Task<CareLogEntity> createLog(CareLogEntity log) override;
    Task<QList<CareLogEntity>> getRecentLogs(int limit) override;
    Task<QList<CareLogEntity>> getLogsForTree(QString treeId) override;
    std::unique_ptr<QObject> watchRecentLogs(std::function<void(QList<CareLogEntity>)> onList,
                                             std::function<void(std::exception_ptr)> onError) override;
    std::unique_ptr<QObject> watchLogsForTree(QString treeId, std::function<void(QList<CareLogEntity>)> onList,
                                              std::function<void(std::exception_ptr)> onError) override;

    // createLog returns while its push may still be running, so those pushes are reached through
    // this call and not through the log's own task.
    Task<void> settlePushes() { return pushes_.settle(); }

private:
    // Awaited by the two one-shot reads before they list; createLog and the watches do not go
    // through it.
    Task<void> ensureReady();

    // Fixed for the object's life; another user needs another repository.
    QString userId_;
    // Shared, because write and watch callbacks keep their own reference to it.
    std::shared_ptr<LocalDatabase> db_;
    BackgroundPushes pushes_;
    TableReadyFn ready_;
};

} // namespace tallisk
