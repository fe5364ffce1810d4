#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"

#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_realtime.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_query.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/stores/generic_row_keys.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/uuid.h"

#include <QtCore/QPointer>

#include <algorithm>

namespace tallisk {

namespace {

QList<TreeRecipeSelection> selectionsOf(const std::vector<LocalGenericRow>& rows, const QString& treeId)
{
    QList<Json> matching;
    for (const LocalGenericRow& r : rows) {
        if (r.deletedAt)
            continue;
        const std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        if (!j || !j->is_object()) {
            recordSkippedRow(kRecipeSelectionsTable, Json{{"id", r.id.toStdString()}}, nullptr);
            continue;
        }
        if (j->value("tree_id", Json(nullptr)) == treeId.toStdString())
            matching << *j;
    }
    return decodeRowsSkippingBad<TreeRecipeSelection>(kRecipeSelectionsTable, matching, &TreeRecipeSelection::fromSupabaseRow);
}

QList<PlantGroupEntity> groupsOf(const std::vector<LocalGenericRow>& rows)
{
    QList<Json> decoded;
    for (const LocalGenericRow& r : rows)
        if (!r.deletedAt) {
            const std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
            decoded << (j ? *j : Json{{"id", r.id.toStdString()}});
        }
    QList<PlantGroupEntity> out = decodeRowsSkippingBad<PlantGroupEntity>(kPlantGroupsTable, decoded, &PlantGroupEntity::fromJson);
    std::stable_sort(out.begin(), out.end(), [](const PlantGroupEntity& a, const PlantGroupEntity& b) {
        return a.sortOrder != b.sortOrder ? a.sortOrder < b.sortOrder : a.createdAt < b.createdAt;
    });
    return out;
}

bool isUnknownTable(const std::exception& e)
{
    const auto* be = dynamic_cast<const BackendError*>(&e);
    return be && be->code == QLatin1String("PGRST205");
}

Task<QStringList> membersOf(BackendClient* client, QString groupId)
{
    BackendQuery q = client->from(kPlantGroupMembersTable);
    q.select(QStringLiteral("tree_id")).eq(QStringLiteral("group_id"), groupId.toStdString()).order(QStringLiteral("added_at"), false);
    Json rows;
    try {
        rows = co_await q.execute();
    } catch (const std::exception& e) {
        if (!isUnknownTable(e))
            throw;
        co_return QStringList();
    }
    QStringList out;
    for (const Json& r : rows)
        if (r.contains("tree_id") && r["tree_id"].is_string())
            out << QString::fromStdString(r["tree_id"].get<std::string>());
    co_return out;
}

// The members of one group, read again on every realtime change of its rows and on every
// (re)join, so a change missed while disconnected shows up too. Only the newest read is shown.
class MembersWatch : public QObject {
public:
    MembersWatch(BackendClient* client, QString groupId, std::function<void(QStringList)> onList, std::function<void(std::exception_ptr)> onError)
        : client_(client), groupId_(std::move(groupId)), onList_(std::move(onList)), onError_(std::move(onError))
    {
        scope_.spawn([this] { return start(); }, "group members watch");
    }

    ~MembersWatch() override
    {
        scope_.cancel();
        if (channel_)
            client_->realtime().removeChannel(channel_);
    }

private:
    Task<void> start()
    {
        const quint64 first = ++reads_;
        try {
            auto reading = membersOf(client_, groupId_);
            QStringList members = co_await std::move(reading);
            if (first == reads_)
                onList_(std::move(members));
            BackendQuery probe = client_->from(kPlantGroupMembersTable);
            probe.select(QStringLiteral("id")).limit(0);
            co_await probe.execute();
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& e) {
            // A backend without the table has nothing to follow.
            if (!isUnknownTable(e))
                onError_(std::current_exception());
            co_return;
        } catch (...) {
            onError_(std::current_exception());
            co_return;
        }
        channel_ = client_->realtime().channel(QStringLiteral("orchard-group-members-") + newUuidV4());
        channel_->onRowChange(QStringLiteral("*"), kPlantGroupMembersTable, QStringLiteral("group_id=eq.") + groupId_, [this](const Json&) { reread(); });
        connect(channel_, &BackendChannel::statusChanged, this, [this](BackendChannel::Status status) {
            if (status == BackendChannel::Status::Joined)
                reread();
        });
        channel_->subscribe();
    }

    void reread()
    {
        const quint64 n = ++reads_;
        scope_.spawn(
            [this, n]() -> Task<void> {
                try {
                    auto reading = membersOf(client_, groupId_);
                    QStringList members = co_await std::move(reading);
                    if (n == reads_)
                        onList_(std::move(members));
                } catch (const CancelledError&) {
                    throw;
                } catch (...) {
                    if (n == reads_)
                        onError_(std::current_exception());
                }
            },
            "group members read");
    }

    BackendClient* client_;
    QString groupId_;
    std::function<void(QStringList)> onList_;
    std::function<void(std::exception_ptr)> onError_;
    QPointer<BackendChannel> channel_;
    quint64 reads_ = 0;
    TaskScope scope_;
};


} // namespace

Task<QList<TreeStageTransition>> ProtocolRepository::stageTransitionsForTree(QString treeId)
{
    BackendQuery q = client_->from(kStageTransitionsTable);
    q.select().eq(QStringLiteral("tree_id"), treeId.toStdString()).order(QStringLiteral("transitioned_at"), false);
    const Json rows = co_await q.execute();
    QList<TreeStageTransition> out;
    for (const Json& r : rows)
        out << TreeStageTransition::fromJson(r);
    co_return out;
}

Task<void> ProtocolRepository::appendAutoStageTransition(GrowthStage stage, QString treeId)
{
    const QString text = growthStageDbValue(stage);
    BackendQuery latest = client_->from(kStageTransitionsTable);
    latest.select(QStringLiteral("stage")).eq(QStringLiteral("tree_id"), treeId.toStdString()).order(QStringLiteral("transitioned_at"), false).limit(1);
    const Json rows = co_await latest.execute();
    if (rows.is_array() && !rows.empty() && rows[0].value("stage", Json(nullptr)) == text.toStdString())
        co_return;
    BackendQuery insert = client_->from(kStageTransitionsTable);
    insert.insert(Json{{"tree_id", treeId.toStdString()}, {"stage", text.toStdString()}, {"source", "auto"}});
    co_await insert.execute();
}

Task<QList<TreeRecipeSelection>> RecipeSelectionRepository::listForTree(QString treeId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<TreeRecipeSelection>();
    auto listing = db_->genericRows().listGenericRows(kRecipeSelectionsTable, *user);
    co_return selectionsOf(co_await std::move(listing), treeId);
}

std::unique_ptr<QObject> RecipeSelectionRepository::watchForTree(QString treeId, std::function<void(QList<TreeRecipeSelection>)> onList,
                                                                 std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        return std::make_unique<QObject>();
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, u = *user] { return db->genericRows().watchGenericRows(kRecipeSelectionsTable, u); },
                                            [treeId](const SqlRows& rows) {
                                                std::vector<LocalGenericRow> locals;
                                                for (const SqlRow& r : rows)
                                                    locals.push_back(LocalGenericRow::fromRow(r));
                                                return selectionsOf(locals, treeId);
                                            },
                                            std::move(onList), std::move(onError));
}

Task<std::optional<TreeRecipeSelection>> RecipeSelectionRepository::getActive(RecipeKind kind, QString treeId)
{
    auto listing = listForTree(treeId);
    const QList<TreeRecipeSelection> all = co_await std::move(listing);
    for (const TreeRecipeSelection& s : all)
        if (s.recipeKind == kind)
            co_return s;
    co_return std::nullopt;
}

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
    if (notes)
        row["notes"] = notes->toStdString();
    row["selected_at"] = row["updated_at"];
    const QString id = jsonString(row, "id");
    auto writing = pushes_.writeGenericRow(std::move(row), kRecipeSelectionsTable, db_);
    co_await std::move(writing);
    co_return id;
}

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

Task<void> PlantGroupRepository::write(Json row)
{
    auto writing = pushes_.writeGenericRow(std::move(row), kPlantGroupsTable, db_);
    co_await std::move(writing);
}

Task<PlantGroupEntity> PlantGroupRepository::createGroup(QString name)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    const QString now = nowIsoUtc();
    Json row{{"id", newUuidV4().toStdString()}, {"user_id", user->toStdString()}, {"name", name.toStdString()},
             {"sort_order", 0},                 {"created_at", now.toStdString()},  {"updated_at", now.toStdString()}};
    co_await write(row);
    co_return PlantGroupEntity::fromJson(row);
}

Task<void> PlantGroupRepository::updateGroup(QString groupId, QString name)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return;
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

Task<QStringList> PlantGroupRepository::getMembers(QString groupId)
{
    auto reading = membersOf(client_, std::move(groupId));
    co_return co_await std::move(reading);
}

std::unique_ptr<QObject> PlantGroupRepository::watchMembers(QString groupId, std::function<void(QStringList)> onList,
                                                            std::function<void(std::exception_ptr)> onError)
{
    return std::make_unique<MembersWatch>(client_, std::move(groupId), std::move(onList), std::move(onError));
}

Task<void> PlantGroupRepository::setMembers(QString groupId, QStringList treeIds)
{
    auto reading = getMembers(groupId);
    const QStringList current = co_await std::move(reading);
    for (const QString& id : current)
        if (!treeIds.contains(id))
            co_await removeMember(groupId, id);
    for (const QString& id : treeIds)
        if (!current.contains(id))
            co_await addMember(groupId, id);
}

Task<void> PlantGroupRepository::addMember(QString groupId, QString treeId)
{
    BackendQuery q = client_->from(kPlantGroupMembersTable);
    q.upsert(Json{{"group_id", groupId.toStdString()}, {"tree_id", treeId.toStdString()}}, QStringLiteral("group_id,tree_id"));
    co_await q.execute();
}

Task<void> PlantGroupRepository::removeMember(QString groupId, QString treeId)
{
    BackendQuery q = client_->from(kPlantGroupMembersTable);
    q.remove().eq(QStringLiteral("group_id"), groupId.toStdString()).eq(QStringLiteral("tree_id"), treeId.toStdString());
    co_await q.execute();
}

} // namespace tallisk
