#pragma once

#include <functional>

namespace tallisk {

// Runs fn on the next turn of the event loop of the calling thread, or at once when that
// thread has no event loop yet.
void postToEventLoop(std::function<void()> fn);

} // namespace tallisk
