/*
 * Drives the installed notification sink against a real container and a scripted model server. The
 * cases differ in how much of the conversation is built: no driver, a driver alone, or a driver
 * with a chat. What is checked is where the text ends up: nowhere, in the command queue, or in the
 * body of a model request.
 */
#include "app/state/conversation/task_notification_sink.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/ai_service_provider.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "tool_registry.h"
#include "app/state/session_scope_providers.h"
#include "bootstrap/notification_sink.h"
#include "query/command_queue.h"
#include "services/state/session_scope.h"
#include "tests/support/chat_session_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class TaskNotificationSinkTest : public ChatSessionFixture {
protected:
    void SetUp() override
    {
        ChatSessionFixture::SetUp();
        settings.ai.promptSuggestionEnabled = false;
        StateContainer* c = container.get();
        installTaskNotificationSink([c] { return c; });
    }
    void TearDown() override
    {
        // The sink captured a raw container pointer, so it is replaced with an empty one before
        // the fixture tears down.
        installTaskNotificationSink({});
        ChatSessionFixture::TearDown();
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
    // Reading the provider builds the chat; without this the sink would find none to kick and the
    // text would stay queued.
    DodedovChatSessionController& chat = *container->read(chatStateProvider(id));
    // The reply must be scripted before the notification, because the notification itself sets off
    // the request.
    server.enqueue(ModelTurn::reply({ModelStep::text({"The build finished."})}));
    notificationSink()(id, text);

    // The request arrives while the turn is still running, so the wait also needs the chat to be
    // idle before the queue is checked.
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
    // No chat was built here, so nothing took the command off the queue and the server saw no
    // request.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(TaskNotificationSinkTest, ABackgroundCommandThatEndsStartsATurnOfItsConversation)
{
    giveEndpoint(id, server);
    ASSERT_TRUE(runTask(firstAsyncData(*container, aiServiceProvider(id)), 20000));
    DodedovChatSessionController& chat = *container->read(chatStateProvider(id));
    std::shared_ptr<ToolRegistry> tools = runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    server.enqueue(ModelTurn::reply({ModelStep::text({"The job is done."})}));
    // Runs the whole path: the test never calls the sink itself, the shell job's end has to do it.
    const Json bash{{"command", "echo finished-42"}, {"description", "a short job"}, {"run_in_background", true}};
    const Json started = runTask(tools->dispatch(nullptr, QString::fromStdString(bash.dump()), "Bash", "b1"), 20000).result;
    // The dispatch returns as soon as the job is launched; its end is reported separately, through
    // the notification awaited below.
    ASSERT_NE(started.dump().find("async_launched"), std::string::npos) << started.dump();

    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1 && !chat.state().isBusy; }, 20000));
    const QString body = QString::fromUtf8(server.requests()[0].body);
    EXPECT_TRUE(body.contains("task-notification")) << "the end of the job reaches the model";
    EXPECT_TRUE(body.contains("completed"));
}

} // namespace
