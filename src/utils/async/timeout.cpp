#include "utils/async/timeout.h"

#include <QtCore/QTimer>

namespace tallisk {

std::shared_ptr<void> detail::startTimer(int ms, std::function<void()> onTimeout)
{
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [fn = bindAsyncContext(std::move(onTimeout))]() mutable { fn(); });
    timer->start(std::max(0, ms));
    return timer;
}

Task<void> sleepFor(int ms)
{
    Completer<void> done;
    auto timer = detail::startTimer(ms, [done]() mutable { done.complete(); });
    co_await done.future();
}

} // namespace tallisk
