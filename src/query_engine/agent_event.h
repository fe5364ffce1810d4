/*
 * Defines the events a turn sends to its listener: a common base with a kind tag, a template that
 * binds one tag to one class, and a small class for each kind with its data. A producer builds an
 * event, often as a temporary, and passes it by reference to an AgentEventCallback. The consumer
 * switches on kind() and calls as<T>() to reach the data. Fields are const, and larger objects
 * such as messages are held by shared pointer, so a consumer can keep the message without keeping
 * the event.
 */
#pragma once

#include "types/tool_call.h"
#include "types/message.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tallisk {

// A shared_ptr member needs no full type, so a consumer that reads into the request or the
// transition must include its header itself.
class PermissionRequest;
struct LoopTransition;

enum class AgentEventKind {
    systemMessage,
    metaMessage,
    userInput,
    subagentDone,
    subagentToolResult,
    subagentToolCall,
    subagentMessage,
    subagentStart,
    hookBlock,
    snipBoundary,
    compactError,
    compactDone,
    compactStart,
    permissionAsk,
    maxIterations,
    error,
    toolResultMessage,
    assistantMessage,
    message,
    toolResult,
    toolCall,
    projectInference,
    reasoningDelta,
    textDelta,
    iterationStart,
    thinking,
    hookProgress,
};

// What a turn reports to the chat, one immutable event at a time. Consumers switch on kind()
// and ignore kinds they do not handle.
class AgentEvent {
public:
    // Lets an event held through a pointer to the base be destroyed as its real class.
    virtual ~AgentEvent() = default;
    virtual AgentEventKind kind() const = 0;

    // Compares the tag and then casts without RTTI: on a text delta,
    // as<AgentReasoningDeltaEvent>() gives null. The cast is right only while no two classes share
    // a kind. The pointer refers to the event itself and must not outlive it; for a temporary that
    // means the end of the callback.
    template <typename T>
    const T* as() const
    {
        return kind() == T::kKind ? static_cast<const T*>(this) : nullptr;
    }
};

// Called synchronously, in order; a consumer with slow work starts it and returns.
using AgentEventCallback = std::function<void(const AgentEvent&)>;

// An error object or a text.
using AgentErrorValue = std::variant<QString, std::exception_ptr>;

// Feeds both the static tag that as() compares and the virtual kind() from the same K, so the two
// cannot disagree. kind() is final to keep a derived class from breaking that.
template <AgentEventKind K>
class AgentEventOf : public AgentEvent {
public:
    static constexpr AgentEventKind kKind = K;
    AgentEventKind kind() const final { return K; }
};

// For events whose arrival says everything: they carry no data, and the macro is undefined again
// right after its last use.
#define TALLISK_EMPTY_AGENT_EVENT(Name, Kind) \
    class Name final : public AgentEventOf<AgentEventKind::Kind> {};

TALLISK_EMPTY_AGENT_EVENT(AgentSubagentToolResultEvent, subagentToolResult)
TALLISK_EMPTY_AGENT_EVENT(AgentSubagentToolCallEvent, subagentToolCall)
TALLISK_EMPTY_AGENT_EVENT(AgentSubagentMessageEvent, subagentMessage)
TALLISK_EMPTY_AGENT_EVENT(AgentCompactDoneEvent, compactDone)
TALLISK_EMPTY_AGENT_EVENT(AgentCompactStartEvent, compactStart)
TALLISK_EMPTY_AGENT_EVENT(AgentMaxIterationsEvent, maxIterations)
TALLISK_EMPTY_AGENT_EVENT(AgentProjectInferenceEvent, projectInference)
TALLISK_EMPTY_AGENT_EVENT(AgentThinkingEvent, thinking)

#undef TALLISK_EMPTY_AGENT_EVENT

class AgentSystemMessageEvent final : public AgentEventOf<AgentEventKind::systemMessage> {
public:
    // In the initializer, the name inside std::move is the parameter and the one outside is the
    // field.
    explicit AgentSystemMessageEvent(std::shared_ptr<const SystemMessage> message) : message(std::move(message)) {}
    const std::shared_ptr<const SystemMessage> message;
};

class AgentMetaMessageEvent final : public AgentEventOf<AgentEventKind::metaMessage> {
public:
    explicit AgentMetaMessageEvent(std::shared_ptr<const UserMessage> message) : message(std::move(message)) {}
    const std::shared_ptr<const UserMessage> message;
};

class AgentUserInputEvent final : public AgentEventOf<AgentEventKind::userInput> {
public:
    explicit AgentUserInputEvent(std::shared_ptr<const UserMessage> message) : message(std::move(message)) {}
    const std::shared_ptr<const UserMessage> message;
};

class AgentSubagentDoneEvent final : public AgentEventOf<AgentEventKind::subagentDone> {
public:
    AgentSubagentDoneEvent(QString status, std::optional<QString> error = std::nullopt)
        : status(std::move(status)), error(std::move(error))
    {
    }
    const QString status; // "completed" on a normal end
    // Separate from status, so that a subagent can end without any error text.
    const std::optional<QString> error;
};

class AgentSubagentStartEvent final : public AgentEventOf<AgentEventKind::subagentStart> {
public:
    AgentSubagentStartEvent(QString parentToolCallId, QString agentId, QString agentType, bool isAsync, QString sidechainPath)
        : parentToolCallId(std::move(parentToolCallId)),
          agentId(std::move(agentId)),
          agentType(std::move(agentType)),
          isAsync(isAsync),
          sidechainPath(std::move(sidechainPath))
    {
    }
    const QString parentToolCallId; // "" when none
    const QString agentId;
    const QString agentType;
    const bool isAsync;
    const QString sidechainPath;
};

// Carries no iteration number; a consumer that wants one has to remember it from the last
// AgentIterationStartEvent.
class AgentHookBlockEvent final : public AgentEventOf<AgentEventKind::hookBlock> {
public:
    AgentHookBlockEvent(QString hookName, int attempt, QString reason)
        : hookName(std::move(hookName)), attempt(attempt), reason(std::move(reason))
    {
    }
    const QString hookName;
    const int attempt; // 1-based count of blocks by this hook in the turn
    const QString reason;
};

class AgentSnipBoundaryEvent final : public AgentEventOf<AgentEventKind::snipBoundary> {
public:
    AgentSnipBoundaryEvent(QStringList removedUuids, std::optional<QString> reason)
        : removedUuids(std::move(removedUuids)), reason(std::move(reason))
    {
    }
    const QStringList removedUuids;
    const std::optional<QString> reason;
};

// Reports a compaction that failed. The turn itself goes on, which sets this apart from an
// AgentErrorEvent.
class AgentCompactErrorEvent final : public AgentEventOf<AgentEventKind::compactError> {
public:
    AgentCompactErrorEvent(AgentErrorValue error, std::optional<QString> stackTrace = std::nullopt)
        : error(std::move(error)), stackTrace(std::move(stackTrace))
    {
    }
    // Holds either form, so a reader has to test which one is there before using it.
    const AgentErrorValue error;
    const std::optional<QString> stackTrace;
};

class AgentPermissionAskEvent final : public AgentEventOf<AgentEventKind::permissionAsk> {
public:
    AgentPermissionAskEvent(std::shared_ptr<PermissionRequest> request, QString toolCallId)
        : request(std::move(request)), toolCallId(std::move(toolCallId))
    {
    }
    // Not const, unlike the messages in other events: whoever receives the event can act on the
    // request through this pointer.
    const std::shared_ptr<PermissionRequest> request;
    const QString toolCallId;
};

class AgentErrorEvent final : public AgentEventOf<AgentEventKind::error> {
public:
    AgentErrorEvent(AgentErrorValue error, std::optional<QString> stackTrace = std::nullopt)
        : error(std::move(error)), stackTrace(std::move(stackTrace))
    {
    }
    const AgentErrorValue error;
    const std::optional<QString> stackTrace;
};

// A tool's result in the form of a user message. The turn's diagnostics read its uuid, so a turn
// must not send this event with a null message.
class AgentToolResultMessageEvent final : public AgentEventOf<AgentEventKind::toolResultMessage> {
public:
    explicit AgentToolResultMessageEvent(std::shared_ptr<const UserMessage> message) : message(std::move(message)) {}
    const std::shared_ptr<const UserMessage> message;
};

class AgentAssistantMessageEvent final : public AgentEventOf<AgentEventKind::assistantMessage> {
public:
    // As with tool result messages, the turn's diagnostics read the uuid, so the pointer must be
    // set.
    explicit AgentAssistantMessageEvent(std::shared_ptr<const AssistantMessage> message) : message(std::move(message)) {}
    const std::shared_ptr<const AssistantMessage> message;
};

class AgentMessageEvent final : public AgentEventOf<AgentEventKind::message> {
public:
    explicit AgentMessageEvent(QString text) : text(std::move(text)) {}
    const QString text;
};

// The result as JSON. The turn's counters treat an object with "ok" set to false as failed and
// look at a text under "error" for the cause; a result without "ok" counts as a success.
class AgentToolResultEvent final : public AgentEventOf<AgentEventKind::toolResult> {
public:
    AgentToolResultEvent(QString toolCallId, Json result, bool resultTruncated)
        : toolCallId(std::move(toolCallId)), result(std::move(result)), resultTruncated(resultTruncated)
    {
    }
    const QString toolCallId;
    const Json result;
    const bool resultTruncated;
};

class AgentToolCallEvent final : public AgentEventOf<AgentEventKind::toolCall> {
public:
    explicit AgentToolCallEvent(ToolCall call) : call(std::move(call)) {}
    const ToolCall call;
};

class AgentReasoningDeltaEvent final : public AgentEventOf<AgentEventKind::reasoningDelta> {
public:
    // The flag defaults to false, the normal case in which the text is appended to what came
    // before.
    explicit AgentReasoningDeltaEvent(QString text, bool replacesEarlier = false) : text(std::move(text)), replacesEarlier(replacesEarlier) {}
    const QString text;
    // The reasoning shown so far was of a dropped attempt: this text starts it anew.
    const bool replacesEarlier;
};

class AgentTextDeltaEvent final : public AgentEventOf<AgentEventKind::textDelta> {
public:
    explicit AgentTextDeltaEvent(QString text) : text(std::move(text)) {}
    const QString text;
};

class AgentIterationStartEvent final : public AgentEventOf<AgentEventKind::iterationStart> {
public:
    // The default leaves the transition null, so a reader must check it before asking for its
    // name.
    AgentIterationStartEvent(int iteration, std::shared_ptr<const LoopTransition> transition = nullptr)
        : iteration(iteration), transition(std::move(transition))
    {
    }
    const int iteration; // 1-based
    const std::shared_ptr<const LoopTransition> transition; // none for the first iteration
};

class AgentHookProgressEvent final : public AgentEventOf<AgentEventKind::hookProgress> {
public:
    AgentHookProgressEvent(QString hookEvent, QString hookName, QString label, std::optional<QString> outcome)
        : hookEvent(std::move(hookEvent)), hookName(std::move(hookName)), label(std::move(label)), outcome(std::move(outcome))
    {
    }
    const QString hookEvent;
    const QString hookName;
    const QString label;
    // The same hook can thus be reported twice, first without and later with an outcome.
    // Diagnostics write "running" for the missing one.
    const std::optional<QString> outcome; // none while the hook runs
};

} // namespace tallisk
