#pragma once

#include <functional>

class QWidget;

namespace tallisk {

// SIGTERM, SIGINT and SIGHUP quit the application the normal way (exit code 0, diagnostics closed),
// without the close button's question or the tray.
void closeOnTerminationSignals(QWidget& window, std::function<void()> quit);

} // namespace tallisk
