#pragma once

#include "services/dodedov_chat/message_packer.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// The auxiliary (small, fast) model calls a title needs; either may be absent. Each gives the
// reply's text, adds its cost to the conversation's accumulator and ends when signal fires.
struct TitleModelClients {
    std::function<Task<QString>(Json messages, QString conversationId, AbortSignal signal)> openAiCompletion;
    std::function<Task<QString>(RarudarudPack pack, QString conversationId, AbortSignal signal)> vendorCompletion;
};
// Read at each title; may throw, which counts as no clients.
using TitleClientsSource = std::function<TitleModelClients()>;

// A short Chinese title for a new conversation, from its first exchange.
class ConversationTitler {
public:
    static constexpr int kMaxTitleCodePoints = 10;
    static constexpr int kCallTimeoutMs = 12000;

    explicit ConversationTitler(TitleClientsSource clients);

    // The model's title, else one made of the user's own words, else none. Never fails; stop
    // (the conversation going) ends its model calls at once.
    Task<std::optional<QString>> generate(QString userText, QString assistantText, QString conversationId, AbortSignal stop = {}) const;

    static const QString& systemPrompt();
    static QString userPrompt(const QString& userText, const QString& assistantText);
    // A model reply without label, wrapping quotes and trailing punctuation, cut to 10 code
    // points; empty when nothing usable is left.
    static QString cleanReply(const QString& reply);
    static std::optional<QString> fallbackTitle(const QString& userText);

private:
    TitleClientsSource clients_;
};

} // namespace tallisk
