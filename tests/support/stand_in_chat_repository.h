#pragma once

#include "services/sync/dodedov_chat/dodedov_chat_repository.h"

namespace tallisk::test {

// A chat repository whose changes do nothing and whose reads find nothing: a test overrides
// the calls it looks at.
class StandInChatRepository : public DodedovChatRepository {
public:
    Task<ConversationEntity> create(std::optional<QString>, QString) override { co_return ConversationEntity(); }
    Task<QList<ConversationEntity>> listForUser() override { co_return QList<ConversationEntity>(); }
    Task<QList<MessagePtr>> listMessages(QString, int) override { co_return QList<MessagePtr>(); }
    Task<void> appendMessages(QString, QList<MessagePtr>) override { co_return; }
    Task<void> patchMessage(QString, std::shared_ptr<const AssistantMessage>) override { co_return; }
    Task<void> rename(QString, QString) override { co_return; }
    Task<void> setPinned(QString, bool) override { co_return; }
    Task<void> remove(QString) override { co_return; }
    Task<QList<DodedovChatSearchHit>> searchFullText(QString) override { co_return QList<DodedovChatSearchHit>(); }
};

} // namespace tallisk::test
