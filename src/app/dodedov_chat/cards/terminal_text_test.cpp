/*
 * Checks how raw terminal text turns into styled runs and how the widget shows them. Small tables
 * pair an input with the text, colours or link expected from it. Inputs write the escape character
 * as \x01 and pass through e(), while joined() puts the runs' text back together where the split
 * between runs does not matter. The last test drives the widget itself and tells a rebuild from a
 * skipped one by the revision of its document.
 */
#include "app/dodedov_chat/cards/terminal_text.h"

#include "app/components/test_drawn_text.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

const QString esc = QString(QChar(0x1B));

// A hex escape in a C++ literal takes in the hex digits that follow it. That is why some inputs
// are split, as in "\x07" "b": written as one literal, \x07b would be the single character 0x7B.
QString e(const char* s)
{
    return QString::fromUtf8(s).replace(u'\x01', esc);
}

QString joined(const QList<TerminalRun>& runs)
{
    QString out;
    for (const TerminalRun& r : runs)
        out += r.text;
    return out;
}

// Weight, underline and background stay unset here, so a full reset can be checked by comparing a
// run's whole style with this one.
const AppTextStyle base{.size = 12, .color = QColor(0x11, 0x22, 0x33)};

} // namespace

TEST(TerminalText, CarriageReturnsRewriteTheLine)
{
    // In the second case XY covers the first two characters and leaves cdef standing. A return
    // with nothing after it erases nothing, and each line is settled on its own.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"50%\r100%", "100%"},
        {"abcdef\rXY", "XYcdef"},
        {"line\r\nnext", "line\nnext"},
        {"keep\r", "keep"},
        {"a\rb\nc\rdd", "b\ndd"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveCarriageReturns(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(TerminalText, SgrColoursAndAttributes)
{
    auto runs = buildTerminalSpans(e("\x01[31mred\x01[0m plain"), base);
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[0].text, "red");
    EXPECT_EQ(runs[0].style.color, QColor::fromRgba(0xFFCF222E));
    EXPECT_EQ(runs[1].style, base);

    runs = buildTerminalSpans(e("\x01[1;4mbu\x01[22mu"), base);
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[0].style.weight, 700);
    EXPECT_EQ(runs[0].style.underline, true);
    // 22 takes back bold alone: the weight becomes unset again, while the underline carries on
    // into the second run.
    EXPECT_FALSE(runs[1].style.weight);
    EXPECT_EQ(runs[1].style.underline, true);

    // Resets: empty list, empty pieces, pieces that are no integers.
    for (const char* reset : {"\x01[m", "\x01[;m", "\x01[1;=m", "\x01[4:3m"}) {
        // Bold and red go on first, so a list that failed to reset would show in the style of y.
        // The characters = and : lie within the parameter range, so they belong to the list
        // instead of ending the sequence.
        runs = buildTerminalSpans(e("\x01[1;31mx") + e(reset) + "y", base);
        ASSERT_EQ(runs.size(), 2) << reset;
        EXPECT_EQ(runs[1].style, base) << reset;
    }

    // A unit outside the parameter range ends the sequence without effect; the rest is text.
    runs = buildTerminalSpans(e("\x01[1;xmtext"), base);
    EXPECT_EQ(joined(runs), "mtext");
    EXPECT_EQ(runs[0].style, base);
}

TEST(TerminalText, ExtendedAndInverseColours)
{
    // Palette index 196 is 16 + 5*36 + 0*6 + 0, which is full red. From 232 on the greys climb by
    // 10 from 8: 244 gives 8 + 12*10 = 128 and 255 gives 238. A direct value of 300 is capped at
    // 255.
    const struct {
        const char* in;
        std::optional<QColor> fg, bg;
        std::optional<int> weight;
        std::optional<bool> italic;
    } cases[] = {
        {"\x01[38;5;196mx", QColor(255, 0, 0), {}, {}, {}},
        {"\x01[38;5;244mx", QColor(128, 128, 128), {}, {}, {}},
        {"\x01[38;5;3mx", QColor::fromRgba(0xFF9A6700), {}, {}, {}},
        {"\x01[38;5;16mx", QColor(0, 0, 0), {}, {}, {}},
        {"\x01[48;2;300;0;10mx", base.color, QColor(255, 0, 10), {}, {}},
        {"\x01[38;5;255mx", QColor(238, 238, 238), {}, {}, {}},
        // One colour value missing: only 38 goes; 2 is ignored, 1 bold, 3 italic.
        {"\x01[38;2;1;3mx", base.color, {}, 700, true},
        {"\x01[7mx", QColor(Qt::white), QColor::fromRgba(0xFF4E5067), {}, {}},
        {"\x01[31;7mx", QColor(Qt::white), QColor::fromRgba(0xFFCF222E), {}, {}},
        {"\x01[92;104mx", QColor::fromRgba(0xFF1A7F37), QColor::fromRgba(0xFF0550AE), {}, {}},
    };
    for (const auto& c : cases) {
        const auto runs = buildTerminalSpans(e(c.in), base);
        ASSERT_EQ(runs.size(), 1) << c.in;
        EXPECT_EQ(runs[0].style.color, c.fg) << c.in;
        // Inverse without a colour set gives white text on a fixed background; after 31, that red
        // becomes the background instead.
        EXPECT_EQ(runs[0].style.background, c.bg) << c.in;
        EXPECT_EQ(runs[0].style.weight, c.weight) << c.in;
        EXPECT_EQ(runs[0].style.italic, c.italic) << c.in;
    }
}

TEST(TerminalText, OtherSequencesVanish)
{
    // A sequence opened by ESC ] ends at BEL or at ESC and a backslash, and its content goes with
    // it, so the address in the second case leaves no text. A tab or BEL outside a sequence stays.
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"a\x01]0;title\x07" "b", "ab"},
        {"a\x01]8;;http://x\x01\\b", "ab"},
        {"a\x01(Bb", "ab"},
        {"a\x01[2Jb", "ab"},
        {"a\x01[31", "a"},       // unterminated CSI eats the rest
        {"a\x01]0;never ends", "a"},
        {"a\x01", "a"},           // lone trailing ESC
        {"a\x01" "7b", "ab"},     // any other two-unit sequence
        {"tab\there\x07", "tab\there\x07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joined(buildTerminalSpans(e(c.in), base)), QString::fromUtf8(c.text)) << c.in;
    // ESC[2J changes no style.
    const auto runs = buildTerminalSpans(e("\x01[31ma\x01[2Jb"), base);
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[1].style.color, QColor::fromRgba(0xFFCF222E));
}

TEST(TerminalText, LinksAreRunsOfTheirOwn)
{
    // An address stops before a quote or an angle bracket but keeps a final full stop. A single
    // slash or another scheme makes no link.
    const struct {
        const char* in;
        std::optional<QString> link;
    } cases[] = {
        {"see https://a.example/x.", QStringLiteral("https://a.example/x.")},
        {"\"http://a.example/q\" ok", QStringLiteral("http://a.example/q")},
        {"<https://a.example/b>", QStringLiteral("https://a.example/b")},
        {"http:/a.example", std::nullopt},
        {"ftp://a.example", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<QString> found;
        for (const TerminalRun& r : buildTerminalSpans(QString::fromUtf8(c.in), base)) {
            if (r.link) {
                found = r.link;
                EXPECT_EQ(r.text, *r.link);
                EXPECT_EQ(r.style.color, QColor::fromRgba(0xFF16A34A));
                EXPECT_EQ(r.style.underline, true);
            }
        }
        EXPECT_EQ(found, c.link) << c.in;
    }
}

TEST(TerminalText, ShowsResolvedTextAndRebuildsOnlyOnChange)
{
    TerminalText view;
    view.resize(400, 100);
    // A progress bar rewritten by carriage returns, coloured, and a long Unicode line that wraps.
    QString text = e("\x01[32mok\x01[0m\n10%\r100%\n");
    text += QString::fromUtf8("\xe6\xb5\x8b\xe8\xaf\x95 ").repeated(60);
    view.setContent(text, base);
    view.resize(400, view.heightForWidth(400));
    const QString drawn = test::drawnText(&view);
    EXPECT_TRUE(drawn.startsWith(QStringLiteral("ok\n100%\n"))) << drawn.toStdString();
    EXPECT_FALSE(drawn.contains(esc));
    // "100%" does not contain "10%", so this fails if the overwritten state is still drawn.
    EXPECT_FALSE(drawn.contains(QStringLiteral("10%")));
    EXPECT_GT(view.heightForWidth(200), view.heightForWidth(400));

    const QTextDocument* doc = view.document();
    // QTextDocument raises its revision when it is edited, so an unchanged number shows that the
    // second call left the document alone. A new font size with the same text must be enough to
    // rebuild.
    const int revision = doc->revision();
    view.setContent(text, base);
    EXPECT_EQ(doc->revision(), revision);
    view.setContent(text, base.withSize(14));
    EXPECT_NE(doc->revision(), revision);
}
