/*
 * Checks what becomes of a background task's notification text in three situations: no driver, a
 * driver with a chat, and a driver without one. The fixture swaps in an in-memory session store,
 * creates one conversation and installs the sink. The tests then send text through the sink, or
 * straight to deliverTaskNotification, and look at the conversation's command queue and at the
 * requests reaching the model server.
 */
#include "app/state/task_notification_sink.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "app/state/session_scope_providers.h"
#include "bootstrap/notification_sink.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "query/command_queue.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/conversation_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class TaskNotificationSinkTest : public ConversationFixture {
protected:
    InMemorySecureStore secure;
    FixedDeviceInfo device{QStringLiteral("machine")};
    std::shared_ptr<SessionStore> store;
    QString id;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        settings.ai.promptSuggestionEnabled = false;
        store = std::make_shared<SessionStore>("u1", nullptr, secure, device);
        // A lambda cannot capture a member by value under its own name, so a local copy is taken.
        // The override then shares ownership of the store instead of reaching through the fixture.
        auto s = store;
        container->overrideWith(dodedovChatSessionStoreProvider, [s](StateContainer&) { return s; });
        container->overrideWith(dodedovChatSyncServiceProvider, [](StateContainer&) -> SessionStoreDodedovChatRepository::MarkDirty {
            return [](QString) -> Task<void> { co_return; };
        });
        // Read after both overrides are in place, so that the repository is built on the replaced
        // store and the no-op dirty marker.
        id = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        StateContainer* c = container.get();
        // The sink gets a function returning a raw container pointer, which does not keep the
        // container alive.
        installTaskNotificationSink([c] { return c; });
    }
    void TearDown() override
    {
        // Cleared before the base teardown, because the installed function still points at the
        // fixture's container.
        installTaskNotificationSink({});
        ConversationFixture::TearDown();
    }

    QList<QueuedCommandPtr> queued() { return container->read(sessionScopeProvider(id))->commandQueue->snapshot(); }
};

TEST_F(TaskNotificationSinkTest, ANotificationWakesAnIdleConversationThatHasADriver)
{
    const QString text = QStringLiteral("<task-notification><status>completed</status><summary>构建 done</summary></task-notification>");
    // Nothing to wake yet: no id, and a conversation whose driver was never built.
    notificationSink()(std::nullopt, text);
    notificationSink()(id, text);
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_FALSE(container->isBuilt(aiServiceProvider(id))) << "the sink builds no driver";

    giveEndpoint(id, server);
    ASSERT_TRUE(runTask(firstAsyncData(*container, aiServiceProvider(id)), 20000));
    // Reading this provider gives the conversation its chat. The next test leaves this step out,
    // and its notification stays queued.
    DodedovChatSessionController& chat = *container->read(chatStateProvider(id));
    server.enqueue(ModelTurn::reply({ModelStep::text({"The build finished."})}));
    notificationSink()(id, text);

    // The request count alone would already match in the middle of the turn, so the wait also
    // needs the chat to be idle before the queue is checked.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1 && !chat.state().isBusy; }, 20000));
    EXPECT_TRUE(QString::fromUtf8(server.requests()[0].body).contains("task-notification")) << "the text starts a turn";
    EXPECT_TRUE(queued().isEmpty());
}

TEST_F(TaskNotificationSinkTest, ADriverWithoutAChatOnlyQueuesTheNotification)
{
    giveEndpoint(id, server);
    ASSERT_TRUE(runTask(firstAsyncData(*container, aiServiceProvider(id)), 20000));
    deliverTaskNotification(*container, id, QStringLiteral("<task-notification>x</task-notification>"));
    const QList<QueuedCommandPtr> q = queued();
    ASSERT_EQ(q.size(), 1);
    EXPECT_EQ(q[0]->mode, CommandMode::taskNotification);
    EXPECT_EQ(q[0]->priority, QueuePriority::later);
    EXPECT_TRUE(server.requests().isEmpty());
}

} // namespace
