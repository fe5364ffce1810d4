#include "services/sync/dodedov_chat/log_option.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// A conversation keeps the model's title only while the user has not named it: the fallback
// "会话 …" is the application's own for that one conversation, so a title the user typed that
// reads the same way, or another conversation's fallback, is the user's.
TEST(LogOption, OnlyTheApplicationsOwnTitlesCountAsUntitled)
{
    const QString id = QStringLiteral("a1b2c3d4e5f6");
    const struct {
        const char* title;
        bool untitled;
    } cases[] = {
        {"", true},
        {"New conversation", true},
        {"新对话", true},
        {"会话 a1b2c3d4", true},
        {" 会话 a1b2c3d4 ", true},
        {"会话 总结", false},
        {"会话 99999999", false},
        {"Trip plans", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUntitledConversation(QString::fromUtf8(c.title), id), c.untitled) << c.title;
}

} // namespace
} // namespace tallisk
