#pragma once

#include <QtCore/QStringList>

#include <optional>

class QMainWindow;

namespace tallisk {

// Entry of the application module, called by the host program once the UI engine runs and
// its main window exists. Returns an exit code when the process should end at once (for
// example after handing over to a running instance); nullopt to run the event loop.
std::optional<int> appMain(const QStringList& arguments, QMainWindow& window);

// Called by the host program after the event loop has ended.
void appShutdown();

const char* appVersion() noexcept;

} // namespace tallisk
