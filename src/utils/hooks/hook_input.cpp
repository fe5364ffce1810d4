/*
 * Turns a hook input into the JSON object that hooks see. inputToJson writes the keys shared by
 * the events first and then calls the input's private virtual writeEventKeys, which appends the
 * event's own keys. The order of the assignments is the order of the keys in the result, and the
 * tests compare it, so moving a line changes the output. hookToolCallOf goes the other way and
 * uses the event value to get from the base class to the tool call fields.
 */
#include "utils/hooks/hook_input.h"

namespace tallisk {

namespace {
// An unset value leaves the key out instead of writing null. A value that is set but empty is
// still written, as "".
void putOptional(Json& out, const char* key, const std::optional<QString>& value)
{
    if (value)
        out[key] = *value;
}

// Takes the HookToolCallFields base of an input, so callers can pass *this. They call it first,
// which puts the three tool keys ahead of the event's own.
void putTool(Json& out, const HookToolCallFields& f)
{
    out["tool_name"] = f.toolName;
    out["tool_input"] = f.toolInput;
    out["tool_use_id"] = f.toolUseId;
}
// The two task inputs have no common base for these fields, so they are passed one by one.
void putTask(Json& out, const QString& id, const QString& subject, const QString& description)
{
    out["task_id"] = id;
    out["task_subject"] = subject;
    out["task_description"] = description;
}
} // namespace

void PreToolUseInput::writeEventKeys(Json& out) const
{
    putTool(out, *this);
}

void PostToolUseInput::writeEventKeys(Json& out) const
{
    putTool(out, *this);
    out["tool_response"] = toolResponse;
}

void PostToolUseFailureInput::writeEventKeys(Json& out) const
{
    putTool(out, *this);
    out["error"] = error;
}

void UserPromptSubmitInput::writeEventKeys(Json& out) const
{
    out["prompt"] = prompt;
}

void PostSamplingInput::writeEventKeys(Json& out) const
{
    // A missing message and a message without text both give "", so the key is present in either
    // case.
    out["assistant_text"] = assistantMessage ? assistantMessage->content().value_or(QString()) : QString();
    // Hooks get only the number of messages, not their content: two messages give 2. The cast
    // fixes the integer type that the JSON value is built from.
    out["history_length"] = qint64(messages.size());
}

void StopInput::writeEventKeys(Json& out) const
{
    out["stop_hook_active"] = stopHookActive;
    out["last_assistant_message"] = lastAssistantMessage;
}

void TaskCreatedInput::writeEventKeys(Json& out) const
{
    putTask(out, taskId, taskSubject, taskDescription);
}

void TaskCompletedInput::writeEventKeys(Json& out) const
{
    putTask(out, taskId, taskSubject, taskDescription);
}

void PreCompactInput::writeEventKeys(Json& out) const
{
    out["trigger"] = trigger;
    putOptional(out, "custom_instructions", customInstructions);
}

void PostCompactInput::writeEventKeys(Json& out) const
{
    out["trigger"] = trigger;
    out["compact_summary"] = compactSummary;
}

void SessionStartInput::writeEventKeys(Json& out) const
{
    out["source"] = source;
}

void SessionEndInput::writeEventKeys(Json& out) const
{
    out["reason"] = reason;
}

void SubagentStopInput::writeEventKeys(Json& out) const
{
    out["stop_hook_active"] = stopHookActive;
    out["agent_transcript_path"] = agentTranscriptPath;
    putOptional(out, "last_assistant_message", lastAssistantMessage);
}

void StopFailureInput::writeEventKeys(Json& out) const
{
    out["error"] = error;
    out["error_details"] = errorDetails;
}

void PermissionRequestInput::writeEventKeys(Json& out) const
{
    putTool(out, *this);
    // Unset suggestions leave the key out. A list that is empty, or whose entries are all skipped
    // below, is still written as [].
    if (!permissionSuggestions)
        return;
    Json list = Json::array();
    for (const PermissionUpdate& update : *permissionSuggestions) {
        // The auto-mode rules update has no wire form; hooks never see it.
        if (std::holds_alternative<SetAutoModeRulesUpdate>(update))
            continue;
        list.push_back(permissionUpdateToJson(update));
    }
    out["permission_suggestions"] = std::move(list);
}

void PermissionDeniedInput::writeEventKeys(Json& out) const
{
    putTool(out, *this);
    out["reason"] = reason;
}

void NotificationInput::writeEventKeys(Json& out) const
{
    out["message"] = message;
    out["notification_type"] = notificationType;
    putOptional(out, "title", title);
}

void PreElicitationInput::writeEventKeys(Json& out) const
{
    out["mcp_server_name"] = mcpServerName;
    out["message"] = message;
    out["mode"] = mode;
    putOptional(out, "url", url);
    putOptional(out, "elicitation_id", elicitationId);
    // Tests whether a schema is set, not what it holds, so a schema that is itself JSON null would
    // still be written.
    if (requestedSchema)
        out["requested_schema"] = *requestedSchema;
}

void ElicitationResultInput::writeEventKeys(Json& out) const
{
    out["mcp_server_name"] = mcpServerName;
    out["action"] = action;
    if (content)
        out["content"] = *content;
    out["mode"] = mode;
    putOptional(out, "elicitation_id", elicitationId);
}

void SetupInput::writeEventKeys(Json& out) const
{
    out["trigger"] = trigger;
}

void ConfigChangeInput::writeEventKeys(Json& out) const
{
    out["source"] = source;
}

void InstructionsLoadedInput::writeEventKeys(Json& out) const
{
    out["file_path"] = filePath;
    out["memory_type"] = memoryType;
    out["load_reason"] = loadReason;
}

void CwdChangedInput::writeEventKeys(Json& out) const
{
    out["old_cwd"] = oldCwd;
    out["new_cwd"] = newCwd;
}

void FileChangedInput::writeEventKeys(Json& out) const
{
    out["file_path"] = filePath;
    out["event"] = fileEvent;
}

Json inputToJson(const HookInput& input)
{
    // Starts as an object, so the result has the same JSON type whichever keys follow.
    Json out = Json::object();
    out["hook_event_name"] = HookEventX::wireName(input.event());
    out["session_id"] = input.sessionId;
    putOptional(out, "cwd", input.cwd);
    putOptional(out, "transcript_path", input.transcriptPath);
    putOptional(out, "permission_mode", input.permissionMode);
    putOptional(out, "agent_id", input.agentId);
    putOptional(out, "agent_type", input.agentType);
    // Must come after the shared keys to keep them in front. An event key with the same name as a
    // shared one would overwrite its value, so new event keys need names of their own.
    input.writeEventKeys(out);
    return out;
}

// The result points into the input and is valid only as long as the input lives.
// PermissionDeniedInput has the same fields but takes the default branch, so it gives null too.
const HookToolCallFields* hookToolCallOf(const HookInput& input)
{
    switch (input.event()) {
    case HookEvent::preToolUse:
        // The cast relies on event() matching the concrete class, which the constructors ensure.
        // It has to name the derived class first: HookToolCallFields is a second base, and the
        // return converts to it with the right address offset.
        return static_cast<const PreToolUseInput*>(&input);
    case HookEvent::postToolUse:
        return static_cast<const PostToolUseInput*>(&input);
    case HookEvent::postToolUseFailure:
        return static_cast<const PostToolUseFailureInput*>(&input);
    case HookEvent::permissionRequest:
        return static_cast<const PermissionRequestInput*>(&input);
    default:
        return nullptr;
    }
}

} // namespace tallisk
