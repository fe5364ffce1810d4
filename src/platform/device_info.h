#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// What the platform tells about this machine.
class DeviceInfo {
public:
    virtual ~DeviceInfo();
    // The machine's stable identifier; none when the platform has none. Throws when asking fails.
    virtual Task<std::optional<QString>> deviceIdentifier() = 0;
};

// The machine id the operating system keeps (the Windows machine GUID, /etc/machine-id).
std::unique_ptr<DeviceInfo> createDeviceInfo();

// A fixed answer, for tests and for machines that report nothing.
class FixedDeviceInfo final : public DeviceInfo {
public:
    explicit FixedDeviceInfo(std::optional<QString> id = std::nullopt) : id_(std::move(id)) {}
    Task<std::optional<QString>> deviceIdentifier() override;

private:
    std::optional<QString> id_;
};

} // namespace tallisk
