#pragma once

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtCore/QString>

#include <utility>

namespace tallisk {

// The zoom of an image: whole image (fitted to the area, following its size) or a factor where
// 1.0 is 100% of the content's unit.
struct ImageScale {
    bool isFit = true;
    double value = 1.0; // only for a factor

    static ImageScale fit() { return {}; }
    static ImageScale factor(double v) { return {false, v}; }

    // All whole-image values are equal whatever their value field holds.
    bool operator==(const ImageScale& other) const
    {
        return isFit == other.isFit && (isFit || value == other.value);
    }
    // "ImageScale.fit" or "ImageScale(1.5)".
    QString debugText() const;
};

size_t qHash(const ImageScale& scale, size_t seed = 0) noexcept;

// Content point p is drawn at (tx + p.x × scale, ty + p.y × scale) in the area.
struct ImageTransform {
    double scale = 1.0;
    double tx = 0.0;
    double ty = 0.0;

    bool operator==(const ImageTransform&) const = default;

    // Centred in the area at the fit ratio.
    static ImageTransform fit(QSizeF content, QSizeF area, bool allowUpscale);
    // Content larger than the area may move until its edge reaches the area's middle; smaller
    // content is centred on that axis.
    ImageTransform clampedTo(QSizeF content, QSizeF area) const;
    // The content point under the anchor stays where it is.
    ImageTransform scaledAround(QPointF anchor, double newScale) const;
    QPointF toScene(QPointF areaPoint) const;
    static ImageTransform lerp(const ImageTransform& a, const ImageTransform& b, double t);
};

size_t qHash(const ImageTransform& transform, size_t seed = 0) noexcept;

struct ImageTileRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ImageTileRect&) const = default;
};

size_t qHash(const ImageTileRect& rect, size_t seed = 0) noexcept;

// The largest scale that shows the whole content with a margin of 10 on each side; raster
// content (no upscale) is never enlarged past 100%.
double imageFitRatio(QSizeF content, QSizeF area, bool allowUpscale);
// The next zoom step above or below x, limited to [0.1, 20].
double imageZoomIn(double x);
double imageZoomOut(double x);
double imageClampScale(double x);
// Half the area in content units, so content can be panned until its edge reaches the middle.
std::pair<double, double> imageBoundaryMargin(QSizeF area, double scale);
// A factor returns to whole image; whole image goes to 100%, or to 200% when it already shows
// at 100% or more.
ImageScale imageDoubleTapTarget(const ImageScale& current, double fitScale);
// "Whole Image" or the rounded percentage, such as "50%".
QString imageZoomLabel(const ImageScale& scale);
// Tiles of at most 4096 × 4096 pixels, row by row from the top, left to right.
QList<ImageTileRect> imageTileGrid(int width, int height);

} // namespace tallisk
