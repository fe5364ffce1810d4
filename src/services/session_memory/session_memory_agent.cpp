/*
 * Turns a forked-agent runner into a notes runner: a request's fields are carried into a
 * ForkedAgentRun, which is then started and awaited, with editablePath set to the request's notes
 * file.
 */
#include "services/session_memory/session_memory_agent.h"

namespace tallisk {

SessionMemoryRunner sessionMemoryRunnerFor(ForkedAgentRunner agentRunner, std::function<QString()> systemPrompt)
{
    return [agentRunner = std::move(agentRunner), systemPrompt = std::move(systemPrompt)](SessionMemoryRunRequest r) -> Task<void> {
        ForkedAgentRun run;
        run.agentId = QStringLiteral("session-memory");
        run.toolNames = {QStringLiteral("Read"), QStringLiteral("Edit")};
        run.prompt = r.userPrompt;
        // Asked again for each run, so later prompt changes count; an empty callable gives an
        // empty prompt instead of throwing std::bad_function_call.
        run.systemPrompt = systemPrompt ? systemPrompt() : QString();
        run.forkContextMessages = r.messages;
        run.readFileState = r.clonedReadFileState;
        run.editablePath = r.memoryPath;
        run.sessionId = r.sessionId;
        run.usageKind = QStringLiteral("memory_extract");
        Task<QString> running = agentRunner(std::move(run));
        co_await std::move(running);
    };
}

} // namespace tallisk
