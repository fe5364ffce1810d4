#include "services/compact/snip_nudge.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {
QList<MessagePtr> ofChars(qsizetype chars)
{
    return {std::make_shared<UserMessage>(QString(chars, u'x'))};
}
} // namespace

TEST(SnipNudge, RemindsEveryTenThousandRoughTokensPastTheAnchor)
{
    SnipNudgeState s;
    EXPECT_FALSE(s.shouldNudgeForSnips(ofChars(39994))); // 9,998.5 rounds to 9,999
    EXPECT_TRUE(s.shouldNudgeForSnips(ofChars(39998)));  // 9,999.5 rounds to 10,000
    EXPECT_EQ(s.anchorTokens, 10000);
    EXPECT_FALSE(s.shouldNudgeForSnips(ofChars(79994)));
    EXPECT_TRUE(s.shouldNudgeForSnips(ofChars(80000)));
    // A view that shrank (a compaction) waits for growth past the old anchor.
    EXPECT_FALSE(s.shouldNudgeForSnips(ofChars(100)));
    EXPECT_EQ(s.anchorTokens, 20000);
}

TEST(SnipNudge, TheAnchorCountsToolCallsAndUnicodeInUtf16Units)
{
    // "Bash" (4) + {"command":"ls"} (16) = 20 chars; "🌱" is two UTF-16 units.
    auto assistant = std::make_shared<AssistantMessage>(
        QList<ContentBlock>{ToolUseBlock{QStringLiteral("c1"), QStringLiteral("Bash"), Json{{"command", "ls"}}}});
    SnipNudgeState s;
    s.resetAnchor({assistant, std::make_shared<UserMessage>(QString::fromUtf8("🌱🌱"))});
    EXPECT_EQ(s.anchorTokens, 6);
}
