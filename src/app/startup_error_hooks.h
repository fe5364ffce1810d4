#pragma once

namespace tallisk {

// Start-up's own hooks for errors nobody handled: critical toolkit messages and errors of
// work nobody awaits go to the diagnostics journal. They are in force until the graceful
// shutdown handlers take over, and pass everything on to the handlers installed before.
void installStartupErrorHooks();

// From now on an unawaited error that is only the backend being out of reach is reported as
// that (the network banner) rather than as an error.
void makeStartupErrorHooksNetworkAware();

} // namespace tallisk
