#pragma once

#include "services/sync/remote_control_service.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <memory>
#include <optional>

namespace tallisk {

class PreferenceStore;
class StateContainer;

// The user's remote-control transport; null while nobody is signed in.
extern const Provider<std::shared_ptr<RemoteControlService>> remoteControlServiceProvider;
// This installation's device id, as the remote-control transport names it; none without a
// transcript store.
extern const Provider<AsyncNotifier<std::optional<QString>>> myDeviceIdProvider;
// The user's other online desktops; empty without a service.
extern const Provider<Notifier<RemotePresence>> remotePresenceProvider;
// The device that controls this one now, set by the remote-session features.
extern const Provider<Notifier<std::optional<QString>>> remoteControlledByProvider;
// Whether other devices may control this one, and whether this one may control others; both
// off until the user allows them.
extern const Provider<Notifier<bool>> allowRemoteControlProvider;
extern const Provider<Notifier<bool>> allowOutgoingRemoteControlProvider;

// Set the state first, then the preference; a preference that cannot be saved is ignored.
void setAllowRemoteControl(StateContainer& container, bool allowed, PreferenceStore* store = nullptr);
void setAllowOutgoingRemoteControl(StateContainer& container, bool allowed, PreferenceStore* store = nullptr);
// Reads both preferences (missing means off); any failure leaves the states as they were.
void loadRemoteControlPrefs(StateContainer& container, PreferenceStore* store = nullptr);

} // namespace tallisk
