#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"

#include <functional>
#include <memory>

namespace tallisk {

class ProtocolRepository;

// Records the tree's current stage when it has moved on past the newest recorded one; an equal
// or earlier stage is never recorded. The stored text of the stage recorded, or none.
Task<std::optional<QString>> autoAdvanceStage(std::optional<TreeEntity> tree, std::shared_ptr<ProtocolRepository> transitions,
                                              QDateTime now = QDateTime::currentDateTimeUtc());

} // namespace tallisk
