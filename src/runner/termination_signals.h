#pragma once

class QWidget;

namespace tallisk {

// SIGTERM and SIGINT close the window the normal way, so the application shuts down as it
// does when the user closes it (exit code 0, diagnostics closed). A second signal after the
// window is gone quits the event loop.
void closeOnTerminationSignals(QWidget& window);

} // namespace tallisk
