/*
 * Supplies the data and arithmetic for showing a page at a device's size: a preset list, a parser
 * for typed dimensions and the layout calculation. The layout is worked out afresh from its
 * arguments on each call, with no state kept between calls. Its result can be compared, hashed and
 * printed.
 */
#include "app/coding/browser/cc_browser_emulation.h"

#include <QtCore/QHashFunctions>

#include <algorithm>
#include <cmath>

namespace tallisk {

// Built on the first call and kept until program exit, so callers may hold the reference.
const QList<BrowserDevicePreset>& browserDevicePresets()
{
    static const QString iPhone = QStringLiteral(
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1");
    static const QList<BrowserDevicePreset> presets{
        {QStringLiteral("iPhone 15 Pro"), {393, 852, iPhone}},
        {QStringLiteral("iPhone SE"), {375, 667, iPhone}},
        {QStringLiteral("Pixel 8"),
         {412, 915,
          QStringLiteral("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36")}},
        {QStringLiteral("iPad Mini"),
         {768, 1024,
          QStringLiteral("Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1")}},
    };
    return presets;
}

namespace {
// A decimal with at least one digit after the point.
QString layoutNumber(double value)
{
    // 17 significant digits tell any two different finite doubles apart; 'g' drops trailing zeros,
    // so 1 comes out as "1" and needs the suffix below.
    QString text = QString::number(value, 'g', 17);
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(QLatin1String("inf")) && !text.contains(QLatin1String("nan")))
        text += QStringLiteral(".0");
    return text;
}
} // namespace

QString BrowserContainerLayout::toString() const
{
    return QStringLiteral("BrowserContainerLayout(%1,%2 %3x%4 scale=%5 fit=%6)")
        .arg(layoutNumber(left), layoutNumber(top), layoutNumber(width), layoutNumber(height), layoutNumber(scale), layoutNumber(fit));
}

size_t BrowserContainerLayout::hash(size_t seed) const
{
    // Covers the same six fields as the defaulted operator==; a field added to the struct belongs
    // here too.
    return qHashMulti(seed, width, height, left, top, scale, fit);
}

std::optional<int> parseEmulationDimension(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    // Rounding down comes before the zero test, so "0.9" gives none and "412.7" gives 412.
    const double whole = std::floor(value);
    if (whole <= 0)
        return std::nullopt;
    // Clamping before the cast keeps huge input within int range: "1e20" gives 9999.
    return int(std::clamp(whole, 1.0, 9999.0));
}

BrowserContainerLayout computeBrowserContainerLayout(const std::optional<BrowserDeviceProfile>& device, std::optional<double> scale,
                                                     double maxWidth, double maxHeight)
{
    // With no device the page gets the whole area, without the strips that even a responsive
    // device gives up.
    if (!device)
        return {maxWidth, maxHeight, 0, 0, 1, 1};
    const double availableWidth = std::max(0.0, maxWidth - kBrowserEmulationSashExtent);
    const double availableHeight = std::max(0.0, maxHeight - kBrowserEmulationSashExtent);
    double fit = 1;
    if (availableWidth > 0 && availableHeight > 0) {
        const double fx = device->width ? availableWidth / *device->width : 1;
        const double fy = device->height ? availableHeight / *device->height : 1;
        // An unset side counts as 1 and so sets no limit. A 393x852 device in 800x600 available
        // gets min(2.04, 0.70, 1), about 0.70.
        fit = std::min({fx, fy, 1.0});
    }
    // A given scale may exceed the fit; the sizes below are then capped to the space, while the
    // returned scale stays as given.
    const double effective = scale ? *scale : fit;
    const double width = device->width ? std::clamp(*device->width * effective, 0.0, availableWidth) : availableWidth;
    const double height = device->height ? std::clamp(*device->height * effective, 0.0, availableHeight) : availableHeight;
    return {width, height, std::max(0.0, (availableWidth - width) / 2), std::max(0.0, (availableHeight - height) / 2), effective, fit};
}

} // namespace tallisk
