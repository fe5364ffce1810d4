#include "services/state/session_scope.h"

#include "utils/async/timeout.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;

TEST(SessionScope, PlanModeRemembersTheModeItLeavesAndFlagsTheExit)
{
    SessionScope scope(QStringLiteral("c1"));
    int notified = 0;
    QObject::connect(&scope, &SessionScope::changed, [&] { ++notified; });
    scope.initializePermissionMode(PermissionMode::acceptEdits, false, false);
    scope.initializePermissionMode(PermissionMode::dontAsk, false, false);
    EXPECT_EQ(scope.permissionMode(), PermissionMode::acceptEdits);

    scope.changePermissionMode(PermissionMode::plan);
    EXPECT_EQ(scope.permissionMode(), PermissionMode::plan);
    EXPECT_EQ(scope.prePlanMode(), PermissionMode::acceptEdits);
    EXPECT_FALSE(scope.needsPlanModeExitAttachment);
    scope.exitPlanMode();
    EXPECT_EQ(scope.permissionMode(), PermissionMode::acceptEdits);
    EXPECT_FALSE(scope.prePlanMode());
    EXPECT_TRUE(scope.hasExitedPlanMode);
    EXPECT_TRUE(scope.needsPlanModeExitAttachment);
    EXPECT_EQ(notified, 3);
}

TEST(SessionScope, GatesKeepBypassAndAutoModeOut)
{
    SessionScope scope(QStringLiteral("c1"));
    scope.bypassPermissionsGate = [] { return false; };
    scope.initializePermissionMode(PermissionMode::bypassPermissions, false, true);
    EXPECT_EQ(scope.permissionMode(), PermissionMode::defaultMode);
    EXPECT_FALSE(scope.isBypassPermissionsModeAvailable());

    // Without an auto gate the change fails and nothing moves.
    EXPECT_THROW(scope.changePermissionMode(PermissionMode::autoMode), std::logic_error);
    EXPECT_EQ(scope.permissionMode(), PermissionMode::defaultMode);
    EXPECT_FALSE(scope.autoModeActive());

    // Plan entered from bypass while the gate says no remembers the default mode.
    SessionScope bypassed(QStringLiteral("c2"));
    bypassed.initializePermissionMode(PermissionMode::bypassPermissions, false, true);
    bypassed.bypassPermissionsGate = [] { return false; };
    bypassed.enterPlanMode();
    EXPECT_EQ(bypassed.prePlanMode(), PermissionMode::defaultMode);

    // In plan mode with auto active, switching to auto does not ask the gate.
    SessionScope planAuto(QStringLiteral("c3"));
    planAuto.planAutoModeGate = [] { return true; };
    planAuto.initializePermissionMode(PermissionMode::defaultMode, false, false);
    planAuto.enterPlanMode();
    EXPECT_TRUE(planAuto.autoModeActive());
    planAuto.changePermissionMode(PermissionMode::autoMode);
    EXPECT_EQ(planAuto.permissionMode(), PermissionMode::autoMode);
    EXPECT_TRUE(planAuto.autoModeActive());
    EXPECT_TRUE(planAuto.needsPlanModeExitAttachment);
}

TEST(SessionScope, RuleChangesRecheckPendingRequestsAndDisposeCancelsThem)
{
    SessionScope scope(QStringLiteral("c1"));
    int notified = 0;
    QObject::connect(&scope, &SessionScope::changed, [&] { ++notified; });
    bool allowNow = false;
    auto request = std::make_shared<PermissionRequest>(PermissionAskConfirm{}, std::nullopt, Json::object(),
                                                       [&allowNow]() -> Task<bool> { co_return allowNow; }, std::nullopt, std::nullopt,
                                                       QStringLiteral("t1"), QStringLiteral("Bash"));
    scope.permissionRequests.add(request);
    EXPECT_THROW(scope.permissionRequests.add(std::make_shared<PermissionRequest>(PermissionAskConfirm{}, std::nullopt, Json::object(),
                                                                                  nullptr, std::nullopt, std::nullopt, QStringLiteral("t1"),
                                                                                  QStringLiteral("Bash"))),
                 std::logic_error);

    allowNow = true;
    AddRulesUpdate update;
    update.destination = SessionSource{};
    update.behavior = "allow";
    update.rules = {PermissionRule{"Bash", std::string("ls")}};
    scope.sessionRules->apply(update);
    EXPECT_EQ(notified, 1);
    ASSERT_TRUE(tallisk::test::waitUntil([&] { return request->isResolved(); }));
    EXPECT_TRUE(request->response().isCompleted());

    auto open = std::make_shared<PermissionRequest>(PermissionAskConfirm{}, std::nullopt, Json::object(), nullptr, std::nullopt,
                                                    std::nullopt, QStringLiteral("t2"), QStringLiteral("Bash"));
    scope.permissionRequests.add(open);
    scope.dispose();
    EXPECT_TRUE(open->isResolved());
    scope.notifyPermissionContextChanged();
    EXPECT_EQ(notified, 1);
}

TEST(SessionScope, InvokedSkillsKeepTheNewestEntryPerName)
{
    SessionSkillState skills;
    skills.addSkill(QStringLiteral("review"), QStringLiteral("/s"), QStringLiteral("old"));
    auto message = std::make_shared<UserMessage>(QStringLiteral("run it"));
    message->invokedSkills = QList<InvokedSkill>{InvokedSkill{QStringLiteral("review"), QStringLiteral("/s"), QStringLiteral("new")}};
    restoreInvokedSkillsFromMessages({message}, skills);
    const auto all = skills.getInvokedSkillsForAgent();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.value(QStringLiteral(":review")).content, QStringLiteral("new"));
}
