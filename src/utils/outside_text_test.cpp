/*
 * Runs tables of inputs and expected strings through displayText and withoutHiddenCharacters, with
 * SCOPED_TRACE naming the row that fails. The first table shows each input in both line modes, the
 * second checks what is left of a name that is kept, and the third checks where a long text is
 * cut. Expected markers come from a helper, so rows need only the hex digits.
 */
#include "utils/outside_text.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Does no formatting of its own: the digits must come in upper case and padded to four, as
// displayText writes them. marker("202E") is eight code units long, which the lengths in the cut
// table count on.
QString marker(const char* code)
{
    return QChar(0x27E8) + QStringLiteral("U+") + QLatin1String(code) + QChar(0x27E9);
}

// What reorders, hides or breaks a name is shown as a marker; everything else stays as typed.
TEST(OutsideDisplayText, ControlsThatReorderOrHideTextBecomeMarkers)
{
    // The sign for a break in one-line mode. U+0085 is a C1 control but counts as a break, so its
    // row expects this sign and no marker.
    const QString enter(QChar(0x23CE));
    const struct {
        const char* name;
        QString in;
        QString one;  // OutsideLines::one
        // Left null by {} when both modes should show the same text.
        QString many; // OutsideLines::many
    } cases[] = {
        {"an override turning exe into pdf", QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoice") + marker("202E") + QStringLiteral("fdp.exe"), {}},
        {"every embedding and override", QStringLiteral("\u202A\u202B\u202C\u202D"), marker("202A") + marker("202B") + marker("202C") + marker("202D"), {}},
        {"isolates", QStringLiteral("a\u2066b\u2067c\u2068d\u2069"), QStringLiteral("a") + marker("2066") + u'b' + marker("2067") + u'c' + marker("2068") + u'd' + marker("2069"), {}},
        {"marks", QStringLiteral("\u200E\u200F\u061C"), marker("200E") + marker("200F") + marker("061C"), {}},
        {"zero-width characters", QStringLiteral("pay\u200Bpal\u200C\u200D\u2060\uFEFF"),
         QStringLiteral("pay") + marker("200B") + QStringLiteral("pal") + marker("200C") + marker("200D") + marker("2060") + marker("FEFF"), {}},
        {"C0 and C1 controls", QStringLiteral("a\x01" "b\x1B[31m\u0085c\u009B"), QStringLiteral("a") + marker("0001") + u'b' + marker("001B") + QStringLiteral("[31m") + enter + u'c' + marker("009B"),
         QStringLiteral("a") + marker("0001") + u'b' + marker("001B") + QStringLiteral("[31m\nc") + marker("009B")},
        {"breaks of every kind", QStringLiteral("a\nb\r\nc\rd\u2028e\u2029f"), QStringLiteral("a%1b%1c%1d%1e%1f").arg(enter), QStringLiteral("a\nb\nc\nd\ne\nf")},
        {"a tab", QStringLiteral("a\tb"), QStringLiteral("a b"), QStringLiteral("a b")},
        {"characters beyond the basic plane that hide themselves", QStringLiteral("ok\U000E0041\U000E0062\U000E007F.txt"),
         QStringLiteral("ok") + marker("E0041") + marker("E0062") + marker("E007F") + QStringLiteral(".txt"), {}},
        {"invisible letters and joiners", QStringLiteral("a\u00ADb\u034Fc\u180Ed\u3164e\u115Ff\uFFA0g"),
         QStringLiteral("a") + marker("00AD") + u'b' + marker("034F") + u'c' + marker("180E") + u'd' + marker("3164") + u'e' + marker("115F") + u'f'
             + marker("FFA0") + u'g', {}},
        {"an emoji's selector stays; a run of selectors carries data", QStringLiteral("\u2764\uFE0F x\uFE0F\uFE01\U000E0100 \uFE0F"),
         QStringLiteral("\u2764\uFE0F x\uFE0F") + marker("FE01") + marker("E0100") + u' ' + marker("FE0F"), {}},
        {"a lone surrogate", QString(QChar(0xD800)) + u'x' + QChar(0xDC00), QStringLiteral("\uFFFDx\uFFFD"), {}},
        {"markup, pairs and right-to-left letters stay", QStringLiteral("<b>x</b> <img src=/dev/zero> \U0001F331 \u05E9\u05DC\u05D5\u05DD"),
         QStringLiteral("<b>x</b> <img src=/dev/zero> \U0001F331 \u05E9\u05DC\u05D5\u05DD"), {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(displayText(OutsideText(k.in)), k.one);
        // The fallback to one makes a row with a null many also prove that keeping breaks changes
        // nothing else.
        EXPECT_EQ(displayText(OutsideText(k.in), OutsideLines::many), k.many.isNull() ? k.one : k.many);
    }
}

// A name kept rather than shown (a download's file) loses what would hide or reorder it, beyond
// the basic plane too, and keeps the rest, pairs whole.
TEST(OutsideDisplayText, AKeptNameLosesEveryHiddenCharacter)
{
    const struct {
        const char* name;
        QString in;
        // In the selector row only U+E0100 stays, because it follows the letter; the next two each
        // follow a selector and go.
        QString kept;
    } cases[] = {
        {"an override turning exe into pdf", QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},
        {"tag characters spelling a hidden word", QStringLiteral("report\U000E0065\U000E0078\U000E0065.pdf"), QStringLiteral("report.pdf")},
        {"selectors beyond the basic plane past the one that styles", QStringLiteral("a\U000E0100\U000E0101\U000E0102.txt"), QStringLiteral("a\U000E0100.txt")},
        {"invisible letters", QStringLiteral("a\u3164\u115F\u00ADb"), QStringLiteral("ab")},
        {"lone surrogates", QString(QChar(0xD800)) + u'x' + QChar(0xDC00), QStringLiteral("x")},
        {"an emoji, its selector and right-to-left letters stay", QStringLiteral("\U0001F331\u2764\uFE0F \u05E9\u05DC.txt"),
         QStringLiteral("\U0001F331\u2764\uFE0F \u05E9\u05DC.txt")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(withoutHiddenCharacters(k.in), k.kept);
    }
}

// A long value shows its start within the bound; the cut never halves a pair or a marker, and
// a megabyte is read only as far as it shows.
TEST(OutsideDisplayText, ALongValueIsCutWhole)
{
    const QChar ellipsis(0x2026);
    const struct {
        const char* name;
        QString in;
        // Counted in UTF-16 code units without the ellipsis, so a cut text may be one unit longer
        // than max.
        qsizetype max;
        // Ten thousand overrides at max 100 give twelve markers, 96 units, since a thirteenth
        // would reach 104. Ten CR LF pairs are 20 units going in but 10 signs coming out, so they
        // fit and get no ellipsis.
        QString shown;
    } cases[] = {
        {"fits", QString(10, u'a'), 10, QString(10, u'a')},
        {"one over", QString(11, u'a'), 10, QString(10, u'a') + ellipsis},
        {"a pair across the cut", QString(9, u'a') + QStringLiteral("\U0001F331"), 10, QString(9, u'a') + ellipsis},
        {"a marker across the cut", QString(8, u'a') + QStringLiteral("\u202Eb"), 10, QString(8, u'a') + ellipsis},
        {"breaks that shrink fit", QStringLiteral("\r\n").repeated(10), 10, QString(10, QChar(0x23CE))},
        {"ten thousand overrides", QString(10000, QChar(0x202E)), 100, marker("202E").repeated(12) + ellipsis},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(displayText(OutsideText(k.in), OutsideLines::one, k.max), k.shown);
    }
    // 16,777,216 letters with maxChars left at its negative default, which picks the bound from
    // the line mode; the one added is the ellipsis.
    EXPECT_EQ(displayText(OutsideText(QString(1 << 24, u'x'))).size(), kOutsideNameMaxChars + 1);
    EXPECT_EQ(displayText(OutsideText(QString(1 << 24, u'x')), OutsideLines::many).size(), kOutsideTextMaxChars + 1);
}

} // namespace
} // namespace tallisk
