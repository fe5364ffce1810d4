#pragma once

#include "plugins/orchard/plant_library/data/background_pushes.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include "utils/async/completer.h"
#include "utils/time.h"

#include <QtCore/QObject>

#include <memory>

namespace tallisk {

class GenericSyncService;

inline const QString kTreesTable = QStringLiteral("orchard_trees");

// The user's trees: the local row and its queued push are written together, then the push goes
// out through the generic sync service (the outbox keeps it while the backend is out of reach).
class TreeRepository {
public:
    TreeRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, TableReadyFn ready,
                   const Clock& clock = Clock::system())
        : client_(client), db_(std::move(db)), pushes_(std::move(sync)), ready_(std::move(ready)), clock_(&clock)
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
    Task<void> write(Json row, LocalRowValues local);

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    BackgroundPushes pushes_;
    TableReadyFn ready_;
    const Clock* clock_;
};

} // namespace tallisk
