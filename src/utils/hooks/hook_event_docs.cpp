/*
 * Supplies the fixed help texts of a hook event: when it fires, what its matcher is compared with,
 * and what a hook's outcome is said to do. One switch picks the event's case and builds a new
 * HookEventDoc from literals, without shared state. The texts only describe behaviour and decide
 * none of it, so a change in how an event is handled has to be repeated here by hand.
 */
#include "utils/hooks/hook_event_docs.h"

namespace tallisk {

HookEventDoc hookEventDoc(HookEvent event)
{
    // The switch lists each enumerator and has no default, so a compiler that warns about
    // unhandled enumerators can point out a new event that still lacks its texts.
    switch (event) {
    case HookEvent::preToolUse:
        // The ellipsis in the matcher hint is not ASCII. QStringLiteral stores UTF-16, so it
        // survives; building the text with fromLatin1, as the event names are, would garble it.
        return {QStringLiteral("Before a tool runs"), QStringLiteral("Tool name (Bash, Read, Edit…; supports `A|B` and regex)"), QStringLiteral("Receives the tool name and the input JSON. Exit code 0 proceeds; 2 blocks this call and hands stderr to the model; any other code only notifies you.")};
    case HookEvent::postToolUse:
        return {QStringLiteral("After a tool succeeds"), QStringLiteral("Tool name"), QStringLiteral("Receives the input and the tool result. Exit code 0 proceeds; 2 immediately hands stderr to the model; any other code only notifies you.")};
    case HookEvent::postToolUseFailure:
        return {QStringLiteral("After a tool fails"), QStringLiteral("Tool name"), QStringLiteral("Receives the tool name, input, and error. Exit code 2 hands stderr to the model; any other code only notifies you.")};
    case HookEvent::userPromptSubmit:
        // std::nullopt says that the event has no matcher at all, which is different from a hint
        // that is present but empty.
        return {QStringLiteral("After you submit a message, before it reaches the model"), std::nullopt, QStringLiteral("Receives your input text. Exit code 2 drops the message and shows stderr to you.")};
    case HookEvent::postSampling:
        return {QStringLiteral("After the model responds, before tools run"), std::nullopt, QStringLiteral("Receives this turn's model output. Exit code 2 blocks the turn and feeds stderr back to the model.")};
    case HookEvent::stop:
        // Code 2 is worded here as going on instead of stopping, because the event being held back
        // is the end of the turn; subagentStop below follows the same pattern.
        return {QStringLiteral("When the turn is about to end"), std::nullopt, QStringLiteral("Exit code 2 lets the model continue for another turn (stderr becomes the follow-up instruction).")};
    case HookEvent::taskCreated:
        return {QStringLiteral("After a todo is created"), std::nullopt, QStringLiteral("Exit code 2 undoes the creation (the todo is removed).")};
    case HookEvent::taskCompleted:
        return {QStringLiteral("When a todo is marked complete"), std::nullopt, QStringLiteral("Exit code 2 blocks the state change.")};
    case HookEvent::preCompact:
        // The values in parentheses are those PreCompactInput::trigger carries, "manual" and
        // "auto", so the hint and the field have to stay in step.
        return {QStringLiteral("Before the context is compacted"), QStringLiteral("Trigger (manual / auto)"), QStringLiteral("stdout is merged into the compaction prompt as extra instructions.")};
    case HookEvent::postCompact:
        return {QStringLiteral("After the context is compacted"), QStringLiteral("Trigger (manual / auto)"), QStringLiteral("stdout is shown to you as a message.")};
    case HookEvent::sessionStart:
        // Unlike the exit code events, this one is described by what happens to stdout. The listed
        // sources are the values of SessionStartInput::source.
        return {QStringLiteral("When a session starts"), QStringLiteral("Source (startup / resume / compact)"), QStringLiteral("stdout is injected into this turn as extra context.")};
    case HookEvent::sessionEnd:
        return {QStringLiteral("When a session ends"), QStringLiteral("Reason (logout / clear)"), QStringLiteral("For wrap-up actions only; the output never enters the chat.")};
    case HookEvent::subagentStart:
        return {QStringLiteral("When a subagent starts"), QStringLiteral("Subagent type"), QStringLiteral("Exit code 2 prevents the subagent from starting.")};
    case HookEvent::subagentStop:
        return {QStringLiteral("When a subagent is about to finish"), QStringLiteral("Subagent type"), QStringLiteral("Exit code 2 pushes stderr back to the subagent so it keeps running.")};
    case HookEvent::stopFailure:
        return {QStringLiteral("When the turn ends on an API error"), QStringLiteral("Error type"), QStringLiteral("For observation and alerting only; it does not change the turn result.")};
    case HookEvent::permissionRequest:
        // The outcome is worded as a returned decision, not as an exit code; permissionDenied
        // below does the same with its retry flag.
        return {QStringLiteral("Before the permission dialog appears"), QStringLiteral("Tool name"), QStringLiteral("Returning allow / deny settles this request without showing a dialog.")};
    case HookEvent::permissionDenied:
        return {QStringLiteral("After a tool call is denied"), QStringLiteral("Tool name"), QStringLiteral("Returning `retry: true` tells the model it may retry the same call.")};
    case HookEvent::notification:
        return {QStringLiteral("Before a notification is shown"), QStringLiteral("Notification type (permission_prompt etc.)"), QStringLiteral("For observation and external wiring only; the notification itself is unchanged.")};
    case HookEvent::preElicitation:
        return {QStringLiteral("Before an MCP server asks you for input"), QStringLiteral("MCP server name"), QStringLiteral("It can answer on your behalf, or reject the request outright.")};
    case HookEvent::elicitationResult:
        return {QStringLiteral("Before an MCP input result is returned"), QStringLiteral("MCP server name"), QStringLiteral("It can rewrite the returned action or content, or turn it into a rejection.")};
    case HookEvent::setup:
        return {QStringLiteral("When the setup flow runs"), QStringLiteral("Trigger (init / maintenance)"), QStringLiteral("Used for wrap-up actions after initialization.")};
    case HookEvent::configChange:
        // The one source named is also the default of ConfigChangeInput::source.
        return {QStringLiteral("When settings change"), QStringLiteral("Change source (user_settings)"), QStringLiteral("Used to run follow-up actions after settings are edited.")};
    case HookEvent::instructionsLoaded:
        return {QStringLiteral("When instruction files load into the context"), std::nullopt, QStringLiteral("For observation only.")};
    case HookEvent::cwdChanged:
        return {QStringLiteral("When the persistent shell working directory changes"), std::nullopt, QStringLiteral("Used for directory-related follow-up actions.")};
    case HookEvent::fileChanged:
        return {QStringLiteral("When a watched file changes"), QStringLiteral("File name"), QStringLiteral("Commonly used to format and check a file after it is saved.")};
    }
    // Reached only when the argument holds a number that is no enumerator. The result then has two
    // empty texts and no matcher hint.
    return {};
}

} // namespace tallisk
