#include "app/state/shared_ui_state.h"

#include "tests/support/async_test.h"
#include "utils/state/state_container.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::waitUntil;

TEST(PermissionModeNotice, ShowsForThreeSecondsAfterTheLastSwitch)
{
    StateContainer c;
    PermissionModeNotice& notice = c.read(permissionModeNoticeProvider);
    QElapsedTimer clock;
    clock.start();
    notice.show(QStringLiteral("conv-1"));
    ASSERT_FALSE(waitUntil([] { return false; }, 2000));
    notice.show(QStringLiteral("conv-1"));
    ASSERT_FALSE(waitUntil([&] { return !notice.value(); }, 2800)) << "the second show restarts the 3 s";
    ASSERT_TRUE(waitUntil([&] { return !notice.value(); }, 1000));
    EXPECT_GE(clock.elapsed(), 4990);

    notice.show(QStringLiteral("conv-1"));
    c.read(openConversationIdProvider).set(QStringLiteral("conv-2"));
    EXPECT_FALSE(notice.value().has_value()) << "leaving the conversation clears it at once";
    c.dispose();
}

} // namespace
} // namespace tallisk
