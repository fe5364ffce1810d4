#include "plugins/orchard/plant_library/data/tree_repository.h"

#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "services/sync/local_db_companions.h"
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
        decoded << (j ? *j : Json{{"id", r.id.toStdString()}});
    }
    return decodeRowsSkippingBad<TreeEntity>(kTreesTable, decoded, &TreeEntity::fromJson);
}

// Holds the service for as long as the push runs; a failure is the outbox's to retry.
Task<void> runPush(std::shared_ptr<GenericSyncService> sync, std::optional<Json> row, QString id, std::shared_ptr<Completer<void>> done)
{
    try {
        if (row) {
            auto pushing = sync->pushUpsert(std::move(*row), kTreesTable);
            co_await std::move(pushing);
        } else {
            auto pushing = sync->pushDelete(id, kTreesTable);
            co_await std::move(pushing);
        }
    } catch (...) {
        done->complete();
        throw;
    }
    done->complete();
}

} // namespace

QString TreeRepository::requireUser() const
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(kNoSession);
    return *user;
}

void TreeRepository::push(Json row)
{
    auto done = std::make_shared<Completer<void>>();
    pushes_ << done->future();
    spawnDetached(runPush(sync_, std::move(row), QString(), done), "tree push");
}

void TreeRepository::pushDelete(QString id)
{
    auto done = std::make_shared<Completer<void>>();
    pushes_ << done->future();
    spawnDetached(runPush(sync_, std::nullopt, std::move(id), done), "tree delete push");
}

Task<void> TreeRepository::settlePushes()
{
    const QList<SharedFuture<void>> pushes = std::exchange(pushes_, {});
    for (const SharedFuture<void>& p : pushes)
        co_await p;
}

std::unique_ptr<QObject> TreeRepository::watchAllTrees(std::function<void(QList<TreeEntity>)> onList, std::function<void(std::exception_ptr)> onError)
{
    const QString user = requireUser();
    std::shared_ptr<LocalDatabase> db = db_;
    return std::make_unique<LocalRowsWatch>([db, user] { return db->trees().watchTrees(user); },
                                            [onList = std::move(onList)](const SqlRows& rows) {
                                                std::vector<LocalTree> trees;
                                                for (const SqlRow& r : rows)
                                                    trees.push_back(LocalTree::fromRow(r));
                                                onList(treesOf(trees));
                                            },
                                            std::move(onError));
}

Task<QList<TreeEntity>> TreeRepository::getAllTrees()
{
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
    if (ready_) {
        auto readying = ready_(kTreesTable);
        co_await std::move(readying);
    }
    auto getting = db_->trees().getTree(id);
    const std::optional<LocalTree> row = co_await std::move(getting);
    if (!row || row->deletedAt)
        co_return std::nullopt;
    co_return TreeEntity::fromJson(parseJson(row->entityJson));
}

Task<TreeEntity> TreeRepository::createTree(TreeEntity tree)
{
    Json row = tree.toJson();
    co_await db_->trees().upsertTree(
        LocalTreesCompanion::insert(tree.id, tree.userId, toJsonText(row), tree.updatedAt, tree.createdAt).values());
    push(std::move(row));
    co_return tree;
}

Task<TreeEntity> TreeRepository::updateTree(TreeEntity tree)
{
    tree.updatedAt = QDateTime::currentDateTimeUtc();
    Json row = tree.toJson();
    auto getting = db_->trees().getTree(tree.id);
    const std::optional<LocalTree> existing = co_await std::move(getting);
    const std::optional<qint64> seq = existing ? existing->userSeq : std::nullopt;
    const std::optional<QDateTime> deleted = existing ? existing->deletedAt : std::nullopt;
    co_await db_->trees().upsertTree(
        LocalTreesCompanion::insert(tree.id, tree.userId, toJsonText(row), tree.updatedAt, tree.createdAt, seq, deleted).values());
    push(std::move(row));
    co_return tree;
}

Task<void> TreeRepository::deleteTree(QString id)
{
    co_await db_->trees().softDeleteLocalTree(id, QDateTime::currentDateTimeUtc());
    pushDelete(std::move(id));
}

} // namespace tallisk
