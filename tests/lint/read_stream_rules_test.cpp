#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Read streams a text file through decodeFileTextStreamed, which holds one piece at a time: a
// slice of a log of any size costs the slice. Decoding or splitting the whole text, or listing a
// whole folder for a hint, is a way around it that a large file or folder turns into a stall.
TEST(ReadStreamRules, ReadDecodesTextOnlyAsAStream)
{
    const QString reader = QStringLiteral("tools/file_read_tool.cpp");
    ASSERT_FALSE(tallisk::test::sourceText(QStringLiteral("src/") + reader).isEmpty()) << "moved: keep the rule on it";
    const QRegularExpression whole(QStringLiteral(R"(\bdecodeFileText\s*\(|\bsplitFileLines\s*\(|\bentry(Info)?List\s*\()"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(whole, [&](const QString& rel) { return rel == reader; }), QStringList());
}
