#include "query_engine/build_assistant_message.h"

namespace tallisk {

Json parseToolArgs(const QString& argumentsText)
{
    if (argumentsText.isEmpty())
        return Json::object();
    auto parsed = tryParseJson(argumentsText.toUtf8());
    if (parsed && parsed->is_object())
        return std::move(*parsed);
    return Json{{"_raw", argumentsText}};
}

std::shared_ptr<AssistantMessage> buildAssistantMessage(const LlmResponse& response, std::optional<QString> personaId)
{
    QList<ContentBlock> blocks;
    if (response.reasoningContent && !response.reasoningContent->isEmpty())
        blocks << ThinkingBlock{*response.reasoningContent};
    if (!response.content.isEmpty())
        blocks << TextBlock{response.content};
    for (const ToolCall& call : response.toolCalls) {
        ToolUseBlock use;
        use.toolCallId = call.id;
        use.toolName = call.name;
        use.arguments = parseToolArgs(call.arguments);
        blocks << use;
    }
    auto message = std::make_shared<AssistantMessage>(std::move(blocks));
    message->personaId = std::move(personaId);
    return message;
}

} // namespace tallisk
