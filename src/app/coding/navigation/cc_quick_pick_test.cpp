/*
 * Drives the quick pick overlay as a user would, with key events sent to its text field, and
 * checks the rows, highlights, selection and answer that follow. The fixture opens a pick in a
 * detached coroutine, which stores the answer in `result` and then lowers `running`; tests wait on
 * these while the event loop turns. Rows come from a fixed list or from a query callback, and the
 * go-to-line parser is tested both alone and through its dialog. An overlay must be open before
 * `type` or `key` is called, since both dereference it.
 */
#include "app/coding/navigation/cc_quick_pick.h"

#include "app/coding/cc_view_click_hub.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "tests/support/async_test.h"
#include "utils/async/completer.h"

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

QuickPickItem qpItem(const QString& label, const QString& description = {}, int value = 0)
{
    QuickPickItem i;
    i.label = label;
    if (!description.isEmpty())
        i.description = description;
    i.value = value;
    return i;
}

class QuickPickTest : public ::testing::Test {
protected:
    QWidget window;
    // Two layers: the outer one is empty while the pick still runs, the inner one is empty when it
    // ended without a choice and otherwise holds the chosen item's value.
    std::optional<std::optional<std::any>> result;
    // Picks started by `open` whose coroutine has not yet stored its answer.
    int running = 0;
    std::shared_ptr<void> chinese;

    void SetUp() override
    {
        // Its texts are read as they show in the default language, Chinese.
        chinese = test::chineseUntilDone();
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        // A test may end with its pick still open; finishing it without an answer lets the waiting
        // coroutine resume, so that `running` can fall to zero.
        if (CcQuickInputOverlay* o = overlay())
            o->finish(std::nullopt);
        // A finished pick hands its answer over a turn later: the fixture it writes into must
        // still be there.
        EXPECT_TRUE(waitUntil([&] { return running == 0; }));
    }
    CcQuickInputOverlay* overlay() { return CcQuickInputOverlay::openIn(&window); }
    // Returns once the overlay exists and its field has the focus, so that keys sent next reach
    // it.
    void open(QList<QuickPickItem> items, QuickPickOptions options = {})
    {
        // Raised before the spawn, so the count holds even if the coroutine runs at once.
        ++running;
        // The lambda captures nothing and takes all it needs as parameters: those are copied or
        // moved into the coroutine frame, while captures would die with the temporary lambda at
        // the end of this statement. The two pointers lead to fixture members, hence the wait in
        // TearDown.
        spawnDetached([](QWidget* w, QList<QuickPickItem> items, QuickPickOptions options,
                         std::optional<std::optional<std::any>>* out, int* running) -> Task<void> {
            auto showing = showQuickPick(w, std::move(items), QStringLiteral("hint"), std::move(options));
            *out = co_await std::move(showing);
            // Lowered after the answer is stored, so zero means that nothing will write to
            // `result` any more.
            --*running;
        }(&window, std::move(items), std::move(options), &result, &running), "quick pick test");
        ASSERT_TRUE(waitUntil([&] { return overlay() && overlay()->field()->hasFocus(); }));
    }
    void type(const QString& text) { QTest::keyClicks(overlay()->field(), text); }
    void key(Qt::Key k) { QTest::keyClick(overlay()->field(), k); }
    // Unpacks both layers of the answer. -1 stands for a dismissed pick as well as for one that
    // gave no answer in time.
    int chosen()
    {
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        return result && *result ? std::any_cast<int>(**result) : -1;
    }
};

TEST(ParseGoToLine, ReadsLineColumnAndRelativeMoves)
{
    // Relative moves count from `current` and are held in range: "-20" from 10 would be -10 and
    // becomes 1, and a huge "+" stops at 1073741824. A plain "0" is refused instead. The column
    // falls back to 1 when it is zero, missing or not a number, and a relative move with a column,
    // as in "+5:3", gives nothing.
    struct Case {
        const char* text;
        int current;
        std::optional<GoToLineResult> expected;
    } cases[] = {
        {"42", 1, GoToLineResult{42, 1}},       {"42:7", 1, GoToLineResult{42, 7}},      {"42,7", 1, GoToLineResult{42, 7}},
        {" 42 : x ", 1, GoToLineResult{42, 1}}, {"42:0", 1, GoToLineResult{42, 1}},      {"0", 1, std::nullopt},
        {"abc", 1, std::nullopt},               {"", 1, std::nullopt},                   {"+5", 10, GoToLineResult{15, 1}},
        {"-20", 10, GoToLineResult{1, 1}},      {"+5:3", 10, std::nullopt},              {"+99999999999", 10, GoToLineResult{1073741824, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseGoToLine(QString::fromUtf8(c.text), c.current), c.expected) << c.text;
}

TEST_F(QuickPickTest, StaticModeRanksLabelMatchesAboveDescriptionMatchesAndKeepsTiesInOrder)
{
    open({qpItem("alpha.ts", "src", 0), qpItem("beta.md", "alp/docs", 1), qpItem("alpine.ts", {}, 2), qpItem("gamma", {}, 3)});
    EXPECT_EQ(overlay()->rowLabels(), (QStringList{"alpha.ts", "beta.md", "alpine.ts", "gamma"}));
    type(QStringLiteral("alp"));
    // Equal label scores keep their order; the description-only match comes last, unhighlighted.
    EXPECT_EQ(overlay()->rowLabels(), (QStringList{"alpha.ts", "alpine.ts", "beta.md"}));
    // Positions within each label: "alp" covers characters 0, 1 and 2 of both "alpha.ts" and
    // "alpine.ts".
    EXPECT_EQ(overlay()->rowHighlights(), (QList<QList<int>>{{0, 1, 2}, {0, 1, 2}, {}}));
    // Matched characters are drawn as runs of their own; the description beside the label.
    const QList<DrawnText> runs = drawnTexts(overlay()->listViewport());
    QStringList texts;
    for (const DrawnText& t : runs)
        texts << t.text;
    // "alpha.ts" is split into the matched "alp" and the rest, "ha.ts".
    EXPECT_TRUE(texts.contains(QStringLiteral("alp")));
    EXPECT_TRUE(texts.contains(QStringLiteral("ha.ts")));
    EXPECT_TRUE(texts.contains(QStringLiteral("alp/docs")));
    EXPECT_EQ(overlay()->selectedIndex(), 0);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    key(Qt::Key_Down); // stops at the last row
    EXPECT_EQ(overlay()->selectedIndex(), 2);
    key(Qt::Key_Home);
    EXPECT_EQ(overlay()->selectedIndex(), 0);
    // Only three rows are left, so a page down from row 0 also stops at row 2.
    key(Qt::Key_PageDown);
    EXPECT_EQ(overlay()->selectedIndex(), 2);
    key(Qt::Key_Return);
    // The last row is beta.md, second in the list given to `open`: the answer is the item's own
    // value, not its row.
    EXPECT_EQ(chosen(), 1);
}

TEST_F(QuickPickTest, NoMatchShowsTheEmptyHintAndEnterDoesNothing)
{
    QuickPickOptions options;
    options.emptyHint = QStringLiteral("nothing here");
    open({qpItem("one"), qpItem("two")}, options);
    EXPECT_TRUE(overlay()->emptyText().isEmpty());
    type(QStringLiteral("zzz"));
    EXPECT_TRUE(overlay()->rowLabels().isEmpty());
    EXPECT_EQ(overlay()->emptyText(), QStringLiteral("nothing here"));
    // With no rows there is nothing to move to or accept, so both keys must leave the pick open
    // and unanswered.
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_TRUE(overlay());
    EXPECT_FALSE(result);
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    // An answer has arrived, but its inner layer is empty: Escape ends the pick without a choice.
    EXPECT_FALSE(*result);
}

TEST_F(QuickPickTest, QueryModeAsksOnceAfterTypingPausesAndDropsAnOlderSlowAnswer)
{
    struct Log {
        QStringList asked;
        Completer<void> releaseFirst;
        bool slowDone = false;
    };
    // Shared, because the callback is copied along with the options while the test goes on reading
    // the same log.
    auto log = std::make_shared<Log>();
    QuickPickOptions options;
    options.onQuery = [log](QString text) -> Task<QList<QuickPickItem>> {
        log->asked << text;
        // This query hangs until the test completes `releaseFirst`, which lets its answer come in
        // after that of a newer query.
        if (text == QLatin1String("sl")) {
            auto waiting = log->releaseFirst.future();
            co_await waiting;
            log->slowDone = true;
            co_return QList<QuickPickItem>{qpItem("slow answer")};
        }
        if (text.isEmpty())
            co_return QList<QuickPickItem>{qpItem("first"), qpItem("second")};
        // For "sl@x" the second label is "@x", which shows that the rows belong to the newest
        // text.
        co_return QList<QuickPickItem>{qpItem("Other", {}, 7), qpItem(text.mid(2), {}, 8)};
    };
    open({}, options);
    // Opening asks once, with the empty text.
    ASSERT_TRUE(waitUntil([&] { return overlay()->rowLabels() == QStringList{"first", "second"}; }));
    EXPECT_EQ(log->asked, QStringList{QString()});
    EXPECT_FALSE(overlay()->isLoading());

    type(QStringLiteral("sl"));
    ASSERT_TRUE(waitUntil([&] { return log->asked.size() == 2; }));
    EXPECT_EQ(log->asked.last(), QStringLiteral("sl")); // one call for the burst
    // Still loading, as the "sl" query is held back.
    EXPECT_TRUE(overlay()->isLoading());
    type(QStringLiteral("@x"));
    // The newer answer shows although the older query has not returned yet.
    ASSERT_TRUE(waitUntil([&] { return overlay()->rowLabels() == QStringList{"Other", "@x"}; }));
    EXPECT_EQ(log->asked.last(), QStringLiteral("sl@x"));
    EXPECT_EQ(overlay()->selectedIndex(), 0); // no row is named "sl@x"
    log->releaseFirst.complete();
    ASSERT_TRUE(waitUntil([&] { return log->slowDone; }));
    // A few turns of the loop for the late answer to arrive at the dialog.
    bool turned = false;
    QTimer::singleShot(20, [&] { turned = true; });
    ASSERT_TRUE(waitUntil([&] { return turned; }));
    // The late answer must neither bring back the loading state nor replace the newer rows.
    EXPECT_FALSE(overlay()->isLoading());
    EXPECT_EQ(overlay()->rowLabels(), (QStringList{"Other", "@x"}));
}

TEST_F(QuickPickTest, QueryModePreselectsTheRowNamedByTheTypedText)
{
    QuickPickOptions options;
    options.onQuery = [](QString) -> Task<QList<QuickPickItem>> {
        co_return QList<QuickPickItem>{qpItem("main.cpp", {}, 0), qpItem("Util.ts", {}, 1), qpItem("util.ts.bak", {}, 2)};
    };
    // All three texts name row 1: case does not count, nor does a leading "@" or a ":30" at the
    // end, and "util.ts.bak" is not taken for the same name.
    for (const char* typed : {"util.ts", "util.ts:30", "@UTIL.TS"}) {
        open({}, options);
        type(QString::fromUtf8(typed));
        // The rows are the same for every query, so the selection is what shows that the typed
        // text has been handled.
        ASSERT_TRUE(waitUntil([&] { return !overlay()->isLoading() && overlay()->selectedIndex() == 1; })) << typed;
        key(Qt::Key_Return);
        EXPECT_EQ(chosen(), 1) << typed;
        // Without this, `chosen` in the next round would return the old answer at once.
        result.reset();
    }
}

TEST_F(QuickPickTest, OnlyOneQuickPickAtATimeAndAWebViewClickDismissesIt)
{
    open({qpItem("one")});
    std::optional<std::optional<std::any>> second;
    // Started by hand rather than through `open`, so that its answer goes to `second` and leaves
    // `result` to the first pick.
    spawnDetached([](QWidget* w, std::optional<std::optional<std::any>>* out) -> Task<void> {
        auto showing = showQuickPick(w, {qpItem("two")}, QString());
        *out = co_await std::move(showing);
    }(&window, &second), "second quick pick");
    ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
    // The second pick ends at once without a choice, and the first keeps its row.
    EXPECT_FALSE(*second);
    EXPECT_EQ(overlay()->rowLabels(), QStringList{"one"});

    // A click handler is registered with the hub while the pick is open and must be gone once the
    // click has dismissed it.
    ASSERT_TRUE(ViewClickHub::hasOnClick());
    ViewClickHub::notifyClick();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_FALSE(ViewClickHub::hasOnClick());
    // The next one opens normally.
    result.reset();
    open({qpItem("three", {}, 3)});
    key(Qt::Key_Return);
    EXPECT_EQ(chosen(), 3);
}

TEST_F(QuickPickTest, GoToLineKeepsAnUnparsableTextAndReturnsLineAndColumn)
{
    std::optional<std::optional<GoToLineResult>> line;
    spawnDetached([](QWidget* w, std::optional<std::optional<GoToLineResult>>* out) -> Task<void> {
        auto showing = showGoToLineDialog(w, 10);
        *out = co_await std::move(showing);
    }(&window, &line), "go to line");
    ASSERT_TRUE(waitUntil([&] { return overlay() && overlay()->field()->hasFocus(); }));
    EXPECT_EQ(overlay()->field()->placeholderText(), QStringLiteral("输入行号，或「行:列」（例如 42 或 42:7）"));
    type(QStringLiteral("abc"));
    key(Qt::Key_Return);
    // "abc" does not parse, so Enter keeps the dialog open for another try.
    EXPECT_TRUE(overlay());
    // Cleared first, or the next keys would make "abc+5".
    overlay()->field()->clear();
    type(QStringLiteral("+5"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return line.has_value(); }));
    EXPECT_EQ(*line, (GoToLineResult{15, 1}));
}

} // namespace
