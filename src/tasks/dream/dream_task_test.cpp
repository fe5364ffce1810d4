/*
 * Checks the life of a dream task against a real TaskRegistry: its starting fields, how turns and
 * paths accumulate, the bound hooks, and the ways it can end. The fixture's start() registers a
 * task whose rollback only counts its calls, and state() looks the task up again by id. The tests
 * share the fixture's token and rollback counter, so they can see whether a kill reached the run.
 */
#include "tasks/dream/dream_task.h"

#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class DreamTaskTest : public ::testing::Test {
protected:
    TaskRegistry registry{QStringLiteral("conv-d")};
    TurnCancelToken token;
    int rollbacks = 0;

    QString start()
    {
        // The token is passed by copy, yet the kill test expects to see the cancellation through
        // the fixture's own token: copies must share one state.
        return startDreamTask(token, [this]() -> Task<void> {
            ++rollbacks;
            co_return;
        }, &registry, 3);
    }
    std::shared_ptr<DreamTaskState> state(const QString& id)
    {
        return std::dynamic_pointer_cast<DreamTaskState>(registry.get(id));
    }
};

TEST_F(DreamTaskTest, StartsRunningAndNeverNotifies)
{
    const QString id = start();
    const auto s = state(id);
    ASSERT_TRUE(s);
    EXPECT_TRUE(id.startsWith(u'd'));
    EXPECT_EQ(s->status, TaskStatus::running);
    EXPECT_TRUE(s->notified);
    EXPECT_EQ(s->description, QStringLiteral("Consolidating memories"));
    EXPECT_EQ(s->outputFile, QString());
    EXPECT_EQ(s->sessionsReviewing, 3);
}

TEST_F(DreamTaskTest, TurnsRecordTextCountsAndEachPathOnce)
{
    const QString id = start();
    // Fetched once and read after each update, so the test also relies on the registry changing
    // the same object in place.
    const auto s = state(id);
    addDreamTurn(id, QStringLiteral("reading 果园 notes"), 2, {QStringLiteral("a.md"), QStringLiteral("a.md")}, &registry);
    EXPECT_EQ(s->writtenPaths, QStringList{QStringLiteral("a.md")});
    ASSERT_EQ(s->turns.size(), 1);

    int changes = 0;
    QObject::connect(&registry, &TaskRegistry::changed, [&] { ++changes; });
    addDreamTurn(id, QString(), 0, {QStringLiteral("a.md")}, &registry);
    EXPECT_EQ(s->turns.size(), 1) << "nothing new: no turn";
    EXPECT_EQ(s->writtenPaths.size(), 1);

    addDreamTurn(id, QString(), 0, {QStringLiteral("b.md")}, &registry);
    EXPECT_EQ(s->turns.size(), 1) << "a new path alone adds no turn";
    EXPECT_EQ(s->writtenPaths, (QStringList{QStringLiteral("a.md"), QStringLiteral("b.md")}));

    // One turn is already stored, so these 30 make 31 and push out the "reading" turn, leaving
    // "turn 0" to "turn 29".
    for (int i = 0; i < DreamTaskState::kMaxTurns; ++i)
        addDreamTurn(id, QStringLiteral("turn %1").arg(i), 0, {}, &registry);
    ASSERT_EQ(s->turns.size(), DreamTaskState::kMaxTurns);
    EXPECT_EQ(s->turns.first().text, QStringLiteral("turn 0")) << "the 31st turn drops the first";
    EXPECT_EQ(s->turns.last().text, QStringLiteral("turn 29"));
    EXPECT_GE(changes, 2);
}

TEST_F(DreamTaskTest, HooksReportIntoTheirRegistry)
{
    const DreamTaskHooks hooks = dreamTaskHooksFor(&registry);
    // An empty rollback is accepted here; killDreamTask tests the function before calling it.
    const QString id = hooks.start(5, std::nullopt, token, {});
    hooks.addTurn(id, QStringLiteral("merged two notes"), 1, {QStringLiteral("m.md")});
    hooks.fail(id, QStringLiteral("model unavailable"));
    // Arrives after the failure, so the status must stay failed.
    hooks.complete(id);
    const auto s = state(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sessionsReviewing, 5);
    EXPECT_EQ(s->turns.size(), 1);
    EXPECT_EQ(s->status, TaskStatus::failed);
    EXPECT_TRUE(s->endTime.has_value());
}

TEST_F(DreamTaskTest, KillingCancelsAndRollsBackOnlyARunningTask)
{
    ensureDreamKillerRegistered();
    const QString running = start();
    // Goes through stopTask, so it needs the killer registered above, unlike the direct
    // killDreamTask call further down.
    runTask(stopTask(running, &registry));
    EXPECT_EQ(state(running)->status, TaskStatus::killed);
    EXPECT_TRUE(state(running)->endTime.has_value());
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(rollbacks, 1);

    // The first token is already cancelled. The second run gets a new one, which other still
    // watches after the assignment.
    TurnCancelToken other;
    token = other;
    const QString done = start();
    completeDreamTask(done, &registry);
    failDreamTask(done, &registry);
    EXPECT_EQ(state(done)->status, TaskStatus::completed) << "the first terminal outcome wins";
    // The task has completed, so this kill must leave the status, the token and the rollback count
    // of 1 alone.
    runTask(killDreamTask(done, &registry));
    EXPECT_EQ(state(done)->status, TaskStatus::completed);
    EXPECT_FALSE(other.isCancelled());
    EXPECT_EQ(rollbacks, 1);
}

} // namespace
} // namespace tallisk
