#pragma once

#include "tool_registry.h"
#include "types/tool_call.h"
#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

enum class ToolStatus { queued, executing, completed, yielded };

struct TrackedTool {
    ToolCall call;
    bool isConcurrencySafe = false;
    bool isDestructive = false;
    ToolStatus status = ToolStatus::queued;
    std::optional<DispatchResult> result;
    bool started = false;
    std::optional<QString> dispatchState;
};

// Runs the tool calls of one model reply: concurrency-safe calls overlap, any other call runs
// alone, and results are handed out strictly in call order. A cancelled turn gives every call
// without a result "Interrupted"; a failed destructive call aborts the calls queued behind it.
// One executor per reply.
class StreamingToolExecutor {
public:
    using RunTool = std::function<Task<DispatchResult>(const ToolCall&)>;
    using ResultCallback = std::function<void(const ToolCall&, const DispatchResult&)>;
    using DispatchStateOf = std::function<QString(const ToolCall&)>;

    StreamingToolExecutor(std::optional<AbortSignal> signal, DispatchStateOf dispatchStateOf, RunTool runTool,
                          ResultCallback onToolCompleted, ResultCallback onToolResult);
    StreamingToolExecutor(const StreamingToolExecutor&) = delete;
    StreamingToolExecutor& operator=(const StreamingToolExecutor&) = delete;

    void addTool(const ToolCall& call, bool isConcurrencySafe, bool isDestructive);
    // Completes when every added call has a result.
    Task<void> drain();

    static Json siblingAbortResult();
    static Json interruptedResult();
    // "cancelled", "tool_success", …: how diagnostics class a result map.
    static QString terminalClass(const Json& result);

private:
    bool cancelled() const { return signal_ && signal_->isAborted(); }
    QString dispatchStateFor(const TrackedTool& t) const;
    QString currentDispatchState(const TrackedTool& t) const;
    void tryStart();
    Task<void> run(std::shared_ptr<TrackedTool> t);
    void completeInterrupted(TrackedTool& t);
    void followUp();
    void abortQueued();
    void handOut();
    void checkDrain();

    std::optional<AbortSignal> signal_;
    DispatchStateOf dispatchStateOf_;
    RunTool runTool_;
    ResultCallback onToolCompleted_;
    ResultCallback onToolResult_;
    std::vector<std::shared_ptr<TrackedTool>> tracked_;
    bool siblingFailed_ = false;
    Completer<void> drained_;
    bool draining_ = false;
    bool starting_ = false;
    bool startAgain_ = false;
    // Last: an interrupted call still running when the batch ends stops at its next resumption.
    TaskScope scope_;
};

} // namespace tallisk
