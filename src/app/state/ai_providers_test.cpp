/*
 * Checks, through one StateContainer per test, how providers follow the signed-in user, the active
 * project and invalidation. Agent definitions, agent names, task lists and per-conversation task
 * registries are covered. A test changes an input provider or invalidates a value, reads again and
 * compares. Agent files are written below a temporary app root, and results that arrive
 * asynchronously are run or waited for with the test helpers.
 */
#include "app/state/ai_providers.h"

#include "app/state/conversation/agent_name_registry.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/todo_providers.h"
#include "services/todo_controller.h"
#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Nobody is signed in when a test starts; a test that needs an account sets currentUserIdProvider
// itself.
class AccountProvidersTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QTemporaryDir managed;
    // Declared last and so destroyed first, while both directories still exist.
    StateContainer c;

    void SetUp() override
    {
        // Members are constructed before SetUp, so the temporary root is already in place when the
        // sandbox is reset and warmed again.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        // Points managed settings at an empty directory, so that those of the machine running the
        // tests cannot change a result.
        qputenv("QV_MANAGED_SETTINGS_PATH", managed.path().toUtf8());
        c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    }
    void TearDown() override
    {
        // Disposal comes before the variable and the sandbox are reset, so dispose callbacks still
        // see the test's surroundings.
        c.dispose();
        qunsetenv("QV_MANAGED_SETTINGS_PATH");
        FileToolsSandbox::resetForTests();
    }
    static void writeAgent(const QString& path, const char* description)
    {
        // The name is fixed to Explore so that the file competes with the built-in agent; only the
        // description shows which of them won.
        test::writeSkillFile(path, QByteArray("---\nname: Explore\ndescription: ") + description + "\n---\nbody");
    }
    QString exploreDescription() { return c.read(subagentRegistryProvider).find(QStringLiteral("Explore"))->description; }
};

// Follows one Explore definition through sign-in, project switches, a file edit and sign-out.
TEST_F(AccountProvidersTest, AgentFilesAreReadAgainOnlyWhenTheirInputsChange)
{
    // Taken before any file exists, as the baseline for the signed-out and no-project cases.
    const QString builtIn = exploreDescription();
    c.read(currentUserIdProvider).set(QStringLiteral("42"));
    const QString projectFile = FileToolsSandbox::projectAgentsPath(QStringLiteral("42"), QStringLiteral("p1")) + QStringLiteral("/explore.md");
    writeAgent(projectFile, "project explorer");
    EXPECT_EQ(exploreDescription(), builtIn) << "no active project yet";

    c.read(agentActiveProjectIdProvider).set(QStringLiteral("p1"));
    EXPECT_EQ(exploreDescription(), QStringLiteral("project explorer"));
    writeAgent(projectFile, "edited");
    EXPECT_EQ(exploreDescription(), QStringLiteral("project explorer")) << "an edit alone does not reload";
    // Leaving p1 and coming back changes the input twice, which is what makes the edited file get
    // read.
    c.read(agentActiveProjectIdProvider).set(QStringLiteral("p2"));
    c.read(agentActiveProjectIdProvider).set(QStringLiteral("p1"));
    EXPECT_EQ(exploreDescription(), QStringLiteral("edited"));

    // The settings list shows both Explore entries and never the internal agent.
    const QList<AgentDisplayGroup> groups = c.read(agentListProvider);
    int explores = 0;
    for (const AgentDisplayGroup& g : groups)
        for (const AgentDisplayEntry& e : g.entries) {
            EXPECT_NE(e.definition.agentType, QStringLiteral("session-memory"));
            explores += e.definition.agentType == QLatin1String("Explore");
        }
    // The built-in entry stays listed beside the project file's, although the registry resolves
    // the name to the project's.
    EXPECT_EQ(explores, 2);

    // Stopping a dream task works once the registry has been built.
    TaskRegistry tasks;
    // The exploreDescription calls above built subagentRegistryProvider, so the killer for this
    // task kind is already registered.
    auto dream = std::make_shared<TaskStateBase>(QString(), generateTaskId(TaskType::dream), QString(), std::nullopt, TaskType::dream);
    dream->status = TaskStatus::running;
    tasks.registerTask(dream);
    EXPECT_NO_THROW(test::runTask(stopTask(dream->id, &tasks)));

    // p1 is still the active project and its file is still on disk, so this shows that the user id
    // alone takes the project agent away.
    c.read(currentUserIdProvider).set(std::nullopt);
    EXPECT_EQ(exploreDescription(), builtIn);
}

TEST_F(AccountProvidersTest, AgentNamesKeepTheLatestIdAndIgnoreTheEmptyName)
{
    AgentNameRegistry& names = *c.read(agentNameRegistryProvider);
    names.registerName(QString(), QStringLiteral("a1"));
    EXPECT_FALSE(names.resolveName(QString()).has_value());
    names.registerName(QStringLiteral("scout"), QStringLiteral("a1"));
    // Registering the same name again replaces the id: scout goes from a1 to a2.
    names.registerName(QStringLiteral("scout"), QStringLiteral("a2"));
    EXPECT_EQ(names.resolveName(QStringLiteral("scout")), QStringLiteral("a2"));
    EXPECT_EQ(names.resumeDepsFor(QStringLiteral("a2")), nullptr);
}

TEST_F(AccountProvidersTest, TaskListsAreStoredOnlyForCreatedConversationsOfASignedInUser)
{
    // The conversation id is valid here, so the missing user is the only reason for having no
    // store.
    EXPECT_FALSE(c.read(todosProvider(QStringLiteral("conv-1")))->hasStore()) << "signed out";
    c.read(currentUserIdProvider).set(QStringLiteral("42"));
    auto todos = c.read(todosProvider(QStringLiteral("conv-1")));
    EXPECT_TRUE(todos->hasStore());
    // An empty id stands for a conversation that has not been created, even with a user signed in.
    EXPECT_FALSE(c.read(todosProvider(QString()))->hasStore());
    test::runTask(todos->create(QStringLiteral("Water"), QStringLiteral("twice")));

    c.invalidate(todosProvider(QStringLiteral("conv-1")));
    auto reloaded = c.read(todosProvider(QStringLiteral("conv-1")));
    // The old pointer is still held, so its address cannot be reused and the comparison does prove
    // a new controller.
    EXPECT_NE(reloaded, todos);
    // The new controller fills its list asynchronously; asserting here also keeps the index below
    // from running on an empty list.
    ASSERT_TRUE(test::waitUntil([&] { return reloaded->list().size() == 1; }));
    EXPECT_EQ(reloaded->list()[0].subject, QStringLiteral("Water"));
}

TEST_F(AccountProvidersTest, DisposingAConversationStopsItsRunningTasks)
{
    // This test never builds the subagent registry, so it registers the killer it needs itself.
    ensureRemoteAgentKillerRegistered();
    // The shared pointer keeps the registry alive after invalidation, so its disposed state can be
    // inspected.
    auto registry = c.read(tasksProvider(QStringLiteral("conv-9")));
    EXPECT_EQ(registry->sessionId(), QStringLiteral("conv-9"));
    auto running = std::make_shared<TaskStateBase>(QString(), generateTaskId(TaskType::remoteAgent), QString(), std::nullopt,
                                                   TaskType::remoteAgent);
    running->status = TaskStatus::running;
    // Differs from the first task only in keeping its initial status, which disposal must leave
    // alone.
    auto pending = std::make_shared<TaskStateBase>(QString(), generateTaskId(TaskType::remoteAgent), QString(), std::nullopt,
                                                   TaskType::remoteAgent);
    registry->registerTask(running);
    registry->registerTask(pending);
    c.invalidate(tasksProvider(QStringLiteral("conv-9")));
    EXPECT_EQ(running->status, TaskStatus::killed);
    EXPECT_EQ(pending->status, TaskStatus::pending);
    EXPECT_TRUE(registry->isDisposed());
}

} // namespace
} // namespace tallisk
