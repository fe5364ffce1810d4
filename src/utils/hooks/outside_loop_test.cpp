/*
 * Exercises hook dispatch outside a turn with real shell commands, and the registry of
 * asynchronous hooks. The fixture installs a dispatcher, and tests feed it configurations through
 * the session snapshot, which pushes them to the registry the dispatch reads. The cases cover the
 * early returns, the time limit, the order of queued session start messages, and how finished
 * asynchronous hooks are delivered or wake a conversation.
 */
#include "utils/hooks/outside_loop.h"

#include "bootstrap/notification_sink.h"
#include "utils/hooks/async_hook_registry.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"

#include "tests/support/async_test.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

class OutsideLoopTest : public ::testing::Test {
protected:
    // The stores behind these tests are process-wide, so an id taken from the clock keeps entries
    // of separate runs and tests apart.
    QString session = QStringLiteral("outside-") + QString::number(QDateTime::currentMSecsSinceEpoch());

    void SetUp() override
    {
        HookDispatcher::Callbacks cb;
        // One command executor serves every hook configuration, whatever its type, so the tests
        // should configure command hooks only.
        cb.executorFor = [](const HookConfig&) -> std::shared_ptr<const HookExecutor> {
            static const auto command = std::make_shared<const CommandHookExecutor>();
            return command;
        };
        cb.sessionHooksFor = [](HookEvent e, const QString& id) { return globalHookRegistry().sessionHooksFor(e, id); };
        setCurrentHookDispatcher(std::make_shared<const HookDispatcher>(std::move(cb)));
    }
    // Resets the process-wide state a test may have touched. Evicting the snapshot leaves the
    // registry's layer in place, which is why the user hooks are removed separately.
    void TearDown() override
    {
        setCurrentHookDispatcher(nullptr);
        globalHookRegistry().removeUserHooks(session);
        globalHookRegistry().removeSessionHooks(session);
        evictHooksConfigSnapshot(session);
        clearPendingAsyncHooks(session);
        setNotificationSink({});
    }
    void configure(const Json& hooks) { captureHooksConfigSnapshot(session, hooksSettingsFromJson(hooks)); }
};

TEST_F(OutsideLoopTest, NoDispatcherOrOnlySessionHooksRunNothing)
{
    auto end = std::make_shared<SessionEndInput>();
    end->sessionId = session;
    // These hooks belong to the session layer alone. The dispatcher is installed here, so the
    // empty result below comes from the empty bundle.
    globalHookRegistry().registerSkillHooks(session, hooksSettingsFromJson(Json{{"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "true"}}})}}})}}));
    EXPECT_FALSE(runTask(dispatchOutsideLoop(end, QStringLiteral("clear"))));
    // Now the opposite case: the registry gets a configured hook, but the missing dispatcher ends
    // the call first.
    setCurrentHookDispatcher(nullptr);
    configure(Json{{"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "true"}}})}}})}});
    EXPECT_FALSE(runTask(dispatchOutsideLoop(end, QStringLiteral("clear"))));
}

TEST_F(OutsideLoopTest, ATimeLimitCancelsSlowHooks)
{
    // The slow and the quick command share one group, so a single dispatch has to yield both a
    // cancelled and a successful result.
    configure(Json{{"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "sleep 20"}},
                                                                           Json{{"type", "command"}, {"command", "echo quick"}}})}}})}});
    auto end = std::make_shared<SessionEndInput>();
    end->sessionId = session;
    end->reason = QStringLiteral("clear");
    QElapsedTimer clock;
    clock.start();
    const auto result = runTask(dispatchOutsideLoop(end, QStringLiteral("clear"), 1500));
    // The limit is 1500 ms, so this bound leaves 2500 ms for stopping the command and stays far
    // below the 20 seconds it would sleep.
    EXPECT_LT(clock.elapsed(), 4000);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->results.size(), 2);
    // Results follow the order of configuration, not of completion: the sleeping command comes
    // first although the echo ends long before it.
    EXPECT_EQ(result->results[0].outcome, HookOutcome::cancelled);
    EXPECT_EQ(result->results[1].outcome, HookOutcome::success);
}

TEST_F(OutsideLoopTest, SessionStartQueuesItsMessagesForTheFirstTurn)
{
    // The second command is delayed to show that outputs keep their configured order. The third
    // returns JSON with a context and an initial user message. The fourth reads its input to the
    // end, so it can finish only once that input is closed, and then fails; its error text must
    // not become a message.
    configure(Json{{"SessionStart", Json::array({Json{
        {"matcher", "startup"},
        {"hooks", Json::array({Json{{"type", "command"}, {"command", "echo 'branch: main'"}},
                               Json{{"type", "command"}, {"command", "sleep 0.2; echo 'clean tree'"}},
                               Json{{"type", "command"},
                                    {"command", "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"ctx\","
                                                "\"initialUserMessage\":\"hello\"}}'"}},
                               Json{{"type", "command"}, {"command", "echo \"$(cat)\" > /dev/null; echo 'never' >&2; exit 1"}}})}}})}});
    registerSessionTranscriptPath(session, QStringLiteral("/t/") + session + QStringLiteral(".jsonl"));
    EXPECT_EQ(lastRegisteredSessionId(), session);
    runTask(runSessionStartHooksOutsideLoop(session, QStringLiteral("resume")));
    EXPECT_TRUE(drainSessionStartHookMessages(session).isEmpty()) << "the matcher is startup";
    runTask(runSessionStartHooksOutsideLoop(session, QStringLiteral("startup")), 15000);
    const QList<MessagePtr> messages = drainSessionStartHookMessages(session);
    // One initial message, two plain outputs and one context make four; the failing command adds
    // nothing.
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages[0]->content(), QStringLiteral("hello"));
    EXPECT_FALSE(messages[0]->isMeta);
    EXPECT_EQ(messages[1]->content(), QStringLiteral("branch: main"));
    EXPECT_EQ(messages[2]->content(), QStringLiteral("clean tree"));
    EXPECT_EQ(messages[3]->content(), QStringLiteral("ctx"));
    EXPECT_TRUE(messages[1]->isMeta && messages[3]->isMeta);
    EXPECT_TRUE(drainSessionStartHookMessages(session).isEmpty());

    // Evicting an unrelated id must leave the last registered session alone; evicting that session
    // itself clears both the value and its path.
    evictSessionTranscriptPath(QStringLiteral("someone-else"));
    EXPECT_EQ(lastRegisteredSessionId(), session);
    evictSessionTranscriptPath(session);
    EXPECT_FALSE(lastRegisteredSessionId());
    EXPECT_FALSE(transcriptPathFor(session));
}

TEST_F(OutsideLoopTest, AsyncEntriesDrainPerConversationAndRewakeOnExitTwo)
{
    QList<std::pair<QString, QString>> woken;
    setNotificationSink([&](const std::optional<QString>& id, const QString& text) { woken.append({id.value_or(QString()), text}); });
    // The session parameter hides the fixture's member of the same name, which lets the helper
    // create entries for another conversation too.
    auto entry = [](const QString& id, const QString& session, HookEvent event, bool rewake) {
        auto e = std::make_shared<PendingAsyncHook>();
        e->id = id;
        e->sessionId = session;
        e->event = event;
        e->command = QStringLiteral("check.sh");
        e->asyncRewake = rewake;
        registerPendingAsyncHook(e);
        return e;
    };
    const QString other = session + QStringLiteral("-other");
    // Three entries separate the cases: a1 is finished and belongs to this session, a2 is finished
    // but belongs to another, and a3 is never completed.
    auto mine = entry(QStringLiteral("a1"), session, HookEvent::postToolUse, false);
    auto theirs = entry(QStringLiteral("a2"), other, HookEvent::postToolUse, false);
    auto running = entry(QStringLiteral("a3"), session, HookEvent::postToolUse, false);
    // Of these three lines only the last one yields messages, and it yields two, one for the
    // system message and one for the additional context. The async marker and the line that is not
    // JSON are passed over.
    mine->stdoutText = QStringLiteral("{\"async\":true}\nnot json\n{\"systemMessage\":\"sys\",\"hookSpecificOutput\":{\"additionalContext\":\"more\"}}\n");
    theirs->stdoutText = QStringLiteral("{\"systemMessage\":\"theirs\"}");
    completePendingAsyncHook(QStringLiteral("a1"), 2);
    completePendingAsyncHook(QStringLiteral("a2"), 0);
    // No entry has this id, and completing it must have no effect on the others.
    completePendingAsyncHook(QStringLiteral("gone"), 0);
    const QList<MessagePtr> drained = drainAsyncHookResponses(session);
    ASSERT_EQ(drained.size(), 2) << "exit code 2 without rewake still delivers";
    EXPECT_EQ(drained[0]->content(), QStringLiteral("<system-reminder>\nsys\n</system-reminder>"));
    EXPECT_EQ(drained[1]->content(), QStringLiteral("<system-reminder>\nmore\n</system-reminder>"));
    EXPECT_TRUE(pendingAsyncHook(QStringLiteral("a2"))) << "another conversation's entry stays";
    EXPECT_TRUE(pendingAsyncHook(QStringLiteral("a3"))) << "a running hook stays";
    EXPECT_TRUE(woken.isEmpty());

    auto rewake = entry(QStringLiteral("r1"), session, HookEvent::sessionStart, true);
    // With no error text set, the wake message carries the standard output, stripped of the
    // surrounding spaces.
    rewake->stdoutText = QStringLiteral("  from stdout  ");
    completePendingAsyncHook(QStringLiteral("r1"), 2);
    ASSERT_EQ(woken.size(), 1);
    // The wake goes to the entry's own session as soon as the hook completes with code 2, without
    // a drain.
    EXPECT_EQ(woken[0], (std::pair<QString, QString>{session, QStringLiteral("<system-reminder>\nStop hook blocking error from command \"check.sh\": "
                                                                             "from stdout\n</system-reminder>")}));
    auto killed = entry(QStringLiteral("r2"), session, HookEvent::stop, true);
    killed->stderrText = QStringLiteral("x");
    completePendingAsyncHook(QStringLiteral("r2"), -1, true);
    EXPECT_EQ(woken.size(), 1) << "a killed hook wakes nothing";
    // TearDown clears only the fixture's own session, so the entry of the other conversation has
    // to be removed here.
    clearPendingAsyncHooks(other);
    EXPECT_FALSE(pendingAsyncHook(QStringLiteral("a2")));
}

} // namespace
} // namespace tallisk
