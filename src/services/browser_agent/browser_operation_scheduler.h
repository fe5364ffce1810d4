#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

struct BrowserAgentPage;

// Orders the agent's browser operations: operations on one page run in the order they were
// queued, one foreground operation (one that may send input) runs at a time across all pages, and
// a page-less operation runs alone. A clean-up that fails blocks further work on its page (and,
// for foreground work, all foreground work) until the page is retired.
//
// Every queued operation installs its place synchronously, so two operations queued in the same
// turn of the event loop run in the order of the calls.
class BrowserOperationScheduler {
public:
    using Operation = std::function<Task<Json>()>;
    using Cleanup = std::function<Task<void>()>;
    // Starts watching for the end of the wait's reason to exist (a closed or unshared page): the
    // callback fails the wait with the error it is given. Returns the call that stops watching.
    using Invalidation = std::function<std::function<void()>(std::function<void(std::exception_ptr)> fail)>;

    struct RunOptions {
        bool foreground = true;
        // Without a page the operation is page-less and exclusive.
        std::shared_ptr<BrowserAgentPage> page;
        Invalidation invalidated;
        // True when the page is gone, so that a failed clean-up does not block it.
        std::function<bool()> isRetired;
    };

    BrowserOperationScheduler();
    ~BrowserOperationScheduler();
    BrowserOperationScheduler(const BrowserOperationScheduler&) = delete;
    BrowserOperationScheduler& operator=(const BrowserOperationScheduler&) = delete;

    // The operation's result once its predecessors ended and its clean-up ran. Waiting fails
    // with "Interrupted" (abort), "QueueTimeout" (after queueWaitMs) or the invalidation's error,
    // and a blocked page or foreground fails with "CleanupFailed"; none of those runs the clean-up.
    Task<Json> run(Operation operation, Cleanup cleanup, AbortSignal signal, RunOptions options);

    // The page was unregistered: it blocks nothing any more.
    void retire(const std::shared_ptr<BrowserAgentPage>& page);
    // Marks the page blocked as a failed clean-up does (the page-less clean-up's own path).
    void block(const std::shared_ptr<BrowserAgentPage>& page, bool foreground);
    bool isBlocked(const std::shared_ptr<BrowserAgentPage>& page) const;
    bool isForegroundBlocked() const;

    int queueWaitMs = 90000;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tallisk
