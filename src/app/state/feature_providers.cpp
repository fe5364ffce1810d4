/*
 * Builds the list of features the user has enabled by filtering the registry against the ids in
 * the user's settings, and is rebuilt when those ids change.
 */
#include "app/state/feature_providers.h"

#include "app/state/sync/sync_providers.h"
#include "plugins/domain_models.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<FeatureList> enabledFeaturesProvider(QStringLiteral("enabledFeaturesProvider"), [](StateContainer& c) {
    const QStringList enabled = c.track(userSettingsEnabledFeatureIdsProvider).value();
    FeatureList out;
    for (std::shared_ptr<const Feature>& feature : FeatureRegistry::all())
        if (enabled.contains(feature->id()))
            out.push_back(std::move(feature));
    return out;
});

} // namespace tallisk
