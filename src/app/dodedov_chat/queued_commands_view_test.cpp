/*
 * Tests the queue view twice: alone, by the text it draws at a given width, and inside the chat
 * area, where the busy state, a pending permission and the queue's content decide whether it is
 * there at all.
 */
#include "app/dodedov_chat/queued_commands_view.h"

#include "app/dodedov_chat/dodedov_chat_area.h"
#include "tests/support/chat_view_helpers.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QueuedCommandPtr queued(CommandMode mode, const QString& text)
{
    return std::make_shared<QueuedCommand>(QueuedCommand{.mode = mode, .value = text});
}

} // namespace

TEST(QueuedCommandsView, CommandsThenAtMostThreeNotifications)
{
    QList<QueuedCommandPtr> commands;
    for (int i = 0; i < 5; ++i)
        commands << queued(CommandMode::taskNotification, QStringLiteral("<task-notification>%1</task-notification>").arg(i));
    // Puts the prompt in the midst of the five notifications, so the test fails if rows simply
    // follow the list order.
    commands.insert(2, queued(CommandMode::prompt, QString::fromUtf8("then fix the tests ✓")));
    commands << queued(CommandMode::bash, "git status");
    QueuedCommandsView view(commands);
    EXPECT_EQ(test::shown(&view, 400), QString::fromUtf8("↳ then fix the tests ✓\n> git status\n"
                                                         "◷ Background task completed\n◷ Background task completed\n"
                                                         "◷ Background task completed\n2 more task notifications"));

    // A long prompt keeps to one line, cut with an ellipsis.
    QueuedCommandsView longOne({queued(CommandMode::prompt, QString("word ").repeated(80) + "\nsecond line")});
    // At 300 wide the 80 words cannot fit. The absence of a line break shows that both the wrap
    // and the prompt's own second line are kept off.
    const QString drawn = test::shown(&longOne, 300);
    EXPECT_FALSE(drawn.contains('\n'));
    EXPECT_TRUE(drawn.endsWith(QString::fromUtf8("…"))) << drawn.toStdString();
}

TEST(QueuedCommandsView, TheAreaShowsTheQueueOnlyWhileBusyAndNothingIsAsked)
{
    auto queue = std::make_shared<CommandQueue>();
    DodedovChatArea area({.queue = queue});
    area.resize(500, 400);
    area.show();
    ChatState s;
    s.isBusy = true;
    area.setState(std::make_shared<ChatState>(s));
    // Busy but with an empty queue, so there is nothing to preview.
    EXPECT_FALSE(area.queuePreview());
    queue->enqueue({.mode = CommandMode::prompt, .value = "next"});
    // No new state was set after the enqueue, so the area has to follow the queue itself.
    ASSERT_TRUE(area.queuePreview());
    // The turn is still busy and "next" is still queued; the pending permission alone must hide
    // the preview.
    s.pendingPermission = PendingPermission{.requestId = "r1"};
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.queuePreview());
    // Clearing the permission first leaves the idle state as the sole reason for the preview to
    // stay away.
    s.pendingPermission.reset();
    s.isBusy = false;
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.queuePreview());
}
