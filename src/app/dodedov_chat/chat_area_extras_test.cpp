#include "app/dodedov_chat/chat_area_binding.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/dodedov_chat/away_recap.h"
#include "app/dodedov_chat/cards/subagent_card.h"
#include "app/dodedov_chat/tasks/task_panel.h"
#include "app/state/conversation/agent_core_tools.h"
#include "app/state/conversation/local_subagent_runner.h"
#include "app/state/todo_providers.h"
#include "services/todo_controller.h"
#include "tests/support/chat_card_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class ChatAreaExtrasTest : public ChatCardFixture {};

// A bound area draws an Agent call as its summary card and carries the pills of its tasks.
TEST_F(ChatAreaExtrasTest, AnAgentRunGetsItsCardAndTheTaskListItsPill)
{
    // The callback is stored inside sources itself, so a shared capture would form an ownership
    // cycle.
    std::weak_ptr<const ConversationSources> weak = sources;
    sources->coreTool = [weak](const QString& name, const CoreToolContext& ctx) { return buildAgentCoreTool(name, ctx, weak.lock()); };
    sources->subagents = std::make_shared<LocalSubagentRunner>(*container);
    container->read(currentDodedovChatIdProvider)->set(id);
    giveEndpoint(id, server);
    // Replies are queued in the order they are needed: the Agent call, the subagent's own answer,
    // then the closing text of the outer turn.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-a", "Agent", {R"({"description": "scan the repo", "prompt": "Scan"})"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Clean."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"The scan found nothing."})}));

    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    spawnDetached(chat().send(QStringLiteral("scan it")), "test send");
    // Idle alone could hold before the detached send has begun, so the message count is required
    // as well.
    ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy && chat().state().messages.size() >= 4; }, 30000));
    SubagentSummaryCard* card = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        card = area->findChild<SubagentSummaryCard*>();
        return card && card->status() == QLatin1String("completed");
    }));
    const QString seen = drawn(card);
    EXPECT_TRUE(seen.contains("general-purpose: scan the repo")) << seen.toStdString();
    EXPECT_TRUE(seen.contains("Done (")) << seen.toStdString();

    TaskPillRow* pills = area->findChild<TaskPillRow*>();
    ASSERT_TRUE(pills);
    EXPECT_TRUE(pills->isHidden());
    runTask(container->read(todosProvider(id))->create("Review the scan", ""));
    ASSERT_TRUE(waitUntil([&] { return !pills->isHidden() && pills->pills().size() == 1; }));
    EXPECT_EQ(pills->pills()[0]->label(), "1 task");
    EXPECT_TRUE(drawn(pills).contains("1 task"));
}

// The area tells its recap when a turn ends, so one that came due meanwhile is made then.
TEST_F(ChatAreaExtrasTest, ARecapDueDuringATurnIsTakenUpWhenTheTurnEnds)
{
    container->read(currentDodedovChatIdProvider)->set(id);
    giveEndpoint(id, server);
    // The stall keeps the turn busy long enough for the recap to come due inside it.
    server.enqueue(ModelTurn::reply({ModelStep::stall(1500), ModelStep::text({"Done."})}));
    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    AwayRecap* recap = area->findChild<AwayRecap*>();
    ASSERT_TRUE(recap);
    spawnDetached(chat().send(QStringLiteral("work a while")), "test send");
    ASSERT_TRUE(waitUntil([&] { return chat().state().isBusy; }));
    // The hide and timer handlers are called directly, so the test does not wait out the away
    // delay.
    recap->onAppHidden();
    recap->onAwayTimerFire();
    EXPECT_TRUE(recap->isPending());
    ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 30000));
    EXPECT_TRUE(waitUntil([&] { return !recap->isPending(); }));
}

} // namespace
