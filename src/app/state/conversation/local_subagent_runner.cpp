/*
 * Builds a LocalAgentRunner from a conversation's context and the state container, then drives one
 * subagent run on it. The helper gives the runner its chat client, packer, tools, ids, hooks and
 * tasks. The coroutine adds the options of the single request, awaits the run and returns the
 * result's content. Without a chat client it throws before any option is set.
 */
#include "app/state/conversation/local_subagent_runner.h"

#include "app/state/mcp/browser_agent_providers.h"
#include "app/state/hook_providers.h"
#include "app/state/todo_providers.h"
#include "services/dodedov_chat/message_packer.h"
#include "services/subagent/local_agent_runner.h"
#include "tasks/task_registry.h"
#include "utils/async/abort_signal.h"
#include "utils/error.h"
#include "utils/hooks/hook_registry.h"
#include "utils/state/state_container.h"

namespace tallisk {

std::shared_ptr<LocalAgentRunner> newLocalAgentRunner(StateContainer& container, const SubagentRunContext& context)
{
    // An unset callback ends in the same error as one that yields no endpoint, or an endpoint with
    // neither client.
    const std::optional<ChatEndpoint> endpoint = context.endpoint ? context.endpoint() : std::nullopt;
    if (!endpoint || (!endpoint->openAi && !endpoint->rarudarud))
        throw Error(ErrorKind::generic, QStringLiteral("No active chat client for Agent subagent."), QStringLiteral("state"));

    auto runner = std::make_shared<LocalAgentRunner>();
    // Only one client is set; openAi wins when the endpoint carries both.
    if (endpoint->openAi)
        runner->openAiClient = endpoint->openAi;
    else
        runner->rarudarudClient = endpoint->rarudarud;
    runner->packer = std::make_shared<DefaultMessagePacker>(endpoint->packer);
    runner->toolRegistry = context.toolRegistry;
    runner->userId = context.userId;
    runner->projectId = context.projectId;
    runner->sessionId = context.conversationId;
    runner->permissionContextProvider = context.permissionContext;
    runner->browserStateText = browserStateTextFor(container, context.conversationId);
    runner->hookDispatcher = container.read(hookDispatcherProvider);
    // The lambdas capture the raw pointer, so the registry must outlive the runner's use of them.
    // With a null registry both callbacks stay unset.
    if (HookRegistry* hooks = container.read(hookRegistryProvider)) {
        runner->hookBundleFor = [hooks](HookEvent e, const QString& s) { return hooks->bundleFor(e, s); };
        runner->sessionHooksFor = [hooks](HookEvent e, const QString& s) { return hooks->sessionHooksFor(e, s); };
    }
    if (!context.conversationId.isEmpty())
        runner->taskRegistry = container.read(tasksProvider(context.conversationId)).get();
    return runner;
}

// Taking the request by value keeps it in the coroutine frame, so its fields are still valid after
// the co_await.
Task<QString> LocalSubagentRunner::run(SubagentRunContext context, SubagentRunRequest request)
{
    // Held here until the run ends: dropping the runner cancels its run.
    std::shared_ptr<LocalAgentRunner> runner = newLocalAgentRunner(*c_, context);
    // An empty callback is not wrapped, because the wrapper would look set and then throw when
    // called. The runner's message list is dropped, as the request's callback takes no arguments.
    if (std::function<std::optional<QString>()> next = request.continuationPrompt)
        runner->continuationPrompt = [next](const QList<MessagePtr>&) { return next(); };

    LocalAgentRunOptions o;
    o.maxTurns = request.maxTurns;
    o.model = request.model;
    o.extraAlwaysAllowTools = QSet<QString>(request.extraAlwaysAllowTools.begin(), request.extraAlwaysAllowTools.end());
    if (request.signal)
        o.signal = std::make_shared<AbortSignal>(*request.signal); // copies share one state
    if (!request.forkContextMessages.isEmpty()) {
        // A fork continues the conversation: it needs the history and the prompt as its own turn.
        o.forkContextMessages = request.forkContextMessages;
        o.forkedPromptMessages = QList<MessagePtr>{std::make_shared<UserMessage>(request.prompt)};
    }
    const AgentToolResult result = co_await runner->run(request.agentId, request.toolNames, request.prompt, request.systemPrompt, std::move(o));
    // The content is returned whether or not the run answered; only the callback depends on it,
    // and it fires before the caller gets the text.
    if (result.answered && request.onAnswered)
        request.onAnswered();
    co_return result.content;
}

} // namespace tallisk
