#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

namespace tallisk {

// What this platform and build can do; tools ask it once when they are registered.
struct CapabilityContext {
    QString hostPlatform; // "windows", "linux", "macos"
    QSet<QString> buildFlags;
    bool operator==(const CapabilityContext&) const = default;
};

} // namespace tallisk
