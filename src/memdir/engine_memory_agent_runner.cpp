/*
 * Runs one memory agent turn on an AiService built for that run alone, and tells the run's
 * callback what the agent says and which files it changed. The factory at the end keeps a copy of
 * the options, and each call of the runner it returns starts runOnEngine, which turns options and
 * run into engine settings, appends the prompt to the history and awaits the engine. From an
 * assistant message until its tool results arrive, a map keyed by tool call id holds the changes
 * asked for.
 */
#include "memdir/engine_memory_agent_runner.h"

#include "query_engine/ai_service.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace tallisk {

namespace {

// Options and run are taken by value, so the coroutine frame owns them and the caller's objects
// may go away while the task is suspended.
Task<void> runOnEngine(EngineMemoryAgentOptions o, MemoryAgentRun run)
{
    AiServiceOptions a;
    a.endpointProvider = o.endpointProvider;
    a.toolRegistry = o.toolRegistry ? o.toolRegistry() : std::make_shared<ToolRegistry>();
    a.usageKind = o.usageKind;
    a.costAccumulator = o.costAccumulator;
    a.permissionContextProvider = o.permissionContextProvider;
    a.hookDispatcher = o.hookDispatcher;
    a.hookRegistryRef = o.hookRegistry;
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
    // A change counts once its tool result says it succeeded: a refused or failed Write names a
    // file that does not exist, a refused Delete one that still does; neither is reported.
    struct Requested {
        QString path;
        bool removes = false;
    };
    auto requested = std::make_shared<QHash<QString, Requested>>(); // tool call id -> the change
    AgentEventCallback onEvent = [progress, requested](const AgentEvent& e) {
        if (!progress)
            return;
        if (e.kind() == AgentEventKind::assistantMessage) {
            const std::shared_ptr<const AssistantMessage>& m = e.as<AgentAssistantMessageEvent>()->message;
            for (const ContentBlock& b : m->contentBlocks)
                if (const auto* call = std::get_if<ToolUseBlock>(&b)) {
                    // Each call is wrapped in a message of its own, so the path found belongs to
                    // this call id and not to another Write in the same reply.
                    AssistantMessage one({*call});
                    if (const QStringList paths = memoryWritePathsOf(one); !paths.isEmpty())
                        requested->insert(call->toolCallId, {paths.first(), false});
                    else if (const QString removed = memoryDeletePathOf(*call); !removed.isEmpty())
                        requested->insert(call->toolCallId, {removed, true});
                }
            const std::optional<QList<ToolCall>> calls = m->toolCalls();
            progress(m->content().value_or(QString()).trimmed(), calls ? int(calls->size()) : 0, {});
        } else if (e.kind() == AgentEventKind::toolResultMessage) {
            const std::shared_ptr<const UserMessage>& m = e.as<AgentToolResultMessageEvent>()->message;
            if (!m || !m->toolCallId)
                return;
            // An id that was never recorded gives a default Requested, whose empty path means
            // there is nothing to report.
            const Requested change = requested->take(*m->toolCallId);
            // A Write counts when its file exists (true != false), a Delete when its file is gone
            // (false != true).
            if (!change.path.isEmpty() && !m->isError && QFileInfo::exists(change.path) != change.removes)
                progress(QString(), 0, {change.path});
        }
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
