#pragma once

#include "utils/hooks/hook_registry.h"

namespace tallisk {

// The PostSampling entry "secret_scanner".
InternalHookEntry internalEntryFor();
// Registers the built-in internal hooks in the global registry; calling it again keeps one.
void initBuiltinInternalHooks();

} // namespace tallisk
