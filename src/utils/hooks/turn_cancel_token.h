#pragma once

#include "utils/async/abort_signal.h"

namespace tallisk {

// One per user turn: everything the turn starts stops when it is cancelled. Copies share the
// same signal; a token is never built around an existing signal.
class TurnCancelToken {
public:
    TurnCancelToken();

    void cancel();
    bool isCancelled() const noexcept;
    AbortSignal signal() const noexcept { return signal_; }

private:
    AbortSignal signal_;
};

} // namespace tallisk
