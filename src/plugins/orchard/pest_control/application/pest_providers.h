#pragma once

#include "plugins/orchard/pest_control/data/pest_repository.h"
#include "plugins/orchard/pest_control/data/pest_vision_service.h"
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

// A list that follows local rows once its readiness wait has ended; a failed wait still shows
// what the local rows hold.
template <typename T>
class PestListWatch : public AsyncNotifier<QList<T>> {
public:
    using Open = std::function<std::unique_ptr<QObject>(std::function<void(QList<T>)>, std::function<void(std::exception_ptr)>)>;
    PestListWatch(std::function<Task<void>()> ready, Open open);
    ~PestListWatch() override;

private:
    std::unique_ptr<QObject> watch_;
    TaskScope scope_;
};

// Keyed by tree id: the tree's reports, newest day first, following the local mirror.
extern const ProviderFamily<PestListWatch<PestReportEntity>, QString> reportsForTreeProvider;
// Keyed by tree id: its alerts that are not dismissed, after the dictionary's first pull.
extern const ProviderFamily<PestListWatch<PestAlertEntity>, QString> alertsForTreeProvider;

} // namespace tallisk
