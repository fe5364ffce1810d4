/*
 * Turns a hook's JSON answer into a HookExecutionResult. parseSyncHookJsonOutput() reads the
 * general keys first, then the event's own block, whose answers can replace the general ones, and
 * last turns a collected blocking error into a blocking outcome. The typed readers throw on a
 * wrong type. asksOnlyToRunInBackground() reuses that parser to see whether an async answer also
 * carries a verdict, backgroundOnlyResult() gives the result for a hook that left without one, and
 * judgeHookAnswer() chooses where the judging runs.
 */
#include "utils/hooks/executors/sync_json_output.h"

#include "utils/async/on_worker.h"
#include "utils/hooks/hook_errors.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {
// A present, non-null key must hold the named type; absent and null read as none.
const Json* present(const Json& o, const char* key)
{
    // find() on anything but an object gives end(), so a list or a bare string reads as having no
    // keys. The pointer returned reaches into o and lasts only as long as it does.
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return nullptr;
    return &*it;
}

[[noreturn]] void wrongType(const char* key, const char* type)
{
    throw HookTypeError(QStringLiteral("hook output key \"%1\" must be %2").arg(QString::fromLatin1(key), QString::fromLatin1(type)));
}

std::optional<QString> text(const Json& o, const char* key)
{
    const Json* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string");
    return QString::fromStdString(v->get<std::string>());
}

std::optional<bool> boolean(const Json& o, const char* key)
{
    const Json* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "a boolean");
    return v->get<bool>();
}

std::optional<Json> object(const Json& o, const char* key)
{
    const Json* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_object())
        wrongType(key, "an object");
    // in_place copies the Json directly, so its implicit conversions do not compete with
    // optional's own constructors.
    return std::optional<Json>(std::in_place, *v);
}

std::optional<QStringList> textList(const Json& o, const char* key)
{
    const Json* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_array())
        wrongType(key, "a list of strings");
    // An empty array gives an empty list, not none, and a single non-string item rejects the whole
    // list.
    QStringList out;
    for (const Json& item : *v) {
        if (!item.is_string())
            wrongType(key, "a list of strings");
        out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}
} // namespace

HookExecutionResult parseSyncHookJsonOutput(const QString& command, HookEvent event, const QString& hookName, const Json& o)
{
    HookExecutionResult r;
    r.hookName = hookName;
    std::optional<QString> blockingError;

    // "continue" counts only as the boolean false; its type is not checked.
    if (const auto it = o.find("continue"); it != o.end() && it->is_boolean() && !it->get<bool>()) {
        r.preventContinuation = true;
        r.stopReason = text(o, "stopReason");
    }

    // Read even when there is no decision, so a reason of the wrong type throws in either case.
    const std::optional<QString> reason = text(o, "reason");
    if (const auto decision = text(o, "decision")) {
        if (*decision == QLatin1String("approve")) {
            r.permissionBehavior = HookPermissionBehavior::allow;
        } else if (*decision == QLatin1String("block")) {
            r.permissionBehavior = HookPermissionBehavior::deny;
            blockingError = reason.value_or(QStringLiteral("Blocked by hook"));
        } else {
            throw HookFormatError(QStringLiteral("Unknown hook decision type: ") + *decision +
                                  QStringLiteral(". Valid types are: approve, block"));
        }
    }
    r.systemMessage = text(o, "systemMessage");
    if (r.permissionBehavior != HookPermissionBehavior::passthrough)
        r.permissionDecisionReason = reason;

    const Json* specific = present(o, "hookSpecificOutput");
    // An event's own answer that does not say which event it answers does not count; one that
    // holds a decision fails instead, since passing over it would drop a refusal and run the tool.
    if (specific && (!specific->is_object() || (!present(*specific, "hookEventName") && (present(*specific, "permissionDecision") || present(*specific, "decision")))))
        throw HookFormatError(QStringLiteral("Hook returned hookSpecificOutput without a hookEventName"));
    if (specific && present(*specific, "hookEventName")) {
        const Json& s = *specific;
        // The dereference holds because present() has just found a non-null value, and text()
        // throws if that is not a string.
        const QString name = *text(s, "hookEventName");
        const QString wire = HookEventX::wireName(event);
        if (name != wire)
            throw HookFormatError(QStringLiteral("Hook returned incorrect event name: expected '") + wire +
                                  QStringLiteral("' but got '") + name + QStringLiteral("'"));
        switch (event) {
        case HookEvent::preToolUse: {
            if (const auto pd = text(s, "permissionDecision")) {
                if (*pd == QLatin1String("allow")) {
                    r.permissionBehavior = HookPermissionBehavior::allow;
                } else if (*pd == QLatin1String("deny")) {
                    r.permissionBehavior = HookPermissionBehavior::deny;
                    // The most specific reason wins: the block's own, then the top-level "reason",
                    // then the fixed text. A deny with only {"reason": "no"} at the top level
                    // reports "no".
                    blockingError = text(s, "permissionDecisionReason").value_or(reason.value_or(QStringLiteral("Blocked by hook")));
                } else if (*pd == QLatin1String("ask")) {
                    // No blocking error is recorded, so asking does not by itself make the outcome
                    // a blocking one.
                    r.permissionBehavior = HookPermissionBehavior::ask;
                } else {
                    throw HookFormatError(QStringLiteral("Unknown hook permissionDecision type: ") + *pd +
                                          QStringLiteral(". Valid types are: allow, deny, ask"));
                }
            }
            r.permissionDecisionReason = text(s, "permissionDecisionReason");
            r.updatedInput = object(s, "updatedInput");
            r.additionalContext = text(s, "additionalContext");
            break;
        }
        case HookEvent::userPromptSubmit:
        case HookEvent::postToolUseFailure:
        case HookEvent::subagentStart:
        case HookEvent::setup:
            r.additionalContext = text(s, "additionalContext");
            break;
        case HookEvent::postToolUse:
            r.additionalContext = text(s, "additionalContext");
            // Taken as it is, whatever its JSON type; only null counts as absent.
            if (const Json* v = present(s, "updatedMCPToolOutput"))
                r.updatedMCPToolOutput = *v;
            break;
        case HookEvent::permissionRequest: {
            const Json* d = present(s, "decision");
            if (d && d->is_object()) {
                const std::optional<QString> behavior = text(*d, "behavior");
                if (behavior == QLatin1String("allow")) {
                    r.permissionBehavior = HookPermissionBehavior::allow;
                    r.updatedInput = object(*d, "updatedInput");
                } else if (behavior == QLatin1String("deny")) {
                    // Unlike a preToolUse denial this records no blocking error; the refusal
                    // travels in permissionBehavior and its reason.
                    r.permissionBehavior = HookPermissionBehavior::deny;
                    const std::optional<QString> message = text(*d, "message");
                    r.permissionDecisionReason = message;
                    // Only a boolean true ends the turn: {"behavior": "deny", "message": "no",
                    // "interrupt": true} sets preventContinuation and makes "no" the stop reason,
                    // in place of a top-level one.
                    if (const auto it = d->find("interrupt"); it != d->end() && it->is_boolean() && it->get<bool>()) {
                        r.preventContinuation = true;
                        r.stopReason = message;
                    }
                }
            }
            break;
        }
        case HookEvent::permissionDenied:
            r.retry = boolean(s, "retry");
            break;
        case HookEvent::sessionStart:
            r.additionalContext = text(s, "additionalContext");
            r.initialUserMessage = text(s, "initialUserMessage");
            r.watchPaths = textList(s, "watchPaths");
            break;
        case HookEvent::cwdChanged:
        case HookEvent::fileChanged:
            r.watchPaths = textList(s, "watchPaths");
            break;
        case HookEvent::preElicitation:
        case HookEvent::elicitationResult:
            if (const auto action = text(s, "action")) {
                // Any action text is passed on together with its content, but only "decline" also
                // blocks.
                Json response{{"action", *action}};
                if (const Json* content = present(s, "content"))
                    response["content"] = *content;
                r.elicitationResponse = std::move(response);
                if (*action == QLatin1String("decline"))
                    blockingError = reason.value_or(event == HookEvent::preElicitation ? QStringLiteral("Elicitation denied by hook")
                                                                                        : QStringLiteral("Elicitation result blocked by hook"));
            }
            break;
        // Nothing more is read for the other events, though their hookEventName has been checked
        // by now.
        default:
            break;
        }
    }

    // Applied last so that the branches above only have to record a reason; outcome, text and
    // command are then set together.
    if (blockingError) {
        r.outcome = HookOutcome::blocking;
        r.errorText = blockingError;
        r.blockingCommand = command;
    }
    return r;
}

bool asksOnlyToRunInBackground(const Json& o, HookEvent event)
{
    const auto async = o.find("async");
    // The flag counts only as a boolean true, so {"async": "true"} is no request.
    if (async == o.end() || !async->is_boolean() || !async->get<bool>())
        return false;
    try {
        // A trial parse whose result is thrown away: {"async": true} alone gives true, while
        // {"async": true, "decision": "approve"} gives false. A systemMessage or additionalContext
        // beside the flag does not count as a verdict.
        const HookExecutionResult r = parseSyncHookJsonOutput(QString(), event, QString(), o);
        return r.outcome != HookOutcome::blocking && r.permissionBehavior == HookPermissionBehavior::passthrough && !r.preventContinuation &&
               !r.updatedInput && !r.elicitationResponse;
    } catch (const std::exception&) {
        // An answer that does not parse may hold a garbled verdict, so it is not taken for a plain
        // background request.
        return false;
    }
}

QString hookLeftTheGateText(const QString& command)
{
    return I("The hook {command} went to the background before giving its verdict, so the tool was not run.", {{"command", command}});
}

HookExecutionResult backgroundOnlyResult(QString hookName, HookEvent event, const QString& command)
{
    // Where a failed hook blocks, leaving for the background has to count as no verdict; a success
    // here would let the tool run unjudged.
    if (failedHookBlocks(event))
        return hookGaveNoVerdict(std::move(hookName), event, hookLeftTheGateText(command), command);
    return HookExecutionResult::of(std::move(hookName), HookOutcome::success);
}

Task<HookExecutionResult> judgeHookAnswer(qsizetype answerSize, std::function<HookExecutionResult()> judge)
{
    // Short answers, the limit included, are judged at once in this coroutine. Longer ones go to a
    // worker, so judge must not touch state bound to the calling thread, and what it captures by
    // reference must outlive the await.
    if (answerSize <= kHookAnswerReadOnLoopBytes)
        co_return judge();
    co_return co_await onWorker<HookExecutionResult>(std::move(judge));
}

} // namespace tallisk
