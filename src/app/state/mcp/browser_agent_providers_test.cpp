#include "app/state/mcp/browser_agent_providers.h"

#include "app/state/auth/auth_providers.h"

#include "utils/state/state_container.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(BrowserAgentProviders, TheStateNamesNoTabWithoutASharedPageAndIsNoneOnceTheAccountEnded)
{
    auto container = std::make_unique<StateContainer>();
    container->overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    container->read(currentUserIdProvider).set(QStringLiteral("u1"));
    const std::function<std::optional<QString>()> state = browserStateTextFor(*container, QStringLiteral("c1"));
    // Without a shared page the block still says so: no tab, no last page.
    const std::optional<QString> empty = state();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->startsWith(QLatin1String("# Browser State\n")));
    EXPECT_TRUE(empty->contains(QLatin1String("\nShared accessible tabs: 0; other open tabs: 0 (details withheld).\n")));
    EXPECT_TRUE(empty->endsWith(QLatin1String("\nLast page requested by this conversation: none.")));
    const std::shared_ptr<BrowserAgentService> service = container->read(browserAgentServiceProvider);
    // The account's service works for its signed-in user.
    EXPECT_EQ(service->owner(), QStringLiteral("u1"));

    // A turn still running after sign-out asks again: no throw, no state.
    container->dispose();
    EXPECT_TRUE(service->isDisposed());
    EXPECT_EQ(state(), std::nullopt);
    container.reset();
    EXPECT_EQ(state(), std::nullopt);
}

} // namespace
} // namespace tallisk
