/*
 * Keeps the user's trees in the local database and hands each change to the background pushes
 * together with the local write that belongs to it. Creating and updating share one write path,
 * while a deletion has its own and leaves a soft-deleted row. Reads skip rows marked deleted. The
 * watch and the one-time list decode rows through the same helper, so both show the same trees for
 * the same rows.
 */
#include "plugins/orchard/plant_library/data/tree_repository.h"

#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "utils/failures.h"

namespace tallisk {

namespace {

const QString kNoSession = QStringLiteral("Not authenticated — tree repo requires a session.");

QList<TreeEntity> treesOf(const std::vector<LocalTree>& rows)
{
    QList<Json> decoded;
    for (const LocalTree& r : rows) {
        if (r.deletedAt)
            continue;
        const std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        // Text that is not JSON is replaced by an object holding just the row's id, so the row
        // still reaches the decoder and can be told apart there.
        decoded << (j ? *j : Json{{"id", r.id.toStdString()}});
    }
    return decodeRowsSkippingBad<TreeEntity>(kTreesTable, decoded, &TreeEntity::fromJson);
}

} // namespace

// Throws instead of returning an empty id, so a list is never read for a user who does not exist.
QString TreeRepository::requireUser() const
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(kNoSession);
    return *user;
}

Task<void> TreeRepository::write(Json row, LocalRowValues local)
{
    std::shared_ptr<LocalDatabase> db = db_;
    // The local write is handed over as a function that holds its own copies of the database
    // pointer and the values, so it does not depend on this frame.
    auto writing = pushes_.write(std::move(row), kTreesTable, local, [db, local] { return db->trees().upsertTree(local); });
    co_await std::move(writing);
}

Task<void> TreeRepository::settlePushes()
{
    return pushes_.settle();
}

std::unique_ptr<QObject> TreeRepository::watchAllTrees(std::function<void(QList<TreeEntity>)> onList, std::function<void(std::exception_ptr)> onError)
{
    // The user is fixed when the watch starts, so a later change of session needs a new watch. A
    // missing session throws straight from this call and does not go through onError.
    const QString user = requireUser();
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, user] { return db->trees().watchTrees(user); },
                                            [](const SqlRows& rows) {
                                                std::vector<LocalTree> trees;
                                                for (const SqlRow& r : rows)
                                                    trees.push_back(LocalTree::fromRow(r));
                                                return treesOf(trees);
                                            },
                                            std::move(onList), std::move(onError));
}

Task<QList<TreeEntity>> TreeRepository::getAllTrees()
{
    // Checked before the table is made ready, so a call without a session starts no work.
    const QString user = requireUser();
    if (ready_) {
        auto readying = ready_(kTreesTable);
        co_await std::move(readying);
    }
    auto listing = db_->trees().listTrees(user);
    co_return treesOf(co_await std::move(listing));
}

Task<std::optional<TreeEntity>> TreeRepository::getTreeById(QString id)
{
    // Looks up by id alone and asks for no session, unlike the list.
    if (ready_) {
        auto readying = ready_(kTreesTable);
        co_await std::move(readying);
    }
    auto getting = db_->trees().getTree(id);
    const std::optional<LocalTree> row = co_await std::move(getting);
    if (!row || row->deletedAt)
        co_return std::nullopt;
    // A malformed row throws here, while the list skips it.
    co_return TreeEntity::fromJson(parseJson(row->entityJson));
}

Task<TreeEntity> TreeRepository::createTree(TreeEntity tree)
{
    Json row = tree.toJson();
    // The text is taken from row before the next line moves it away. No sequence or deletion time
    // is passed for a new tree.
    LocalRowValues local = LocalTreesCompanion::insert(tree.id, tree.userId, toJsonText(row), tree.updatedAt, tree.createdAt).values();
    co_await write(std::move(row), std::move(local));
    co_return tree;
}

Task<TreeEntity> TreeRepository::updateTree(TreeEntity tree)
{
    // Set before toJson, so the JSON and the row's own column carry the same time.
    tree.updatedAt = clock_->nowUtc();
    auto getting = db_->trees().getTree(tree.id);
    const std::optional<LocalTree> existing = co_await std::move(getting);
    // The stored sequence and deletion time are carried over because the whole local row is
    // written again; without them, updating a deleted tree would bring it back.
    const std::optional<qint64> seq = existing ? existing->userSeq : std::nullopt;
    const std::optional<QDateTime> deleted = existing ? existing->deletedAt : std::nullopt;
    Json row = tree.toJson();
    LocalRowValues local =
        LocalTreesCompanion::insert(tree.id, tree.userId, toJsonText(row), tree.updatedAt, tree.createdAt, seq, deleted).values();
    co_await write(std::move(row), std::move(local));
    co_return tree;
}

Task<void> TreeRepository::deleteTree(QString id)
{
    // One instant serves both the queued deletion and the local mark, so the two agree.
    const QDateTime at = clock_->nowUtc();
    std::shared_ptr<LocalDatabase> db = db_;
    auto removing = pushes_.writeDelete(id, kTreesTable, at, [db, id, at] { return db->trees().softDeleteLocalTree(id, at); });
    co_await std::move(removing);
}

} // namespace tallisk
