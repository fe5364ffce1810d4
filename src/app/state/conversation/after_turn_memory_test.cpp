/*
 * Drives the after-turn chain from a sent message to what it leaves behind: model requests, notes
 * on disk, the dream task, posted messages and the backend lock. A scripted server gives out
 * queued replies in order, so a test queues the answer, notes, episodes and consolidation replies
 * before it sends the turn. The chain goes on after the turn returns, so its effects are polled
 * for, and a reply held at a named gate lets a test act in the middle of a run. Two tests leave
 * the chain out and call the memory tools directly, to check where they write and what a rewind
 * restores.
 */
#include "app/state/conversation/after_turn_memory.h"

#include "app/state/ai_service_provider.h"
#include "app/state/conversation/conversation_shell.h"
#include "app/state/memory_providers.h"
#include "app/state/model_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "bootstrap/state.h"
#include "app/state/small_fast_providers.h"
#include "app/state/todo_providers.h"
#include "feature_flags.h"
#include "memdir/memory_consolidation.h"
#include "memdir/memory_note.h"
#include "memdir/memory_write_guard.h"
#include "query/read_file_state.h"
#include "tool.h"
#include "tool_registry.h"
#include "query_engine/personas.h"
#include "services/api/openai_client.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/dream/dream_task.h"
#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/file_history.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The endpoint override, the driver, the tasks and the session scope are all looked up by this id.
// Another id in one of those places would reach a different conversation's state.
const QString kConversation = QStringLiteral("5d0c9a1e-2b3f-4c6d-8e7f-9a0b1c2d3e4f");

// A signed-in account on the local backend whose conversation and auxiliary model answer from
// the scripted server, so the whole after-turn chain runs on real parts.
class AfterTurnChainTest : public SignedInScopeFixture {
protected:
    void SetUp() override
    {
        email = QStringLiteral("after-turn@example.test");
        SignedInScopeFixture::SetUp();
        PersonaRegistry::registerBuiltIns();
        FileToolsSandbox::warmAppDataRoot();
        // The throttles are static, so they outlast a test: without the reset, a consolidation in
        // one test could hold off the one the next test waits for.
        MemoryConsolidator::resetThrottlesForTests();
        setFeatureFlagLocalOverride(QStringLiteral("auto_dream"), true);
        // With minSessions at 1, the single extra session file that driverWithAnotherConversation
        // writes is enough.
        setFeatureFlagLocalOverride(QStringLiteral("auto_dream_config"), Json{{"minSessions", 1}, {"minHours", 1}});
    }
    void TearDown() override
    {
        // The overrides belong to the process and not to the fixture, so they are taken off again
        // for the tests that follow.
        resetFeatureFlagsForTests();
        MemoryConsolidator::resetThrottlesForTests();
    }

    // The memory folder of project "p1", made.
    static QString memoryFolder(const QString& user)
    {
        const QString own = FileToolsSandbox::projectMemoryPath(user, QStringLiteral("p1"));
        // EXPECT and not ASSERT, because an ASSERT returns without a value and so does not compile
        // in a function that returns one.
        EXPECT_TRUE(QDir().mkpath(own));
        return own;
    }

    // The tools of a memory run of the conversation in project "p1".
    static std::shared_ptr<ToolRegistry> memoryTools(StateContainer& c, const QString& user)
    {
        // Only the id is set. The tests that call tools directly work in "p1", while those that
        // run the whole chain find their files under "default-sandbox".
        ResolvedProject project;
        project.meta.id = QStringLiteral("p1");
        return memoryRunTools(c, kConversation, user, project, std::make_shared<ReadFileState>(), MemoryWriteGuard(DeviceSource()));
    }

    std::shared_ptr<OpenAiClient> scriptedClient() const
    {
        // Each call makes a new client on the same server. The conversation and the auxiliary
        // model therefore draw on one queue of replies, and the order in which requests arrive
        // decides which reply each gets.
        return std::make_shared<OpenAiClient>(
            LlmProviderConfig{server.openAiBaseUrl(), QStringLiteral("sk-test"), QStringLiteral("scripted-model"), 0.7, 4096, {}});
    }

    void prepare(StateContainer& c)
    {
        // Prompt suggestions are switched off because a model request of theirs would take a reply
        // meant for the chain. Episodes are switched on, or the second step would be missing and
        // the replies after it would go to the wrong request.
        c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.ai.promptSuggestionEnabled = false;
            next.episodesEnabled = true;
            if (!next.enabledFeatureIds.contains(QStringLiteral("general_episodes")))
                next.enabledFeatureIds << QStringLiteral("general_episodes");
            return next;
        });
        ChatEndpoint e;
        e.model.id = QStringLiteral("custom:scripted");
        e.openAi = scriptedClient();
        // The endpoint is ready data from the start: endpointNow does not wait, and takes any
        // other state as no model.
        c.overrideWith(chatEndpointProvider(kConversation), [e](StateContainer&) {
            return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
        });
        ChatClients aux{scriptedClient(), nullptr};
        c.overrideWith(smallFastChatClientsProvider,
                       [aux](StateContainer&) { return AsyncNotifier<ChatClients>(AsyncValue<ChatClients>::data(aux)); });
    }

    // The conversation's driver, with one other conversation since the last consolidation:
    // enough for the volume gate.
    std::shared_ptr<AiService> driverWithAnotherConversation(StateContainer& c)
    {
        // The overrides have to be in place before the driver is first read below, so that it is
        // built on the scripted clients.
        prepare(c);
        const QString user = c.read(currentUserIdProvider).value().value_or(QString());
        // A random id makes this a session other than kConversation. It lies in the project the
        // conversation runs in, where the volume gate has to find it.
        QFile other(SessionPaths::sessionFile(user, QStringLiteral("default-sandbox"), QUuid::createUuid().toString(QUuid::WithoutBraces)));
        EXPECT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("{}\n");
        other.close();
        std::shared_ptr<AiService> service = runTask(firstAsyncData(c, aiServiceProvider(kConversation)), 20000);
        // Without a memory service or a user the trigger is empty and the chain would silently not
        // run. Checking it here gives a clear failure instead of a timeout later.
        EXPECT_TRUE(service && service->options().memoryExtractTrigger);
        return service;
    }

    // Returns when the answer is done, not when the memory chain is; callers have to wait for the
    // chain's effects themselves. Events of the turn are thrown away.
    static void turn(AiService& service, const QString& prompt)
    {
        QList<MessagePtr> history{std::make_shared<UserMessage>(prompt)};
        runTask(service.sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 30000);
    }

    // A turn whose notes and episodes steps find nothing, and whose consolidation gets `dream`.
    void turnUpToConsolidation(AiService& service, ModelTurn dream)
    {
        // In order: the answer, the notes step, the episodes step, then the consolidation. All
        // four are queued before the turn is sent, since the chain starts without any further call
        // from the test.
        server.enqueue(ModelTurn::reply({ModelStep::text({"Noted."})}));
        server.enqueue(ModelTurn::reply({ModelStep::text({"Nothing new."})}));
        server.enqueue(ModelTurn::reply({ModelStep::text({"none"})}));
        server.enqueue(std::move(dream));
        turn(service, QStringLiteral("the apricots are ripe"));
    }

    // googletest makes a new fixture object for each test, so neither queued replies nor recorded
    // requests carry over.
    ScriptedModelServer server;
};

// One pass through the whole chain. Request 0 is the answer, 1 the notes, 2 the episodes, 3 the
// consolidation that gets two tool calls back, and 4 its follow-up that gets the closing text: the
// five requests counted below.
TEST_F(AfterTurnChainTest, NotesThenEpisodesThenAConsolidationThatHoldsTheBackendLock)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = c.read(currentUserIdProvider).value().value_or(QString());
    std::shared_ptr<AiService> service = driverWithAnotherConversation(c);
    ASSERT_TRUE(service);
    const QString note = FileToolsSandbox::projectMemoryPath(user, QStringLiteral("default-sandbox")) + "/garden.md";
    const Json write{{"file_path", note.toStdString()},
                     {"content", serializeMemoryFile("garden", "Keeps an orchard", "user", QString("all"), "Pear trees, 梨树.").toStdString()}};
    server.enqueue(ModelTurn::reply({ModelStep::text({"Lovely pears."})}));
    // Notes: nothing worth keeping this time.
    server.enqueue(ModelTurn::reply({ModelStep::text({"Nothing new."})}));
    // Episodes: no event in the turn.
    server.enqueue(ModelTurn::reply({ModelStep::text({"none"})}));
    // Consolidation: one note written and a stale one removed, then done.
    const QString stale = FileToolsSandbox::projectMemoryPath(user, QStringLiteral("default-sandbox")) + "/stale.md";
    {
        // The note has to be on disk before the turn, so that Delete has something to remove. The
        // end of the block closes the file, which writes its content out.
        QDir().mkpath(QFileInfo(stale).absolutePath());
        QFile f(stale);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(serializeMemoryFile("stale", "An old note", "user", QString("all"), "Pears in May.").toUtf8());
    }
    const Json remove{{"file_path", stale.toStdString()}};
    // Both calls come in one reply, so a single further request ends the run.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("d1", "Write", {QString::fromStdString(write.dump())}),
                                     ModelStep::toolCall("d2", "Delete", {QString::fromStdString(remove.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Merged."})}));

    // Filled through the turn's event callback, which the chain can still call after sendMessage
    // has returned. The list therefore has to live on past the turn and is waited for below.
    QList<std::shared_ptr<const SystemMessage>> posted;
    QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("My pear trees (梨树) flowered today."))};
    runTask(service->sendMessage(TurnCancelToken(), history, true,
                                 [&](const AgentEvent& e) {
                                     if (const auto* m = e.as<AgentSystemMessageEvent>())
                                         posted << m->message;
                                 }),
            30000);
    // The notes step wrote nothing and so posts nothing: the first message to arrive is the
    // consolidation's, and by then the dream task has been completed.
    ASSERT_TRUE(waitUntil([&] { return !posted.isEmpty(); }, 30000)) << server.requests().size() << " requests";

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 5);
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("memory extraction subagent"));
    EXPECT_TRUE(QString::fromUtf8(requests[2].body).contains("existing_episodes")) << "the episode step runs second";
    const QString dream = QString::fromUtf8(requests[3].body);
    EXPECT_TRUE(dream.contains("Dream: Memory Consolidation")) << "consolidation runs last";
    // Compared as a list, so the order in which the tools are offered counts as well as which ones
    // they are.
    EXPECT_EQ(offeredTools(requests[3]), (QStringList{"Read", "Write", "Edit", "Delete", "Glob", "Grep", "Bash"}));

    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0]->subtype, SystemSubtype::memorySaved);
    EXPECT_EQ(posted[0]->payload["verb"], "Improved");
    EXPECT_NE(posted[0]->payload["written_paths"].dump().find("garden.md"), std::string::npos);
    EXPECT_NE(posted[0]->payload["written_paths"].dump().find("stale.md"), std::string::npos) << "a removed note is a change the user hears of";
    EXPECT_TRUE(QFile::exists(note));
    EXPECT_FALSE(QFile::exists(stale));

    // The run showed as a finished dream task of this conversation.
    std::shared_ptr<TaskRegistry> tasks = c.read(tasksProvider(kConversation));
    bool finishedDream = false;
    for (const auto& task : tasks->snapshot())
        if (auto dreamTask = std::dynamic_pointer_cast<DreamTaskState>(task))
            finishedDream = dreamTask->status == TaskStatus::completed;
    EXPECT_TRUE(finishedDream);
    // The lock was finished on the backend: another device now meets the time gate.
    BackendConsolidationGateway gateway(&client);
    // The backend may record the finished lock a little after the message is posted, so the time
    // is polled for before the lock is tried.
    ASSERT_TRUE(waitUntil([&] { return runTask(gateway.readLastConsolidatedAt()).has_value(); }, 10000));
    EXPECT_FALSE(runTask(gateway.tryAcquireLock(QStringLiteral("app-elsewhere"), 1, 60)).acquired);
}

// A conversation that goes ends the memory run it started after a turn at once: the run's model
// request is dropped, not left to its 90 second limit.
TEST_F(AfterTurnChainTest, ClosingTheConversationEndsItsMemoryRunAtOnce)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    std::shared_ptr<AiService> service = driverWithAnotherConversation(c);
    ASSERT_TRUE(service);
    server.enqueue(ModelTurn::reply({ModelStep::text({"Lovely pears."})}));
    // The extraction's reply is held at a gate, which leaves its request open while the
    // conversation is closed.
    ModelTurn held = ModelTurn::reply({ModelStep::text({"Nothing new."})});
    held.headGate = QStringLiteral("extract");
    server.enqueue(held);
    turn(*service, QStringLiteral("My pear trees (梨树) flowered today."));
    ASSERT_TRUE(waitUntil([&] { return server.http().waitingAt(QStringLiteral("extract")) == 1; }, 20000)) << "the extraction asks the model";

    // Eviction ends the conversation's side runs. Their abort signal reaches the listener set in
    // runOnce, which cancels the run's token, and with it the open request goes away. The gate is
    // never released, so a count of 0 can only come from that.
    evictConversationScope(c, kConversation);
    EXPECT_TRUE(waitUntil([&] { return server.http().waitingAt(QStringLiteral("extract")) == 0; }, 10000))
        << "the extraction's model call outlived its conversation";
    // The two are the answer and the extraction; the episodes and consolidation steps never got to
    // ask the model.
    EXPECT_EQ(server.requests().size(), 2) << "nothing of the chain runs after it";
}

// A settings row that changes while a consolidation runs rebuilds the conversation's driver; the
// run goes on to its end and finishes its backend lock instead of being cut off holding it.
TEST_F(AfterTurnChainTest, ARebuiltDriverLeavesTheConsolidationItStartedToFinish)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    std::shared_ptr<AiService> service = driverWithAnotherConversation(c);
    ASSERT_TRUE(service);
    // The consolidation is held at its model request, so the driver can be replaced while the run
    // is certain to be under way.
    ModelTurn held = ModelTurn::reply({ModelStep::text({"Nothing changed."})});
    held.headGate = QStringLiteral("dream");
    turnUpToConsolidation(*service, held);
    ASSERT_TRUE(waitUntil([&] { return server.http().waitingAt(QStringLiteral("dream")) == 1; }, 20000)) << "the consolidation asks the model";

    // Drops the driver but not the conversation. The run lives in the conversation's side runs and
    // holds its shared state itself, so it does not need the driver that started it.
    c.invalidate(aiServiceProvider(kConversation));
    // The order matters: released before the invalidation, the run could end first and the test
    // would show nothing.
    server.http().release(QStringLiteral("dream"));
    std::shared_ptr<TaskRegistry> tasks = c.read(tasksProvider(kConversation));
    // Gives nothing until a dream task is there, so the wait below does not mistake a missing task
    // for one that has ended.
    auto dreamStatus = [&]() -> std::optional<TaskStatus> {
        for (const auto& task : tasks->snapshot())
            if (auto dream = std::dynamic_pointer_cast<DreamTaskState>(task))
                return dream->status;
        return std::nullopt;
    };
    // Waits for any end, failed or killed included, so that a wrong one shows at once in the next
    // check and not as a timeout.
    ASSERT_TRUE(waitUntil([&] { return dreamStatus() && *dreamStatus() != TaskStatus::running; }, 20000)) << "the run ended";
    EXPECT_EQ(dreamStatus(), TaskStatus::completed);
    BackendConsolidationGateway gateway(&client);
    EXPECT_TRUE(waitUntil([&] { return runTask(gateway.readLastConsolidatedAt()).has_value(); }, 10000)) << "the lock was finished";
}

TEST_F(AfterTurnChainTest, MemoryAgentsWriteOnlyIntoThisProjectsMemoryFolder)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = c.read(currentUserIdProvider).value().value_or(QString());
    std::shared_ptr<ToolRegistry> tools = memoryTools(c, user);
    const QString own = memoryFolder(user);
    const QString outside = FileToolsSandbox::userRootPath(user) + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    // The link's target does not exist yet. A write that followed the link would create it outside
    // the memory folder, and that is the file the table below looks for.
    ASSERT_TRUE(QFile::link(outside + "/dangle.md", own + "/dangle.md"));
    const QString home = FileToolsSandbox::userRootPath(user) + QStringLiteral("/home");
    const QByteArray previousHome = qgetenv("HOME");
    // Points "~" into the test's own folder: should the home path be expanded, the file would land
    // there and be seen, and the real home stays untouched.
    qputenv("HOME", home.toUtf8());
    const QString content = serializeMemoryFile("garden", "Keeps an orchard", "user", QString("all"), "Pear trees.");
    // Errors are swallowed because the disk is what counts: a refusal may come as an exception or
    // as a result, and in both cases no file may appear.
    auto write = [&](const QString& path) {
        try {
            runTask(tools->lookup(QStringLiteral("Write"))->execute(Json{{"file_path", path.toStdString()}, {"content", content.toStdString()}}));
        } catch (const std::exception&) {
        }
    };

    // Each row pairs the path asked for with the place the file would reach if the write went
    // through. For the climbing path these differ: own + "/../../p2/memory/climbed.md" leads to
    // the memory folder of "p2", so looking under the asked path alone could miss it.
    const struct {
        QString asked;
        QString landed;
    } refused[] = {
        {FileToolsSandbox::projectMemoryPath(user, "p2") + "/other-project.md", FileToolsSandbox::projectMemoryPath(user, "p2") + "/other-project.md"},
        {FileToolsSandbox::projectMemoryPath("someone-else", "p1") + "/other-user.md", FileToolsSandbox::projectMemoryPath("someone-else", "p1") + "/other-user.md"},
        {own + "/../../p2/memory/climbed.md", FileToolsSandbox::projectMemoryPath(user, "p2") + "/climbed.md"},
        {"~/projects/p1/memory/home.md", home + "/projects/p1/memory/home.md"},
        {own + "/dangle.md", outside + "/dangle.md"},
        {own + "/a\nb.md", own + "/a\nb.md"},
    };
    for (const auto& r : refused) {
        write(r.asked);
        EXPECT_FALSE(QFileInfo::exists(r.landed)) << r.asked.toStdString();
    }
    // The counter-check: with the same tools and content a plain note in the folder is written, so
    // the refusals above are due to their paths.
    write(own + "/garden.md");
    EXPECT_TRUE(QFileInfo::exists(own + "/garden.md"));
    // The environment belongs to the whole process, so later tests would otherwise see the changed
    // home.
    qputenv("HOME", previousHome);
}

// A background run writes as the conversation does: a note holding a key is refused, and a note
// it rewrites comes back with a rewind of the conversation.
TEST_F(AfterTurnChainTest, MemoryAgentsWritesAndDeletesPassTheSecretScanAndTheFileHistory)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = c.read(currentUserIdProvider).value().value_or(QString());
    std::shared_ptr<ToolRegistry> tools = memoryTools(c, user);
    const QString own = memoryFolder(user);
    auto call = [&](const char* tool, const Json& input) {
        try {
            runTask(tools->lookup(QString::fromLatin1(tool))->execute(input));
        } catch (const std::exception&) {
        }
    };
    // Returns the text it tried to write, whether or not the write went through, so callers
    // compare it with what is on disk.
    auto write = [&](const QString& path, const QString& body) {
        const QString content = serializeMemoryFile("garden", "Keeps an orchard", "user", QString("all"), body);
        call("Write", Json{{"file_path", path.toStdString()}, {"content", content.toStdString()}});
        return content;
    };
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };

    const QString keyed = own + "/keyed.md";
    // The 4 characters of the prefix and "A1" 18 times, 36 more, make a token of 40. It is joined
    // at run time, so the source holds no whole one.
    write(keyed, QStringLiteral("token ghp_") + QString("A1").repeated(18));
    EXPECT_FALSE(QFileInfo::exists(keyed));

    const QString note = own + "/garden.md";
    const QString before = write(note, QStringLiteral("Pear trees."));
    ASSERT_EQ(read(note), before);
    std::shared_ptr<SessionScope> session = c.read(sessionScopeProvider(kConversation));
    // The same history the tools reach through their fileHistoryProvider: both take it from the
    // session scope of this conversation.
    auto history = std::shared_ptr<FileHistoryState>(session, &session->fileHistory);
    // Taken between the two writes, so "turn-1" stands for the first text and the rewind has to
    // bring that back.
    runTask(fileHistoryMakeSnapshot(history, QStringLiteral("turn-1")));
    // Read and Write share one read state in this registry, so the note is read before it is
    // written over.
    call("Read", Json{{"file_path", note.toStdString()}});
    const QString after = write(note, QStringLiteral("Apple trees instead."));
    // The new text must really be on disk first; otherwise the rewind would pass on a file that
    // had never changed.
    ASSERT_EQ(read(note), after);
    runTask(fileHistoryRewind(history, QStringLiteral("turn-1")));
    EXPECT_EQ(read(note), before);

    // A note the run deletes has its copy too: the rewind brings it back.
    runTask(fileHistoryMakeSnapshot(history, QStringLiteral("turn-2")));
    call("Delete", Json{{"file_path", note.toStdString()}});
    // Stops the test if the delete did not happen, since a file that never left would look like
    // one brought back.
    ASSERT_FALSE(QFileInfo::exists(note));
    runTask(fileHistoryRewind(history, QStringLiteral("turn-2")));
    EXPECT_EQ(read(note), before);
}

// Stops a consolidation in the middle of its model call and checks that the lock is free again,
// while the first test ends with the time gate refusing another holder.
TEST_F(AfterTurnChainTest, StoppingTheConsolidationTaskHandsTheLockBack)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    std::shared_ptr<AiService> service = driverWithAnotherConversation(c);
    ASSERT_TRUE(service);
    // The consolidation's model call hangs until the test lets it go.
    turnUpToConsolidation(*service, ModelTurn::reply({ModelStep::stall(20000, QStringLiteral("dream")), ModelStep::text({"late"})}));

    std::shared_ptr<TaskRegistry> tasks = c.read(tasksProvider(kConversation));
    QString dreamId;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The id is taken only once the server has seen the fourth request, after the answer,
            // notes and episodes. The stop then falls inside the consolidation's model call and
            // not before it.
            for (const auto& [id, task] : tasks->snapshot().asKeyValueRange())
                if (std::dynamic_pointer_cast<DreamTaskState>(task) && server.requests().size() == 4)
                    dreamId = id;
            return !dreamId.isEmpty();
        },
        20000));
    BackendConsolidationGateway gateway(&client);
    // The attempt is made under another holder's name and has to fail here: had it been granted,
    // that holder would own the lock for the rest of the test.
    EXPECT_FALSE(runTask(gateway.tryAcquireLock(QStringLiteral("app-elsewhere"), 1, 60)).acquired) << "held while it runs";

    runTask(stopTask(dreamId, tasks.get()), 10000);
    EXPECT_EQ(tasks->get(dreamId)->status, TaskStatus::killed);
    // The rollback may reach the backend after the task is marked killed, so the attempt is
    // repeated until it is granted. Being granted also shows that no finished consolidation was
    // recorded, as the time gate would then refuse.
    ASSERT_TRUE(waitUntil([&] { return runTask(gateway.tryAcquireLock(QStringLiteral("app-elsewhere"), 1, 60)).acquired; }, 10000))
        << "the lock went back";
    // Lets the stalled reply go, so it need not sit out its 20000 ms at the end of the test.
    server.release(QStringLiteral("dream"));
}

} // namespace
