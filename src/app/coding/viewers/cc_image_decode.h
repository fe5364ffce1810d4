#pragma once

#include "app/coding/viewers/cc_image_zoom.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtGui/QPicture>

#include <optional>

namespace tallisk {

// One image file decoded for the viewer. Built on a worker; every field is a value, so the
// result crosses threads by copy.
struct DecodedImage {
    bool animated = false;   // more than one frame: the view plays frames
    bool svg = false;
    QPicture picture;        // SVG only, recorded at the display size
    QSizeF displaySize;
    std::optional<QSizeF> intrinsicSize;
    qint64 fileSize = 0;
    QImage image;            // the single frame (straight alpha, as decoded)
    // Animated: the frames decoded within the animation bounds, scaled to share them; only the
    // first when the file is over them (then it shows still).
    QList<QImage> frames;
    QList<int> frameDelaysMs;
    QList<QImage> tiles;     // tiled decode: premultiplied RGBA, in the order of tileRects
    QList<ImageTileRect> tileRects;
    std::optional<QByteArray> copyBytes; // the encoded bytes when the format can be copied
};

// Why a decode gave nothing; the viewer shows one generic text for all of them.
struct ImageDecodeFailure {
    QString reason;
};

constexpr int kImageMaxWholeSide = 16384;
constexpr qint64 kImageMaxTiledPixels = 240'000'000;

// Decodes bytes read from a file. Runs on a worker: nothing here touches a widget.
// Sides up to 16,384 decode whole; larger rasters decode tile by tile (PNG bands of 4,096 rows
// are streamed, so the whole bitmap is never held next to its tiles) and more than
// 240,000,000 pixels are refused from the header before anything is decoded.
DecodedImage decodeImageBytes(const QByteArray& bytes, bool svg);

// The SVG text with every reference to another file or address removed: links that are not
// to the document itself (#id) or an inline raster image (data:image/png and the like, whose
// bytes are that raster format) would have the renderer read other files, and an inline SVG
// would be read by a renderer that keeps none of these checks.
QString svgWithoutOutsideReferences(const QString& svg);

// (C × A + 127) ÷ 255 for pixels that are not opaque; RGBA bytes in place.
void premultiplyRgba(uchar* bytes, qsizetype count);

// The straight colour of one pixel of a tiled image, read from the tile that covers it.
std::optional<QRgb> sampleTiles(const QList<QImage>& tiles, const QList<ImageTileRect>& rects, int x, int y);

} // namespace tallisk
