#pragma once

#include "utils/async/task.h"
#include "utils/platform/device_identity.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class MemoryRepository;

// This machine's identity as memory notes see it: unset until the sync layer knows the device
// id, then fixed for the process. While unset every note is visible and every scope writable.
std::optional<DeviceIdentity> currentMemoryDevice();

// Sets the identity from the device id when it is still unset (the loader may give none or
// fail: the identity then stays unset), then rebuilds the project's user-scope index once per
// process so that it hides other machines' notes. Never fails.
Task<void> ensureDeviceIdentity(std::function<Task<std::optional<QString>>()> deviceIdLoader, QString projectId,
                                std::shared_ptr<MemoryRepository> store);

// The device id is derived from the account, so the identity is that of one account: when
// another account signs in, the identity is unset and every project's index is due again.
void setMemoryDeviceAccount(const QString& userId);

// Tests start from an unset identity.
void resetCurrentMemoryDeviceForTests(std::optional<DeviceIdentity> device = std::nullopt);

} // namespace tallisk
