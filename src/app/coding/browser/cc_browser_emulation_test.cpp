/*
 * Checks the arithmetic behind device emulation and page zoom with tables of inputs and expected
 * values. No widget, controller or web view is created: the tests call free functions and compare
 * what they return. A change to the parsing rules, the layout or the zoom steps has to be matched
 * here.
 */
#include "app/coding/browser/cc_browser_emulation.h"
#include "app/coding/browser/cc_browser_zoom.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BrowserEmulationLayout, ParsesTypedDimensions)
{
    // The fraction is dropped before the range check, so 12.7 gives 12 while 0.9 becomes 0 and
    // counts as unset. Large input is capped at 9999 instead of being refused.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"12.7", 12}, {" 393 ", 393}, {"0", std::nullopt}, {"-5", std::nullopt}, {"0.9", std::nullopt},
        {"123456", 9999}, {"", std::nullopt}, {"   ", std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {"1e3", 1000},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseEmulationDimension(QString::fromUtf8(text)), expected) << text;
}

TEST(BrowserEmulationLayout, PlacesTheEmulatedPage)
{
    struct Case {
        const char* name;
        std::optional<BrowserDeviceProfile> device;
        std::optional<double> scale;
        double maxWidth, maxHeight;
        BrowserContainerLayout expected;
    };
    // An 800x600 area leaves 784x584 for the page. For 393x852 the height is the tighter side:
    // 584/852 is about 0.685, while 784/393 is almost 2.
    const double fit = 584.0 / 852.0;
    const Case cases[] = {
        {"no device fills the area", std::nullopt, std::nullopt, 800, 600, {800, 600, 0, 0, 1, 1}},
        {"phone fits the height", BrowserDeviceProfile{393, 852, {}}, std::nullopt, 800, 600,
         {393 * fit, 584, (784 - 393 * fit) / 2, 0, fit, fit}},
        {"chosen scale is cut to the space", BrowserDeviceProfile{500, 300, {}}, 2.0, 800, 600, {784, 584, 0, 0, 2.0, 1}},
        {"responsive fills minus the sashes", BrowserDeviceProfile{}, std::nullopt, 800, 600, {784, 584, 0, 0, 1, 1}},
        {"a tiny area has no space", BrowserDeviceProfile{393, 852, {}}, std::nullopt, 16, 600, {0, 584, 0, 0, 1, 1}},
        {"never scaled up", BrowserDeviceProfile{200, 100, {}}, std::nullopt, 800, 600, {200, 100, 292, 242, 1, 1}},
    };
    // Expected values are listed as width, height, left, top, scale, fit. The 200x100 page shows
    // the centring: (784-200)/2 = 292 and (584-100)/2 = 242.
    for (const Case& c : cases) {
        const BrowserContainerLayout layout = computeBrowserContainerLayout(c.device, c.scale, c.maxWidth, c.maxHeight);
        EXPECT_DOUBLE_EQ(layout.width, c.expected.width) << c.name;
        EXPECT_DOUBLE_EQ(layout.height, c.expected.height) << c.name;
        EXPECT_DOUBLE_EQ(layout.left, c.expected.left) << c.name;
        EXPECT_DOUBLE_EQ(layout.top, c.expected.top) << c.name;
        EXPECT_DOUBLE_EQ(layout.scale, c.expected.scale) << c.name;
        EXPECT_DOUBLE_EQ(layout.fit, c.expected.fit) << c.name;
    }
    EXPECT_EQ(BrowserContainerLayout({784, 584, 0, 0, 2, 1}).toString(),
              QStringLiteral("BrowserContainerLayout(0.0,0.0 784.0x584.0 scale=2.0 fit=1.0)"));
}

TEST(BrowserZoomSteps, LabelsAndLimits)
{
    QStringList labels;
    // The 17 steps have indices 0 to 16, so 17 clamps to 16, and index 7 is the 100% step.
    for (double step : kBrowserZoomSteps)
        labels << browserZoomLabel(step);
    EXPECT_EQ(labels.join(u' '), QStringLiteral("25% 33% 50% 67% 75% 80% 90% 100% 110% 125% 150% 175% 200% 250% 300% 400% 500%"));
    EXPECT_EQ(browserZoomDefaultIndex(), 7);
    EXPECT_EQ(clampBrowserZoomIndex(17), 16);
    EXPECT_EQ(clampBrowserZoomIndex(-1), 0);
}

} // namespace
