#pragma once

#include "utils/async/task_scope.h"

#include <QtCore/QTimer>

namespace tallisk {

class StateContainer;

// Runs the signed-in account's transcript clean-up once, a while after sign-in, and forgets
// about it when the account goes. Its result and errors are of no interest to anyone.
class SessionCleanupScheduler {
public:
    static constexpr int delayMs = 600 * 1000;

    explicit SessionCleanupScheduler(int delay = delayMs);

    // Starts the wait for the account of container; a later call starts it again.
    void arm(StateContainer& container);
    void disarm();

private:
    QTimer timer_;
    StateContainer* container_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
