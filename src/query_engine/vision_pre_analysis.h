#pragma once

#include "services/dodedov_chat/packed_media.h"
#include "types/message.h"
#include "utils/async/task.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;

class OpenAiClient;
class SessionCostAccumulator;

// The newest prompt with images that has not been described yet, or null.
std::shared_ptr<const UserMessage> pickVisionPreAnalysisSource(const QList<MessagePtr>& history);

// Lets a multi-mode model's vision model describe the user's images before the chat model
// sees the turn; the description goes into the history as a meta message.
class VisionPreAnalyzer {
public:
    struct Options {
        std::function<std::shared_ptr<OpenAiClient>()> visionClient;
        // The "vision-chat-assist" prompt; none when the prompt library is missing.
        std::function<std::optional<QString>()> systemPrompt;
        // Local images are read only below these roots; downloads are capped in size.
        ImageFetchPolicy fetchPolicy;
        std::shared_ptr<SessionCostAccumulator> cost;
        std::function<QString()> sessionId;
        std::function<void(const QString&)> log;
    };

    explicit VisionPreAnalyzer(Options options) : options_(std::move(options)) {}

    // The model call ends when signal fires or after kTimeoutMs.
    Task<void> run(QList<MessagePtr>* history, std::shared_ptr<AbortSignal> signal = nullptr);
    static constexpr int kTimeoutMs = 120000;
    // Throws VisionPreAnalysisException for a failed download or an empty image.
    Task<QString> downloadAsDataUrl(QString url, std::shared_ptr<AbortSignal> signal);

private:
    void log(const QString& text) const;

    Options options_;
};

} // namespace tallisk
