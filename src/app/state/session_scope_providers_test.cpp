/*
 * Runs the session scope providers against a bare container and checks that a scope is shared per
 * id, followed by its menu value and disposed with the container.
 */
#include "app/state/session_scope_providers.h"

#include "services/state/session_scope.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(SessionScopeProviders, OneScopePerConversationAndTheMenuFollowsItsMode)
{
    auto container = std::make_unique<StateContainer>();
    std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider(QStringLiteral("c1")));
    EXPECT_EQ(container->read(sessionScopeProvider(QStringLiteral("c1"))), scope);
    EXPECT_NE(container->read(sessionScopeProvider(QString())), scope);

    auto menu = container->read(sessionModeUiProvider(QStringLiteral("c1")));
    EXPECT_FALSE(menu->value());
    scope->initializePermissionMode(PermissionMode::acceptEdits, false, false);
    EXPECT_EQ(menu->value(), PermissionMode::acceptEdits);
    scope->enterPlanMode();
    EXPECT_EQ(menu->value(), PermissionMode::plan);

    // The test still holds the scope, so the disposal checked next comes from the container's
    // teardown, not from the last reference going away.
    container.reset();
    EXPECT_TRUE(scope->isDisposed());
}
