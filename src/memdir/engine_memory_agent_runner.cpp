#include "memdir/engine_memory_agent_runner.h"

#include "query_engine/ai_service.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"

namespace tallisk {

namespace {

Task<void> runOnEngine(EngineMemoryAgentOptions o, MemoryAgentRun run)
{
    AiServiceOptions a;
    a.endpointProvider = o.endpointProvider;
    a.toolRegistry = o.toolRegistry ? o.toolRegistry() : std::make_shared<ToolRegistry>();
    a.usageKind = o.usageKind;
    a.costAccumulator = o.costAccumulator;
    a.sessionIdProvider = [id = o.sessionId] { return id; };
    a.userIdProvider = [id = o.userId] { return id; };
    a.projectIdProvider = [id = o.projectId] { return id; };
    a.scope = std::make_shared<SessionScope>(o.sessionId);
    a.maxIterations = run.maxTurns;
    a.systemPromptBuilder = [prompt = run.systemPrompt](QStringList) -> Task<QString> { co_return prompt; };
    AiService engine(std::move(a));

    QList<MessagePtr> history = run.history;
    history << std::make_shared<UserMessage>(run.userPrompt);
    auto progress = run.onProgress;
    AgentEventCallback onEvent = [progress](const AgentEvent& e) {
        if (!progress || e.kind() != AgentEventKind::assistantMessage)
            return;
        const std::shared_ptr<const AssistantMessage>& m = e.as<AgentAssistantMessageEvent>()->message;
        const std::optional<QList<ToolCall>> calls = m->toolCalls();
        progress(m->content().value_or(QString()).trimmed(), calls ? int(calls->size()) : 0, memoryWritePathsOf(*m));
    };
    const TurnCancelToken token = run.cancelToken.value_or(TurnCancelToken());
    co_await engine.sendMessage(token, history, false, std::move(onEvent));
}

} // namespace

MemoryAgentRunner engineMemoryAgentRunner(EngineMemoryAgentOptions options)
{
    return [options](MemoryAgentRun run) { return runOnEngine(options, std::move(run)); };
}

} // namespace tallisk
