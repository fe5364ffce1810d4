#include "utils/async/timeout.h"

#include "utils/delay_timer.h"

#include <QtCore/QTimer>

namespace tallisk {

// A time limit is a delay like the code's others: on a DelayTimer, a test that holds a
// ManualTimers moves past it instead of waiting it out.
std::shared_ptr<void> detail::startTimer(int ms, std::function<void()> onTimeout)
{
    auto timer = std::make_shared<DelayTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &DelayTimer::timeout, [fn = bindAsyncContext(std::move(onTimeout))]() mutable { fn(); });
    timer->start(std::max(0, ms));
    return timer;
}

// A sleep keeps real time: the fakes of the tests sleep to stand for a slow peer, and that peer's
// time does not stop with the test's.
Task<void> sleepFor(int ms)
{
    Completer<void> done;
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [fn = bindAsyncContext([done]() mutable { done.complete(); })]() mutable { fn(); });
    timer->start(std::max(0, ms));
    co_await done.future();
}

} // namespace tallisk
