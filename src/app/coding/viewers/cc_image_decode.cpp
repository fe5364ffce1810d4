#include "app/coding/viewers/cc_image_decode.h"

#include "app/coding/viewers/cc_image_svg.h"
#include "utils/image/image_decode.h"
#include "utils/image/image_upload_compression.h"
#include "utils/image/raster_format.h"

#include <QtCore/QBuffer>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>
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
    if (out.picture.size() > uint(kMaxSvgPictureBytes))
        fail("svg past the drawing budget");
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

// A style's url(...) that is not to the document itself becomes none: a paint or a filter
// names another element, never a file.
QString withoutOutsideUrls(const QString& text)
{
    if (!text.contains(QLatin1String("url"), Qt::CaseInsensitive))
        return text;
    static const QRegularExpression url(QStringLiteral(R"re(url\s*\(\s*(["']?)\s*([^)"']*)\1\s*\))re"),
                                        QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype last = 0;
    auto it = url.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(2).trimmed().startsWith(u'#'))
            continue;
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += QLatin1String("none");
        last = m.capturedEnd();
    }
    if (last == 0)
        return text;
    out += QStringView(text).mid(last);
    return out;
}

// The elements an SVG draws once its references are followed: a <use> (or any link or url()
// to an element) draws what it names again, so a few kilobytes of nested fan-outs name
// millions of elements, recorded at decode and replayed at every paint. Each reference costs
// what it names, counted once per element and reference (memoised), so the count is linear in
// the file; a reference cycle is refused as well.
class DrawnElements {
public:
    void open()
    {
        const int parent = open_.isEmpty() ? -1 : open_.last();
        open_.append(int(edges_.size()));
        edges_.emplaceBack();
        if (parent >= 0)
            edges_[parent].append(open_.last());
    }
    void close()
    {
        if (!open_.isEmpty())
            open_.removeLast();
    }
    void attribute(const QString& name, const QString& value, bool link)
    {
        if (open_.isEmpty())
            return;
        const int at = open_.last();
        if (name == QLatin1String("id") || name == QLatin1String("xml:id")) {
            ids_[value.trimmed()].append(at);
            return;
        }
        if (link) {
            const QString trimmed = value.trimmed();
            if (trimmed.startsWith(u'#'))
                refs_.emplaceBack(at, trimmed.mid(1));
            return;
        }
        if (!value.contains(QLatin1String("url"), Qt::CaseInsensitive))
            return;
        static const QRegularExpression url(QStringLiteral(R"re(url\s*\(\s*["']?\s*#([^)"'\s]*))re"),
                                            QRegularExpression::CaseInsensitiveOption);
        for (auto it = url.globalMatch(value); it.hasNext();)
            refs_.emplaceBack(at, it.next().captured(1));
    }
    bool exceedsBudget()
    {
        // Every element with a name a reference reaches: the renderer picks one of them.
        for (const auto& [from, id] : std::as_const(refs_))
            for (const int to : ids_.value(id))
                edges_[from].append(to);
        refs_.clear();
        enum : char { unseen, open, done };
        QList<char> state(edges_.size(), unseen);
        QList<qint64> cost(edges_.size(), 0);
        struct Step {
            int node;
            qsizetype edge;
        };
        QList<Step> path;
        for (int root = 0; root < edges_.size(); ++root) {
            if (state[root] != unseen)
                continue;
            path.append(Step{root, 0});
            state[root] = open;
            cost[root] = 1;
            while (!path.isEmpty()) {
                Step& step = path.last();
                if (step.edge < edges_[step.node].size()) {
                    const int next = edges_[step.node][step.edge++];
                    if (state[next] == open)
                        return true;
                    if (state[next] == unseen) {
                        state[next] = open;
                        cost[next] = 1;
                        path.append(Step{next, 0});
                    } else {
                        cost[step.node] = std::min(cost[step.node] + cost[next], kMaxSvgDrawnElements + 1);
                    }
                    continue;
                }
                const int node = step.node;
                state[node] = done;
                path.removeLast();
                if (!path.isEmpty())
                    cost[path.last().node] = std::min(cost[path.last().node] + cost[node], kMaxSvgDrawnElements + 1);
            }
            if (cost[root] > kMaxSvgDrawnElements)
                return true;
        }
        return false;
    }

private:
    QList<QList<int>> edges_; // an element's children, then what it references
    QList<int> open_;
    QHash<QString, QList<int>> ids_;
    QList<std::pair<int, QString>> refs_;
};

} // namespace

DecodedImage decodeImageBytes(const QByteArray& bytes, bool svg)
{
    return svg ? decodeSvg(bytes) : decodeRaster(bytes);
}

QString svgWithoutOutsideReferences(const QString& svg, const std::function<QString(const QString& dataUrl)>& fitInline)
{
    // Judged over what the XML reader makes of the text, entities and character references
    // expanded, and written back without a DTD: the renderer then reads exactly the elements
    // and attribute values judged here, and no declaration can spell a reference anew.
    QXmlStreamReader reader(svg);
    reader.setNamespaceProcessing(false);
    QString out;
    QXmlStreamWriter writer(&out);
    DrawnElements drawn;
    // What a link becomes: kept when it is to the document itself or an inline raster (fitted
    // when fitInline is given), emptied otherwise.
    const auto judged = [&](const QString& value) -> QString {
        const QString trimmed = value.trimmed();
        if (trimmed.startsWith(QLatin1Char('#')))
            return value;
        if (!inlineRasterBytes(trimmed).has_value())
            return {};
        return fitInline ? fitInline(trimmed) : value;
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            writer.writeStartElement(reader.qualifiedName().toString());
            drawn.open();
            for (const QXmlStreamAttribute& attribute : reader.attributes()) {
                const QString name = attribute.qualifiedName().toString();
                const QString value = attribute.value().toString();
                const bool link = name.section(u':', -1).compare(QLatin1String("href"), Qt::CaseInsensitive) == 0;
                const QString kept = link ? judged(value) : withoutOutsideUrls(value);
                drawn.attribute(name, kept, link);
                writer.writeAttribute(name, kept);
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            writer.writeEndElement();
            drawn.close();
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                writer.writeCDATA(withoutOutsideUrls(reader.text().toString()));
            else
                writer.writeCharacters(withoutOutsideUrls(reader.text().toString()));
            break;
        default:
            // The DTD and its declarations, entity references it leaves unread (an external
            // entity), processing instructions and comments are not written.
            break;
        }
    }
    if (reader.hasError() || drawn.exceedsBudget())
        return {};
    return out;
}

} // namespace tallisk
