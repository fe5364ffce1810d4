/*
 * Drives a real viewport widget and its controller inside a test window, then the status bar bound
 * to the same controller. Input arrives as Qt events or controller calls, and results are read
 * back from the controller. Its scale gives the requested zoom at once, while its transform
 * follows the animation, so animated changes are awaited and the others pass false for animate.
 * The last test needs no window and checks text formatting, commands and key bindings.
 */
#include "app/coding/viewers/cc_image_status_bar.h"
#include "app/coding/viewers/cc_image_viewport.h"

#include "app/components/app_select.h"
#include "app/components/shown_texts_language.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "utils/i18n/i18n.h"
#include "keybindings/app_command.h"
#include "keybindings/keybinding_resolver.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"

#include <QtGui/QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::waitUntil;

class CcImageViewportTest : public ::testing::Test {
protected:
    std::unique_ptr<QWidget> window = test::makeWindow(800, 600);
    // Declared after the window, so it is destroyed first, while a viewport may still be alive.
    // The viewport holds it through a QPointer, which then reads null.
    CcImageViewportController controller;

    // The window owns the returned widget as its Qt parent. Qt holds back the resize event of a
    // hidden widget until it is shown, so resize followed by show gives the model its area, and
    // tests can read the fitted transform straight away.
    CcImageViewport* viewport(QSizeF content, bool intrinsic, QSize area = {520, 520})
    {
        auto* v = new CcImageViewport(&controller, content, intrinsic, window.get());
        v->resize(area);
        v->show();
        return v;
    }
    // Polls the drawn transform, which reaches the target only when the animation ends; checking
    // the scale once right after a zoom would see a value in between.
    bool settlesAt(double scale)
    {
        return waitUntil([&] { return std::abs(controller.transform().scale - scale) < 1e-9; });
    }
};

TEST_F(CcImageViewportTest, FitsCentredAndStepsFromTheFitScale)
{
    // 2702 wide in 520: a fit ratio of 0.185; zoom steps start from it.
    CcImageViewport* v = viewport({2702, 1000}, true);
    ASSERT_TRUE(v->model().shown());
    EXPECT_EQ(controller.scale(), ImageScale::fit());
    EXPECT_NEAR(controller.transform().scale, 500.0 / 2702, 1e-9);
    EXPECT_NEAR(controller.transform().ty, (520 - 1000 * (500.0 / 2702)) / 2, 1e-9);
    // The fit scale 500 / 2702 is about 0.185, so the next step up is 0.2 and the next step down
    // is 0.1.
    controller.zoomIn();
    EXPECT_EQ(controller.scale(), ImageScale::factor(0.2));
    EXPECT_TRUE(settlesAt(0.2));
    // Returns to whole image without animation, so the step out starts from 0.185 again and not
    // from 0.2.
    controller.setScale(ImageScale::fit(), std::nullopt, false);
    controller.zoomOut();
    EXPECT_EQ(controller.scale(), ImageScale::factor(0.1));

    // Double click: whole image goes to 100% about the pointer, and back.
    controller.setScale(ImageScale::fit(), std::nullopt, false);
    QTest::mouseDClick(v, Qt::LeftButton, {}, QPoint(260, 260));
    EXPECT_EQ(controller.scale(), ImageScale::factor(1.0));
    EXPECT_TRUE(settlesAt(1.0));
    QTest::mouseDClick(v, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(controller.scale(), ImageScale::fit());
    EXPECT_TRUE(settlesAt(500.0 / 2702));
}

TEST_F(CcImageViewportTest, WheelZoomsAboutThePointerAndDragPansWithinBounds)
{
    CcImageViewport* v = viewport({1000, 1000}, true);
    controller.setScale(ImageScale::factor(1.0), std::nullopt, false);
    const QPointF at(130, 200);
    const QPointF before = controller.transform().toScene(at);
    // One wheel notch of 120 multiplies the scale by 1.2. The wheel does not use the zoom steps,
    // where the next one after 1.0 would be 1.5.
    QWheelEvent wheel(at, v->mapToGlobal(at), {}, QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(v, &wheel);
    EXPECT_NEAR(controller.transform().scale, 1.2, 1e-9);
    EXPECT_FALSE(controller.scale().isFit);
    const QPointF after = controller.transform().toScene(at);
    EXPECT_NEAR(after.x(), before.x(), 1e-6);
    EXPECT_NEAR(after.y(), before.y(), 1e-6);

    // Something to pan: the open hand; dragging: the closed one. A drag far past the edge
    // snaps back so the edge stops at the middle of the area.
    EXPECT_EQ(v->cursor().shape(), Qt::OpenHandCursor);
    QTest::mousePress(v, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(v->cursor().shape(), Qt::ClosedHandCursor);
    QTest::mouseMove(v, QPoint(500, 100));
    // Built by hand because the target lies outside the 520 wide widget. The content is 1200 wide
    // at scale 1.2, so its left offset may range from 260 - 1200 = -940 to 260, and the release
    // has to bring it back to 260.
    QMouseEvent move(QEvent::MouseMove, QPointF(2000, 100), v->mapToGlobal(QPointF(2000, 100)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(v, &move);
    QTest::mouseRelease(v, Qt::LeftButton, {}, QPoint(2000, 100));
    EXPECT_TRUE(waitUntil([&] { return std::abs(controller.transform().tx - 260) < 1e-9; }));
    EXPECT_EQ(v->cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(CcImageViewportTest, ResizingRefitsWholeImageAndOnlyClampsAFactor)
{
    CcImageViewport* v = viewport({1000, 500}, true);
    EXPECT_NEAR(controller.transform().scale, 0.5, 1e-9);
    v->resize(1020, 520);
    // The new area leaves 1000 by 500 after the 20 taken off each dimension, exactly the content
    // size, so the fit ratio rises from 0.5 to 1.0.
    EXPECT_NEAR(controller.transform().scale, 1.0, 1e-9);
    controller.setScale(ImageScale::factor(2.0), std::nullopt, false);
    v->resize(300, 300);
    EXPECT_NEAR(controller.transform().scale, 2.0, 1e-9);
    EXPECT_EQ(controller.scale(), ImageScale::factor(2.0));
    // Without intrinsic size, 100% is the whole-image view.
    CcImageViewportController other;
    auto* svg = new CcImageViewport(&other, {24, 24}, false, window.get());
    svg->resize(520, 520);
    svg->show();
    EXPECT_NEAR(other.transform().scale, 500.0 / 24, 1e-9);
    // Leaving whole image captures the fit ratio 500 / 24 as the unit, so factor 1.0 keeps the
    // matrix scale where it was.
    other.setScale(ImageScale::factor(1.0), std::nullopt, false);
    EXPECT_NEAR(other.transform().scale, 500.0 / 24, 1e-9);
    // A controller whose viewport is gone ignores every call.
    delete svg;
    other.zoomIn();
    other.setScale(ImageScale::factor(5.0));
    // The controller keeps the last scale published to it, so the factor 1.0 set before the
    // deletion remains.
    EXPECT_EQ(other.scale(), ImageScale::factor(1.0));
}

// The zoom entry reads "Whole Image" in the new language after a change, with no zoom change to
// set its text again.
TEST_F(CcImageViewportTest, TheZoomEntryFollowsALanguageChange)
{
    followInterfaceLanguageInShownScreens();
    const auto catalogs = test::chineseUntilDone();
    I18n::setLocale(QString::fromLatin1(I18n::english));
    viewport({1000, 500}, true);
    CcImageStatusBar bar(&controller, QStringLiteral("1000x500"), 2048, window.get());
    bar.resize(600, CcImageStatusBar::kHeight);
    bar.show();
    ASSERT_EQ(bar.zoomText(), QStringLiteral("Whole Image"));
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    const QString chinese = I18n::messageIn(QString::fromLatin1(I18n::chinese), QStringLiteral("Whole Image"));
    ASSERT_NE(chinese, QStringLiteral("Whole Image"));
    // Waits for both the stored text and the painted text, since the entry could hold the new
    // string before it is drawn.
    EXPECT_TRUE(waitUntil([&] { return bar.zoomText() == chinese && test::drawnText(&bar).contains(chinese); }, 2000)) << test::drawnText(&bar).toStdString();
    EXPECT_EQ(controller.scale(), ImageScale::fit());
}

TEST_F(CcImageViewportTest, StatusBarEntriesFollowItsWidthAndTheZoom)
{
    // Needed although the variable is unused: without an attached viewport the controller ignores
    // the setScale calls below.
    CcImageViewport* v = viewport({1000, 500}, true);
    (void)v;
    // The widths sit on both sides of each threshold: dimensions appear from 360 and the file size
    // from 440.
    struct Case {
        int width;
        bool dims, size;
    } widths[] = {{359, false, false}, {360, true, false}, {439, true, false}, {440, true, true}};
    for (const Case& c : widths) {
        SCOPED_TRACE(c.width);
        CcImageStatusBar bar(&controller, QStringLiteral("1000x500"), 2048, window.get());
        bar.resize(c.width, CcImageStatusBar::kHeight);
        bar.show();
        // Delivers pending layout requests now, so the visibility checks do not depend on when the
        // event loop next runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_EQ(bar.dimensionsShown(), c.dims);
        EXPECT_EQ(bar.fileSizeShown(), c.size);
        const QString text = test::drawnText(&bar);
        EXPECT_EQ(text.contains(QStringLiteral("2.00KB")), c.size) << text.toStdString();
    }
    CcImageStatusBar noDims(&controller, std::nullopt, 10, window.get());
    noDims.resize(600, CcImageStatusBar::kHeight);
    noDims.show();
    EXPECT_FALSE(noDims.dimensionsShown());

    // The label rounds, so 0.996 reads 100% and also marks that menu entry, while 33% matches no
    // entry and marks none.
    struct Zoom {
        ImageScale scale;
        const char* text;
        int marked; // index into the menu, -1 for none
    } zooms[] = {{ImageScale::factor(0.996), "100%", 3}, {ImageScale::factor(0.33), "33%", -1}, {ImageScale::fit(), "Whole Image", 6}};
    for (const Zoom& z : zooms) {
        SCOPED_TRACE(z.text);
        controller.setScale(z.scale, std::nullopt, false);
        EXPECT_EQ(noDims.zoomText(), QLatin1String(z.text));
        EXPECT_EQ(noDims.zoomSelect()->selectedIndex(), z.marked);
    }
    // Choosing a level zooms the viewport.
    Q_EMIT noDims.zoomSelect()->changed(QVariant(5.0));
    EXPECT_EQ(controller.scale(), ImageScale::factor(5.0));

    noDims.setPixel(ImagePixel{3, 4, 0, 0, 0, 0});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_TRUE(test::drawnText(&noDims).contains(QStringLiteral("#00000000 (3, 4)"))) << test::drawnText(&noDims).toStdString();
}

TEST(CcImageStatusBarText, SizesPixelsCommandsAndKeys)
{
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and prints as 1024.00KB.
    for (auto [n, text] : {std::pair{512LL, "512B"}, std::pair{1023LL, "1023B"}, std::pair{1024LL, "1.00KB"},
                           std::pair{1536LL, "1.50KB"}, std::pair{1048575LL, "1024.00KB"}, std::pair{1048576LL, "1.00MB"},
                           std::pair{1073741824LL, "1.00GB"}, std::pair{1099511627776LL, "1.00TB"}})
        EXPECT_EQ(formatBinarySize(n), QLatin1String(text)) << n;
    // Alpha is the last field but comes first in the text: 128 becomes the leading 80.
    EXPECT_EQ((ImagePixel{0, 0, 255, 0, 0, 128}).argbHex(), QStringLiteral("#80FF0000"));
    EXPECT_EQ((ImagePixel{12, 7, 0x1E, 0x90, 0xFF, 255}).statusText(), QStringLiteral("#FF1E90FF (12, 7)"));

    AppContextKeys none, active, copyable;
    active.scoped[QStringLiteral("imageEditorActive")] = true;
    copyable = active;
    copyable.scoped[QStringLiteral("imageCanCopy")] = true;
    for (const AppCommand& c : imagePreviewCommands()) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_TRUE(c.dispatchToFocusedView);
        EXPECT_FALSE(c.isEnabled(none));
        // With only the active key set, each command but the copy one is enabled; copying also
        // needs imageCanCopy.
        EXPECT_EQ(c.isEnabled(active), c.id != QLatin1String("imagePreview.copyImage"));
        EXPECT_TRUE(c.isEnabled(copyable));
    }
    const QList<AppKeybinding> keys = imagePreviewKeybindings();
    ASSERT_EQ(keys.size(), 4);
    for (const AppKeybinding& k : keys) {
        EXPECT_TRUE(k.primary.activator.meta) << k.command.toStdString();
        EXPECT_TRUE(k.when.has_value());
    }
}

} // namespace
} // namespace tallisk
