#pragma once

#include "tests/support/async_test.h"
#include "utils/async/on_worker.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>

#include <memory>

namespace tallisk::test {

// Holds the blocking-work pool's one thread until release(), so work handed to it waits and the
// step that awaits it is certain to be suspended there (a free worker can finish first).
class HeldWorkPool {
public:
    HeldWorkPool() : pool_(blockingWorkPool()), threads_(pool_->maxThreadCount())
    {
        pool_->setMaxThreadCount(1);
        // Owned by the blocker too: it may wake from the gate only after the test has ended.
        auto gate = gate_;
        auto holding = holding_;
        pool_->start([gate, holding] {
            holding->storeRelease(1);
            gate->acquire();
        });
        held_ = waitUntil([holding] { return holding->loadAcquire() == 1; });
    }
    ~HeldWorkPool() { release(); }
    HeldWorkPool(const HeldWorkPool&) = delete;
    HeldWorkPool& operator=(const HeldWorkPool&) = delete;

    // False when the pool's thread never came to the gate.
    bool holding() const { return held_; }
    void release()
    {
        if (released_)
            return;
        released_ = true;
        gate_->release();
        pool_->setMaxThreadCount(threads_);
    }

private:
    QThreadPool* pool_;
    int threads_;
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
    std::shared_ptr<QAtomicInt> holding_ = std::make_shared<QAtomicInt>();
    bool held_ = false;
    bool released_ = false;
};

} // namespace tallisk::test
