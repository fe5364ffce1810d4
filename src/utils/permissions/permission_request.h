#pragma once

// An asked tool call waiting for its one answer. The user, hooks, a recheck after the rules
// changed and the system may all answer; only the first delivery counts.

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class AbortSignal;

enum class PermissionResponseSource { human, hook, recheck, system, abort };
QString permissionResponseSourceName(PermissionResponseSource source); // "human"
QString permissionResponseSourceText(PermissionResponseSource source); // "PermissionResponseSource.human"

struct PermissionResponse {
    PermissionResponseSource source = PermissionResponseSource::system;
    bool stopTurn = false;
    bool allowed = false;
    std::optional<Json> updatedInput;
    bool userApproved = false;
    std::optional<QString> message;
    bool isCancelled = false;
    bool operator==(const PermissionResponse&) const = default;

    static const PermissionResponse& abortResponse();
};

using PermissionAsk = std::variant<PermissionAskConfirm, PermissionAskChoice>;

class PermissionRequest {
public:
    using Responder = std::function<Task<PermissionResponse>()>;
    using Recheck = std::function<Task<PermissionOutcome>()>;

    struct Init {
        PermissionAsk ask;
        std::optional<PermissionExplanation> explanation;
        Json input = Json::object();
        Recheck recheckDecision;
        std::optional<QString> path;
        std::shared_ptr<AbortSignal> signal;
        QString id;
        QString toolName;
        std::optional<QString> agentId;
        std::function<void(const QString&)> log;
    };
    // Registers the abort listener; a signal that already fired delivers the abort answer at once.
    static std::shared_ptr<PermissionRequest> create(Init init);
    ~PermissionRequest();

    const QString& id() const { return init_.id; }
    const QString& toolName() const { return init_.toolName; }
    const Json& input() const { return init_.input; }
    const PermissionAsk& ask() const { return init_.ask; }
    const std::optional<QString>& agentId() const { return init_.agentId; }
    const std::optional<PermissionExplanation>& explanation() const { return init_.explanation; }
    const std::optional<QString>& path() const { return init_.path; }

    bool claim();
    bool isClaimed() const { return claimed_; }
    void resolve(const PermissionResponse& response);
    Task<void> resolveUsing(Responder responder);
    Task<void> recheck();
    void addSettledListener(std::function<void()> listener);
    bool isDelivered() const { return completer_.isCompleted(); }
    bool isChecking() const { return isChecking_; }
    SharedFuture<PermissionResponse> response() const { return completer_.future(); }
    // The delivered answer, once there is one.
    const std::optional<PermissionResponse>& delivered() const { return delivered_; }
    void onAbort();
    // One line to the conversation's log, prefixed with the request's id, tool and agent.
    void log(const QString& event) const;

private:
    explicit PermissionRequest(Init init);

    Init init_;
    Completer<PermissionResponse> completer_;
    std::optional<PermissionResponse> delivered_;
    std::vector<std::function<void()>> settledListeners_;
    quint64 abortListener_ = 0;
    bool claimed_ = false;
    bool isChecking_ = false;
    bool recheckPending_ = false;
    // Owns the request's own waits: they end with it.
    TaskScope scope_;
};

// The live requests of one conversation, in the order they were added.
class PermissionRequestQueue {
public:
    // Throws std::logic_error for another live request with the same id.
    void add(const std::shared_ptr<PermissionRequest>& request);
    void recheck();
    void cancelAll();
    void dispose();
    bool isDisposed() const { return disposed_; }
    std::vector<std::shared_ptr<PermissionRequest>> requests() const;

private:
    std::vector<std::pair<QString, std::shared_ptr<PermissionRequest>>> live_;
    bool disposed_ = false;
    // Requests may outlive the queue; their listeners check this before touching it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace tallisk
