/*
 * Asks a model for a short recap of a conversation. The session's notes are read first, then the
 * tail of the history plus one prompt message is packed into JSON, which goes out as a single
 * request. An empty history, an abort seen between the steps, a blank reply and a standard
 * exception other than a cancellation all end as nullopt.
 */
#include "services/away_summary/away_summary.h"

#include "services/api/openai_client.h"
#include "services/session_memory/session_memory.h"
#include "utils/async/abort_signal.h"
#include "utils/cancellation.h"

namespace tallisk {

namespace {
constexpr int kAwaySummaryTimeoutMs = 60 * 1000;
constexpr qsizetype kRecentMessages = 30;
}

QString awaySummaryPrompt(const std::optional<QString>& notes)
{
    QString prompt;
    // Missing and empty notes give the same prompt, so the heading is not sent with nothing under
    // it.
    if (notes && !notes->isEmpty())
        prompt = QStringLiteral("Session memory (broader context):\n") + *notes + QStringLiteral("\n\n");
    return prompt
           + QStringLiteral("The user stepped away and is coming back. Write exactly 1-3 short sentences. Hard length limit: "
                            "6–40 Chinese characters, or 3–30 English words. Start by stating the high-level task — what they are "
                            "building or debugging, not implementation details. Next: the concrete next step. Skip status reports "
                            "and commit recaps.");
}

Task<std::optional<QString>> generateAwaySummary(std::shared_ptr<SessionCostAccumulator> cost, QList<MessagePtr> messages,
                                                 std::shared_ptr<OpenAiClient> client, OpenAiMessagePacker pack, QString projectId,
                                                 QString sessionId, std::shared_ptr<AbortSignal> signal)
{
    if (messages.isEmpty() || !client || !pack)
        co_return std::nullopt;
    try {
        Task<std::optional<QString>> reading = getSessionMemoryContent(sessionId, projectId);
        const std::optional<QString> notes = co_await std::move(reading);
        // The max keeps the start from going negative on short histories: 45 messages start at
        // index 15, 10 messages at index 0. The prompt is appended after the cut, so at most 31
        // messages are packed.
        QList<MessagePtr> recent = messages.mid(std::max<qsizetype>(0, messages.size() - kRecentMessages));
        recent << std::make_shared<UserMessage>(awaySummaryPrompt(notes));
        if (signal && signal->isAborted())
            co_return std::nullopt;
        Task<Json> packing = pack(recent);
        Json packed = co_await std::move(packing);
        // Looked at again because the signal can fire while packing is suspended; past this point
        // the request goes out.
        if (signal && signal->isAborted())
            co_return std::nullopt;
        OpenAiClient::CallArgs args;
        args.cost = cost;
        args.sessionId = sessionId;
        args.signal = signal;
        args.timeoutMs = kAwaySummaryTimeoutMs;
        args.usageKind = QStringLiteral("away_summary");
        Task<LlmResponse> call = client->chatCompletionRaw(std::move(packed), std::move(args));
        const LlmResponse reply = co_await std::move(call);
        if (reply.content.trimmed().isEmpty())
            co_return std::nullopt;
        co_return reply.content;
    } catch (const std::exception&) {
        // Runs before the return so that a cancellation reaches the caller and is not mistaken for
        // a missing recap.
        rethrowIfCancelled();
        co_return std::nullopt;
    }
}

} // namespace tallisk
