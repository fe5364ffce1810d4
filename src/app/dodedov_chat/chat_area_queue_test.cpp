/*
 * Checks when the chat area has a queue preview, by feeding it states and changing a shared
 * command queue. The preview needs a queued command, and a pending permission hides it even then.
 */
#include "app/dodedov_chat/queued_commands_preview.h"

#include "app/dodedov_chat/dodedov_chat_area.h"
#include "tests/support/chat_view_helpers.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(ChatAreaQueueTest, TheAreaShowsTheQueueWhileBusyOrHeldAndNothingIsAsked)
{
    auto queue = std::make_shared<CommandQueue>();
    DodedovChatArea area({.queue = queue});
    area.resize(500, 400);
    area.show();
    ChatState s;
    s.isBusy = true;
    // Each call passes a fresh copy, so later edits to s cannot alter a state the area already
    // holds.
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.queuePreview());
    queue->enqueue({.mode = CommandMode::prompt, .value = "next"});
    ASSERT_TRUE(area.queuePreview());
    s.pendingPermission = PendingPermission{.requestId = "r1"};
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.queuePreview());
    s.pendingPermission.reset();
    s.isBusy = false;
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_TRUE(area.queuePreview()) << "prompts held after a Stop stay in sight while idle";
    // With the last command gone, the idle area has nothing to preview.
    queue->dequeue();
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.queuePreview());
}
