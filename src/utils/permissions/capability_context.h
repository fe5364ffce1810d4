#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

namespace tallisk {

// Some compilers predefine "linux" as a macro; the enumerator needs the plain name.
#ifdef linux
#undef linux
#endif
enum class HostPlatform { android, iOS, linux, macOS, windows };
HostPlatform detectHostPlatform();

// What this platform and build can do; tools ask it once when they are registered.
struct CapabilityContext {
    QString hostPlatform; // "windows", "linux", "macos"
    QSet<QString> buildFlags;
    // The platform permission decisions are made for.
    HostPlatform platform = detectHostPlatform();
    bool operator==(const CapabilityContext&) const = default;
};

} // namespace tallisk
