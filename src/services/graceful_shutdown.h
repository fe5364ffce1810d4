#pragma once

namespace tallisk {

// Routes errors nobody handled into the diagnostics journal and the debug log, so that they
// do not end the process: critical messages of the toolkit ("global.toolkit_error") and
// errors of asynchronous work nobody awaits ("global.platform_error"). Once per process.
void setupGracefulShutdown();
bool gracefulShutdownInstalled();

} // namespace tallisk
