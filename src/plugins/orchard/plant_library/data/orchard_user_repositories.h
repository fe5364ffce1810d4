#pragma once

#include "plugins/orchard/plant_library/data/background_pushes.h"
#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/profile_records.h"
#include "plugins/orchard/plant_library/types/protocol_bundle.h"

#include "utils/async/completer.h"

#include <QtCore/QObject>

#include <memory>

namespace tallisk {

class GenericSyncService;

inline const QString kStageTransitionsTable = QStringLiteral("orchard_tree_stage_transitions");
inline const QString kRecipeSelectionsTable = QStringLiteral("orchard_tree_recipe_selections");
inline const QString kPlantGroupsTable = QStringLiteral("orchard_plant_groups");
inline const QString kPlantGroupMembersTable = QStringLiteral("orchard_plant_group_members");

// A tree's growth-stage history, on the backend only.
// A tree's stage history: rows of their own in the local rows first, with their queued push, so
// that a transition recorded offline waits in the outbox.
class ProtocolRepository {
public:
    ProtocolRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync)
        : client_(client), db_(std::move(db)), pushes_(std::move(sync))
    {
    }

    // Newest first.
    Task<QList<TreeStageTransition>> stageTransitionsForTree(QString treeId);
    // Nothing when the newest row already holds the stage.
    Task<void> appendAutoStageTransition(GrowthStage stage, QString treeId);
    Task<void> settlePushes();

private:
    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    BackgroundPushes pushes_;
};

// A tree's recipe of each kind: one row per tree and kind, written locally with its queued push,
// then pushed.
class RecipeSelectionRepository {
public:
    RecipeSelectionRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync)
        : client_(client), db_(std::move(db)), pushes_(std::move(sync))
    {
    }

    Task<QList<TreeRecipeSelection>> listForTree(QString treeId);
    std::unique_ptr<QObject> watchForTree(QString treeId, std::function<void(QList<TreeRecipeSelection>)> onList,
                                          std::function<void(std::exception_ptr)> onError);
    Task<std::optional<TreeRecipeSelection>> getActive(RecipeKind kind, QString treeId);
    // The id of the stored selection row.
    Task<QString> select(RecipeKind kind, QString recipeId, QString treeId, std::optional<QString> notes = std::nullopt);
    Task<void> unselect(RecipeKind kind, QString treeId);
    // The pushes started so far: tests and shutdown wait for them.
    Task<void> settlePushes();

private:
    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    BackgroundPushes pushes_;
};

// Named groups of plants: local rows first, then pushed; members on the backend only.
class PlantGroupRepository {
public:
    PlantGroupRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync)
        : client_(client), db_(std::move(db)), sync_(std::move(sync)), pushes_(sync_)
    {
    }

    // sortOrder, then oldest first; a row that does not read is skipped.
    std::unique_ptr<QObject> watchAllGroups(std::function<void(QList<PlantGroupEntity>)> onList, std::function<void(std::exception_ptr)> onError);
    Task<QList<PlantGroupEntity>> listAllGroups();
    Task<PlantGroupEntity> createGroup(QString name);
    Task<void> updateGroup(QString groupId, QString name);
    Task<void> deleteGroup(QString groupId);
    // Newest added first; empty when the backend lacks the table.
    Task<QStringList> getMembers(QString groupId);
    // The members now, then again after every change on the backend while the watch lives; only
    // the first list when the backend lacks the table.
    std::unique_ptr<QObject> watchMembers(QString groupId, std::function<void(QStringList)> onList, std::function<void(std::exception_ptr)> onError);
    // Removals first, then additions, one at a time.
    Task<void> setMembers(QString groupId, QStringList treeIds);
    Task<void> addMember(QString groupId, QString treeId);
    Task<void> removeMember(QString groupId, QString treeId);

    // The pushes started so far: tests and shutdown wait for them.
    Task<void> settlePushes();

private:
    // The local row and its queued push together, then the push.
    Task<void> write(Json row);

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    BackgroundPushes pushes_;
};

} // namespace tallisk
