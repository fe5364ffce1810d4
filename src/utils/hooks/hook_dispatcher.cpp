/*
 * Runs the hooks of one event and folds their answers into one verdict. A dispatch first awaits
 * the internal hooks one by one and stops at a block; then it merges the configured hooks, filters
 * them by matcher, type and condition, starts a task for each survivor and awaits the tasks in
 * start order. Each task wraps its executor so that, on events where a failed hook blocks, a
 * failure becomes a result instead of an exception. The callbacks sit in a shared constant block,
 * which a running dispatch keeps alive by its own reference.
 */
#include "utils/hooks/hook_dispatcher.h"

#include "tool_registry.h"
#include "utils/exception_text.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_matcher.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/permission_rule.h"
#include "utils/stack_trace.h"

#include <QtCore/QHash>
#include <QtCore/QUrl>

#include <exception>
#include <vector>

namespace tallisk {

namespace {
std::optional<QString> textField(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Works out the text that a rule's parentheses are compared with. The tool's own path comes first;
// a WebFetch call without one falls back to its host, so a fetch of /x on example.com gives
// "domain:example.com". Nothing is returned when no form applies, and the rule then fails.
std::optional<QString> ruleContentFor(const AiTool& tool, const Json& toolInput)
{
    try {
        if (const auto path = tool.getPath(toolInput); path && !path->isEmpty())
            return path;
    } catch (...) {
        // A path that cannot be worked out is no path; the other forms still apply.
    }
    const QString name = tool.name();
    if (name == QLatin1String("WebFetch")) {
        if (const auto url = textField(toolInput, "url")) {
            const QUrl parsed(*url, QUrl::StrictMode);
            if (parsed.isValid() && !parsed.host().isEmpty())
                return QStringLiteral("domain:") + parsed.host();
        }
    }
    if (name == QLatin1String("Bash")) {
        if (const auto command = textField(toolInput, "command"); command && !command->isEmpty())
            return command;
    }
    return std::nullopt;
}

struct StartedRun {
    HookConfigPtr config;
    Task<HookExecutionResult> task;
};

// Takes its arguments by value, since the coroutine outlives the loop pass in dispatch that
// creates it; references to that pass's locals would dangle.
Task<HookExecutionResult> runAndReport(std::shared_ptr<const HookExecutor> executor, HookConfigPtr config, HookInputPtr input, int index,
                                       HookPromptRequester requestPrompt, std::optional<AbortSignal> signal, HookProgressListener listener)
{
    HookExecutionResult result;
    const HookEvent event = input->event();
    try {
        result = co_await executor->run(config, input, index, std::move(requestPrompt), signal);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Cancellation passes on untouched, so an aborted turn is not mistaken for a hook's
        // refusal. Other failures pass on too where failedHookBlocks is false, and dispatch
        // rethrows the first of them once the remaining runs have ended.
        if (!failedHookBlocks(event) || isCancellation(error))
            throw;
        result = hookGaveNoVerdict(hookConfigName(*config), event, I("Hook failed: {error}", {{"error", exceptionText(error)}}), hookDisplayText(*config));
    }
    // A run that stopped short of its verdict while the turn goes on gave no answer at all.
    if (failedHookBlocks(event) && result.outcome == HookOutcome::cancelled && !(signal && signal->isAborted()))
        result = hookGaveNoVerdict(result.hookName, event, QStringLiteral("Hook ended without a verdict: ") + hookDisplayText(*config),
                                   hookDisplayText(*config));
    // Told last, so the listener sees the outcome after either replacement above; a run that
    // throws gets a start notice but no finish notice.
    if (listener)
        listener(input->event(), hookConfigName(*config), hookDisplayText(*config), result.outcome);
    co_return result;
}
} // namespace

// Checks a deny verdict first, then blocking errors, then a request to stop. A deny with no reason
// borrows the first blocking error, and with neither gets a fixed text, so each refusal comes with
// words to show.
std::optional<QString> preToolUseRefusal(const AggregatedHookResult& r)
{
    if (r.permissionBehavior == HookPermissionBehavior::deny) {
        if (r.permissionDecisionReason && !r.permissionDecisionReason->isEmpty())
            return *r.permissionDecisionReason;
        return r.blockingErrors.isEmpty() ? QStringLiteral("PreToolUse hook denied tool") : r.blockingErrors.first();
    }
    // A block holds even when another hook of the round allowed or asked.
    if (!r.blockingErrors.isEmpty())
        return r.blockingErrors.first();
    if (r.preventContinuation)
        return QStringLiteral("Execution stopped by PreToolUse hook") + (r.stopReason ? QStringLiteral(": ") + *r.stopReason : QString());
    return std::nullopt;
}

AggregatedHookResult aggregateHookResults(const QList<HookExecutionResult>& results)
{
    AggregatedHookResult out;
    for (const HookExecutionResult& r : results) {
        // Strictly greater, so at equal rank the earlier hook keeps its reason: allow "X" then
        // allow "Y" leaves "X". A stronger verdict without a reason leaves the earlier reason in
        // place.
        if (int(r.permissionBehavior) > int(out.permissionBehavior)) {
            out.permissionBehavior = r.permissionBehavior;
            if (r.permissionDecisionReason)
                out.permissionDecisionReason = r.permissionDecisionReason;
        }
        if (r.additionalContext && !r.additionalContext->isEmpty())
            out.additionalContexts << *r.additionalContext;
        if (r.systemMessage && !r.systemMessage->isEmpty())
            out.systemMessages << *r.systemMessage;
        if (r.stdoutText && !r.stdoutText->isEmpty())
            out.outputs << *r.stdoutText;
        if (r.outcome == HookOutcome::blocking) {
            out.blockingErrors << (r.errorText && !r.errorText->isEmpty() ? *r.errorText
                                                                          : QStringLiteral("[") + r.hookName + QStringLiteral("] hook blocked"));
            // Appended even when the hook has no command, to keep this list index for index with
            // blockingErrors.
            out.blockingCommands << r.blockingCommand;
            if (!out.blockingHookName)
                out.blockingHookName = r.hookName;
        }
        if (r.outcome == HookOutcome::nonBlockingError && r.errorText && !r.errorText->isEmpty())
            out.nonBlockingErrors << *r.errorText;
        // The last edit in list order wins, whichever hook finished last. A denying hook's edit is
        // dropped, because the call it would change is refused.
        if (r.updatedInput && r.permissionBehavior != HookPermissionBehavior::deny)
            out.updatedInput = r.updatedInput;
        if (r.updatedMCPToolOutput)
            out.updatedMCPToolOutput = r.updatedMCPToolOutput;
        if (r.stopReason)
            out.stopReason = r.stopReason;
        if (r.retry)
            out.retry = r.retry;
        if (r.initialUserMessage)
            out.initialUserMessage = r.initialUserMessage;
        if (r.elicitationResponse)
            out.elicitationResponse = r.elicitationResponse;
        out.preventContinuation = out.preventContinuation || r.preventContinuation;
        if (r.watchPaths)
            out.watchPaths += *r.watchPaths;
    }
    out.results = results;
    return out;
}

// The static casts rely on type() naming the concrete class, so a new hook type needs its own case
// here and in hookDisplayText; without one it is named "callback".
QString hookConfigName(const HookConfig& config)
{
    switch (config.type()) {
    case HookType::command:
        return QStringLiteral("command:") + truncateHookText(static_cast<const CommandHookConfig&>(config).command);
    case HookType::prompt:
        return QStringLiteral("prompt:") + truncateHookText(static_cast<const PromptHookConfig&>(config).prompt);
    case HookType::agent:
        return QStringLiteral("agent:") + truncateHookText(static_cast<const AgentHookConfig&>(config).prompt);
    case HookType::http:
        return QStringLiteral("http:") + static_cast<const HttpHookConfig&>(config).url;
    }
    return QStringLiteral("callback");
}

QString hookDisplayText(const HookConfig& config)
{
    if (config.statusMessage && !config.statusMessage->isEmpty())
        return *config.statusMessage;
    switch (config.type()) {
    case HookType::command:
        return static_cast<const CommandHookConfig&>(config).command;
    case HookType::prompt:
        return static_cast<const PromptHookConfig&>(config).prompt;
    case HookType::agent:
        return static_cast<const AgentHookConfig&>(config).prompt;
    case HookType::http:
        return static_cast<const HttpHookConfig&>(config).url;
    }
    return QStringLiteral("callback");
}

Task<HookExecutionResult> defaultInternalHookCallback(InternalHookEntry entry, HookInputPtr input)
{
    try {
        co_return co_await entry.callback(input);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A cancelled callback has not failed; turning the cancellation into an error result would
        // let dispatch carry on with the next hook.
        if (isCancellation(error))
            throw;
        HookExecutionResult r = HookExecutionResult::error(
            entry.name, QStringLiteral("internal hook \"") + entry.name + QStringLiteral("\" threw: ") + exceptionText(error) + QLatin1Char('\n') +
                            stackTraceLines(16).join(QLatin1Char('\n')));
        r.internal = true;
        co_return r;
    }
}

// Answers false whenever the rule cannot be judged: no registry, no tool call in the input, or a
// tool the registry does not know. Dispatch then skips the hook.
bool hookConditionHolds(const QString& condition, const HookInput& input, const ToolRegistry* registry)
{
    const HookToolCallFields* call = hookToolCallOf(input);
    if (!registry || !call)
        return false;
    const std::shared_ptr<AiTool> tool = registry->lookup(call->toolName);
    if (!tool)
        return false;
    const PermissionRule rule = permissionRuleValueFromString(condition.toStdString());
    const std::string toolName = call->toolName.toStdString();
    if (rule.toolName != toolName)
        return false;
    if (!rule.ruleContent)
        return true;
    if (call->toolName == QLatin1String("Bash")) {
        const std::optional<QString> command = textField(call->toolInput, "command");
        if (!command || command->isEmpty())
            return false;
        // One shell line can yield several candidates, and one match is enough: "Bash(git push:*)"
        // holds for "echo hi && git push".
        for (const std::string& candidate : bashRuleCandidates(command->toStdString())) {
            if (rule.matches(toolName, candidate))
                return true;
        }
        return false;
    }
    const std::optional<QString> content = ruleContentFor(*tool, call->toolInput);
    return content && shellRuleMatches(*rule.ruleContent, content->toStdString());
}

HookDispatcher::HookDispatcher(Callbacks callbacks) : callbacks_(std::make_shared<const Callbacks>(std::move(callbacks))) {}

Task<AggregatedHookResult> HookDispatcher::dispatch(HookInputPtr input, QList<InternalHookEntry> internalHooks, QString matchQuery,
                                                    HookConfigList pluginHooks, HookConfigList userHooks, HookDispatchOptions options) const
{
    // Taken before the first wait: the dispatcher may be replaced while this runs.
    const std::shared_ptr<const Callbacks> cb = callbacks_;
    HookConfigList sessionList = cb->sessionHooksFor ? cb->sessionHooksFor(input->event(), input->sessionId) : HookConfigList();
    sessionList += options.extraSessionHooks;
    if (internalHooks.isEmpty() && userHooks.isEmpty() && pluginHooks.isEmpty() && sessionList.isEmpty())
        co_return AggregatedHookResult();

    QList<HookExecutionResult> results;
    // Strictly one at a time: a block ends the round here, with no later internal hook and no
    // configured hook started.
    for (const InternalHookEntry& entry : internalHooks) {
        HookExecutionResult r;
        if (cb->internalRunner)
            r = co_await cb->internalRunner(entry, input);
        else
            r = co_await defaultInternalHookCallback(entry, input);
        const bool blocked = r.outcome == HookOutcome::blocking;
        results.append(std::move(r));
        if (blocked)
            co_return aggregateHookResults(results);
    }

    // With the last duplicate winning, the list order sets precedence: a session hook replaces the
    // same user hook, but stands at that hook's place in the run order.
    const HookConfigList candidates = dedupHooks(userHooks + pluginHooks + sessionList, HookDedupWinner::last);
    const HookEvent event = input->event();
    std::shared_ptr<const ToolRegistry> registry;
    bool registryLooked = false;
    std::vector<StartedRun> started;
    for (const HookConfigPtr& config : candidates) {
        if (!matchQuery.isEmpty() && !matchesHookPattern(matchQuery, config->matcher))
            continue;
        if (config->type() == HookType::http && (event == HookEvent::sessionStart || event == HookEvent::setup))
            continue;
        if (options.outsideLoop && (config->type() == HookType::prompt || config->type() == HookType::agent))
            continue;
        if (config->condition) {
            // Looked up at most once per dispatch, and only if a hook has a condition. The
            // separate flag is needed because a null registry is a possible answer.
            if (!registryLooked) {
                registry = cb->toolRegistryFor ? cb->toolRegistryFor(input->sessionId) : nullptr;
                registryLooked = true;
            }
            if (!hookConditionHolds(*config->condition, *input, registry.get()))
                continue;
        }
        std::shared_ptr<const HookExecutor> executor = cb->executorFor ? cb->executorFor(*config) : nullptr;
        // These results go in ahead of those from started hooks, whatever the candidate's place in
        // the list.
        if (!executor) {
            // A hook nothing here can run is no answer either; a gate does not pass without it.
            if (failedHookBlocks(event))
                results.append(hookGaveNoVerdict(hookConfigName(*config), event,
                                                 I("No runner for hook {name}", {{"name", hookConfigName(*config)}}), hookDisplayText(*config)));
            continue;
        }
        // Counts started hooks only, so a skipped candidate leaves no gap: with the first of three
        // filtered out, the others get 0 and 1.
        const int index = int(started.size());
        // Called before the task exists, so a start notice cannot come after the finish notice of
        // the same hook.
        if (options.progressListener)
            options.progressListener(event, hookConfigName(*config), hookDisplayText(*config), std::nullopt);
        started.push_back({config, runAndReport(std::move(executor), config, input, index, options.requestPrompt, options.signal,
                                                options.progressListener)});
    }

    // They run together; results keep the start order whatever order they finish in.
    std::exception_ptr firstError;
    // Each task is awaited even after another has thrown, so no run is left going when dispatch
    // ends. The error kept is the first in start order, not in time, and rethrowing it drops the
    // results gathered so far.
    for (StartedRun& run : started) {
        try {
            HookExecutionResult r = co_await std::move(run.task);
            // A once hook that blocked, failed or threw is not reported; the callback hears of
            // successful runs alone.
            if (run.config->once && r.outcome == HookOutcome::success && cb->onOnceHookSucceeded)
                cb->onOnceHookSucceeded(run.config, input->sessionId);
            results.append(std::move(r));
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
    co_return aggregateHookResults(results);
}

} // namespace tallisk
