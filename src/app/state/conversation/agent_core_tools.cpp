/*
 * Builds the tools a conversation offers the model, picked by name, and ties each to the
 * application's state through small callbacks. The callbacks look up stores, registries and the
 * session scope in the container when a tool runs, while the user, project and conversation ids
 * are copied when it is built. The container is held as a plain pointer, so it must outlive the
 * tools. Settings writes take the longest path: checks, the layer's write queue, invalidation of
 * its readers, then new hook snapshots for the conversations recorded as working in that project.
 * A separate table maps tool names to the cards that show their results.
 */
#include "app/state/conversation/agent_core_tools.h"

#include "app/settings/settings_target.h"
#include "app/state/conversation/agent_name_registry.h"
#include "app/state/tool_cards/agent_tool_cards.h"
#include "app/state/ai_providers.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/cron_providers.h"
#include "app/state/hook_providers.h"
#include "app/state/tool_cards/install_plugin_tool_card.h"
#include "app/state/conversation/local_subagent_runner.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/mcp/mcp_ui_providers.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_removal.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/todo_providers.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/state/session_scope.h"
#include "services/todo_entry.h"
#include "skills/skill_registry.h"
#include "tool_registry.h"
#include "tools/agent_tool.h"
#include "tools/ask_user_choice_tool.h"
#include "tools/cron_tools.h"
#include "tools/file_tools_sandbox.h"
#include "tools/install_plugin_tool.h"
#include "tools/plan_mode_tools.h"
#include "tools/session_search_tool.h"
#include "tools/snip_tool.h"
#include "tools/switch_project_tool.h"
#include "tools/task_output_tools.h"
#include "tools/todo_tools.h"
#include "tools/tool_search_tool.h"
#include "tools/update_settings_tool.h"
#include "utils/failures.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/outside_loop.h"
#include "utils/i18n/i18n.h"
#include "utils/settings/settings_store.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>

namespace tallisk {

namespace {

// The id is copied when the tool is built, so a later change of account does not alter what this
// getter returns. An empty id throws only when the getter is called, which lets a tool be built
// while nobody is signed in.
std::function<QString()> toolUserGetter(const QString& userId)
{
    return [userId] {
        if (userId.isEmpty())
            throw StateError(QString::fromUtf8(kNoUserForToolsMessage));
        return userId;
    };
}

void publishMode(StateContainer* c, const QString& id)
{
    // The scope holds the mode and the UI provider gets a copy. Code here that changes the mode
    // has to call this afterwards, or the UI provider keeps the older value.
    c->read(sessionModeUiProvider(id))->set(c->read(sessionScopeProvider(id))->permissionMode());
}

// The project each conversation with a settings tool works in, so that a written project layer
// reaches the hooks of exactly those conversations.
QHash<QString, QString>& conversationProjects()
{
    // Created on first use and kept for the life of the process, shared by all containers.
    // settingsCallbacks fills it, and a conversation whose tool is built again overwrites its own
    // entry. No lock guards it, so its users must stay on one thread.
    static QHash<QString, QString> map;
    return map;
}

// A definition's servers: shared ones by name, its own from their configuration. A server
// whose configuration does not read is skipped like one that cannot connect. Its own servers
// from a project's or a plugin's agent file start only once approved on this machine, as the
// project's shared servers do; until then they wait in the project's MCP settings.
Task<AgentServerTools> connectDefinitionServers(StateContainer* c, QList<AgentMcpServerSpec> servers, SubagentSource source,
                                                QString projectId)
{
    // The arguments are taken by value because a coroutine can run on after the caller's own
    // variables are gone. Without a manager the result is empty instead of an error.
    std::shared_ptr<McpConnectionManager> manager = c->read(mcpConnectionManagerProvider);
    if (!manager)
        co_return AgentServerTools{};
    const bool needsApproval = source == SubagentSource::project || source == SubagentSource::plugin;
    const std::shared_ptr<McpConfigLoader> loader = c->read(mcpConfigLoaderProvider);
    QList<McpAgentServerSpec> specs;
    for (const AgentMcpServerSpec& server : servers) {
        if (const auto* ref = std::get_if<AgentMcpServerRef>(&server)) {
            // A shared server goes over by name alone, with nullopt where its configuration would
            // be. The parsing and approval steps below are for inline entries.
            specs << McpAgentServerSpec{ref->name, std::nullopt};
            continue;
        }
        const auto& own = std::get<AgentMcpServerInline>(server);
        std::optional<McpServerConfig> config;
        try {
            // Parsing comes before the approval check because the approval is asked for the parsed
            // configuration. An entry that throws here, such as {"type": 42}, is therefore not put
            // on the waiting list either, and the loop goes on with the next one.
            config = McpServerConfig::fromJson(own.config, ConfigScope::dynamic);
        } catch (const std::exception&) {
            continue;
        }
        // Name and configuration are checked together. Without a loader nothing counts as
        // approved: a plugin's own server then waits, while the same server in a user's definition
        // skips this test because needsApproval is false.
        if (needsApproval && !(loader && loader->forProject(projectId).isAgentServerApproved(own.name, *config))) {
            // This await is an ordinary call, not a co_await. It hands the entry over under its
            // project and the loop moves on, so one waiting server does not hold up the others.
            c->read(mcpAgentServersAwaitingApprovalProvider).await(projectId, own.name, *config);
            continue;
        }
        specs << McpAgentServerSpec{own.name, std::move(config)};
    }
    AgentMcpConnections connections = co_await manager->connectAgentServers(std::move(specs));
    // The cleanup is returned beside the tools and not run here, so ending these connections is
    // left to whoever receives the result.
    co_return AgentServerTools{connections.tools, connections.cleanup};
}

// The two task inputs carry the same field names, so one body fills both. The fields are set on
// the concrete type before the pointer is returned as the base HookInputPtr.
template <class In>
HookInputPtr todoHookInput(const QString& conversationId, const TodoEntry& task)
{
    auto in = std::make_shared<In>();
    in->sessionId = conversationId;
    in->transcriptPath = transcriptPathFor(conversationId);
    in->taskId = task.id;
    in->taskSubject = task.subject;
    in->taskDescription = task.description;
    return in;
}

// The conversation's TaskCreated or TaskCompleted hooks for one task; their blocking messages.
Task<QStringList> runTodoHooks(StateContainer* c, QString conversationId, HookEvent event, TodoEntry task)
{
    // The shared pointer keeps the dispatcher alive across the co_await below. The registry is a
    // plain pointer and is used only before that point; keep it so. If either is absent, the empty
    // list means that no hook objected.
    std::shared_ptr<const HookDispatcher> dispatcher = c->read(hookDispatcherProvider);
    HookRegistry* hooks = c->read(hookRegistryProvider);
    if (!dispatcher || !hooks)
        co_return QStringList();
    const HookEventBundle bundle = hooks->bundleFor(event, conversationId);
    if (bundle.isEmpty())
        co_return QStringList();
    // Any event other than taskCreated gets the completed input, so callers must pass only one of
    // the two task events.
    const HookInputPtr input = event == HookEvent::taskCreated ? todoHookInput<TaskCreatedInput>(conversationId, task)
                                                               : todoHookInput<TaskCompletedInput>(conversationId, task);
    const AggregatedHookResult r =
        co_await dispatcher->dispatch(input, bundle.internalHooks, QString(), bundle.pluginHooks, bundle.userHooks);
    co_return r.blockingErrors;
}

// Folds a missing user into an empty string, so callers need a single isEmpty() test. It is read
// anew on each call, unlike the id in toolUserGetter, so a sign-out counts from the next settings
// call on.
QString currentUserOrEmpty(StateContainer* c) { return c->read(currentUserIdProvider).value().value_or(QString()); }

Task<std::optional<Json>> readSettingsLayer(StateContainer* c, QString target, QString projectId)
{
    // Without a user or a store a read answers nullopt, whereas writeSettingsLayer throws in the
    // same case: a read has nothing to show, but a write must not seem to have worked.
    const QString user = currentUserOrEmpty(c);
    std::shared_ptr<SettingsStore> store = c->read(settingsStoreProvider);
    if (user.isEmpty() || !store)
        co_return std::nullopt;
    co_return co_await store->load(scopedSettingSource(target), projectId, user);
}

Task<std::optional<UserSettings>> updateUserSettings(StateContainer* c, std::function<UserSettings(const UserSettings&)> transform)
{
    // The controller needs a loaded document to work on. Without one the transform does not run
    // and the caller gets nullopt.
    std::shared_ptr<UserSettingsController> controller = c->read(userSettingsControllerProvider);
    if (!controller || !controller->document())
        co_return std::nullopt;
    // The wrapper only adapts the return type: update expects an optional, while the given
    // transform yields a plain value.
    co_return controller->update([transform](const UserSettings& s) -> std::optional<UserSettings> { return transform(s); });
}

// A plugin the agent installed works in the same conversation: enabled, then reloaded.
Task<void> enableInstalledPlugin(StateContainer* c, QString userId, QString projectId, QString pluginId, PluginScope scope)
{
    // The order matters: the reload has to find the plugin already enabled. If this write throws,
    // the reload is not reached.
    co_await writePluginEnabled(*c, userId, projectId, scope, pluginId, true);
    reloadPlugins(*c);
}

Task<void> refreshProjectHooks(StateContainer* c, QString projectId)
{
    // Picks the sessions that have a hooks snapshot and are also recorded under this project. With
    // snapshots for c1 and c2, recorded under p1 and p2, a write to p1 selects c1 alone. If none
    // match, the hooks are not loaded at all.
    QStringList sessions;
    for (const QString& id : capturedHooksSessionIds())
        if (conversationProjects().value(id) == projectId)
            sessions << id;
    if (sessions.isEmpty())
        co_return;
    // Read before the wait below, so the snapshots are kept under the account that was current at
    // this point even if it changes while the hooks load.
    const QString account = currentUserOrEmpty(c);
    HooksConfig hooks;
    try {
        hooks = co_await firstAsyncData(*c, projectHooksProvider(projectId));
    } catch (const std::exception&) {
        co_return; // the snapshot stays as it was; the next conversation build reads the layer
    }
    // One load serves all the selected conversations, since they share the project.
    for (const QString& id : sessions)
        keepConversationHooks(account, id, hooks, false);
}

Task<Json> writeSettingsLayer(StateContainer* c, QString target, QString projectId, std::function<Json(const Json&)> transform)
{
    // The user, the store and the project are checked before anything is queued, so a refused
    // write leaves the layer untouched.
    const QString user = currentUserOrEmpty(c);
    std::shared_ptr<SettingsStore> store = c->read(settingsStoreProvider);
    if (user.isEmpty() || !store)
        throw ToolExecutionError(QStringLiteral("update_user_settings"), I(QStringLiteral("Sign in first")));
    // The default sandbox is accepted without being looked up in the project list. Any other id
    // must equal a listed one exactly.
    if (projectId != u"default-sandbox") {
        bool known = false;
        for (const ResolvedProject& p : c->read(allProjectsProvider))
            known = known || p.id() == projectId;
        if (!known)
            throw ToolExecutionError(QStringLiteral("update_user_settings"),
                                     I(QStringLiteral("Unknown project \"{project}\": project_id must come from the existing projects"),
                                       {{QStringLiteral("project"), projectId}}));
    }
    // Through the layer's writer, so that a screen's write and this one queue on the same layer
    // instead of one saving over the other; then the open screens read the layer again.
    const SettingsTarget layer = scopedSettingsTarget(target, projectId);
    std::shared_ptr<SettingsTargetWriter> writer = c->read(settingsTargetWriterProvider);
    // The transform runs inside the writer, when this write's turn comes. The shared value carries
    // the merged result back out to this coroutine and stays valid for as long as either side
    // holds it.
    auto merged = std::make_shared<Json>();
    // The transform gets the layer as the writer hands it over, not a copy read earlier. If a
    // screen has just saved {"screen": 1} and the agent adds "agent": 1, the result holds both
    // keys.
    SettingsTargetWriter::Transform change = [merged, transform](Json stored) {
        *merged = transform(stored);
        return *merged;
    };
    // The task as a local: temporaries inside a co_await expression are not safe with this compiler.
    Task<void> writing = writer->update(layer, std::move(change));
    // What follows relies on the write being finished: invalidating sooner could let a reader load
    // the old content again. A failed write throws here and skips the invalidation and the hook
    // refresh.
    co_await std::move(writing);
    invalidateSettingsTarget(*c, layer);
    // The project's automatic permission settings have a provider of their own, which is
    // invalidated separately.
    c->invalidate(trustedAutoPermissionSettingsProvider(projectId));
    // Awaited so that the tool answers only after the conversations' snapshots have been dealt
    // with. A failure to load the hooks is caught inside, so a write that succeeded is still
    // reported as such.
    co_await refreshProjectHooks(c, projectId);
    co_return *merged;
}

SettingsToolCallbacks settingsCallbacks(const CoreToolContext& ctx)
{
    StateContainer* c = ctx.container;
    const QString projectId = ctx.project.id();
    // Building the callbacks also records the conversation's project. Without this entry
    // refreshProjectHooks would pass the conversation over, and a written hooks layer would not
    // reach its snapshot.
    conversationProjects().insert(ctx.conversationId, projectId);
    SettingsToolCallbacks cb;
    cb.currentSettings = [c] { return c->read(userSettingsProvider).value(); };
    cb.updateSettings = [c](std::function<UserSettings(const UserSettings&)> transform) { return updateUserSettings(c, std::move(transform)); };
    cb.readLayer = [c](QString target, QString id) { return readSettingsLayer(c, std::move(target), std::move(id)); };
    // The id comes with each call and may name a project other than the conversation's own, which
    // cb.projectId returns. That is why writeSettingsLayer checks it against the known projects.
    cb.writeLayer = [c](QString target, QString id, std::function<Json(const Json&)> transform) {
        return writeSettingsLayer(c, std::move(target), std::move(id), std::move(transform));
    };
    cb.projectId = [projectId] { return projectId; };
    return cb;
}

} // namespace

// Names are compared exactly, case included, and each call makes a new tool object. An unmatched
// name falls through to nullptr, which lets the caller try another source.
std::shared_ptr<AiTool> buildAgentCoreTool(const QString& name, const CoreToolContext& ctx, std::shared_ptr<const ConversationSources> sources)
{
    StateContainer* c = ctx.container;
    const QString id = ctx.conversationId;
    // These getters capture the container and the id, not the objects themselves, so a tool gets
    // whatever the provider holds at the moment of use.
    auto todos = [c, id] { return c->read(todosProvider(id)); };
    auto tasks = [c, id] { return c->read(tasksProvider(id)); };
    auto scope = [c, id] { return c->read(sessionScopeProvider(id)); };

    // Handed only to the tools that create or update a task. The read-only task tools have no
    // change to put before a hook.
    TodoHookRunner todoHooks = [c, id](HookEvent event, TodoEntry task) { return runTodoHooks(c, id, event, std::move(task)); };
    if (name == u"TaskCreate")
        return std::make_shared<TaskCreateTool>(todos, todoHooks);
    if (name == u"TaskGet")
        return std::make_shared<TaskGetTool>(todos);
    if (name == u"TaskList")
        return std::make_shared<TaskListTool>(todos);
    if (name == u"TaskUpdate")
        return std::make_shared<TaskUpdateTool>(todos, todoHooks);
    if (name == u"TaskOutput")
        return std::make_shared<TaskOutputTool>(tasks, toolUserGetter(ctx.userId), agentTaskFields);
    if (name == u"TaskStop")
        return std::make_shared<TaskStopTool>(tasks);
    if (name == u"AskUserQuestion")
        return std::make_shared<AskUserChoiceTool>();
    // Both plan tools take the same set of callbacks, so it is filled once and the name is tested
    // again at the end.
    if (name == u"EnterPlanMode" || name == u"ExitPlanMode") {
        PlanModeCallbacks cb;
        cb.userId = toolUserGetter(ctx.userId);
        const QString projectId = ctx.project.id();
        cb.projectId = [projectId] { return projectId; };
        cb.conversationId = [id] { return id; };
        cb.enterPlanMode = [c, id, scope] {
            // The scope changes first, because publishMode reads the mode back from it.
            scope()->enterPlanMode();
            publishMode(c, id);
        };
        // A scope without a mode of its own is reported as the default mode, so the tool need not
        // handle an absent value.
        cb.currentMode = [scope] { return scope()->permissionMode().value_or(PermissionMode::defaultMode); };
        cb.exitPlanMode = [c, id, scope](std::optional<PermissionMode> mode) {
            scope()->exitPlanMode(mode);
            publishMode(c, id);
        };
        cb.bypassOffered = [scope] { return scope()->isBypassPermissionsModeAvailable(); };
        auto registry = ctx.registry;
        // Looked up when the tool asks. An empty getter, a null registry and a registry without
        // ToolSearch all count as not available.
        cb.toolSearchAvailable = [registry] {
            const std::shared_ptr<ToolRegistry> r = registry ? registry() : nullptr;
            return r && r->lookup(QStringLiteral("ToolSearch")) != nullptr;
        };
        if (name == u"EnterPlanMode")
            return std::make_shared<EnterPlanModeTool>(cb);
        return std::make_shared<ExitPlanModeTool>(cb);
    }
    // The clock is passed in as a function giving milliseconds since the epoch, a count that does
    // not depend on the local time zone.
    if (name == u"CronCreate")
        return std::make_shared<CronCreateTool>([c] { return c->read(cronStoreProvider); }, [c] { return c->read(cronSchedulerProvider); },
                                                [] { return QDateTime::currentMSecsSinceEpoch(); }, [id] { return id; });
    if (name == u"CronDelete")
        return std::make_shared<CronDeleteTool>([c] { return c->read(cronStoreProvider); });
    if (name == u"CronList")
        return std::make_shared<CronListTool>([c] { return c->read(cronStoreProvider); });
    if (name == u"ToolSearch")
        return std::make_shared<ToolSearchTool>(ctx.registry, ctx.recordDiscovered);
    if (name == u"switch_project_tool")
        return std::make_shared<SwitchProjectTool>(
            [c] {
                // The projects are copied into a list of their own, so the result does not depend
                // on the settings object staying unchanged. Settings without a value give an empty
                // list.
                QList<ProjectMeta> out;
                if (const std::optional<UserSettings>& s = c->read(userSettingsProvider).value())
                    for (const ProjectMeta& p : s->projects)
                        out << p;
                return out;
            },
            [c] { return c->read(activeProjectIdProvider).value(); },
            [c](QString projectId) { return c->read(projectsControllerProvider)->setActive(std::move(projectId)); });
    if (name == u"session_search_tool") {
        const QString userId = ctx.userId;
        const QString projectId = ctx.project.id();
        return std::make_shared<SessionSearchTool>([userId, projectId] { return FileToolsSandbox::projectSessionsPath(userId, projectId); });
    }
    if (name == u"install_plugin") {
        const QString userId = ctx.userId;
        const QString projectId = ctx.project.id();
        InstallPluginToolCallbacks cb;
        // A missing user is nullopt here, not the StateError of toolUserGetter, so the tool itself
        // can decide how to answer.
        cb.userId = [userId]() -> std::optional<QString> {
            if (userId.isEmpty())
                return std::nullopt;
            return userId;
        };
        // The folder needs both ids. If one is empty there is no path to build, and the caller
        // gets nullopt.
        cb.projectFolder = [userId, projectId]() -> std::optional<QString> {
            if (userId.isEmpty() || projectId.isEmpty())
                return std::nullopt;
            return FileToolsSandbox::projectDirPathSync(userId, projectId);
        };
        cb.forgetPluginBefore = [c, userId](QString pluginId) {
            return forgetPluginsBefore(*c, userId, [pluginId](const QString& id) { return id == pluginId; });
        };
        // The task is returned and not just started, so the tool can wait until the plugin is
        // enabled and the reload has been asked for.
        cb.afterInstall = [c, userId, projectId](QString pluginId, PluginScope scope) {
            return enableInstalledPlugin(c, userId, projectId, std::move(pluginId), scope);
        };
        cb.progressReporter = [c] { return c->read(mcpProgressReporterProvider); };
        return std::make_shared<InstallPluginTool>(std::move(cb));
    }
    if (name == u"update_user_settings")
        return std::make_shared<UpdateUserSettingsTool>(settingsCallbacks(ctx));
    if (name == u"snip_tool")
        return std::make_shared<SnipTool>();
    if (name == u"Agent") {
        // Agent is the one tool that depends on sources, whose default is nullptr. Without a
        // subagent runner or a run context it is not offered, since it would have nothing to start
        // an agent with.
        if (!sources || !sources->subagents || !ctx.agentRunContext)
            return nullptr;
        AgentToolDeps deps;
        deps.definitions = [c] { return c->read(subagentRegistryProvider); };
        deps.tasks = tasks;
        deps.tools = ctx.registry;
        deps.userId = toolUserGetter(ctx.userId);
        const QString projectId = ctx.project.id();
        deps.projectId = [projectId] { return projectId; };
        deps.conversationId = [id] { return id; };
        // A copy of the function, because the lambdas outlive the ctx reference. It is called
        // again for each use, so the permission context and the runner come from the state at that
        // moment.
        auto runContext = ctx.agentRunContext;
        deps.permissionContext = [runContext] { return runContext().permissionContext(); };
        deps.createRunner = [c, runContext] { return newLocalAgentRunner(*c, runContext()); };
        std::shared_ptr<SkillRegistry> skills = ctx.skills;
        deps.skills = [skills] { return skills; };
        deps.connectServers = [c, projectId](QList<AgentMcpServerSpec> servers, SubagentSource source) {
            return connectDefinitionServers(c, std::move(servers), source, projectId);
        };
        deps.hooks = [c] { return c->read(hookRegistryProvider); };
        deps.registerName = [c](const QString& agentName, const QString& agentId) { c->read(agentNameRegistryProvider)->registerName(agentName, agentId); };
        deps.registerResumeDeps = [c](const QString& agentId, std::shared_ptr<const AgentResumeDeps> resume) {
            c->read(agentNameRegistryProvider)->registerResumeDeps(agentId, std::move(resume));
        };
        return std::make_shared<AgentTool>(deps);
    }
    return nullptr;
}

const ToolCardBuilder* agentCoreToolCardBuilder(const QString& toolName)
{
    // The cards are static, so the plain pointers returned stay valid for the life of the process
    // and callers must not delete them. The table comes last because it holds the addresses of the
    // others.
    static const TaskOutputToolCard taskOutput;
    static const TaskStopToolCard taskStop;
    static const EnterPlanModeToolCard enterPlan;
    static const ExitPlanModeToolCard exitPlan;
    static const AskUserQuestionToolCard question;
    static const CronToolCard cronCreate(QStringLiteral("CronCreate"));
    static const CronToolCard cronDelete(QStringLiteral("CronDelete"));
    static const CronToolCard cronList(QStringLiteral("CronList"));
    static const SessionSearchToolCard recall;
    static const AgentToolCard agent;
    static const InstallPluginToolCard installPlugin;
    static const QHash<QString, const ToolCardBuilder*> byName{
        {QStringLiteral("TaskOutput"), &taskOutput}, {QStringLiteral("TaskStop"), &taskStop},
        {QStringLiteral("EnterPlanMode"), &enterPlan}, {QStringLiteral("ExitPlanMode"), &exitPlan},
        {QStringLiteral("AskUserQuestion"), &question}, {QStringLiteral("CronCreate"), &cronCreate},
        {QStringLiteral("CronDelete"), &cronDelete}, {QStringLiteral("CronList"), &cronList},
        {QStringLiteral("session_search_tool"), &recall}, {QStringLiteral("Agent"), &agent},
        {QStringLiteral("install_plugin"), &installPlugin}};
    // An unknown name gives nullptr, which includes tools built above that have no card in this
    // table, such as snip_tool.
    return byName.value(toolName, nullptr);
}

} // namespace tallisk
