/*
 * Checks when a thinking block is folded and what it then draws. A block is open while its turn is
 * live, folds when setRow() says the turn has moved on, and stays open in verbose mode or after a
 * click on its header. The constructor and setRow() both take the text, the live flag and the
 * verbose flag, in that order.
 */
#include "app/dodedov_chat/thinking_block_row.h"

#include "app/components/test_drawn_text.h"

#include <QtTest/QTest>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Sizes the row twice, because its height hint can change once it has been shown and laid out. The
// width stays at 400, so wrapping is the same in each test.
QString shown(ThinkingBlockRow& row)
{
    row.resize(400, row.sizeHint().height());
    row.show();
    QCoreApplication::processEvents();
    row.resize(400, row.sizeHint().height());
    return test::drawnText(&row);
}

} // namespace

TEST(ThinkingBlockRow, FoldsOnceTheTurnMovesOnUnlessVerbose)
{
    ThinkingBlockRow liveRow(QStringLiteral("Weighing *options*"), true, false);
    EXPECT_TRUE(liveRow.expanded());
    // The asterisks are missing from the drawn text: the body renders the markup.
    EXPECT_EQ(shown(liveRow), QStringLiteral("Thinking\nWeighing options"));
    liveRow.setRow(QStringLiteral("Weighing options"), false, false);
    EXPECT_FALSE(liveRow.expanded());
    EXPECT_EQ(shown(liveRow), QStringLiteral("Thinking"));

    // Unfolded by hand after it became final: later rebuilds keep it open.
    QTest::mouseClick(liveRow.header(), Qt::LeftButton);
    EXPECT_TRUE(liveRow.expanded());
    liveRow.setRow(QStringLiteral("Weighing options"), false, false);
    EXPECT_TRUE(liveRow.expanded());
    QTest::mouseClick(liveRow.header(), Qt::LeftButton);
    EXPECT_FALSE(liveRow.expanded());

    ThinkingBlockRow verbose(QStringLiteral("x"), true, true);
    verbose.setRow(QStringLiteral("x"), false, true);
    EXPECT_TRUE(verbose.expanded());
    EXPECT_TRUE(verbose.arrowShown());

    ThinkingBlockRow final(QStringLiteral("done"), false, false);
    EXPECT_FALSE(final.expanded());
    EXPECT_FALSE(final.arrowShown());
}

TEST(ThinkingBlockRow, EmptyTextShowsOnlyTheHeader)
{
    ThinkingBlockRow row(QString(), true, true);
    EXPECT_TRUE(row.expanded());
    EXPECT_EQ(shown(row), QStringLiteral("Thinking"));
    // The row counts as expanded, yet its empty body takes no space.
    EXPECT_TRUE(row.body()->isHidden());
}

TEST(ThinkingBlockRow, LongLiveReasoningScrollsToItsEnd)
{
    QString text;
    for (int i = 0; i < 80; ++i)
        text += QStringLiteral("step %1\n\n").arg(i);
    ThinkingBlockRow row(text, true, false);
    shown(row);
    row.setRow(text + QStringLiteral("last step"), true, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(row.body()->height(), 200);
    QScrollBar* bar = row.body()->verticalScrollBar();
    // Without this the next check would pass for a body that cannot scroll, where both values are
    // 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}
