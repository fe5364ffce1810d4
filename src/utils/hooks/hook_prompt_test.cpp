/*
 * Pins down which output lines count as hook questions, the exact text of the encoded answer, and
 * the removal of question lines from output.
 */
#include "utils/hooks/hook_prompt.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(HookPromptTest, PromptLinesParseOrStayPlainOutput)
{
    // Blanks around the object are tolerated, and an empty options array still makes a valid
    // question.
    const auto empty = parseHookPromptLine(QStringLiteral(R"j(  {"prompt":"p1","message":"Go?","options":[]}  )j"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->options.isEmpty());
    const auto two = parseHookPromptLine(
        QStringLiteral(R"j({"prompt":"p","message":"Pick","options":[{"key":"y","label":"Yes","description":"do it"},{"key":"n","label":"No","description":7}]})j"));
    ASSERT_TRUE(two);
    // The numeric description of the second option is dropped without rejecting the line.
    EXPECT_EQ(two->options, (QList<HookPromptOption>{{"y", "Yes", QStringLiteral("do it")}, {"n", "No", std::nullopt}}));
    // Each sample fails at a different check, from the missing brace through an empty id and an
    // absent message to an option without a label.
    for (const char* plain : {"", "hello", "[1]", "{not json", R"j({"prompt":"","message":"m","options":[]})j", R"j({"prompt":"p","options":[]})j",
                              R"j({"prompt":"p","message":"m","options":{}})j", R"j({"prompt":"p","message":"m","options":[{"key":"k"}]})j",
                              R"j({"prompt":"p","message":"m","options":[1]})j"})
        EXPECT_FALSE(parseHookPromptLine(QString::fromUtf8(plain))) << plain;
    EXPECT_EQ(encodeHookPromptResponse(QStringLiteral("p1"), QStringLiteral("yes")), QStringLiteral(R"j({"prompt_response":"p1","selected":"yes"})j"));
}

TEST(HookPromptTest, StrippingDropsEveryCopyOfASeenLine)
{
    const QString line = QStringLiteral(R"j({"prompt":"p","message":"m","options":[]})j");
    // The second copy is indented, so it goes only because lines are trimmed before the lookup.
    const QString text = QStringLiteral("before\n") + line + QStringLiteral("\nmiddle\n  ") + line + QStringLiteral("\nafter");
    EXPECT_EQ(stripHookPromptLines(text, {line}), QStringLiteral("before\nmiddle\nafter"));
    EXPECT_EQ(stripHookPromptLines(text, {}), text);
}

} // namespace
} // namespace tallisk
