#pragma once

#include "models/conversation_entity.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionStore;

struct DodedovChatSearchHit {
    QString sessionId;
    QString title;
    QString snippet;
    bool operator==(const DodedovChatSearchHit&) const = default;
};

// How the chat works with conversations.
class DodedovChatRepository {
public:
    virtual ~DodedovChatRepository() = default;

    virtual Task<ConversationEntity> create(std::optional<QString> projectId, QString userId) = 0;
    // Conversations with lines that are not deleted, newest first.
    virtual Task<QList<ConversationEntity>> listForUser() = 0;
    // The last `limit` messages of the chain, oldest first.
    virtual Task<QList<MessagePtr>> listMessages(QString sessionId, int limit) = 0;
    virtual Task<void> appendMessages(QString sessionId, QList<MessagePtr> messages) = 0;
    virtual Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message) = 0;
    virtual Task<void> rename(QString sessionId, QString title) = 0;
    virtual Task<void> setPinned(QString sessionId, bool pinned) = 0;
    virtual Task<void> remove(QString sessionId) = 0;
    virtual Task<QList<DodedovChatSearchHit>> searchFullText(QString query) = 0;
};

// The repository over the session store. Every change is handed to the transcript sync before
// the store makes it (awaited, so that its outbox entry is on disk first, whatever comes after)
// and again once made (not awaited), for a flush that ran in between.
class SessionStoreDodedovChatRepository final : public DodedovChatRepository {
public:
    using MarkDirty = std::function<Task<void>(QString sessionId)>;

    SessionStoreDodedovChatRepository(std::shared_ptr<SessionStore> store, MarkDirty markDirty, QString userId);

    static constexpr int searchedConversations = 50;
    static constexpr int snippetLength = 80;

    Task<ConversationEntity> create(std::optional<QString> projectId, QString userId) override;
    Task<QList<ConversationEntity>> listForUser() override;
    Task<QList<MessagePtr>> listMessages(QString sessionId, int limit) override;
    Task<void> appendMessages(QString sessionId, QList<MessagePtr> messages) override;
    Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message) override;
    Task<void> rename(QString sessionId, QString title) override;
    Task<void> setPinned(QString sessionId, bool pinned) override;
    Task<void> remove(QString sessionId) override;
    Task<QList<DodedovChatSearchHit>> searchFullText(QString query) override;

private:
    struct ExtraMeta {
        bool pinned = false;
    };
    void markDirty(const QString& sessionId);
    Task<void> markAhead(QString sessionId);

    std::shared_ptr<SessionStore> store_;
    MarkDirty markDirty_;
    QString userId_;
    QHash<QString, ExtraMeta> extraMeta_;
    TaskScope scope_;
};

} // namespace tallisk
