/*
 * Runs the memory work that follows a conversation turn: note extraction, then episodes, then
 * consolidation, in one coroutine spawned into the conversation's side runs. Building the trigger
 * sets up the shared state once; each turn then passes its messages, system prompt and message
 * callback down the chain. Extraction and consolidation use the same two builders, one for the
 * tools a run may call and one for the runner that ties it to the conversation's model,
 * permissions and cancellation. The side runs are held weakly, so a trigger that outlives them
 * does nothing.
 */
#include "app/state/conversation/after_turn_memory.h"

#include "app/startup_analytics.h"
#include "app/state/ai_providers.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/hook_providers.h"
#include "app/state/memory_hooks.h"
#include "app/state/memory_providers.h"
#include "app/state/model_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/todo_providers.h"
#include "memdir/engine_memory_agent_runner.h"
#include "memdir/memory_extractor.h"
#include "memdir/memory_paths.h"
#include "memdir/memory_turn_binding.h"
#include "plugin_system/orphaned_plugin_filter.h"
#include "plugins/shared/episode_extraction.h"
#include "query/read_file_state.h"
#include "query_engine/personas.h"
#include "query_engine/system_prompt.h"
#include "services/search/rg_binary_manager.h"
#include "services/search/search_engine.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "tasks/dream/dream_task.h"
#include "tasks/task_registry.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_write_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/permissions/capability_context.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// The id is captured now but checked when a tool asks for it: with an empty id the tools can still
// be built, and the call that needs the user throws.
std::function<QString()> userGetter(const QString& userId)
{
    return [userId] {
        if (userId.isEmpty())
            throw Error(ErrorKind::generic, QString::fromUtf8(kNoUserForToolsMessage), QStringLiteral("state"));
        return userId;
    };
}

// Reads the provider's state as it stands, without waiting. Any state other than data counts as no
// endpoint, the same as data that holds none.
std::optional<ChatEndpoint> endpointNow(StateContainer& c, const QString& conversationId)
{
    const AsyncValue<std::optional<ChatEndpoint>>& v = c.read(chatEndpointProvider(conversationId)).value();
    if (v.kind != AsyncValue<std::optional<ChatEndpoint>>::Kind::data || !v.value)
        return std::nullopt;
    return *v.value;
}

// Applies the user's custom and appended prompts to the persona's static sections. Until the
// settings are there the overrides are empty and the persona stands alone. The second half of the
// composed prompt goes in empty, since only static sections are taken out.
QStringList personaSections(StateContainer& c, const QString& conversationId)
{
    const std::shared_ptr<const Persona> persona = PromptComposer::getActivePersona(conversationPersonaId(c, conversationId));
    const std::optional<UserSettings>& s = c.read(userSettingsProvider).value();
    const SystemPromptOverrides overrides = s ? SystemPromptOverrides{s->customSystemPrompt, s->appendSystemPrompt} : SystemPromptOverrides{};
    return buildEffectiveSystemPrompt({persona->staticSections(), {}}, overrides).staticSections;
}

// The run's token fires with its owner's scope: a conversation that goes ends its background
// runs at once, not when their model next sends a byte.
Task<void> runOnce(MemoryAgentRunner inner, MemoryAgentRun run, std::weak_ptr<TaskScope> owner)
{
    std::optional<AbortSignal> stop;
    AbortListenerId listener = 0;
    // An owner that is gone, or was never given, leaves the run untied: it then ends by itself or
    // through its own token.
    if (std::shared_ptr<TaskScope> scope = owner.lock()) {
        // A caller's token is kept, so cancelling it still works; otherwise one is made. The
        // listener holds a copy of the token the runner gets, which relies on copies sharing their
        // state.
        TurnCancelToken token = run.cancelToken.value_or(TurnCancelToken());
        run.cancelToken = token;
        stop = scope->signal();
        listener = stop->addAbortListener([token]() mutable { token.cancel(); });
    }
    // The failure is held back until the listener is off the signal. Success and failure must both
    // pass that step, or each failed run would leave a listener behind for as long as the scope
    // lives.
    std::exception_ptr failure;
    try {
        co_await inner(std::move(run));
    } catch (...) {
        failure = std::current_exception();
    }
    if (stop)
        stop->removeAbortListener(listener);
    if (failure)
        std::rethrow_exception(failure);
}

// What the runs of one driver share. The trigger and each running coroutine hold it by shared_ptr,
// so a run keeps it after the trigger is dropped. The container is a bare pointer and must outlive
// the runs; sideRuns is weak, so that this state does not keep alive the scope its runs live in.
struct AfterTurn {
    StateContainer* c = nullptr;
    QString conversationId;
    ResolvedProject project;
    QString userId;
    std::shared_ptr<MemoryExtractor> extractor;
    std::weak_ptr<TaskScope> sideRuns;
};

// Builds a consolidator anew for each turn and lets it decide whether a run is due. Its tools,
// read state and evidence are its own and carry nothing over from extraction or from an earlier
// turn.
Task<void> consolidate(std::shared_ptr<AfterTurn> a, QString systemPrompt,
                       std::function<void(std::shared_ptr<const SystemMessage>)> emitMessage)
{
    StateContainer* c = a->c;
    const QString id = a->conversationId;
    const QString projectId = a->project.id();
    // Shared by two parties: the write guard behind the tools and, further down, the consolidator.
    // Both must get this same object, or the consolidator would look at evidence the guard never
    // touched.
    auto evidence = std::make_shared<DreamEvidence>();
    auto readState = std::make_shared<ReadFileState>();
    std::shared_ptr<ToolRegistry> tools = memoryRunTools(*c, id, a->userId, a->project, readState, makeMemoryWriteGuard(evidence));
    // Its own count: consolidation tokens are not the conversation's.
    auto cost = std::make_shared<SessionCostAccumulator>();

    // Stopping the task in the panel rolls the backend lock back.
    ensureDreamKillerRegistered();
    // Held by the hooks: an evicted conversation's registry stays until the run ends.
    std::shared_ptr<TaskRegistry> tasks = c->read(tasksProvider(id));
    MemoryConsolidatorInputs in;
    in.conversationId = id;
    in.projectId = projectId;
    in.taskHooks.start = [tasks](int sessions, std::optional<qint64>, TurnCancelToken token, std::function<Task<void>()> rollback) {
        return startDreamTask(std::move(token), std::move(rollback), tasks.get(), sessions);
    };
    in.taskHooks.fail = [tasks](const QString& taskId, const QString&) { failDreamTask(taskId, tasks.get()); };
    in.taskHooks.addTurn = [tasks](const QString& taskId, const QString& text, int toolUses, const QStringList& paths) {
        addDreamTurn(taskId, text, toolUses, paths, tasks.get());
    };
    // The written paths come from the task itself. If the id does not lead to a dream task the
    // list stays empty; the task is still completed, but no message is posted, just as for a run
    // that changed nothing.
    in.taskHooks.complete = [tasks, emitMessage](const QString& taskId) {
        QStringList written;
        if (auto dream = std::dynamic_pointer_cast<DreamTaskState>(tasks->get(taskId)))
            written = dream->writtenPaths;
        completeDreamTask(taskId, tasks.get());
        if (written.isEmpty() || !emitMessage)
            return;
        std::shared_ptr<SystemMessage> m = MemoryExtractor::savedMessage(written);
        // The message is made as after an extraction. The verb is set while it is still mutable
        // here, since emitMessage takes it as const.
        m->payload["verb"] = "Improved";
        emitMessage(m);
    };
    in.evidence = evidence;
    // The run gets the one registry made above however often it asks, so its tools keep working
    // over the same read state.
    in.runner = memoryAgentRunnerFor(*c, id, a->userId, a->project, [tools] { return tools; }, QStringLiteral("dream"), cost, a->sideRuns);
    // Passed as a function, so the memory section need not be built on a turn where no
    // consolidation is due.
    in.prefixBuilder = [c, id, projectId] { return consolidatorPrefix(*c, id, projectId); };
    // Reads the accumulator the runner counts into, which makes the figures those of this run
    // alone. They are passed by position: cache creation, cache read, input, output.
    in.usageSnapshot = [cost] {
        return ConsolidationUsage{cost->totalCacheCreationTokens(), cost->totalCacheReadTokens(), cost->totalInputTokens(),
                                  cost->totalOutputTokens()};
    };
    // The sink is looked up at each event; while none is set, the event is dropped.
    in.logEvent = [](const QString& name, const Json& fields) {
        if (const AnalyticsEventSink& sink = analyticsEventSink())
            sink(name, fields);
    };
    std::shared_ptr<MemoryConsolidator> consolidator = co_await buildMemoryConsolidator(*c, std::move(in));
    if (consolidator)
        co_await consolidator->maybeConsolidate(std::move(systemPrompt));
}

// Each step is awaited before the next begins, so an exception that leaves one keeps the later
// ones from starting. The messages, prompt and callback are taken by value because the coroutine
// goes on after its caller has returned.
Task<void> afterTurn(std::shared_ptr<AfterTurn> a, QList<MessagePtr> messages, QString systemPrompt,
                     std::function<void(std::shared_ptr<const SystemMessage>)> emitMessage)
{
    MemoryExtractor::WrittenCallback saved = [emitMessage](const QStringList& paths) {
        if (!paths.isEmpty() && emitMessage)
            emitMessage(MemoryExtractor::savedMessage(paths));
    };
    co_await a->extractor->extract(messages, std::move(saved), systemPrompt);

    StateContainer* c = a->c;
    const QString id = a->conversationId;
    const QString projectId = a->project.id();
    const QString userId = a->userId;
    // Here an empty id becomes no user, where userGetter would throw.
    CurrentUserIdFn currentUser = [userId]() -> std::optional<QString> {
        return userId.isEmpty() ? std::nullopt : std::optional<QString>(userId);
    };
    EpisodeExtractor::SharedPrefix prefix = [c, id, projectId] { return sharedMemoryPrefix(*c, id, projectId); };
    std::shared_ptr<EpisodeExtractor> episodes = co_await buildEpisodeExtractor(*c, id, a->project, std::move(currentUser), std::move(prefix));
    // Without an episode extractor just this step is skipped; consolidation still follows.
    if (episodes) {
        std::shared_ptr<AbortSignal> stop;
        // The strong pointer lives only inside this if, so the wait below does not keep the scope
        // alive. If the scope is already gone, the extractor gets a null signal.
        if (std::shared_ptr<TaskScope> runs = a->sideRuns.lock())
            stop = std::make_shared<AbortSignal>(runs->signal());
        co_await episodes->extract(messages, std::move(stop));
    }

    co_await consolidate(a, std::move(systemPrompt), std::move(emitMessage));
}

} // namespace

std::shared_ptr<ToolRegistry> memoryRunTools(StateContainer& container, const QString& conversationId, const QString& userId,
                                             const ResolvedProject& project, std::shared_ptr<ReadFileState> readState,
                                             const MemoryWriteGuard& guard)
{
    StateContainer* c = &container;
    // One resolver for the file and search tools, so that a path means the same place to all of
    // them.
    auto resolver = std::make_shared<const ToolPathResolver>(
        ToolPathResolver(userId, project.id(), isDesktopPlatform(CapabilityContext().platform)).withFallbackRoot(project.local.rootPath));
    auto state = [readState] { return readState; };
    FileWriteCollaborators w;
    w.readState = state;
    w.resolver = resolver;
    w.postWriteHook = buildMemoryWriteHook(*c, userGetter(userId), project.id());
    // Anchored to this user's memory folder of this project: a note path of another project or
    // user, or a link out of the folder, is refused.
    auto inMemoryFolder = [userId, projectId = project.id()](const SandboxedPath& p) {
        return isProjectMemoryNotePath(p.absolutePath, userId, projectId);
    };
    // Where a write lands and what it holds are judged by separate gates. Delete below is given
    // the same folder check, so both keep to one rule.
    w.writePathGate = inMemoryFolder;
    w.writeContentGate = guard.gateWrite();
    // As in the conversation: a note that holds a key is refused, and what a run rewrites has a
    // copy in the conversation's history to go back to.
    if (const std::shared_ptr<ConversationSources>& sources = c->read(conversationSourcesProvider))
        w.secretScan = sources->secretScan;
    // The scope is looked up at each call. The returned pointer points at the history but owns the
    // whole scope, so the history cannot be freed while a tool is using it.
    w.fileHistoryProvider = [c, conversationId]() -> std::shared_ptr<FileHistoryState> {
        std::shared_ptr<SessionScope> scope = c->read(sessionScopeProvider(conversationId));
        return std::shared_ptr<FileHistoryState>(scope, &scope->fileHistory);
    };

    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<FileReadTool>(state, userGetter(userId), FileReadTool::Options{{}, resolver}));
    registry->registerTool(std::make_shared<FileWriteTool>(w));
    registry->registerTool(std::make_shared<FileEditTool>(w));
    // The guard is a reference, and a temporary at both calls in this file, so the lambda below
    // holds the gate itself and not the guard.
    MemoryWriteGuard::DeleteGate deleteGate = guard.gateDelete();
    registry->registerTool(std::make_shared<FileDeleteTool>(
        resolver, inMemoryFolder,
        [deleteGate](const QString& path, const QString& content) { return deleteGate(path, content); },
        buildMemoryDeleteHook(*c, userGetter(userId), project.id()), w.fileHistoryProvider));
    registry->registerTool(
        std::make_shared<GlobTool>(resolver, userGetter(userId), RgBinaryManager::instance().createEngine(), orphanCacheExcludeGlobs));
    registry->registerTool(
        std::make_shared<GrepTool>(resolver, userGetter(userId), RgBinaryManager::instance().createEngine(), orphanCacheExcludeGlobs));
    // Bash goes through neither the folder check nor the guard; readOnlyMode is what limits it
    // here.
    BashTool::Options bash;
    bash.readOnlyMode = true;
    registry->registerTool(std::make_shared<BashTool>([project] { return std::optional<ResolvedProject>(project); }, userGetter(userId), bash));
    return registry;
}

MemoryAgentRunner memoryAgentRunnerFor(StateContainer& container, QString conversationId, QString userId, ResolvedProject project,
                                       std::function<std::shared_ptr<ToolRegistry>()> tools, QString usageKind,
                                       std::shared_ptr<SessionCostAccumulator> cost, std::weak_ptr<TaskScope> owner)
{
    // The returned runner copies its arguments and makes a new engine for each run, so it can be
    // called again and again. Only the container is held by pointer and has to outlive it.
    StateContainer* c = &container;
    return [=](MemoryAgentRun run) {
        // The model of the moment the run starts, for the whole run.
        const std::optional<ChatEndpoint> endpoint = endpointNow(*c, conversationId);
        EngineMemoryAgentOptions o;
        // A missing endpoint is not stopped here but passed on as empty for the engine to deal
        // with.
        o.endpointProvider = [endpoint] { return endpoint; };
        o.toolRegistry = tools;
        o.usageKind = usageKind;
        o.userId = userId;
        o.projectId = project.id();
        o.sessionId = conversationId;
        o.costAccumulator = cost;
        o.hookDispatcher = c->read(hookDispatcherProvider);
        // The deleter does nothing because the registry is not owned here: it has to live for as
        // long as a run uses it.
        o.hookRegistry = std::shared_ptr<const HookRegistry>(c->read(hookRegistryProvider), [](const HookRegistry*) {});
        // The user's rules hold for what runs in the background as they do in the conversation.
        o.permissionContextProvider = [c, conversationId, project]() -> std::optional<QvPermissionContext> {
            // Built afresh whenever it is asked for, unlike the endpoint, so a rule changed during
            // a run counts from the next time the context is built.
            return buildSessionPermissionContext(*c, conversationId, project);
        };
        return runOnce(engineMemoryAgentRunner(std::move(o)), std::move(run), owner);
    };
}

// Awaits nothing, but is a Task so that it fits where a prefix builder is expected. A missing
// service or empty guidelines leave that section out and keep the persona's.
Task<QStringList> sharedMemoryPrefix(StateContainer& container, QString conversationId, QString projectId)
{
    QStringList out = personaSections(container, conversationId);
    if (std::shared_ptr<MemoryService> service = container.read(memoryServiceProvider(projectId)))
        if (const QString guidelines = service->buildGuidelinesSection(); !guidelines.isEmpty())
            out << guidelines;
    co_return out;
}

Task<QStringList> consolidatorPrefix(StateContainer& container, QString conversationId, QString projectId)
{
    QStringList out = personaSections(container, conversationId);
    // The pointer declared here holds the service through the co_await, until its section has come
    // back.
    if (std::shared_ptr<MemoryService> service = container.read(memoryServiceProvider(projectId))) {
        const QString section = co_await service->buildSystemPromptSection();
        if (!section.isEmpty())
            out << section;
    }
    co_return out;
}

AfterTurnTrigger buildAfterTurnMemory(StateContainer& container, QString conversationId, ResolvedProject project,
                                      std::weak_ptr<TaskScope> sideRuns)
{
    StateContainer* c = &container;
    std::shared_ptr<MemoryService> service = c->read(memoryServiceProvider(project.id()));
    const std::optional<QString>& user = c->read(currentUserIdProvider).value();
    // A user not yet known counts as nobody signed in. The trigger returned is then empty and has
    // to be tested before it is called. Otherwise the user is fixed from here on: runs of this
    // trigger keep the id read now.
    if (!service || !user || user->isEmpty())
        return {};
    auto a = std::make_shared<AfterTurn>();
    a->c = c;
    a->conversationId = conversationId;
    a->project = project;
    a->userId = *user;
    a->sideRuns = sideRuns;
    // One read state and tool set for every extraction of this driver; the extractor runs one
    // at a time.
    std::shared_ptr<ToolRegistry> tools =
        memoryRunTools(*c, conversationId, a->userId, project, std::make_shared<ReadFileState>(), makeMemoryWriteGuard());
    // Extraction counts into the conversation's own accumulator, unlike consolidation with its
    // separate one.
    std::shared_ptr<SessionCostAccumulator> cost = c->read(sessionScopeProvider(conversationId))->costAccumulator;
    const QString projectId = project.id();
    // The lambdas capture the container, ids and tools but not the shared state. That state owns
    // the extractor, so capturing it here would make a cycle that is never freed.
    a->extractor = std::make_shared<MemoryExtractor>(
        service, [c, conversationId, projectId] { return sharedMemoryPrefix(*c, conversationId, projectId); },
        memoryAgentRunnerFor(*c, conversationId, a->userId, project, [tools] { return tools; }, QStringLiteral("memory_extract"),
                             std::move(cost), sideRuns));
    // Returns once the chain is spawned, without waiting for it. The lambda given to spawn is no
    // coroutine itself: it copies its captures into the parameters of afterTurn, so the run does
    // not depend on the closure staying alive.
    return [a, sideRuns](QList<MessagePtr> messages, QString systemPrompt, std::function<void(std::shared_ptr<const SystemMessage>)> emitMessage) {
        if (auto runs = sideRuns.lock())
            runs->spawn([a, messages, systemPrompt, emitMessage] { return afterTurn(a, messages, systemPrompt, emitMessage); }, "after-turn memory");
    };
}

} // namespace tallisk
