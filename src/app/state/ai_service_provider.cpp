/*
 * Builds the AiService that drives one conversation, along with the providers for prompt
 * suggestions, data staleness and the prompt library. The service provider starts an asynchronous
 * load that waits for an endpoint, resolves the project, sets the permission mode, and then
 * collects tools, skills and prompts into an Assembly. That bundle is turned into service options,
 * mostly callbacks that look up current state when they are called. Work started on the side
 * belongs to one of two task scopes: one ends with the driver, the other with the conversation.
 */
#include "app/state/ai_service_provider.h"

#include "app/state/mcp/browser_agent_providers.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/async_load.h"
#include "app/state/mcp/mcp_ui_providers.h"
#include "services/mcp/mcp_elicitation.h"
#include "utils/async/task_scope.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/conversation/env_snapshot_builder.h"
#include "app/state/hook_providers.h"
#include "app/state/model_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/project_providers.h"
#include "app/state/conversation/session_memory_run.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/todo_providers.h"
#include "services/todo_controller.h"
#include "services/todo_entry.h"
#include "feature_flags.h"
#include "app/state/auth/local_database_provider.h"
#include "query_engine/state_staleness.h"
#include "query_engine/turn_context.h"
#include "query_engine/turn_token_budget.h"
#include "query_engine/vision_pre_analysis.h"
#include "services/compact/compact_summariser.h"
#include "services/compact/compactor.h"
#include "services/compact/token_estimation.h"
#include "services/compact/turn_compaction.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "services/state/session_scope.h"
#include "skills/bundled_skill_loader.h"
#include "skills/skill_registry.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/hooks/hook_registry.h"
#include "app/settings/settings_target.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/capability_context.h"
#include "utils/project/project_inference.h"
#include "utils/settings/trusted_auto_permission_settings.h"
#include "utils/state/state_container.h"
#include "utils/token_budget.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <cstdio>

namespace tallisk {

namespace {

// Looks at the endpoint without waiting. The result is empty while it loads, after a failed load,
// and when loading found no endpoint, so callers need a fallback for all three.
std::optional<ChatEndpoint> currentEndpointOf(StateContainer& c, const QString& conversationId)
{
    const AsyncValue<std::optional<ChatEndpoint>>& v = c.read(chatEndpointProvider(conversationId)).value();
    if (v.kind != AsyncValue<std::optional<ChatEndpoint>>::Kind::data || !v.value)
        return std::nullopt;
    // The value is an optional inside an optional: the outer one says that something loaded, the
    // inner one whether an endpoint exists. This returns the inner one.
    return *v.value;
}

// Waits for inputs the driver can do without: a std::exception from the load becomes an empty
// result instead of failing the whole build. Other exception types still propagate. The provider
// is taken by value so that the coroutine frame owns it across the wait.
template <typename T>
Task<std::optional<T>> guarded(StateContainer& c, Provider<AsyncNotifier<T>> provider)
{
    try {
        co_return co_await firstAsyncData(c, provider);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Whole-tool deny rules of every layer: those tools are not offered at all.
QSet<QString> blanketDenied(const QvPermissionContext& ctx)
{
    QSet<QString> out;
    // A rule with ruleContent covers only some calls of its tool, so it is skipped and the tool
    // stays on offer. A tool denied in several layers appears once in the set.
    for (const PermissionRuleSet* set : {&ctx.rules.bundled, &ctx.rules.platform, &ctx.rules.policy, &ctx.rules.user, &ctx.rules.project,
                                         &ctx.rules.session})
        for (const PermissionRule& r : set->deny)
            if (!r.ruleContent)
                out.insert(QString::fromStdString(r.toolName));
    return out;
}

// Searches from the newest message back and passes over whatever isRealPrompt rejects. Gives an
// empty string when there is no prompt; the attachments builder compares the result with the
// previous one to notice a new turn.
QString lastRealPromptText(const QList<MessagePtr>& history)
{
    for (auto it = history.crbegin(); it != history.crend(); ++it)
        if (isRealPrompt(**it))
            if (const auto* u = messageAs<UserMessage>(*it))
                return u->text;
    return {};
}

// What buildAiService has gathered by the time assembleOptions runs. It exists only during the
// build; what must last longer is copied into the callbacks, as shared or weak pointers.
struct Assembly {
    // Not owned; callbacks copy this raw pointer, so the container must outlive the driver.
    StateContainer* container = nullptr;
    // Side runs of the driver (prompt suggestions) stop when its value goes.
    std::shared_ptr<TaskScope> sideRuns;
    // Memory runs after a turn stop when the conversation goes, not when a settings change
    // rebuilds its driver: a run cut off there loses its notes' sync and keeps the backend lock.
    std::weak_ptr<TaskScope> memoryRuns;
    QString conversationId;
    ResolvedProject project;
    std::shared_ptr<SessionScope> scope;
    std::shared_ptr<ToolRegistry> tools;
    std::shared_ptr<SkillRegistry> skills;
    std::shared_ptr<PromptLibrary> prompts;
    std::shared_ptr<SkillListingInjector> injector;
};

// Connects the conversation's tools to its staleness tracker and to the views that show data the
// tools change. Needs the loaded tool registry, and assigns both callbacks, replacing earlier
// ones.
void installToolCallbacks(const Assembly& a)
{
    StateContainer* c = a.container;
    const QString id = a.conversationId;
    // Weak, so that the tool callbacks do not keep a replaced hub alive; the deferred step also
    // uses its expiry as the sign to stop.
    std::weak_ptr<StateStalenessHub> hub = c->read(stateStalenessHubProvider);
    // Resolved once here, so the callbacks keep the domains of the persona the driver was built
    // with.
    const QStringList domains = domainIdsForPersona(conversationPersonaId(*c, id));
    a.tools->onBeforeDispatch = [hub, id](const QString&) {
        if (auto h = hub.lock())
            h->trackerFor(id).beginToolWrite();
    };
    a.tools->onToolSucceeded = [c, hub, id, domains](const QString& name, const Json& arguments, const Json&) {
        if (auto h = hub.lock())
            h->trackerFor(id).endToolWrite();
        // Deferred: views reload after the dispatch, never inside it. The account may be gone
        // by then (a sign-out); its hub goes with it.
        QTimer::singleShot(0, [c, hub, name, arguments, domains] {
            // This check has to stay ahead of every use of c below, which is a raw pointer.
            if (hub.expired())
                return;
            if (name == u"g_inventory_add" || name == u"g_inventory_update" || name == u"g_inventory_delete") {
                // The number itself has no meaning. Adding one gives a value that differs from the
                // last, so two updates in a row, say 4 to 5 to 6, are two changes for listeners.
                auto counter = c->read(inventoryChangeEventProvider);
                counter->set(counter->value() + 1);
            } else if (name == u"cooking_add_recipe" || name == u"cooking_delete_recipe") {
                auto counter = c->read(recipeChangeEventProvider);
                counter->set(counter->value() + 1);
            }
            // Reached for every successful tool, not only those named above. The source is called
            // once per domain, so a persona with two domains causes two calls for one tool run.
            const auto& sources = c->read(conversationSourcesProvider);
            if (sources->domainToolSucceeded)
                for (const QString& d : domains)
                    sources->domainToolSucceeded(d, name, arguments);
        });
    };
}

// Wraps a plain function in a Task. Both parameters are taken by value and so live in the
// coroutine frame, independent of the lambda that started it.
Task<QString> diagnosticsOf(std::function<QString(const QString&)> diagnostics, QString workingDirectory)
{
    co_return diagnostics(workingDirectory);
}

// Adapts a suggestion run to a task without a result. By-value parameters give the coroutine its
// own history and project, as it runs on after the trigger has returned.
Task<void> suggestOnce(StateContainer* c, QString id, ResolvedProject project, QList<MessagePtr> history, std::optional<UsageSnapshot> usage)
{
    co_await runPromptSuggestion(*c, std::move(id), std::move(project), std::move(history), std::move(usage));
}

// Loads the project's hooks and files them under the account and conversation. If loading throws a
// std::exception, nothing is stored and the conversation keeps what it had.
Task<void> captureProjectHooks(StateContainer* c, QString conversationId, QString projectId)
{
    // Read before the wait, so the hooks are filed under the account that started the load even if
    // the user changes meanwhile.
    const QString account = c->read(currentUserIdProvider).value().value_or(QString());
    if (const std::optional<HooksConfig> hooks = co_await guarded(*c, projectHooksProvider(projectId)))
        keepConversationHooks(account, conversationId, *hooks, true);
}

// Turns the gathered parts into the service's options. Callbacks hold the session scope weakly and
// answer with an empty or neutral value once it is gone. Order matters in places: compaction
// reuses the hook fields set earlier, and the turn context options must be complete before they
// are moved into their builder.
AiServiceOptions assembleOptions(const Assembly& a)
{
    StateContainer* c = a.container;
    const QString id = a.conversationId;
    const ResolvedProject project = a.project;
    std::weak_ptr<SessionScope> weakScope = a.scope;
    std::shared_ptr<SkillRegistry> skills = a.skills;
    std::shared_ptr<ToolRegistry> tools = a.tools;

    AiServiceOptions o;
    o.costAccumulator = a.scope->costAccumulator;
    // Looked up on each call, so a changed endpoint is used without rebuilding these options.
    o.endpointProvider = [c, id] { return currentEndpointOf(*c, id); };
    o.projectIdProvider = [project] { return project.id(); };
    o.toolRegistry = tools;
    o.sessionIdProvider = [id] { return id; };
    o.browserStateTextBuilder = browserStateTextFor(*c, id);
    o.turnEnded = browserTurnEndFor(*c, id);
    o.usageKind = QStringLiteral("chat");
    o.userIdProvider = [c] { return c->read(currentUserIdProvider).value().value_or(QString()); };
    // Builds a packer from the endpoint passed in, so its settings match the endpoint of that
    // call.
    o.packerProvider = [](const ChatEndpoint& e) { return std::make_shared<const DefaultMessagePacker>(e.packer); };
    o.activePersonaIdProvider = [c, id]() -> std::optional<QString> { return conversationPersonaId(*c, id); };
    o.hookDispatcher = c->read(hookDispatcherProvider);
    HookRegistry* hooks = c->read(hookRegistryProvider);
    // The registry belongs to its provider. The empty deleter makes this pointer non-owning, so
    // the registry has to outlive the service; a normal deleter would free it a second time.
    o.hookRegistryRef = std::shared_ptr<const HookRegistry>(hooks, [](const HookRegistry*) {});
    // Never cached: every decision sees the settings, mode and rules of its moment.
    o.permissionContextProvider = [c, id, project]() -> std::optional<QvPermissionContext> {
        return buildSessionPermissionContext(*c, id, project);
    };
    o.scope = a.scope;
    o.toolFilterContextProvider = [c, id, project] {
        ToolFilterContext f;
        // The permission context is built anew for each filter, so a whole-tool deny rule added in
        // mid-conversation hides its tool at the next filtering.
        f.blanketDeniedTools = blanketDenied(buildSessionPermissionContext(*c, id, project));
        f.sessionToolContext.featureFlags = featureFlagValues();
        return f;
    };
    o.discoveredToolNamesProvider = [weakScope] {
        auto s = weakScope.lock();
        return s ? s->discoveredToolNames : QSet<QString>();
    };
    // Explanations come in the language the screens are in.
    o.localeProvider = [] { return I18n::locale(); };
    // The argument is ignored because the project is fixed for the life of these options. A
    // project without a folder gives an empty string.
    o.projectRootProvider = [project](const QString&) { return project.local.rootPath.value_or(QString()); };
    // A path inside another of the user's projects: the chat offers to switch.
    o.projectInferenceLookup = [c](const QString& path) -> std::optional<QString> {
        // Only user projects with a folder are candidates, since a path cannot lie inside a
        // project that has none.
        QList<InferenceProject> projects;
        for (const ResolvedProject& p : c->read(allProjectsProvider))
            if (p.meta.kind == ProjectKind::user && p.local.rootPath && !p.local.rootPath->isEmpty())
                projects << InferenceProject{p.meta, p.local.rootPath, p.local.additionalWorkingDirectories};
        const std::shared_ptr<ConversationSources>& sources = c->read(conversationSourcesProvider);
        // Without an activeProjectId source, the lookup runs with an empty current project.
        const QString current = sources->activeProjectId ? sources->activeProjectId() : QString();
        const std::optional<ProjectInferenceResult> hit = inferProjectFromPath(path, projects, current);
        if (!hit)
            return std::nullopt;
        return hit->project.name;
    };

    // The three callbacks supply the persona, the prompt context and the user's overrides. Each
    // reads its state when called, so a changed language or custom prompt reaches the next prompt
    // built.
    auto prompts = std::make_shared<SystemPromptBuilder>(SystemPromptBuilder::Options{
        [c, id]() -> std::optional<QString> { return conversationPersonaId(*c, id); },
        [c, project, skills](const QStringList& visible) {
            PromptContext p;
            const std::optional<UserSettings>& s = c->read(userSettingsProvider).value();
            // Settings that are not loaded, a missing language and an empty one are treated alike:
            // each falls back to the system locale.
            p.language = s && s->ai.language && !s->ai.language->isEmpty() ? s->ai.language : getSystemLocaleLanguage();
            // Only the tools visible for this prompt are named, not the whole registry.
            p.toolNames = QSet<QString>(visible.begin(), visible.end());
            p.platform = QStringLiteral("windows");
            const auto& sources = c->read(conversationSourcesProvider);
            // Two conditions in one: a memory source must be installed, and it must return notes
            // for this project.
            p.memoryEnabled = sources->memory && sources->memory(project.id());
            p.skillsAvailable = skills && !skills->all().isEmpty();
            return p;
        },
        [c] {
            const std::optional<UserSettings>& s = c->read(userSettingsProvider).value();
            return s ? SystemPromptOverrides{s->customSystemPrompt, s->appendSystemPrompt} : SystemPromptOverrides{};
        }});
    o.systemPromptBuilder = [prompts](QStringList visible) -> Task<QString> { co_return prompts->build(visible); };

    // Shared by the usage attachment, the turn start and the budget check below, which must all
    // see the same snapshot.
    auto budget = std::make_shared<TurnTokenBudget>();
    // Kept behind a pointer so that copies of the attachments callback share one memory of the
    // last prompt.
    auto lastPrompt = std::make_shared<QString>();
    TurnContextBuilder::Options t;
    std::weak_ptr<StateStalenessHub> hub = c->read(stateStalenessHubProvider);
    // Adds the tables the tracker holds as stale to the basic snapshot. With the hub gone, the
    // snapshot is returned without them.
    t.envSnapshotBuilder = [c, id, project, hub](const QList<MessagePtr>& history) {
        EnvSnapshot s = buildEnvSnapshot(*c, id, project, history);
        if (auto h = hub.lock())
            s.changedDataTables = h->trackerFor(id).staleTables();
        return s;
    };
    t.hasTool = [tools](const QString& name) { return tools->lookup(name) != nullptr; };
    // Reads the task controller through its provider each time, because invalidation replaces the
    // controller and a captured one would go on showing the old list.
    t.taskListProvider = [c, id] {
        QList<TaskSummary> out;
        for (const TodoEntry& e : c->read(todosProvider(id))->list())
            out << TaskSummary{e.id, todoStatusWire(e.status), e.subject};
        return out;
    };
    // The null result stands for no attachment, when the feature is off or the scope has ended.
    t.outputTokenUsage = [budget, weakScope]() -> AttachmentPtr {
        auto s = weakScope.lock();
        if (!s || !isTokenBudgetEnabled())
            return nullptr;
        return budget->usageAttachment(s->costAccumulator->totalOutputTokens());
    };
    t.isPlanMode = [weakScope] {
        auto s = weakScope.lock();
        return s && s->permissionMode() == PermissionMode::plan;
    };
    // The file is named after the conversation, so conversation c7 gets c7.md in the project's
    // plans folder. Without a user id there is no such folder, and the result is empty.
    t.planFilePath = [c, id, project]() -> std::optional<QString> {
        const std::optional<QString>& user = c->read(currentUserIdProvider).value();
        if (!user || user->isEmpty())
            return std::nullopt;
        return FileToolsSandbox::projectPlansPath(*user, project.id()) + u'/' + id + QStringLiteral(".md");
    };
    t.planFileExists = [](const QString& path) { return QFileInfo::exists(path); };
    // Reading does not reset the flags. The two callbacks below clear them, one each, so clearing
    // the exit attachment leaves the other flag as it was.
    t.planModeFlags = [weakScope] {
        auto s = weakScope.lock();
        return s ? TurnContextBuilder::PlanModeFlags{s->needsPlanModeExitAttachment, s->hasExitedPlanMode} : TurnContextBuilder::PlanModeFlags{};
    };
    t.clearPlanModeExitFlag = [weakScope] {
        if (auto s = weakScope.lock())
            s->needsPlanModeExitAttachment = false;
    };
    t.clearHasExitedPlanMode = [weakScope] {
        if (auto s = weakScope.lock())
            s->hasExitedPlanMode = false;
    };
    const std::shared_ptr<ConversationSources>& sources = c->read(conversationSourcesProvider);
    // Set only when a source exists. The function is copied into the lambda, so a later change of
    // the sources object does not affect this driver.
    if (sources->lspDiagnostics)
        t.lspDiagnostics = [diagnostics = sources->lspDiagnostics](QString workingDirectory) {
            return diagnosticsOf(diagnostics, std::move(workingDirectory));
        };
    // Memory fills the instructions, the per-turn notes and the path-scoped rules.
    if (sources->turnMemory)
        if (const std::optional<ConversationMemory> memory = sources->turnMemory(id, project))
            bindConversationMemory(*memory, o, t.conditionalRules);
    // The options are moved away here, so everything that fills them, including the conditional
    // rules bound just above, has to come first.
    auto context = std::make_shared<TurnContextBuilder>(std::move(t));
    // Runs for each iteration but does the start-of-turn work only when the last prompt's text
    // differs from the remembered one. Iterations that only add replies or tool results keep the
    // same prompt and go straight to building attachments.
    o.attachmentsBuilder = [context, budget, lastPrompt, weakScope, hub, id](QList<MessagePtr> history) {
        // A new prompt starts a turn: what changed since the last one, and its budget target,
        // are taken before the first iteration.
        const QString prompt = lastRealPromptText(history);
        if (auto s = weakScope.lock(); s && prompt != *lastPrompt) {
            *lastPrompt = prompt;
            // Has to precede buildAttachments, because the environment snapshot reads the stale
            // tables of the same tracker.
            if (auto h = hub.lock())
                h->trackerFor(id).beginTurn();
            // The accumulator counts the whole session, so its present total is stored with the
            // target as the turn's starting point.
            if (isTokenBudgetEnabled())
                budget->snapshotForTurn(parseTokenBudget(prompt), s->costAccumulator->totalOutputTokens());
        }
        return context->buildAttachments(std::move(history));
    };
    // An empty result means that no budget decision applies, as opposed to a decision to go on or
    // stop.
    o.tokenBudgetCheck = [budget](qint64 turnTokens) -> std::optional<TokenBudgetDecision> {
        if (!isTokenBudgetEnabled())
            return std::nullopt;
        return budget->check(turnTokens);
    };

    std::shared_ptr<SkillListingInjector> injector = a.injector;
    o.skillListingBuilder = makeSkillListingBuilder(
        [skills] { return skills; }, injector,
        [c, id] {
            // Until an endpoint is loaded, the listing is built as for a single model.
            const std::optional<ChatEndpoint> e = currentEndpointOf(*c, id);
            return e ? e->model.mode : CompositeMode::single;
        },
        [](const QString& personaId) { return domainIdsForPersona(personaId); });

    std::shared_ptr<PromptLibrary> library = a.prompts;
    // Read once, so the image folder below is that of the account the driver was built for.
    const QString userId = c->read(currentUserIdProvider).value().value_or(QString());
    // The endpoint's vision client and the prompt library may both be missing, and the callbacks
    // then return null or nothing. Costs go to the same accumulator as the conversation's own
    // requests.
    auto vision = std::make_shared<VisionPreAnalyzer>(VisionPreAnalyzer::Options{
        [c, id]() -> std::shared_ptr<OpenAiClient> {
            const std::optional<ChatEndpoint> e = currentEndpointOf(*c, id);
            return e ? e->visionClient : nullptr;
        },
        [library]() -> std::optional<QString> {
            if (!library)
                return std::nullopt;
            return library->body();
        },
        ImageFetchPolicy{{chatImagesRoot(userId)}}, a.scope->costAccumulator, [id] { return id; }, {}});
    o.visionPreAnalysis = [vision](QList<MessagePtr>* history, std::shared_ptr<AbortSignal> signal) { return vision->run(history, std::move(signal)); };

    // Automatic compaction on the conversation's own model, hooks, read files and skills.
    TurnCompactionParts compaction;
    // The endpoint is fetched when a summary is needed, so compaction uses the model of that
    // moment. The copy on the heap is shared and constant, so a later switch does not alter a
    // summary under way.
    compaction.compactor = std::make_shared<const Compactor>(compactSummariserFor(
        [c, id]() -> std::shared_ptr<const ChatEndpoint> {
            std::optional<ChatEndpoint> e = currentEndpointOf(*c, id);
            return e ? std::make_shared<const ChatEndpoint>(std::move(*e)) : nullptr;
        },
        a.scope->costAccumulator, id));
    compaction.autoCompactor = std::make_shared<const AutoCompactor>();
    // Copied from the options, so both hook fields must have been set before this point.
    compaction.hookDispatcher = o.hookDispatcher;
    compaction.hookRegistry = o.hookRegistryRef;
    compaction.readFileState = [weakScope]() -> std::shared_ptr<ReadFileState> {
        auto s = weakScope.lock();
        return s ? s->readFileState : nullptr;
    };
    compaction.skillState = [weakScope]() -> std::shared_ptr<const SessionSkillState> {
        auto s = weakScope.lock();
        // The pointer leads to the skill state but shares ownership of the whole scope, so the
        // scope cannot be destroyed while compaction still reads a member of it.
        return s ? std::shared_ptr<const SessionSkillState>(s, &s->skillState) : nullptr;
    };
    o.compaction = makeTurnCompaction(std::move(compaction));

    // Weak, so the service does not extend the life of its side runs; a trigger that fires after
    // they are gone does nothing.
    std::weak_ptr<TaskScope> sideRuns = a.sideRuns;
    // Uses the conversation's own runs instead of sideRuns, and needs both an installed source and
    // the feature switched on.
    if (sources->afterTurnMemory && isMemoryExtractEnabled())
        o.memoryExtractTrigger = sources->afterTurnMemory(id, project, a.memoryRuns);
    // Starts the suggestion without making the turn wait. History and usage are copied into the
    // spawned callable, which may run after this call has returned.
    o.promptSuggestionTrigger = [c, id, project, sideRuns](QList<MessagePtr> history, std::optional<UsageSnapshot> usage) {
        if (auto runs = sideRuns.lock())
            runs->spawn([c, id, project, history, usage] { return suggestOnce(c, id, project, history, usage); }, "prompt suggestion");
    };
    return o;
}

// Gathers the driver's parts in the order they depend on each other. A failure while loading the
// endpoint, project, tools or skills fails the whole load, while settings and the prompt library
// are guarded and have fallbacks. The parameters are by value because the coroutine suspends
// several times.
Task<std::shared_ptr<AiService>> buildAiService(StateContainer* c, QString id, std::shared_ptr<TaskScope> sideRuns,
                                                std::weak_ptr<TaskScope> memoryRuns)
{
    const std::optional<ChatEndpoint> endpoint = co_await firstAsyncData(*c, chatEndpointProvider(id));
    // Having no endpoint is not an error: the load succeeds with a null service, which readers
    // have to check for. Nothing has been installed or started at this point.
    if (!endpoint)
        co_return nullptr;
    Assembly a;
    a.container = c;
    a.sideRuns = std::move(sideRuns);
    a.memoryRuns = std::move(memoryRuns);
    a.conversationId = id;
    // The steps below need the project id, for the session memory, hooks, settings and notes.
    a.project = co_await resolveConversationProject(*c, id);
    a.scope = c->read(sessionScopeProvider(id));
    installConversationSessionMemory(*c, id, a.project.id(), a.sideRuns);
    // The settings hooks of the conversation's project reach its turns through its snapshot;
    // the driver does not wait for them to load.
    a.sideRuns->spawn([c, id, projectId = a.project.id()] { return captureProjectHooks(c, id, projectId); }, "project hooks");

    // If the settings cannot be loaded, the permission mode is derived from default settings
    // further down.
    const std::optional<UserSettings> effective = co_await guarded(*c, effectiveSettingsProvider(a.project.id()));
    std::shared_ptr<ConversationSources> sources = c->read(conversationSourcesProvider);
    const std::optional<PermissionsSettings> projectPermissions =
        sources->projectPermissions ? sources->projectPermissions(a.project.id()) : std::nullopt;
    // This refers to the provider's own value, so it is used up before the next wait, during which
    // the settings could change.
    const std::optional<UserSettings>& user = c->read(userSettingsProvider).value();
    // Three levels: an installed source decides alone; otherwise loaded user settings are resolved
    // together with the managed ones; if those are not loaded either, the defaults apply.
    const TrustedAutoPermissionSettings trusted =
        sources->trustedAutoPermissions ? sources->trustedAutoPermissions(a.project.id())
        : user ? resolveTrustedAutoPermissionSettings(*user, std::nullopt, std::optional<Json>(c->read(managedSettingsProvider).value()))
               : TrustedAutoPermissionSettings{};
    initializeScopePermissionMode(*a.scope, effective.value_or(UserSettings{}), readBypassPermissionsModeDisabled(*c, projectPermissions),
                                  trusted.autoModeOptIn, trusted.useAutoModeDuringPlan);

    // The note gates of the tools need this machine's identity.
    if (sources->prepareMemory)
        co_await sources->prepareMemory(a.project.id());
    a.tools = co_await firstAsyncData(*c, toolRegistryProvider(id));
    // Placed after the registry has loaded and before the service exists, so the callbacks are
    // there for its first tool call.
    installToolCallbacks(a);
    a.skills = co_await firstAsyncData(*c, skillRegistryProvider(id));
    const std::optional<std::shared_ptr<PromptLibrary>> library = co_await guarded(*c, promptLibraryProvider);
    // A library that failed to load becomes null, which the vision callback answers with no
    // prompt.
    a.prompts = library.value_or(nullptr);
    std::weak_ptr<SessionScope> weakScope = a.scope;
    // The names already sent live in the session scope, not in the injector, so a rebuilt driver
    // goes on from the same list. The injector gets a raw pointer to them and therefore must not
    // outlive the scope.
    a.injector = std::make_shared<SkillListingInjector>(
        [c, id]() -> std::optional<qint64> {
            const std::optional<ChatEndpoint> e = currentEndpointOf(*c, id);
            return e ? std::optional<qint64>(e->model.contextWindow) : std::nullopt;
        },
        &a.scope->sentSkillNames);
    // Weak, because the skill registry keeps its listener and may outlive this driver; the
    // listener then does nothing.
    std::weak_ptr<SkillListingInjector> weakInjector = a.injector;
    a.skills->dynamicSkillsListeners << [weakInjector] {
        if (auto i = weakInjector.lock())
            i->resetForReconnect();
    };
    std::shared_ptr<ProjectMemoryNotes> memory = sources->memory ? sources->memory(a.project.id()) : nullptr;
    // The source is also set when there are no notes, to null, so that one from an earlier build
    // does not stay in place.
    if (memory)
        setMemoryGuidelinesSource([memory] { return memory->guidelinesSection(); });
    else
        setMemoryGuidelinesSource(nullptr);
    co_return std::make_shared<AiService>(assembleOptions(a));
}

} // namespace

// Sets the scope's permission gates and starting mode. A mode restored from the composer takes
// precedence over the saved default, and both are lowered to the default mode if this device or
// its settings do not allow them. On a desktop with bypass disabled, for example, a saved bypass
// mode becomes the default mode.
void initializeScopePermissionMode(SessionScope& scope, const UserSettings& effective, bool bypassDisabled, bool autoOptIn,
                                   bool useAutoModeDuringPlan)
{
    const bool desktop = isDesktopPlatform(CapabilityContext().platform);
    // All three must hold: platform, feature switch and no disabling setting. Automatic mode below
    // needs the platform, its own switch and the user's consent.
    const bool bypassAvailable = desktop && isBypassPermissionsEnabled() && !bypassDisabled;
    const bool autoAvailable = desktop && isAutoModeEnabled() && autoOptIn;
    // The gates capture the results computed above, so they keep answering the same until this
    // function runs again.
    scope.bypassPermissionsGate = [bypassAvailable] { return bypassAvailable; };
    scope.autoModeGate = [autoAvailable] { return autoAvailable; };
    scope.planAutoModeGate = [autoAvailable, useAutoModeDuringPlan] { return autoAvailable && useAutoModeDuringPlan; };

    // Lowers a mode that may not be used and leaves the others unchanged. The second argument says
    // whether bypass was on offer when the mode was saved; a restored bypass mode without it is
    // refused even if bypass is available now.
    auto allowed = [&](PermissionMode m, bool savedBypass) {
        if (!desktop)
            return PermissionMode::defaultMode;
        if (m == PermissionMode::bypassPermissions && (!savedBypass || !bypassAvailable))
            return PermissionMode::defaultMode;
        if (m == PermissionMode::autoMode && !autoAvailable)
            return PermissionMode::defaultMode;
        return m;
    };
    // The saved default carries no such record, so it passes true and only present availability
    // counts.
    PermissionMode mode = allowed(parsePermissionModeSetting(effective.permissions.defaultMode), true);
    const std::optional<ComposerPermissionMode> restored = scope.composerPermissionMode;
    if (restored)
        mode = allowed(restored->mode, restored->bypassAvailable);
    // Bypass can stay on offer without being the current mode: a restored plan mode that had it
    // keeps the flag, provided bypass is still available.
    const bool bypassFlag = mode == PermissionMode::bypassPermissions || (restored && restored->bypassAvailable && bypassAvailable);
    // Plan mode counts as automatic too when the user has chosen that and automatic mode is
    // available.
    const bool autoActive = mode == PermissionMode::autoMode || (mode == PermissionMode::plan && autoAvailable && useAutoModeDuringPlan);
    scope.initializePermissionMode(mode, autoActive, bypassFlag);
    // Only a restored plan mode knows which mode came before it. An earlier automatic mode that is
    // no longer available is replaced, so that leaving plan mode cannot bring it back.
    if (restored && mode == PermissionMode::plan) {
        std::optional<PermissionMode> pre = restored->prePlanMode;
        if (pre == PermissionMode::autoMode && !autoAvailable)
            pre = PermissionMode::defaultMode;
        scope.setPrePlanMode(pre);
    }
    // Used once: the next initialisation starts from the saved default unless a new composer mode
    // has been stored.
    scope.composerPermissionMode.reset();
}

// Collects the conversation's state into a request, hands it to the overload that takes one, and
// returns the text of the delivered suggestion. The result is empty if the setting is off or not
// loaded, or if the run was suppressed.
Task<std::optional<QString>> runPromptSuggestion(StateContainer& container, QString conversationId, ResolvedProject project,
                                                 QList<MessagePtr> history, std::optional<UsageSnapshot> lastUsage)
{
    StateContainer* c = &container;
    const std::optional<UserSettings>& settings = c->read(userSettingsProvider).value();
    if (!settings || !settings->ai.promptSuggestionEnabled)
        co_return std::nullopt;
    std::shared_ptr<ConversationSources> sources = c->read(conversationSourcesProvider);
    std::shared_ptr<SessionScope> scope = c->read(sessionScopeProvider(conversationId));

    PromptSuggestionRequest r;
    r.enabled = true;
    r.history = history;
    r.lastUsage = lastUsage;
    r.planMode = buildSessionPermissionContext(*c, conversationId, project).mode == PermissionMode::plan;
    r.pendingPermission = !scope->permissionRequests.requests().empty();
    // Reading the provider would build a chat controller as a side effect, so a conversation
    // without one is left alone and the error field keeps its default.
    if (c->isBuilt(chatStateProvider(conversationId)))
        if (std::shared_ptr<DodedovChatSessionController> chat = c->read(chatStateProvider(conversationId))) {
            // A permission question can be waiting in the scope or in the chat, and either one
            // counts.
            r.pendingPermission = r.pendingPermission || chat->state().pendingPermission.has_value();
            r.lastResponseWasError = chat->state().error.has_value();
        }
    if (std::shared_ptr<McpElicitationController> elicitation = c->read(mcpElicitationControllerProvider))
        r.elicitationActive = elicitation->state() != nullptr;
    // Delivery goes through the conversation's notifier, which is also where this function picks
    // the text up again at the end.
    r.deliver = [c, conversationId](const PromptSuggestion& suggestion) { c->read(promptSuggestionProvider(conversationId))->set(suggestion); };
    // The run gets an empty tool registry, so it has no tools from the conversation.
    std::optional<SubagentRunContext> run = subagentRunContext(*c, conversationId, std::make_shared<ToolRegistry>(), project);
    std::shared_ptr<SubagentRunner> subagents = sources->subagents;
    // Without a subagent runner or a run context, the request goes on with no runner set.
    if (subagents && run)
        r.runner = [subagents, run](QList<MessagePtr> context, std::shared_ptr<AbortSignal> signal) -> Task<std::optional<QString>> {
            SubagentRunRequest request;
            request.agentId = QStringLiteral("prompt-suggestion");
            request.systemPrompt = QStringLiteral("You are a helpful assistant.");
            request.prompt = promptSuggestionPrompt();
            request.maxTurns = 1;
            request.forkContextMessages = std::move(context);
            if (signal)
                request.signal = *signal;
            // Whitespace is trimmed first, so an answer of only blanks and newlines counts as
            // none.
            const QString answer = (co_await subagents->run(*run, std::move(request))).trimmed();
            co_return answer.isEmpty() ? std::nullopt : std::optional<QString>(answer);
        };
    // The returned string says why nothing was delivered, so an empty result is the success case.
    // The log line prints null for it.
    const std::optional<QString> reason = co_await runPromptSuggestion(std::move(r));
    std::fprintf(stderr, "[prompt-suggestion] result=%s\n", reason ? qPrintable(*reason) : "null");
    if (reason)
        co_return std::nullopt;
    // Read again after the wait, as the value may have changed since delivery; if it was cleared
    // in between, the result is empty.
    const std::optional<PromptSuggestion>& delivered = c->read(promptSuggestionProvider(conversationId))->value();
    co_return delivered ? std::optional<QString>(delivered->text) : std::nullopt;
}

// Holds the latest suggestion of each conversation and starts empty. Being a shared notifier, it
// can be updated without rebuilding the provider.
const ProviderFamily<std::shared_ptr<Notifier<std::optional<PromptSuggestion>>>, QString> promptSuggestionProvider(
    QStringLiteral("promptSuggestionProvider"),
    [](StateContainer&, const QString&) { return std::make_shared<Notifier<std::optional<PromptSuggestion>>>(); });

// Without a database the hub still exists but is not attached. The driver's callbacks keep weak
// pointers, so those made for a replaced hub go quiet once it is released.
const Provider<std::shared_ptr<StateStalenessHub>> stateStalenessHubProvider(QStringLiteral("stateStalenessHubProvider"), [](StateContainer& c) {
    auto hub = std::make_shared<StateStalenessHub>();
    // A new database (another account, a reopen) starts the counts afresh.
    if (c.read(localDatabaseProvider))
        hub->attachForDatabase();
    return hub;
});

const ProviderFamily<std::shared_ptr<SectionEvaluator>, QString> sectionEvaluatorProvider(
    QStringLiteral("sectionEvaluatorProvider"), [](StateContainer&, const QString&) { return std::make_shared<SectionEvaluator>(); });

// The library is published only after everything in it has loaded, so no reader sees it half
// filled. The loading lambda captures nothing, so its coroutine depends on no outside object.
const Provider<AsyncNotifier<std::shared_ptr<PromptLibrary>>> promptLibraryProvider(QStringLiteral("promptLibraryProvider"), [](StateContainer& c) {
    return loadAsync<std::shared_ptr<PromptLibrary>>(c, promptLibraryProvider, []() -> Task<std::shared_ptr<PromptLibrary>> {
        auto library = std::make_shared<PromptLibrary>();
        co_await library->loadAll();
        co_return library;
    });
});

namespace {
const ProviderFamily<std::shared_ptr<TaskScope>, QString> conversationMemoryRunsProvider(
    QStringLiteral("conversationMemoryRunsProvider"), [](StateContainer& c, const QString& conversationId) {
        // Goes with the conversation's scope, which only the conversation's eviction ends.
        (void)c.read(sessionScopeProvider(conversationId));
        auto runs = std::make_shared<TaskScope>();
        // The callback's copy keeps the runs alive until they are cancelled, whereas the driver
        // receives only a weak pointer.
        c.onDispose([runs] { runs->cancel(); });
        return runs;
    });
} // namespace

// Creates the driver's side scope, then starts the load. The discarded reads at the top are made
// while the provider is being built, to tie it to these values; the coroutine's own reads may come
// later, after a wait.
const ProviderFamily<AsyncNotifier<std::shared_ptr<AiService>>, QString> aiServiceProvider(
    QStringLiteral("aiServiceProvider"), [](StateContainer& c, const QString& conversationId) {
        (void)c.track(smallFastModelProvider);
        (void)c.read(toolRegistryProvider(conversationId));
        (void)c.read(skillRegistryProvider(conversationId));
        (void)c.read(sectionEvaluatorProvider(conversationId));
        StateContainer* container = &c;
        std::weak_ptr<TaskScope> memoryRuns = c.read(conversationMemoryRunsProvider(conversationId));
        auto sideRuns = std::make_shared<TaskScope>();
        // Registered before the load starts, so a rebuild or removal in the middle of loading
        // cancels the side runs already started.
        c.onDispose([sideRuns] { sideRuns->cancel(); });
        // The lambda is no coroutine itself: it passes copies to buildAiService, whose frame then
        // owns them.
        return loadAsync<std::shared_ptr<AiService>>(c, aiServiceProvider(conversationId), [container, conversationId, sideRuns, memoryRuns] {
            return buildAiService(container, conversationId, sideRuns, memoryRuns);
        });
    });

} // namespace tallisk
