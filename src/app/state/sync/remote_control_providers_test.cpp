#include "app/state/sync/remote_control_providers.h"

#include "platform/preference_store.h"
#include "tests/support/account_fixture.h"

#include <gtest/gtest.h>

namespace tallisk::test {
namespace {

class RemoteControlSwitchTest : public AccountFixture {};

// The account's "control other devices" switch is what the transport asks before a viewer sends,
// and turning it off tells every viewer to let go at once, whatever the other switch says.
TEST_F(RemoteControlSwitchTest, TurningControlOfOthersOffTellsTheViewersAndStopsTheirSignals)
{
    createAccount(QStringLiteral("remote@example.test"), QStringLiteral("password-1"));
    runTask(client.auth().signInWithPassword(QStringLiteral("remote@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return container->read(currentUserIdProvider).value().has_value(); }, 5000));
    InMemoryPreferenceStore prefs;
    setAllowRemoteControl(*container, true, &prefs);
    setAllowOutgoingRemoteControl(*container, true, &prefs);
    std::shared_ptr<RemoteControlService> service = container->read(remoteControlServiceProvider);
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->controlsOthers());
    int ended = 0;
    QObject::connect(service.get(), &RemoteControlService::controlOfOthersEnded, [&ended] { ++ended; });

    setAllowRemoteControl(*container, false, &prefs);
    EXPECT_EQ(ended, 0) << "being controlled is the other switch";
    setAllowRemoteControl(*container, true, &prefs);
    setAllowOutgoingRemoteControl(*container, false, &prefs);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(service->controlsOthers());
    setAllowOutgoingRemoteControl(*container, true, &prefs);
    EXPECT_TRUE(service->controlsOthers());
    EXPECT_EQ(ended, 1);
    service.reset();
    runTask(client.auth().signOut());
}

} // namespace
} // namespace tallisk::test
