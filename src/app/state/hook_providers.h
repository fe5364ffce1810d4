#pragma once

#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class HookDispatcher;
class HookRegistry;

// The process's hook registry, its plugin hooks kept to the signed-in user's loaded plugins.
extern const Provider<HookRegistry*> hookRegistryProvider;
// A dispatcher over the registry with the shared executors; building it also makes it the
// dispatcher that hooks raised outside a turn use.
extern const Provider<std::shared_ptr<const HookDispatcher>> hookDispatcherProvider;

} // namespace tallisk
