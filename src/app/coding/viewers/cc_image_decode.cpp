#include "app/coding/viewers/cc_image_decode.h"

#include "app/coding/viewers/cc_image_svg.h"
#include "utils/image/image_decode.h"
#include "utils/image/image_upload_compression.h"
#include "utils/image/raster_format.h"

#include <QtCore/QBuffer>
#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace tallisk {

namespace {

[[noreturn]] void fail(const char* why)
{
    throw std::runtime_error(why);
}

std::function<QString(const QString&)> inlinePicturesWithin(QSizeF display);

bool copyableFormat(ImageFormatKind kind)
{
    return kind == ImageFormatKind::png || kind == ImageFormatKind::jpeg || kind == ImageFormatKind::gif
        || kind == ImageFormatKind::bmp || kind == ImageFormatKind::webp;
}

// Through the one decoder, with the one budget per image: a file that declares more pixels
// shows at its own size, drawn from a decode scaled down to the budget.
DecodedImage decodeRaster(const QByteArray& bytes)
{
    const ImageFormatKind kind = sniffImageFormat(bytes);
    DecodedAnimation animation = decodeAnimation(bytes, {}, RasterFormats::content);
    if (animation.frames.isEmpty())
        fail("decode failed");
    DecodedImage out;
    out.displaySize = QSizeF(animation.canvas); // the GIF reader names the first frame's size
    out.intrinsicSize = out.displaySize;
    out.animated = animation.frames.size() > 1 || animation.overBudget;
    out.playsOnRequest = animation.overBudget;
    if (out.playsOnRequest)
        out.streamBytes = bytes;
    if (out.animated) {
        out.frames = std::move(animation.frames);
        out.frameDelaysMs = std::move(animation.delaysMs);
    } else {
        out.image = std::move(animation.frames.first());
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
    QSvgRenderer renderer(svgWithoutOutsideReferences(text, inlinePicturesWithin(sizing->displaySize)).toUtf8());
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

// The bytes of a data URL that are a raster image. The renderer hands inline images to the
// image codec, which would read an SVG among them with its own SVG reader and load what that
// names; so the media type is not trusted, the bytes are.
std::optional<QByteArray> inlineRasterBytes(const QString& value)
{
    static const QRegularExpression dataUrl(QStringLiteral(R"re(^data:image/(?:png|jpeg|jpg|gif|webp|bmp)\s*;\s*base64\s*,)re"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = dataUrl.match(value);
    if (!m.hasMatch())
        return std::nullopt;
    QByteArray bytes = QByteArray::fromBase64(QStringView(value).mid(m.capturedEnd()).toLatin1().simplified().replace(' ', ""));
    if (rasterFormatName(bytes).isEmpty())
        return std::nullopt;
    return bytes;
}

// The SVG's inline pictures decoded by the one decoder, once, no larger than twice the SVG's
// own size (room for zooming in) and sharing one image's budget, then handed to the renderer
// as PNGs of that size: the renderer would decode them at whatever size they declare, and every
// repaint would scale that again.
std::function<QString(const QString&)> inlinePicturesWithin(QSizeF display)
{
    auto page = std::make_shared<PixelBudget>(kImageMaxDecodedPixels);
    const QSize fit(std::max(1, int(std::ceil(display.width() * 2))), std::max(1, int(std::ceil(display.height() * 2))));
    return [page, fit](const QString& dataUrl) -> QString {
        const std::optional<QByteArray> bytes = inlineRasterBytes(dataUrl);
        if (!bytes)
            return {};
        const QImage image = decodeRasterBytes(*bytes, ImageBudget{fit, kImageMaxDecodedPixels, page});
        if (image.isNull())
            return {};
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG", 100))
            return {};
        return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    };
}

} // namespace

DecodedImage decodeImageBytes(const QByteArray& bytes, bool svg)
{
    return svg ? decodeSvg(bytes) : decodeRaster(bytes);
}

QString svgWithoutOutsideReferences(const QString& svg, const std::function<QString(const QString& dataUrl)>& fitInline)
{
    static const QRegularExpression href(QStringLiteral(R"re((?<![\w.-])((?:[\w-]+:)?href)\s*=\s*(?:"([^"]*)"|'([^']*)'))re"));
    QString out;
    out.reserve(svg.size());
    qsizetype last = 0;
    auto it = href.globalMatch(svg);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString value = (m.capturedStart(2) >= 0 ? m.captured(2) : m.captured(3)).trimmed();
        if (value.startsWith(QLatin1Char('#')))
            continue;
        const bool inlineRaster = inlineRasterBytes(value).has_value();
        if (inlineRaster && !fitInline)
            continue;
        out += QStringView(svg).mid(last, m.capturedStart() - last);
        out += m.captured(1) + QStringLiteral("=\"") + (inlineRaster ? fitInline(value) : QString()) + u'"';
        last = m.capturedEnd();
    }
    out += QStringView(svg).mid(last);
    return out;
}

} // namespace tallisk
