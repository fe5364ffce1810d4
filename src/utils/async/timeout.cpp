#include "utils/async/timeout.h"

#include <QtCore/QTimer>

namespace tallisk {

void detail::startTimer(int ms, std::function<void()> onTimeout)
{
    QTimer::singleShot(std::max(0, ms), bindAsyncContext(std::move(onTimeout)));
}

Task<void> sleepFor(int ms)
{
    Completer<void> done;
    detail::startTimer(ms, [done]() mutable { done.complete(); });
    co_await done.future();
}

namespace {
Task<void> finishInto(Task<void> task, Completer<bool> out)
{
    try {
        co_await std::move(task);
        out.complete(true);
    } catch (...) {
        out.completeError(std::current_exception());
    }
}
} // namespace

Task<bool> withTimeout(Task<void> task, int ms)
{
    Completer<bool> done;
    spawnDetached(finishInto(std::move(task), done), "withTimeout");
    if (!done.isCompleted())
        detail::startTimer(ms, [done]() mutable { done.complete(false); });
    co_return co_await done.future();
}

Task<void> withTimeoutOrThrow(Task<void> task, int ms)
{
    if (!co_await withTimeout(std::move(task), ms))
        throw TimeoutError();
}

} // namespace tallisk
