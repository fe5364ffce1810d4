#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtGui/QPicture>

#include <functional>
#include <optional>

namespace tallisk {

// One image file decoded for the viewer. Built on a worker; every field is a value, so the
// result crosses threads by copy.
struct DecodedImage {
    bool animated = false;   // more than one frame: the view plays frames
    // Animated past the bounds: only the first frame is held, and a play button decodes the
    // others one at a time while they play.
    bool playsOnRequest = false;
    QByteArray streamBytes;  // the file's bytes, for playing on request
    bool svg = false;
    QPicture picture;        // SVG only, recorded at the display size
    QSizeF displaySize;
    std::optional<QSizeF> intrinsicSize;
    qint64 fileSize = 0;
    // The single frame (straight alpha, as decoded), at most the one image budget: a larger
    // file is decoded scaled down and drawn at its display size.
    QImage image;
    // Animated: the frames decoded within the animation bounds, scaled to share them; only the
    // first when the file is over them.
    QList<QImage> frames;
    QList<int> frameDelaysMs;
    std::optional<QByteArray> copyBytes; // the encoded bytes when the format can be copied
};

// What one SVG may draw: elements after its references are followed (a 7 KB file of nested
// <use> fan-outs draws a million and more), and the bytes of the picture recorded from it,
// which is replayed at every paint.
inline constexpr qint64 kMaxSvgDrawnElements = 200'000;
inline constexpr int kMaxSvgPictureBytes = 64 * 1024 * 1024;

// Why a decode gave nothing; the viewer shows one generic text for all of them.
struct ImageDecodeFailure {
    QString reason;
};

// Decodes bytes read from a file. Runs on a worker: nothing here touches a widget.
DecodedImage decodeImageBytes(const QByteArray& bytes, bool svg);

// The SVG text with every reference to another file or address removed: links that are not
// to the document itself (#id) or an inline raster image (data:image/png and the like, whose
// bytes are that raster format) would have the renderer read other files, and an inline SVG
// would be read by a renderer that keeps none of these checks. The text is read as XML and
// written back without its DTD, so links are judged as the renderer will read them (entities
// and character references expanded); a style's url() to anything but #id becomes none. Text
// that is not well-formed XML gives an empty text, and so does an SVG that would draw more
// than kMaxSvgDrawnElements elements once every <use> and reference is followed, or whose
// references form a cycle.
// An inline raster is kept as it is, or replaced by what fitInline gives for its URL (empty:
// removed).
QString svgWithoutOutsideReferences(const QString& svg, const std::function<QString(const QString& dataUrl)>& fitInline = {});

} // namespace tallisk
