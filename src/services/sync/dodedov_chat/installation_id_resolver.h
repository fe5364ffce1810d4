#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class DeviceInfo;
class SecureStore;

// Finds or makes the id of this installation: the secure store first, then the machine's own
// identifier, then a file in the user's folder, else a new UUID, remembered in the secure store.
class InstallationIdResolver {
public:
    static constexpr const char* secureStoreKey = "qv_installation_id";

    InstallationIdResolver(std::function<QString()> userId, SecureStore& secureStore, DeviceInfo& deviceInfo);

    // Secure-store and device failures count as no value; only the fallback file's failures
    // reach the caller.
    Task<QString> resolve();

private:
    Task<std::optional<QString>> readSecure();
    Task<void> writeSecure(QString value);

    std::function<QString()> userId_;
    SecureStore& secure_;
    DeviceInfo& device_;
    std::optional<QString> cached_;
};

// The first 32 hexadecimal digits of SHA-256 over "<user id>|<installation id>".
QString deriveDeviceId(const QString& userId, const QString& installationId);

} // namespace tallisk
