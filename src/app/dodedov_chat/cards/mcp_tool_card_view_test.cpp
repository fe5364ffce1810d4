/*
 * Checks the tool card's label rules as plain functions, then the whole widget against a real
 * progress reporter. The widget tests follow a call's path: progress reported by id, a cancel, the
 * end through setCall(), and a click on the header to open the result. Because the card may hold a
 * change back for a frame, tests poll after a report, but they read at once after a click or
 * setCall(), which redraw directly. The last two tests load the card with a huge result and a
 * flood of reports while a checker watches the event loop.
 */
#include "app/dodedov_chat/cards/mcp_tool_card_view.h"

#include "app/state/tool_cards/mcp_tool_card.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"
#include "utils/async/on_worker.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

McpToolProgress progressOf(std::optional<double> progress, std::optional<double> total, bool cancelling = false)
{
    McpToolProgress p;
    // A fixed instant, so no result depends on the clock of the machine.
    p.startedAt = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    p.progress = progress;
    p.total = total;
    p.cancelRequested = cancelling;
    return p;
}

} // namespace

TEST(McpToolCardText, TheProgressLabelTakesTheFirstRuleThatApplies)
{
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    struct Case {
        const char* name;
        std::optional<McpToolProgress> progress;
        // Seconds between the start and the "now" given to the label.
        qint64 after;
        QString label;
    };
    // The rows include inputs where several rules could apply: 3 of 4 with a cancel has a ratio
    // too, yet the cancel wins. The last row has a total but no value, so it falls back to the
    // time: 125 seconds, "2m 5s".
    const Case cases[] = {
        {"three of four", progressOf(3, 4), 0, "75%"},
        {"one of three", progressOf(1, 3), 0, "33%"},
        {"a half rounds up", progressOf(1, 200), 0, "1%"},
        {"a fraction without a total", progressOf(2.5, std::nullopt), 0, "Processing… 2.5"},
        {"a whole number without a total", progressOf(7, std::nullopt), 0, "Processing… 7"},
        {"a total of zero gives no ratio", progressOf(3, 0), 0, "Processing… 3"},
        {"cancelling wins over a ratio", progressOf(3, 4, true), 0, "Cancelling…"},
        {"no progress: just before a minute", std::nullopt, 59, "59s"},
        {"no progress: a minute", std::nullopt, 60, "1m 0s"},
        {"a progress without a value", progressOf(std::nullopt, 10), 125, "2m 5s"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(mcpProgressLabel(k.progress, start, start.addSecs(k.after)), k.label) << k.name;
    EXPECT_EQ(mcpProgressLabel(std::nullopt, std::nullopt, start), QString());
}

TEST(McpToolCardViewTest, ARunningCallShowsItsProgressAndCanBeCancelledOnce)
{
    McpProgressReporter reporter;
    int cancels = 0;
    // Starting the call first gives the card an entry to find when it is built; the callback
    // counts how often a cancel gets through.
    reporter.start(QStringLiteral("call-1"));
    reporter.registerCancel(QStringLiteral("call-1"), [&] { ++cancels; });
    McpToolCardView card(QStringLiteral("call-1"), QStringLiteral("search_docs"), &reporter);
    card.resize(360, 120);
    card.show();
    // No setCall() was needed: a new card is already running.
    EXPECT_TRUE(card.tickerRunning());
    EXPECT_TRUE(card.barIndeterminate());
    EXPECT_EQ(card.progressLabelText(), QStringLiteral("0s"));

    reporter.report(QStringLiteral("call-1"), QStringLiteral("Indexation des pages 3/4 — presque fini"), 3, 4);
    // The card has only just been drawn, so this change may wait for the frame timer, which needs
    // the event loop.
    ASSERT_TRUE(test::waitUntil([&] { return card.progressLabelText() == QStringLiteral("75%"); }));
    EXPECT_EQ(card.barPercent(), 75);
    EXPECT_EQ(card.messageText(), QStringLiteral("Indexation des pages 3/4 — presque fini"));

    // A message far longer than two lines is cut.
    reporter.report(QStringLiteral("call-1"), QString(2000, QLatin1Char('x')), std::nullopt, std::nullopt);
    // The first letter tells the new message from the old one. With no spaces to break at, the
    // text can be shortened only by cutting inside the word.
    ASSERT_TRUE(test::waitUntil([&] { return card.messageText().startsWith(u'x'); }));
    EXPECT_LT(card.messageText().size(), 400);
    EXPECT_TRUE(card.messageText().endsWith(QChar(0x2026)));

    ASSERT_TRUE(card.cancelEnabled());
    QTest::mouseClick(card.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    // Read without waiting, since a press on the button skips the frame limit.
    EXPECT_EQ(card.progressLabelText(), QStringLiteral("Cancelling…"));
    EXPECT_TRUE(card.barIndeterminate());
    EXPECT_FALSE(card.cancelEnabled());
    // The button is disabled by now, so Qt drops this click and the count stays at 1.
    QTest::mouseClick(card.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);

    card.setCall(false, std::nullopt);
    EXPECT_FALSE(card.tickerRunning()) << "a finished card runs no timer";
}

TEST(McpToolCardViewTest, AFinishedCardFoldsAndWarnsAboutLargeResults)
{
    McpProgressReporter reporter;
    McpToolCardView card(QStringLiteral("call-2"), QStringLiteral("fetch_report"), &reporter);
    card.show();
    ToolCardResult big;
    big.summary = QStringLiteral("12 rows");
    big.detail = QStringLiteral("ligne 1\nligne 2 ✓");
    // One above the limit. The same result with 10000 further down gives no warning, which fixes
    // the boundary as "more than 10000".
    big.estimatedTokens = 10001;
    card.setCall(false, big);
    EXPECT_FALSE(card.isExpanded());
    EXPECT_TRUE(card.summaryText().isEmpty()) << "folded: only the header";
    // mouseClick() sends a press and a release to the middle of the row, inside the area the
    // header accepts as a tap.
    QTest::mouseClick(card.headerRow(), Qt::LeftButton);
    EXPECT_TRUE(card.isExpanded());
    EXPECT_EQ(card.summaryText(), QStringLiteral("12 rows"));
    EXPECT_EQ(card.bodyText(), QStringLiteral("ligne 1\nligne 2 ✓"));
    EXPECT_EQ(card.warningText(), QStringLiteral("Large MCP response (~10001 tokens), this can fill up context quickly"));

    big.estimatedTokens = 10000;
    // The card is still expanded, so an empty warning here means there is none, not that it is
    // folded away.
    card.setCall(false, big);
    EXPECT_TRUE(card.warningText().isEmpty());

    // Both texts are set but empty, which must look the same as texts that were not given.
    ToolCardResult empty;
    empty.summary = QString();
    empty.detail = QString();
    card.setCall(false, empty);
    EXPECT_TRUE(card.summaryText().isEmpty());
    EXPECT_TRUE(card.bodyText().isEmpty());
}

// A result of one 20 MB text block, built off the loop as the chat builds its cards: drawing,
// opening and painting its card keeps the loop turning.
TEST(McpToolCardViewTest, AHugeTextBlockKeepsTheLoopTurning)
{
    // 20u << 20 is 20,971,520 bytes of one letter, without a single place to wrap.
    std::function<std::optional<ToolCardResult>()> build = [] {
        const Json result{{"ok", true}, {"data", {{"content", Json::array({Json{{"type", "text"}, {"text", std::string(20u << 20, 'w')}}})}}}};
        return McpToolCardBuilder().buildToolResultCard(result, false);
    };
    const std::optional<ToolCardResult> built = test::runTask(onWorker<std::optional<ToolCardResult>>(std::move(build)), 60000);
    ASSERT_TRUE(built);
    McpProgressReporter reporter;
    // Created after the build is done, so it measures the card's own work on the loop and not the
    // worker's.
    test::EventLoopChecker loop;
    McpToolCardView card(QStringLiteral("call-3"), QStringLiteral("dump"), &reporter);
    card.resize(600, 400);
    card.show();
    card.setCall(false, built);
    QTest::mouseClick(card.headerRow(), Qt::LeftButton);
    // Each width forces the text to be laid out again, and grab() paints the card right away
    // without waiting for a paint event.
    for (int width : {600, 320, 900}) {
        card.resize(width, card.sizeHint().height());
        (void)card.grab();
        QCoreApplication::processEvents();
    }
    // The body must carry the note that closes with these words, in place of a text shown in full.
    EXPECT_TRUE(card.bodyText().contains(QStringLiteral("characters]")));
    loop.verify("a card of a 20 MB text block");
}

// A server that floods one call with progress: finished cards take no part, the running card
// draws at most once a frame, and the loop keeps turning.
TEST(McpToolCardViewTest, AProgressFloodTouchesOnlyItsRunningCard)
{
    McpProgressReporter reporter;
    std::vector<std::unique_ptr<McpToolCardView>> finished;
    for (int i = 0; i < 300; ++i) {
        const QString id = QStringLiteral("done-%1").arg(i);
        reporter.start(id);
        finished.push_back(std::make_unique<McpToolCardView>(id, QStringLiteral("done"), &reporter));
        // Ending the call cuts the card's link to the reporter, so the flood below does not call
        // into these 300 cards.
        finished.back()->setCall(false, std::nullopt);
    }
    reporter.start(QStringLiteral("live"));
    McpToolCardView live(QStringLiteral("live"), QStringLiteral("live"), &reporter);
    live.resize(360, 120);
    live.show();
    // Taken before the flood, when "live" had been started but had reported no value.
    const McpProgressReporter::State held = reporter.state();
    test::EventLoopChecker loop;
    for (int i = 1; i <= 5000; ++i)
        reporter.report(QStringLiteral("live"), QStringLiteral("step %1").arg(i), i, 5000);
    // The last report must be drawn even though most before it are skipped; 5000 of 5000 then
    // reads "100%".
    ASSERT_TRUE(test::waitUntil([&] { return live.messageText() == QStringLiteral("step 5000"); }));
    EXPECT_EQ(live.progressLabelText(), QStringLiteral("100%"));
    EXPECT_FALSE(held.value(QStringLiteral("live")).progress) << "a state handed out before keeps what it held";
    loop.verify("a flood of progress reports");
}
