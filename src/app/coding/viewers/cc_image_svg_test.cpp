/*
 * Checks how an SVG's size is read and rewritten, going through parseSvgSizing and svgWithViewport
 * only, so the scanning helpers behind them are exercised indirectly. The tests are tables of
 * input text and expected result, run in a loop that adds the failing input or its name to the
 * message. One group covers sizes, one the length syntax, one the rewritten tag, and the last
 * feeds very long or malformed text through the same two functions.
 */
#include "app/coding/viewers/cc_image_svg.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Converts to an empty optional of whichever type a table column holds: a whole SvgSizing, a
// QSizeF or a double.
constexpr auto noValue = std::nullopt;

// The arguments follow SvgSizing's field order, because the return statement fills the fields by
// position.
SvgSizing sizing(QSizeF display, std::optional<QSizeF> intrinsic, bool needsViewport)
{
    return {display, intrinsic, needsViewport};
}

// Compares the whole SvgSizing, so a case fixes the display size, the intrinsic size and the
// viewport flag together.
TEST(SvgSizingTest, MeasuresTheRootTag)
{
    struct Case {
        QString svg;
        std::optional<SvgSizing> expected;
    };
    // With width 2in and a 10 by 5 viewBox, the width is 2 * 96 = 192 and the height 192 * 5 / 10
    // = 96. A width of 0 counts as unknown, so height 5 with a 4 by 2 viewBox gives 5 * 4 / 2 =
    // 10. Without a usable viewBox, a missing side falls back to 300 or 150 for display only, and
    // the intrinsic size stays empty.
    const QList<Case> cases{
        {R"(<svg width="100" height="50">)", sizing({100, 50}, QSizeF(100, 50), true)},
        {R"(<svg viewBox="0 0 24 24"></svg>)", sizing({24, 24}, noValue, false)},
        {R"(<svg width="2in" viewBox="0 0 10 5">)", sizing({192, 96}, QSizeF(192, 96), false)},
        {R"(<svg height="5" width="0" viewBox="0 0 4 2">)", sizing({10, 5}, QSizeF(10, 5), false)},
        {R"(<svg width="100%" height="100%" viewBox="0 0 40 20">)", sizing({40, 20}, noValue, false)},
        {"<svg>", sizing({300, 150}, noValue, true)},
        {R"(<svg width="10em" height="7">)", sizing({300, 7}, noValue, true)},
        {R"(<svg width="8">)", sizing({8, 150}, noValue, true)},
        {R"(<svg viewBox="0,0,100,50">)", sizing({100, 50}, noValue, false)},
        {R"(<svg viewBox=" 0, 0  100 ,50 ">)", sizing({100, 50}, noValue, false)},
        {R"(<svg viewBox="0 0 100">)", sizing({300, 150}, noValue, true)},
        {R"(<svg viewBox="0 0 -10 5">)", sizing({300, 150}, noValue, true)},
        {R"(<svg viewBox="0 0 10 5 7">)", sizing({300, 150}, noValue, true)},
        {R"(<svg viewBox="0 0 inf 5">)", sizing({300, 150}, noValue, true)},
        {R"(<svg viewBox="">)", sizing({300, 150}, noValue, true)},
        {R"(<svg width='12' height='6'>)", sizing({12, 6}, QSizeF(12, 6), true)},
        // Longer names ending in the wanted one are other attributes.
        {R"(<svg stroke-width="9" svg:width="9" data-width="9" height="6" viewBox="0 0 2 1">)",
         sizing({12, 6}, QSizeF(12, 6), false)},
        {R"(<svg width=5 height="6">)", sizing({300, 6}, noValue, true)},
        {"<svg\n\twidth = \"3\"\n\theight\t=\t'4'\n>", sizing({3, 4}, QSizeF(3, 4), true)},
        // The first svg tag outside comments is the root.
        {R"(<?xml version="1.0"?><!-- <svg width="1" height="1"> --><svg width="3" height="4">)",
         sizing({3, 4}, QSizeF(3, 4), true)},
        {"<!--\n<svg width=\"1\">\n--><svg viewBox=\"0 0 5 6\">", sizing({5, 6}, noValue, false)},
        {R"(<!-- <svg width="1" height="1"> -->)", noValue},
        {"<html><body>no drawing</body></html>", noValue},
        {"", noValue},
        {R"(<svgx width="1" height="1">)", noValue},
        {R"(<SVG width="1" height="1">)", noValue},
        {R"(<svg width="1" height="1")", noValue},
        // An unclosed comment is no comment.
        {R"(<!-- <svg width="2" height="2">)", sizing({2, 2}, QSizeF(2, 2), true)},
        // Entities and external documents are never resolved, let alone fetched.
        {R"(<!DOCTYPE svg [<!ENTITY w SYSTEM "http://127.0.0.1:9/w">]><svg width="&w;" height="10">)",
         sizing({300, 10}, noValue, true)},
        {R"(<!DOCTYPE x [<!ENTITY r SYSTEM "file:///tmp/root.svg">]><x>&r;</x>)", noValue},
        // A side completed from an extreme aspect ratio would overflow to infinity.
        {R"(<svg width="1e300" viewBox="0 0 1e-10 1">)", sizing({1e-10, 1}, noValue, false)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseSvgSizing(c.svg), c.expected) << c.svg.toStdString();
}

// Tests the length syntax through the width attribute. With height fixed at 1 and no viewBox to
// complete a side, an intrinsic size exists exactly when the width was understood.
TEST(SvgSizingTest, ReadsAbsoluteLengthsOnly)
{
    // 2.5e-1in is 0.25 * 96 = 24. In 1em no digit follows the e, so it is read as the unit em,
    // which has no fixed size. 5 5 fails because text is left over after the number and unit, and
    // 1e400 because it does not fit a double.
    const QList<std::pair<QString, std::optional<double>>> lengths{
        {"12", 12},      {"12px", 12},         {"12PX", 12},    {" 12 px ", 12},  {"+12", 12},
        {"12pt", 16},    {"2pc", 32},          {"1in", 96},     {"1cm", 37.79527559055118},
        {"10mm", 37.795275590551185},          {"4Q", 3.7795275590551185},        {".5", 0.5},
        {"5.", 5},       {"1e2", 100},         {"1E2px", 100},  {"2.5e-1in", 24},
        {"1em", noValue},   {"2ex", noValue},        {"50%", noValue},   {"0", noValue},      {"-5", noValue},
        {"5 5", noValue},   {"px", noValue},         {".", noValue},     {"", noValue},       {"1e400", noValue},
        {"1e", noValue},    {"12 p x", noValue},     {"0x10", noValue},  {"١٢", noValue},
        {"&w;", noValue}, // entities are never expanded
    };
    for (const auto& [value, expected] : lengths) {
        const std::optional<SvgSizing> s = parseSvgSizing(u"<svg width=\"" + value + u"\" height=\"1\">");
        // ASSERT rather than EXPECT, here and for intrinsicSize, because the optional is
        // dereferenced next and an empty one must end the test first.
        ASSERT_TRUE(s) << value.toStdString();
        if (expected) {
            ASSERT_TRUE(s->intrinsicSize) << value.toStdString();
            EXPECT_DOUBLE_EQ(s->intrinsicSize->width(), *expected) << value.toStdString();
        } else {
            EXPECT_EQ(s->intrinsicSize, noValue) << value.toStdString();
            // A refused width shows as the fallback of 300, not as zero.
            EXPECT_DOUBLE_EQ(s->displaySize.width(), 300) << value.toStdString();
        }
    }
}

TEST(SvgSizingTest, RewritesOnlyTheRootsSize)
{
    struct Case {
        QString svg;
        QSizeF size;
        QString expected;
    };
    // The new attributes go directly after the tag name and only the old attributes' own text is
    // cut out. The spaces around them stay, which is why the first expected tag ends in two
    // spaces: one stood before width and one before height.
    const QList<Case> cases{
        {R"(<svg width="100" height="50"><rect width="7"/></svg>)", {100, 50},
         R"(<svg width="100.0" height="50.0"  ><rect width="7"/></svg>)"},
        {"<svg>", {300, 150}, R"(<svg width="300.0" height="150.0">)"},
        {"<svg/>", {300, 150}, R"(<svg width="300.0" height="150.0"/>)"},
        {R"(<svg width="1" height='2' stroke-width="3" xmlns="x">)", {12.5, 3},
         R"(<svg width="12.5" height="3.0"   stroke-width="3" xmlns="x">)"},
        // Everything past the root tag, references included, passes through untouched.
        {R"(<?xml?><!-- <svg width="9"> --><svg width="1em"><image href="http://127.0.0.1:9/a"/>)",
         {300, 150},
         R"(<?xml?><!-- <svg width="9"> --><svg width="300.0" height="150.0" ><image href="http://127.0.0.1:9/a"/>)"},
        {"<p>not a drawing</p>", {300, 150}, "<p>not a drawing</p>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(svgWithViewport(c.svg, c.size), c.expected) << c.svg.toStdString();
}

// A file opened for viewing can be built to make pattern matching crawl; every case here
// must finish in one pass instead of hanging the viewer.
TEST(SvgSizingTest, HostileTextStaysLinear)
{
    // Large enough that a scan restarting at each repetition would need about 200000 * 200000 =
    // 4e10 steps. No time is measured, so such a regression shows as a test that barely finishes.
    constexpr int n = 200000;
    const QString root = R"(<svg width="2" height="3">)";
    struct Case {
        const char* name;
        QString svg;
        std::optional<SvgSizing> expected;
    };
    // Each text targets one early exit: the first comment opener without a closer ends the comment
    // search, a tag without > ends the root search, and the viewBox is dropped at its fifth
    // number. The digits ending in ! are refused before any conversion, while 400 nines are
    // converted and overflow.
    const QList<Case> cases{
        {"unclosed comments", QString("<!--").repeated(n) + root, sizing({2, 3}, QSizeF(2, 3), true)},
        {"roots inside one comment", "<!--" + QString("<svg a>").repeated(n) + "-->" + root,
         sizing({2, 3}, QSizeF(2, 3), true)},
        {"unclosed tags", QString("<svg ").repeated(n), noValue},
        {"non-word tags", QString("<svgg>").repeated(n) + root, sizing({2, 3}, QSizeF(2, 3), true)},
        {"names without values", "<svg " + QString("width height ").repeated(n) + R"(width="4" height="5">)",
         sizing({4, 5}, QSizeF(4, 5), true)},
        {"endless digits", "<svg width=\"" + QString("1").repeated(n) + "!\" height=\"6\">",
         sizing({300, 6}, noValue, true)},
        {"huge number", "<svg width=\"" + QString("9").repeated(400) + "\" height=\"6\">",
         sizing({300, 6}, noValue, true)},
        {"long viewBox", "<svg viewBox=\"" + QString("1 ").repeated(n) + "\">", sizing({300, 150}, noValue, true)},
        {"NUL bytes", QString(QChar(0)).repeated(10) + R"(<svg width="2)" + QChar(0) + R"(" height="3">)",
         sizing({300, 3}, noValue, true)},
    };
    // Prints the short name, since the text itself can run to over a million characters.
    for (const Case& c : cases)
        EXPECT_EQ(parseSvgSizing(c.svg), c.expected) << c.name;
    // Covers the rewriting loop, which looks for two names at once and resumes after each match.
    // The bare names and the height= without a quote must survive; only the final width="4" is cut
    // out.
    const QString rewritten =
        svgWithViewport("<svg " + QString("width height=").repeated(n) + R"(width="4">)", {4, 150});
    // Checking both ends is enough to show that the new size was inserted and the old width
    // removed.
    EXPECT_TRUE(rewritten.startsWith(R"(<svg width="4.0" height="150.0" width height=)"));
    EXPECT_TRUE(rewritten.endsWith("width height=>"));
}

} // namespace
} // namespace tallisk
