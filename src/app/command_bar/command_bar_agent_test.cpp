/*
 * Runs a real composer and agent against a stored conversation that has no endpoint, and checks
 * that a prompt which could not be sent returns to the input. The fixture replaces the providers
 * that would need a backend, then the test selects the conversation, types, presses Return and
 * waits for the error.
 */
#include "app/command_bar/command_bar_agent.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/command_bar/command_bar.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/conversation_fixture.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>

namespace tallisk {
namespace {

using namespace tallisk::test;

// The composer on the selected conversation's real controller, with no model to answer.
class SelectedConversationAgentTest : public ConversationFixture {
protected:
    InMemorySecureStore secure;
    FixedDeviceInfo device{QStringLiteral("machine")};
    std::shared_ptr<SessionStore> store;
    QString id;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        store = std::make_shared<SessionStore>("u1", nullptr, secure, device);
        auto s = store;
        // The lambda captures its own shared pointer, so the provider does not depend on the
        // fixture's member.
        container->overrideWith(dodedovChatSessionStoreProvider, [s](StateContainer&) { return s; });
        container->overrideWith(dodedovChatSyncServiceProvider, [](StateContainer&) -> SessionStoreDodedovChatRepository::MarkDirty {
            return [](QString) -> Task<void> { co_return; };
        });
        // Created after the store and sync overrides, so that the repository is read with them in
        // place; the endpoint override below needs this id.
        id = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        // Reading the conversation's service asks the model catalog, which needs the backend.
        container->overrideWith(defaultSmallFastModelIdProvider, [](StateContainer&) {
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        });
        container->overrideWith(availableModelsProvider, [](StateContainer&) {
            return AsyncNotifier<QList<AiModel>>(AsyncValue<QList<AiModel>>::data({}));
        });
        // Keyed by the conversation id, so it affects this conversation alone.
        container->overrideWith(chatEndpointProvider(id), [](StateContainer&) {
            return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(std::nullopt));
        });
    }
};

TEST_F(SelectedConversationAgentTest, ASendThatCannotStartGivesTheTextBack)
{
    const std::shared_ptr<CommandBarAgent> agent = makeSelectedConversationAgent(*container);
    int changes = 0;
    // Connected after construction, so the changed signal from the constructor is not counted; a
    // count above zero comes from the selection below.
    QObject::connect(agent.get(), &CommandBarAgent::changed, [&] { ++changes; });
    // Setting the id makes the agent rebind and emit changed.
    container->read(currentDodedovChatIdProvider)->set(id);
    EXPECT_EQ(agent->conversationId(), id);
    EXPECT_GT(changes, 0);
    EXPECT_FALSE(agent->isBusy());
    QStringList names;
    for (const CommandPtr& c : agent->slashCommands())
        names << c->name;
    EXPECT_TRUE(names.contains("cost") && names.contains("commit"));

    {
        // The inner scope destroys the composer while the agent and container are still alive.
        CommandBar bar(*container, agent, {});
        bar.show();
        QTest::keyClicks(bar.input(), "hello there");
        QTest::keyClick(bar.input(), Qt::Key_Return);
        // Waiting for the error first matters: the typed text is also in the input before the
        // send, so checking the text alone could pass too early.
        ASSERT_TRUE(waitUntil([&] { return container->read(chatStateProvider(id))->state().error.has_value(); }, 10000));
        // A separate wait, because the text returns only once the exception has reached the
        // composer.
        ASSERT_TRUE(waitUntil([&] { return bar.text() == "hello there"; }));
        // The count was 0 before the send and is 0 after it, which meets the agent's condition for
        // throwing.
        EXPECT_TRUE(container->read(chatStateProvider(id))->state().messages.isEmpty());
    }
}

} // namespace
} // namespace tallisk
