#include "app/coding/viewers/cc_image_viewport_model.h"

#include <gtest/gtest.h>

#include <functional>

namespace tallisk {
namespace {

ImageViewportModel shownModel(QSizeF content, bool intrinsic, QSizeF area)
{
    ImageViewportModel model;
    model.setContent(content, intrinsic);
    model.setAreaSize(area);
    return model;
}

TEST(ImageViewportModelTest, NothingHappensBeforeTheFirstLayout)
{
    ImageViewportModel model;
    model.setContent({1000, 500}, true);
    EXPECT_FALSE(model.setScale(ImageScale::factor(2.0)));
    EXPECT_FALSE(model.zoomIn());
    EXPECT_FALSE(model.doubleTap({1, 1}));
    EXPECT_FALSE(model.shown());
    EXPECT_EQ(model.scale(), ImageScale::fit());
    EXPECT_EQ(model.transform(), ImageTransform{});

    model.setAreaSize({520, 520});
    EXPECT_TRUE(model.shown());
    EXPECT_EQ(model.transform(), (ImageTransform{0.5, 10, 135}));
    EXPECT_EQ(model.scale(), ImageScale::fit());
}

TEST(ImageViewportModelTest, StepsAndDoubleTapsFromWholeImage)
{
    // Content 1000 wide in an area whose usable width is 370: fit ratio 0.37.
    const QSizeF raster{1000, 100};
    const QSizeF area{390, 1000};
    struct Case {
        const char* name;
        QSizeF content;
        bool intrinsic;
        QSizeF area;
        std::function<bool(ImageViewportModel&)> act;
        ImageScale scale;
        double matrixScale;
    };
    const QList<Case> cases{
        {"zoom in", raster, true, area, [](auto& m) { return m.zoomIn(); }, ImageScale::factor(0.4), 0.4},
        {"zoom out", raster, true, area, [](auto& m) { return m.zoomOut(); }, ImageScale::factor(0.3), 0.3},
        {"double tap", raster, true, area, [](auto& m) { return m.doubleTap({5, 5}); }, ImageScale::factor(1.0), 1.0},
        {"double tap back", raster, true, area,
         [](auto& m) { return m.doubleTap({5, 5}) && m.doubleTap({5, 5}); }, ImageScale::fit(), 0.37},
        // A small raster already shows at 100% when whole.
        {"small double tap", {100, 100}, true, {520, 520}, [](auto& m) { return m.doubleTap({260, 260}); },
         ImageScale::factor(2.0), 2.0},
        // Without intrinsic size 100% is the whole-image size (here 2.5 content units per pixel).
        {"vector zoom in", {100, 100}, false, {270, 270}, [](auto& m) { return m.zoomIn(); },
         ImageScale::factor(1.5), 3.75},
        {"vector pan", {100, 100}, false, {270, 270},
         [](auto& m) {
             ImageTransform t = m.transform();
             t.tx += 30;
             m.applyGesture(t);
             return true;
         },
         ImageScale::factor(1.0), 2.5},
        // 100% stays what it was when whole image was left, even after the area grows.
        {"vector unit kept", {100, 100}, false, {270, 270},
         [](auto& m) {
             const bool first = m.zoomIn();
             m.setAreaSize({520, 520});
             return first && m.zoomIn();
         },
         ImageScale::factor(2.0), 5.0},
        {"factor is clamped", raster, true, area, [](auto& m) { return m.setScale(ImageScale::factor(90)); },
         ImageScale::factor(20), 20},
        {"back to whole", raster, true, area,
         [](auto& m) { return m.zoomIn() && m.setScale(ImageScale::fit()); }, ImageScale::fit(), 0.37},
    };
    for (const Case& c : cases) {
        ImageViewportModel model = shownModel(c.content, c.intrinsic, c.area);
        EXPECT_TRUE(c.act(model)) << c.name;
        EXPECT_EQ(model.scale(), c.scale) << c.name << " " << model.scale().debugText().toStdString();
        EXPECT_NEAR(model.transform().scale, c.matrixScale, 1e-12) << c.name;
    }
    ImageViewportModel vector = shownModel({100, 100}, false, {270, 270});
    vector.applyGesture(vector.transform());
    EXPECT_EQ(imageZoomLabel(vector.scale()), "100%");
}

TEST(ImageViewportModelTest, ZoomKeepsThePointUnderTheAnchor)
{
    ImageViewportModel model = shownModel({2000, 2000}, true, {500, 500});
    const QPointF anchor{100, 140};
    const QPointF before = model.transform().toScene(anchor);
    ASSERT_TRUE(model.setScale(ImageScale::factor(2.0), anchor));
    const QPointF after = model.transform().toScene(anchor);
    EXPECT_NEAR(after.x(), before.x(), 1e-9);
    EXPECT_NEAR(after.y(), before.y(), 1e-9);

    // Without an anchor the area's centre holds still.
    const QPointF centre{250, 250};
    const QPointF atCentre = model.transform().toScene(centre);
    ASSERT_TRUE(model.zoomIn());
    EXPECT_EQ(model.scale(), ImageScale::factor(3.0));
    EXPECT_NEAR(model.transform().toScene(centre).x(), atCentre.x(), 1e-9);

    // Zooming about a corner still keeps the content in bounds: once smaller than the area it is
    // centred.
    ASSERT_TRUE(model.setScale(ImageScale::factor(1.0), QPointF{0, 0}));
    ASSERT_TRUE(model.setScale(ImageScale::factor(0.2), QPointF{0, 0}));
    EXPECT_EQ(model.transform(), (ImageTransform{0.2, 50, 50}));
}

TEST(ImageViewportModelTest, GesturesResizesAndContentChanges)
{
    ImageViewportModel model = shownModel({1000, 800}, true, {500, 400});
    // A gesture publishes its own factor, unrounded and unclamped, and snaps back afterwards.
    model.applyGesture({40, 9000, 0});
    EXPECT_EQ(model.scale(), ImageScale::factor(40));
    EXPECT_TRUE(model.snap());
    EXPECT_EQ(model.transform(), (ImageTransform{40, 250, 0}));
    EXPECT_FALSE(model.snap());

    // Factor mode: a resize only re-clamps, keeping the zoom.
    model.setAreaSize({300, 300});
    EXPECT_EQ(model.transform(), (ImageTransform{40, 150, 0}));
    EXPECT_EQ(model.scale(), ImageScale::factor(40));

    // Whole image: a resize re-fits.
    ASSERT_TRUE(model.setScale(ImageScale::fit()));
    model.setAreaSize({1020, 1020});
    EXPECT_EQ(model.transform(), (ImageTransform{1.0, 10, 110}));
    EXPECT_FALSE(model.snap());

    // A new file in factor mode re-clamps; one that loses its intrinsic size re-fits.
    ASSERT_TRUE(model.setScale(ImageScale::factor(2.0)));
    model.setContent({100, 100}, true);
    EXPECT_EQ(model.scale(), ImageScale::factor(2.0));
    EXPECT_EQ(model.transform(), (ImageTransform{2, 410, 410}));
    model.setContent({100, 100}, false);
    EXPECT_EQ(model.scale(), ImageScale::fit());
    EXPECT_DOUBLE_EQ(model.transform().scale, 10.0);
}

TEST(ImageViewportModelTest, VeryWideImageLimitsPanAndHover)
{
    ImageViewportModel model = shownModel({100000, 10}, true, {820, 600});
    EXPECT_DOUBLE_EQ(model.fitRatio(), 0.008);
    EXPECT_FALSE(model.canPan());
    // The viewer's own limits must let the whole strip be seen.
    EXPECT_DOUBLE_EQ(model.minScale(), 0.008);
    EXPECT_DOUBLE_EQ(model.maxScale(), 20.0);

    ASSERT_TRUE(model.zoomIn());
    EXPECT_EQ(model.scale(), ImageScale::factor(0.1));
    EXPECT_TRUE(model.canPan());
    const auto [h, v] = model.boundaryMargin();
    EXPECT_DOUBLE_EQ(h, 4100);
    EXPECT_DOUBLE_EQ(v, 3000);

    const ImageTransform t = model.transform();
    const QList<std::pair<QPointF, std::optional<QPoint>>> hovers{
        {{t.tx, t.ty}, QPoint(0, 0)},
        {{t.tx + 0.39, t.ty + 0.99}, QPoint(3, 9)},
        {{t.tx - 0.01, t.ty}, std::nullopt},
        {{t.tx, t.ty + 1.0}, std::nullopt}, // row 10 is past the last row
        {{t.tx + 9999.95, t.ty}, QPoint(99999, 0)},
        {{t.tx + 10000.5, t.ty}, std::nullopt},
    };
    for (const auto& [point, pixel] : hovers)
        EXPECT_EQ(model.hoverPosition(point), pixel) << point.x() << "," << point.y();
}

} // namespace
} // namespace tallisk
