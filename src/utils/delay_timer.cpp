#include "utils/delay_timer.h"

#include <QtCore/QThread>

#include <algorithm>
#include <limits>

namespace tallisk {

namespace {

ManualTimers* installed = nullptr;
// The thread whose timers it drives.
QThread* installedThread = nullptr;

} // namespace

DelayTimer::DelayTimer(QObject* parent) : QObject(parent)
{
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (singleShot_)
            timer_.stop();
        else if (timer_.interval() != intervalMs_)
            timer_.setInterval(intervalMs_); // it was handed over with what was left of a period
        Q_EMIT timeout();
    });
}

DelayTimer::~DelayTimer()
{
    if (manual_)
        manual_->remove(this);
}

void DelayTimer::start()
{
    stop();
    if (ManualTimers* manual = ManualTimers::current()) {
        manual_ = manual;
        manual->add(this, manual->nowMs() + std::max(intervalMs_, 0));
        return;
    }
    timer_.setSingleShot(singleShot_);
    timer_.start(intervalMs_);
}

void DelayTimer::start(int ms)
{
    intervalMs_ = ms;
    start();
}

void DelayTimer::stop()
{
    timer_.stop();
    if (manual_)
        std::exchange(manual_, nullptr)->remove(this);
}

bool DelayTimer::isActive() const
{
    return manual_ != nullptr || timer_.isActive();
}

void DelayTimer::singleShot(int ms, QObject* context, std::function<void()> fn)
{
    auto* timer = new DelayTimer(context);
    timer->setSingleShot(true);
    timer->setInterval(ms);
    connect(timer, &DelayTimer::timeout, context, [timer, fn = std::move(fn)] {
        timer->deleteLater();
        fn();
    });
    timer->start();
}

ManualTimers::ManualTimers()
{
    Q_ASSERT(!installed);
    installed = this;
    installedThread = QThread::currentThread();
}

ManualTimers::~ManualTimers()
{
    installed = nullptr;
    installedThread = nullptr;
    // What still waits goes on in real time for what is left of its wait: a limit or a delay that
    // began on the test's time ends all the same once the test hands time back.
    for (const Entry& e : std::exchange(entries_, {})) {
        if (!e.timer)
            continue;
        e.timer->manual_ = nullptr;
        e.timer->timer_.setSingleShot(e.timer->singleShot_);
        e.timer->timer_.start(int(std::max<qint64>(e.due - now_, 0)));
    }
}

ManualTimers* ManualTimers::current()
{
    // Timers of other threads keep real time: this one's time moves on the test's thread only.
    return installed && installedThread == QThread::currentThread() ? installed : nullptr;
}

void ManualTimers::add(DelayTimer* timer, qint64 due)
{
    entries_.push_back({due, order_++, timer});
}

void ManualTimers::remove(DelayTimer* timer)
{
    std::erase_if(entries_, [timer](const Entry& e) { return e.timer == timer || !e.timer; });
}

bool ManualTimers::fireFirstDueBy(qint64 limit)
{
    const auto first = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (first == entries_.end() || first->due > limit)
        return false;
    const QPointer<DelayTimer> timer = first->timer;
    now_ = std::max(now_, first->due);
    entries_.erase(first);
    if (!timer)
        return true;
    timer->manual_ = nullptr;
    // A repeating timer is due again one interval on; one of no interval waits for the next move.
    if (!timer->singleShot_) {
        timer->manual_ = this;
        add(timer, now_ + std::max(timer->intervalMs_, 1));
    }
    Q_EMIT timer->timeout();
    return true;
}

void ManualTimers::advanceMs(qint64 ms)
{
    const qint64 target = now_ + std::max<qint64>(ms, 0);
    while (fireFirstDueBy(target)) {
    }
    now_ = target;
}

bool ManualTimers::fireNext()
{
    return fireFirstDueBy(std::numeric_limits<qint64>::max());
}

} // namespace tallisk
