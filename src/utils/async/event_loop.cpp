/*
 * Defers a callback with a zero-delay timer on the calling thread's event dispatcher.
 */
#include "utils/async/event_loop.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>

namespace tallisk {

void postToEventLoop(std::function<void()> fn)
{
    // With no loop to fire the timer, fn runs before this call returns.
    if (!QCoreApplication::instance() || !QAbstractEventDispatcher::instance(QThread::currentThread())) {
        fn();
        return;
    }
    QTimer::singleShot(0, QAbstractEventDispatcher::instance(QThread::currentThread()), std::move(fn));
}

} // namespace tallisk
