/*
 * Checks the zoom arithmetic of the image viewer as plain functions, with no widget or painter
 * involved. Tables pair inputs with expected results, and a loop prints the input when a row
 * fails. The first tests cover zoom stops, labels and the fitted scale; the later ones check that
 * a transform stays within its limits, keeps the point under the pointer, and that large images
 * are cut into tiles without gaps. The rows double as the exact contract for limits and degenerate
 * sizes.
 */
#include "app/coding/viewers/cc_image_zoom.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallisk {
namespace {

TEST(ImageZoomTest, StepsClampAndLabels)
{
    // Zooming in goes to the next stop strictly above the input, so 0.95 gives 1.0 but 1.0 itself
    // gives 1.5. Values outside the range come back to its nearer end: 0.0001 gives 0.1 and 25.0
    // gives 20.0.
    const QList<std::pair<double, double>> zoomIn{{0.95, 1.0}, {1.0, 1.5}, {0.0001, 0.1}, {0.37, 0.4},
                                                   {15.0, 20.0}, {20.0, 20.0}, {25.0, 20.0}};
    for (const auto& [x, expected] : zoomIn)
        EXPECT_DOUBLE_EQ(imageZoomIn(x), expected) << x;
    // Past the upper limit the result is the limit itself, not the stop below it: 1000.0 gives
    // 20.0 while 20.0 gives 15.0. Below the lower limit zooming out raises the value, 0.05 to 0.1.
    const QList<std::pair<double, double>> zoomOut{{1.0, 0.9}, {1.5, 1.0}, {0.15, 0.1}, {0.05, 0.1},
                                                    {0.37, 0.3}, {20.0, 15.0}, {1000.0, 20.0}};
    for (const auto& [x, expected] : zoomOut)
        EXPECT_DOUBLE_EQ(imageZoomOut(x), expected) << x;
    const QList<std::pair<double, double>> clamp{{0.01, 0.1}, {0.5, 0.5}, {99.0, 20.0}};
    for (const auto& [x, expected] : clamp)
        EXPECT_DOUBLE_EQ(imageClampScale(x), expected) << x;

    // Halves round up, so 12.5% reads "13%". Labels are not held to the zoom limits: 0.004 is 0.4%
    // and reads "0%".
    const QList<std::pair<ImageScale, QString>> labels{
        {ImageScale::fit(), "Whole Image"},        {ImageScale::factor(0.5), "50%"},
        {ImageScale::factor(1.234), "123%"},       {ImageScale::factor(0.125), "13%"},
        {ImageScale::factor(0.004), "0%"},         {ImageScale::factor(0.996), "100%"},
        {ImageScale::factor(20.0), "2000%"},
    };
    for (const auto& [scale, label] : labels)
        EXPECT_EQ(imageZoomLabel(scale), label) << scale.debugText().toStdString();

    // The leftover 3.0 must not count for equality, and the hash has to agree, since equal keys
    // with different hashes would be lost in a QHash.
    EXPECT_EQ(ImageScale::fit(), (ImageScale{true, 3.0}));
    EXPECT_EQ(qHash(ImageScale{true, 3.0}), qHash(ImageScale::fit()));
    EXPECT_NE(ImageScale::fit(), ImageScale::factor(1.0));
    EXPECT_EQ(ImageScale::fit().debugText(), "ImageScale.fit");
    // A whole number keeps its ".0" in the debug text.
    EXPECT_EQ(ImageScale::factor(1.0).debugText(), "ImageScale(1.0)");
    EXPECT_EQ(ImageScale::factor(1.5).debugText(), "ImageScale(1.5)");
}

TEST(ImageZoomTest, FitRatioAndDoubleTap)
{
    struct Case {
        QSizeF content;
        QSizeF area;
        bool upscale;
        double ratio;
    };
    // In the first row the margins leave 520 - 20 = 500, giving 500/1000 = 0.5 across and 500/500
    // = 1.0 down, and the smaller wins. An area of 0 × 0 is treated as one unit after the margins,
    // so 1/200 = 0.005.
    const QList<Case> cases{
        {{1000, 500}, {520, 520}, false, 0.5},
        {{100, 100}, {520, 520}, false, 1.0},
        {{100, 100}, {520, 520}, true, 5.0},
        {{1, 1}, {15, 15}, true, 1.0}, // the margin leaves at least one unit
        {{200, 100}, {0, 0}, true, 0.005},
        // A very wide strip fits by its width.
        {{100000, 10}, {820, 600}, false, 0.008},
        // Empty content must not produce an infinite scale.
        {{0, 0}, {520, 520}, true, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(imageFitRatio(c.content, c.area, c.upscale), c.ratio) << c.content.width();

    // At 0.5 the content measures 500 × 250, so centring gives (520 - 500) / 2 = 10 and (520 -
    // 250) / 2 = 135.
    const ImageTransform fit = ImageTransform::fit({1000, 500}, {520, 520}, false);
    EXPECT_EQ(fit, (ImageTransform{0.5, 10, 135}));

    const auto [h, v] = imageBoundaryMargin({800, 600}, 2.0);
    EXPECT_DOUBLE_EQ(h, 200);
    EXPECT_DOUBLE_EQ(v, 150);
    // 400000000 is 400 / 0.000001: a zero scale is replaced by a tiny positive one, which keeps
    // the margin finite.
    const auto [h0, v0] = imageBoundaryMargin({800, 600}, 0.0);
    EXPECT_DOUBLE_EQ(h0, 400000000);
    EXPECT_DOUBLE_EQ(v0, 300000000);

    // When the whole image already shows at 1.0, going to 100% would change nothing, hence the 2.0
    // in the second row.
    const QList<std::tuple<ImageScale, double, ImageScale>> taps{
        {ImageScale::fit(), 0.37, ImageScale::factor(1.0)},
        {ImageScale::fit(), 1.0, ImageScale::factor(2.0)},
        {ImageScale::factor(3.0), 0.37, ImageScale::fit()},
        {ImageScale::factor(1.0), 1.0, ImageScale::fit()},
    };
    for (const auto& [current, fitScale, target] : taps)
        EXPECT_EQ(imageDoubleTapTarget(current, fitScale), target) << current.debugText().toStdString();
}

TEST(ImageZoomTest, TransformClampsAndKeepsThePivot)
{
    const QSizeF area{500, 400};
    struct Case {
        ImageTransform in;
        QSizeF content;
        ImageTransform out;
    };
    // For content 1000 wide in an area of 500 the offset may run from 250 - 1000 = -750 to 250.
    // The axes are judged separately and after scaling: 300 × 100 at scale 2 is 600 wide, so x is
    // limited to -350, while its height of 200 is centred at 100.
    const QList<Case> cases{
        // Larger than the area: free within [area/2 - length, area/2].
        {{1, -100, 0}, {1000, 400}, {1, -100, 0}},
        {{1, -2000, 0}, {1000, 400}, {1, -750, 0}},
        {{1, 900, 0}, {1000, 400}, {1, 250, 0}},
        // Smaller on an axis: centred there whatever the offset was.
        {{1, -999, 42}, {300, 100}, {1, 100, 150}},
        {{2, -1000, 0}, {300, 100}, {2, -350, 100}},
        // Exactly the area's length counts as smaller.
        {{1, 37, 0}, {500, 400}, {1, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.in.clampedTo(c.content, area), c.out) << c.in.tx << " " << c.content.width();

    const QList<std::pair<ImageTransform, QPointF>> pivots{
        {{1, 0, 0}, {250, 200}}, {{0.37, 13, -40}, {10, 390}}, {{4, -1200, -800}, {0, 0}}};
    // Mapping the anchor to content before and after the change must give the same point. The
    // tolerance allows for rounding in the division, whereas the new scale is passed through
    // unchanged.
    for (const auto& [t, anchor] : pivots) {
        const QPointF before = t.toScene(anchor);
        for (const double s : {0.1, 1.0, 2.5, 20.0}) {
            const QPointF after = t.scaledAround(anchor, s).toScene(anchor);
            EXPECT_NEAR(after.x(), before.x(), 1e-9);
            EXPECT_NEAR(after.y(), before.y(), 1e-9);
            EXPECT_DOUBLE_EQ(t.scaledAround(anchor, s).scale, s);
        }
    }

    const ImageTransform a{1, 0, 10}, b{3, 100, -10};
    // Both ends are compared exactly, so interpolation may not leave a rounding remainder at 0 or
    // 1.
    EXPECT_EQ(ImageTransform::lerp(a, b, 0), a);
    EXPECT_EQ(ImageTransform::lerp(a, b, 1), b);
    EXPECT_EQ(ImageTransform::lerp(a, b, 0.5), (ImageTransform{2, 50, 0}));
}

TEST(ImageZoomTest, TileGridCoversTheImageOnce)
{
    // 10000 is 2 × 4096 + 1808 and 5000 is 4096 + 904, which makes three columns and two rows with
    // the remainders last.
    EXPECT_EQ(imageTileGrid(10000, 5000), (QList<ImageTileRect>{{0, 0, 4096, 4096},
                                                                 {4096, 0, 4096, 4096},
                                                                 {8192, 0, 1808, 4096},
                                                                 {0, 4096, 4096, 904},
                                                                 {4096, 4096, 4096, 904},
                                                                 {8192, 4096, 1808, 904}}));
    // An exact multiple must not add an empty tile at the end.
    EXPECT_EQ(imageTileGrid(4096, 4096), (QList<ImageTileRect>{{0, 0, 4096, 4096}}));
    EXPECT_TRUE(imageTileGrid(0, 100).isEmpty());
    EXPECT_TRUE(imageTileGrid(100, -1).isEmpty());

    struct Case {
        int width;
        int height;
        qsizetype tiles;
        int lastWidth;
        int lastHeight;
    };
    // 16385 is 4 × 4096 + 1, so a fifth tile of a single column is needed. The int maximum is
    // 524287 × 4096 + 4095, hence 524288 tiles and a last width of 4095.
    const QList<Case> cases{
        {16385, 100, 5, 1, 100},
        {100000, 10, 25, 100000 - 24 * 4096, 10},
        {20000, 12000, 15, 20000 - 4 * 4096, 12000 - 2 * 4096},
        // Near the int limit the steps must not wrap around.
        {std::numeric_limits<int>::max(), 1, 524288, 4095, 1},
    };
    for (const Case& c : cases) {
        const QList<ImageTileRect> grid = imageTileGrid(c.width, c.height);
        // This has to stop the test on failure, because last() on an empty list is not allowed.
        ASSERT_EQ(grid.size(), c.tiles) << c.width;
        EXPECT_EQ(grid.last().width, c.lastWidth) << c.width;
        EXPECT_EQ(grid.last().height, c.lastHeight) << c.width;
        // Summed in 64 bits, since a product of two int sides can exceed int. A gap makes the sum
        // too small and an overlap makes it too large.
        qint64 area = 0;
        for (const ImageTileRect& r : grid) {
            EXPECT_LE(r.x + qint64(r.width), c.width);
            area += qint64(r.width) * r.height;
        }
        EXPECT_EQ(area, qint64(c.width) * c.height) << c.width;
    }
}

} // namespace
} // namespace tallisk
