/*
 * Drives the row through its public calls and real mouse events, then reads back its fold state,
 * drawn text, scroll position and tooltips. The tests cover folding at the end of the live phase,
 * empty text, following long live text, and markup inside the reasoning. Events are processed
 * before drawing or scrolling is checked, because layout and the jump to the end happen in the
 * event loop.
 */
#include "app/dodedov_chat/cards/thinking_block_row.h"

#include "app/components/test_drawn_text.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"

#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtTest/QTest>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Two passes are needed: the box height depends on the row's width, so the size hint is asked
// again once the row is 400 wide and laid out.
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
    EXPECT_EQ(shown(liveRow), QStringLiteral("Thinking\nWeighing options"));
    // Going from live to final without verbose is what folds the row. The later calls go from
    // final to final and must leave a manual choice alone.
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

    // The word final is special to C++ only in certain places, so it serves as a plain variable
    // name here.
    ThinkingBlockRow final(QStringLiteral("done"), false, false);
    EXPECT_FALSE(final.expanded());
    EXPECT_FALSE(final.arrowShown());
}

TEST(ThinkingBlockRow, EmptyTextShowsOnlyTheHeader)
{
    // The fold state still reads as open; it is the empty text that keeps the box hidden.
    ThinkingBlockRow row(QString(), true, true);
    EXPECT_TRUE(row.expanded());
    EXPECT_EQ(shown(row), QStringLiteral("Thinking"));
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
    // Runs the zero-delay timer that setRow() started, which moves the bar to its end.
    QCoreApplication::processEvents();
    EXPECT_EQ(row.body()->height(), 200);
    QScrollBar* bar = row.body()->verticalScrollBar();
    // Without this check the next one would also pass for a box that has nothing to scroll, as 0
    // equals 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// The model's reasoning is text: tags it writes show as written, and the images, links and link
// titles it names load nothing and show no markup where the pointer rests on them.
TEST(ThinkingBlockRow, TheModelsMarkupLinksAndImagesShowAsText)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    test::EventLoopChecker loop;
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        // Each text appears twice, once in the body and once as a link title. Reading a FIFO that
        // has no writer blocks and /dev/zero has no end, so an attempt to load those images could
        // stall the event loop.
        const QString reasoning = text + QStringLiteral("\n\nSee [the page](https://example.com/ (") + text
            + QStringLiteral(")) and ![pipe](w.fifo) ![zero](/dev/zero) ![file](red.png)");
        ThinkingBlockRow row(reasoning, true, true);
        row.resize(1400, row.sizeHint().height());
        row.show();
        QCoreApplication::processEvents();
        row.resize(1400, row.sizeHint().height());
        const QString drawn = test::drawnText(&row);
        // An entity is Markdown's way to write a character, so only the others read verbatim.
        if (!text.contains(u'&'))
            EXPECT_TRUE(drawn.contains(text)) << drawn.toStdString();
        EXPECT_TRUE(drawn.contains(QStringLiteral("the page"))) << drawn.toStdString();
        EXPECT_EQ(test::placesReadingMarkup(&row, {text}), QStringList());

        auto* view = row.findChild<QTextBrowser*>();
        ASSERT_NE(view, nullptr);
        QTextCursor link = view->document()->find(QStringLiteral("the page"));
        ASSERT_FALSE(link.isNull());
        // Moves two characters into the link, between h and e, so that the pointer position lies
        // inside it and not on its edge.
        link.setPosition(link.selectionStart() + 2);
        const QString tip = test::shownToolTip(view->viewport(), view->cursorRect(link).center());
        // Either no tooltip or the title exactly as written is accepted.
        EXPECT_TRUE(tip.isEmpty() || tip == text) << tip.toStdString();
    }
    loop.verify("reasoning of hostile texts");
    EXPECT_FALSE(hostile.fifoTouched());
}
