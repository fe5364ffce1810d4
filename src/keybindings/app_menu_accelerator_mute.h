#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

class AppKeybindingResolver;

// While a chord waits for its next key, a native menu must not fire the accelerators of other
// commands on the keys that continue the chord.
class AppMenuAcceleratorMute {
public:
    AppMenuAcceleratorMute() = delete;
    static QSet<QString> commandsToMute(const AppKeybindingResolver& resolver);
    // Goes to the native menu host when one is registered; the self-drawn menu bar needs none.
    static void set(const QSet<QString>& ids);
    using NativeHost = std::function<void(const QStringList& ids)>;
    static void setNativeHost(NativeHost host);
};

} // namespace tallisk
