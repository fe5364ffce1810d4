/*
 * Holds the arithmetic behind the image zoom: fitting, clamping and scaling transforms, stepping
 * through zoom levels, and cutting an image into tiles. A transform maps a content point to the
 * area as point * scale + offset, and toScene is the inverse. The functions keep no state, so
 * callers pass in the sizes and the current scale and store the result themselves.
 */
#include "app/coding/viewers/cc_image_zoom.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QLocale>

#include <algorithm>
#include <array>
#include <cmath>

namespace tallisk::zoom_detail {
namespace {

// Must stay in ascending order, because zooming in and out searches it by bisection. Its ends must
// match minZoom and maxZoom, which are returned when no further step exists.
constexpr std::array<double, 18> zoomSteps{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9,
                                           1.0, 1.5, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0};
constexpr double minZoom = 0.1;
constexpr double maxZoom = 20.0;
constexpr int tileSide = 4096;

// Shortest round-trip text that always shows it is a decimal: 1.0, 1.5.
QString decimalText(double v)
{
    QString text = QString::number(v, 'f', QLocale::FloatingPointShortest);
    // Whole numbers get the suffix, so 2 reads 2.0; infinities and NaN are left as they are.
    if (std::isfinite(v) && !text.contains(u'.') && !text.contains(u'e'))
        text += u".0";
    return text;
}

double clampOffset(double offset, double contentLength, double areaLength)
{
    // Larger content may move until one of its edges reaches the middle of the area: length 1200
    // in 520 allows offsets from -940 to 260. Content that fits is centred, whatever offset came
    // in.
    if (contentLength > areaLength)
        return std::clamp(offset, areaLength / 2 - contentLength, areaLength / 2);
    return (areaLength - contentLength) / 2;
}

} // namespace
} // namespace tallisk::zoom_detail

namespace tallisk {

QString ImageScale::debugText() const
{
    return isFit ? QStringLiteral("ImageScale.fit") : u"ImageScale(" + zoom_detail::decimalText(value) + u')';
}

size_t qHash(const ImageScale& scale, size_t seed) noexcept
{
    // Whole image ignores the stored value, so two such scales hash alike even if their values
    // differ.
    return scale.isFit ? ::qHash(7959, seed) : ::qHash(scale.value, seed);
}

ImageTransform ImageTransform::fit(QSizeF content, QSizeF area, bool allowUpscale)
{
    const double s = imageFitRatio(content, area, allowUpscale);
    return {s, (area.width() - content.width() * s) / 2, (area.height() - content.height() * s) / 2};
}

ImageTransform ImageTransform::clampedTo(QSizeF content, QSizeF area) const
{
    return {scale, zoom_detail::clampOffset(tx, content.width() * scale, area.width()),
            zoom_detail::clampOffset(ty, content.height() * scale, area.height())};
}

ImageTransform ImageTransform::scaledAround(QPointF anchor, double newScale) const
{
    // Finds the content point under the anchor, then picks the offsets that put it back there at
    // the new scale. The result is not clamped.
    const QPointF q = toScene(anchor);
    return {newScale, anchor.x() - q.x() * newScale, anchor.y() - q.y() * newScale};
}

QPointF ImageTransform::toScene(QPointF areaPoint) const
{
    return {(areaPoint.x() - tx) / scale, (areaPoint.y() - ty) / scale};
}

ImageTransform ImageTransform::lerp(const ImageTransform& a, const ImageTransform& b, double t)
{
    return {a.scale + (b.scale - a.scale) * t, a.tx + (b.tx - a.tx) * t, a.ty + (b.ty - a.ty) * t};
}

size_t qHash(const ImageTransform& transform, size_t seed) noexcept
{
    return qHashMulti(seed, transform.scale, transform.tx, transform.ty);
}

size_t qHash(const ImageTileRect& rect, size_t seed) noexcept
{
    return qHashMulti(seed, rect.x, rect.y, rect.width, rect.height);
}

double imageFitRatio(QSizeF content, QSizeF area, bool allowUpscale)
{
    // Empty content has no ratio; an infinite one would poison every transform made from it.
    if (!(content.width() > 0) || !(content.height() > 0))
        return 1.0;
    // The 20 leaves a margin of 10 on both sides of a fitted image, and the floor of 1 keeps the
    // ratio positive in tiny areas. Content of 1000 by 500 in 520 by 520 gives min(0.5, 1.0) =
    // 0.5.
    const double availableWidth = std::max(area.width() - 20, 1.0);
    const double availableHeight = std::max(area.height() - 20, 1.0);
    const double ratio = std::min(availableWidth / content.width(), availableHeight / content.height());
    return allowUpscale ? ratio : std::min(ratio, 1.0);
}

double imageZoomIn(double x)
{
    // Finds the first step strictly above x, so 0.37 goes to 0.4 and an exact 0.4 moves on to 0.5.
    const auto it = std::upper_bound(zoom_detail::zoomSteps.begin(), zoom_detail::zoomSteps.end(), x);
    return it == zoom_detail::zoomSteps.end() ? zoom_detail::maxZoom : *it;
}

double imageZoomOut(double x)
{
    // Finds the first step not below x and takes the one before it, so both 0.37 and an exact 0.4
    // go to 0.3.
    const auto it = std::lower_bound(zoom_detail::zoomSteps.begin(), zoom_detail::zoomSteps.end(), x);
    return it == zoom_detail::zoomSteps.begin() ? zoom_detail::minZoom : *(it - 1);
}

double imageClampScale(double x)
{
    return std::clamp(x, zoom_detail::minZoom, zoom_detail::maxZoom);
}

std::pair<double, double> imageBoundaryMargin(QSizeF area, double scale)
{
    // The floor prevents a division by zero. An area of 820 by 600 at scale 0.1 gives margins of
    // 4100 and 3000.
    const double s = std::max(scale, 0.000001);
    return {area.width() / (2 * s), area.height() / (2 * s)};
}

ImageScale imageDoubleTapTarget(const ImageScale& current, double fitScale)
{
    if (!current.isFit)
        return ImageScale::fit();
    // An image that already fits at 100% or more would barely change at 1.0, so it goes to 2.0.
    return ImageScale::factor(fitScale >= 1 ? 2.0 : 1.0);
}

QString imageZoomLabel(const ImageScale& scale)
{
    if (scale.isFit)
        return I(QStringLiteral("Whole Image"));
    // std::round takes halves away from zero, as the label wants (12.5 reads 13%).
    return QString::number(std::round(scale.value * 100), 'f', 0) + u'%';
}

QList<ImageTileRect> imageTileGrid(int width, int height)
{
    QList<ImageTileRect> rects;
    // 64-bit steps: a side near the int limit must not wrap around into an endless loop.
    for (qint64 y = 0; y < height; y += zoom_detail::tileSide) {
        for (qint64 x = 0; x < width; x += zoom_detail::tileSide) {
            // The last column and row take what remains: a width of 5000 gives tiles of 4096 and
            // 904. A zero or negative side yields an empty list.
            rects.append({int(x), int(y), int(std::min<qint64>(width - x, zoom_detail::tileSide)),
                          int(std::min<qint64>(height - y, zoom_detail::tileSide))});
        }
    }
    return rects;
}

} // namespace tallisk
