#pragma once

#include "memdir/memory_agent_runner.h"
#include "memdir/memory_service.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// After each turn a small agent reads the recent messages and saves what is worth keeping,
// unless the main agent wrote a note itself since the last run. One per conversation.
class MemoryExtractor {
public:
    static constexpr int kMaxTurns = 5;

    using SharedPrefix = std::function<Task<QStringList>()>;
    using WrittenCallback = std::function<void(const QStringList& paths)>;

    MemoryExtractor(std::shared_ptr<MemoryService> service, SharedPrefix sharedPrefix, MemoryAgentRunner runner);

    // While a run is going the request waits (only the newest one) and this returns at once;
    // otherwise it returns once this request and every one that waited meanwhile are done.
    // Failures inside a run are swallowed.
    Task<void> extract(QList<MessagePtr> messages, WrittenCallback written, QString systemPrompt);

    const std::optional<QString>& cursor() const { return cursor_; }

    static bool mainAgentWroteMemorySince(const QList<MessagePtr>& messages, const std::optional<QString>& cursor);
    static int countVisibleSince(const QList<MessagePtr>& messages, const std::optional<QString>& cursor);
    static QString buildExtractUserPrompt(const QString& manifest, const QString& memoryDir, int messageCount);
    // The conversation's note of what a run saved.
    static std::shared_ptr<SystemMessage> savedMessage(const QStringList& paths);

private:
    struct Request {
        QList<MessagePtr> messages;
        WrittenCallback written;
        QString systemPrompt;
    };
    Task<void> runExtraction(Request request);

    std::shared_ptr<MemoryService> service_;
    SharedPrefix sharedPrefix_;
    MemoryAgentRunner runner_;
    std::optional<QString> cursor_;
    bool busy_ = false;
    std::optional<Request> pending_;
};

} // namespace tallisk
