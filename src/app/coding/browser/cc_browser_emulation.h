#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The device a tab emulates. All three unset: the responsive device, which fills the space.
struct BrowserDeviceProfile {
    std::optional<int> width;
    std::optional<int> height;
    std::optional<QString> userAgent;
    bool operator==(const BrowserDeviceProfile&) const = default;
};

struct BrowserDevicePreset {
    QString name;
    BrowserDeviceProfile profile;
};

// In menu order.
const QList<BrowserDevicePreset>& browserDevicePresets();

// Where the tab's page sits in its content area, in logical pixels.
struct BrowserContainerLayout {
    double width = 0;
    double height = 0;
    double left = 0;
    double top = 0;
    double scale = 1; // in effect
    double fit = 1;   // at which the emulated size would just fit, at most 1
    bool operator==(const BrowserContainerLayout&) const = default;
    QString toString() const;
    // Found by argument lookup only, so Qt's own overloads stay visible in this namespace.
    friend size_t qHash(const BrowserContainerLayout& layout, size_t seed = 0) { return layout.hash(seed); }
    size_t hash(size_t seed) const;
};

// The strip kept free right of and below an emulated page for its resize handles.
inline constexpr double kBrowserEmulationSashExtent = 16;

// A typed width or height: a whole number in 1..9999, or none.
std::optional<int> parseEmulationDimension(const QString& text);
BrowserContainerLayout computeBrowserContainerLayout(const std::optional<BrowserDeviceProfile>& device, std::optional<double> scale,
                                                     double maxWidth, double maxHeight);

} // namespace tallisk
