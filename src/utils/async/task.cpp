/*
 * Sends errors of tasks nobody awaits to one replaceable, process-wide handler, and holds the
 * throws that task.h uses for cancelled and unfinished tasks.
 */
#include "utils/async/task.h"

#include "utils/error.h"

#include <QtCore/QDebug>

#include <atomic>
#include <exception>
#include <stdexcept>

namespace tallisk {

namespace {
void defaultHandler(std::exception_ptr error, const char* context)
{
    // An exception_ptr cannot be inspected directly, so it is rethrown to reach what().
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qWarning("[async] unhandled error in %s: %s", context, e.what());
    } catch (...) {
        qWarning("[async] unhandled error in %s", context);
    }
}
std::atomic<DetachedErrorHandler> handler{&defaultHandler};
} // namespace

void setDetachedErrorHandler(DetachedErrorHandler h) noexcept
{
    // Null brings the default back, so the handler loaded when reporting is never null.
    handler.store(h ? h : &defaultHandler);
}

void reportDetachedError(std::exception_ptr error, const char* context) noexcept
{
    // Work stopped by its owner ended as intended.
    if (isCancellation(error))
        return;
    try {
        handler.load()(error, context ? context : "task");
    } catch (...) {
        // A failing reporter must not take the process down.
    }
}

void detail::throwCancelled()
{
    throw CancelledError(QStringLiteral("the owner of this work is gone"));
}

void detail::throwUnfinished()
{
    // An empty Task also ends here, although its isDone() returns true.
    throw std::logic_error("Task::result() called on a task that has not finished");
}

} // namespace tallisk
