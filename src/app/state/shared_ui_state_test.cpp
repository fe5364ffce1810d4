/*
 * Drives the notice with manual timers, so its expiry is checked to the millisecond without
 * waiting, then checks that a change of the open conversation clears it early.
 */
#include "app/state/shared_ui_state.h"

#include "tests/support/async_test.h"
#include "utils/state/state_container.h"


#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::waitUntil;

TEST(PermissionModeNotice, ShowsForThreeSecondsAfterTheLastSwitch)
{
    StateContainer c;
    PermissionModeNotice& notice = c.read(permissionModeNoticeProvider);
    ManualTimers timers;
    notice.show(QStringLiteral("conv-1"));
    timers.advanceMs(2000);
    EXPECT_TRUE(notice.value().has_value());
    notice.show(QStringLiteral("conv-1"));
    timers.advanceMs(PermissionModeNotice::kShowMs - 1);
    EXPECT_TRUE(notice.value().has_value()) << "the second show restarts the 3 s";
    timers.advanceMs(1);
    EXPECT_FALSE(notice.value().has_value());

    // Shown again first, because the timer has just emptied the notice and the next check needs a
    // value to clear.
    notice.show(QStringLiteral("conv-1"));
    c.read(openConversationIdProvider).set(QStringLiteral("conv-2"));
    EXPECT_FALSE(notice.value().has_value()) << "leaving the conversation clears it at once";
    c.dispose();
}

} // namespace
} // namespace tallisk
