#pragma once

#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class SkillChangeDetector;
class SkillRegistry;

// A conversation's skills: the built-in ones, the user's and the project's skill files. Rebuilt
// when the user changes; the conversation's activated conditional skills live in its scope.
extern const ProviderFamily<AsyncNotifier<std::shared_ptr<SkillRegistry>>, QString> skillRegistryProvider;
// Goes up whenever skills must be read again (a watched folder changed, plugins reloaded);
// every conversation's skills are rebuilt then.
extern const Provider<std::shared_ptr<Notifier<int>>> skillReloadTickProvider;
// Watches the user's skill and command folders and the active project's.
extern const Provider<std::shared_ptr<SkillChangeDetector>> skillChangeDetectorProvider;

} // namespace tallisk
