#pragma once

#include "services/compact/compactor.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionCostAccumulator;
struct ChatEndpoint;

// The summariser over the conversation's current chat endpoint, charged to its cost: the packed
// list as it is to an OpenAI-compatible client; only the user and assistant entries, as text
// blocks, to a messages-API client. Fails with "No chat client for the conversation model"
// when the endpoint has neither.
CompactSummariser compactSummariserFor(std::function<std::shared_ptr<const ChatEndpoint>()> endpoint,
                                       std::shared_ptr<SessionCostAccumulator> cost, QString sessionId);

} // namespace tallisk
