#pragma once

#include <functional>

class QObject;

namespace tallisk {

// Runs `run` once after the current event, however often it is asked for before then. `queued`
// lives in `target` and is cleared just before the call, so the call may ask again.
void queueOnce(QObject* target, bool& queued, std::function<void()> run);

} // namespace tallisk
