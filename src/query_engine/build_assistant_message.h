#pragma once

#include "services/api/llm_response.h"
#include "types/message.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// The assistant message a model reply becomes: reasoning, then text, then one tool-use
// block per call.
std::shared_ptr<AssistantMessage> buildAssistantMessage(const LlmResponse& response,
                                                        std::optional<QString> personaId = std::nullopt);
// An object, else {"_raw": text} so the model's malformed arguments are kept for display.
Json parseToolArgs(const QString& argumentsText);

} // namespace tallisk
