#pragma once

#include "utils/async/completer.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tallisk {

// Identifies one registered abort listener so that it can be removed again; std::function
// has no equality, so the id stands for "the same callback". 0 is never handed out.
using AbortListenerId = std::uint64_t;

// Carries a one-way "stop" through asynchronous work. Copies share one state: aborting any
// copy aborts them all. UI thread only; nothing here locks.
class AbortSignal {
public:
    AbortSignal();

    bool isAborted() const noexcept;

    // Completes, once, when abort runs; awaiters resume on a later event-loop turn, after
    // abort has returned.
    SharedFuture<void> whenAborted() const;

    // Sets the signal, completes whenAborted, then calls the listeners registered so far in
    // order. Later calls do nothing. Every listener runs even when one throws; the first
    // exception then leaves abort.
    void abort();

    // When already aborted, calls listener at once and keeps nothing (returns 0); otherwise
    // keeps it until abort or removeAbortListener.
    AbortListenerId addAbortListener(std::function<void()> listener);

    // Drops the listener with that id; unknown ids (and 0) change nothing.
    void removeAbortListener(AbortListenerId id);

    friend bool operator==(const AbortSignal& a, const AbortSignal& b) noexcept { return a.state_ == b.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tallisk
