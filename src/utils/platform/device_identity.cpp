/*
 * Builds the short id and the cleaned computer name that a device label is made of.
 */
#include "utils/platform/device_identity.h"

#include <QtCore/QSysInfo>
#include <QtNetwork/QHostInfo>

namespace tallisk {

QString DeviceIdentity::shortIdOf(const QString& deviceId)
{
    return deviceId.left(8).toLower();
}

QString DeviceIdentity::sanitizeName(const QString& name)
{
    QString s = name;
    for (QChar& c : s)
        if (c == QLatin1Char('(') || c == QLatin1Char(')') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            c = QLatin1Char(' ');
    return s.simplified();
}

Task<QString> resolveDeviceDisplayName()
{
    QString name = DeviceIdentity::sanitizeName(QSysInfo::machineHostName());
    if (name.isEmpty())
        name = DeviceIdentity::sanitizeName(QHostInfo::localHostName());
    // A name that cleans to nothing, such as "()", counts as missing, so the next source or the
    // fixed word takes its place.
    co_return name.isEmpty() ? QStringLiteral("windows") : name;
}

} // namespace tallisk
