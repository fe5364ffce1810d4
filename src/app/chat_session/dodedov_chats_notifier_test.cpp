#include "app/chat_session/dodedov_chats_notifier.h"

#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/stand_in_chat_repository.h"
#include "utils/async/completer.h"

#include <deque>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Each read of the list waits until the test answers it, in any order.
class HeldListRepository : public StandInChatRepository {
public:
    std::deque<Completer<QList<ConversationEntity>>> reads;
    int answered = 0; // the reader resumes in the same turn

    Task<ConversationEntity> create(std::optional<QString>, QString) override { co_return ConversationEntity(); }
    Task<QList<ConversationEntity>> listForUser() override
    {
        reads.emplace_back();
        SharedFuture<QList<ConversationEntity>> answer = reads.back().future();
        QList<ConversationEntity> list = co_await awaitShared(answer);
        ++answered;
        co_return list;
    }
};

ConversationEntity conversation(const QString& id)
{
    ConversationEntity e;
    e.id = id;
    return e;
}

QStringList idsOf(const DodedovChatsNotifier& list)
{
    QStringList out;
    for (const ConversationEntity& e : list.value().value_or(QList<ConversationEntity>()))
        out << e.id;
    return out;
}

class DodedovChatsNotifierTest : public ConversationFixture {
protected:
    std::shared_ptr<HeldListRepository> repo = std::make_shared<HeldListRepository>();

    void SetUp() override
    {
        ConversationFixture::SetUp();
        auto held = repo;
        container->overrideWith(dodedovChatRepositoryProvider, [held](StateContainer&) { return std::shared_ptr<DodedovChatRepository>(held); });
    }
};

} // namespace

// The first load is still reading when a sync brings a conversation and the list is read again:
// the older read, ending last, must not take the conversation back out.
TEST_F(DodedovChatsNotifierTest, AReadThatEndsAfterALaterOneIsNotShown)
{
    DodedovChatsNotifier& list = *container->read(dodedovChatsProvider);
    ASSERT_TRUE(waitUntil([&] { return repo->reads.size() == 1; }));
    Task<void> again = list.refresh();
    ASSERT_TRUE(waitUntil([&] { return repo->reads.size() == 2; }));

    repo->reads[1].complete(QList<ConversationEntity>{conversation(QStringLiteral("synced")), conversation(QStringLiteral("mine"))});
    runTask(std::move(again));
    EXPECT_EQ(idsOf(list), (QStringList{QStringLiteral("synced"), QStringLiteral("mine")}));

    repo->reads[0].complete(QList<ConversationEntity>{conversation(QStringLiteral("mine"))});
    ASSERT_TRUE(waitUntil([&] { return repo->answered == 2; }));
    EXPECT_EQ(idsOf(list), (QStringList{QStringLiteral("synced"), QStringLiteral("mine")}));

    // A read started after both is shown, whatever it holds.
    Task<void> last = list.refresh();
    ASSERT_TRUE(waitUntil([&] { return repo->reads.size() == 3; }));
    repo->reads[2].complete(QList<ConversationEntity>{conversation(QStringLiteral("mine"))});
    runTask(std::move(last));
    EXPECT_EQ(idsOf(list), QStringList{QStringLiteral("mine")});
}
