#pragma once

namespace tallisk {

class SessionCostAccumulator;
struct AiSubModel;
struct UsageSnapshot;

// Prices one response's usage with the sub-model that answered and adds tokens and cost to
// the conversation's per-model record (keyed by the provider's model name) and total.
void addToTotalSessionCost(SessionCostAccumulator& cost, const AiSubModel& model, const UsageSnapshot& usage);

} // namespace tallisk
