/*
 * Turns a model reply into the assistant message kept in the history, and prepares its tool calls
 * for that. Ids are settled and cut calls dropped on the reply's own data, so both must happen
 * before the message is built, which copies ids and calls as they stand.
 */
#include "query_engine/build_assistant_message.h"

#include "utils/json_limits.h"

#include <QtCore/QSet>

namespace tallisk {

Json parseToolArgs(const QString& argumentsText)
{
    if (argumentsText.isEmpty())
        return Json::object();
    auto parsed = tryParsePeerJson(argumentsText.toUtf8());
    if (parsed && parsed->is_object())
        return std::move(*parsed);
    // Valid JSON that isn't an object, such as "[1,2]", lands here as well as malformed text.
    return Json{{"_raw", argumentsText}};
}

void giveToolCallsTheirOwnIds(QList<ToolCall>& calls, const QList<MessagePtr>& earlier)
{
    if (calls.isEmpty())
        return;
    QSet<QString> used;
    for (const MessagePtr& m : earlier)
        if (const auto* a = messageAs<AssistantMessage>(m))
            for (const ContentBlock& b : a->contentBlocks)
                if (const auto* use = std::get_if<ToolUseBlock>(&b))
                    used.insert(use->toolCallId);
    for (qsizetype i = 0; i < calls.size(); ++i) {
        QString& id = calls[i].id;
        if (id.isEmpty() || used.contains(id)) {
            const QString base = id.isEmpty() ? QStringLiteral("call") : id;
            // Counting starts at the call's index: a second "c1" at index 1 becomes "c1_1", and an
            // empty id at index 0 becomes "call_0". A taken candidate moves on to the next number.
            for (qsizetype n = i;; ++n) {
                const QString candidate = base + u'_' + QString::number(n);
                if (!used.contains(candidate)) {
                    id = candidate;
                    break;
                }
            }
        }
        // Recorded at once so that later calls in the same reply are checked against it too.
        used.insert(id);
    }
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

bool dropCallsOfACutReply(LlmResponse& response)
{
    if (!response.cutByOutputLimit())
        return false;
    response.toolCalls.clear();
    return true;
}

} // namespace tallisk
