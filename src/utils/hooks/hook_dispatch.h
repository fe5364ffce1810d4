#pragma once

#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// Ordered by strength: the strongest behaviour over all hooks wins.
enum class HookPermissionBehavior { passthrough, allow, ask, deny };
QString hookPermissionBehaviorName(HookPermissionBehavior behavior);

// The outcome of one dispatch of one hook event.
struct AggregatedHookResult {
    HookPermissionBehavior permissionBehavior = HookPermissionBehavior::passthrough;
    std::optional<QString> message;
    QStringList additionalContexts;
    QStringList systemMessages;
    QStringList successOutputs;
    QStringList blockingReasons;
    QStringList blockingCommands;
    QStringList nonBlockingErrors;
    std::optional<Json> updatedInput;
    std::optional<Json> updatedMcpToolOutput;
    bool preventContinuation = false;
    std::optional<QString> stopReason;
    bool retry = false;
    std::optional<QString> firstBlockingHookName;

    bool hasBlock() const { return !blockingReasons.isEmpty() || permissionBehavior == HookPermissionBehavior::deny; }
};

// What one event's hooks receive: the wire fields ("hook_event_name", "session_id", "cwd",
// "tool_name", …) and, for the in-process events, the history and the new reply.
struct HookInput {
    QString event;
    Json fields = Json::object();
    QList<MessagePtr> history;
    std::shared_ptr<const AssistantMessage> newMessage;
};

// The hooks of one event for one session: internal callbacks, plugin and policy hooks, and the
// session's configured hooks.
struct HookEventBundle {
    int internalCount = 0;
    Json pluginAndPolicy = Json::array();
    Json session = Json::array();
    bool isEmpty() const { return internalCount == 0 && pluginAndPolicy.empty() && session.empty(); }
};

struct HookDispatchOptions {
    // (event, hook name, label, outcome); no outcome while the hook runs.
    std::function<void(const QString&, const QString&, const QString&, const std::optional<QString>&)> progressListener;
    std::function<Task<Json>(Json prompt)> requestPrompt;
    std::optional<AbortSignal> signal;
};

class HookRegistry {
public:
    virtual ~HookRegistry() = default;
    virtual HookEventBundle bundleFor(const QString& event, const QString& sessionId) const = 0;
    // The user messages of the session's asynchronous hooks that finished since the last drain.
    virtual QList<MessagePtr> drainAsyncHookResponses(const QString& sessionId) { return {}; }
    // The user messages SessionStart hooks left for the session.
    virtual QList<MessagePtr> drainSessionStartHookMessages(const QString& sessionId) { return {}; }
};

class HookDispatcher {
public:
    virtual ~HookDispatcher() = default;
    // A hook's own failure does not make the dispatch fail.
    virtual Task<AggregatedHookResult> dispatch(HookInput input, HookEventBundle bundle, QString matchQuery,
                                                HookDispatchOptions options) = 0;
    // Fired without waiting (StopFailure, Notification).
    virtual void dispatchOutsideLoop(HookInput input, QString matchQuery) {}
};

// Stand in until the hooks subsystem is wired: no event has hooks, and a dispatch changes nothing.
class NoHookRegistry final : public HookRegistry {
public:
    HookEventBundle bundleFor(const QString&, const QString&) const override { return {}; }
};

class NoHookDispatcher final : public HookDispatcher {
public:
    Task<AggregatedHookResult> dispatch(HookInput, HookEventBundle, QString, HookDispatchOptions) override;
};

} // namespace tallisk
