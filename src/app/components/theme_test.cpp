#include "app/components/app_colors.h"
#include "app/components/app_markdown.h"
#include "app/components/app_theme.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace AppColors;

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
    EXPECT_EQ(*AppControlStyles::resolve({.size = 12}).family, QStringLiteral("Noto Sans SC"));
}

} // namespace
} // namespace tallisk
