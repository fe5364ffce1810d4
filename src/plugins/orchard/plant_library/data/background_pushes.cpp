#include "plugins/orchard/plant_library/data/background_pushes.h"

#include "services/sync/generic_sync_service.h"
#include "utils/async/task_scope.h"

#include <optional>

namespace tallisk {

namespace {

Task<void> runPush(std::shared_ptr<GenericSyncService> sync, std::optional<Json> row, QString id, QString table,
                   std::shared_ptr<Completer<void>> done)
{
    try {
        if (sync && row) {
            auto pushing = sync->pushUpsert(std::move(*row), table);
            co_await std::move(pushing);
        } else if (sync) {
            auto pushing = sync->pushDelete(id, table);
            co_await std::move(pushing);
        }
    } catch (...) {
        done->complete();
        throw;
    }
    done->complete();
}

} // namespace

void BackgroundPushes::upsert(Json row, QString table)
{
    auto done = std::make_shared<Completer<void>>();
    pushes_ << done->future();
    spawnDetached(runPush(sync_, std::move(row), QString(), std::move(table), done), "orchard row push");
}

void BackgroundPushes::remove(QString id, QString table)
{
    auto done = std::make_shared<Completer<void>>();
    pushes_ << done->future();
    spawnDetached(runPush(sync_, std::nullopt, std::move(id), std::move(table), done), "orchard row delete push");
}

Task<void> BackgroundPushes::settle()
{
    const QList<SharedFuture<void>> pushes = std::exchange(pushes_, {});
    for (const SharedFuture<void>& p : pushes)
        co_await p;
}

} // namespace tallisk
