#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <atomic>
#include <memory>
#include <optional>

namespace tallisk {

// Every image the application shows from a file or from outside bytes is decoded here. The
// header is read first; the decode is refused or scaled down by pixels before anything is
// allocated, so a few kilobytes that declare a huge canvas cost what the budget allows.

// What one decoded image may hold: 4,096 × 4,096 pixels (64 MiB at four bytes each).
constexpr qint64 kImageMaxDecodedPixels = 4096LL * 4096;
// Header pixels a decode may start from at all. JPEG decodes scaled inside the codec, so a
// 48 MP phone photo costs only what it is scaled to; other formats hold the whole frame for a
// moment, so they are held to Qt's own frame limit and decode one such frame at a time.
constexpr qint64 kImageMaxSourcePixels = 200'000'000;
// The budget is memory too. The decoded image holds at most the bytes of the pixel budget at
// four bytes a pixel (a 16-bit file decodes at eight, so to fewer pixels), and what a codec holds
// while it decodes is bounded: the whole frame of one that decodes before it scales, the
// coefficients of a progressive JPEG's whole canvas. Decodes holding much at once wait for
// each other across the process.
constexpr qint64 kImageMaxDecodedBytes = kImageMaxDecodedPixels * 4;
constexpr qint64 kImageMaxWorkingBytes = 256LL * 1024 * 1024;

// Pixels shared by the images of one page (a Markdown document, a list of bubbles): each
// decode takes its share; once spent, later images decode smaller or not at all.
class PixelBudget {
public:
    explicit PixelBudget(qint64 pixels) : left_(pixels) {}
    // Takes up to wanted pixels and returns what was taken.
    qint64 take(qint64 wanted);
    qint64 left() const { return left_.load(); }

private:
    std::atomic<qint64> left_;
};

struct ImageBudget {
    QSize fit;                 // the decoded image fits this box, aspect kept; empty: no box
    qint64 maxPixels = kImageMaxDecodedPixels; // at most kImageMaxDecodedPixels, whatever is asked
    std::shared_ptr<PixelBudget> page; // shared with the other images of the page, if any
};

// The size a source of the given size decodes to under the budget (the page's share not
// taken); empty when it is refused.
QSize budgetedSize(QSize source, const ImageBudget& budget);

// Outside images decoded as raster only, within the budget: null when the bytes are no raster
// image (SVG text among them), do not decode, or declare more pixels than may be decoded. A
// file is read only when it is a regular file within maxBytes.
QImage decodeRasterBytes(const QByteArray& bytes, const ImageBudget& budget = {}, bool autoTransform = false);
QImage decodeRasterFile(const QString& path, qint64 maxBytes, const ImageBudget& budget = {}, bool autoTransform = false);
// Whether the bytes are a raster image that the decode refuses for its size alone.
bool rasterTooLargeToDecode(const QByteArray& bytes);
// The same on a worker.
Task<QImage> decodeRasterBytesOffThread(QByteArray bytes, ImageBudget budget = {}, bool autoTransform = false);
Task<QImage> decodeRasterFileOffThread(QString path, qint64 maxBytes, ImageBudget budget = {}, bool autoTransform = false);

// An image handed over already decoded (a copied image), scaled within the budget and encoded
// as PNG on a worker; empty when it is null or refused.
Task<QByteArray> encodePngOffThread(QImage image, ImageBudget budget = {});

// An application asset (icons shipped with it, a plugin's icon), decoded within the budget.
QImage decodeAssetImage(const QString& path, const ImageBudget& budget = {});

// Animations: what is decoded is canvas × frames, so that is what is bounded; frames are kept
// scaled so that all of them together fit the kept budget; delays under the minimum play at
// the usual default, as browsers do with "no delay" files.
constexpr qint64 kAnimationMaxDecodedPixels = 400'000'000; // canvas × frames read
constexpr qint64 kAnimationMaxKeptPixels = 16LL * 1024 * 1024;
constexpr int kAnimationMaxFrames = 1000;
constexpr int kAnimationMinDelayMs = 20;
constexpr int kAnimationDefaultDelayMs = 100;

// The raster formats a decode takes: those with a signature of their own (all outside bytes
// may be), or also those the codec tells by content (PPM, TGA and the like, for a file the user
// opens in the viewer). SVG is never taken.
enum class RasterFormats { signature, content };

struct DecodedAnimation {
    QList<QImage> frames;  // one frame: a still (not animated, or over the bounds)
    QList<int> delaysMs;   // per frame, never under the minimum
    QSize canvas;          // the size the header declares
    int loopCount = -1;    // as the reader reports it: -1 forever
    bool overBudget = false; // animated, but shown as its first frame
};

// Decodes every frame within the bounds; meant for a worker. No frames when nothing decodes.
DecodedAnimation decodeAnimation(const QByteArray& bytes, const ImageBudget& budget = {},
                                 RasterFormats formats = RasterFormats::signature);

// An animation over the bounds, played on request: one frame at a time is decoded, at the size
// the budget gives a still, and only the one on screen is kept. After the last frame it starts
// again from the first.
class AnimationFrameStream {
public:
    explicit AnimationFrameStream(QByteArray bytes, ImageBudget budget = {}, RasterFormats formats = RasterFormats::signature);
    ~AnimationFrameStream();
    AnimationFrameStream(const AnimationFrameStream&) = delete;
    AnimationFrameStream& operator=(const AnimationFrameStream&) = delete;

    struct Frame {
        QImage image;
        int delayMs = kAnimationDefaultDelayMs; // never under the minimum
        int index = 0;
    };
    // The next frame; nullopt when the bytes give none. Slow (a whole canvas may be decoded):
    // call it on a worker, from one thread at a time.
    std::optional<Frame> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tallisk
