/*
 * Drives the plant care providers end to end: every case signs a user in through one AuthScope,
 * takes repositories, the schedule adapter, the mutator or the proposal controller from its
 * container, and checks what the local store and the backend then hold. A write goes in through
 * one of these objects and comes back through watched list providers, so the cases poll with
 * waitUntil before they judge a list. Rows on the backend are read with a second client, after the
 * background pushes have settled. That client and the user id are shared by the helpers and filled
 * in by SetUp and start, so start has to run before addTree or backendRows.
 */
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/domain_tool_wiring.h"

#include "app/state/auth/local_database_provider.h"
#include "platform/backend/backend_query.h"
#include "plugins/orchard/plant_care/application/task_proposal_generator.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/shared/capability_providers.h"
#include "query_engine/personas.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/failures.h"
#include "utils/time.h"
#include "utils/state/state_container.h"
#include "utils/uuid.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace plant_care_providers_test {

// One limit serves both a single task and a polled condition.
constexpr int kWait = 20000;

// A failure inside the task leaves this call as a C++ exception; the EXPECT_THROW checks below
// depend on that, and elsewhere it fails the case at once.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

class PlantCareProvidersTest : public test::SignedInScopeFixture {
protected:
    // Works with the service key, not as the signed-in user, so backendRows has to filter by user
    // id itself.
    std::unique_ptr<BackendClient> service;
    // Empty until start has signed in.
    QString user;

    void SetUp() override
    {
        // The base fixture goes first, before server.backend is asked for its URL and key.
        SignedInScopeFixture::SetUp();
        PersonaRegistry::registerBuiltIns();
        // The orchard domain names the schedule the daily list reads.
        registerBuiltInDomains();
        service = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->serviceKey()});
    }

    // Signs in and switches on what the daily list needs. A case that replaces a provider does so
    // on the scope's container before this call, so reads from here on get the replacement.
    StateContainer& start(AuthScope& scope)
    {
        StateContainer& c = signIn(scope);
        user = *c.read(currentUserIdProvider).value();
        // Starts from a copy of the current settings, so everything but the two id lists keeps its
        // value.
        c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings out = s;
            out.enabledPersonaIds << QStringLiteral("pomology");
            // The care tables sync while the plant care feature is on.
            out.enabledFeatureIds << QStringLiteral("plant_care");
            return out;
        });
        return c;
    }

    // Builds the tree from its id, owner and times only, one timestamp serving for all three. The
    // cultivar is set afterwards and is what the daily list shows as the label of the tree's
    // tasks.
    TreeEntity addTree(StateContainer& c, const QString& cultivar)
    {
        const QString now = isoUtc(QDateTime::currentDateTimeUtc());
        TreeEntity tree = TreeEntity::fromJson(Json{{"id", newUuidV4().toStdString()}, {"user_id", user.toStdString()},
                                                    {"plant_date", now.toStdString()}, {"created_at", now.toStdString()},
                                                    {"updated_at", now.toStdString()}});
        tree.cultivarName = cultivar;
        return run(c.read(treeRepositoryProvider)->createTree(tree));
    }

    // Reads what has arrived at the backend so far. Local writes are pushed in the background, so
    // settle the pushes first or a recent row may not be there yet.
    Json backendRows(const QString& table)
    {
        BackendQuery q = service->from(table);
        q.select().eq(QStringLiteral("user_id"), user);
        return run(q.execute());
    }

    // Gives an empty list while no value is loaded, so waiting for a size above zero also waits
    // for the load.
    static QList<DailyTaskItem> today(StateContainer& c)
    {
        const auto& v = c.read(dailyTasksGroupedProvider).value();
        return v.value ? v.value->value(TaskBucket::today) : QList<DailyTaskItem>();
    }

    // Searches the ungrouped list, which still holds done and skipped occurrences. The list runs
    // by date and the first match wins: for a task due today and repeating every 3 days, that is
    // today's occurrence, not the ones 3 or 6 days ahead. The result is a copy and does not follow
    // later changes.
    static std::optional<DailyTaskItem> itemOf(StateContainer& c, const QString& taskId)
    {
        const auto& v = c.read(dailyTasksProvider).value();
        if (v.value)
            for (const DailyTaskItem& i : *v.value)
                if (i.sourceId == taskId)
                    return i;
        return std::nullopt;
    }
};

// Done on an occurrence with a tree writes one inspection care log (UTC, like every stored
// time) and one completion that names it; a task without a tree is done without a care log on
// some other tree; the agent's completion without a tree id is the list's occurrence.
TEST_F(PlantCareProvidersTest, DoneWritesOneInspectionLogAndOneCompletion)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    const TreeEntity first = addTree(c, QStringLiteral("钦蜜九号"));
    std::shared_ptr<CareScheduleRepository> schedule = c.read(careScheduleRepositoryProvider);
    const QDateTime now = QDateTime::currentDateTime();
    // The blanks around the note are there to be trimmed: the care log below reads "500ml" without
    // them. The interval of 3 days makes the item recurring.
    const ManualCareTask water = run(schedule->createManualTask(now, QStringLiteral(" 500ml "), 3, QStringLiteral("浇水"), first.id));
    const ManualCareTask general = run(schedule->createManualTask(now, std::nullopt, std::nullopt, QStringLiteral("买肥料"), std::nullopt));

    // The callback has nothing to do; the handle is held to the end of the case so that the list
    // keeps following the writes.
    auto watched = c.watch(dailyTasksGroupedProvider, [] {});
    // Both tasks must be listed before the results of itemOf are dereferenced.
    ASSERT_TRUE(waitUntil([&] { return today(c).size() == 2; }, kWait));
    const DailyTaskItem waterItem = *itemOf(c, water.id);
    EXPECT_EQ(waterItem.associatedLabel, QStringLiteral("钦蜜九号"));
    EXPECT_TRUE(waterItem.isRecurring);

    std::shared_ptr<CareScheduleMutator> mutator = c.read(careScheduleMutatorProvider);
    // The care log is written before the completion, because the completion stores the log's id.
    run(mutator->markDone(waterItem));
    const QList<CareLogEntity> logs = run(c.read(careLogRepositoryProvider)->getRecentLogs(20));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].treeId, first.id);
    EXPECT_EQ(logs[0].actionType, CareActionType::inspection);
    EXPECT_EQ(logs[0].notes, QStringLiteral("✓ 浇水 — 500ml"));
    EXPECT_EQ(logs[0].performedAt.timeSpec(), Qt::UTC);
    QList<CareScheduleCompletion> completions = run(schedule->getAllCompletions());
    ASSERT_EQ(completions.size(), 1);
    EXPECT_EQ(completions[0].careLogId, logs[0].id);
    EXPECT_EQ(completions[0].status, CareCompletionStatus::done);
    EXPECT_EQ(completions[0].treeId, first.id);
    ASSERT_TRUE(waitUntil([&] { return today(c).size() == 1; }, kWait)) << "a done occurrence leaves the open list";

    // A second tree arrives first in the list; the treeless task still logs on no tree.
    addTree(c, QStringLiteral("蓝莓"));
    const DailyTaskItem generalItem = *itemOf(c, general.id);
    // A task without a tree gets a fixed label instead of borrowing the name of some tree.
    EXPECT_EQ(generalItem.associatedLabel, QStringLiteral("My to-dos"));
    run(mutator->markDone(generalItem));
    // Still the watering's single log.
    EXPECT_EQ(run(c.read(careLogRepositoryProvider)->getRecentLogs(20)).size(), 1);
    ASSERT_TRUE(waitUntil([&] { return today(c).isEmpty(); }, kWait));

    // The agent reopens and skips it through the schedule tools' interface, without a tree id.
    std::shared_ptr<ScheduleRepository> tools = c.read(scheduleRepositoryFamily(QStringLiteral("orchard")));
    // The call without a tree id must reach the completion that markDone stored under the empty
    // tree id. If the two keys differed, the occurrence would stay done and the wait below would
    // run out.
    run(tools->clearCompletion(QStringLiteral("orchard"), general.id, generalItem.key.occurrenceKey, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return today(c).size() == 1; }, kWait));
    run(tools->upsertCompletion(QStringLiteral("orchard"), general.id, generalItem.key.occurrenceKey, QStringLiteral("skipped"), std::nullopt,
                                QStringLiteral("下雨")));
    // Skipped and done occurrences are both absent from the open list, so only the status in the
    // full list tells them apart.
    ASSERT_TRUE(waitUntil([&] { return itemOf(c, general.id) && itemOf(c, general.id)->status == CareCompletionStatus::skipped; }, kWait));
    // A status text outside the known ones is refused with an error instead of being stored.
    EXPECT_THROW(run(tools->upsertCompletion(QStringLiteral("orchard"), general.id, generalItem.key.occurrenceKey, QStringLiteral("finished"),
                                             std::nullopt, std::nullopt)),
                 FormatError);

    // Skipped then done keeps one row, with the last call's values only.
    run(mutator->markSkipped(waterItem));
    // This second done writes another care log, so the backend later holds two logs while the
    // occurrence keeps its one completion.
    run(mutator->markDone(waterItem));
    completions = run(schedule->completionsForTree(first.id));
    ASSERT_EQ(completions.size(), 1);
    EXPECT_EQ(completions[0].status, CareCompletionStatus::done);
    run(mutator->clear(waterItem));
    // Clearing an occurrence that has no completion left is not an error.
    run(mutator->clear(waterItem));
    EXPECT_TRUE(run(schedule->completionsForTree(first.id)).isEmpty());

    // The backend has the rows in their stored form.
    auto* impl = dynamic_cast<CareScheduleRepositoryImpl*>(schedule.get());
    // With another implementation behind the interface the cast gives null; stopping here keeps
    // the next line from calling through it.
    ASSERT_TRUE(impl);
    // Each repository tracks its own pushes, so both are settled before either table is read.
    run(impl->settlePushes());
    run(dynamic_cast<CareLogRepositoryImpl*>(c.read(careLogRepositoryProvider).get())->settlePushes());
    const Json remoteLogs = backendRows(kCareLogsTable);
    ASSERT_EQ(remoteLogs.size(), 2u);
    // The query asks for no order; either row would do, as both logs are inspections.
    EXPECT_EQ(remoteLogs[0]["action_type"], "inspection");
    const Json remoteTasks = backendRows(kManualCareTasksTable);
    ASSERT_EQ(remoteTasks.size(), 2u);
    // The due date is stored as the local calendar day. It is compared with the time taken at the
    // start of the case, so a run that passes midnight still expects the right day.
    for (const Json& t : remoteTasks)
        EXPECT_EQ(t["due_date"], localDateKey(now).toStdString());
}

// Done still records the occurrence when its care log cannot be written, without a log id.
TEST_F(PlantCareProvidersTest, DoneWithoutItsCareLogIsStillDone)
{
    // A care log store on a database that is already closed, so every write fails.
    QTemporaryDir dir;
    // Declared after the temporary directory and so released before it, which lets go of the file
    // before its folder is removed.
    auto closed = std::make_shared<LocalDatabase>(dir.filePath(QStringLiteral("closed.db")));
    run(closed->close());
    AuthScope scope(scopeOptions());
    // Only care logs go to the closed database. Trees, tasks and completions keep the working one,
    // so the completion can still be stored when its log fails.
    scope.container().overrideWith(careLogRepositoryProvider, [closed](StateContainer&) -> std::shared_ptr<CareLogRepository> {
        return std::make_shared<CareLogRepositoryImpl>(QStringLiteral("u"), closed, nullptr, TableReadyFn{});
    });
    StateContainer& c = start(scope);
    const TreeEntity tree = addTree(c, QStringLiteral("蓝莓"));
    const ManualCareTask task =
        run(c.read(careScheduleRepositoryProvider)->createManualTask(QDateTime::currentDateTime(), std::nullopt, std::nullopt, QStringLiteral("浇水"), tree.id));
    auto watched = c.watch(dailyTasksProvider, [] {});
    ASSERT_TRUE(waitUntil([&] { return itemOf(c, task.id).has_value(); }, kWait));
    // An error from the care log that escaped markDone would be thrown here and fail the case.
    run(c.read(careScheduleMutatorProvider)->markDone(*itemOf(c, task.id)));
    const QList<CareScheduleCompletion> completions = run(c.read(careScheduleRepositoryProvider)->getAllCompletions());
    ASSERT_EQ(completions.size(), 1);
    EXPECT_EQ(completions[0].status, CareCompletionStatus::done);
    EXPECT_FALSE(completions[0].careLogId);
}

// The schedule tools see orchard tasks through the adapter: created with the tree as the
// associated id, listed for that tree together with the tasks without a tree, archived.
TEST_F(PlantCareProvidersTest, TheAdapterMeetsTheScheduleToolsContract)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    std::shared_ptr<ScheduleRepository> tools = c.read(scheduleRepositoryFamily(QStringLiteral("orchard")));
    // The tools and the adapter provider must share one object, not merely two of the same kind.
    ASSERT_EQ(tools, std::static_pointer_cast<ScheduleRepository>(c.read(orchardScheduleAdapterProvider)));
    const QDateTime due(QDate(2026, 5, 1), QTime(23, 30), Qt::LocalTime);
    const ScheduleTask forTree = run(tools->createTask(QStringLiteral("orchard"), QStringLiteral("修剪"), due, std::nullopt, 14, QStringLiteral("tree-a")));
    EXPECT_EQ(forTree.persona, QStringLiteral("orchard"));
    EXPECT_EQ(forTree.associatedId, QStringLiteral("tree-a"));
    // The time of day is dropped in local time: 23:30 on 1 May becomes 00:00 on 1 May, with no
    // slip to a neighbouring day.
    EXPECT_EQ(forTree.dueDate, QDateTime(QDate(2026, 5, 1), QTime(0, 0), Qt::LocalTime));
    const ScheduleTask general = run(tools->createTask(QStringLiteral("orchard"), QStringLiteral("检查"), due, QStringLiteral("n"), std::nullopt, std::nullopt));
    run(tools->createTask(QStringLiteral("orchard"), QStringLiteral("别的树"), due, std::nullopt, std::nullopt, QStringLiteral("tree-b")));
    const QList<ManualCareTask> stored = run(c.read(careScheduleRepositoryProvider)->manualTasksForTree(QStringLiteral("tree-a")));
    ASSERT_EQ(stored.size(), 2);
    // A task made through the tools counts as manual; the AI source marks the tasks of a committed
    // proposal batch.
    EXPECT_EQ(stored[0].source, ManualTaskSource::manual);

    // Two for tree-a: its own task and the one without a tree, but not tree-b's. Without an
    // associated id nothing is filtered out, so the next line finds all three.
    EXPECT_EQ(run(tools->tasksForDomain(QStringLiteral("orchard"), QStringLiteral("tree-a"))).size(), 2);
    EXPECT_EQ(run(tools->tasksForDomain(QStringLiteral("orchard"), std::nullopt)).size(), 3);

    const ScheduleCompletion done = run(tools->upsertCompletion(QStringLiteral("orchard"), general.id, QStringLiteral("2026-05-01"),
                                                                 QStringLiteral("done"), std::nullopt, QStringLiteral("ok")));
    // A missing id comes back as the empty text, the same form the daily list uses in its keys.
    EXPECT_EQ(done.associatedId, QString());
    EXPECT_EQ(done.status, QStringLiteral("done"));
    const QList<ScheduleCompletion> all = run(tools->completionsForDomain(QStringLiteral("orchard"), std::nullopt));
    ASSERT_EQ(all.size(), 1);
    EXPECT_FALSE(all[0].notes) << "completion notes are not carried over";
    // Completions differ from tasks here: one recorded without a tree is not listed under tree-a.
    EXPECT_TRUE(run(tools->completionsForDomain(QStringLiteral("orchard"), QStringLiteral("tree-a"))).isEmpty());
    EXPECT_THROW(run(tools->upsertCompletion(QStringLiteral("orchard"), general.id, QStringLiteral("2026-05-01"), QString(), std::nullopt, std::nullopt)),
                 FormatError);

    run(tools->archiveTask(forTree.id));
    // An id that names no task of this user is said so, not archived in silence.
    EXPECT_THROW(run(tools->archiveTask(QStringLiteral("no-such-task"))), StateError);
    // Of the two tasks listed for tree-a before, the one without a tree remains.
    EXPECT_EQ(run(tools->tasksForDomain(QStringLiteral("orchard"), QStringLiteral("tree-a"))).size(), 1);
}

// A proposal batch commits as AI tasks under one batch id and one creation time, and its undo
// archives that batch only.
TEST_F(PlantCareProvidersTest, AProposalBatchCommitsAndUndoes)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    std::shared_ptr<CareScheduleRepository> schedule = c.read(careScheduleRepositoryProvider);
    // Belongs to no batch, so it must survive the undo; it is also the row the other user tries to
    // overwrite at the end.
    const ManualCareTask byHand = run(schedule->createManualTask(QDateTime::currentDateTime(), std::nullopt, std::nullopt, QStringLiteral("手写"), std::nullopt));
    std::shared_ptr<TaskProposalController> controller = c.read(taskProposalControllerProvider);
    // Committing nothing yields no batch id, so there is no batch to undo.
    EXPECT_TRUE(run(controller->commit({})).batchId.isEmpty());

    QList<TaskProposal> proposals;
    // Proposals 0, 1 and 2 fall due today, tomorrow and the day after. Only 0 repeats, and 1 is
    // left unselected, so the commit should create tasks from 0 and 2.
    for (int i = 0; i < 3; ++i) {
        TaskProposal p;
        p.id = newUuidV4();
        p.treeId = QStringLiteral("tree-a");
        p.title = QStringLiteral("任务 %1").arg(i);
        p.dueDate = QDateTime(QDate::currentDate().addDays(i), QTime(0, 0), Qt::LocalTime);
        p.sourceRecipeKind = RecipeKind::feeding;
        p.sourceRecipeId = QStringLiteral("rec-1");
        p.repeatEveryDays = i == 0 ? std::optional<qint64>(10) : std::nullopt;
        p.selected = i != 1;
        proposals << p;
    }
    // A list with proposals but none selected has to behave like an empty one.
    TaskProposal none = proposals[0];
    none.selected = false;
    EXPECT_TRUE(run(controller->commit({none})).tasks.isEmpty());

    const CommitResult result = run(controller->commit(proposals));
    ASSERT_EQ(result.tasks.size(), 2);
    EXPECT_FALSE(result.batchId.isEmpty());
    // The order of the proposals is kept and the gap closed: the second task comes from proposal
    // 2.
    EXPECT_EQ(result.tasks[0].title, QStringLiteral("任务 0"));
    EXPECT_EQ(result.tasks[1].title, QStringLiteral("任务 2"));
    for (const ManualCareTask& t : result.tasks) {
        EXPECT_EQ(t.source, ManualTaskSource::aiGenerated);
        EXPECT_EQ(t.aiBatchId, result.batchId);
        EXPECT_EQ(t.createdAt, result.tasks[0].createdAt);
        EXPECT_EQ(t.sourceRecipeKind, RecipeKind::feeding);
    }
    EXPECT_EQ(result.tasks[0].repeatEveryDays, 10);
    auto watched = c.watch(allManualTasksStreamProvider, [] {});
    // Gives -1 while nothing is loaded, so an unloaded list cannot pass for an empty one.
    auto count = [&] {
        const auto& v = c.read(allManualTasksStreamProvider).value();
        return v.value ? v.value->size() : -1;
    };
    // The handwritten task plus the two committed ones.
    ASSERT_TRUE(waitUntil([&] { return count() == 3; }, kWait));

    run(controller->undoBatch(result.batchId));
    ASSERT_TRUE(waitUntil([&] { return count() == 1; }, kWait));
    EXPECT_EQ(c.read(allManualTasksStreamProvider).value().value->first().id, byHand.id);

    // The undo's changes are pushed in the background too and must arrive before the rows are
    // counted.
    run(dynamic_cast<CareScheduleRepositoryImpl*>(schedule.get())->settlePushes());
    int archived = 0;
    // Archived tasks keep their row and gain an archived_at, so each row with a value there adds
    // one; the handwritten task adds none.
    for (const Json& row : backendRows(kManualCareTasksTable))
        archived += !row["archived_at"].is_null();
    EXPECT_EQ(archived, 2);

    // Another user reads none of them and cannot write into them.
    BackendClient other(BackendConfig{server.backend->url(), server.backend->anonKey()});
    // Signing up with the anon key makes this client an ordinary user, unlike the service-key
    // client above.
    run(other.auth().signUp(QStringLiteral("other@example.test"), QStringLiteral("password-1")));
    BackendQuery read = other.from(kManualCareTasksTable);
    read.select();
    // Foreign rows are left out of the answer; the read itself succeeds.
    EXPECT_TRUE(run(read.execute()).empty());
    BackendQuery write = other.from(kManualCareTasksTable);
    // Names an existing row and its real owner, so an accepted upsert would change the first
    // user's task. The refusal has to surface as an exception, not as a write that quietly does
    // nothing.
    write.upsert(Json{{"id", byHand.id.toStdString()}, {"user_id", user.toStdString()}, {"title", "hijack"}});
    EXPECT_THROW(run(write.execute()), std::exception);
}

} // namespace plant_care_providers_test
