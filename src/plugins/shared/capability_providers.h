#pragma once

#include "plugins/shared/inventory/data/inventory_normalizer.h"
#include "plugins/shared/inventory/data/inventory_repository.h"
#include "plugins/shared/schedule/types/schedule_models.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QMap>

#include <memory>
#include <optional>

namespace tallisk {

// Never fails before sign-in: its operations take the user id from their callers.
extern const Provider<std::shared_ptr<InventoryRepository>> inventoryRepositoryProvider;
extern const Provider<std::shared_ptr<InventoryNormalizer>> inventoryNormalizerProvider;
// Item counts per category; none while nobody is signed in. Recomputed after every inventory
// change made through the agent.
extern const Provider<AsyncNotifier<std::optional<QMap<InventoryCategory, qint64>>>> inventoryCategoryCountsProvider;
// "用户库存: 7 项 (农药 2 / 容器 5)", or none.
std::optional<QString> currentInventorySummaryLine(StateContainer& container);

// Fails with "genericScheduleRepositoryProvider read before sign-in." while signed out.
extern const Provider<std::shared_ptr<ScheduleRepository>> genericScheduleRepositoryProvider;
// The schedule repository of a domain.
extern const ProviderFamily<std::shared_ptr<ScheduleRepository>, QString> scheduleRepositoryFamily;

} // namespace tallisk
