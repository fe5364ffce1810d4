/*
 * Carries the tool calls of one model reply from raw arguments to messages in the history.
 * runToolBatch hands the calls to a StreamingToolExecutor, which runs executeTool for them; there
 * a call passes decoding, validation, PreToolUse hooks, the permission decision, a possible ask,
 * the dispatch and the post hooks, in that order. The calls share one ToolBatch, through which a
 * stop caused by one call reaches the others. An ask can be answered by the permission handler or
 * by detached hooks, and both go through the same PermissionRequest. After the drain, results are
 * put back into call order before they are worded for the model.
 */
#include "query_loop.h"

#include "query/tool_result_spiller.h"
#include "query_engine/ai_service.h"
#include "services/diagnostics/diagnostics.h"
#include "services/tools/streaming_tool_executor.h"
#include "tasks/local_agent/fork_subagent.h"
#include "tools/agent_tool.h"
#include "utils/exception_text.h"
#include "utils/hooks/outside_loop.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_explainer.h"
#include "utils/permissions/permission_request.h"
#include "utils/query_profiler.h"
#include "utils/stack_trace.h"
#include "utils/tool_results/tool_result_text.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QUrl>

#include <algorithm>

namespace tallisk {

namespace {

// Blank arguments are an empty input; text that is not a JSON object gives nothing.
std::optional<Json> decodeInput(const QString& text)
{
    if (text.trimmed().isEmpty())
        return Json::object();
    // A parse error and a valid value of another kind end alike: "{" and "[1]" both give nothing,
    // while a blank text has already given {}.
    try {
        Json parsed = parseJson(text.trimmed().toUtf8());
        if (parsed.is_object())
            return parsed;
    } catch (...) {
    }
    return std::nullopt;
}

DispatchResult failure(Json map)
{
    DispatchResult r;
    r.result = std::move(map);
    return r;
}

// The two ask alternatives are not tested for; they share the name in the last line.
const char* decisionName(const PermissionDecision& d)
{
    if (std::holds_alternative<PermissionAllow>(d))
        return "allow";
    if (std::holds_alternative<PermissionDeny>(d))
        return "deny";
    if (std::holds_alternative<PermissionPassthrough>(d))
        return "passthrough";
    return "ask";
}

// The decision must hold one of the two ask forms, since std::get throws on anything else. The
// caller tests isPermissionAsk first.
PermissionAsk askOf(const PermissionDecision& d)
{
    if (const auto* choice = std::get_if<PermissionAskChoice>(&d))
        return *choice;
    return std::get<PermissionAskConfirm>(d);
}

// The engine reads the context again after each wait; a conversation gone meanwhile keeps the last one.
std::function<QvPermissionContext()> contextReader(std::function<std::optional<QvPermissionContext>()> provider,
                                                   QvPermissionContext last)
{
    // The fallback is the context captured when the reader was built. Contexts read later are
    // returned but not stored, so they do not replace it.
    return [provider = std::move(provider), last = std::move(last)] {
        std::optional<QvPermissionContext> now = provider();
        return now ? std::move(*now) : last;
    };
}

// Re-runs the decision of an asked call against the context of now.
Task<PermissionOutcome> redecide(std::shared_ptr<const PermissionEngine> engine, std::function<QvPermissionContext()> reader,
                                 QString argumentText, QString toolName, QString toolUseId)
{
    // The parameters are taken by value because the coroutine needs them after its caller has
    // moved on. The starting context and the later reads come from the same reader.
    PermissionDecideOptions options;
    options.getContext = reader;
    options.toolUseId = toolUseId;
    Task<PermissionOutcome> deciding = engine->decide(reader(), argumentText, toolName, std::move(options));
    co_return co_await std::move(deciding);
}

std::optional<Json> updatedInputOf(const PermissionDecision& d)
{
    // The generic visitor compiles only while each alternative of the decision has an updatedInput
    // member, so a new alternative needs one too.
    return std::visit([](const auto& v) { return v.updatedInput; }, d);
}

std::optional<QString> outcomeMessage(const PermissionOutcome& o)
{
    // An empty reason becomes no message at all, which keeps it out of the log and the checkpoint
    // fields.
    return o.logReason.isEmpty() ? std::nullopt : std::optional<QString>(o.logReason);
}

// One call's way through the pipeline, shared with its diagnostics.
struct PipelineCall {
    ToolCall call;
    std::shared_ptr<AiTool> tool;
    // Name of the latest checkpoint. complete() reads it to tell a validation refusal from a
    // failure of the tool itself.
    QString stage = QStringLiteral("start");
    // Moves from not_dispatched to dispatch_entered just before the registry runs the tool, and to
    // dispatch_returned after it. The end of executeTool uses it to decide who finishes the tool
    // call.
    QString dispatchState = QStringLiteral("not_dispatched");
    // Must be set before checkpoint() or complete() is called, as both dereference it unchecked.
    std::optional<DiagnosticOperation> operation;
    std::shared_ptr<ToolBatch> batch;
    // The result as the tool returned it, kept before the post hooks run so that it survives an
    // exception thrown there.
    std::optional<DispatchResult> recorded;

    // Besides the diagnostic record, this publishes the dispatch state in the batch, where the
    // executor's state callback looks it up. Set dispatchState before the call, or the batch keeps
    // the old value. A given field overrides dispatch_state if it has the same key.
    void checkpoint(const QString& name, Json fields = Json::object())
    {
        stage = name;
        batch->dispatchStates.insert(call.id, dispatchState);
        Json all{{"dispatch_state", dispatchState}};
        for (auto& [k, v] : fields.items())
            all[k] = v;
        operation->checkpoint(name, all);
    }

    // Sorts a result into one terminal class. Known error names are tested first, then the stage,
    // then the ok flag, so {"ok": false, "error": "PermissionDenied"} gives permission_denied and
    // not tool_failure, while its outcome is still failure.
    void complete(const DispatchResult& result)
    {
        const Json& r = result.result;
        const QString error = jsonOptString(r, "error").value_or(QString());
        // This has three states. A result that says neither true nor false ends as unclassified,
        // unless its error name or stage has already decided the class.
        const auto ok = toolResultOk(r);
        QString terminal;
        if (error == u"Interrupted")
            terminal = batch->permissionStop ? QStringLiteral("stopped_by_permission_rejection") : QStringLiteral("cancelled");
        else if (error == u"AbortedBySiblingFailure")
            terminal = QStringLiteral("aborted_by_sibling_failure");
        else if (error == u"PermissionDenied")
            terminal = QStringLiteral("permission_denied");
        else if (error == u"HookDenied")
            terminal = QStringLiteral("hook_denied");
        else if (error == u"HookStoppedContinuation")
            terminal = QStringLiteral("hook_stopped_continuation");
        else if (stage == u"validation" || stage == u"updated_input_validation")
            terminal = QStringLiteral("validation_rejected");
        else if (ok == false)
            terminal = QStringLiteral("tool_failure");
        else if (ok == true)
            terminal = QStringLiteral("tool_success");
        else
            terminal = QStringLiteral("unclassified_result");
        // Only the class cancelled overrides the ok flag. A call interrupted because another
        // answer stopped the turn has its own class, so its outcome follows from ok.
        const QString outcome = terminal == u"cancelled" ? QStringLiteral("cancelled")
                                : ok == false            ? QStringLiteral("failure")
                                : ok == true             ? QStringLiteral("success")
                                                         : QStringLiteral("unclassified");
        Json fields{{"stage", stage}, {"dispatch_state", dispatchState}, {"terminal_class", terminal}};
        if (!error.isEmpty())
            fields["error"] = error;
        if (const auto source = jsonOptString(r, "permissionSource"))
            fields["source"] = *source;
        operation->finish(outcome, fields);
    }
};

// Runs detached from the tool call, so it holds the handler and the request by value. It resolves
// the request on both paths; if an exception merely escaped, the waiting call would get no answer
// from here.
Task<void> answerWithHandler(std::function<Task<PermissionResponse>(std::shared_ptr<PermissionRequest>)> handler,
                             std::shared_ptr<PermissionRequest> request)
{
    std::optional<PermissionResponse> response;
    QString failureText;
    try {
        response = co_await handler(request);
    } catch (...) {
        failureText = exceptionText(std::current_exception());
    }
    // An empty response can only mean that the handler threw, because a normal return fills it.
    if (response) {
        request->resolve(*response);
        co_return;
    }
    // The allowed flag is left untouched, as in the deny answer of a hook, and the source is the
    // system, so the refusal is not credited to the user.
    PermissionResponse r;
    r.source = PermissionResponseSource::system;
    r.message = QStringLiteral("Permission UI failed: ") + failureText;
    request->resolve(r);
}

// What the PermissionRequest hooks of one ask need; they may still run after the turn ends.
struct PermissionHookRun {
    // The request is shared with the handler and the waiting call; its claim decides which side
    // may answer.
    std::shared_ptr<PermissionRequest> request;
    std::shared_ptr<ToolBatch> batch;
    AgentEventCallback onEvent;
    std::shared_ptr<const HookDispatcher> dispatcher;
    HookEventBundle bundle;
    HookInputPtr input;
    HookDispatchOptions options;
    // When false, an allow from a hook is ignored here and the ask stays open for another answer.
    bool autoApprovable = true;
    // Marks a tool that needs the user's own input. For a known tool of this kind, a bare allow
    // from a hook is not enough.
    bool interactive = false;
    // Tells whether a permission handler exists; without one, an undelivered ask is rejected at
    // the end of the run.
    bool hasHandler = false;
    bool toolKnown = false;
    QString toolName;
    std::function<void(const QString&)> log;
};

// Lets hooks compete with the handler for the answer. The claim is looked at before the dispatch
// and after it, and then taken by claim() itself, so a hook that comes too late changes nothing.
// The run is passed by value because this coroutine is detached; the request reference below
// points into its own frame.
Task<void> runPermissionHooks(PermissionHookRun run)
{
    const std::shared_ptr<PermissionRequest>& request = run.request;
    // With no dispatcher or an empty bundle the hooks are skipped, but the rejection of a headless
    // ask further down still happens. That is why executeTool starts this run even when hooks are
    // off.
    if (!request->isClaimed() && run.dispatcher && !run.bundle.isEmpty()) {
        std::optional<AggregatedHookResult> result;
        QString failureText;
        try {
            Task<AggregatedHookResult> dispatching =
                run.dispatcher->dispatch(run.input, run.bundle.internalHooks, run.toolName, run.bundle.pluginHooks, run.bundle.userHooks,
                                         run.options);
            result = co_await std::move(dispatching);
        } catch (...) {
            failureText = exceptionText(std::current_exception());
        }
        // The request may have been claimed during the wait. The hook result is then dropped
        // whole, including its system messages.
        if (!request->isClaimed()) {
            if (result) {
                QueryLoop::emitHookSystemMessages(*result, run.onEvent);
                // Refusal is tested before approval, so a result that both allows and prevents
                // continuation is a refusal.
                if (result->preventContinuation || result->permissionBehavior == HookPermissionBehavior::deny) {
                    // The batch flags are written only after the claim succeeds, so a hook that
                    // lost the race cannot stop the other calls.
                    if (request->claim()) {
                        run.batch->preventContinuation = result->preventContinuation;
                        run.batch->stopReason = result->stopReason;
                        PermissionResponse r;
                        r.source = PermissionResponseSource::hook;
                        // The permission reason is preferred, then the stop reason, then the fixed
                        // sentence, so the refusal has a text in each case.
                        r.message = result->permissionDecisionReason ? result->permissionDecisionReason
                                    : result->stopReason               ? result->stopReason
                                                                                           : std::optional<QString>(QStringLiteral("Permission denied by hook"));
                        request->resolve(r);
                    }
                } else if (result->permissionBehavior == HookPermissionBehavior::allow && run.autoApprovable) {
                    // An allow is taken when the tool is unknown, needs no interaction, or gets
                    // new input from the hook. For a known interactive tool with no new input the
                    // ask stays with the user. claim() stands last so that a hook which may not
                    // answer does not take the request away from others.
                    if ((!run.toolKnown || !run.interactive || result->updatedInput) && request->claim()) {
                        PermissionResponse r;
                        r.source = PermissionResponseSource::hook;
                        r.allowed = true;
                        // Without a change by the hook, the request's own input is handed back, so
                        // executeTool goes on with the same arguments.
                        r.updatedInput = result->updatedInput ? result->updatedInput : std::optional<Json>(request->input());
                        request->resolve(r);
                    }
                }
            } else if (run.log) {
                // A failed hook does not answer the ask; it is only logged, and the handler may
                // still decide.
                run.log(QStringLiteral("PermissionRequest hook failed: ") + failureText);
            }
        }
    }
    // Nobody can answer a headless ask: reject it instead of waiting forever.
    if (!run.hasHandler && !request->isDelivered()) {
        PermissionResponse r;
        r.source = PermissionResponseSource::system;
        r.message = autoRejectMessage(run.toolName);
        request->resolve(r);
    }
}

} // namespace

// Refusals come back as result maps with ok set to false, while an exception in the pipeline
// closes the diagnostic operation and is thrown on. The history pointer is kept across waits and
// dereferenced when a hook adds a note, so it must be valid until the task ends.
Task<DispatchResult> QueryLoop::executeTool(ToolCall call, std::shared_ptr<ToolBatch> batch, QList<MessagePtr>* history,
                                            std::optional<TurnCancelToken> cancelToken, AgentEventCallback onEvent)
{
    const auto& options = service_.options();
    // The call goes by its tool's own name from here on, whatever the model wrote.
    const QString name = options.toolRegistry ? options.toolRegistry->toolNameOf(call.name) : call.name;
    auto pc = std::make_shared<PipelineCall>();
    pc->call = call;
    pc->batch = batch;
    pc->tool = options.toolRegistry ? options.toolRegistry->lookup(name) : nullptr;
    batch->dispatchStates.insert(call.id, pc->dispatchState);
    pc->operation = Diagnostics::startOperation(QStringLiteral("tool.pipeline"),
                                                Json{{"tool", name},
                                                     {"tool_call_id", call.id},
                                                     {"phase", diagnosticToolPhase(name)},
                                                     {"dispatch_state", pc->dispatchState},
                                                     {"tool_registered", pc->tool != nullptr}});
    const std::shared_ptr<AiTool> tool = pc->tool;
    const std::shared_ptr<const PermissionEngine> permissionEngine = service_.permissionEngine();
    // The engine needs both a context provider and an engine object. With either missing, the
    // registry's own permission check decides, which the checkpoints call legacy.
    const bool engine = options.permissionContextProvider && permissionEngine;
    std::optional<AbortSignal> signal;
    if (cancelToken)
        signal = cancelToken->signal();
    // The registry and the permission engine take the signal as a shared pointer; it is null when
    // the turn has no cancel token.
    const std::shared_ptr<AbortSignal> sharedSignal = signal ? std::make_shared<AbortSignal>(*signal) : nullptr;
    // Two things interrupt a call: the turn's token, and a stop answer given to another call of
    // the batch. Both can change while this call waits, so the test is repeated at several points
    // up to the dispatch.
    auto cancelled = [&] { return batch->permissionStop || (cancelToken && cancelToken->isCancelled()); };
    auto interrupted = [] { return failure(interruptedResult()); };
    auto appendMeta = [&](const QString& text) {
        auto m = std::make_shared<UserMessage>(text);
        m->isMeta = true;
        *history << m;
    };

    // Both live outside the try block because the code after the done label needs them: exactly
    // one of a result or an exception is carried there.
    DispatchResult result;
    std::exception_ptr error;
    try {
        // Every path that produces a result leaves this block through `goto done` with `result` set.
        const std::optional<Json> decoded = decodeInput(call.arguments);
        // Unreadable arguments become an empty object here only so that the event and the path
        // lookup can go on; the test of decoded below ends such a call before input is used
        // further.
        Json input = decoded.value_or(Json::object());
        // Sent before the first refusal, so even a call that is interrupted at once has been
        // announced to the listener. It carries the tool's own name with the argument text as the
        // model wrote it.
        onEvent(AgentToolCallEvent(ToolCall{call.id, name, call.arguments}));

        if (cancelled()) {
            result = interrupted();
            goto done;
        }
        // Set by a hook of another call in the batch. With the stop reason "quota" the message
        // reads "Execution stopped by PreToolUse hook: quota".
        if (batch->preventContinuation) {
            result = failure(Json{{"ok", false},
                                  {"error", "HookStoppedContinuation"},
                                  {"message", QString(QStringLiteral("Execution stopped by PreToolUse hook") +
                                                          (batch->stopReason ? QStringLiteral(": ") + *batch->stopReason : QString()))}});
            goto done;
        }
        if (options.projectInferenceLookup && tool) {
            const std::optional<QString> path = tool->getPath(input);
            if (path && !path->isEmpty() && options.projectInferenceLookup(*path))
                onEvent(AgentProjectInferenceEvent());
        }
        if (!decoded) {
            // The tool must not run on a guess: the registry answers such arguments with its
            // parse error before anything runs, as it does for a subagent's calls.
            pc->checkpoint(QStringLiteral("validation"));
            Task<DispatchResult> refusing = options.toolRegistry->dispatch(sharedSignal, call.arguments, name, call.id, DispatchOptions{});
            result = co_await std::move(refusing);
            pc->checkpoint(QStringLiteral("validation"), Json{{"validation_result", "rejected"}});
            goto done;
        }
        // An unknown tool counts as not interactive, so its confirmed flag is handled like that of
        // an ordinary tool.
        const bool interactive = tool && tool->requiresUserInteraction();
        std::optional<ToolSubjects> subjects;
        {
            // The model cannot confirm on the user's behalf, and no check may take its word that
            // the user did: the flag goes before the arguments are validated.
            bool unconfirmed = !interactive && input.contains("confirmed");
            // For example {"id": 3, "confirmed": true} is validated as {"id": 3, "confirmed":
            // false}. The flag is set to true again only after the permission step has let the
            // call through.
            if (unconfirmed)
                input["confirmed"] = false;
            // Nor type the phrase the user types on the card.
            if (tool && blankTypedConfirmation(*tool, input))
                unconfirmed = true;
            // The model's own text is used unchanged unless a confirmation was blanked; only then
            // is the input written out anew.
            const QString checkedText = unconfirmed ? toJsonText(input) : call.arguments;
            // The rows as they are before anything the card shows is read: a change from here on
            // leaves the call undone.
            Task<std::optional<ToolSubjects>> reading = options.toolRegistry->readSubjects(checkedText, name);
            // Kept until the dispatch, where they are passed on as the approved subjects.
            subjects = co_await std::move(reading);
            pc->checkpoint(QStringLiteral("validation"));
            Task<std::optional<DispatchResult>> validating = options.toolRegistry->validateInputAsResult(checkedText, name);
            const std::optional<DispatchResult> rejection = co_await std::move(validating);
            pc->checkpoint(QStringLiteral("validation"),
                           Json{{"validation_result", rejection ? "rejected" : "no_short_circuit_result"}});
            // A rejection is a finished result for the model. An empty value means only that
            // validation raised no objection, so the call goes on.
            if (rejection) {
                result = *rejection;
                goto done;
            }
        }
        if (cancelled()) {
            result = interrupted();
            goto done;
        }
        // Empty means the hooks had no opinion and the normal permission path decides.
        std::optional<PermissionDecision> hookDecision;
        // Kept apart from the decision because a deny can also come from the engine; this flag
        // selects the error name HookDenied and skips the PermissionDenied hooks.
        bool hookDenied = false;
        std::optional<Json> hookUpdatedInput;
        if (hooksOn()) {
            const HookEventBundle preBundle = bundle(HookEvent::preToolUse);
            if (!preBundle.isEmpty()) {
                pc->checkpoint(QStringLiteral("pre_hook"));
                auto hi = toolHookInput<PreToolUseInput>(name, input, call.id);
                service_.enterAwait(TurnAwait::toolHooks);
                Task<AggregatedHookResult> dispatching = dispatchHooks(hi, preBundle, name, hookOptions(onEvent, signal));
                const AggregatedHookResult hr = co_await std::move(dispatching);
                // Tested before the hook result is used, so a cancelled call adds no messages to
                // the history and leaves the batch flags alone.
                if (cancelled()) {
                    result = interrupted();
                    goto done;
                }
                emitHookSystemMessages(hr, onEvent);
                if (!hr.additionalContexts.isEmpty())
                    appendMeta(QStringLiteral("<system-reminder>\nPreToolUse:%1 hook additional context: %2\n</system-reminder>")
                                   .arg(name, hr.additionalContexts.join(u'\n')));
                pc->checkpoint(QStringLiteral("pre_hook_returned"),
                               Json{{"permission_behavior", hookPermissionBehaviorName(hr.permissionBehavior)},
                                    {"has_block", hr.hasBlock()},
                                    {"prevent_continuation", hr.preventContinuation},
                                    {"input_updated", hr.updatedInput.has_value()},
                                    {"non_blocking_error_count", hr.nonBlockingErrors.size()}});
                if (hr.preventContinuation) {
                    // Calls of the batch that reach their own test of this flag later are refused
                    // without running; one already past it is not affected.
                    batch->preventContinuation = true;
                    batch->stopReason = hr.stopReason;
                }
                PermissionDecisionReason reason{QStringLiteral("hook"), QStringLiteral("PreToolUse"), hr.permissionDecisionReason};
                // A refusal is looked for first and beats the permission behaviour, so a hook
                // result that asks or allows can still end as a deny.
                if (const std::optional<QString> refusal = preToolUseRefusal(hr)) {
                    PermissionDeny deny;
                    deny.message = *refusal;
                    // The hook reason is attached only to an explicit deny; a refusal with another
                    // cause carries just its message.
                    if (hr.permissionBehavior == HookPermissionBehavior::deny)
                        deny.reason = reason;
                    hookDecision = deny;
                    hookDenied = true;
                } else {
                    switch (hr.permissionBehavior) {
                    case HookPermissionBehavior::deny: break; // refused above
                    case HookPermissionBehavior::ask: {
                        // The ask is built from the unchanged input, even if the hook also
                        // supplied new input.
                        PermissionAskConfirm ask = hookAskCard(
                            tool, name, input, hr.permissionDecisionReason.value_or(QStringLiteral("PreToolUse hook requires approval for this tool")));
                        ask.destructive = false;
                        ask.reason = reason;
                        hookDecision = ask;
                        break;
                    }
                    case HookPermissionBehavior::allow: hookDecision = PermissionAllow{}; break;
                    // Leaves the decision empty, so the call is judged as if no hook had spoken.
                    case HookPermissionBehavior::passthrough: break;
                    }
                }
                hookUpdatedInput = hr.updatedInput;
                // A hook no more types the card's phrase for the user than the model does.
                if (hookUpdatedInput && tool)
                    blankTypedConfirmation(*tool, *hookUpdatedInput);
            }
        }

        // The text that the rules, the engine and the registry judge: the hook's version of the
        // input if there is one, else the model's with its confirmations blanked.
        const QString permissionText = toJsonText(hookUpdatedInput ? *hookUpdatedInput : input);
        // The subjects and the validation obtained so far belong to the model's arguments. Changed
        // arguments may name other rows or be invalid, so both steps are repeated before any
        // permission is decided.
        if (hookUpdatedInput) {
            Task<std::optional<ToolSubjects>> reading = options.toolRegistry->readSubjects(permissionText, name);
            subjects = co_await std::move(reading);
            pc->checkpoint(QStringLiteral("updated_input_validation"));
            Task<std::optional<DispatchResult>> validating = options.toolRegistry->validateInputAsResult(permissionText, name);
            const std::optional<DispatchResult> rejection = co_await std::move(validating);
            pc->checkpoint(QStringLiteral("updated_input_validation"),
                           Json{{"validation_result", rejection ? "rejected" : "no_short_circuit_result"}});
            if (rejection) {
                result = *rejection;
                goto done;
            }
        }
        const char* hookDecisionName = hookDecision ? decisionName(*hookDecision) : "none";
        pc->checkpoint(QStringLiteral("permission"), Json{{"permission_pipeline", engine ? "engine" : "legacy"}, {"hook_decision", hookDecisionName}});
        // A bare allow cannot stand in for the user's answer to an interactive tool, so it is
        // dropped and the normal decision follows. An allow that brings its own input is kept.
        if (hookDecision && std::holds_alternative<PermissionAllow>(*hookDecision) && interactive && !hookUpdatedInput)
            hookDecision.reset();

        PermissionDecision decision = PermissionAllow{};
        std::optional<QString> decisionMessage;
        std::optional<PermissionExplanation> explanation;
        bool autoApprovable = true;
        std::optional<JudgedWrite> judgedWrite;
        std::optional<QString> landsThroughLink;
        // Can be empty even with an engine, when the provider has no context to give. The branches
        // below then take the same way as without an engine.
        std::optional<QvPermissionContext> context = engine ? options.permissionContextProvider() : std::nullopt;
        // Dereferences the context, so call it only where the context is known to exist, as the
        // engine branches below do.
        auto decideOptions = [&](std::optional<PermissionOutcome> forceOutcome) {
            PermissionDecideOptions o;
            o.forceOutcome = std::move(forceOutcome);
            o.getContext = contextReader(options.permissionContextProvider, *context);
            o.signal = sharedSignal;
            o.toolUseId = call.id;
            return o;
        };
        // Takes over the parts of an outcome together, so that the explanation, the judged write
        // and the link target belong to the same decision. The approval flag is inverted on the
        // way: requiresHumanApproval true makes autoApprovable false.
        auto takeOutcome = [&](const PermissionOutcome& o) {
            decision = o.decision;
            decisionMessage = outcomeMessage(o);
            explanation = o.explanation;
            autoApprovable = !o.requiresHumanApproval;
            judgedWrite = o.judgedWrite;
            landsThroughLink = o.landsThroughLink;
        };
        // An allow from a hook does not override the permission rules. No objection lets it stand,
        // an ask sends the call through the full decision, and any other objection is taken as it
        // is.
        if (hookDecision && std::holds_alternative<PermissionAllow>(*hookDecision)) {
            if (!engine || !context) {
                decision = PermissionAllow{};
                decisionMessage = QStringLiteral("PreToolUse hook allow");
            } else {
                Task<std::optional<PermissionOutcome>> checking =
                    permissionEngine->checkRuleBasedPermissions(*context, permissionText, sharedSignal, name, call.id);
                const std::optional<PermissionOutcome> objection = co_await std::move(checking);
                if (!objection) {
                    decision = PermissionAllow{};
                    decisionMessage = QStringLiteral("PreToolUse hook allow (no rule objection)");
                } else if (isPermissionAsk(objection->decision)) {
                    // No outcome is forced here: once a rule asks, the hook's allow no longer
                    // counts and the engine decides afresh.
                    Task<PermissionOutcome> deciding = permissionEngine->decide(*context, permissionText, name, decideOptions(std::nullopt));
                    takeOutcome(co_await std::move(deciding));
                } else {
                    takeOutcome(*objection);
                }
            }
        } else if (!hookDecision) {
            if (!engine || !context) {
                try {
                    decision = options.toolRegistry->checkPermissions(permissionText, name);
                } catch (...) {
                    decision = PermissionAllow{};
                }
            } else {
                Task<PermissionOutcome> deciding = permissionEngine->decide(*context, permissionText, name, decideOptions(std::nullopt));
                takeOutcome(co_await std::move(deciding));
            }
        } else {
            // A hook's ask is given to the engine as a forced outcome, so the engine can still
            // complete it. A deny, or an ask without an engine, is taken over directly.
            PermissionOutcome forced{*hookDecision};
            forced.logReason = hookDenied ? QStringLiteral("PreToolUse hook deny") : QStringLiteral("PreToolUse hook ask");
            if (engine && context && isPermissionAsk(*hookDecision)) {
                Task<PermissionOutcome> deciding = permissionEngine->decide(*context, permissionText, name, decideOptions(forced));
                takeOutcome(co_await std::move(deciding));
            } else {
                takeOutcome(forced);
            }
        }
        // The decision may have taken a while, so cancellation is tested before a denial is
        // reported or an ask is shown.
        if (cancelled()) {
            result = interrupted();
            goto done;
        }
        {
            Json fields{{"permission_decision", decisionName(decision)}, {"requires_human_approval", !autoApprovable}};
            if (decisionMessage)
                fields["message"] = *decisionMessage;
            pc->checkpoint(QStringLiteral("permission_decided"), fields);
            if (decisionMessage)
                service_.log(QStringLiteral("  permission ") + *decisionMessage);
        }

        if (const auto* deny = std::get_if<PermissionDeny>(&decision)) {
            // There are two ways to a hook source: the PreToolUse hook refused, or the engine
            // denied with a reason of type hook. The second is still reported as PermissionDenied,
            // with hook as its source.
            const bool fromHook = hookDenied || (deny->reason && deny->reason->type == u"hook");
            pc->checkpoint(QStringLiteral("permission_denied"), Json{{"message", deny->message}, {"source", fromHook ? "hook" : "system"}});
            Json map{{"ok", false},
                     {"error", hookDenied ? "HookDenied" : "PermissionDenied"},
                     {"message", deny->message},
                     {"permissionSource", hookDenied ? "hook" : fromHook ? "hook" : "system"}};
            if (deny->suggestion)
                map["suggestion"] = *deny->suggestion;
            // A refusal by the PreToolUse hook raises no PermissionDenied event; these hooks hear
            // of the other denials.
            if (!hookDenied && hooksOn()) {
                const HookEventBundle deniedBundle = bundle(HookEvent::permissionDenied);
                if (!deniedBundle.isEmpty()) {
                    auto hi = toolHookInput<PermissionDeniedInput>(name, input, call.id, false);
                    hi->reason = deny->message;
                    service_.enterAwait(TurnAwait::toolHooks);
                    Task<AggregatedHookResult> dispatching = dispatchHooks(hi, deniedBundle, name, hookOptions(onEvent, signal));
                    const AggregatedHookResult hr = co_await std::move(dispatching);
                    emitHookSystemMessages(hr, onEvent);
                    // A retry does not revive this call, which still returns its denial. It only
                    // adds a note telling the model that it may call again.
                    if (hr.retry.value_or(false))
                        appendMeta(QStringLiteral("The PermissionDenied hook indicated this command is now approved. You may retry it if you would like."));
                }
            }
            result = failure(std::move(map));
            goto done;
        }

        // The decision's input wins over the hook's, and the hook's over the model's. If the model
        // sent {"n": 1}, the hook {"n": 2} and the decision nothing, the tool gets {"n": 2}.
        Json effective = updatedInputOf(decision).value_or(hookUpdatedInput.value_or(input));
        bool userApproved = false;
        // Allow and passthrough skip this block and go to the dispatch with userApproved still
        // false.
        if (isPermissionAsk(decision)) {
            std::optional<QString> path;
            if (tool) {
                // Where the write lands through a link, the target is shown instead of the path in
                // the arguments. For WebFetch a url replaces either one by its host, so the host
                // docs becomes "domain:docs".
                path = landsThroughLink ? landsThroughLink : tool->getPath(effective);
                if (name == u"WebFetch")
                    if (const auto url = jsonOptString(effective, "url"))
                        path = QStringLiteral("domain:") + QUrl(*url).host();
            }
            // An explanation that came with the engine's outcome is kept; one is built only when
            // it is missing.
            if (engine && context && tool && !explanation)
                explanation = explainAsk(effective, *context, decision, *tool,
                                         options.localeProvider ? std::optional<QString>(options.localeProvider()) : std::nullopt,
                                         landsThroughLink);
            PermissionRequest::Init init;
            init.ask = askOf(decision);
            init.explanation = explanation;
            init.input = effective;
            // Given only when no hook decided. redecide() forces no outcome, so a new run would
            // lose the ask that a hook demanded.
            if (engine && context && !hookDecision)
                init.recheckDecision = [permissionEngine, reader = contextReader(options.permissionContextProvider, *context),
                                        text = toJsonText(effective), name, id = call.id] { return redecide(permissionEngine, reader, text, name, id); };
            init.path = path;
            init.signal = sharedSignal;
            init.id = call.id;
            init.toolName = name;
            // The request holds a plain pointer to the service through its log function, so the
            // service must outlive the request.
            const AiService* service = &service_;
            init.log = [service](const QString& text) { service->log(text); };
            const std::shared_ptr<PermissionRequest> request = PermissionRequest::create(std::move(init));
            // Registered before the event announces it, so that a stop answer to another call can
            // cancel this ask as soon as anyone may see it.
            if (options.scope)
                options.scope->permissionRequests.add(request);
            // The listener receives the request itself and may claim it during this call, which is
            // why the handler is started only if the request is still unclaimed.
            onEvent(AgentPermissionAskEvent(request, call.id));
            const auto handler = service_.permissionRequestHandler;
            {
                Json fields{{"has_permission_handler", bool(handler)}};
                if (decisionMessage)
                    fields["message"] = *decisionMessage;
                pc->checkpoint(QStringLiteral("permission_wait"), fields);
            }
            // Detached, because the call waits for the request's response and not for the handler;
            // a hook may answer while the handler is still busy.
            if (handler && !request->isClaimed())
                spawnDetached(answerWithHandler(handler, request), "permission handler");
            if (hooksOn()) {
                auto hi = std::make_shared<NotificationInput>();
                hi->sessionId = service_.sessionId();
                hi->message = QStringLiteral("Permission required for ") + name;
                hi->notificationType = QStringLiteral("permission_prompt");
                hi->title = name;
                // The notification runs beside the ask. Its result is not used, so it can neither
                // delay nor answer it.
                spawnDetached(dispatchOutsideLoop(hi, hi->notificationType), "Notification hooks");
            }
            {
                // Everything the hooks need is copied into the run or shared with it, because it
                // can go on after this call has its answer. The dispatcher and the bundle stay
                // empty with hooks off.
                PermissionHookRun run;
                run.request = request;
                run.batch = batch;
                run.onEvent = onEvent;
                run.autoApprovable = autoApprovable;
                run.interactive = interactive;
                run.hasHandler = bool(handler);
                run.toolKnown = tool != nullptr;
                run.toolName = name;
                run.log = [service = &service_](const QString& text) { service->log(text); };
                if (hooksOn()) {
                    run.bundle = bundle(HookEvent::permissionRequest);
                    run.dispatcher = options.hookDispatcher;
                    auto hi = toolHookInput<PermissionRequestInput>(name, request->input(), call.id);
                    hi->permissionSuggestions = explanation ? explanation->suggestions : std::vector<PermissionUpdate>{};
                    run.input = hi;
                    run.options = hookOptions(onEvent, signal);
                }
                spawnDetached(runPermissionHooks(std::move(run)), "permission hooks");
            }
            const SharedFuture<PermissionResponse> answer = request->response();
            service_.enterAwait(TurnAwait::permissionAsk);
            // The single point where the call waits for its answer, whichever side resolves the
            // request.
            const PermissionResponse response = co_await answer;
            {
                Json fields{{"allowed", response.allowed},
                            {"source", permissionResponseSourceName(response.source)},
                            {"is_cancelled", response.isCancelled},
                            {"stop_turn", response.stopTurn},
                            {"user_approved", response.userApproved},
                            {"input_updated", response.updatedInput.has_value()}};
                if (response.message)
                    fields["message"] = *response.message;
                pc->checkpoint(QStringLiteral("permission_response"), fields);
            }
            if (!response.allowed) {
                if (response.stopTurn) {
                    // Makes the other calls of the batch end as interrupted at their next
                    // cancellation test.
                    batch->permissionStop = true;
                    // Cancelling the token here would come before this call has delivered its
                    // denial. The id is noted instead, and a callback in runToolBatch cancels the
                    // turn once the result exists.
                    batch->stoppedCalls.insert(call.id);
                    if (options.scope)
                        options.scope->permissionRequests.cancelAll();
                }
                // A cancelled ask is reported as Interrupted, which complete() turns into
                // cancelled or, after a stop answer, into stopped_by_permission_rejection.
                result = failure(Json{{"ok", false},
                                      {"error", response.isCancelled ? "Interrupted" : "PermissionDenied"},
                                      {"message", response.message.value_or(autoRejectMessage(name))},
                                      {"permissionSource", permissionResponseSourceName(response.source)}});
                goto done;
            }
            // Both parts are needed: an answer from a human source without the approval mark does
            // not count as the user's consent.
            const bool human = response.source == PermissionResponseSource::human && response.userApproved;
            const bool browserBypass = engine && context && tool && tool->isBrowserTool() && canBypassBrowserApproval(*context);
            // An allowed response is not enough if the outcome requires a human. For example, an
            // allow with hook as its source is refused here when autoApprovable is false, unless
            // the browser exception applies.
            if (!(autoApprovable || human || browserBypass)) {
                result = failure(Json{{"ok", false},
                                      {"error", "PermissionDenied"},
                                      {"message", "This action requires explicit user approval."},
                                      {"permissionSource", "system"}});
                goto done;
            }
            // The answer may change the arguments, and the changed ones are dispatched. A typed
            // confirmation in them is kept only when a human gave the answer.
            if (response.updatedInput) {
                effective = *response.updatedInput;
                if (!human && tool)
                    blankTypedConfirmation(*tool, effective);
            }
            // Stays false for approvals by a hook or through the browser exception, so the
            // registry can tell them from the user's own.
            userApproved = human;
        }
        if (cancelled()) {
            result = interrupted();
            goto done;
        }
        // Reached only after the permission step let the call through, so this overwrites the
        // false set before validation. An interactive tool keeps what its own input says.
        if (!interactive)
            effective["confirmed"] = true;

        // Changed before the checkpoint so that the batch sees the new state. From here on
        // finishing the tool call is left to the registry, even if the dispatch throws.
        pc->dispatchState = QStringLiteral("dispatch_entered");
        pc->checkpoint(QStringLiteral("dispatch"));
        {
            DispatchOptions dispatchOptions;
            dispatchOptions.userApproved = userApproved;
            // These are the rows read before the ask was shown, not their state of now, so the
            // dispatch can notice a change in between.
            dispatchOptions.approvedSubjects = subjects;
            dispatchOptions.judgedWrite = judgedWrite;
            dispatchOptions.conversationId = service_.sessionId();
            // The provider is captured and not its present answer, so a change of the permission
            // context while the tool waits or runs is seen. No context means no bypass.
            if (engine)
                dispatchOptions.bypassApprovalProvider = std::function<bool()>([provider = options.permissionContextProvider] {
                    const auto now = provider();
                    return now && canBypassBrowserApproval(*now);
                });
            service_.enterAwait(TurnAwait::toolRun);
            Task<DispatchResult> dispatching =
                options.toolRegistry->dispatch(sharedSignal, toJsonText(effective), name, call.id, std::move(dispatchOptions));
            result = co_await std::move(dispatching);
        }
        pc->dispatchState = QStringLiteral("dispatch_returned");
        {
            const auto ok = toolResultOk(result.result);
            pc->checkpoint(QStringLiteral("dispatch_returned"),
                           Json{{"dispatch_class", ok == false ? "tool_failure" : ok == true ? "tool_success" : "unclassified_result"}});
        }
        // Stored before the post hooks, so an exception in one of them does not lose how the tool
        // itself ended.
        pc->recorded = result;

        if (hooksOn()) {
            const HookEventBundle success = bundle(HookEvent::postToolUse);
            const HookEventBundle failed = bundle(HookEvent::postToolUseFailure);
            // Only an explicit ok of false counts as failure; a result without a clear flag goes
            // to the PostToolUse hooks.
            const bool isFailure = toolResultOk(result.result) == false;
            const HookEventBundle& chosen = isFailure ? failed : success;
            if (!chosen.isEmpty()) {
                const QString event = isFailure ? QStringLiteral("PostToolUseFailure") : QStringLiteral("PostToolUse");
                pc->checkpoint(QStringLiteral("post_hook"), Json{{"hook_event", event}});
                HookInputPtr hi;
                if (isFailure) {
                    auto failure = toolHookInput<PostToolUseFailureInput>(name, effective, call.id);
                    // The message is preferred, then the error name, then a fixed text, so the
                    // hook input has an error in each case.
                    failure->error = jsonOptString(result.result, "message")
                                         .value_or(jsonOptString(result.result, "error").value_or(QStringLiteral("Tool execution failed")));
                    hi = failure;
                } else {
                    auto success = toolHookInput<PostToolUseInput>(name, effective, call.id);
                    success->toolResponse = result.result;
                    hi = success;
                }
                service_.enterAwait(TurnAwait::toolHooks);
                Task<AggregatedHookResult> dispatching = dispatchHooks(hi, chosen, name, hookOptions(onEvent, signal));
                const AggregatedHookResult hr = co_await std::move(dispatching);
                // Cancellation is not tested after this wait: the tool has already run, and its
                // result must still reach the history.
                emitHookSystemMessages(hr, onEvent);
                // Only the output of tools whose name starts with mcp__ can be replaced, and only
                // by a JSON object. The same hook answer for a tool named Read leaves its result
                // alone.
                const bool replaced = hr.updatedMCPToolOutput && hr.updatedMCPToolOutput->is_object() && name.startsWith(u"mcp__");
                pc->checkpoint(QStringLiteral("post_hook_returned"),
                               Json{{"hook_event", event},
                                    {"has_block", hr.hasBlock()},
                                    {"non_blocking_error_count", hr.nonBlockingErrors.size()},
                                    {"result_replaced", replaced}});
                // A block cannot undo a tool that has run, so it becomes a note for the model.
                // With the command "lint" and the error "bad style", the note for Edit reads:
                // PostToolUse:Edit hook blocking error from command: "lint": bad style.
                if (hr.hasBlock())
                    appendMeta(QStringLiteral("<system-reminder>\n%1:%2 hook blocking error").arg(event, name) +
                               (hr.blockingCommands.isEmpty() || !hr.blockingCommands.first()
                                    ? QString()
                                    : QStringLiteral(" from command: \"%1\"").arg(*hr.blockingCommands.first())) +
                               QStringLiteral(": ") +
                               (hr.blockingErrors.isEmpty() ? event + QStringLiteral(" hook blocked") : hr.blockingErrors.first()) +
                               QStringLiteral("\n</system-reminder>"));
                if (!hr.additionalContexts.isEmpty())
                    appendMeta(QStringLiteral("<system-reminder>\n%1:%2 hook additional context: %3\n</system-reminder>")
                                   .arg(event, name, hr.additionalContexts.join(u'\n')));
                // Comes last, so the hooks and the recorded copy hold the tool's own output. Only
                // the result map is swapped; extra messages and snipped ids of the dispatch are
                // kept.
                if (replaced)
                    result.result = *hr.updatedMCPToolOutput;
            }
        }
    } catch (...) {
        // Only stored here, so that the cleanup after the label runs for exceptions and for normal
        // results alike.
        error = std::current_exception();
    }
done:
    // A dispatched call was finished by the registry already.
    if (tool && pc->dispatchState == u"not_dispatched") {
        // An exception from this cleanup is swallowed, because it would otherwise replace the
        // call's result or hide the first exception.
        try {
            tool->finishToolCall(call.id);
        } catch (...) {
        }
    }
    if (error) {
        // Only the token counts here, so an exception after a mere permission stop is classed as a
        // failure of the pipeline.
        const bool isCancelled = cancelToken && cancelToken->isCancelled();
        pc->operation->finish(isCancelled ? QStringLiteral("cancelled") : QStringLiteral("failure"),
                             Json{{"stage", pc->stage}, {"dispatch_state", pc->dispatchState}, {"terminal_class", isCancelled ? "cancelled" : "pipeline_exception"}},
                             error, stackTraceLines(16).join(u'\n'));
        if (pc->recorded)
            pc->complete(*pc->recorded);
        std::rethrow_exception(error);
    }
    pc->complete(result);
    co_return result;
}

// Must run before the calls of the reply do, since a call to the Agent tool uses what is bound
// here. A missing registry, or a tool under that name of another type, leaves nothing to bind.
void QueryLoop::bindAgentTool(const std::shared_ptr<ToolRegistry>& registry, const std::optional<TurnCancelToken>& cancelToken,
                              const AgentEventCallback& onEvent, const QList<MessagePtr>* history)
{
    const auto agent = registry ? std::dynamic_pointer_cast<AgentTool>(registry->lookup(QStringLiteral("Agent"))) : nullptr;
    if (!agent)
        return;
    // Stays empty when forks are disabled or no history was given; the tool is still bound to the
    // events and the token.
    std::optional<ForkSpawnContext> fork;
    if (isForkSubagentEnabled() && history) {
        fork.emplace();
        // Taken as a copy, so messages that this batch appends later do not enter the fork's
        // conversation.
        fork->messages = *history;
        fork->systemPrompt = service_.lastSystemPrompt;
        // Walks back from the end and stops at the newest assistant message, because the cast
        // gives null for other kinds. Without one in the history the field stays null.
        for (auto it = history->crbegin(); it != history->crend() && !fork->assistantMessage; ++it)
            fork->assistantMessage = std::dynamic_pointer_cast<const AssistantMessage>(*it);
        if (service_.lastToolSchemas)
            for (const Json& schema : *service_.lastToolSchemas)
                fork->toolSchemas << schema;
    }
    agent->bindReply(onEvent, cancelToken, std::move(fork));
}

// Works in phases: run the calls, restore their order, settle the text the model gets, append one
// message for each result, then append the extra messages. The history must not be null and must
// live until the task ends. Results are matched to calls by id, so the ids of one reply must
// differ.
Task<std::shared_ptr<ToolBatch>> QueryLoop::runToolBatch(QList<ToolCall> calls, std::optional<TurnCancelToken> cancelToken,
                                                         AgentEventCallback onEvent, QList<MessagePtr>* history, int iteration,
                                                         QString personaId)
{
    const auto& options = service_.options();
    queryCheckpoint(QStringLiteral("query_tool_execution_start"));
    QElapsedTimer watch;
    watch.start();
    // Shared with the callbacks and with detached permission hooks, which may outlive this method;
    // hence a shared pointer and not a local object.
    auto batch = std::make_shared<ToolBatch>();
    std::optional<AbortSignal> signal;
    if (cancelToken)
        signal = cancelToken->signal();
    const std::shared_ptr<ToolRegistry> registry = options.toolRegistry;
    // Each call by its tool's own name, as executeTool goes by it.
    const auto nameOf = [registry](const ToolCall& c) { return registry ? registry->toolNameOf(c.name) : c.name; };
    const auto toolOf = [registry, nameOf](const ToolCall& c) { return registry ? registry->lookup(nameOf(c)) : nullptr; };
    bindAgentTool(registry, cancelToken, onEvent, history);

    StreamingToolExecutor executor(
        signal, [batch](const ToolCall& c) { return batch->dispatchStates.value(c.id, QStringLiteral("not_dispatched")); },
        [this, batch, history, cancelToken, onEvent](const ToolCall& c) { return executeTool(c, batch, history, cancelToken, onEvent); },
        [batch, cancelToken](const ToolCall& c, const DispatchResult&) {
            // A stop-turn answer cancels the turn only once its own call has its denial.
            if (batch->stoppedCalls.remove(c.id) && cancelToken)
                TurnCancelToken(*cancelToken).cancel();
        },
        [batch, toolOf, onEvent](const ToolCall& c, const DispatchResult& r) {
            // The pairs arrive in the order the executor reports them, which need not be the order
            // of the calls; they are sorted further down.
            batch->pairs << std::make_pair(c, r);
            bool truncated = false;
            if (const auto tool = toolOf(c)) {
                // The flag only informs the listener, so a tool that throws here is reported as
                // not truncated and its result is delivered all the same.
                try {
                    truncated = tool->isResultTruncated(r.result);
                } catch (...) {
                }
            }
            onEvent(AgentToolResultEvent(c.id, r.result, truncated));
        });
    Diagnostics::withContext(Json{{"iteration", iteration}}, [&] {
        for (const ToolCall& c : calls) {
            // Without a registry nothing is known about the call, so it is marked neither safe nor
            // destructive.
            const auto [safe, destructive] = registry ? registry->classify(c.arguments, nameOf(c)) : std::pair<bool, bool>{false, false};
            executor.addTool(c, safe, destructive);
        }
    });
    // The list of pairs is complete only after this wait; everything below relies on that.
    co_await executor.drain();

    service_.log(QStringLiteral("  all %1 tools total %2ms").arg(calls.size()).arg(watch.elapsed()));
    queryCheckpoint(QStringLiteral("query_tool_execution_end"));
    // Runs before this batch's results are appended, so the snip anchor is reset against the
    // history without them.
    handleSnipDispatchResults(batch->pairs, *history, onEvent);

    QList<std::pair<ToolCall, DispatchResult>> sorted = batch->pairs;
    // Gives the index of the call in the model's reply. If calls a, b, c finish as b, c, a, their
    // positions are 1, 2, 0 and the sort gives a, b, c again. An unknown id gets the size of the
    // list and so goes to the end.
    auto position = [&](const ToolCall& c) {
        for (qsizetype i = 0; i < calls.size(); ++i)
            if (calls[i].id == c.id)
                return i;
        return calls.size();
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });

    const QString userId = service_.userId();
    const QString projectId = service_.projectId();
    for (const auto& [call, result] : sorted) {
        const auto tool = toolOf(call);
        // Only clear successes of known tools are settled here. Failures and unclassified results
        // keep their full error text, which the next loop writes.
        if (!tool || toolResultOk(result.result) != true)
            continue;
        const Json value = unwrapResultData(result.result);
        const QString text = tool->formatToolResult(value).value_or(QString());
        // Blank output is replaced by a sentence such as "(Edit completed with no output)", so the
        // model sees that the tool ran and does not get an empty message.
        if (text.trimmed().isEmpty()) {
            batch->modelContent.insert(call.id, QStringLiteral("(%1 completed with no output)").arg(nameOf(call)));
            continue;
        }
        Task<ToolResultSpillDecision> spilling =
            ToolResultSpiller::instance().maybeSpill(text, tool->maxResultSizeChars(), projectId, call.id, nameOf(call), userId,
                                                     service_.sessionId());
        const ToolResultSpillDecision decision = co_await std::move(spilling);
        // An entry is made only if the spiller really moved the text and left a message to show
        // instead. Otherwise the next loop formats the result in full.
        if (decision.spilled && decision.message)
            batch->modelContent.insert(call.id, *decision.message);
    }

    for (const auto& [call, result] : sorted) {
        const auto tool = toolOf(call);
        const bool ok = toolResultOk(result.result) == true;
        QString content;
        // Prepared text comes first, then the tool's own format for a success, then the error
        // encoding. A success without a known tool is encoded as it stands.
        if (batch->modelContent.contains(call.id))
            content = batch->modelContent.value(call.id);
        else if (ok)
            content = tool ? tool->formatToolResult(unwrapResultData(result.result)).value_or(QString()) : encodeToolResult(result.result);
        else
            content = encodeToolError(result.result, nameOf(call));
        if (tool) {
            // The tool is shown the exact text the model will receive, including a replacement
            // after a spill. An exception is ignored, because the call must still get its message.
            try {
                tool->observeModelContent(result.result, content);
            } catch (...) {
            }
        }
        // The content may be shortened, but toolUseResult keeps the whole result map. The call id
        // ties the message to the call that it answers.
        auto m = std::make_shared<UserMessage>(content);
        m->toolCallId = call.id;
        m->toolName = nameOf(call);
        m->isError = toolResultOk(result.result) == false;
        m->toolUseResult = result.result;
        m->personaId = personaId;
        *history << m;
        onEvent(AgentToolResultMessageEvent(m));
    }

    // A loop of its own, so that extra messages follow the results of the whole batch and do not
    // come between two of them.
    for (const auto& [call, result] : sorted) {
        if (result.extraMessages.isEmpty())
            continue;
        qDebug().noquote() << QStringLiteral("[skill-extraMessages] inject %1 msgs, first=%2 chars")
                                  .arg(result.extraMessages.size())
                                  .arg(result.extraMessages.first().caption.size());
        // An extra that yields no message is skipped, so no null pointer enters the history.
        for (const ExtraMessage& extra : result.extraMessages)
            if (MessagePtr m = service_.extraToChatMessage(extra))
                *history << m;
    }
    co_return batch;
}

} // namespace tallisk
