#include "app/coding/viewers/cc_image_decode.h"

#include "app/coding/viewers/cc_image_svg.h"
#include "utils/image/image_decode.h"
#include "utils/image/image_upload_compression.h"
#include "utils/image/raster_format.h"

#include <QtCore/QBuffer>
#include <QtCore/QRegularExpression>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tallisk {

namespace {

constexpr int kTile = 4096;
// What one decode of the viewer may allocate for its frame: 16,384 × 16,384 pixels of four
// bytes. Qt's own limit is process-wide and guards every other reader (chat images, friends'
// media, stickers), so it stays as it is; the viewer judges each file by its header instead.
constexpr qint64 kViewerFrameBytesLimit = qint64(kImageMaxWholeSide) * kImageMaxWholeSide * 4;

[[noreturn]] void fail(const char* why)
{
    throw std::runtime_error(why);
}

// A reader of raster bytes in their own format, never left to guess (it would take SVG too).
// Formats without a signature of their own (PPM, TGA and the like) are named by the codec's
// content test, which reads only the first bytes; SVG is never taken.
void openRasterReader(QBuffer& buffer, QImageReader& reader, const QByteArray& bytes)
{
    QByteArray format = rasterFormatName(bytes);
    if (format.isEmpty()) {
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        format = QImageReader::imageFormat(&buffer).toLower();
        buffer.close();
        if (format.isEmpty() || format.startsWith("svg"))
            fail("not a raster image");
    }
    buffer.setData(bytes);
    reader.setDevice(&buffer);
    reader.setFormat(format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
}

// Decodes the current frame into an image allocated here, once its size × depth from the
// header is within the viewer's limit: Qt's reader then fills it instead of allocating under
// its process-wide limit. A reader that picks another format allocates under that limit.
QImage readFrameWithin(QImageReader& reader, const QSize& size, qint64 limitBytes)
{
    const QImage::Format format = reader.imageFormat();
    if (format == QImage::Format_Invalid)
        return reader.read();
    const qint64 bytes = qint64(size.width()) * size.height() * ((QImage::toPixelFormat(format).bitsPerPixel() + 7) / 8);
    if (bytes > limitBytes)
        fail("frame over the allocation limit");
    QImage frame(size, format);
    if (frame.isNull())
        fail("frame allocation failed");
    if (!reader.read(&frame))
        return {};
    return frame;
}

bool copyableFormat(ImageFormatKind kind)
{
    return kind == ImageFormatKind::png || kind == ImageFormatKind::jpeg || kind == ImageFormatKind::gif
        || kind == ImageFormatKind::bmp || kind == ImageFormatKind::webp;
}

QImage premultipliedTile(const QImage& straightRgba, const QRect& rect)
{
    QImage tile = straightRgba.copy(rect).convertToFormat(QImage::Format_RGBA8888);
    if (tile.isNull())
        fail("tile allocation failed");
    for (int y = 0; y < tile.height(); ++y)
        premultiplyRgba(tile.scanLine(y), qsizetype(tile.width()) * 4);
    // Same bytes, now read as premultiplied: the painter draws them without converting.
    return QImage(tile.constBits(), tile.width(), tile.height(), tile.bytesPerLine(), QImage::Format_RGBA8888_Premultiplied)
        .copy();
}

// libpng reports errors by a long jump; the functions that set the jump point hold no C++
// objects, so nothing is skipped over.
struct PngSource {
    const uchar* data;
    size_t size;
    size_t pos;
};

void pngReadFn(png_structp png, png_bytep out, png_size_t n)
{
    auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > s->size - s->pos)
        png_error(png, "truncated");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void pngErrorFn(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void pngWarningFn(png_structp, png_const_charp) {}

// Sets the transforms to 8-bit straight RGBA; false on a damaged header or an interlaced file
// (its rows arrive in passes, so it cannot be streamed band by band).
bool pngPrepare(png_structp png, png_infop info, png_uint_32* w, png_uint_32* h)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, w, h, &depth, &colour, &interlace, nullptr, nullptr);
    if (interlace != PNG_INTERLACE_NONE)
        return false;
    png_set_expand(png);
    png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == size_t(*w) * 4;
}

bool pngReadRows(png_structp png, png_bytep* rows, png_uint_32 count)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_rows(png, rows, nullptr, count);
    return true;
}

// Decodes a large non-interlaced PNG one band of 4,096 rows at a time: the band is cut into
// its tiles and dropped before the next is read. Nullopt when the file cannot be streamed.
std::optional<QList<QImage>> pngTilesStreamed(const QByteArray& bytes, int width, int height)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorFn, pngWarningFn);
    if (!png)
        return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    PngSource source{reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()), 0};
    png_set_read_fn(png, &source, pngReadFn);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    struct Guard {
        png_structp* p;
        png_infop* i;
        ~Guard() { png_destroy_read_struct(p, i, nullptr); }
    } guard{&png, &info};

    png_uint_32 w = 0, h = 0;
    if (!pngPrepare(png, info, &w, &h) || int(w) != width || int(h) != height)
        return std::nullopt;
    const int bandRows = std::min(kTile, height);
    QImage band(width, bandRows, QImage::Format_RGBA8888);
    if (band.isNull())
        fail("band allocation failed");
    QList<png_bytep> rows(bandRows);
    QList<QImage> tiles;
    for (int y0 = 0; y0 < height; y0 += kTile) {
        const int n = std::min(kTile, height - y0);
        for (int r = 0; r < n; ++r)
            rows[r] = band.scanLine(r);
        if (!pngReadRows(png, rows.data(), png_uint_32(n)))
            fail("png data damaged");
        for (int x0 = 0; x0 < width; x0 += kTile)
            tiles.append(premultipliedTile(band, QRect(x0, 0, std::min(kTile, width - x0), n)));
    }
    return tiles;
}

QList<QImage> tilesFromReader(const QByteArray& bytes, const QList<ImageTileRect>& rects, const QSize& size)
{
    QBuffer probeBuffer;
    QImageReader probe;
    openRasterReader(probeBuffer, probe, bytes);
    if (probe.supportsOption(QImageIOHandler::ClipRect)) {
        // The decoder reads only up to each tile's last row and keeps just the tile.
        QList<QImage> tiles;
        for (const ImageTileRect& r : rects) {
            QBuffer buffer;
            QImageReader reader;
            openRasterReader(buffer, reader, bytes);
            reader.setClipRect(QRect(r.x, r.y, r.width, r.height));
            QImage clip = reader.read();
            if (clip.isNull() || clip.width() != r.width || clip.height() != r.height)
                fail("tile decode failed");
            tiles.append(premultipliedTile(clip.convertToFormat(QImage::Format_RGBA8888), clip.rect()));
        }
        return tiles;
    }
    // A codec that cannot clip decodes the frame whole; the frame is made RGBA and premultiplied
    // in place and the tiles are views into it, so the pixels are held once, not twice.
    auto whole = std::make_shared<QImage>(readFrameWithin(probe, size, kImageMaxTiledPixels * 4));
    if (whole->isNull())
        fail("decode failed");
    whole->convertTo(QImage::Format_RGBA8888);
    if (whole->isNull() || whole->format() != QImage::Format_RGBA8888)
        fail("conversion failed");
    for (int y = 0; y < whole->height(); ++y)
        premultiplyRgba(whole->scanLine(y), qsizetype(whole->width()) * 4);
    const qsizetype stride = whole->bytesPerLine();
    QList<QImage> tiles;
    for (const ImageTileRect& r : rects) {
        uchar* origin = whole->bits() + qsizetype(r.y) * stride + qsizetype(r.x) * 4;
        auto* keep = new std::shared_ptr<QImage>(whole);
        tiles.append(QImage(origin, r.width, r.height, stride, QImage::Format_RGBA8888_Premultiplied,
                            [](void* p) { delete static_cast<std::shared_ptr<QImage>*>(p); }, keep));
    }
    return tiles;
}

DecodedImage decodeTiled(const QByteArray& bytes, ImageFormatKind kind, int w, int h)
{
    if (qint64(w) * qint64(h) > kImageMaxTiledPixels)
        fail("too many pixels");
    DecodedImage out;
    out.tileRects = imageTileGrid(w, h);
    std::optional<QList<QImage>> tiles;
    if (kind == ImageFormatKind::png)
        tiles = pngTilesStreamed(bytes, w, h);
    if (!tiles)
        tiles = tilesFromReader(bytes, out.tileRects, QSize(w, h));
    if (tiles->size() != out.tileRects.size())
        fail("tile count mismatch");
    out.tiles = std::move(*tiles);
    out.displaySize = QSizeF(w, h);
    out.intrinsicSize = out.displaySize;
    return out;
}

DecodedImage decodeRaster(const QByteArray& bytes)
{
    const ImageFormatKind kind = sniffImageFormat(bytes);
    QBuffer buffer;
    QImageReader reader;
    openRasterReader(buffer, reader, bytes);
    // The size comes from the header; nothing is decoded before it is judged.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        fail("no image size");
    DecodedImage out;
    if (size.width() > kImageMaxWholeSide || size.height() > kImageMaxWholeSide) {
        out = decodeTiled(bytes, kind, size.width(), size.height());
    } else {
        const bool animated = reader.supportsAnimation() && reader.imageCount() > 1;
        if (animated) {
            DecodedAnimation animation = decodeAnimation(bytes);
            if (animation.frames.isEmpty())
                fail("decode failed");
            out.frames = std::move(animation.frames);
            out.frameDelaysMs = std::move(animation.delaysMs);
            out.displaySize = QSizeF(animation.canvas); // the GIF reader names the first frame's size
        } else {
            QImage frame = readFrameWithin(reader, size, kViewerFrameBytesLimit);
            if (frame.isNull())
                fail("decode failed");
            out.displaySize = QSizeF(frame.size());
            out.image = std::move(frame);
        }
        out.intrinsicSize = out.displaySize;
        out.animated = animated;
    }
    out.fileSize = bytes.size();
    if (copyableFormat(kind))
        out.copyBytes = bytes;
    return out;
}

DecodedImage decodeSvg(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes);
    const std::optional<SvgSizing> sizing = parseSvgSizing(text);
    if (!sizing)
        fail("no svg root");
    if (sizing->needsViewport)
        text = svgWithViewport(text, sizing->displaySize);
    QSvgRenderer renderer(svgWithoutOutsideReferences(text).toUtf8());
    if (!renderer.isValid())
        fail("svg not rendered");
    const QSizeF own = renderer.viewBoxF().size();
    if (!(own.width() > 0) || !(own.height() > 0))
        fail("empty svg viewport");
    DecodedImage out;
    out.svg = true;
    out.displaySize = sizing->displaySize;
    out.intrinsicSize = sizing->intrinsicSize;
    out.fileSize = bytes.size();
    {
        QPainter painter(&out.picture);
        renderer.render(&painter, QRectF(QPointF(0, 0), out.displaySize));
    }
    return out;
}

// A data URL whose bytes are a raster image. The renderer hands inline images to the image
// codec, which would read an SVG among them with its own SVG reader and load what that names;
// so the media type is not trusted, the bytes are.
bool isInlineRaster(const QString& value)
{
    static const QRegularExpression dataUrl(QStringLiteral(R"re(^data:image/(?:png|jpeg|jpg|gif|webp|bmp)\s*;\s*base64\s*,)re"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = dataUrl.match(value);
    if (!m.hasMatch())
        return false;
    const QByteArray bytes = QByteArray::fromBase64(QStringView(value).mid(m.capturedEnd()).toLatin1().simplified().replace(' ', ""));
    return !rasterFormatName(bytes).isEmpty();
}

} // namespace

DecodedImage decodeImageBytes(const QByteArray& bytes, bool svg)
{
    return svg ? decodeSvg(bytes) : decodeRaster(bytes);
}

QString svgWithoutOutsideReferences(const QString& svg)
{
    static const QRegularExpression href(QStringLiteral(R"re((?<![\w.-])((?:[\w-]+:)?href)\s*=\s*(?:"([^"]*)"|'([^']*)'))re"));
    QString out;
    out.reserve(svg.size());
    qsizetype last = 0;
    auto it = href.globalMatch(svg);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString value = (m.capturedStart(2) >= 0 ? m.captured(2) : m.captured(3)).trimmed();
        if (value.startsWith(QLatin1Char('#')) || isInlineRaster(value))
            continue;
        out += QStringView(svg).mid(last, m.capturedStart() - last);
        out += m.captured(1) + QStringLiteral("=\"\"");
        last = m.capturedEnd();
    }
    out += QStringView(svg).mid(last);
    return out;
}

void premultiplyRgba(uchar* bytes, qsizetype count)
{
    for (qsizetype i = 0; i + 3 < count; i += 4) {
        const uint a = bytes[i + 3];
        if (a == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            bytes[i + c] = uchar((bytes[i + c] * a + 127) / 255);
    }
}

std::optional<QRgb> sampleTiles(const QList<QImage>& tiles, const QList<ImageTileRect>& rects, int x, int y)
{
    for (qsizetype i = 0; i < rects.size() && i < tiles.size(); ++i) {
        const ImageTileRect& r = rects[i];
        if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height)
            continue;
        const uchar* p = tiles[i].constScanLine(y - r.y) + (x - r.x) * 4;
        const uint a = p[3];
        if (a == 0)
            return qRgba(0, 0, 0, 0);
        auto straight = [a](uint c) { return a == 255 ? c : std::min(255u, (c * 255 + a / 2) / a); };
        return qRgba(int(straight(p[0])), int(straight(p[1])), int(straight(p[2])), int(a));
    }
    return std::nullopt;
}

} // namespace tallisk
