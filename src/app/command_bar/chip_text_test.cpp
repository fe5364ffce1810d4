/*
 * Checks the chip text helpers: spacing around inserted and removed chips, finding the chips an
 * edit took away, and the way from tokens to chips and back. The expected texts are joined from
 * one-character chip strings, and edits are compared with their caret as well. The tests share
 * only these constants and two small builders.
 */
#include "app/command_bar/chip_text.h"

#include "commands.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

const QString kImageChip = QString(QChar(kImageSentinel));
const QString kSlashChip = QString(QChar(kSlashSentinel));
const QString kFileChip = QString(QChar(kFileSentinel));

// Index 0 makes a reference without a number, which may take a token left over by the others.
ChatImageRef imageRef(int index)
{
    ChatImageRef r;
    r.index = index;
    return r;
}

// A start alone gives ":3" after the path and a range gives ":3-9"; a range of one line, 1 to 1,
// gives just ":1".
ChatFileRef fileRef(const QString& path, std::optional<int> start = std::nullopt, std::optional<int> end = std::nullopt)
{
    return ChatFileRef{path, start, end};
}

TEST(ChipTextTest, InsertingAndRemovingChipsKeepsTheSpacingRight)
{
    // The added space and the chip are two characters, so the caret goes from 3 to 5. The next
    // case already ends in a space and arrives at the same text and caret.
    EXPECT_EQ(insertSentinel("see", -1, -1, QChar(kImageSentinel)), (ChipEdit{"see " + kImageChip, 5}));
    EXPECT_EQ(insertSentinel("see ", -1, -1, QChar(kImageSentinel)), (ChipEdit{"see " + kImageChip, 5}));
    // A line break separates as well as a space does, so only the chip is added and the caret is
    // at 3.
    EXPECT_EQ(insertSentinel("a\n", 2, 2, QChar(kFileSentinel)), (ChipEdit{"a\n" + kFileChip, 3}));
    EXPECT_EQ(insertSentinel("", 0, 0, QChar(kFileSentinel)), (ChipEdit{kFileChip, 1}));
    EXPECT_EQ(insertSentinel("abcdef", 1, 4, QChar(kImageSentinel)), (ChipEdit{"a " + kImageChip + "ef", 3})) << "the selection is replaced";

    EXPECT_EQ(removeSlashSentinel(kSlashChip + " args", 0), (ChipEdit{"args", 0}));
    EXPECT_EQ(removeSentinel("x " + kImageChip, QChar(kImageSentinel), 0), (ChipEdit{"x", 1}));
    // At the start of the text there is no space before the chip, so the one after it goes.
    EXPECT_EQ(removeSentinel(kImageChip + " y", QChar(kImageSentinel), 0), (ChipEdit{"y", 0}));
    EXPECT_EQ(removeSlashSentinel("a " + kSlashChip, 0), (ChipEdit{"a", 1}));
    EXPECT_FALSE(removeSentinel("no chips", QChar(kImageSentinel), 0));
    // There is one chip, so ordinal 1 names none and nothing is edited.
    EXPECT_FALSE(removeSlashSentinel(kSlashChip, 1));
    // Without spaces around it, only the middle chip's own character goes.
    EXPECT_EQ(removeSlashSentinel(kSlashChip + "a" + kSlashChip + "b" + kSlashChip, 1), (ChipEdit{kSlashChip + "ab" + kSlashChip, 2}));
}

TEST(ChipTextTest, TheRemovedRangeFollowsTheCaretAndReplacements)
{
    // Taking out either chip gives the same text, so only the caret can tell which one went.
    const QString two = "a" + kImageChip + kImageChip + "b";
    const QString one = "a" + kImageChip + "b";
    // Backspace after the second chip: the caret sits where the second one was.
    const auto backspace = removedTextRange(two, one, 2);
    ASSERT_TRUE(backspace);
    EXPECT_EQ(*backspace, std::make_pair(qsizetype(2), qsizetype(3)));
    EXPECT_EQ(removedSentinelOrdinals(two, backspace->first, backspace->second, QChar(kImageSentinel)), QSet<int>{1});
    // Without a caret the common prefix decides, which blames the first.
    EXPECT_EQ(*removedTextRange(two, one, std::nullopt), std::make_pair(qsizetype(2), qsizetype(3)));
    // With the caret at 1 the same two texts blame the first chip instead.
    EXPECT_EQ(*removedTextRange(two, one, 1), std::make_pair(qsizetype(1), qsizetype(2)));

    const QString mixed = "x " + kFileChip + " y " + kSlashChip + " z";
    const QString typed = "x q z";
    // Cutting four characters at the caret does not give the typed text, so the common start "x "
    // and the common end " z" decide: the range is 2 to 7 and holds both chips.
    const auto replaced = removedTextRange(mixed, typed, 3);
    ASSERT_TRUE(replaced);
    // Each kind has its own count, so both chips have ordinal 0.
    EXPECT_EQ(removedSentinelOrdinals(mixed, replaced->first, replaced->second, QChar(kFileSentinel)), QSet<int>{0});
    EXPECT_EQ(removedSentinelOrdinals(mixed, replaced->first, replaced->second, QChar(kSlashSentinel)), QSet<int>{0});
    EXPECT_FALSE(removedTextRange("abc", "abcd", 4)) << "typing removes nothing";
    EXPECT_FALSE(removedTextRange("same", "same", 0));

    EXPECT_EQ(withoutOrdinals(QList<int>{10, 11, 12}, {1}), (QList<int>{10, 12}));
}

TEST(ChipTextTest, TokensTurnBackIntoChips)
{
    // The reference without a number takes #1, the other takes its own #2, and #3 stays as text
    // since none is left.
    EXPECT_EQ(imageRefTokensToSentinels("[Image #1] [Image #2] [Image #3]", {imageRef(2), imageRef(0)}), kImageChip + " " + kImageChip + " [Image #3]");
    EXPECT_EQ(imageRefTokensToSentinels("[Image #1]", {}), "[Image #1]");
    // One reference turns one token into a chip; the second, equal token stays.
    EXPECT_EQ(fileRefTokensToSentinels("see /a.cpp:3-9 and /a.cpp:3-9", {fileRef("/a.cpp", 3, 9), fileRef("/b.cpp")}),
              "see " + kFileChip + " and /a.cpp:3-9");
    EXPECT_EQ(fileRefTokensToSentinels("/a.cpp:3 /a.cpp:3", {fileRef("/a.cpp", 3), fileRef("/a.cpp", 3)}), kFileChip + " " + kFileChip);
    EXPECT_EQ(attachmentTokensToSentinels("[Image #4] /x.txt", {imageRef(4)}, {fileRef("/x.txt")}), kImageChip + " " + kFileChip);
    // On recall the numbers are not compared: the one image takes the leftmost token, #7, though
    // its own index is 1.
    EXPECT_EQ(recalledTextToChips("[Image #7] [Image #8] /x.txt:2", {imageRef(1)}, {fileRef("/x.txt", 2)}), kImageChip + " [Image #8] " + kFileChip);
}

TEST(ChipTextTest, SendingExpandsEveryChipByItsOrdinal)
{
    const QList<CommandPtr> commands{findCommand("review", builtInCommands())};
    EXPECT_EQ(expandChips("look " + kImageChip + " and " + kSlashChip, {imageRef(3)}, commands, {}), "look [Image #3] and /review");
    EXPECT_EQ(expandChips(kImageChip + kImageChip, {imageRef(1)}, {}, {}), "[Image #1]") << "a chip without an entry sends as nothing";
    EXPECT_EQ(expandChips(kFileChip + " " + kFileChip, {}, {}, {fileRef("/a", 1, 1), fileRef("/b", 2, 5)}), "/a:1 /b:2-5");
    // A chip without a command vanishes, but the space before it is kept.
    EXPECT_EQ(expandChips(QString::fromUtf8("日本 ") + kSlashChip, {}, {}, {}), QString::fromUtf8("日本 "));
    // The leftmost chip wins, even though the image kind is searched for first.
    EXPECT_EQ(nextSentinel("ab" + kFileChip + kImageChip, 0), (SentinelHit{2, 2}));
    EXPECT_EQ(nextSentinel("ab" + kFileChip + kImageChip, 3), (SentinelHit{3, 0}));
    EXPECT_FALSE(nextSentinel("ab", 0));
}

} // namespace
} // namespace tallisk
