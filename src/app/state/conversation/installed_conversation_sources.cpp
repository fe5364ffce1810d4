/*
 * Connects conversations to the running app: it fills a ConversationSources object with callbacks
 * that read the app's providers when they are called, not when they are made.
 * installConversationSources puts that object behind conversationSourcesProvider, and also routes
 * scheduled prompts to the open conversation and keeps the agents' project in step with the active
 * one. The callbacks hold the StateContainer as a raw pointer, so it has to outlive them. Tools
 * are made by a chain of functions that each take the names they know and pass the others on. The
 * tool cards are looked up in a similar chain at the end.
 */
#include "app/state/conversation/installed_conversation_sources.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/cards/powershell_tool_card.h"
#include "app/state/conversation/after_turn_memory.h"
#include "app/state/conversation/agent_core_tools.h"
#include "app/state/ai_providers.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/conversation/agent_name_registry.h"
#include "app/state/cron_providers.h"
#include "app/state/hook_providers.h"
#include "app/state/conversation/local_subagent_runner.h"
#include "app/state/mcp/mcp_domain_sources.h"
#include "app/state/model_providers.h"
#include "app/state/project_providers.h"
#include "app/state/tool_cards/search_tool_cards.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/shared_ui_state.h"
#include "app/state/sync/sync_service_providers.h"
#include "app/state/todo_providers.h"
#include "plugins/shared/capability_tool_cards.h"
#include "instructions/qv_instructions_loader.h"
#include "memdir/memory_paths.h"
#include "memdir/memory_service.h"
#include "memdir/memory_turn_binding.h"
#include "memdir/secret_scanner.h"
#include "plugin_system/orphaned_plugin_filter.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "query/command_queue.h"
#include "query/read_file_state.h"
#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_server_manager.h"
#include "services/search/rg_binary_manager.h"
#include "services/search/search_engine.h"
#include "services/state/session_scope.h"
#include "services/sync/agent_memory_sync_service.h"
#include "services/sync/memory_sync_notes.h"
#include "services/sync/memory_sync_service.h"
#include "services/sync/project_files_sync_service.h"
#include "tasks/local_agent/agent_memory.h"
#include "tasks/task_registry.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/lsp_tool.h"
#include "tools/powershell_tool.h"
#include "tools/todo_tools.h"
#include "services/todo_entry.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "tools/send_message_tool.h"
#include "tools/web_fetch_tool.h"
#include "utils/error.h"
#include "utils/state/state_container.h"

#include <QtCore/QHash>

#include <utility>

namespace tallisk {

namespace {

// An empty id counts as signed out, so callers have one case to check.
std::optional<QString> signedInUser(StateContainer& c)
{
    const std::optional<QString>& id = c.read(currentUserIdProvider).value();
    if (!id || id->isEmpty())
        return std::nullopt;
    return id;
}

// The id is taken by value because a coroutine's parameters must live in its own frame. An error
// while reading ends up in the task and reaches whoever awaits it.
Task<ResolvedProject> resolveIn(StateContainer* c, QString projectId)
{
    co_return c->read(resolvedProjectProvider(projectId));
}

// The file tools' note hooks over the project's memory service.
class MemoryServiceNotes final : public ProjectMemoryNotes {
public:
    explicit MemoryServiceNotes(std::shared_ptr<MemoryService> service) : service_(std::move(service)) {}
    Task<void> onMemoryNoteWritten(QString path) override { return service_->onMemoryNoteWritten(std::move(path)); }
    Task<void> onMemoryNoteDeleted(QString path) override { return service_->onMemoryNoteDeleted(std::move(path)); }
    QString guidelinesSection() const override { return service_->buildGuidelinesSection(); }

private:
    // Must not be null, as the methods above use it unchecked. The memory callback in
    // buildConversationSources makes this object only when there is a service.
    std::shared_ptr<MemoryService> service_;
};

// Instruction and rule files of a project, keyed by their path inside the project folder.
class ProjectFilesPush final : public FilePushTarget {
public:
    explicit ProjectFilesPush(StateContainer* c) : c_(c) {}
    Task<void> pushFile(QString key, QString projectId) override
    {
        // Looked up for each call, so a service that appears later is picked up. The local pointer
        // keeps it alive across the co_await, and without a service the task just ends.
        if (std::shared_ptr<ProjectFilesSyncService> sync = c_->read(projectFilesSyncServiceProvider))
            co_await sync->pushFile(std::move(key), std::move(projectId));
    }
    Task<void> deleteFile(QString key, QString projectId) override
    {
        if (std::shared_ptr<ProjectFilesSyncService> sync = c_->read(projectFilesSyncServiceProvider))
            co_await sync->deleteFile(std::move(key), std::move(projectId));
    }

private:
    // Not owned: the container has to outlive this target.
    StateContainer* c_;
};

QString agentMemoryScopeText(AgentMemoryScope scope)
{
    switch (scope) {
    case AgentMemoryScope::user:
        return QStringLiteral("user");
    case AgentMemoryScope::project:
        return QStringLiteral("project");
    case AgentMemoryScope::local:
        return QStringLiteral("local");
    }
    // Reached only by a value outside the enum, which is then treated as "user".
    return QStringLiteral("user");
}

// An agent's memory file, keyed by its absolute path; paths outside the user's agent memory
// folders are not sent.
class AgentMemoryPush final : public FilePushTarget {
public:
    explicit AgentMemoryPush(StateContainer* c) : c_(c) {}
    Task<void> pushFile(QString key, QString projectId) override { return send(std::move(key), std::move(projectId), false); }
    Task<void> deleteFile(QString key, QString projectId) override { return send(std::move(key), std::move(projectId), true); }

private:
    // Push and delete share this path so that both apply the same checks. Without a user, a
    // service or a path that parses as agent memory, it ends quietly and sends nothing.
    Task<void> send(QString path, QString projectId, bool deleted)
    {
        const std::optional<QString> user = signedInUser(*c_);
        std::shared_ptr<AgentMemorySyncService> sync = c_->read(agentMemorySyncServiceProvider);
        if (!user || !sync)
            co_return;
        const std::optional<AgentMemoryPathInfo> info = parseAgentMemoryPath(path, *user);
        if (!info)
            co_return;
        // A project named in the path wins over the caller's: a file in project A's folder goes to
        // A even if the call says B. The caller's id fills in when the path names none.
        const QString project = info->projectId.value_or(projectId);
        if (deleted)
            co_await sync->deleteFile(info->agentType, info->fileName, project, agentMemoryScopeText(info->scope));
        else
            co_await sync->pushFile(info->agentType, info->fileName, project, agentMemoryScopeText(info->scope));
    }
    StateContainer* c_;
};

// The check runs when a tool asks for the id, not when the tool is made. The id is a copy, so the
// tool keeps the user it was built for.
std::function<QString()> userIdOf(const QString& userId)
{
    return [userId] {
        if (userId.isEmpty())
            throw Error(ErrorKind::generic, QString::fromUtf8(kNoUserForToolsMessage), QStringLiteral("state"));
        return userId;
    };
}

std::shared_ptr<AiTool> coreToolOf(StateContainer* c, const QString& name, const CoreToolContext& ctx)
{
    if (name == u"Glob" || name == u"Grep") {
        std::shared_ptr<SearchEngine> engine = RgBinaryManager::instance().createEngine();
        // Searches leave out plugin versions that wait for deletion.
        if (name == u"Glob")
            return std::make_shared<GlobTool>(ctx.pathResolver, userIdOf(ctx.userId), std::move(engine), orphanCacheExcludeGlobs);
        return std::make_shared<GrepTool>(ctx.pathResolver, userIdOf(ctx.userId), std::move(engine), orphanCacheExcludeGlobs);
    }
    if (name == u"WebFetch") {
        WebFetchTool::Options options;
        options.summariser = ctx.summarise;
        return std::make_shared<WebFetchTool>(std::move(options));
    }
    if (name == u"LSP") {
        // Fixed when the tool is made: if the project's root changes, the tool has to be built
        // again. A project without a root gives an empty string.
        const QString root = ctx.project.local.rootPath.value_or(QString());
        return std::make_shared<LspTool>([root] { return root; }, ctx.pathResolver);
    }
    if (name == u"SendMessage") {
        // Copied because the callbacks below outlive ctx, which is only a reference.
        const QString id = ctx.conversationId;
        SendMessageTool::Sources sources;
        // Read again on each call. The pointer is raw and belongs to the provider's value, which
        // evictConversation invalidates, so it must not be kept between calls.
        sources.taskRegistry = [c, id] { return c->read(tasksProvider(id)).get(); };
        sources.resolveName = [c](const QString& name) { return c->read(agentNameRegistryProvider)->resolveName(name); };
        sources.resumeDeps = [c](const QString& agentId) { return c->read(agentNameRegistryProvider)->resumeDepsFor(agentId); };
        return std::make_shared<SendMessageTool>(std::move(sources));
    }
    if (name == u"PowerShell") {
        // A copy for the same reason as the id: the getter below is called long after ctx has
        // gone.
        const ResolvedProject project = ctx.project;
        const QString id = ctx.conversationId;
        PowerShellTool::Options options;
        options.sessionId = id;
        options.tasksProvider = [c, id] { return c->read(tasksProvider(id)).get(); };
        return std::make_shared<PowerShellTool>([project] { return std::optional<ResolvedProject>(project); }, userIdOf(ctx.userId),
                                                std::move(options));
    }
    return mcpCoreToolOf(c, name);
}

// TaskCreated and TaskCompleted hooks of the conversation; their blocking messages.
Task<QStringList> runTodoHooks(StateContainer* c, QString conversationId, QString workingDirectory, HookEvent event, TodoEntry task)
{
    // The dispatcher is held by a shared pointer because it is used across the co_await. The
    // registry is a raw pointer and is used only before it.
    std::shared_ptr<const HookDispatcher> dispatcher = c->read(hookDispatcherProvider);
    HookRegistry* registry = c->read(hookRegistryProvider);
    if (!dispatcher || !registry)
        co_return QStringList();
    const HookEventBundle bundle = registry->bundleFor(event, conversationId);
    // With no hooks for this event there is nothing to dispatch, and the empty list tells the tool
    // that nothing blocks the task.
    if (bundle.isEmpty())
        co_return QStringList();
    std::shared_ptr<HookInput> input;
    // Any other event is handled as a completed task, so callers should pass just these two.
    if (event == HookEvent::taskCreated) {
        auto created = std::make_shared<TaskCreatedInput>();
        created->taskId = task.id;
        created->taskSubject = task.subject;
        created->taskDescription = task.description;
        input = created;
    } else {
        auto completed = std::make_shared<TaskCompletedInput>();
        completed->taskId = task.id;
        completed->taskSubject = task.subject;
        completed->taskDescription = task.description;
        input = completed;
    }
    input->sessionId = conversationId;
    // Without a project root the input keeps its default folder.
    if (!workingDirectory.isEmpty())
        input->cwd = workingDirectory;
    // The bundle is a local of this coroutine, so its hook lists stay in place while the dispatch
    // is awaited.
    const AggregatedHookResult result =
        co_await dispatcher->dispatch(input, {}, QString(), bundle.pluginHooks, bundle.userHooks);
    co_return result.blockingErrors;
}

// Any name but "TaskCreate" gives the update tool. That works because the one caller lets through
// only "TaskCreate" and "TaskUpdate".
std::shared_ptr<AiTool> todoToolOf(StateContainer* c, const QString& name, const CoreToolContext& ctx)
{
    const QString id = ctx.conversationId;
    const QString cwd = ctx.project.local.rootPath.value_or(QString());
    TodoControllerGetter todos = [c, id] { return c->read(todosProvider(id)); };
    // runTodoHooks takes its arguments by value, so a hook run that has started no longer depends
    // on this lambda or on the tool that holds it.
    TodoHookRunner hooks = [c, id, cwd](HookEvent event, TodoEntry task) { return runTodoHooks(c, id, cwd, event, std::move(task)); };
    if (name == u"TaskCreate")
        return std::make_shared<TaskCreateTool>(std::move(todos), std::move(hooks));
    return std::make_shared<TaskUpdateTool>(std::move(todos), std::move(hooks));
}

// What one turn needs from the project's memory, or nothing if the project has no memory service.
std::optional<ConversationMemory> turnMemoryOf(StateContainer* c, const QString& conversationId, const ResolvedProject& project)
{
    std::shared_ptr<MemoryService> service = c->read(memoryServiceProvider(project.id()));
    if (!service)
        return std::nullopt;
    std::shared_ptr<SessionScope> scope = c->read(sessionScopeProvider(conversationId));
    std::shared_ptr<const MemorySelector> selector;
    const AsyncValue<std::optional<AiModel>>& aux = c->read(smallFastModelProvider).value();
    // The selector needs a small model that has finished loading. While it loads, or if there is
    // none, the pointer stays null and is passed on that way.
    if (aux.kind == AsyncValue<std::optional<AiModel>>::Kind::data && aux.value && *aux.value)
        selector = makeMemorySelector(**aux.value, c->read(supabaseClientProvider), scope->costAccumulator);

    ConversationMemory m;
    // The service is looked up by project, but the selector books its costs on this conversation.
    // It is therefore attached to what withSelector returns for this turn.
    m.service = service->withSelector(std::move(selector));
    const QString userId = service->userId();
    const QString projectId = project.id();
    // Both ids are copies, so switching the active project during a turn does not change which
    // instructions the turn reads.
    m.instructions = std::make_shared<QvInstructionsLoader>(
        [userId]() -> std::optional<QString> { return userId; }, [projectId] { return projectId; },
        []() -> Task<QSet<QString>> { co_return QSet<QString>(); });
    // Weak, so these callbacks do not keep a closed conversation's scope alive. Once it is gone,
    // no path counts as read and no touched paths are reported.
    std::weak_ptr<SessionScope> weakScope = scope;
    m.wasRead = [weakScope](const QString& path) {
        auto s = weakScope.lock();
        return s && s->readFileState && s->readFileState->get(path).has_value();
    };
    m.takeTouchedPaths = [weakScope] {
        auto s = weakScope.lock();
        if (!s)
            return QStringList();
        // Copied before the set is cleared, so each touched path is handed out once and the next
        // call returns only what was touched since.
        QStringList out(s->touchedFilePaths.begin(), s->touchedFilePaths.end());
        s->touchedFilePaths.clear();
        return out;
    };
    return m;
}

void startLanguageServers(StateContainer* c, const QString& projectFolder)
{
    // Checked first, so repeated calls for a folder that has a manager skip the work on the
    // plugins.
    if (getLspServerManager(projectFolder))
        return;
    const QString userId = c->read(currentUserIdProvider).value().value_or(QString());
    // Nothing is recorded when no one is signed in, so a later call for the same folder can still
    // start the servers.
    if (userId.isEmpty())
        return;
    PluginErrors errors; // not shown here
    LspServerConfigs servers = extractLspServersFromPlugins(c->read(loadedPluginsProvider), userId, errors);
    // The first start for a folder is the one that counts: without servers none is made, so a
    // plugin enabled later can still bring its language servers.
    if (!servers.isEmpty())
        initializeLspServerManager(std::move(servers), projectFolder);
}

// A fired scheduled prompt goes to the conversation the user has open, as if typed there, and
// runs once it is idle; with none open it waits for the next one the user opens. A prompt that
// is already waiting is not added again, so a schedule that fires while its last prompt waits
// (a long turn, nothing open) leaves one prompt, not a pile.
class ScheduledPromptRouter {
public:
    explicit ScheduledPromptRouter(StateContainer* c) : c_(c) {}
    // Ends each delivery that still waits with an error, so the tasks awaiting it do not hang.
    // This works only if those tasks do not keep the router alive themselves.
    ~ScheduledPromptRouter()
    {
        for (Waiting& w : waiting_)
            for (Completer<void>& taken : w.taken)
                taken.completeError(std::make_exception_ptr(CancelledError(QStringLiteral("no conversation took the scheduled prompt"))));
    }
    // Ends once a conversation's queue holds the prompt.
    SharedFuture<void> route(QString text, std::optional<QString> sessionId)
    {
        // Read when the prompt fires, so it goes to the conversation open at that moment, and the
        // sender's id plays no part on this path.
        const QString id = c_->read(openConversationIdProvider).value();
        if (!id.isEmpty()) {
            enqueue(id, std::move(text));
            return completedFuture();
        }
        Completer<void> taken;
        // The future has to be taken here, before the completer is moved into the list.
        SharedFuture<void> done = taken.future();
        qsizetype at = 0;
        // Equal texts share one entry but keep a completer each. If "daily report" fires twice
        // with nothing open, there is one entry with two completers, and the next conversation
        // opened gets one prompt while both deliveries end.
        while (at < waiting_.size() && waiting_[at].text != text)
            ++at;
        if (at == waiting_.size())
            waiting_.append(Waiting{std::move(text), {}, {}});
        // Both lists grow together, as forget relies on position k meaning the same delivery in
        // each.
        waiting_[at].taken.push_back(std::move(taken));
        waiting_[at].scheduledBy.push_back(std::move(sessionId));
        return done;
    }
    // What the deleted conversations scheduled no longer waits for the next one opened.
    void forget(const QSet<QString>& sessionIds)
    {
        // Both loops run backwards, so removing an item does not shift those still to be visited.
        for (qsizetype i = waiting_.size() - 1; i >= 0; --i) {
            Waiting& w = waiting_[i];
            for (std::size_t k = w.taken.size(); k-- > 0;) {
                // A delivery without a session id belongs to no conversation and is kept whatever
                // is deleted.
                if (w.scheduledBy[k] && sessionIds.contains(*w.scheduledBy[k])) {
                    // Completed, not failed: for the sender, a prompt dropped with its
                    // conversation counts as done.
                    w.taken[k].complete();
                    w.taken.erase(w.taken.begin() + std::ptrdiff_t(k));
                    w.scheduledBy.erase(w.scheduledBy.begin() + std::ptrdiff_t(k));
                }
            }
            // The prompt goes only when no delivery is left. If A and B both scheduled it and A is
            // deleted, it still waits for B.
            if (w.taken.empty())
                waiting_.removeAt(i);
        }
    }
    void openConversationChanged()
    {
        const QString id = c_->read(openConversationIdProvider).value();
        // An empty id means that the user closed a conversation without opening another, so the
        // prompts go on waiting.
        if (id.isEmpty())
            return;
        // The list is emptied before the loop, because enqueue can start a chat's queue. A prompt
        // routed during that time would otherwise change the list being walked.
        for (Waiting& w : std::exchange(waiting_, {})) {
            // Queued before the completers are told, so a finished delivery means that the queue
            // has the prompt.
            enqueue(id, std::move(w.text));
            for (Completer<void>& taken : w.taken)
                taken.complete();
        }
    }

private:
    // The two vectors must stay equally long, and an entry has at least one delivery once route or
    // forget has returned.
    struct Waiting {
        QString text;
        std::vector<Completer<void>> taken;
        // Beside each delivery: the conversation that scheduled it.
        std::vector<std::optional<QString>> scheduledBy;
    };
    void enqueue(const QString& conversationId, QString text)
    {
        // A reference into the conversation's scope, which the container holds. It is good for
        // this call and must not be stored.
        CommandQueue& queue = *c_->read(sessionScopeProvider(conversationId))->commandQueue;
        // The waiting list catches repeats while nothing is open, and this check catches them once
        // the prompt sits in a queue. Only prompts are compared, so the same text in another mode
        // does not stop it.
        for (const QueuedCommandPtr& waiting : queue.snapshot())
            if (waiting->mode == CommandMode::prompt && waiting->value == text)
                return;
        QueuedCommand command;
        command.mode = CommandMode::prompt;
        command.value = std::move(text);
        command.priority = QueuePriority::later;
        // Has to come before the kick below, which would otherwise find nothing to run. The chat
        // is asked only if it is already built, so a schedule does not create one; until then the
        // prompt stays in the queue.
        queue.enqueue(command);
        // Idle, it runs now; busy, it waits for the turn to end like any queued prompt.
        if (c_->isBuilt(chatStateProvider(conversationId)))
            if (std::shared_ptr<DodedovChatSessionController> chat = c_->read(chatStateProvider(conversationId)))
                chat->kickQueueProcessor();
    }
    StateContainer* c_;
    QList<Waiting> waiting_;
};

// The router comes in by value and so lives in the coroutine's frame, from where it must be let go
// before the wait begins. Otherwise a waiting prompt would keep the router alive, and the
// destructor that ends the wait could not run.
Task<void> routeScheduledPrompt(std::shared_ptr<ScheduledPromptRouter> router, QString text, std::optional<QString> sessionId)
{
    SharedFuture<void> taken = router->route(std::move(text), std::move(sessionId));
    // The router, not this call, holds the prompt while it waits.
    router.reset();
    // Throws the CancelledError set by the router's destructor if no conversation took the prompt.
    co_await taken;
}

} // namespace

std::shared_ptr<ConversationSources> buildConversationSources(StateContainer& container)
{
    StateContainer* c = &container;
    std::shared_ptr<ConversationSources> s = standInConversationSources();
    s->activeProjectId = [c] {
        // With no active project the fixed id "default-sandbox" is used. The same rule appears in
        // installConversationSources, and the two must agree.
        const QString id = c->read(activeProjectIdProvider).value();
        return id.isEmpty() ? QStringLiteral("default-sandbox") : id;
    };
    s->resolveProject = [c](QString projectId) { return resolveIn(c, std::move(projectId)); };
    s->projectPermissions = [c](const QString& projectId) -> std::optional<PermissionsSettings> {
        const AsyncValue<PermissionsSettings>& v = c->read(projectPermissionsProvider(projectId)).value();
        // Settings that are loading or failed give no value, so callers can tell "not known yet"
        // from permissions that are known and empty.
        if (v.kind != AsyncValue<PermissionsSettings>::Kind::data)
            return std::nullopt;
        return v.value;
    };
    s->trustedAutoPermissions = [c](const QString& projectId) { return readTrustedAutoPermissionSettings(*c, projectId); };
    // Weak: the sources own this callback.
    std::weak_ptr<const ConversationSources> weak = s;
    s->coreTool = [c, weak](const QString& name, const CoreToolContext& ctx) -> std::shared_ptr<AiTool> {
        if (name == u"TaskCreate" || name == u"TaskUpdate")
            return todoToolOf(c, name, ctx);
        if (std::shared_ptr<AiTool> tool = buildAgentCoreTool(name, ctx, weak.lock()))
            return tool;
        return coreToolOf(c, name, ctx);
    };
    // Set up like the PowerShell tool in coreToolOf, except that the caller brings its own way to
    // get the user id.
    s->powerShellExecutor = [c](const ResolvedProject& project, const QString& conversationId,
                                std::function<QString()> userId) -> std::shared_ptr<ShellModeExecutor> {
        PowerShellTool::Options options;
        options.sessionId = conversationId;
        options.tasksProvider = [c, conversationId] { return c->read(tasksProvider(conversationId)).get(); };
        return std::make_shared<PowerShellTool>([project] { return std::optional<ResolvedProject>(project); }, std::move(userId),
                                                std::move(options));
    };
    s->evictConversation = [c](const QString& conversationId) {
        c->invalidate(todosProvider(conversationId));
        c->invalidate(tasksProvider(conversationId));
        c->invalidate(pendingInputProvider(conversationId));
    };
    s->memory = [c](const QString& projectId) -> std::shared_ptr<ProjectMemoryNotes> {
        // A project without a memory service gives null here, so whoever asks must be ready to get
        // no notes object.
        std::shared_ptr<MemoryService> service = c->read(memoryServiceProvider(projectId));
        return service ? std::make_shared<MemoryServiceNotes>(std::move(service)) : nullptr;
    };
    s->prepareMemory = [c](QString projectId) { return ensureDeviceIdentity(*c, std::move(projectId)); };
    s->turnMemory = [c](const QString& conversationId, const ResolvedProject& project) { return turnMemoryOf(c, conversationId, project); };
    s->afterTurnMemory = [c](const QString& conversationId, const ResolvedProject& project, std::weak_ptr<TaskScope> sideRuns) {
        return buildAfterTurnMemory(*c, conversationId, project, std::move(sideRuns));
    };
    const MemoryWriteGuard guard = makeMemoryWriteGuard();
    s->memoryWriteGate = guard.gateWrite();
    s->memoryDeleteGate = guard.gateDelete();
    s->secretScan = &secretRuleIds;
    s->lspNotify = &notifyLspFileEdited;
    s->lspDiagnostics = &takeLspDiagnosticsText;
    s->startLanguageServers = [c](const QString& projectFolder) { startLanguageServers(c, projectFolder); };
    s->subagents = std::make_shared<LocalSubagentRunner>(container);
    s->projectFilesSync = std::make_shared<ProjectFilesPush>(c);
    s->agentMemorySync = std::make_shared<AgentMemoryPush>(c);
    // Comes last because it works on the filled object and may set fields of its own.
    attachMcpAndDomainSources(container, *s);
    return s;
}

void installConversationSources(StateContainer& container)
{
    StateContainer* c = &container;
    std::shared_ptr<ConversationSources> sources = buildConversationSources(container);
    // The object is built once and each evaluation of the provider returns the same one, so its
    // subagent runner and sync targets are shared by all conversations.
    container.overrideWith(conversationSourcesProvider, [sources](StateContainer&) { return sources; });
    // Owned by the callbacks below and by the connection to the open conversation. It is
    // destroyed, and its waiting prompts cancelled, when the last of them goes.
    auto router = std::make_shared<ScheduledPromptRouter>(c);
    std::shared_ptr<ScheduledPromptTarget> target = container.read(scheduledPromptTargetProvider);
    // The conversation that scheduled a prompt is not where it goes: the user's open one is.
    // Prompts fired before this point are handed to the router by setSender.
    target->setSender([router](QString text, std::optional<QString> sessionId) { return routeScheduledPrompt(router, std::move(text), std::move(sessionId)); },
                      [router](const QSet<QString>& sessionIds) { router->forget(sessionIds); });
    Notifier<QString>& open = container.read(openConversationIdProvider);
    // Listening for changes is enough: a prompt waits only if route found nothing open, so the
    // next one opened is sure to be a change. The notifier is also the context object, so the
    // connection ends with it.
    QObject::connect(&open, &NotifierBase::changed, &open, [router] { router->openConversationChanged(); });

    // The agents read their project files from the active project.
    ActiveProjectIdController& active = container.read(activeProjectIdProvider);
    auto follow = [c] {
        const QString id = c->read(activeProjectIdProvider).value();
        c->read(agentActiveProjectIdProvider).set(id.isEmpty() ? QStringLiteral("default-sandbox") : id);
    };
    // The signal reports later changes only, so the current project has to be copied over once by
    // hand.
    follow();
    QObject::connect(&active, &NotifierBase::changed, &active, follow);
}

// Looks in the cards held here, then among the agent core cards, then among the domain cards,
// whose answer is returned as it is. The cards are static, so the pointers stay good after the
// call and callers must not delete them.
const ToolCardBuilder* agentToolCardBuilder(const QString& toolName)
{
    static const GlobToolCard glob;
    static const GrepToolCard grep;
    static const WebFetchToolCard webFetch;
    static const LspToolCard lsp;
    static const PowerShellToolCard powerShell;
    // Declared after the cards because it stores their addresses. A new card needs both a static
    // object above and an entry here.
    static const QHash<QString, const ToolCardBuilder*> byName{
        {QStringLiteral("Glob"), &glob},   {QStringLiteral("Grep"), &grep},
        {QStringLiteral("WebFetch"), &webFetch}, {QStringLiteral("LSP"), &lsp},
        {QStringLiteral("PowerShell"), &powerShell}};
    if (byName.contains(toolName))
        return byName.value(toolName);
    const ToolCardBuilder* core = agentCoreToolCardBuilder(toolName);
    return core ? core : domainToolCardBuilder(toolName);
}

} // namespace tallisk
