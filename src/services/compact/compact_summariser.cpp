/*
 * Turns a chat endpoint into the function the compactor calls for each summary attempt. The
 * returned coroutine asks for the endpoint anew on every call, sends the packed list through
 * whichever client is set, and hands back the reply's text once it is known not to be cut by the
 * output limit. Cost, session and abort signal travel with both kinds of request.
 */
#include "services/compact/compact_summariser.h"

#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/model/chat_endpoint.h"

namespace tallisk {

namespace {
// A summary cut by the output limit stands for only part of the conversation.
QString summaryOf(const LlmResponse& r)
{
    // Thrown as an Error, not an LlmHttpException, so isPromptTooLongError answers false and the
    // compactor does not retry with a shorter list.
    if (r.cutByOutputLimit())
        throw Error(ErrorKind::generic, I(QStringLiteral("The model's summary was cut off by its output limit.")), QStringLiteral("compact_summary_cut"));
    return r.content;
}
} // namespace

CompactSummariser compactSummariserFor(std::function<std::shared_ptr<const ChatEndpoint>()> endpoint,
                                       std::shared_ptr<SessionCostAccumulator> cost, QString sessionId)
{
    return [endpoint = std::move(endpoint), cost = std::move(cost), sessionId = std::move(sessionId)](Json packed,
                                                                                                       std::shared_ptr<AbortSignal> signal) -> Task<QString> {
        // Copies: the frame outlives a summariser object that is dropped while the call runs.
        const std::shared_ptr<const ChatEndpoint> e = endpoint ? endpoint() : nullptr;
        const std::shared_ptr<SessionCostAccumulator> charge = cost;
        const QString session = sessionId;
        // The OpenAI-compatible client wins when both are set. Holding e keeps the endpoint alive
        // across the await.
        if (e && e->openAi) {
            OpenAiClient::CallArgs args;
            args.cost = charge;
            args.sessionId = session;
            args.usageKind = QStringLiteral("compact");
            args.signal = signal;
            args.timeoutMs = kSummaryTimeoutMs;
            Task<LlmResponse> call = e->openAi->chatCompletionRaw(std::move(packed), std::move(args));
            const LlmResponse r = co_await std::move(call);
            co_return summaryOf(r);
        }
        if (e && e->rarudarud) {
            RarudarudPack pack;
            // An entry without a role is skipped like one with another role. The compactor's
            // closing request has the user role, so it passes this filter.
            for (const Json& entry : packed) {
                const std::string role = entry.value("role", std::string());
                if (role != "user" && role != "assistant")
                    continue;
                pack.messages.push_back(
                    Json{{"role", role}, {"content", Json::array({Json{{"type", "text"}, {"text", entry.value("content", std::string())}}})}});
            }
            RarudarudChatClient::CallArgs args;
            args.cost = charge;
            args.sessionId = session;
            args.usageKind = QStringLiteral("compact");
            args.signal = signal;
            args.timeoutMs = kSummaryTimeoutMs;
            Task<LlmResponse> call = e->rarudarud->chatCompletion(std::move(pack), std::move(args));
            const LlmResponse r = co_await std::move(call);
            co_return summaryOf(r);
        }
        // Also reached when no endpoint function was given or when it returned null.
        throw Error(ErrorKind::generic, QStringLiteral("No chat client for the conversation model"), QStringLiteral("no_chat_client"));
    };
}

} // namespace tallisk
