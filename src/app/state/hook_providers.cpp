/*
 * Wires the hook system into the app's state: one provider fills the process-wide registry with
 * the user's plugin hooks, the other builds the dispatcher that picks an executor for each hook.
 * Prompt and agent hooks need models, clients and tools, which they get through callbacks that
 * read the container when called, not when built. Prompt hooks ask a model for a JSON verdict, and
 * agent hooks run a subagent. The container must therefore outlive any use of the dispatcher.
 */
#include "app/state/hook_providers.h"

#include "app/state/auth/auth_providers.h"
#include "plugin_system/plugin_hooks.h"
#include "plugin_system/plugin_list_provider.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/executors/http_executor.h"
#include "utils/hooks/executors/agent_executor.h"
#include "utils/hooks/executors/prompt_executor.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/permission_context_providers.h"
#include "app/state/small_fast_providers.h"
#include "services/dodedov_chat/message_packer.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/model_providers.h"
#include "services/api/llm_json_client.h"
#include "utils/async/abort_signal.h"
#include "utils/state/async_value.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// Waits until the model list has loaded. An unknown id and a listed but unusable model give the
// same empty result.
Task<std::optional<AiModel>> availableUsableModel(StateContainer* c, QString id)
{
    const QList<AiModel> models = co_await firstAsyncData(*c, availableModelsProvider);
    for (const AiModel& m : models)
        if (m.id == id && m.isUsable())
            co_return m;
    co_return std::nullopt;
}

Task<Json> askVerdict(StateContainer* c, AiModel model, QString system, QString user, int timeoutMs, std::optional<AbortSignal> signal)
{
    LlmJsonClient::Options options;
    options.backend = c->read(supabaseClientProvider);
    LlmJsonClient client(std::move(model), QStringLiteral("prompt_hook"), options);
    LlmJsonClient::Call call;
    call.timeoutMs = timeoutMs;
    if (signal)
        call.signal = std::make_shared<AbortSignal>(*signal);
    // Awaited here, not returned as a task, because client lives in this coroutine's frame and
    // must last until the answer arrives.
    co_return co_await client.completeJson(std::move(system), std::move(user), std::move(call));
}

PromptHookExecutor::Services promptHookServices(StateContainer* c)
{
    PromptHookExecutor::Services s;
    s.resolveModel = [c](QString id) { return availableUsableModel(c, std::move(id)); };
    s.smallFastModel = [c] { return firstAsyncData(*c, smallFastModelProvider); };
    s.askJson = [c](AiModel model, QString system, QString user, int timeoutMs, std::optional<AbortSignal> signal) {
        return askVerdict(c, std::move(model), std::move(system), std::move(user), timeoutMs, std::move(signal));
    };
    return s;
}

// Does not wait: clients still loading count as absent, as does a value that holds neither client.
// The result is a copy, so it stays valid when the provider changes.
std::optional<ChatClients> smallFastClientsNow(StateContainer* c)
{
    const AsyncValue<ChatClients>& v = c->read(smallFastChatClientsProvider).value();
    if (!v.value || (!v.value->openAi && !v.value->rarudarud))
        return std::nullopt;
    return v.value;
}

// Builds a subagent context from the conversation's project, the small fast clients and the run's
// own tools, then waits for the subagent to end. The clients are copied before the first
// suspension, so the run keeps them if the provider changes meanwhile.
Task<void> runVerifier(StateContainer* c, AgentHookRun run)
{
    std::shared_ptr<ConversationSources> sources = c->read(conversationSourcesProvider);
    const std::optional<ChatClients> clients = smallFastClientsNow(c);
    // Throws, since a normal return would look like a verifier that had run.
    if (!sources->subagents || !clients)
        throw std::runtime_error("no subagent runner for the verifier");
    const ResolvedProject project = co_await resolveConversationProject(*c, run.sessionId);
    SubagentRunContext context;
    context.conversationId = run.sessionId;
    context.userId = c->read(currentUserIdProvider).value().value_or(QString());
    context.projectId = project.id();
    ChatEndpoint endpoint;
    endpoint.openAi = clients->openAi;
    // At most one client is set, and openAi wins when both exist.
    endpoint.rarudarud = clients->openAi ? nullptr : clients->rarudarud;
    endpoint.packer = c->read(smallFastMessagePackerProvider);
    context.endpoint = [endpoint] { return std::optional<ChatEndpoint>(endpoint); };
    const QString id = run.sessionId;
    auto adjust = run.permissionContext;
    // Built afresh on each call, so permission changes during the run can be picked up; the run's
    // own adjustment is applied on top each time.
    context.permissionContext = [c, id, project, adjust] { return adjust(buildSessionPermissionContext(*c, id, project)); };
    context.toolRegistry = run.tools;
    co_await sources->subagents->run(std::move(context), std::move(run.request));
}

AgentHookExecutor::Services agentHookServices(StateContainer* c)
{
    AgentHookExecutor::Services s;
    s.conversationTools = [c](const QString& sessionId) -> std::shared_ptr<ToolRegistry> {
        const std::optional<QString>& user = c->read(currentUserIdProvider).value();
        // No tools without a signed-in user or a usable client. runVerifier checks the clients
        // again, because they may have changed by then.
        if (!user || user->isEmpty() || !smallFastClientsNow(c))
            return nullptr;
        return currentConversationToolRegistry(*c, sessionId);
    };
    s.transcriptPath = [](const QString& sessionId) { return transcriptPathFor(sessionId); };
    s.runSubagent = [c](AgentHookRun run) { return runVerifier(c, std::move(run)); };
    return s;
}

} // namespace

const Provider<HookRegistry*> hookRegistryProvider(QStringLiteral("hookRegistryProvider"), [](StateContainer& c) {
    HookRegistry* registry = &globalHookRegistry();
    // Rebuilt with the user and whenever the loaded plugins are read again.
    const QString userId = c.track(currentUserIdProvider).value().value_or(QString());
    // The registry is global and outlives the user's session, so signing out must clear the plugin
    // hooks explicitly.
    if (userId.isEmpty())
        registry->updatePluginHooks({});
    else
        registry->updatePluginHooks(loadPluginHooksResolved(c.read(loadedPluginsProvider), userId));
    return registry;
});

const Provider<std::shared_ptr<const HookDispatcher>> hookDispatcherProvider(
    QStringLiteral("hookDispatcherProvider"), [](StateContainer& c) {
        HookRegistry* registry = c.track(hookRegistryProvider);
        // These two need nothing from the container, so a single instance serves all builds; the
        // prompt and agent executors hold this container and are made anew.
        static const auto command = std::make_shared<const CommandHookExecutor>();
        static const auto http = std::make_shared<const HttpHookExecutor>();
        StateContainer* container = &c;
        auto prompt = std::make_shared<const PromptHookExecutor>(promptHookServices(container));
        auto agent = std::make_shared<const AgentHookExecutor>(agentHookServices(container));
        HookDispatcher::Callbacks cb;
        cb.executorFor = [prompt, agent](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
            switch (config.type()) {
            case HookType::command:
                return command;
            case HookType::http:
                return http;
            case HookType::prompt:
                return prompt;
            case HookType::agent:
                return agent;
            default:
                return nullptr;
            }
        };
        cb.internalRunner = &defaultInternalHookCallback;
        cb.toolRegistryFor = [container](const QString& sessionId) -> std::shared_ptr<const ToolRegistry> {
            return currentConversationToolRegistry(*container, sessionId);
        };
        cb.sessionHooksFor = [registry](HookEvent event, const QString& sessionId) { return registry->sessionHooksFor(event, sessionId); };
        // A hook meant to run once leaves its session only after it has succeeded.
        cb.onOnceHookSucceeded = [registry](const HookConfigPtr& config, const QString& sessionId) {
            registry->removeSessionHook(sessionId, config);
        };
        auto dispatcher = std::make_shared<const HookDispatcher>(std::move(cb));
        // Runs on each build, so the newest dispatcher replaces the one set before.
        setCurrentHookDispatcher(dispatcher);
        return dispatcher;
    });

} // namespace tallisk
