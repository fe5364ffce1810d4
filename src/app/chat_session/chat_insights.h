#pragma once

#include "utils/async/task.h"
#include "utils/state/provider.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class LlmJsonClient;
class SessionCostAccumulator;
class SessionStore;

// What the usage report over all stored conversations gives the chat.
struct InsightsReport {
    bool hasData = false;
    int sessionCount = 0;
    QString html;
    QString atAGlance;
};

using InsightsGenerator = std::function<Task<InsightsReport>(std::shared_ptr<SessionStore> store, std::shared_ptr<LlmJsonClient> client,
                                                             std::shared_ptr<SessionCostAccumulator> cost)>;

// The report's builder, installed by whoever provides the report; empty until then.
struct InsightsSlot {
    InsightsGenerator generate;
};
extern const Provider<std::shared_ptr<InsightsSlot>> insightsGeneratorProvider;

} // namespace tallisk
