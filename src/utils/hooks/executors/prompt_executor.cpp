/*
 * Settles a hook by putting its condition to a model once. run() picks the model, builds the
 * question with promptText() and systemPrompt(), and turns the JSON answer into an outcome. A
 * false or absent "ok" blocks. A missing model, a timeout or an unusable answer goes through
 * hookGaveNoVerdict(), whose result depends on the event. run() catches what the model calls
 * throw, so those failures come back as results.
 */
#include "utils/hooks/executors/prompt_executor.h"

#include "utils/argument_substitution.h"
#include "utils/async/timeout.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"

namespace tallisk {

namespace {

// A tool result is carried by a UserMessage whose toolCallId is set, so that id and not the kind
// tells "tool: 42 files" from "user: count files". The casts rely on kind() naming the concrete
// class.
QString roleAndContent(const MessagePtr& m)
{
    switch (m->kind()) {
    case MessageKind::user: {
        const auto& u = static_cast<const UserMessage&>(*m);
        return (u.toolCallId ? QStringLiteral("tool: ") : QStringLiteral("user: ")) + u.text;
    }
    case MessageKind::assistant:
        return QStringLiteral("assistant: ") + m->content().value_or(QString());
    case MessageKind::system:
        return QStringLiteral("assistant: ") + static_cast<const SystemMessage&>(*m).text.value_or(QString());
    default:
        return QStringLiteral("assistant: ");
    }
}

} // namespace

// The two keys named here are the ones run() reads, so this wording and the checks there must
// change together.
QString PromptHookExecutor::systemPrompt()
{
    return QStringLiteral("You are evaluating a hook in the app.\n\n"
                          "Your response must be a JSON object matching one of the following schemas:\n"
                          "1. If the condition is met, return: {\"ok\": true}\n"
                          "2. If the condition is not met, return: {\"ok\": false, \"reason\": \"Reason for why it is not met\"}");
}

QString PromptHookExecutor::promptText(const QString& configured, const HookInput& input)
{
    // The input is filled in before the conversation is put in front, so a placeholder that
    // happens to occur in a message stays as it was written.
    QString text = substituteArguments(configured, QString::fromStdString(inputToJson(input).dump()));
    if (input.event() == HookEvent::stop) {
        const auto& stop = static_cast<const StopInput&>(input);
        if (!stop.messages.isEmpty()) {
            QStringList parts;
            for (const MessagePtr& m : stop.messages)
                parts << roleAndContent(m);
            text = parts.join(QStringLiteral("\n\n")) + QStringLiteral("\n\n") + text;
        }
    }
    return text;
}

Task<HookExecutionResult> PromptHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int>, HookPromptRequester,
                                                  std::optional<AbortSignal> signal) const
{
    const auto* prompt = dynamic_cast<const PromptHookConfig*>(config.get());
    if (!prompt)
        co_return hookGaveNoVerdict(QStringLiteral("prompt:?"), input->event(),
                                    QStringLiteral("PromptHookExecutor received non-prompt config: ") + config->typeName(), config->typeName());
    const QString name = QStringLiteral("prompt:") + truncateHookText(prompt->prompt);
    std::optional<AiModel> model;
    try {
        // The configured model is tried first; the auxiliary one serves when none is configured,
        // no resolver is set or the id finds nothing. An exception from either lookup ends the
        // search with no model.
        if (prompt->model && services_.resolveModel)
            model = co_await services_.resolveModel(*prompt->model);
        if (!model && services_.smallFastModel)
            model = co_await services_.smallFastModel();
    } catch (const std::exception&) {
        model.reset();
    }
    if (!model || !services_.askJson)
        co_return hookGaveNoVerdict(name, input->event(), QStringLiteral("Prompt hook failed: No active AI model available"), prompt->prompt);

    const int timeoutMs = prompt->timeout ? int(prompt->timeout->count() / 1000) : kDefaultTimeoutMs;
    HookExecutionResult result = HookExecutionResult::of(name, HookOutcome::success);
    try {
        const Json answer = co_await services_.askJson(*model, systemPrompt(), promptText(prompt->prompt, *input), timeoutMs, signal);
        const auto ok = answer.find("ok");
        const auto reasonIt = answer.find("reason");
        // Wrong types are thrown to the handler below and end as no verdict: {"ok": "yes"} fails,
        // while {"ok": false, "reason": null} passes as a refusal with an empty reason.
        if ((ok != answer.end() && !ok->is_boolean()) || (reasonIt != answer.end() && !reasonIt->is_string() && !reasonIt->is_null()))
            throw std::runtime_error("the answer is not a verdict object");
        if (ok == answer.end() || !ok->get<bool>()) {
            const QString reason = reasonIt != answer.end() && reasonIt->is_string() ? QString::fromStdString(reasonIt->get<std::string>()) : QString();
            result.outcome = HookOutcome::blocking;
            result.permissionBehavior = HookPermissionBehavior::passthrough;
            result.errorText = QStringLiteral("Prompt hook condition was not met: ") + reason;
            result.blockingCommand = prompt->prompt;
            // A block, not a stop: the loop hands the reason back to the model, which is what
            // asking the hook was for. Ending the turn here would drop the verdict unheard.
            result.stopReason = reason;
        }
    } catch (const TimeoutError&) {
        // Handled ahead of the general case so that the text names the timeout, even if the signal
        // has been aborted too.
        result = hookGaveNoVerdict(name, input->event(), QStringLiteral("Prompt hook timed out: ") + prompt->prompt, prompt->prompt);
    } catch (const std::exception& e) {
        // After an abort the exception is taken for the cancellation itself, so an event whose
        // failed hooks refuse is not refused on that account.
        if (signal && signal->isAborted())
            result = HookExecutionResult::of(name, HookOutcome::cancelled);
        else
            result = hookGaveNoVerdict(name, input->event(), QStringLiteral("Prompt hook failed with error: ") + QString::fromUtf8(e.what()),
                                       prompt->prompt);
    }
    co_return result;
}

} // namespace tallisk
