/*
 * Declares the slot that hands over an async report builder and the provider that shares it, so
 * the code that installs the builder and the code that runs it need not know each other.
 */
#pragma once

#include "services/insights/insights_service.h"
#include "utils/async/task.h"
#include "utils/state/provider.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class LlmJsonClient;
class SessionCostAccumulator;
class SessionStore;

using InsightsGenerator = std::function<Task<InsightsReport>(std::shared_ptr<SessionStore> store, std::shared_ptr<LlmJsonClient> client,
                                                             std::shared_ptr<SessionCostAccumulator> cost, AbortSignal stop)>;

// The report's builder, installed by whoever provides the report; empty until then.
struct InsightsSlot {
    // Invoking an empty std::function throws std::bad_function_call, so test it before the call.
    InsightsGenerator generate;
};
extern const Provider<std::shared_ptr<InsightsSlot>> insightsGeneratorProvider;

} // namespace tallisk
