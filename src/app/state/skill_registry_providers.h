#pragma once

#include "utils/state/async_value.h"
#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class SkillRegistry;

// A conversation's skills: the built-in ones, the user's and the project's skill files. Rebuilt
// when the user changes; the conversation's activated conditional skills live in its scope.
extern const ProviderFamily<AsyncNotifier<std::shared_ptr<SkillRegistry>>, QString> skillRegistryProvider;

} // namespace tallisk
