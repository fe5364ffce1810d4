/*
 * Pins the sizes, weights and colours of the Markdown style sheets and the application theme, then
 * checks by pixels that a scroll bar's handle stands out from its track. The first three tests
 * compare plain values and need no widget. The last one installs the theme on the shared
 * application object, so it saves the old look first and puts it back on leaving.
 */
#include "app/components/app_colors.h"
#include "app/components/app_markdown.h"
#include "app/components/app_theme.h"

#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace AppColors;

// Headings grow with the paragraph size, measured against a base of 13, while the code size is a
// value of its own. In the document sheet h6 is 15 and h1 is 20 * 15 / 13, about 23.08, but code
// is 12, not a scaled 11.
TEST(AppMarkdownTest, StyleSetsScaleHeadingsAndCode)
{
    struct Row {
        const char* name;
        AppMarkdownStyleSheet sheet;
        double h1, h6, codeSize, spacing;
        QRgb paragraphColor;
        bool codeFilled;
    };
    const Row rows[] = {
        {"compact", AppMarkdown::compact(), 20, 13, 11, 8, ink, true},
        {"compactMuted", AppMarkdown::compactMuted(), 20, 13, 11, 0, muted, false},
        {"document", AppMarkdown::document(), 20 * 15 / 13.0, 15, 12, 8, ink, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(*r.sheet.headings[0].size, r.h1, 1e-9);
        EXPECT_NEAR(*r.sheet.headings[5].size, r.h6, 1e-9);
        EXPECT_EQ(*r.sheet.code.size, r.codeSize);
        EXPECT_EQ(r.sheet.code.color, color(slate));
        EXPECT_EQ(r.sheet.blockSpacing, r.spacing);
        EXPECT_EQ(r.sheet.paragraph.color, color(r.paragraphColor));
        EXPECT_EQ(r.sheet.code.background.has_value(), r.codeFilled);
        // The background is optional, so it is read only where the row expects one; compactMuted
        // has none.
        if (r.codeFilled) {
            EXPECT_EQ(*r.sheet.code.background, color(fill));
        }
        EXPECT_EQ(r.sheet.link.color, color(deepGreen));
        EXPECT_EQ(*r.sheet.strong.weight, 600);
        EXPECT_TRUE(*r.sheet.emphasis.italic);
    }
    EXPECT_NEAR(*AppMarkdown::document().headings[0].size, 23.08, 0.01);
}

TEST(AppMarkdownTest, ParagraphWithoutSizeCountsAsThirteen)
{
    // The paragraph has a colour but no size. Taking 13 for it makes the heading scale 1, so the
    // sizes below are the unscaled ones.
    const auto s = AppMarkdown::sheet({.color = color(ink)}, {});
    const double expected[] = {20, 17, 15, 14, 13, 13};
    const int weights[] = {700, 700, 700, 600, 600, 600};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(*s.headings[i].size, expected[i]) << i;
        EXPECT_EQ(*s.headings[i].weight, weights[i]) << i;
    }
    EXPECT_EQ(*s.link.size, 13);
    EXPECT_FALSE(s.code.background.has_value());
}

TEST(AppThemeTest, PlatformAdaptationSetsSizesAndKeepsLooks)
{
    const AppThemeData t = AppTheme::lightTheme();
    EXPECT_EQ(t.filledButton.minimumSize, QSize(64, 32));
    EXPECT_EQ(t.filledButton.padding, QSize(24, 14));
    EXPECT_EQ(t.outlinedButton.padding, QSize(20, 12));
    EXPECT_EQ(t.textButton.padding, QSize(8, 4));
    EXPECT_EQ(t.iconButton.minimumSize, QSize(32, 32));
    EXPECT_EQ(t.iconButton.maximumSize, QSize(32, 32));
    EXPECT_EQ(t.iconButton.iconSize, 18);
    EXPECT_EQ(t.chipPadding, QSize(8, 0));

    // A source theme with its own padding and colours: padding replaced, looks kept.
    AppThemeData source = t;
    // Both values differ from the theme's own, which shows what applyPlatformTheme() overwrites
    // (the padding, back to 24 by 14) and what it passes through (the magenta background).
    source.filledButton.padding = QSize(3, 3);
    source.filledButton.background = Qt::magenta;
    const AppThemeData adapted = AppControlMetrics::applyPlatformTheme(source);
    EXPECT_EQ(adapted.filledButton.padding, QSize(24, 14));
    EXPECT_EQ(adapted.filledButton.background, QColor(Qt::magenta));
    EXPECT_EQ(adapted.filledButton.radius, 28);
    EXPECT_EQ(adapted.filledButton.foreground, color(white));

    EXPECT_EQ(t.palette.color(QPalette::Highlight), color(primaryGreen));
    EXPECT_EQ(t.input.errorBorder, color(danger));
    EXPECT_EQ(t.tooltip.waitMs, 600);
    EXPECT_EQ(AppControlMetrics::of(), AppPlatformControlMetrics{});
    EXPECT_EQ(*AppControlStyles::popupMenu().size, 13);
    EXPECT_EQ(AppControlStyles::popupMenu().color, color(ink));
    // Only a size is given, so the font family has to be filled in by resolve().
    EXPECT_EQ(*AppControlStyles::resolve({.size = 12}).family, QStringLiteral("Noto Sans SC"));
}

} // namespace
} // namespace tallisk

namespace {

// The mean grey of a band of the bar's middle column, as drawn over a white page.
double meanGrey(const QImage& image, int x, int top, int bottom)
{
    // Covers the rows from top up to, but not including, bottom. Grey runs from 0 for black to 255
    // for white, so a lower mean is darker. An empty band gives 0, as the divisor is at least 1.
    double sum = 0;
    for (int y = top; y < bottom; ++y)
        sum += qGray(image.pixel(x, y));
    return sum / std::max(1, bottom - top);
}

} // namespace

// A page scrolled to its top shows the bar's handle at the top: with the application's look the
// handle is what stands out of the track, in both directions (the toolkit's own bar drew a light
// handle in a grey track, so the grey read as a handle at the far end).
TEST(AppThemeTest, AScrollBarsHandleIsTheDarkPartAtTheScrolledEnd)
{
    const QPalette palette = qApp->palette();
    const QString sheet = qApp->styleSheet();
    const QFont font = qApp->font();
    // A shared_ptr built with a deleter calls it even for a null pointer, so the old look returns
    // on every way out, a failed ASSERT included. It is declared after the three saved values
    // because the deleter reads them by reference.
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        qApp->setStyleSheet(sheet);
        qApp->setPalette(palette);
        qApp->setFont(font);
    });
    tallisk::AppTheme::install(*qApp);
    for (const Qt::Orientation o : {Qt::Vertical, Qt::Horizontal}) {
        SCOPED_TRACE(o == Qt::Vertical ? "vertical" : "horizontal");
        QScrollArea area;
        area.resize(300, 300);
        auto* content = new QWidget;
        // Five times as long as the area in one direction and smaller than it in the other, so
        // only the bar under test is needed and its handle takes about a fifth of the track.
        content->setFixedSize(o == Qt::Vertical ? QSize(200, 1500) : QSize(1500, 200));
        area.setWidget(content);
        area.show();
        // Delivers the waiting layout requests now, without running an event loop, before the bar
        // is looked up and measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar* bar = o == Qt::Vertical ? area.verticalScrollBar() : area.horizontalScrollBar();
        ASSERT_TRUE(bar->isVisible());
        ASSERT_EQ(bar->value(), bar->minimum());
        QImage drawn(bar->size(), QImage::Format_RGB32);
        // The bar is rendered without its window background, so pixels it leaves unpainted keep
        // this white.
        drawn.fill(Qt::white);
        {
            QPainter p(&drawn);
            bar->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
        }
        // The handle takes the first fifth of the track; the far end is track only.
        const QImage along = o == Qt::Vertical ? drawn : drawn.transformed(QTransform(0, 1, 1, 0, 0, 0));
        // The horizontal bar was transposed, x and y swapped, so its left end is now the top and
        // height is the track's length for both directions.
        const int length = along.height();
        const int middle = along.width() / 2;
        // On a track 300 long this reads rows 12 to 41, inside the handle's first 60, and the far
        // band reads rows 180 to 269.
        const double nearEnd = meanGrey(along, middle, length * 4 / 100, length * 14 / 100);
        const double farEnd = meanGrey(along, middle, length * 60 / 100, length * 90 / 100);
        // The handle must be darker by more than 30 grey levels, so a faint difference, or a light
        // handle in a darker track, fails.
        EXPECT_LT(nearEnd + 30, farEnd) << "handle " << nearEnd << ", track " << farEnd;
    }
}
