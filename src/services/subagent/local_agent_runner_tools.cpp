// One tool call of a subagent: validation, hooks, the permission decision and its requests,
// execution, result hooks and the result message.

#include "query/tool_result_spiller.h"
#include "services/subagent/subagent_run_internal.h"
#include "tool_registry.h"
#include "utils/i18n/i18n.h"
#include "utils/async/abort_signal.h"
#include "utils/exception_text.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_explainer.h"
#include "utils/tool_results/tool_result_text.h"

#include <QtCore/QUuid>

namespace tallisk {

namespace {

// Takes a subagent's tool call from the model's raw arguments to a message in run.history and the
// sidechain. handleToolCall drives it: it settles a result early for a refused call, or asks the
// permission engine and dispatches the tool once allowed. When the engine wants approval,
// awaitPermissionRequest lets a handler and the PermissionRequest hooks compete for one shared
// request, and whoever claims it may resolve it. Cancellation travels as a SubagentRunAborted
// exception, while refusals are ordinary results the model can read.
std::shared_ptr<UserMessage> metaMessage(const QString& text)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = true;
    return m;
}

QString reminder(const QString& text)
{
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}

// Blank text counts as well formed, so a call without arguments takes the normal path. Valid JSON
// that is not an object, such as [1], does not, because the later steps read and set keys by name.
bool wellFormedArguments(const QString& text)
{
    if (text.trimmed().isEmpty())
        return true;
    try {
        return parseJson(text.trimmed().toUtf8()).is_object();
    } catch (...) {
        return false;
    }
}

QString encode(const Json& value)
{
    return QString::fromStdString(value.dump());
}

// Adds the key or overwrites it, whichever value was there. handleToolCall writes false over a
// value sent by the model and writes true only once permission has been given.
QString withConfirmed(const QString& arguments, bool confirmed)
{
    Json parsed = parseArgsSafe(arguments);
    parsed["confirmed"] = confirmed;
    return encode(parsed);
}

DispatchResult resultOf(Json map)
{
    DispatchResult r;
    r.result = std::move(map);
    return r;
}

PermissionResponse systemRefusal(QString message)
{
    PermissionResponse r;
    r.source = PermissionResponseSource::system;
    r.allowed = false;
    r.message = std::move(message);
    return r;
}

// Empty for any decision other than an allow, and also for an allow that carries no edited input.
// Either way the caller keeps the arguments it has.
std::optional<Json> allowUpdatedInput(const PermissionDecision& d)
{
    if (const auto* allow = std::get_if<PermissionAllow>(&d))
        return allow->updatedInput;
    return std::nullopt;
}

// refusalMessage compares against this text for equality and against the next one as a prefix, so
// both are markers as well as wording. A second copy of either text elsewhere has to match
// exactly.
const QString kRejected = QStringLiteral(
    "Permission for this tool use was denied. The tool use was rejected (eg. if it was a file edit, the new_string was NOT "
    "written to the file). Try a different approach or report the limitation to complete your task.");
const QString kRejectedWithFeedback = QStringLiteral(
    "Permission for this tool use was denied. The tool use was rejected (eg. if it was a file edit, the new_string was NOT "
    "written to the file). The user said:\n");

// Picks the text the model reads after a refusal. A human's "use rg" becomes the feedback preamble
// followed by "use rg"; a message that already starts with the preamble is returned unchanged, so
// it is not added twice. A human who gave no words yields kRejected. Other sources keep their own
// message and fall back to the automatic rejection text only when there is none.
QString refusalMessage(const PermissionResponse& response, const QString& toolName)
{
    const std::optional<QString>& m = response.message;
    if (m && *m == kRejected)
        return *m;
    switch (response.source) {
    case PermissionResponseSource::human:
        if (!m || m->isEmpty())
            return kRejected;
        return m->startsWith(kRejectedWithFeedback) ? *m : kRejectedWithFeedback + *m;
    case PermissionResponseSource::recheck:
        if (m && m->startsWith(kRejectedWithFeedback))
            return *m;
        return m ? *m : autoRejectMessage(toolName);
    default:
        return m ? *m : autoRejectMessage(toolName);
    }
}

// Waits for the hooks or for an abort, whichever comes first. The dispatch is detached and
// delivers into a completer, and the abort listener completes the same one with
// SubagentRunAborted. The caller is therefore freed at once even if a hook is slow, but must not
// assume that the hooks have stopped by then. Without a signal there is nothing to race and the
// dispatch is simply awaited.
Task<AggregatedHookResult> dispatchRaced(std::shared_ptr<const HookDispatcher> dispatcher, HookInputPtr input,
                                         HookEventBundle bundle, QString matchQuery, HookDispatchOptions options,
                                         std::shared_ptr<AbortSignal> signal)
{
    if (!signal)
        co_return co_await dispatcher->dispatch(input, bundle.internalHooks, matchQuery, bundle.pluginHooks, bundle.userHooks, options);
    if (signal->isAborted())
        throw SubagentRunAborted();
    Completer<AggregatedHookResult> first;
    Task<AggregatedHookResult> work =
        dispatcher->dispatch(input, bundle.internalHooks, matchQuery, bundle.pluginHooks, bundle.userHooks, options);
    spawnDetached(deliverInto(std::move(work), first), "subagent hook dispatch");
    Completer<AggregatedHookResult> aborted = first;
    const AbortListenerId id = signal->addAbortListener(
        [aborted]() mutable { aborted.completeError(std::make_exception_ptr(SubagentRunAborted())); });
    // The callback takes the listener off the signal again. The signal is shared by the run's
    // calls, so without this each hook dispatch would leave a listener behind.
    Task<AggregatedHookResult> waiting = firstOf(first, [signal, id] { signal->removeAbortListener(id); });
    co_return co_await std::move(waiting);
}

// Fills the fields that the tool hook events share. What belongs to a single event, such as the
// permission mode, the reason or the response, is set by the caller afterwards.
template <class T>
std::shared_ptr<T> toolInput(const QString& sessionId, const QString& agentId, const QString& toolName, const Json& input,
                             const QString& toolUseId)
{
    auto in = std::make_shared<T>();
    in->sessionId = sessionId;
    in->transcriptPath = transcriptPathFor(sessionId);
    in->agentId = agentId;
    in->toolName = toolName;
    in->toolInput = input;
    in->toolUseId = toolUseId;
    return in;
}

bool bundleHasHooks(const HookEventBundle& b)
{
    return !b.isEmpty();
}

} // namespace

// Runs the steps in a fixed order: argument checks, PreToolUse hooks, permission, dispatch, result
// hooks, message. Each early exit sets result, and the later steps are skipped because they test
// for it or sit in the other branch. Reminders from hooks go into the history ahead of the tool's
// own result message. An exception is held until the tool has been told that the call is over, and
// is then rethrown.
Task<void> LocalAgentRunner::handleToolCall(RunState& run, ToolCall call)
{
    if (run.o.isAborted && run.o.isAborted())
        throw SubagentRunAborted();
    // The call goes by its tool's own name from here on, whatever the model wrote.
    const QString name = toolRegistry ? toolRegistry->toolNameOf(call.name) : call.name;
    const std::shared_ptr<AiTool> tool = toolRegistry ? toolRegistry->lookup(name) : nullptr;
    // The arguments as the model sent them. The tracker, the hook's ask card and the result hooks
    // get this value, while the text in arguments below changes with hook and user edits.
    const Json firstParsed = parseArgsSafe(call.arguments);
    run.tracker.recordToolCall(name, firstParsed);
    if (onEvent)
        onEvent(AgentSubagentToolCallEvent());

    // The flag makes release run once until it is cleared. It is cleared at the end of the method,
    // so on the normal path finishToolCall runs twice for the same id and a tool has to tolerate
    // that.
    bool released = false;
    const auto release = [&] {
        if (released || !tool)
            return;
        released = true;
        withToolUseId(call.id, [&] { tool->finishToolCall(call.id); }, run.agentId);
    };

    // Builds the context anew on each call, so a permission mode changed during a long wait counts
    // in the next decision. The closure refers to run and this without owning them, so both must
    // outlive every copy of it, including those held by the recheck and the bypass provider.
    const auto currentWorker = [this, &run] {
        return workerPermissionContext(permissionContextProvider ? permissionContextProvider() : QvPermissionContext(), run.alwaysAllow);
    };

    std::exception_ptr failure;
    try {
        // A snapshot used only for the mode reported to hooks. Decisions read the live context
        // through getContext instead.
        const QvPermissionContext worker = currentWorker();
        QString arguments = call.arguments;
        std::optional<DispatchResult> result;
        // Becomes true only after a dispatch that passed the permission step. Result hooks depend
        // on it, so they do not run for calls that were refused, failed validation or had
        // malformed arguments.
        bool executed = false;

        if (tool && run.callable && !run.callable->contains(tool->name())) {
            // The registry holds more tools than this agent was given.
            result = resultOf(Json{{"ok", false},
                                   {"error", "ToolNotAvailable"},
                                   {"message", QString(QStringLiteral("Tool ") + name + QStringLiteral(" is not available to this agent."))}});
        } else if (!tool || !wellFormedArguments(arguments)) {
            // An unknown tool or malformed arguments go to the registry with the text untouched,
            // and the registry's answer becomes the result. executed stays false.
            DispatchOptions d;
            d.agentId = run.agentId;
            d.conversationId = sessionId;
            result = co_await toolRegistry->dispatch(run.o.signal, arguments, name, call.id, d);
            checkCancelled(run);
        } else {
            // The model cannot confirm on the user's behalf, not even to the argument checks.
            if (firstParsed.contains("confirmed"))
                arguments = withConfirmed(arguments, false);
            if (Json typed = parseArgsSafe(arguments); blankTypedConfirmation(*tool, typed))
                arguments = encode(typed);
            // The rows as they are before anything the card shows is read.
            std::optional<ToolSubjects> subjects = co_await toolRegistry->readSubjects(arguments, name);
            std::optional<DispatchResult> validation = co_await toolRegistry->validateInputAsResult(arguments, name);
            checkCancelled(run);

            std::optional<QString> denyMessage;
            std::optional<PermissionOutcome> forced;
            bool hookAllowed = false;
            bool hookUpdatedInput = false;
            // An empty validation means the arguments passed. Hooks are not consulted about a call
            // that has already failed.
            if (!validation && hooksOn()) {
                const HookEventBundle bundle = hookBundleFor(HookEvent::preToolUse, sessionId);
                const HookConfigList own = agentHooks(HookEvent::preToolUse, run.agentId);
                if (bundleHasHooks(bundle) || !own.isEmpty()) {
                    auto input = toolInput<PreToolUseInput>(sessionId, run.agentId, name, parseArgsSafe(arguments), call.id);
                    input->permissionMode = wirePermissionMode(worker.mode);
                    const AggregatedHookResult r = co_await dispatchRaced(hookDispatcher, input, bundle, name,
                                                                          subagentHookOptions(run.o.signal, own), run.o.signal);
                    checkCancelled(run);
                    // Added before the verdict is read, so the model sees the hook's context even
                    // when the same hook refuses the call.
                    if (!r.additionalContexts.isEmpty())
                        run.history << metaMessage(reminder(QStringLiteral("PreToolUse:") + name + QStringLiteral(" hook additional context: ") +
                                                            r.additionalContexts.join(QLatin1Char('\n'))));
                    denyMessage = preToolUseRefusal(r);
                    const bool blocks = denyMessage.has_value();
                    if (blocks) {
                        // The refusal is the result; nothing else of the answer applies.
                    } else if (r.permissionBehavior == HookPermissionBehavior::allow) {
                        // Only a vote. The rule-based check below can still deny the call or turn
                        // it into a question.
                        hookAllowed = true;
                    } else if (r.permissionBehavior == HookPermissionBehavior::ask) {
                        // The hook's question is packed as a ready outcome and handed to the
                        // engine as forceOutcome, rather than being put to the user from here. The
                        // hook's reason appears on the card, with a fixed sentence when it gave
                        // none.
                        PermissionDecisionReason reason;
                        reason.type = QStringLiteral("hook");
                        reason.hookEvent = QStringLiteral("PreToolUse");
                        reason.reason = r.permissionDecisionReason;
                        PermissionAskConfirm ask = hookAskCard(tool, name, firstParsed,
                                                               r.permissionDecisionReason.value_or(QStringLiteral("PreToolUse hook requested approval")));
                        ask.reason = reason;
                        PermissionOutcome o{ask, QStringLiteral("PreToolUse hook requested approval")};
                        o.classifierApprovable = true;
                        forced = o;
                    }
                    // Edited input does not need an allow: it also applies when the hook asked or
                    // gave no verdict. Only a refusal discards it.
                    if (!blocks && r.updatedInput) {
                        // A hook no more types the card's phrase for the user than the model does.
                        Json updated = *r.updatedInput;
                        blankTypedConfirmation(*tool, updated);
                        arguments = encode(updated);
                        hookUpdatedInput = true;
                        // The subjects and the validation described the old arguments, so both are
                        // done again. A call that passed before can fail here because of the
                        // hook's edit.
                        subjects = co_await toolRegistry->readSubjects(arguments, name);
                        validation = co_await toolRegistry->validateInputAsResult(arguments, name);
                    }
                }
            }

            // At most one of validation and denyMessage is set. Hooks run only after validation
            // has passed, and a refusal skips the second validation, so the order of these two
            // tests does not change the result.
            if (validation) {
                result = validation;
            } else if (denyMessage) {
                result = resultOf(Json{{"ok", false}, {"error", "HookDenied"}, {"message", *denyMessage}});
            } else if (isForkWorker && name == u"Agent") {
                result = resultOf(Json{{"ok", false},
                                       {"error", "Fork is not available inside a forked worker. Complete your task directly using your tools."}});
            } else {
                // Shared ownership, because the recheck closure keeps the engine and may be called
                // from the permission request rather than from this scope.
                auto engine = std::make_shared<const PermissionEngine>(toolRegistry, userInternalPlaces([id = userId] { return id; }));
                const std::function<QvPermissionContext()> getContext = currentWorker;
                std::optional<PermissionOutcome> outcome;
                // The complete decision, optionally starting from a forced outcome. The signal,
                // the live context and the headless callback go along, so the engine can ask the
                // PermissionRequest hooks itself through headlessRequest.
                const auto fullDecision = [&](std::optional<PermissionOutcome> force) {
                    PermissionDecideOptions d;
                    d.agentId = run.agentId;
                    d.forceOutcome = std::move(force);
                    d.getContext = getContext;
                    d.signal = run.o.signal;
                    d.toolUseId = call.id;
                    d.headlessPermissionRequest = [this, &run, arguments, getContext, id = call.id,
                                                   name](PermissionOutcome ask) -> Task<PermissionOutcome> {
                        return headlessRequest(run, ask, arguments, getContext(), id, name);
                    };
                    return engine->decide(getContext(), arguments, name, std::move(d));
                };
                // A hook's allow takes the shorter, rule-only path unless the tool needs the user
                // and the hook supplied no input. For a tool that requires interaction, a bare
                // allow therefore goes to the full decision, while an allow with updatedInput is
                // enough to stay on this path.
                if (hookAllowed && !(tool->requiresUserInteraction() && !hookUpdatedInput)) {
                    std::optional<PermissionOutcome> rule =
                        co_await engine->checkRuleBasedPermissions(getContext(), arguments, run.o.signal, name, call.id, run.agentId);
                    // No matching rule lets the hook's allow stand. A rule that asks starts the
                    // full decision without a forced outcome, and any other rule result, such as a
                    // deny, is final and overrides the hook.
                    if (!rule) {
                        PermissionAllow allow;
                        allow.updatedInput = parseArgsSafe(arguments);
                        outcome = PermissionOutcome{allow, QStringLiteral("PreToolUse hook allowed tool use")};
                    } else if (isPermissionAsk(rule->decision)) {
                        Task<PermissionOutcome> deciding = fullDecision(std::nullopt);
                        outcome = co_await std::move(deciding);
                    } else {
                        outcome = rule;
                    }
                } else {
                    Task<PermissionOutcome> deciding = fullDecision(forced);
                    outcome = co_await std::move(deciding);
                }
                checkCancelled(run);

                std::optional<PermissionResponse> response;
                if (const auto* deny = std::get_if<PermissionDeny>(&outcome->decision)) {
                    // permissionSource is "hook" only when the reason's type says so, as it does
                    // in the deny built by headlessRequest. A deny without a reason counts as
                    // "system".
                    Json map{{"ok", false},
                             {"error", "PermissionDenied"},
                             {"message", deny->message},
                             {"permissionSource", deny->reason && deny->reason->type == u"hook" ? "hook" : "system"}};
                    if (deny->suggestion)
                        map["suggestion"] = *deny->suggestion;
                    result = resultOf(map);
                    if (hooksOn()) {
                        const HookEventBundle bundle = hookBundleFor(HookEvent::permissionDenied, sessionId);
                        const HookConfigList own = agentHooks(HookEvent::permissionDenied, run.agentId);
                        if (bundleHasHooks(bundle) || !own.isEmpty()) {
                            auto input = toolInput<PermissionDeniedInput>(sessionId, run.agentId, name, parseArgsSafe(arguments), call.id);
                            input->reason = deny->message;
                            const AggregatedHookResult r = co_await dispatchRaced(hookDispatcher, input, bundle, name,
                                                                                  subagentHookOptions(run.o.signal, own), run.o.signal);
                            // A retry answer does not run the tool or change this result, which
                            // stays denied. It only adds a note, and the model has to issue a new
                            // call.
                            if (r.retry.value_or(false))
                                run.history << metaMessage(QStringLiteral(
                                    "The PermissionDenied hook indicated this command is now approved. You may retry it if you would like."));
                        }
                    }
                } else if (isPermissionAsk(outcome->decision)) {
                    // The decision type also holds allow and deny, while a request accepts just
                    // the two kinds of ask, so the value is narrowed here.
                    const PermissionAsk ask = std::holds_alternative<PermissionAskChoice>(outcome->decision)
                                                  ? PermissionAsk(std::get<PermissionAskChoice>(outcome->decision))
                                                  : PermissionAsk(std::get<PermissionAskConfirm>(outcome->decision));
                    // Judges the same arguments again while the request is pending, for example
                    // after the rules or the mode have changed. It leaves out the forced outcome
                    // and the headless callback, because repeating the hook's forced ask would
                    // keep the answer from ever changing.
                    PermissionRequest::Recheck recheck = [engine, getContext, arguments, name, id = call.id,
                                                          agentId = run.agentId, signal = run.o.signal]() -> Task<PermissionOutcome> {
                        PermissionDecideOptions d;
                        d.agentId = agentId;
                        d.getContext = getContext;
                        d.signal = signal;
                        d.toolUseId = id;
                        return engine->decide(getContext(), arguments, name, std::move(d));
                    };
                    response = co_await awaitPermissionRequest(run, ask, getContext(), parseArgsSafe(arguments), *outcome,
                                                               std::move(recheck), call.id, name);
                    // A cancelled answer ends the whole subagent run. A plain refusal, by
                    // contrast, becomes a result and the run goes on.
                    if (response->isCancelled)
                        throw SubagentRunAborted();
                    checkCancelled(run);
                }

                if (!result) {
                    if (response && !response->allowed) {
                        result = resultOf(Json{{"ok", false},
                                               {"error", "PermissionDenied"},
                                               {"permissionSource", permissionResponseSourceName(response->source)},
                                               {"message", refusalMessage(*response, name)}});
                    } else {
                        // Once there is a response, only its input counts, even if it has none;
                        // the engine's allow is consulted just when nobody was asked. With
                        // neither, the arguments stay as they are.
                        std::optional<Json> updated = response ? response->updatedInput : allowUpdatedInput(outcome->decision);
                        // A typed confirmation phrase survives only if the user approved this
                        // request. Input that came from a rule, a hook or the engine has it
                        // blanked.
                        if (updated && !(response && response->userApproved))
                            blankTypedConfirmation(*tool, *updated);
                        if (updated)
                            arguments = encode(*updated);
                        // Permission has been settled at this point, so the flag forced to false
                        // earlier can be set. A tool that needs the user's own interaction is left
                        // out and keeps whatever the steps above produced.
                        if (!tool->requiresUserInteraction())
                            arguments = withConfirmed(arguments, true);
                        DispatchOptions d;
                        d.agentId = run.agentId;
                        d.conversationId = sessionId;
                        d.userApproved = response && response->userApproved;
                        // These are the subjects read before approval, not a fresh reading, so
                        // that dispatch works with what was there when the question was decided.
                        d.approvedSubjects = subjects;
                        d.judgedWrite = outcome->judgedWrite;
                        d.bypassApprovalProvider = std::function<bool()>([getContext] { return canBypassBrowserApproval(getContext()); });
                        result = co_await toolRegistry->dispatch(run.o.signal, arguments, name, call.id, d);
                        executed = true;
                    }
                }
            }
        }
        // Done before the result hooks and the message, so the tool does not treat the call as
        // open while slow hooks run.
        release();

        Json map = result->result;
        if (executed && hooksOn()) {
            const bool failed = toolResultOk(map) == false;
            const HookEvent event = failed ? HookEvent::postToolUseFailure : HookEvent::postToolUse;
            const HookEventBundle bundle = hookBundleFor(event, sessionId);
            if (bundleHasHooks(bundle)) {
                HookInputPtr input;
                if (failed) {
                    auto in = toolInput<PostToolUseFailureInput>(sessionId, run.agentId, name, firstParsed, call.id);
                    in->permissionMode = wirePermissionMode(worker.mode);
                    const auto text = [&map](const char* key) -> std::optional<QString> {
                        const auto it = map.find(key);
                        return it != map.end() && it->is_string() ? std::optional<QString>(QString::fromStdString(it->get<std::string>()))
                                                                  : std::nullopt;
                    };
                    // Prefers message, then error, then a fixed text; values that are not strings
                    // are skipped. A result of {"ok": false, "error": "HookDenied"} would give
                    // "HookDenied".
                    in->error = text("message").value_or(text("error").value_or(QStringLiteral("Tool execution failed")));
                    input = in;
                } else {
                    auto in = toolInput<PostToolUseInput>(sessionId, run.agentId, name, firstParsed, call.id);
                    in->permissionMode = wirePermissionMode(worker.mode);
                    in->toolResponse = map;
                    input = in;
                }
                const HookDispatchOptions ho = subagentHookOptions(run.o.signal, agentHooks(event, run.agentId));
                // Awaited directly and not through dispatchRaced. The tool has already run, so an
                // abort does not by itself cut this wait short and the result can still be
                // recorded.
                const AggregatedHookResult r = co_await hookDispatcher->dispatch(input, bundle.internalHooks, name, bundle.pluginHooks,
                                                                                 bundle.userHooks, ho);
                const QString label = failed ? QStringLiteral("PostToolUseFailure") : QStringLiteral("PostToolUse");
                // The tool's effects cannot be undone, so a block only becomes a reminder beside
                // the result. Just the first blocking error is shown, or "PostToolUse hook
                // blocked" when the list is empty.
                if (r.hasBlock())
                    run.history << metaMessage(reminder(label + QLatin1Char(':') + name + QStringLiteral(" hook blocking error: ") +
                                                        (r.blockingErrors.isEmpty() ? label + QStringLiteral(" hook blocked") : r.blockingErrors.first())));
                if (!r.additionalContexts.isEmpty())
                    run.history << metaMessage(reminder(label + QLatin1Char(':') + name + QStringLiteral(" hook additional context: ") +
                                                        r.additionalContexts.join(QLatin1Char('\n'))));
                // Replaces output only for successful calls to tools whose name starts with mcp__,
                // and only with an object. The text, the error flag and the stored result below
                // are all derived from the replacement.
                if (!failed && r.updatedMCPToolOutput && r.updatedMCPToolOutput->is_object() && name.startsWith(u"mcp__"))
                    map = *r.updatedMCPToolOutput;
            }
        }

        QString text = formatDispatchedToolResult(name, map, tool ? tool->formatter() : ToolResultFormatter());
        if (toolResultOk(map) == true) {
            const int limit = tool ? tool->maxResultSizeChars() : 50000;
            // Only the text sent to the model is swapped when the output is spilled. toolUseResult
            // below still receives the complete map.
            const ToolResultSpillDecision spill =
                co_await ToolResultSpiller::instance().maybeSpill(text, limit, projectId, call.id, name, userId, sessionId);
            if (spill.spilled && spill.message)
                text = *spill.message;
        }
        if (tool) {
            // The tool sees the final text, after any spilling. Its exceptions are dropped,
            // because the call has finished and the model still needs a result message for this
            // id.
            try {
                tool->observeModelContent(map, text);
            } catch (...) {
            }
        }
        auto message = std::make_shared<UserMessage>(text);
        message->toolCallId = call.id;
        message->toolName = name;
        message->isError = toolResultOk(map) == false;
        message->toolUseResult = map;
        // Appended before it is persisted, so the history already holds the result if writing the
        // sidechain entry throws.
        run.history << message;
        co_await persistSidechainEntry(run.sidechain, message);
        if (onEvent)
            onEvent(AgentSubagentToolResultEvent());
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on both paths. After an exception from the tool or a hook this may be the first
    // finishToolCall for the id; after a normal run it is the second.
    released = false;
    release();
    if (failure)
        std::rethrow_exception(failure);
}

// Turns the hooks' answer into the outcome form the engine expects. An allow carries the input
// along, a denial is marked with the type "hook" so that it is reported as such, and a cancel
// throws instead of returning.
Task<PermissionOutcome> LocalAgentRunner::headlessRequest(RunState& run, PermissionOutcome ask, QString arguments,
                                                          QvPermissionContext context, QString toolUseId, QString toolName)
{
    std::optional<PermissionResponse> answer =
        co_await runPermissionRequestHooks(agentHooks(HookEvent::permissionRequest, run.agentId), run.agentId, context,
                                           ask.explanation, parseArgsSafe(arguments), run.o.signal, toolUseId, toolName);
    if (!answer)
        throw Error(ErrorKind::generic, QStringLiteral("No PermissionRequest hook answered")); // read as no answer
    if (answer->isCancelled)
        throw SubagentRunAborted();
    PermissionOutcome out;
    out.logReason = QStringLiteral("PermissionRequest hook");
    if (answer->allowed) {
        PermissionAllow allow;
        allow.updatedInput = answer->updatedInput;
        out.decision = allow;
    } else {
        PermissionDecisionReason reason;
        reason.type = QStringLiteral("hook");
        reason.hookEvent = QStringLiteral("PermissionRequest");
        reason.reason = answer->message;
        PermissionDeny deny;
        deny.message = answer->message.value_or(QStringLiteral("Permission denied by hook"));
        deny.reason = reason;
        out.decision = deny;
    }
    co_return out;
}

// An empty return means no verdict: hooks are off, the dispatch threw, or the hooks neither
// allowed nor denied. An abort during the wait also ends in the catch and looks the same, so
// callers have to notice cancellation by other means, such as the signal or checkCancelled.
Task<std::optional<PermissionResponse>> LocalAgentRunner::runPermissionRequestHooks(
    HookConfigList extraHooks, QString agentId, QvPermissionContext context, std::optional<PermissionExplanation> explanation,
    Json input, std::shared_ptr<AbortSignal> signal, QString toolUseId, QString toolName)
{
    if (!hooksOn())
        co_return std::nullopt;
    std::optional<AggregatedHookResult> result;
    try {
        const HookEventBundle bundle = hookBundleFor(HookEvent::permissionRequest, sessionId);
        auto in = toolInput<PermissionRequestInput>(sessionId, agentId, toolName, input, toolUseId);
        in->permissionMode = wirePermissionMode(context.mode);
        if (explanation)
            in->permissionSuggestions = explanation->suggestions;
        result = co_await dispatchRaced(hookDispatcher, in, bundle, toolName, subagentHookOptions(signal, extraHooks), signal);
    } catch (...) {
        co_return std::nullopt;
    }
    const AggregatedHookResult& r = *result;
    // Tested before the allow, so a hook that stops the run wins even if permission was granted as
    // well. The message is the decision's reason, then the stop reason, then a fixed text, and
    // only preventContinuation marks the response as cancelled.
    if (r.preventContinuation || r.permissionBehavior == HookPermissionBehavior::deny) {
        PermissionResponse response;
        response.source = PermissionResponseSource::hook;
        response.message = r.permissionDecisionReason ? r.permissionDecisionReason
                                                      : (r.stopReason ? r.stopReason : std::optional<QString>(QStringLiteral("Permission denied by hook")));
        response.isCancelled = r.preventContinuation;
        co_return response;
    }
    if (r.permissionBehavior == HookPermissionBehavior::allow) {
        PermissionResponse response;
        response.source = PermissionResponseSource::hook;
        response.allowed = true;
        // An allow always carries input: the hook's edit, or the original when there was none.
        response.updatedInput = r.updatedInput ? r.updatedInput : std::optional<Json>(input);
        co_return response;
    }
    co_return std::nullopt;
}

namespace {

// Runs detached, so nobody receives its exceptions; a failing handler is turned into a refusal,
// since the caller would otherwise wait on the response for good. After the try block exactly one
// of answer and error is set. The request is held by shared pointer and stays alive even if the
// hooks win first.
Task<void> resolveWithHandler(std::shared_ptr<PermissionRequest> request, PermissionRequestHandler handler)
{
    std::optional<PermissionResponse> answer;
    std::optional<QString> error;
    try {
        answer = co_await handler(request);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("Unknown error");
    }
    if (request->isDelivered())
        co_return;
    // Claiming comes before resolving here and in the hook task. A handler that finishes late
    // fails to claim and its answer is dropped.
    if (!request->claim())
        co_return;
    if (answer)
        request->resolve(*answer);
    else
        request->resolve(systemRefusal(QStringLiteral("Permission approval failed: ") + *error));
}

} // namespace

// Builds the request, starts the handler and the hooks side by side, and waits for the single
// response. Afterwards it checks once more that an allow is strong enough for an outcome that
// requires a human.
Task<PermissionResponse> LocalAgentRunner::awaitPermissionRequest(RunState& run, PermissionAsk ask, QvPermissionContext context,
                                                                  Json input, PermissionOutcome outcome,
                                                                  PermissionRequest::Recheck recheck, QString toolUseId,
                                                                  QString toolName)
{
    const std::shared_ptr<AiTool> tool = toolRegistry ? toolRegistry->lookup(toolName) : nullptr;
    std::optional<QString> path;
    std::optional<PermissionExplanation> explanation = outcome.explanation;
    if (tool) {
        bool pathOk = true;
        try {
            // The target reached through a link takes precedence over the path named in the input,
            // so the request shows where the write lands. If getPath throws, the request goes out
            // without a path and no explanation is built.
            path = outcome.landsThroughLink ? outcome.landsThroughLink : tool->getPath(input);
        } catch (...) {
            pathOk = false;
        }
        if (pathOk && !explanation) {
            try {
                const PermissionDecision asked = std::visit([](const auto& a) { return PermissionDecision(a); }, ask);
                explanation = explainAsk(input, context, asked, *tool, I18n::locale(), outcome.landsThroughLink);
            } catch (...) {
            }
        }
    }
    PermissionRequest::Init init;
    init.ask = ask;
    init.explanation = explanation;
    init.input = input;
    init.recheckDecision = std::move(recheck);
    init.path = path;
    init.signal = run.o.signal;
    init.id = toolUseId;
    init.toolName = toolName;
    init.agentId = run.agentId;
    const std::shared_ptr<PermissionRequest> request = PermissionRequest::create(std::move(init));

    // Stays empty when the context forbids prompts or no provider is set. The hooks are then the
    // only ones who can answer, which decides rejectWhenUnanswered below.
    PermissionRequestHandler handler;
    if (!context.shouldAvoidPermissionPrompts && permissionHandlerProvider)
        handler = permissionHandlerProvider();
    if (!request->isClaimed() && handler)
        spawnDetached(resolveWithHandler(request, handler), "subagent permission handler");
    if (!request->isClaimed()) {
        const bool allowHookApproval = !outcome.requiresHumanApproval;
        const bool rejectWhenUnanswered = !handler;
        // Captures nothing and takes everything as parameters. A coroutine lambda's captures live
        // in the closure object, which is gone once this scope ends, while parameters are copied
        // into the coroutine's frame. The runner itself is a raw pointer and must outlive the
        // task.
        auto viaHooks = [](LocalAgentRunner* self, std::shared_ptr<PermissionRequest> request, HookConfigList hooks, QString agentId,
                           QvPermissionContext context, std::shared_ptr<AbortSignal> signal, bool allowHookApproval,
                           bool rejectWhenUnanswered) -> Task<void> {
            std::optional<PermissionResponse> answer = co_await self->runPermissionRequestHooks(
                hooks, agentId, context, request->explanation(), request->input(), signal, request->id(), request->toolName());
            // A hook's denial always counts, but its allow only when no human is required. If a
            // human is required and a hook allows, the request stays open for the handler; with no
            // handler it is rejected, because nobody else would answer.
            if (answer && (!answer->allowed || allowHookApproval)) {
                if (request->claim())
                    request->resolve(*answer);
            } else if (rejectWhenUnanswered) {
                if (request->claim())
                    request->resolve(systemRefusal(autoRejectMessage(request->toolName())));
            }
        };
        spawnDetached(viaHooks(this, request, agentHooks(HookEvent::permissionRequest, run.agentId), run.agentId, context,
                               run.o.signal, allowHookApproval, rejectWhenUnanswered),
                      "subagent permission hooks");
    }
    const SharedFuture<PermissionResponse> answered = request->response();
    PermissionResponse response = co_await answered;
    // Refusals and the user's own approvals pass through. What remains is an allow that did not
    // come from the user for an outcome that demands one, and only the browser bypass below can
    // still accept it.
    if (!response.allowed || response.userApproved || !outcome.requiresHumanApproval)
        co_return response;
    // Stand-in for a tool flag that lets a mandatory approval be skipped: browser tools.
    const QvPermissionContext plain = permissionContextProvider ? permissionContextProvider() : QvPermissionContext();
    if (tool && tool->isBrowserTool() && canBypassBrowserApproval(plain))
        co_return response;
    co_return systemRefusal(QStringLiteral("This action requires explicit user approval."));
}

} // namespace tallisk
