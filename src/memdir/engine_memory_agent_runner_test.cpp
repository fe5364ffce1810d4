/*
 * Drives MemoryExtractor through engineMemoryAgentRunner against a scripted model server and
 * checks both the files on disk and what gets reported. The fixture supplies a temporary app root,
 * a memory service whose sync hook records saved notes, and a registry holding a gated Write tool.
 * Each test queues the model's replies before it calls extract: first a reply with Write calls,
 * then a plain text reply that ends the turn. Permission rules and user hooks enter through the
 * arguments of runner.
 */
#include "memdir/engine_memory_agent_runner.h"

#include "memdir/memory_extractor.h"
#include "memdir/memory_paths.h"
#include "memdir/memory_write_guard.h"
#include "query/read_file_state.h"
#include "services/api/rarudarud_chat_client.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "tools/file_write_tool.h"
#include "tools/tool_path_resolver.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"

#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The memory sync's side, as the service hands it saved notes.
struct SavedNotesHook final : MemorySyncHook {
    QList<MemoryEntry> saved;
    Task<void> onSaved(MemoryEntry entry, QString) override
    {
        saved << entry;
        co_return;
    }
    Task<void> onForgotten(QString, QString) override { co_return; }
};

// Holds what the tests share: user u1, project p1 and that user's memory folder in dir. Notes that
// should be accepted go below dir; a path directly under appRoot stands for a place the gates must
// refuse.
class EngineRunnerTest : public ::testing::Test {
protected:
    EngineRunnerTest()
    {
        // The members are already built when this body runs, so the temporary app root is in place
        // before the sandbox, the service and the scope folder use it.
        FileToolsSandbox::warmAppDataRoot();
        service = std::make_shared<MemoryService>("p1", std::make_shared<MemoryLocalDataSource>(DeviceSource(), "u1", "p1"), hook, "u1");
        dir = runTask(MemoryPaths::ensureScopeDir(MemoryScope::user, "p1", "u1"));
    }
    ~EngineRunnerTest() override { FileToolsSandbox::resetForTests(); }

    // The memory tools as the composition root gives them: writes only to notes, through the guard.
    std::shared_ptr<ToolRegistry> memoryTools()
    {
        auto registry = std::make_shared<ToolRegistry>();
        // One read state is made per registry and handed out on every request, so a run's tools
        // share it while two runs do not.
        auto state = std::make_shared<ReadFileState>();
        FileWriteCollaborators c;
        c.readState = [state] { return state; };
        c.resolver = std::make_shared<ToolPathResolver>(QStringLiteral("u1"), QStringLiteral("p1"), true);
        std::shared_ptr<MemoryService> s = service;
        // The hook holds its own reference to the service, not the fixture pointer. It is how a
        // finished Write reaches the service, and through it the sync hook the tests inspect.
        c.postWriteHook = [s](QString path) { return s->onMemoryNoteWritten(std::move(path)); };
        c.writePathGate = [](const SandboxedPath& p) { return isMemoryNotePath(p.absolutePath); };
        c.writeContentGate = MemoryWriteGuard(DeviceSource()).gateWrite();
        registry->registerTool(std::make_shared<FileWriteTool>(c));
        return registry;
    }

    // Builds a runner for the scripted endpoint. Without permissions the context provider stays
    // unset, which is a different case from passing a context that has no rules. A null userHooks,
    // the default, leaves both the dispatcher and the registry out of the options.
    MemoryAgentRunner runner(std::optional<QvPermissionContext> permissions = std::nullopt, Json userHooks = Json())
    {
        EngineMemoryAgentOptions o;
        AiSubModel m;
        m.protocol = AiModelProtocol::rarudarud;
        m.baseUrl = server.rarudarudBaseUrl();
        m.model = QStringLiteral("scripted-model");
        m.apiKey = QStringLiteral("sk-test-key-123456");
        ChatEndpoint endpoint;
        endpoint.model.id = QStringLiteral("custom:scripted");
        endpoint.rarudarud = std::make_shared<RarudarudChatClient>(m, nullptr, nullptr, std::nullopt, std::nullopt, LlmStreamTimings{3000, 3000, 20});
        o.endpointProvider = [endpoint] { return std::optional<ChatEndpoint>(endpoint); };
        // Captures the fixture, so a runner made here must not be used after the test object is
        // gone.
        o.toolRegistry = [this] { return memoryTools(); };
        o.usageKind = QStringLiteral("memory_extract");
        o.userId = QStringLiteral("u1");
        o.projectId = QStringLiteral("p1");
        o.sessionId = QStringLiteral("conv-1");
        if (permissions)
            o.permissionContextProvider = [permissions] { return permissions; };
        if (!userHooks.is_null()) {
            auto registry = std::make_shared<HookRegistry>();
            // Filed under the same id that the options carry as sessionId; change the two
            // together.
            registry->updateUserHooks(QStringLiteral("conv-1"), hooksSettingsFromJson(userHooks));
            HookDispatcher::Callbacks cb;
            // Command hooks are the one type with an executor here; a hook of another type gets
            // null.
            cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
                static const auto command = std::make_shared<const CommandHookExecutor>();
                return config.type() == HookType::command ? command : nullptr;
            };
            cb.internalRunner = &defaultInternalHookCallback;
            o.hookDispatcher = std::make_shared<const HookDispatcher>(std::move(cb));
            o.hookRegistry = registry;
        }
        return engineMemoryAgentRunner(o);
    }

    // Makes the arguments of a Write call; toStdString yields UTF-8, so text beyond ASCII reaches
    // the JSON intact.
    static Json writeArgs(const QString& path, const QString& content)
    {
        return Json{{"file_path", path.toStdString()}, {"content", content.toStdString()}};
    }

    // Declared first, so it is built before the other members and destroyed after them, while the
    // service may still refer to files below it.
    TempAppRoot appRoot;
    ScriptedModelServer server;
    std::shared_ptr<SavedNotesHook> hook = std::make_shared<SavedNotesHook>();
    std::shared_ptr<MemoryService> service;
    QString dir;
};

// One reply asks for two writes, w1 inside the memory folder and w2 outside. The first must reach
// the disk, the sync hook and the service's listing; the second must leave no trace, even though
// it travels in the same message as a good one.
TEST_F(EngineRunnerTest, ATurnYieldsASavedNoteThroughTheModelsWrite)
{
    const QString note = QDir(dir).filePath("tone.md");
    // The body mixes in Japanese text so that the later comparison also covers the encoding on the
    // way from the model's arguments to the file.
    const QString content = serializeMemoryFile("tone", "prefers short answers", "feedback", QString("all"), "Short answers, 日本語 ok.");
    const QString outside = QDir(appRoot.path()).filePath("elsewhere.md");
    server.enqueue({
        ModelTurn::reply({ModelStep::text({"Saving."}), ModelStep::toolCall("w1", "Write", {toJsonText(writeArgs(note, content))}),
                          ModelStep::toolCall("w2", "Write", {toJsonText(writeArgs(outside, "x"))})}),
        ModelTurn::reply({ModelStep::text({"Done."})}),
    });
    MemoryExtractor extractor(service, {}, runner());
    const QList<MessagePtr> conversation{std::make_shared<UserMessage>(QStringLiteral("Keep answers short, please.")),
                                         std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"Will do."}})};
    // Gets one entry per callback call, so its size shows how often the extractor reported and
    // each entry which paths it named.
    QList<QStringList> savedMessages;
    runTask(extractor.extract(conversation, [&](const QStringList& p) { savedMessages << p; }, QStringLiteral("You keep notes.")), 20000);

    QFile f(note);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), content);
    EXPECT_FALSE(QFile::exists(outside)) << "writes stay in the memory folder";
    ASSERT_EQ(hook->saved.size(), 1);
    EXPECT_EQ(hook->saved[0].slug, "tone");
    EXPECT_EQ(hook->saved[0].description, "prefers short answers");
    EXPECT_TRUE(runTask(service->listHeaders()).size() == 1);
    // Only the write that happened is reported: the refused one names no file.
    ASSERT_EQ(savedMessages.size(), 1);
    EXPECT_EQ(savedMessages[0], QStringList{note});
    // The cursor has moved to the last message of the conversation, although one of the two writes
    // was refused.
    EXPECT_EQ(extractor.cursor(), conversation.last()->uuid);

    // The engine got the conversation, then the extraction prompt, with the given system prompt.
    const QString first = QString::fromUtf8(server.requests().at(0).body);
    EXPECT_TRUE(first.contains("Keep answers short, please."));
    EXPECT_TRUE(first.contains("You are now acting as the memory extraction subagent."));
    EXPECT_TRUE(first.contains("You keep notes."));
}

// A run whose only Write was refused saved nothing, and says nothing was saved.
TEST_F(EngineRunnerTest, ARefusedWriteIsNeverReportedAsSaved)
{
    const QString outside = QDir(appRoot.path()).filePath("elsewhere.md");
    server.enqueue({
        ModelTurn::reply({ModelStep::toolCall("w1", "Write", {toJsonText(writeArgs(outside, "x"))})}),
        ModelTurn::reply({ModelStep::text({"Could not save."})}),
    });
    MemoryExtractor extractor(service, {}, runner());
    const QList<MessagePtr> conversation{std::make_shared<UserMessage>(QStringLiteral("Remember my tea.")),
                                         std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"Noted."}})};
    QList<QStringList> savedMessages;
    runTask(extractor.extract(conversation, [&](const QStringList& p) { savedMessages << p; }, QStringLiteral("You keep notes.")), 20000);
    EXPECT_FALSE(QFile::exists(outside));
    // Compared with an empty outer list, so a callback made with no paths would fail the test too.
    EXPECT_EQ(savedMessages, QList<QStringList>());
    EXPECT_TRUE(hook->saved.isEmpty());
}

// The agent's calls are decided with the user's context: a deny rule and a blocking hook hold in
// the background as in the conversation, and with neither the note is written without anyone asked.
TEST_F(EngineRunnerTest, TheUsersRulesAndHooksHoldForTheMemoryAgent)
{
    // Each row gives the deny rules, the hooks and whether the note should exist afterwards. The
    // first row is the control: it shows that the same scripted Write succeeds when nothing
    // forbids it, so the other rows fail to write because of their rule or hook.
    const struct {
        const char* name;
        std::vector<PermissionRule> deny;
        bool written;
        Json hooks = Json();
    } cases[] = {
        {"no rule", {}, true},
        {"Write denied", {PermissionRule{"Write", std::nullopt}}, false},
        {"every tool denied", {PermissionRule{"*", std::nullopt}}, false},
        {"a PreToolUse hook blocks Write", {}, false,
         Json{{"PreToolUse", Json::array({Json{{"matcher", "Write"},
                                              {"hooks", Json::array({Json{{"type", "command"}, {"command", "echo 'not now' >&2; exit 2"}}})}}})}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own name, rule-1.md to rule-4.md. The first case does write its
        // note, so a shared name would leave a file behind that makes the refused cases look
        // written.
        const QString note = QDir(dir).filePath(QStringLiteral("rule-%1.md").arg(++n));
        const QString content = serializeMemoryFile("rule", "a rule", "feedback", QString("all"), "Body.");
        server.enqueue({
            ModelTurn::reply({ModelStep::toolCall("w1", "Write", {toJsonText(writeArgs(note, content))})}),
            ModelTurn::reply({ModelStep::text({"Done."})}),
        });
        // A context is passed in every case, also the one without rules, so all four go through
        // the permission decision.
        QvPermissionContext permissions;
        permissions.userId = QStringLiteral("u1");
        permissions.rules.user.deny = c.deny;
        MemoryExtractor extractor(service, {}, runner(permissions, c.hooks));
        const QList<MessagePtr> conversation{std::make_shared<UserMessage>(QStringLiteral("Remember this.")),
                                             std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"Noted."}})};
        runTask(extractor.extract(conversation, [](const QStringList&) {}, QStringLiteral("You keep notes.")), 20000);
        EXPECT_EQ(QFile::exists(note), c.written);
    }
}

} // namespace
