#include "utils/image/image_decode.h"

#include "utils/async/on_worker.h"
#include "utils/files/regular_file.h"
#include "utils/image/raster_format.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImageReader>

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>
#include <mutex>

namespace tallisk {

namespace {

// Application assets are ours, but a plugin's icon is not; both are small.
constexpr qint64 kMaxAssetBytes = 8 * 1024 * 1024;
// Decodes holding more than this while they run go one at a time across the process, so a page
// of such images never holds several of them at once.
constexpr qint64 kLargeWorkingBytes = 32LL * 1024 * 1024;

std::mutex& largeFrameLock()
{
    static std::mutex lock;
    return lock;
}

QSize scaledToPixels(QSize size, qint64 pixels)
{
    const qint64 have = qint64(size.width()) * size.height();
    if (have <= pixels)
        return size;
    const double f = std::sqrt(double(pixels) / double(have));
    return QSize(std::max(1, int(size.width() * f)), std::max(1, int(size.height() * f)));
}

// The page's share is taken last, once the image is known to decode at this size.
QSize withPageShare(QSize target, const ImageBudget& budget)
{
    if (!budget.page)
        return target;
    const qint64 wanted = qint64(target.width()) * target.height();
    const qint64 got = budget.page->take(wanted);
    if (got <= 0)
        return {};
    return scaledToPixels(target, got);
}

// A reader of the device in its sniffed raster format; the size is the header's.
struct Header {
    QSize size;
    int bytesPerPixel = 4;  // of the image the codec gives
    qint64 workingBytes = 0; // what the codec holds while it decodes, besides the image it gives
    bool byRows = false;     // a PNG too large to decode whole: read a row at a time
};

quint16 be16(const uchar* p) { return quint16(p[0] << 8 | p[1]); }

// The bytes of coefficients libjpeg keeps for the whole canvas: a progressive file, or one whose
// first scan does not hold every component, is decoded from a buffer of all of them; a
// sequential interleaved one a row of blocks at a time (0). A header that cannot be read to its
// first scan is taken at its worst.
qint64 jpegCoefficientBytes(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    qint64 whole = -1;
    bool progressive = false;
    int components = 0;
    for (qsizetype i = 2; i + 4 <= n;) {
        if (p[i] != 0xFF)
            break;
        const uchar marker = p[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const qsizetype length = be16(p + i + 2);
        const qsizetype body = i + 4;
        if (length < 2 || i + 2 + length > n)
            break;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && length >= 8) {
            progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            const qint64 height = be16(p + body + 1), width = be16(p + body + 3);
            components = p[body + 5];
            if (length < 8 + 3 * components || components == 0)
                break;
            int hMax = 1, vMax = 1;
            for (int c = 0; c < components; ++c) {
                hMax = std::max(hMax, p[body + 7 + 3 * c] >> 4);
                vMax = std::max(vMax, p[body + 7 + 3 * c] & 15);
            }
            whole = 0;
            for (int c = 0; c < components; ++c) {
                const int h = std::max(1, p[body + 7 + 3 * c] >> 4), v = std::max(1, p[body + 7 + 3 * c] & 15);
                const qint64 blocksW = (width * h + 8 * hMax - 1) / (8 * hMax) + h;
                const qint64 blocksH = (height * v + 8 * vMax - 1) / (8 * vMax) + v;
                whole += blocksW * blocksH * 64 * 2;
            }
        } else if (marker == 0xDA) {
            if (whole < 0)
                break;
            const int inScan = p[body];
            return progressive || inScan < components ? whole : 0;
        }
        i += 2 + length;
    }
    return whole < 0 ? std::numeric_limits<qint64>::max() : whole;
}

qint64 wholeFrameLimitBytes()
{
    // The codec refuses a frame over its own allocation limit, in megabytes (0: none).
    const qint64 codec = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    return codec > 0 ? std::min(codec, kImageMaxWorkingBytes) : kImageMaxWorkingBytes;
}

std::optional<Header> readHeader(QImageReader& reader, QIODevice* device, RasterFormats formats = RasterFormats::signature)
{
    if (!useRasterFormat(reader, device, formats == RasterFormats::content))
        return std::nullopt;
    const QSize size = rasterFrameSize(reader, device);
    if (!size.isValid() || size.isEmpty())
        return std::nullopt;
    const qint64 pixels = qint64(size.width()) * size.height();
    if (pixels > kImageMaxSourcePixels)
        return std::nullopt;
    Header header{size};
    header.bytesPerPixel = std::max(4, QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel() / 8);
    // Asked of the codec, not judged by the format's name: one that cannot scale as it decodes
    // holds the whole frame first, whatever it is. PNG takes a scaled size but holds the whole
    // frame to the allocation limit; past it, it is read by rows here.
    const bool scalesInside = reader.format() != "png" && reader.supportsOption(QImageIOHandler::ScaledSize);
    if (scalesInside && reader.format() == "jpeg") {
        // Scaled inside the codec; what it keeps of the canvas is its coefficients, if any.
        const auto* buffer = qobject_cast<QBuffer*>(device);
        header.workingBytes = jpegCoefficientBytes(buffer ? buffer->data() : device->peek(1 << 20));
    } else if (scalesInside) {
        header.workingBytes = 0; // decoded straight at the scaled size
    } else {
        // Every other codec decodes the whole frame before it is scaled.
        header.workingBytes = pixels * header.bytesPerPixel;
        if (header.workingBytes > wholeFrameLimitBytes() && reader.format() == "png") {
            header.byRows = true;
            header.workingBytes = qint64(size.width()) * 8;
        }
    }
    if (header.workingBytes > kImageMaxWorkingBytes || (!header.byRows && !scalesInside && header.workingBytes > wholeFrameLimitBytes()))
        return std::nullopt;
    return header;
}

// What the target may be for this header: the image it gives holds at most the decoded bytes.
QSize withinDecodedBytes(QSize target, const Header& header)
{
    const int bpp = header.byRows ? 4 : header.bytesPerPixel;
    return scaledToPixels(target, kImageMaxDecodedBytes / bpp);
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

void pngErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarningFn(png_structp, png_const_charp) {}

// 8-bit straight RGBA rows; false on a damaged header or an interlaced file (its rows come in
// passes, so they cannot be read one at a time).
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

bool pngReadRow(png_structp png, png_bytep row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_row(png, row, nullptr);
    return true;
}

// A PNG whose whole frame is more than the codec may allocate, read one row at a time and
// averaged into target: what is held is one source row and the target's sums.
QImage pngScaledByRows(const QByteArray& bytes, QSize source, QSize target)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorFn, pngWarningFn);
    if (!png)
        return {};
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* p;
        png_infop* i;
        ~Guard() { png_destroy_read_struct(p, i, nullptr); }
    } guard{&png, &info};
    if (!info)
        return {};
    PngSource in{reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()), 0};
    png_set_read_fn(png, &in, pngReadFn);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_uint_32 w = 0, h = 0;
    if (!pngPrepare(png, info, &w, &h) || QSize(int(w), int(h)) != source)
        return {};
    const int tw = target.width(), th = target.height();
    QImage out(target, QImage::Format_RGBA8888);
    if (out.isNull())
        return {};
    std::vector<uchar> row(size_t(w) * 4);
    std::vector<quint64> sums(size_t(tw) * 4); // colour weighted by alpha, then alpha
    std::vector<quint32> counts(static_cast<size_t>(tw));
    int outRow = 0;
    auto flush = [&] {
        uchar* dst = out.scanLine(outRow);
        for (int x = 0; x < tw; ++x) {
            const quint64* s = &sums[size_t(x) * 4];
            const quint64 n = std::max<quint32>(1, counts[x]);
            const quint64 a = s[3];
            for (int c = 0; c < 3; ++c)
                dst[x * 4 + c] = uchar(a ? (s[c] + a / 2) / a : 0);
            dst[x * 4 + 3] = uchar((a + n / 2) / n);
        }
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
        ++outRow;
    };
    for (png_uint_32 y = 0; y < h; ++y) {
        if (!pngReadRow(png, row.data()))
            return {};
        const int ty = int(qint64(y) * th / h);
        while (outRow < ty)
            flush();
        for (png_uint_32 x = 0; x < w; ++x) {
            const int tx = int(qint64(x) * tw / w);
            const uchar* p = &row[size_t(x) * 4];
            quint64* s = &sums[size_t(tx) * 4];
            for (int c = 0; c < 3; ++c)
                s[c] += quint64(p[c]) * p[3];
            s[3] += p[3];
            ++counts[tx];
        }
    }
    while (outRow < th)
        flush();
    return out;
}

// Reads the next frame at target; a decode holding much while it runs waits for any other one
// in the process.
QImage readFrame(QImageReader& reader, const Header& header, QSize target)
{
    std::unique_lock<std::mutex> hold(largeFrameLock(), std::defer_lock);
    if (header.workingBytes > kLargeWorkingBytes)
        hold.lock();
    if (header.byRows) {
        auto* buffer = qobject_cast<QBuffer*>(reader.device());
        return buffer ? pngScaledByRows(buffer->data(), header.size, target) : QImage();
    }
    if (target != header.size)
        reader.setScaledSize(target);
    QImage image = reader.read();
    if (!image.isNull() && qint64(image.width()) * image.height() > qint64(target.width()) * target.height())
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation); // a codec that ignored the size
    return image;
}

QImage decodeDevice(QIODevice* device, const ImageBudget& budget, bool autoTransform)
{
    QImageReader reader;
    const std::optional<Header> header = readHeader(reader, device);
    if (!header)
        return {};
    reader.setAutoTransform(autoTransform);
    QSize target = withinDecodedBytes(budgetedSize(header->size, budget), *header);
    if (target.isEmpty())
        return {};
    target = withPageShare(target, budget);
    if (target.isEmpty())
        return {};
    return readFrame(reader, *header, target);
}

} // namespace

qint64 PixelBudget::take(qint64 wanted)
{
    qint64 left = left_.load();
    qint64 got = 0;
    do {
        got = std::min(wanted, std::max<qint64>(left, 0));
    } while (!left_.compare_exchange_weak(left, left - got));
    return got;
}

QSize budgetedSize(QSize source, const ImageBudget& budget)
{
    if (!source.isValid() || source.isEmpty() || budget.maxPixels <= 0)
        return {};
    QSize target = source;
    if (!budget.fit.isEmpty() && (source.width() > budget.fit.width() || source.height() > budget.fit.height())) {
        const double f = std::min(double(budget.fit.width()) / source.width(), double(budget.fit.height()) / source.height());
        target = QSize(std::max(1, qRound(source.width() * f)), std::max(1, qRound(source.height() * f)));
    }
    // A sink may ask for less than the one image budget, never for more.
    return scaledToPixels(target, std::min(budget.maxPixels, kImageMaxDecodedPixels));
}

QImage decodeRasterBytes(const QByteArray& bytes, const ImageBudget& budget, bool autoTransform)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return decodeDevice(&buffer, budget, autoTransform);
}

bool rasterTooLargeToDecode(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader sizing;
    if (!useRasterFormat(sizing, &buffer, false))
        return false;
    const QSize size = rasterFrameSize(sizing, &buffer);
    if (!size.isValid() || size.isEmpty())
        return false;
    buffer.seek(0);
    QImageReader reader;
    return !readHeader(reader, &buffer);
}

QImage decodeRasterFile(const QString& path, qint64 maxBytes, const ImageBudget& budget, bool autoTransform)
{
    const RegularFileRead read = readRegularFile(path, maxBytes);
    if (!read.ok())
        return {};
    return decodeRasterBytes(read.bytes, budget, autoTransform);
}

Task<QImage> decodeRasterBytesOffThread(QByteArray bytes, ImageBudget budget, bool autoTransform)
{
    // Named first: g++ 12 frees the captures of a lambda written inside co_await twice.
    std::function<QImage()> work = [bytes = std::move(bytes), budget = std::move(budget), autoTransform] {
        return decodeRasterBytes(bytes, budget, autoTransform);
    };
    co_return co_await onWorker<QImage>(blockingWorkPool(), std::move(work));
}

Task<QByteArray> encodePngOffThread(QImage image, ImageBudget budget)
{
    std::function<QByteArray()> work = [image = std::move(image), budget = std::move(budget)] {
        const QSize target = image.isNull() ? QSize() : budgetedSize(image.size(), budget);
        if (target.isEmpty())
            return QByteArray();
        const QImage fitted = target == image.size() ? image : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        fitted.save(&buffer, "PNG");
        return bytes;
    };
    co_return co_await onWorker<QByteArray>(blockingWorkPool(), std::move(work));
}

Task<QImage> decodeRasterFileOffThread(QString path, qint64 maxBytes, ImageBudget budget, bool autoTransform)
{
    std::function<QImage()> work = [path = std::move(path), maxBytes, budget = std::move(budget), autoTransform] {
        return decodeRasterFile(path, maxBytes, budget, autoTransform);
    };
    co_return co_await onWorker<QImage>(blockingWorkPool(), std::move(work));
}

QImage decodeAssetImage(const QString& path, const ImageBudget& budget)
{
    // Resources (":/…") are no files on disk; they are ours and read as they are.
    if (path.startsWith(QLatin1Char(':'))) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return decodeRasterBytes(file.read(kMaxAssetBytes), budget);
    }
    return decodeRasterFile(path, kMaxAssetBytes, budget);
}

DecodedAnimation decodeAnimation(const QByteArray& bytes, const ImageBudget& budget, RasterFormats formats)
{
    DecodedAnimation out;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader;
    const std::optional<Header> header = readHeader(reader, &buffer, formats);
    if (!header)
        return out;
    out.canvas = header->size;
    const qint64 canvasPixels = qint64(header->size.width()) * header->size.height();
    const int count = reader.supportsAnimation() ? reader.imageCount() : 1;
    const bool animated = count > 1;
    out.overBudget = animated && (count > kAnimationMaxFrames || canvasPixels * count > kAnimationMaxDecodedPixels);
    const bool play = animated && !out.overBudget;

    QSize target = withinDecodedBytes(budgetedSize(header->size, budget), *header);
    if (play)
        target = scaledToPixels(target, std::max<qint64>(1, kAnimationMaxKeptPixels / count));
    if (target.isEmpty())
        return out;
    target = withPageShare(target, budget);
    if (target.isEmpty())
        return out;
    out.loopCount = reader.loopCount();
    for (int i = 0; i < (play ? count : 1); ++i) {
        QImage frame = readFrame(reader, *header, target);
        if (frame.isNull())
            break;
        const int delay = reader.nextImageDelay();
        out.frames.append(std::move(frame));
        out.delaysMs.append(delay < kAnimationMinDelayMs ? kAnimationDefaultDelayMs : delay);
    }
    return out;
}

struct AnimationFrameStream::State {
    QByteArray bytes;
    ImageBudget budget;
    RasterFormats formats = RasterFormats::signature;
    QBuffer buffer;
    std::unique_ptr<QImageReader> reader;
    std::optional<Header> header;
    QSize target;
    int index = 0;
    std::mutex reading;

    bool open()
    {
        reader.reset();
        buffer.close();
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        reader = std::make_unique<QImageReader>();
        header = readHeader(*reader, &buffer, formats);
        if (!header)
            return false;
        target = withinDecodedBytes(budgetedSize(header->size, budget), *header);
        index = 0;
        return !target.isEmpty();
    }
};

AnimationFrameStream::AnimationFrameStream(QByteArray bytes, ImageBudget budget, RasterFormats formats)
    : state_(std::make_unique<State>())
{
    state_->bytes = std::move(bytes);
    state_->budget = std::move(budget);
    state_->formats = formats;
}

AnimationFrameStream::~AnimationFrameStream() = default;

std::optional<AnimationFrameStream::Frame> AnimationFrameStream::next()
{
    State& s = *state_;
    const std::lock_guard<std::mutex> one(s.reading);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!s.reader || !s.header || !s.reader->canRead()) {
            if (!s.open())
                return std::nullopt;
        }
        QImage image = readFrame(*s.reader, *s.header, s.target);
        if (image.isNull()) {
            s.reader.reset(); // past the last frame, or damaged there: from the start again
            continue;
        }
        const int delay = s.reader->nextImageDelay();
        return Frame{std::move(image), delay < kAnimationMinDelayMs ? kAnimationDefaultDelayMs : delay, s.index++};
    }
    return std::nullopt;
}

} // namespace tallisk
