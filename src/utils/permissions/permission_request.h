#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_decision.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

enum class PermissionResponseSource { human, hook, recheck, system, abort };
QString permissionResponseSourceName(PermissionResponseSource source); // "human", …

struct PermissionResponse {
    PermissionResponseSource source = PermissionResponseSource::human;
    bool stopTurn = false;
    bool allowed = false;
    std::optional<Json> updatedInput;
    bool userApproved = false;
    std::optional<QString> message;
    bool cancelled = false;
};

// One question to the user about one tool call. The first resolution wins: the user's answer,
// a hook, a recheck that now allows, an abort of the call's signal, or the headless reject.
class PermissionRequest {
public:
    // Re-runs the decision; true when the call is now allowed.
    using Recheck = std::function<Task<bool>()>;

    PermissionRequest(PermissionDecision decision, std::optional<PermissionExplanation> explanation, Json input, Recheck recheck,
                      std::optional<QString> path, std::optional<AbortSignal> signal, QString toolUseId, QString toolName,
                      std::optional<QString> agentId = std::nullopt, std::function<void(const QString&)> log = {});
    ~PermissionRequest();
    PermissionRequest(const PermissionRequest&) = delete;
    PermissionRequest& operator=(const PermissionRequest&) = delete;

    const PermissionDecision decision;
    const std::optional<PermissionExplanation> explanation;
    const Json input;
    const std::optional<QString> path;
    const QString toolUseId;
    const QString toolName;
    const std::optional<QString> agentId;

    bool isClaimed() const { return claimed_; }
    bool isResolved() const { return response_.isCompleted(); }
    bool isOpen() const { return !claimed_ && !isResolved(); }
    // Marks the request taken; false when it was already claimed or resolved.
    bool claim();
    // Completes once; later calls are ignored.
    void resolve(PermissionResponse response);
    void cancel(const QString& message = QStringLiteral("[Request interrupted by user for tool use]"));
    SharedFuture<PermissionResponse> response() const { return response_.future(); }
    void onSettled(std::function<void()> listener);

    // Starts the recheck; an allow resolves the request (source recheck).
    static void recheck(const std::shared_ptr<PermissionRequest>& request);
    bool hasRecheck() const { return bool(recheck_); }

private:
    static Task<void> runRecheck(std::shared_ptr<PermissionRequest> self);

    Recheck recheck_;
    std::optional<AbortSignal> signal_;
    AbortListenerId abortListener_ = 0;
    std::function<void(const QString&)> log_;
    Completer<PermissionResponse> response_;
    QList<std::function<void()>> settled_;
    bool claimed_ = false;
};

// The live permission requests of one conversation, keyed by tool use id.
class PermissionRequestQueue {
public:
    // std::logic_error "Duplicate live permission request: <id>" for a second live request; a
    // closed queue cancels the request at once.
    void add(const std::shared_ptr<PermissionRequest>& request);
    void cancelAll();
    // Re-runs the decisions of the open requests after a permission change.
    void recheck();
    void dispose();
    QList<std::shared_ptr<PermissionRequest>> pending() const;

private:
    using Live = QHash<QString, std::weak_ptr<PermissionRequest>>;
    // Shared with the requests' settle listeners, which may run after the queue is gone.
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
    bool closed_ = false;
};

} // namespace tallisk
