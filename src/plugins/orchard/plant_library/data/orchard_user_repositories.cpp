/*
 * Keeps the signed-in user's stage transitions, recipe selections, plant groups and group
 * memberships as JSON rows in the local generic tables. Reads list or watch a user's rows, drop
 * the deleted ones, decode the rest and sort where order matters; lists and watches share the same
 * helpers, so both give the same result. Writes build a row and hand it to pushes_ along with the
 * local database. Selections and memberships are looked up by their key columns first, so that a
 * repeated choice reuses its row instead of adding a second.
 */
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"

#include "platform/backend/backend_client.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/stores/generic_row_keys.h"
#include "services/sync/local_db/local_database.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <algorithm>

namespace tallisk {

namespace {

// The live local rows of the table whose column holds the value; an unreadable one is set aside.
QList<Json> liveRowsWhere(const std::vector<LocalGenericRow>& rows, const QString& table, const char* column, const QString& value)
{
    QList<Json> matching;
    for (const LocalGenericRow& r : rows) {
        // Deleted rows stay in the table with a deletion time, so readers have to filter them out.
        if (r.deletedAt)
            continue;
        const std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        if (!j || !j->is_object()) {
            recordSkippedRow(table, Json{{"id", r.id.toStdString()}}, nullptr);
            continue;
        }
        // A row whose column is missing, null or not a string doesn't match, because JSON values
        // of different types are unequal.
        if (j->value(column, Json(nullptr)) == value.toStdString())
            matching << *j;
    }
    return matching;
}

QList<TreeRecipeSelection> selectionsOf(const std::vector<LocalGenericRow>& rows, const QString& treeId)
{
    return decodeRowsSkippingBad<TreeRecipeSelection>(kRecipeSelectionsTable, liveRowsWhere(rows, kRecipeSelectionsTable, "tree_id", treeId),
                                                      &TreeRecipeSelection::fromSupabaseRow);
}

// The live groups in display order. Text that can't be parsed is replaced by an object holding
// just the row's id, so that when decoding it throws, the skip record can still name the row.
QList<PlantGroupEntity> groupsOf(const std::vector<LocalGenericRow>& rows)
{
    QList<Json> decoded;
    for (const LocalGenericRow& r : rows)
        if (!r.deletedAt) {
            const std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
            decoded << (j ? *j : Json{{"id", r.id.toStdString()}});
        }
    QList<PlantGroupEntity> out = decodeRowsSkippingBad<PlantGroupEntity>(kPlantGroupsTable, decoded, &PlantGroupEntity::fromJson);
    // Lower sort order first, then the older group. Groups given as (order 1, day 5), (order 0,
    // day 9), (order 0, day 3) come out as day 3, day 9, day 5.
    std::stable_sort(out.begin(), out.end(), [](const PlantGroupEntity& a, const PlantGroupEntity& b) {
        return a.sortOrder != b.sortOrder ? a.sortOrder < b.sortOrder : a.createdAt < b.createdAt;
    });
    return out;
}

// The live members of a group, the last added first.
QStringList membersOf(const std::vector<LocalGenericRow>& rows, const QString& groupId)
{
    QList<std::pair<QString, QString>> found;
    for (const Json& j : liveRowsWhere(rows, kPlantGroupMembersTable, "group_id", groupId)) {
        // Tested here because taking a string out of another JSON type throws, which would lose
        // the whole list over one row.
        if (!j.value("tree_id", Json(nullptr)).is_string())
            continue;
        // created_at stands in when added_at is absent. A stamp that isn't a string becomes empty
        // text, which sorts behind the dated members.
        const Json added = j.value("added_at", j.value("created_at", Json(nullptr)));
        found.append({added.is_string() ? QString::fromStdString(added.get<std::string>()) : QString(), QString::fromStdString(j["tree_id"].get<std::string>())});
    }
    // Stamps are compared as text, which matches time order as long as they are written in one ISO
    // format.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList out;
    // Two live rows may name the same tree; with the newest in front, the first one seen decides
    // its place and later ones are dropped.
    for (const auto& [added, tree] : found)
        if (!out.contains(tree))
            out << tree;
    return out;
}

// The two columns that identify a membership. addMember and removeMember both look rows up through
// this key, so they have to agree on it.
GenericRowKey memberKey(const QString& groupId, const QString& treeId)
{
    return GenericRowKey{{QStringLiteral("group_id"), groupId}, {QStringLiteral("tree_id"), treeId}};
}

} // namespace

// The tree's transitions, newest first; empty when nobody is signed in. appendAutoStageTransition
// takes the first entry as the current stage, so the order matters beyond display.
Task<QList<TreeStageTransition>> ProtocolRepository::stageTransitionsForTree(QString treeId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<TreeStageTransition>();
    auto listing = db_->genericRows().listGenericRows(kStageTransitionsTable, *user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    QList<TreeStageTransition> out = decodeRowsSkippingBad<TreeStageTransition>(
        kStageTransitionsTable, liveRowsWhere(rows, kStageTransitionsTable, "tree_id", treeId), &TreeStageTransition::fromJson);
    // Two advances within one instant: the later stage is the newer, as stages only advance.
    std::stable_sort(out.begin(), out.end(), [](const TreeStageTransition& a, const TreeStageTransition& b) {
        // With transitions at 10:00 to stage 2, 10:00 to stage 3 and 09:00 to stage 1, the order
        // is 3, 2, 1.
        return a.transitionedAt != b.transitionedAt ? a.transitionedAt > b.transitionedAt : a.stage > b.stage;
    });
    co_return out;
}

// Records that the tree has entered a stage, unless its newest transition already says so. The
// comparison uses local rows, so repeating the call for an unchanged stage adds nothing once the
// first row is stored.
Task<void> ProtocolRepository::appendAutoStageTransition(GrowthStage stage, QString treeId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    auto loading = stageTransitionsForTree(treeId);
    const QList<TreeStageTransition> history = co_await std::move(loading);
    // Just the newest entry counts: with B after A in the history, asking for B writes nothing,
    // while asking for A adds a row.
    if (!history.isEmpty() && history.first().stage == stage)
        co_return;
    // One reading of the clock serves all three stamps, so the row's transition, creation and
    // update times are equal.
    const std::string now = isoUtc(pushes_.now()).toStdString();
    Json row{{"id", newUuidV4().toStdString()}, {"user_id", user->toStdString()}, {"tree_id", treeId.toStdString()},
             {"stage", growthStageDbValue(stage).toStdString()}, {"source", "auto"}, {"transitioned_at", now},
             {"created_at", now}, {"updated_at", now}};
    auto writing = pushes_.writeGenericRow(std::move(row), kStageTransitionsTable, db_);
    co_await std::move(writing);
}

Task<void> ProtocolRepository::settlePushes()
{
    auto settling = pushes_.settle();
    co_await std::move(settling);
}

Task<QList<TreeRecipeSelection>> RecipeSelectionRepository::listForTree(QString treeId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<TreeRecipeSelection>();
    auto listing = db_->genericRows().listGenericRows(kRecipeSelectionsTable, *user);
    co_return selectionsOf(co_await std::move(listing), treeId);
}

// Follows the tree's selections. The user is read once, here, so a watch keeps following that
// user's rows and has to be opened again after a change of account. When signed out, the caller
// gets an inert object and no callback.
std::unique_ptr<QObject> RecipeSelectionRepository::watchForTree(QString treeId, std::function<void(QList<TreeRecipeSelection>)> onList,
                                                                 std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        return std::make_unique<QObject>();
    // The lambda holds the database itself, not this repository, so the watch may outlive the
    // repository that made it.
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, u = *user] { return db->genericRows().watchGenericRows(kRecipeSelectionsTable, u); },
                                            [treeId](const SqlRows& rows) {
                                                // This decoder runs on a worker, so it works on the
                                                // rows it is given and its own copy of treeId.
                                                std::vector<LocalGenericRow> locals;
                                                for (const SqlRow& r : rows)
                                                    locals.push_back(LocalGenericRow::fromRow(r));
                                                return selectionsOf(locals, treeId);
                                            },
                                            std::move(onList), std::move(onError));
}

// The first live selection of that kind for the tree, or nothing; being signed out also gives
// nothing, since listForTree is then empty.
Task<std::optional<TreeRecipeSelection>> RecipeSelectionRepository::getActive(RecipeKind kind, QString treeId)
{
    auto listing = listForTree(treeId);
    const QList<TreeRecipeSelection> all = co_await std::move(listing);
    for (const TreeRecipeSelection& s : all)
        if (s.recipeKind == kind)
            co_return s;
    co_return std::nullopt;
}

// Makes the recipe the tree's choice for that kind and returns the id of the row holding it.
// Choosing again for the same tree and kind replaces the recipe in that row.
Task<QString> RecipeSelectionRepository::select(RecipeKind kind, QString recipeId, QString treeId, std::optional<QString> notes)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    // The backend keeps one row per tree and kind: a new choice is written over the row this
    // device has of it, a removed one included.
    GenericRowKey key{{QStringLiteral("tree_id"), treeId}, {QStringLiteral("recipe_kind"), recipeKindDbValue(kind)}};
    auto reading = rowOfKeyToWrite(*db_, kRecipeSelectionsTable, *user, std::move(key), pushes_.now());
    Json row = co_await std::move(reading);
    row["recipe_id"] = recipeId.toStdString();
    // Without new notes, whatever notes the row already carries stay, even though the recipe
    // changes.
    if (notes)
        row["notes"] = notes->toStdString();
    // Copied from the row's own update stamp, so both name the same instant.
    row["selected_at"] = row["updated_at"];
    // Read before the row is moved into the write, which leaves nothing to read afterwards.
    const QString id = jsonString(row, "id");
    auto writing = pushes_.writeGenericRow(std::move(row), kRecipeSelectionsTable, db_);
    co_await std::move(writing);
    co_return id;
}

// Removes the tree's choice of that kind. It goes through getActive, so with no live selection, or
// with nobody signed in, it returns without writing.
Task<void> RecipeSelectionRepository::unselect(RecipeKind kind, QString treeId)
{
    auto reading = getActive(kind, std::move(treeId));
    const std::optional<TreeRecipeSelection> active = co_await std::move(reading);
    if (!active)
        co_return;
    auto removing = pushes_.deleteGenericRow(active->id, kRecipeSelectionsTable, db_);
    co_await std::move(removing);
}

Task<void> RecipeSelectionRepository::settlePushes()
{
    auto settling = pushes_.settle();
    co_await std::move(settling);
}

// Follows the user's groups in the same order as listAllGroups. As with the selections, the user
// is fixed when the watch is opened, and a signed-out caller gets an inert object without a
// callback.
std::unique_ptr<QObject> PlantGroupRepository::watchAllGroups(std::function<void(QList<PlantGroupEntity>)> onList,
                                                              std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        return std::make_unique<QObject>();
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, u = *user] { return db->genericRows().watchGenericRows(kPlantGroupsTable, u); },
                                            [](const SqlRows& rows) {
                                                std::vector<LocalGenericRow> locals;
                                                for (const SqlRow& r : rows)
                                                    locals.push_back(LocalGenericRow::fromRow(r));
                                                return groupsOf(locals);
                                            },
                                            std::move(onList), std::move(onError));
}

Task<QList<PlantGroupEntity>> PlantGroupRepository::listAllGroups()
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<PlantGroupEntity>();
    auto listing = db_->genericRows().listGenericRows(kPlantGroupsTable, *user);
    co_return groupsOf(co_await std::move(listing));
}

// The one path by which group rows are written; creating and renaming both end here, so the row
// must already carry its id, user and stamps.
Task<void> PlantGroupRepository::write(Json row)
{
    auto writing = pushes_.writeGenericRow(std::move(row), kPlantGroupsTable, db_);
    co_await std::move(writing);
}

// Creates a group and returns it decoded from the row just written. New groups start with sort
// order 0, so among themselves they line up by creation time, oldest first.
Task<PlantGroupEntity> PlantGroupRepository::createGroup(QString name)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    const QString now = nowIsoUtc();
    Json row{{"id", newUuidV4().toStdString()}, {"user_id", user->toStdString()}, {"name", name.toStdString()},
             {"sort_order", 0},                 {"created_at", now.toStdString()},  {"updated_at", now.toStdString()}};
    // Passed as a copy, because the row is still needed for the return value.
    co_await write(row);
    co_return PlantGroupEntity::fromJson(row);
}

// Renames a group. Unlike createGroup, which throws, it does nothing when nobody is signed in.
Task<void> PlantGroupRepository::updateGroup(QString groupId, QString name)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return;
    // The write takes a whole row, so the stored JSON is the starting point: fields not set below,
    // such as sort_order and created_at, would otherwise be lost on a rename.
    Json row = Json::object();
    auto getting = db_->genericRows().getActiveGenericRow(kPlantGroupsTable, groupId);
    if (const std::optional<LocalGenericRow> existing = co_await std::move(getting))
        if (const std::optional<Json> j = tryParseJson(existing->entityJson.toUtf8()); j && j->is_object())
            row = *j;
    row["id"] = groupId.toStdString();
    row["user_id"] = user->toStdString();
    row["updated_at"] = nowIsoUtc().toStdString();
    row["name"] = name.toStdString();
    co_await write(std::move(row));
}

Task<void> PlantGroupRepository::deleteGroup(QString groupId)
{
    auto removing = pushes_.deleteGenericRow(std::move(groupId), kPlantGroupsTable, db_);
    co_await std::move(removing);
}

Task<void> PlantGroupRepository::settlePushes()
{
    auto settling = pushes_.settle();
    co_await std::move(settling);
}

// The ids of the group's trees, last added first and without repeats; empty when signed out.
Task<QStringList> PlantGroupRepository::getMembers(QString groupId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QStringList();
    auto listing = db_->genericRows().listGenericRows(kPlantGroupMembersTable, *user);
    co_return membersOf(co_await std::move(listing), groupId);
}

std::unique_ptr<QObject> PlantGroupRepository::watchMembers(QString groupId, std::function<void(QStringList)> onList,
                                                            std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user) {
        // Signed out, the empty list is delivered at once, before this function returns, so the
        // callback must not rely on the caller already holding the returned object.
        onList({});
        return std::make_unique<QObject>();
    }
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, u = *user] { return db->genericRows().watchGenericRows(kPlantGroupMembersTable, u); },
                                            [groupId](const SqlRows& rows) {
                                                std::vector<LocalGenericRow> locals;
                                                for (const SqlRow& r : rows)
                                                    locals.push_back(LocalGenericRow::fromRow(r));
                                                return membersOf(locals, groupId);
                                            },
                                            std::move(onList), std::move(onError));
}

// Brings the group to the given trees by writing just the differences. With current members A and
// B and wanted B and C, A is removed, C is added, and B keeps its row and its place. The writes
// run one after another, not as one transaction: if one throws, the earlier ones stand and the
// rest are not tried.
Task<void> PlantGroupRepository::setMembers(QString groupId, QStringList treeIds)
{
    auto reading = getMembers(groupId);
    const QStringList current = co_await std::move(reading);
    for (const QString& id : current)
        if (!treeIds.contains(id))
            co_await removeMember(groupId, id);
    // Additions follow the order of the list, so with rising stamps its last new tree ends up
    // first in getMembers.
    for (const QString& id : treeIds)
        if (!current.contains(id))
            co_await addMember(groupId, id);
}

// A membership is one row per group and tree: adding writes over the row this device has of it
// (a removed one comes back), so two devices' additions and removals of different trees both stay.
Task<void> PlantGroupRepository::addMember(QString groupId, QString treeId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    // The key lookup decides which row is written. Building a row with a fresh id here would leave
    // two rows for one membership.
    auto reading = rowOfKeyToWrite(*db_, kPlantGroupMembersTable, *user, memberKey(groupId, treeId), pushes_.now());
    Json row = co_await std::move(reading);
    // A tree that comes back gets a new added_at, which puts it at the front of the member list
    // rather than at its former place.
    row["added_at"] = row["updated_at"];
    auto writing = pushes_.writeGenericRow(std::move(row), kPlantGroupMembersTable, db_);
    co_await std::move(writing);
}

// Removes one tree from the group. Being signed out, having no such membership or having removed
// it before all end quietly, so the call can be repeated.
Task<void> PlantGroupRepository::removeMember(QString groupId, QString treeId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return;
    auto finding = findGenericRowByKey(*db_, kPlantGroupMembersTable, *user, memberKey(groupId, treeId));
    const std::optional<LocalGenericRow> member = co_await std::move(finding);
    // The lookup by key may return a row that is already deleted; it is left alone, so its
    // deletion isn't written a second time.
    if (!member || member->deletedAt)
        co_return;
    auto removing = pushes_.deleteGenericRow(member->id, kPlantGroupMembersTable, db_);
    co_await std::move(removing);
}

} // namespace tallisk
