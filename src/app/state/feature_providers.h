#pragma once

#include "utils/state/provider.h"

#include <memory>
#include <vector>

namespace tallisk {

class Feature;

using FeatureList = std::vector<std::shared_ptr<const Feature>>;

// The registered features, in registration order, that the user enabled.
extern const Provider<FeatureList> enabledFeaturesProvider;

} // namespace tallisk
