/*
 * Puts a hook's condition to a verification subagent and turns what it answers into a hook result.
 * The run gets a registry of its own, holding the conversation's tools plus a fresh
 * StructuredOutput tool, and the last answer that tool accepted decides between success and
 * blocking. The timer and the caller's abort both act on one inner signal, so the code after the
 * run has to work out which of them ended it. A missing service, a timeout or a failure goes
 * through hookGaveNoVerdict, whose outcome depends on the event.
 */
#include "utils/hooks/executors/agent_executor.h"

#include "tool_registry.h"
#include "utils/argument_substitution.h"
#include "utils/async/timeout.h"
#include "utils/hooks/executors/structured_output_tool.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"

#include <QtCore/QDateTime>

namespace tallisk {

namespace {

// Tool names withheld from the verifier's request; they are matched exactly, case included.
const QStringList kNotForVerifiers{"Agent", "TaskOutput", "TaskStop", "AskUserQuestion", "EnterPlanMode", "ExitPlanMode"};

} // namespace

QString AgentHookExecutor::systemPrompt(const std::optional<QString>& transcriptPath)
{
    // The keys named in this text, ok and reason, are the ones run() reads from the answer, so
    // change both together.
    QString s = QStringLiteral("You are verifying a stop condition in the app. Your task is to verify that the agent completed the given plan. ");
    if (transcriptPath)
        s += QStringLiteral("The conversation transcript is available at: ") + *transcriptPath +
             QStringLiteral("\nYou can read this file to analyze the conversation history if needed.\n\n");
    else
        s += u'\n';
    s += QStringLiteral("Use the available tools to inspect the codebase and verify the condition.\n"
                        "Use as few steps as possible - be efficient and direct.\n\n"
                        "When done, return your result using the StructuredOutput tool with:\n"
                        "- ok: true if the condition is met\n"
                        "- ok: false with reason if the condition is not met");
    return s;
}

// The two unnamed parameters, the hook index and the prompt requester, play no part here.
Task<HookExecutionResult> AgentHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int>, HookPromptRequester,
                                                 std::optional<AbortSignal> signal) const
{
    const auto* agent = dynamic_cast<const AgentHookConfig*>(config.get());
    if (!agent)
        co_return hookGaveNoVerdict(QStringLiteral("agent:?"), input->event(),
                                    QStringLiteral("AgentHookExecutor received non-agent config: ") + config->typeName(), config->typeName());
    const QString name = QStringLiteral("agent:") + truncateHookText(agent->prompt);
    const QString sessionId = input->sessionId;
    std::shared_ptr<ToolRegistry> conversation =
        sessionId.isEmpty() || !services_.conversationTools ? nullptr : services_.conversationTools(sessionId);
    // Both services must be set and the session must have a registry before anything starts, so no
    // timer or listener needs undoing on this return.
    if (!conversation || !services_.runSubagent)
        co_return hookGaveNoVerdict(name, input->event(), QStringLiteral("Agent hook failed: LLM client or tool registry not initialized"),
                                    agent->prompt);

    // Success is the starting value: a met condition passes every branch below and leaves it
    // untouched.
    HookExecutionResult result = HookExecutionResult::of(name, HookOutcome::success);
    AbortSignal subagent;
    std::shared_ptr<void> timer;
    // Shared with the timer callback, since an aborted subagent signal alone does not tell a
    // timeout from the caller's abort.
    const auto late = std::make_shared<bool>(false);
    std::optional<AbortListenerId> listener;
    try {
        auto verdict = std::make_shared<HookStructuredOutputTool>();
        // A separate registry keeps this run's verdict tool out of the conversation's own one.
        auto tools = std::make_shared<ToolRegistry>();
        for (const std::shared_ptr<AiTool>& tool : conversation->tools())
            tools->registerTool(tool);
        tools->registerTool(verdict);
        const std::optional<QString> transcript = services_.transcriptPath ? services_.transcriptPath(sessionId) : std::nullopt;

        AgentHookRun run;
        run.sessionId = sessionId;
        SubagentRunRequest& request = run.request;
        request.agentId = QStringLiteral("hook-agent-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        for (const QString& n : tools->toolNames())
            if (!kNotForVerifiers.contains(n))
                request.toolNames << n;
        // The whole hook input, as JSON text, fills the prompt's placeholder: "Verify the plan:
        // $ARGUMENTS" becomes "Verify the plan: {...}".
        request.prompt = substituteArguments(agent->prompt, QString::fromStdString(inputToJson(*input).dump()));
        request.systemPrompt = systemPrompt(transcript);
        request.model = agent->model;
        run.tools = tools;
        // Works on a copy of the allowed set, so the conversation's own context keeps its rules;
        // the one addition is reading this transcript.
        run.permissionContext = [transcript](const QvPermissionContext& base) {
            QSet<QString> allowed = base.alwaysAllowTools;
            if (transcript)
                allowed.insert(QStringLiteral("Read(") + *transcript + u')');
            QvPermissionContext::Changes changes;
            changes.mode = PermissionMode::dontAsk;
            changes.alwaysAllowTools = allowed;
            return base.copyWith(changes);
        };
        // Weak, so the request does not keep the verdict tool alive; once the tool is gone, the
        // prompt below is returned as if no answer had come.
        std::weak_ptr<HookStructuredOutputTool> weakVerdict = verdict;
        request.continuationPrompt = [weakVerdict]() -> std::optional<QString> {
            auto v = weakVerdict.lock();
            if (v && v->answer())
                return std::nullopt;
            return QStringLiteral("You MUST call the StructuredOutput tool to complete this request. Call this tool now.");
        };
        request.signal = subagent;
        // Dividing the count by 1000 gives milliseconds: a timeout of 200 ms is held as 200000 and
        // comes out as 200.
        const int timeoutMs = agent->timeout ? int(agent->timeout->count() / 1000) : kDefaultTimeoutMs;
        timer = detail::startTimer(timeoutMs, [subagent, late]() mutable {
            *late = true;
            subagent.abort();
        });
        if (signal)
            listener = signal->addAbortListener([subagent]() mutable { subagent.abort(); });

        co_await services_.runSubagent(std::move(run));
        timer.reset();
        // The order of these tests matters. A timeout is reported only when no answer came and the
        // caller did not abort; an aborted run is otherwise cancelled, even if it had already
        // answered.
        if (*late && !verdict->answer() && !(signal && signal->isAborted())) {
            result = hookGaveNoVerdict(name, input->event(), QStringLiteral("Agent hook execution failed: timed out"), agent->prompt);
        } else if (subagent.isAborted() || !verdict->answer()) {
            // Neither a success nor a block; at a tool's gate the dispatcher refuses the tool.
            result.outcome = HookOutcome::cancelled;
        } else if (!(*verdict->answer())["ok"].get<bool>()) {
            const Json& answer = *verdict->answer();
            result.outcome = HookOutcome::blocking;
            result.permissionBehavior = HookPermissionBehavior::passthrough;
            // The reason is optional; without it the text ends after the colon.
            result.errorText = QStringLiteral("Agent hook condition was not met: ") +
                               (answer.contains("reason") ? QString::fromStdString(answer["reason"].get<std::string>()) : QString());
            result.blockingCommand = agent->prompt;
        }
    } catch (const std::exception& e) {
        timer.reset();
        // Stopping the subagent can surface as an exception, so the caller's abort is checked
        // first and reported as cancelled rather than as a failure.
        if (signal && signal->isAborted())
            result = HookExecutionResult::of(name, HookOutcome::cancelled);
        else
            result = hookGaveNoVerdict(name, input->event(), QStringLiteral("Agent hook execution failed: ") + QString::fromUtf8(e.what()), agent->prompt);
    }
    // Reached after a normal end and after a caught exception alike, so a later abort by the
    // caller no longer calls into this finished run.
    if (signal && listener)
        signal->removeAbortListener(*listener);
    co_return result;
}

} // namespace tallisk
