/*
 * Settles the temperature and token limit of a request by starting from the protocol's pair and
 * replacing each value on its own.
 */
#include "services/api/model_params.h"

namespace tallisk {

EffectiveParams resolveParams(AiModelProtocol protocol, const std::optional<ModelTuningParams>& params,
                              const std::optional<ModelOverrides>& overrides)
{
    EffectiveParams p = protocol == AiModelProtocol::rarudarud ? EffectiveParams{1.0, 8192} : EffectiveParams{0.7, 4096};
    const bool useOverrides = overrides && overrides->enabled;
    // An enabled override that sets maxTokens alone leaves the temperature to the tuning parameter
    // or the default.
    if (useOverrides && overrides->temperature)
        p.temperature = *overrides->temperature;
    else if (params && params->temperature)
        p.temperature = *params->temperature;
    if (useOverrides && overrides->maxTokens)
        p.maxTokens = *overrides->maxTokens;
    else if (params && params->defaultMaxTokens)
        p.maxTokens = *params->defaultMaxTokens;
    return p;
}

} // namespace tallisk
