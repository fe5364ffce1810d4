/*
 * Drives a SessionScope through its permission modes, gates, session rules and shutdown, and
 * checks that restored skills replace older ones. Each test builds its own scope, so no state
 * passes between tests. The mode tests read back the mode, the remembered mode before plan, and
 * the exit flags. The rule test follows a waiting request from a rule change through its recheck
 * to an answer, then disposes the scope while another request is open. Two tests count the changed
 * signal to show which calls notify.
 */
#include "services/state/session_scope.h"

#include "tests/support/async_test.h"
#include "tests/support/permission_stand_in_tools.h"
#include "utils/async/timeout.h"
#include "utils/permissions/permission_engine.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;

TEST(SessionScope, PlanModeRemembersTheModeItLeavesAndFlagsTheExit)
{
    SessionScope scope(QStringLiteral("c1"));
    int notified = 0;
    QObject::connect(&scope, &SessionScope::changed, [&] { ++notified; });
    scope.initializePermissionMode(PermissionMode::acceptEdits, false, false);
    // The first initialization wins: dontAsk is ignored here and acceptEdits stays.
    scope.initializePermissionMode(PermissionMode::dontAsk, false, false);
    EXPECT_EQ(scope.permissionMode(), PermissionMode::acceptEdits);

    scope.changePermissionMode(PermissionMode::plan);
    EXPECT_EQ(scope.permissionMode(), PermissionMode::plan);
    EXPECT_EQ(scope.prePlanMode(), PermissionMode::acceptEdits);
    // Entering plan leaves the exit flag down; only the exit further on raises it.
    EXPECT_FALSE(scope.needsPlanModeExitAttachment);
    scope.exitPlanMode();
    EXPECT_EQ(scope.permissionMode(), PermissionMode::acceptEdits);
    EXPECT_FALSE(scope.prePlanMode());
    EXPECT_TRUE(scope.hasExitedPlanMode);
    EXPECT_TRUE(scope.needsPlanModeExitAttachment);
    // Four calls, three signals: the first initialization, the switch to plan and the exit. The
    // repeated initialization is silent.
    EXPECT_EQ(notified, 3);
}

TEST(SessionScope, GatesKeepBypassAndAutoModeOut)
{
    SessionScope scope(QStringLiteral("c1"));
    // The gate is in place before the initialization, so the requested bypass falls back to the
    // default mode and the offered availability of true ends up false.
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
    // An unset bypass gate does not refuse, so this scope really starts in bypass. The refusing
    // gate has to come afterwards, or plan mode would be entered from the default mode and prove
    // nothing.
    bypassed.initializePermissionMode(PermissionMode::bypassPermissions, false, true);
    bypassed.bypassPermissionsGate = [] { return false; };
    bypassed.enterPlanMode();
    EXPECT_EQ(bypassed.prePlanMode(), PermissionMode::defaultMode);

    // In plan mode with auto active, switching to auto does not ask the gate.
    SessionScope planAuto(QStringLiteral("c3"));
    // Only the plan gate is set. The auto gate stays empty, which counts as closed, so the later
    // switch to auto would throw if it were asked.
    planAuto.planAutoModeGate = [] { return true; };
    planAuto.initializePermissionMode(PermissionMode::defaultMode, false, false);
    planAuto.enterPlanMode();
    EXPECT_TRUE(planAuto.autoModeActive());
    planAuto.changePermissionMode(PermissionMode::autoMode);
    EXPECT_EQ(planAuto.permissionMode(), PermissionMode::autoMode);
    EXPECT_TRUE(planAuto.autoModeActive());
    // Leaving plan by a plain mode change flags the exit too, not just exitPlanMode.
    EXPECT_TRUE(planAuto.needsPlanModeExitAttachment);
}

namespace {

// Builds a request that waits for confirmation. Without a recheck callback, as for t2, no rule
// decision is supplied with it.
std::shared_ptr<PermissionRequest> bashRequest(const QString& id, const Json& input, PermissionRequest::Recheck recheck = {})
{
    PermissionRequest::Init init;
    init.ask = PermissionAskConfirm{};
    init.input = input;
    init.recheckDecision = std::move(recheck);
    init.id = id;
    init.toolName = QStringLiteral("Bash");
    return PermissionRequest::create(std::move(init));
}

} // namespace

TEST(SessionScope, RuleChangesRecheckPendingRequestsAndDisposeCancelsThem)
{
    SessionScope scope(QStringLiteral("c1"));
    int notified = 0;
    QObject::connect(&scope, &SessionScope::changed, [&] { ++notified; });
    QTemporaryDir cwd;
    // The context the app derives for the conversation, with the scope's session rules in their layer.
    const PermissionEngine engine(test::standInToolRegistry());
    // Reads the session rules at each call, so a recheck decides with the rules of that moment and
    // not those present when the request was made.
    auto contextNow = [&] {
        QvPermissionContext x = test::standInPermissionContext(Json{{"cwd", cwd.path().toStdString()}});
        x.rules.session = scope.sessionRules->rules();
        return x;
    };
    const Json input{{"command", "npm run deploy"}};
    auto request = bashRequest(QStringLiteral("t1"), input, [&] { return engine.decide(contextNow(), toJsonText(input), QStringLiteral("Bash")); });
    scope.permissionRequests.add(request);
    // An id that is still waiting cannot be queued a second time.
    EXPECT_THROW(scope.permissionRequests.add(bashRequest(QStringLiteral("t1"), input)), std::logic_error);

    auto allowSession = [&](const char* content) {
        AddRulesUpdate update;
        update.destination = SessionSource{};
        update.behavior = "allow";
        update.rules = {PermissionRule{"Bash", std::string(content)}};
        scope.sessionRules->apply(update);
    };
    // A change that does not cover the call leaves it waiting for the user.
    allowSession("ls");
    EXPECT_EQ(notified, 1);
    // The signal comes at once but the recheck answers later. Without this pause the next check
    // could pass before the recheck had its chance to deliver.
    test::runTask(sleepFor(100));
    EXPECT_FALSE(request->isDelivered());

    allowSession("npm run deploy");
    EXPECT_EQ(notified, 2);
    ASSERT_TRUE(tallisk::test::waitUntil([&] { return request->isDelivered(); }));
    const PermissionResponse answer = *request->delivered();
    EXPECT_EQ(answer.source, PermissionResponseSource::recheck);
    EXPECT_TRUE(answer.allowed);
    // The rule gave the answer, not the user, so the call is allowed without counting as approved
    // by the user.
    EXPECT_FALSE(answer.userApproved);
    EXPECT_EQ(answer.updatedInput, std::optional<Json>(input));
    EXPECT_TRUE(scope.permissionRequests.requests().empty());

    auto open = bashRequest(QStringLiteral("t2"), input);
    scope.permissionRequests.add(open);
    scope.dispose();
    ASSERT_TRUE(open->isDelivered());
    EXPECT_TRUE(open->delivered()->isCancelled);
    // After dispose a notification is silent: the count stays at 2 through both calls.
    scope.notifyPermissionContextChanged();
    EXPECT_EQ(notified, 2);
}

// Entries are keyed by a colon and the name, so the restored "review" lands on ":review" and
// replaces the content "old" with "new" instead of adding a second entry.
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
