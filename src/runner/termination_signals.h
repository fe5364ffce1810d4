#pragma once

#include <functional>

class QWidget;

namespace tallisk {

// SIGTERM and SIGINT close the window the normal way, so the application shuts down as it
// does when the user closes it (exit code 0, diagnostics closed). A signal while no window
// shows (start-up, exit) calls quit instead.
void closeOnTerminationSignals(QWidget& window, std::function<void()> quit);

} // namespace tallisk
