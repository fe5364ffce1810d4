/*
 * Appends the tree's stage at the given time to its history when that stage lies past the first
 * listed entry.
 */
#include "plugins/orchard/plant_library/application/stage_auto_advance.h"

#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"

namespace tallisk {

Task<std::optional<QString>> autoAdvanceStage(std::optional<TreeEntity> tree, std::shared_ptr<ProtocolRepository> transitions, QDateTime now)
{
    if (!tree)
        co_return std::nullopt;
    const GrowthStage stage = tree->resolvedGrowthStage(now);
    auto loading = transitions->stageTransitionsForTree(tree->id);
    const QList<TreeStageTransition> history = co_await std::move(loading);
    // An empty history passes, so a tree's first stage is recorded. The comparison relies on
    // GrowthStage values being declared in growth order.
    if (!history.isEmpty() && stage <= history.first().stage)
        co_return std::nullopt;
    auto appending = transitions->appendAutoStageTransition(stage, tree->id);
    co_await std::move(appending);
    co_return growthStageDbValue(stage);
}

} // namespace tallisk
