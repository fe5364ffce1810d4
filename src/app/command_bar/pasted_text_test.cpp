/*
 * Checks what becomes of pasted text before it reaches the composer. The first test covers the
 * cleaning, the second the placeholders that stand for long pastes, and the third the image paths
 * found in a paste, using real files in a temporary directory because existence is part of the
 * result.
 */
#include "app/command_bar/pasted_text.h"

#include "app/command_bar/chip_text.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace tallisk {
namespace {

TEST(PastedTextTest, NormalisingStripsControlSequencesAndChipCharacters)
{
    const QString esc(QChar(0x1B));
    EXPECT_EQ(normalizePastedText(esc + "[31mred" + esc + "[0m"), "red");
    // The literal is split after \x07 because the "af" of "after" would otherwise be read as
    // further hex digits of the escape.
    EXPECT_EQ(normalizePastedText(esc + "]0;title\x07" + "after"), "after");
    // Both ends of such a sequence are covered: the BEL character above and escape plus backslash
    // here.
    EXPECT_EQ(normalizePastedText(esc + "]8;;http://x" + esc + "\\link"), "link");
    EXPECT_EQ(normalizePastedText(esc + "Mup"), "up");
    EXPECT_EQ(normalizePastedText("a\r\nb\rc\td"), "a\nb\nc    d");
    const QString chips = QString(QChar(kImageSentinel)) + "x" + QChar(kSlashSentinel) + QChar(kFileSentinel);
    EXPECT_EQ(normalizePastedText(chips), "x") << "a pasted chip character would claim another chip's attachment";
    EXPECT_EQ(normalizePastedText(QString::fromUtf8("émoji 🎉")), QString::fromUtf8("émoji 🎉"));
}

TEST(PastedTextTest, PlaceholdersParseAndExpand)
{
    EXPECT_EQ(formatPastedTextRef(1, 0), "[Pasted text #1]");
    EXPECT_EQ(formatPastedTextRef(2, 1), "[Pasted text #2 +1 lines]");
    // A CR LF pair counts as one break, so these four lines give 3, the "+M lines" number rather
    // than the line count.
    EXPECT_EQ(pastedTextRefNumLines("a\r\nb\rc\nd"), 3);

    const QString text = "x [Pasted text #1 +2 lines] [Image #3] [Pasted text #9] [...Truncated text #2.] [Pasted text #0]";
    const QList<PastedTextReference> refs = parsePastedTextReferences(text);
    // Five bracketed items give four references: #1, #3, #9 and the truncated #2. Number 0 is no
    // valid id. The first starts at index 2, after "x ".
    ASSERT_EQ(refs.size(), 4);
    EXPECT_EQ(refs[0], (PastedTextReference{1, 2, "[Pasted text #1 +2 lines]"}));
    EXPECT_EQ(refs[1].id, 3);
    EXPECT_EQ(refs[3].match, "[...Truncated text #2.]");

    QMap<int, QString> map{{1, "one\ntwo\nthree"}, {3, "not an image"}};
    // Only #1 is replaced. #3 has a stored text but belongs to an image placeholder, and #9 and #2
    // have no entry.
    EXPECT_EQ(expandPastedTextRefs(text, map),
              "x one\ntwo\nthree [Image #3] [Pasted text #9] [...Truncated text #2.] [Pasted text #0]");
    EXPECT_EQ(expandPastedTextRefs("[Pasted text #1]", {}), "[Pasted text #1]");
    EXPECT_EQ(expandPastedTextRefs("[Pasted text #1][Pasted text #1]", {{1, "$1\\1"}}), "$1\\1$1\\1") << "stored text is literal";
}

TEST(PastedTextTest, ImagePathsInPastedText)
{
    QTemporaryDir dir;
    const QString png = dir.filePath("shot one.PNG");
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();

    // The space inside "shot one.PNG" is followed by no path start, so that name stays whole, and
    // blank lines yield no entries.
    EXPECT_EQ(splitPasteLines(png + " D:\\notes.txt\n\n  \n/b"), (QStringList{png, "D:\\notes.txt", "/b"}))
        << "only a space before a path splits";
    const QString quoted = "\"" + png + "\"";
    EXPECT_EQ(imagePathsFromPastedText(quoted + " D:\\notes.txt", {}), QStringList{png});
    EXPECT_EQ(existingLocalFiles({png, dir.filePath("missing.png"), "relative.png", dir.path()}), (QStringList{png, dir.path()}));
    // A bare file name is matched by name against the clipboard's files, which supply the full
    // path.
    EXPECT_EQ(imagePathsFromPastedText("shot.gif", {"/tmp/a/other.gif", "/tmp/b/shot.gif"}), QStringList{"/tmp/b/shot.gif"});
    EXPECT_TRUE(imagePathsFromPastedText("\"", {}).isEmpty());
    EXPECT_EQ(removeOuterQuotes("\""), "\"");
    EXPECT_EQ(removeOuterQuotes("'a'"), "a");
    EXPECT_TRUE(isImageFilePath(" 'x.HEIC' "));
    EXPECT_FALSE(isImageFilePath("x.txt"));
}

} // namespace
} // namespace tallisk
