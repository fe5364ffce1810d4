/*
 * Builds one agent tool by name and wires it to the state of a single conversation. The tools get
 * callbacks instead of values for the things that change, such as tasks, permission mode, cron
 * store and agent definitions, and each callback reads the container when the tool calls it. User,
 * conversation and project ids are copied when the tool is built and stay fixed for its lifetime.
 * The callbacks keep a bare pointer to the container, so it has to outlive the tools.
 */
#include "app/state/agent_core_tools.h"

#include "app/state/ai_providers.h"
#include "app/state/conversation_tool_registry.h"
#include "app/state/cron_providers.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/todo_providers.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "tools/agent_tool.h"
#include "tools/ask_user_choice_tool.h"
#include "tools/cron_tools.h"
#include "tools/file_tools_sandbox.h"
#include "tools/plan_mode_tools.h"
#include "tools/session_search_tool.h"
#include "tools/snip_tool.h"
#include "tools/switch_project_tool.h"
#include "tools/task_output_tools.h"
#include "tools/todo_tools.h"
#include "tools/tool_search_tool.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>

namespace tallisk {

namespace {

// Building a tool without a user works; the error comes when the tool asks for the id. Tools that
// never ask stay usable while nobody is signed in.
std::function<QString()> userGetter(const QString& userId)
{
    return [userId] {
        if (userId.isEmpty())
            throw StateError(QString::fromUtf8(kNoUserForToolsMessage));
        return userId;
    };
}

// Copies the scope's permission mode into the provider that the interface watches. It has to run
// after the scope has changed, or the old mode would be published.
void publishMode(StateContainer* c, const QString& id)
{
    c->read(sessionModeUiProvider(id))->set(c->read(sessionScopeProvider(id))->permissionMode());
}

} // namespace

// Returns null for a name it does not know, and for Agent when the parts needed to run subagents
// are absent, so the caller has to check the result.
std::shared_ptr<AiTool> buildAgentCoreTool(const QString& name, const CoreToolContext& ctx, std::shared_ptr<const ConversationSources> sources)
{
    StateContainer* c = ctx.container;
    const QString id = ctx.conversationId;
    auto todos = [c, id] { return c->read(todosProvider(id)); };
    auto tasks = [c, id] { return c->read(tasksProvider(id)); };
    auto scope = [c, id] { return c->read(sessionScopeProvider(id)); };

    if (name == u"TaskCreate")
        return std::make_shared<TaskCreateTool>(todos);
    if (name == u"TaskGet")
        return std::make_shared<TaskGetTool>(todos);
    if (name == u"TaskList")
        return std::make_shared<TaskListTool>(todos);
    if (name == u"TaskUpdate")
        return std::make_shared<TaskUpdateTool>(todos);
    if (name == u"TaskOutput")
        return std::make_shared<TaskOutputTool>(tasks, userGetter(ctx.userId), agentToolTaskFields);
    if (name == u"TaskStop")
        return std::make_shared<TaskStopTool>(tasks);
    if (name == u"AskUserQuestion")
        return std::make_shared<AskUserChoiceTool>();
    if (name == u"EnterPlanMode" || name == u"ExitPlanMode") {
        PlanModeCallbacks cb;
        cb.userId = userGetter(ctx.userId);
        // Taken from the conversation's context, not from the active project provider, so
        // switching projects later does not move this tool to another project.
        const QString projectId = ctx.project.id();
        cb.projectId = [projectId] { return projectId; };
        cb.conversationId = [id] { return id; };
        cb.enterPlanMode = [c, id, scope] {
            scope()->enterPlanMode();
            publishMode(c, id);
        };
        // A scope with no mode set counts as the default mode.
        cb.currentMode = [scope] { return scope()->permissionMode().value_or(PermissionMode::defaultMode); };
        cb.exitPlanMode = [c, id, scope](std::optional<PermissionMode> mode) {
            scope()->exitPlanMode(mode);
            publishMode(c, id);
        };
        cb.bypassOffered = [scope] { return scope()->isBypassPermissionsModeAvailable(); };
        auto registry = ctx.registry;
        // The registry is looked up at call time, so the answer reflects the tools registered by
        // then. A missing getter or a null registry counts as no tool search.
        cb.toolSearchAvailable = [registry] {
            const std::shared_ptr<ToolRegistry> r = registry ? registry() : nullptr;
            return r && r->lookup(QStringLiteral("ToolSearch")) != nullptr;
        };
        if (name == u"EnterPlanMode")
            return std::make_shared<EnterPlanModeTool>(cb);
        return std::make_shared<ExitPlanModeTool>(cb);
    }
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
                // Stays empty while the user settings have no value, so the tool sees no projects
                // instead of failing.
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
    if (name == u"snip_tool")
        return std::make_shared<SnipTool>();
    if (name == u"Agent") {
        // All three are needed: the runner comes from the sources, and the run context getter is
        // called without a further check by the callbacks below.
        if (!sources || !sources->subagents || !ctx.agentRunContext)
            return nullptr;
        AgentToolDeps deps;
        deps.definitions = [c] { return c->read(subagentRegistryProvider); };
        deps.tasks = tasks;
        deps.tools = ctx.registry;
        deps.userId = userGetter(ctx.userId);
        auto runContext = ctx.agentRunContext;
        deps.permissionContext = [runContext] { return runContext().permissionContext(); };
        std::shared_ptr<SubagentRunner> runner = sources->subagents;
        // The shared pointer keeps the runner alive as long as the tool, and each run asks for a
        // fresh run context, so a change between two runs is picked up.
        deps.run = [runner, runContext](SubagentRunRequest request) { return runner->run(runContext(), std::move(request)); };
        return std::make_shared<AgentTool>(deps);
    }
    return nullptr;
}

} // namespace tallisk
