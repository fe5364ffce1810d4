/*
 * Converts the four token counts of one response into dollars, then reads the model's record, adds
 * to it in a local copy and hands the whole record back along with the added dollars.
 */
#include "services/api/model_cost.h"

#include "models/ai_model.h"
#include "services/compact/token_estimation.h"
#include "services/state/session_cost_accumulator.h"

namespace tallisk {

void addToTotalSessionCost(SessionCostAccumulator& cost, const AiSubModel& model, const UsageSnapshot& usage)
{
    // Prices are per million tokens: 200000 input tokens at 3 dollars give 0.2 * 3 = 0.6.
    const double dollars = double(usage.inputTokens) / 1000000.0 * model.inputPricePerMtok +
                           double(usage.outputTokens) / 1000000.0 * model.outputPricePerMtok +
                           double(usage.cacheReadInputTokens) / 1000000.0 * model.cacheReadPricePerMtok +
                           double(usage.cacheCreationInputTokens) / 1000000.0 * model.cacheWritePricePerMtok;
    ModelUsage record = cost.usageForModel(model.model).value_or(ModelUsage{});
    record.inputTokens += usage.inputTokens;
    record.outputTokens += usage.outputTokens;
    record.cacheReadTokens += usage.cacheReadInputTokens;
    record.cacheCreationTokens += usage.cacheCreationInputTokens;
    record.webSearchRequests += usage.webSearchRequests;
    record.costUSD += dollars;
    // The record holds the sums so far, while dollars is this response's share alone.
    cost.addToTotalCostState(record, model.model, dollars);
}

} // namespace tallisk
