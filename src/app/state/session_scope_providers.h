#pragma once

#include "types/permission_mode.h"
#include "utils/state/notifier.h"
#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class SessionScope;

// One scope per conversation id (the empty id is the conversation being composed); disposing
// the value disposes the scope.
extern const ProviderFamily<std::shared_ptr<SessionScope>, QString> sessionScopeProvider;
// The permission mode the mode menu shows, following the scope.
extern const ProviderFamily<std::shared_ptr<Notifier<std::optional<PermissionMode>>>, QString> sessionModeUiProvider;

} // namespace tallisk
