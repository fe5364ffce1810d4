/*
 * Checks which shape BubbleBody takes for a user's message, for a message with a tool call id and
 * for blank text, by looking for a ChatBubbleContent child and by reading the text drawn.
 */
#include "app/dodedov_chat/render/bubble_body.h"

#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/render/chat_bubble_content.h"
#include "types/message.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

using namespace tallisk;

TEST(BubbleBody, UserBubbleOrAvatarAndMarkdown)
{
    QStringList personas;
    // Each call is recorded, so the list shows both whether an avatar was asked for and for which
    // persona.
    BubbleBody::Options options{.makeAvatar = [&](const std::optional<QString>& id) -> QWidget* {
        personas << id.value_or("-");
        return new QLabel(QStringLiteral("AV"));
    }};

    UserMessage mine(QStringLiteral("**not markdown** [Image #1]"));
    mine.photoRefs = QList<ChatImageRef>{{1, QString(), std::nullopt}};
    BubbleBody own(mine, options);
    own.resize(600, 200);
    own.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(own.findChild<ChatBubbleContent*>());
    // The asterisks survive because the user's text is not read as Markdown, while the image
    // marker is gone from the drawn text.
    EXPECT_EQ(test::drawnText(&own).trimmed(), QStringLiteral("**not markdown**"));
    EXPECT_TRUE(personas.isEmpty());

    UserMessage delivered(QStringLiteral("**done** [Image #1]"));
    delivered.toolCallId = QStringLiteral("call-1");
    delivered.personaId = QStringLiteral("dev");
    BubbleBody other(delivered, options);
    other.resize(600, 200);
    other.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(other.findChild<ChatBubbleContent*>());
    EXPECT_EQ(test::drawnText(&other), QStringLiteral("AV\ndone"));
    EXPECT_EQ(personas, QStringList{"dev"});

    // Blank text: no bubble at all.
    BubbleBody blank(UserMessage(QStringLiteral("  \n ")), options);
    EXPECT_FALSE(blank.findChild<ChatBubbleContent*>());
}
