#pragma once

#include "plugins/orchard/pest_control/data/pest_repository.h"
#include "plugins/orchard/pest_control/data/pest_vision_service.h"
#include "plugins/orchard/plant_library/application/local_list_watch.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <memory>

namespace tallisk {

// Fails with "pestRepositoryProvider read before sign-in." while nobody is signed in.
extern const Provider<std::shared_ptr<PestRepository>> pestRepositoryProvider;
extern const Provider<std::shared_ptr<PestVisionService>> pestVisionServiceProvider;

// Keyed by the search text (empty: the whole dictionary up to the listing's limit).
extern const ProviderFamily<AsyncNotifier<QList<PestEntity>>, QString> pestsProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<PestEntity>>, QString> pestByIdProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<PestTreatmentEntity>>, QString> treatmentByIdProvider;

struct SpeciesPestsKey {
    QString speciesId;
    std::optional<QString> cultivarId;
    bool operator==(const SpeciesPestsKey&) const = default;
};
struct SpeciesPestsKeyHash {
    std::size_t operator()(const SpeciesPestsKey& key) const;
};
extern const ProviderFamily<AsyncNotifier<QList<SpeciesPestEntity>>, SpeciesPestsKey, SpeciesPestsKeyHash> speciesPestsProvider;

// Keyed by tree id: the tree's reports, newest day first, following the local mirror.
extern const ProviderFamily<LocalListWatch<PestReportEntity>, QString> reportsForTreeProvider;
// Keyed by tree id: its alerts that are not dismissed, after the dictionary's first pull.
extern const ProviderFamily<LocalListWatch<PestAlertEntity>, QString> alertsForTreeProvider;

} // namespace tallisk
