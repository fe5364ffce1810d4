/*
 * Defines one input class per hook event, all derived from HookInput, which holds the event value
 * and the fields common to the events. The code that raises an event fills the public fields of
 * the matching class and shares it as a HookInputPtr, whose const target keeps hooks from changing
 * it. inputToJson then writes the common keys and lets the class add its own through
 * writeEventKeys. Events about a tool call also inherit HookToolCallFields, which hookToolCallOf
 * hands out without the caller knowing the concrete class.
 */
#pragma once

#include "types/message.h"
#include "utils/hooks/hook_event.h"
#include "utils/json.h"
#include "utils/permissions/permission_update.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

// A forward declaration is enough here, since PostSamplingInput only holds a shared_ptr to the
// class.
class ReadFileState;

// What the raiser of an event hands to every hook of one dispatch. Built once, then shared
// read-only; hooks see it as the JSON of inputToJson.
class HookInput {
public:
    // Lets a derived input be destroyed correctly through a pointer to HookInput.
    virtual ~HookInput() = default;

    // Names the concrete class as well as the event: hookToolCallOf picks its static_cast by this
    // value.
    HookEvent event() const noexcept { return event_; }

    QString sessionId; // the empty text when the raiser has no session
    // For this and the optional fields below, unset means that the key is missing from the JSON,
    // while sessionId is written even when empty.
    std::optional<QString> cwd;
    std::optional<QString> transcriptPath;
    std::optional<QString> permissionMode;
    std::optional<QString> agentId;
    std::optional<QString> agentType;

protected:
    // Each derived class passes its own enumerator here, and there is no setter, so the event
    // cannot drift away from the class.
    explicit HookInput(HookEvent event) : event_(event) {}
    // Copying is protected so that outside code cannot assign one input to another through base
    // references. That would copy event_ as well, and a StopInput marked preToolUse would make
    // hookToolCallOf cast to the wrong class. Copies between objects of the same derived class
    // still work.
    HookInput(const HookInput&) = default;
    HookInput& operator=(const HookInput&) = default;

private:
    // inputToJson needs friendship because writeEventKeys is private; the derived classes keep
    // their overrides private too, so serialising goes through that one function.
    friend Json inputToJson(const HookInput& input);
    // Appends the event's own keys, in their order.
    virtual void writeEventKeys(Json& out) const = 0;

    HookEvent event_;
};

using HookInputPtr = std::shared_ptr<const HookInput>;

// The fields of the events that are about one tool call.
struct HookToolCallFields {
    QString toolName;
    // Starts as an empty object, so an input that was never filled serialises as {} and not as
    // null.
    Json toolInput = Json::object();
    QString toolUseId;
};

// Adds no keys beyond the tool call itself, and hookToolCallOf can reach its fields.
class PreToolUseInput final : public HookInput, public HookToolCallFields {
public:
    PreToolUseInput() : HookInput(HookEvent::preToolUse) {}

private:
    void writeEventKeys(Json& out) const override;
};

class PostToolUseInput final : public HookInput, public HookToolCallFields {
public:
    PostToolUseInput() : HookInput(HookEvent::postToolUse) {}
    // An empty object until set, so the key is written as {} for a tool that returned nothing to
    // record.
    Json toolResponse = Json::object();

private:
    void writeEventKeys(Json& out) const override;
};

class PostToolUseFailureInput final : public HookInput, public HookToolCallFields {
public:
    PostToolUseFailureInput() : HookInput(HookEvent::postToolUseFailure) {}
    QString error;

private:
    void writeEventKeys(Json& out) const override;
};

class UserPromptSubmitInput final : public HookInput {
public:
    UserPromptSubmitInput() : HookInput(HookEvent::userPromptSubmit) {}
    QString prompt;

private:
    void writeEventKeys(Json& out) const override;
};

class PostSamplingInput final : public HookInput {
public:
    PostSamplingInput() : HookInput(HookEvent::postSampling) {}
    // May be null; the serialised text is then "".
    std::shared_ptr<const AssistantMessage> assistantMessage;
    // The JSON carries only the length of this list.
    QList<MessagePtr> messages;
    // For internal hooks only; never serialised.
    std::shared_ptr<ReadFileState> readFileState;

private:
    void writeEventKeys(Json& out) const override;
};

class StopInput final : public HookInput {
public:
    StopInput() : HookInput(HookEvent::stop) {}
    bool stopHookActive = false;
    // A plain text, so its key is written even when there is no message; SubagentStopInput uses an
    // optional and drops the key instead.
    QString lastAssistantMessage;
    QList<MessagePtr> messages; // not serialised

private:
    void writeEventKeys(Json& out) const override;
};

class TaskCreatedInput final : public HookInput {
public:
    TaskCreatedInput() : HookInput(HookEvent::taskCreated) {}
    QString taskId;
    QString taskSubject;
    QString taskDescription;

private:
    void writeEventKeys(Json& out) const override;
};

class TaskCompletedInput final : public HookInput {
public:
    TaskCompletedInput() : HookInput(HookEvent::taskCompleted) {}
    QString taskId;
    QString taskSubject;
    QString taskDescription;

private:
    void writeEventKeys(Json& out) const override;
};

class PreCompactInput final : public HookInput {
public:
    PreCompactInput() : HookInput(HookEvent::preCompact) {}
    QString trigger; // "manual" or "auto"
    // Left out of the JSON when unset, so hooks can tell missing instructions from empty ones.
    std::optional<QString> customInstructions;

private:
    void writeEventKeys(Json& out) const override;
};

class PostCompactInput final : public HookInput {
public:
    PostCompactInput() : HookInput(HookEvent::postCompact) {}
    QString trigger;
    QString compactSummary;

private:
    void writeEventKeys(Json& out) const override;
};

class SessionStartInput final : public HookInput {
public:
    SessionStartInput() : HookInput(HookEvent::sessionStart) {}
    QString source; // "startup", "resume" or "compact"

private:
    void writeEventKeys(Json& out) const override;
};

class SessionEndInput final : public HookInput {
public:
    SessionEndInput() : HookInput(HookEvent::sessionEnd) {}
    QString reason; // "clear" or "logout"

private:
    void writeEventKeys(Json& out) const override;
};

// Has no keys of its own, which is why its writeEventKeys is empty. The subagent is described by
// agentId and agentType of the base class, and these appear only when they are set.
class SubagentStartInput final : public HookInput {
public:
    SubagentStartInput() : HookInput(HookEvent::subagentStart) {}

private:
    void writeEventKeys(Json&) const override {}
};

class SubagentStopInput final : public HookInput {
public:
    SubagentStopInput() : HookInput(HookEvent::subagentStop) {}
    bool stopHookActive = false;
    QString agentTranscriptPath;
    // Unset drops the key, unlike the field of the same name in StopInput.
    std::optional<QString> lastAssistantMessage;

private:
    void writeEventKeys(Json& out) const override;
};

class StopFailureInput final : public HookInput {
public:
    StopFailureInput() : HookInput(HookEvent::stopFailure) {}
    QString error;
    QString errorDetails;

private:
    void writeEventKeys(Json& out) const override;
};

class PermissionRequestInput final : public HookInput, public HookToolCallFields {
public:
    PermissionRequestInput() : HookInput(HookEvent::permissionRequest) {}
    // Unset and empty differ: unset writes no key, empty writes []. Entries of type
    // SetAutoModeRulesUpdate are dropped on the way out, so the JSON list can be shorter than this
    // one.
    std::optional<std::vector<PermissionUpdate>> permissionSuggestions;

private:
    void writeEventKeys(Json& out) const override;
};

// Carries the tool call fields and writes them to the JSON, but hookToolCallOf returns null for
// it, so code that needs them has to use this class directly.
class PermissionDeniedInput final : public HookInput, public HookToolCallFields {
public:
    PermissionDeniedInput() : HookInput(HookEvent::permissionDenied) {}
    QString reason;

private:
    void writeEventKeys(Json& out) const override;
};

class NotificationInput final : public HookInput {
public:
    NotificationInput() : HookInput(HookEvent::notification) {}
    QString message;
    QString notificationType;
    // The only one of the three texts that can be missing from the JSON.
    std::optional<QString> title;

private:
    void writeEventKeys(Json& out) const override;
};

class PreElicitationInput final : public HookInput {
public:
    PreElicitationInput() : HookInput(HookEvent::preElicitation) {}
    QString mcpServerName;
    QString message;
    QString mode; // "form" or "url"
    std::optional<QString> url;
    std::optional<QString> elicitationId;
    // Holds any JSON value. Being set decides whether the key is written, so a set JSON null is
    // not the same as unset.
    std::optional<Json> requestedSchema;

private:
    void writeEventKeys(Json& out) const override;
};

class ElicitationResultInput final : public HookInput {
public:
    ElicitationResultInput() : HookInput(HookEvent::elicitationResult) {}
    QString mcpServerName;
    QString action;
    // Follows the same rule as requestedSchema above: written when set, whatever the value.
    std::optional<Json> content;
    QString mode;
    std::optional<QString> elicitationId;

private:
    void writeEventKeys(Json& out) const override;
};

class SetupInput final : public HookInput {
public:
    SetupInput() : HookInput(HookEvent::setup) {}
    // Used unless the raiser sets another trigger; the help text also lists "maintenance".
    QString trigger = QStringLiteral("init");

private:
    void writeEventKeys(Json& out) const override;
};

class ConfigChangeInput final : public HookInput {
public:
    ConfigChangeInput() : HookInput(HookEvent::configChange) {}
    QString source = QStringLiteral("user_settings");

private:
    void writeEventKeys(Json& out) const override;
};

class InstructionsLoadedInput final : public HookInput {
public:
    InstructionsLoadedInput() : HookInput(HookEvent::instructionsLoaded) {}
    QString filePath;
    QString memoryType;
    QString loadReason;

private:
    void writeEventKeys(Json& out) const override;
};

class CwdChangedInput final : public HookInput {
public:
    CwdChangedInput() : HookInput(HookEvent::cwdChanged) {}
    // Both directories are separate from the optional cwd of the base class, which has its own key
    // and is not filled from them.
    QString oldCwd;
    QString newCwd;

private:
    void writeEventKeys(Json& out) const override;
};

class FileChangedInput final : public HookInput {
public:
    FileChangedInput() : HookInput(HookEvent::fileChanged) {}
    QString filePath;
    QString fileEvent; // the "event" key: "add", "unlink" or "change"

private:
    void writeEventKeys(Json& out) const override;
};

// The object every executor sends: "hook_event_name", "session_id", the optional base keys
// that are set, then the event's own keys.
Json inputToJson(const HookInput& input);

// The tool call of a PreToolUse, PostToolUse, PostToolUseFailure or PermissionRequest input;
// null for every other event.
const HookToolCallFields* hookToolCallOf(const HookInput& input);

} // namespace tallisk
