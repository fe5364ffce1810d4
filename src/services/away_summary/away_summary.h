#pragma once

#include "types/message.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class OpenAiClient;
class SessionCostAccumulator;

// Turns messages into OpenAI-style chat messages (the auxiliary model's packer).
using OpenAiMessagePacker = std::function<Task<Json>(QList<MessagePtr> messages)>;

// The short recap shown when the user comes back: the last 30 messages and the recap prompt,
// with the conversation's notes as broader context. Never fails: none on any error or abort.
Task<std::optional<QString>> generateAwaySummary(std::shared_ptr<SessionCostAccumulator> cost, QList<MessagePtr> messages,
                                                 std::shared_ptr<OpenAiClient> client, OpenAiMessagePacker pack, QString projectId,
                                                 QString sessionId, std::shared_ptr<AbortSignal> signal);

// The user message that asks for the recap.
QString awaySummaryPrompt(const std::optional<QString>& notes);

} // namespace tallisk
