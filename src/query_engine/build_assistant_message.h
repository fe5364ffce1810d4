#pragma once

#include "services/api/llm_response.h"
#include "types/message.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// The assistant message a model reply becomes: reasoning, then text, then one tool-use
// block per call.
std::shared_ptr<AssistantMessage> buildAssistantMessage(const LlmResponse& response,
                                                        std::optional<QString> personaId = std::nullopt);
// A reply cut by the output limit loses its calls: their arguments may be cut too, so they never
// run, and a call without its result must not reach the next request. Whether the reply was cut.
bool dropCallsOfACutReply(LlmResponse& response);
// Gives every call of a reply an id no other call of the reply or of earlier has: an empty id,
// one repeated in the reply or one an earlier reply used becomes "<id>_<n>". Everything the loop
// keeps per call (dispatch state, results, spilled output, pairing in the request) goes by id.
void giveToolCallsTheirOwnIds(QList<ToolCall>& calls, const QList<MessagePtr>& earlier);
// An object, else {"_raw": text} so the model's malformed arguments are kept for display.
Json parseToolArgs(const QString& argumentsText);

} // namespace tallisk
