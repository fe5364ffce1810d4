/*
 * Checks the small texts and hover bars around a chat turn. The first two tests feed fixed inputs
 * to plain functions; the last two build real widgets, show them, simulate hovering and click the
 * bar's buttons by object name. What a click did is then read back from the clipboard or from a
 * list filled by the callback.
 */
#include "app/dodedov_chat/turn_actions.h"

#include "tests/support/chat_view_helpers.h"
#include "types/message.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

using namespace tallisk;
using namespace std::chrono_literals;

TEST(TurnStatus, ElapsedAndBudgetTexts)
{
    // The pairs sit on both sides of each change of format. 9960 ms is still under ten seconds, so
    // it keeps one decimal and rounds up to "10.0s", while 10000 ms drops the decimal. Likewise
    // 59600 ms rounds to "60s", because minutes start only at 60000 ms.
    const std::pair<std::chrono::milliseconds, const char*> elapsed[] = {
        {0ms, "<1s"},      {999ms, "<1s"},        {1000ms, "1.0s"},     {4200ms, "4.2s"},     {9960ms, "10.0s"},
        {10000ms, "10s"},  {59600ms, "60s"},      {60000ms, "1m 00s"},  {125000ms, "2m 05s"}, {3600000ms, "1h 00m"},
        {3720000ms, "1h 02m"},
    };
    for (const auto& [d, text] : elapsed)
        EXPECT_EQ(formatElapsed(d), text) << d.count();

    EXPECT_EQ(formatTokenBudget(0, 0, 0), "0 used (0 min)");
    EXPECT_EQ(formatTokenBudget(300, 200, 2), QString::fromUtf8("300 used (200 min) · 2 nudges"));
    // 5 of 200 is 2.5 percent and rounds up to 3; 12,500 of 1,000,000 is 1.25 percent and rounds
    // down to 1.
    EXPECT_EQ(formatTokenBudget(5, 200, 1), QString::fromUtf8("5 / 200 (3%) · 1 nudge"));
    EXPECT_EQ(formatTokenBudget(12500, 1000000, 0), "12,500 / 1,000,000 (1%)");
}

TEST(TurnStatus, RewindableMessages)
{
    const auto make = [](const char* text) { return UserMessage(QString::fromUtf8(text)); };
    EXPECT_TRUE(isRewindableMessage(make("fix the build")));
    // A marker tag rules a message out wherever it stands and even without a closing tag.
    for (const char* text : {"", "   ", "<local-command-stdout>x</local-command-stdout>", "a <bash-stdout>", "<task-notification>"})
        EXPECT_FALSE(isRewindableMessage(make(text))) << text;
    UserMessage tool = make("result");
    tool.toolCallId = "c1";
    EXPECT_FALSE(isRewindableMessage(tool));
    UserMessage meta = make("meta");
    meta.isMeta = true;
    EXPECT_FALSE(isRewindableMessage(meta));
}

TEST(TurnEndActions, BarKeepsItsPlaceAndCopiesTheTurn)
{
    auto* row = new QLabel("The answer");
    TurnEndActions actions(row, QString::fromUtf8("The answer ✓"), {{CardMark::schedule, "4.2s"}});
    test::shown(&actions);
    test::hover(&actions, false);
    QTest::qWait(160);
    // Hidden: the bar still takes its height and lets clicks through.
    EXPECT_GT(actions.height(), row->height() + 10);
    EXPECT_TRUE(actions.bar()->testAttribute(Qt::WA_TransparentForMouseEvents));
    test::hover(&actions, true);
    EXPECT_FALSE(actions.bar()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The bar draws through its fade, so its pill is read on its own.
    auto* pill = actions.bar()->findChild<TurnStatusPill*>();
    ASSERT_TRUE(pill);
    EXPECT_EQ(test::drawnText(pill), "4.2s");
    QTest::mouseClick(actions.bar()->findChild<QWidget*>("copy"), Qt::LeftButton, {}, QPoint(10, 10));
    // The tick is only in the text given to the constructor, not in the label, so this shows which
    // of the two is copied.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("The answer ✓"));
}

TEST(UserMessageActions, OnlyRewindableBubblesGetTheBar)
{
    QStringList rewound;
    const auto onRewind = [&](const MessagePtr& m) { rewound << m->uuid; };
    auto plain = std::make_shared<UserMessage>(QStringLiteral("hello"));
    auto* bubble = new QLabel("hello");
    std::unique_ptr<QWidget> wrapped(makeUserMessageActions(bubble, "hello", plain, onRewind));
    ASSERT_NE(wrapped.get(), bubble);
    test::shown(wrapped.get());
    test::hover(wrapped.get(), true);
    QTest::mouseClick(wrapped->findChild<QWidget*>("rewind"), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(rewound, QStringList{plain->uuid});

    auto output = std::make_shared<UserMessage>(QStringLiteral("<bash-stdout>x</bash-stdout>"));
    auto* alone = new QLabel("x");
    std::unique_ptr<QWidget> same(makeUserMessageActions(alone, "x", output, onRewind));
    // With no bar to add, the bubble itself comes back, so the unique_ptr owns it directly.
    EXPECT_EQ(same.get(), alone);
}
