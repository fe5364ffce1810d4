#pragma once

#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include "utils/async/completer.h"

#include <QtCore/QObject>

#include <memory>

namespace tallisk {

class GenericSyncService;

inline const QString kTreesTable = QStringLiteral("orchard_trees");

// The user's trees: the local trees mirror first, then a push through the generic sync service
// (which queues it in the outbox when the backend is out of reach).
class TreeRepository {
public:
    TreeRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, TableReadyFn ready)
        : client_(client), db_(std::move(db)), sync_(std::move(sync)), ready_(std::move(ready))
    {
    }

    // Newest creation first, now and after every change; a row that does not read is skipped.
    std::unique_ptr<QObject> watchAllTrees(std::function<void(QList<TreeEntity>)> onList, std::function<void(std::exception_ptr)> onError);
    Task<QList<TreeEntity>> getAllTrees();
    // None for an unknown or deleted tree.
    Task<std::optional<TreeEntity>> getTreeById(QString id);
    Task<TreeEntity> createTree(TreeEntity tree);
    // The stored tree, with its new update time.
    Task<TreeEntity> updateTree(TreeEntity tree);
    Task<void> deleteTree(QString id);

    // The pushes started so far: tests and shutdown wait for them.
    Task<void> settlePushes();

private:
    QString requireUser() const;
    void push(Json row);
    void pushDelete(QString id);

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    TableReadyFn ready_;
    QList<SharedFuture<void>> pushes_;
};

} // namespace tallisk
