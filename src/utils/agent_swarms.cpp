/*
 * Answers whether agent swarms are on by asking the feature flags.
 */
#include "utils/agent_swarms.h"

#include "feature_flags.h"

namespace tallisk {

bool isAgentSwarmsEnabled()
{
    return isFeatureEnabled(QStringLiteral("agent_swarms"));
}

} // namespace tallisk
