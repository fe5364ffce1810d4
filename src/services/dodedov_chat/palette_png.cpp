/*
 * Reduces an image to a small palette and encodes it as a PNG in memory. encodePalettePng converts
 * the source to 32-bit ARGB, lets medianCut derive colours from a sample of its pixels, and maps
 * each pixel through one NearestColour, whose cache fills during the scan. Images without an alpha
 * channel go straight to 8-bit indices. The others are rebuilt as quantized RGBA and become
 * indexed only if their distinct values fit the requested count.
 */
#include "services/dodedov_chat/palette_png.h"

#include <QtCore/QBuffer>
#include <QtCore/QHash>
#include <QtGui/QImage>
#include <QtGui/QImageWriter>

#include <algorithm>
#include <array>
#include <vector>

namespace tallisk {

namespace {

struct Box {
    std::vector<QRgb> pixels;
};

int channel(QRgb c, int k) { return k == 0 ? qRed(c) : k == 1 ? qGreen(c) : qBlue(c); }

// Median cut over a sample of the pixels: split the box with the widest channel range at its
// median until there are enough boxes; each box's mean is a palette colour.
QList<QRgb> medianCut(const QImage& rgb, int colours)
{
    std::vector<QRgb> sample;
    const qint64 total = qint64(rgb.width()) * rgb.height();
    // The division rounds down, so the sample can exceed 65536: a 1000x1000 image gives step 15
    // and 66667 samples.
    const qint64 step = std::max<qint64>(1, total / 65536);
    sample.reserve(size_t(std::min<qint64>(total, 65536) + 1));
    for (qint64 i = 0; i < total; i += step) {
        const int y = int(i / rgb.width());
        const int x = int(i % rgb.width());
        sample.push_back(reinterpret_cast<const QRgb*>(rgb.constScanLine(y))[x] | 0xFF000000u);
    }
    std::vector<Box> boxes(1);
    boxes[0].pixels = std::move(sample);
    while (int(boxes.size()) < colours) {
        int best = -1;
        int bestRange = 0;
        int bestChannel = 0;
        for (int b = 0; b < int(boxes.size()); ++b) {
            // A single pixel cannot be split: its median index is 0, which would leave the lower
            // half empty.
            if (boxes[b].pixels.size() < 2)
                continue;
            for (int k = 0; k < 3; ++k) {
                auto [lo, hi] = std::minmax_element(boxes[b].pixels.begin(), boxes[b].pixels.end(),
                                                    [k](QRgb a, QRgb c) { return channel(a, k) < channel(c, k); });
                const int range = channel(*hi, k) - channel(*lo, k);
                // The strict comparison from 0 skips boxes of one uniform colour; ties keep the
                // earliest box, and red before green before blue.
                if (range > bestRange) {
                    bestRange = range;
                    best = b;
                    bestChannel = k;
                }
            }
        }
        // No box has any spread left, so the palette stays shorter than asked; a one-colour image
        // ends here with one entry.
        if (best < 0)
            break;
        std::vector<QRgb>& px = boxes[best].pixels;
        const auto mid = px.begin() + px.size() / 2;
        // Partitioning around the median is enough, so no full sort is done. With 5 pixels the
        // lower box keeps 2 and the upper takes 3.
        std::nth_element(px.begin(), mid, px.end(),
                         [k = bestChannel](QRgb a, QRgb c) { return channel(a, k) < channel(c, k); });
        Box upper;
        upper.pixels.assign(mid, px.end());
        px.erase(mid, px.end());
        // This can reallocate boxes and leave px dangling, so px must not be used after it.
        boxes.push_back(std::move(upper));
    }
    QList<QRgb> palette;
    for (const Box& box : boxes) {
        if (box.pixels.empty())
            continue;
        qint64 r = 0, g = 0, b = 0;
        for (QRgb c : box.pixels) {
            r += qRed(c);
            g += qGreen(c);
            b += qBlue(c);
        }
        const qint64 n = qint64(box.pixels.size());
        palette.push_back(qRgb(int(r / n), int(g / n), int(b / n)));
    }
    // An image without pixels gives no sample; the black entry keeps index 0 valid for the lookup.
    if (palette.isEmpty())
        palette.push_back(qRgb(0, 0, 0));
    return palette;
}

// Nearest palette entry, cached per 15-bit colour so a photo costs one search per bucket.
class NearestColour {
public:
    // The palette is held by reference and must outlive this object; -1 marks a bucket not
    // searched yet.
    explicit NearestColour(const QList<QRgb>& palette) : palette_(palette), cache_(32768, -1) {}
    int operator()(QRgb c)
    {
        // Five bits per channel: (255, 128, 7) gives 31, 16 and 0, so key 31 * 1024 + 16 * 32 =
        // 32256.
        const int key = ((qRed(c) >> 3) << 10) | ((qGreen(c) >> 3) << 5) | (qBlue(c) >> 3);
        int& slot = cache_[size_t(key)];
        if (slot < 0) {
            int best = 0;
            int bestDistance = INT_MAX;
            for (int i = 0; i < palette_.size(); ++i) {
                const int dr = qRed(palette_[i]) - qRed(c);
                const int dg = qGreen(palette_[i]) - qGreen(c);
                const int db = qBlue(palette_[i]) - qBlue(c);
                const int d = dr * dr + dg * dg + db * db;
                if (d < bestDistance) {
                    bestDistance = d;
                    best = i;
                }
            }
            // The first colour to reach a bucket settles the index for all 512 colours that share
            // it.
            slot = best;
        }
        return slot;
    }

private:
    const QList<QRgb>& palette_;
    std::vector<int> cache_;
};

// Encodes into a buffer backed by out; a failed write returns an empty array, not partial bytes.
QByteArray writePng(const QImage& image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(0); // level 9
    if (!writer.write(image))
        return {};
    return out;
}

} // namespace

QByteArray encodePalettePng(const QImage& source, int colours)
{
    if (source.isNull())
        return {};
    // An 8-bit index can address at most 256 entries.
    colours = std::clamp(colours, 1, 256);
    // Must be asked of the source, because the ARGB32 copy has an alpha channel in every case.
    const bool hasAlpha = source.hasAlphaChannel();
    const QImage argb = source.convertToFormat(QImage::Format_ARGB32);
    const QList<QRgb> palette = medianCut(argb, colours);
    NearestColour nearest(palette);
    const int w = argb.width();
    const int h = argb.height();

    if (!hasAlpha) {
        QImage indexed(w, h, QImage::Format_Indexed8);
        indexed.setColorTable(palette);
        for (int y = 0; y < h; ++y) {
            const QRgb* s = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
            uchar* d = indexed.scanLine(y);
            for (int x = 0; x < w; ++x)
                d[x] = uchar(nearest(s[x]));
        }
        return writePng(indexed);
    }

    // With alpha: the quantized colour keeps each pixel's own alpha; the distinct RGBA values
    // become the palette when there are few enough of them.
    QImage rgba(w, h, QImage::Format_ARGB32);
    QHash<QRgb, int> numbers;
    QList<QRgb> rgbaPalette;
    bool paletteFits = true;
    for (int y = 0; y < h; ++y) {
        const QRgb* s = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        QRgb* d = reinterpret_cast<QRgb*>(rgba.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb q = palette[nearest(s[x])];
            d[x] = qRgba(qRed(q), qGreen(q), qBlue(q), qAlpha(s[x]));
            if (paletteFits && !numbers.contains(d[x])) {
                if (rgbaPalette.size() >= colours) {
                    // With 256 colours, the 257th distinct value ends the collecting, but the loop
                    // goes on because rgba must still be filled for the fallback.
                    paletteFits = false;
                    continue;
                }
                numbers.insert(d[x], int(rgbaPalette.size()));
                rgbaPalette.push_back(d[x]);
            }
        }
    }
    if (!paletteFits)
        return writePng(rgba);
    QImage indexed(w, h, QImage::Format_Indexed8);
    indexed.setColorTable(rgbaPalette);
    for (int y = 0; y < h; ++y) {
        const QRgb* s = reinterpret_cast<const QRgb*>(rgba.constScanLine(y));
        uchar* d = indexed.scanLine(y);
        for (int x = 0; x < w; ++x)
            d[x] = uchar(numbers.value(s[x]));
    }
    return writePng(indexed);
}

} // namespace tallisk
