/*
 * Answers with the machine's identifier, either the one Qt reads from the system or a value fixed
 * at construction.
 */
#include "platform/device_info.h"

#include <QtCore/QSysInfo>

namespace tallisk {

namespace {

class SystemDeviceInfo final : public DeviceInfo {
public:
    Task<std::optional<QString>> deviceIdentifier() override
    {
        const QByteArray id = QSysInfo::machineUniqueId();
        // Qt returns an empty array when it finds no id; nullopt keeps callers from taking an
        // empty string for an identifier.
        if (id.isEmpty())
            co_return std::nullopt;
        co_return QString::fromLatin1(id);
    }
};

} // namespace

DeviceInfo::~DeviceInfo() = default;

std::unique_ptr<DeviceInfo> createDeviceInfo()
{
    return std::make_unique<SystemDeviceInfo>();
}

Task<std::optional<QString>> FixedDeviceInfo::deviceIdentifier()
{
    co_return id_;
}

} // namespace tallisk
