/*
 * Checks which dispatcher answers hooks that fire outside the conversation loop. Reading the
 * provider installs the container's dispatcher as the current one, and a change of user replaces
 * it. The test then sends a session-end input through dispatchOutsideLoop and expects hooks from
 * two places to run, the captured settings snapshot and the session's own registrations. Both
 * stores and the current dispatcher are shared beyond this container, so the test ends by clearing
 * them.
 */
#include "app/state/hook_providers.h"

#include "app/state/auth/auth_providers.h"
#include "tests/support/async_test.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/outside_loop.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(HookProviders, TheAccountsDispatcherServesHooksOutsideTheLoop)
{
    StateContainer c;
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    const std::shared_ptr<const HookDispatcher> first = c.read(hookDispatcherProvider);
    EXPECT_EQ(currentHookDispatcher(), first);
    c.read(currentUserIdProvider).set(QStringLiteral("u1"));
    const std::shared_ptr<const HookDispatcher> second = c.read(hookDispatcherProvider);
    EXPECT_NE(second, first) << "another user rebuilds the registry provider and the dispatcher";
    EXPECT_EQ(currentHookDispatcher(), second);

    const QString session = QStringLiteral("provider-session");
    // The prompt hook stands beside the command hook to show that it adds nothing here: the
    // outputs expected below are "bye" and "once" alone.
    captureHooksConfigSnapshot(session, hooksSettingsFromJson(Json{
                                            {"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "echo bye"}},
                                                                                                     Json{{"type", "prompt"}, {"prompt", "never"}}})}}})}}));
    globalHookRegistry().registerSkillHooks(
        session, hooksSettingsFromJson(Json{{"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "echo once"}, {"once", true}}})}}})}}));
    auto end = std::make_shared<SessionEndInput>();
    end->sessionId = session;
    end->reason = QStringLiteral("clear");
    const auto result = test::runTask(dispatchOutsideLoop(end, QStringLiteral("clear"), 1500));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outputs, (QStringList{"bye", "once"}));
    EXPECT_TRUE(globalHookRegistry().sessionHooksFor(HookEvent::sessionEnd, session).isEmpty()) << "the once-hook that succeeded is gone";

    // Undone by hand, since disposing of the container is not relied on to clear state kept
    // outside it.
    evictHooksConfigSnapshot(session);
    globalHookRegistry().removeUserHooks(session);
    c.dispose();
    setCurrentHookDispatcher(nullptr);
}

} // namespace
} // namespace tallisk
