/*
 * Pins down how browser tool results are classified, how pending records are completed, and how
 * the two bounded stores evict. The cases feed literal JSON through the same functions that the
 * tools use, so key order and exact spelling matter. The last test changes process-wide feature
 * flags and resets them before its assertions on the kept records.
 */
#include "services/browser_agent/browser_tool_metrics.h"

#include "feature_flags.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BrowserToolMetricsTest, OutcomesOfResults)
{
    struct Case {
        const char* tool;
        const char* data;
        BrowserAgentOutcome outcome;
    };
    // Each row isolates one decision: batches that failed wholly or partly, cancelling codes
    // against other codes, a code that is no text, and status winning over timedOut. The takeover
    // tool's plain success has an outcome of its own.
    const Case cases[] = {
        {"browser_snapshot", R"({"pageResults":[{"ok":false,"error":"Interrupted"},{"ok":false,"error":"Interrupted"}],"count":2,"failedCount":2})",
         BrowserAgentOutcome::cancelled},
        {"browser_snapshot", R"({"pageResults":[{"ok":true},{"ok":false,"error":"Interrupted"}],"count":2,"failedCount":1})", BrowserAgentOutcome::failed},
        {"browser_snapshot", R"({"pageResults":[{"ok":false,"error":"Timeout"},{"ok":false,"error":"PageClosed"}],"count":2,"failedCount":2})",
         BrowserAgentOutcome::failed},
        {"browser_snapshot", R"({"pageResults":[{"ok":true}],"count":1,"failedCount":0})", BrowserAgentOutcome::ok},
        {"browser_click", R"({"ok":false,"error":"PageClosed"})", BrowserAgentOutcome::cancelled},
        {"browser_click", R"({"ok":false,"error":"Timeout"})", BrowserAgentOutcome::failed},
        {"browser_click", R"({"ok":false,"error":7})", BrowserAgentOutcome::failed},
        {"browser_wait_for", R"({"status":"pending","timedOut":true})", BrowserAgentOutcome::pending},
        {"browser_click", R"({"status":"blocked"})", BrowserAgentOutcome::blocked},
        {"browser_wait_for", R"({"ok":true,"timedOut":true})", BrowserAgentOutcome::timedOut},
        {"browser_request_takeover", R"({"ok":true})", BrowserAgentOutcome::takeover},
        {"browser_navigate", R"({"ok":true})", BrowserAgentOutcome::ok},
    };
    // The tool and its JSON are printed on a mismatch, as the loop alone would not tell which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(browserOutcomeOf(QString::fromUtf8(c.tool), Json::parse(c.data)), c.outcome) << c.tool << " " << c.data;
    EXPECT_EQ(toString(BrowserAgentOutcome::timedOut), QStringLiteral("BrowserAgentOutcome.timedOut"));
}

TEST(BrowserToolMetricsTest, RecordsOfSuccessesFailuresAndTheirCompletion)
{
    const Json compact = Json::parse(R"({"resultMode":"compact"})");
    BrowserToolMetrics evaluate(QStringLiteral("browser_evaluate"));
    // The same compact arguments give different modes: browser_evaluate honours them,
    // browser_click reports standard on success, yet its failure further down reports compact.
    EXPECT_EQ(evaluate.recordOutcome(compact, Json::parse(R"({"ok":true})"), 5)->record.resultMode, QStringLiteral("compact"));
    BrowserToolMetrics click(QStringLiteral("browser_click"));
    EXPECT_EQ(click.recordOutcome(compact, Json::parse(R"({"ok":true})"), 5)->record.resultMode, QStringLiteral("standard"));
    const std::optional<BrowserPendingMetric> failed = click.recordFailure(compact, 9, QStringLiteral("UserCancelled"));
    EXPECT_EQ(failed->record.resultMode, QStringLiteral("compact"));
    EXPECT_EQ(failed->record.outcome, BrowserAgentOutcome::cancelled);
    // Compared as text, so this also fixes the order of the keys and the nulls for sizes that are
    // not known yet.
    EXPECT_EQ(failed->record.toJson().dump(),
              R"({"operation":"browser_click","platform":"windows","resultMode":"compact","outcome":"cancelled","errorCode":"UserCancelled",)"
              R"("durationMs":9,"resultChars":null,"rawResultChars":null,"snapshotIncluded":false,"snapshotProduced":false})");
    // An "error" that is no text cannot be recorded, and the call goes on unharmed.
    EXPECT_FALSE(click.recordOutcome(Json::object(), Json::parse(R"({"ok":false,"error":{"x":1}})"), 1));

    BrowserToolMetrics snapshot(QStringLiteral("browser_snapshot"));
    // The flag in the result is what makes snapshotProduced true in the cases below, whatever the
    // text says.
    const Json read = Json::parse(R"({"ok":true,"snapshotIncluded":true})");
    BrowserPendingMetric pending = *snapshot.recordOutcome(Json::object(), read, 40);
    struct Case {
        const char* text;
        std::optional<qint64> rawChars;
        bool included;
        qint64 raw;
    };
    // Without rawChars the raw size is the text's own length: 8 + 1 + 9 + 1 + 8 = 27 for the first
    // row and 8 + 1 + 20 = 29 for the second. The second row's heading is indented, so it does not
    // count as included.
    const Case cases[] = {
        {"Title: a\nSnapshot:\n- button", std::nullopt, true, 27},
        {"Title: a\n  Snapshot: indented", std::nullopt, false, 29},
        // Spilled to a file: the model saw less than was formatted.
        {"Snapshot: short", 5000, true, 5000},
    };
    for (const Case& c : cases) {
        pending.rawChars = c.rawChars;
        const BrowserAgentRecord r = completeBrowserMetric(pending, read, QString::fromUtf8(c.text));
        EXPECT_EQ(r.snapshotIncluded, c.included) << c.text;
        EXPECT_TRUE(r.snapshotProduced);
        EXPECT_EQ(r.resultChars, QString::fromUtf8(c.text).size());
        EXPECT_EQ(r.rawResultChars, c.raw) << c.text;
    }
    // The text does start with the heading, but the failed call's record carried no snapshot, so
    // both flags stay false.
    const BrowserAgentRecord afterFailure = completeBrowserMetric(*failed, Json::parse(R"({"ok":false})"), QStringLiteral("Snapshot: x"));
    EXPECT_FALSE(afterFailure.snapshotIncluded);
    EXPECT_FALSE(afterFailure.snapshotProduced);
}

TEST(BrowserToolMetricsTest, PendingMetricsAreFoundByAnEqualMapInCallOrderAndBounded)
{
    const auto metric = [](qint64 ms) {
        BrowserPendingMetric m;
        m.record.operation = QStringLiteral("browser_tabs");
        m.record.durationMs = ms;
        return m;
    };
    BrowserPendingMetricTable table;
    const Json listing = Json::parse(R"({"pages":[],"summary":"none"})");
    table.put(listing, metric(1));
    table.put(Json::parse(R"({"pages":[],"summary":"none"})"), metric(2));
    // Same content with the keys swapped: it serializes differently and so gets another digest.
    table.put(Json::parse(R"({"summary":"none","pages":[]})"), metric(3));
    // The formatter's length reaches every waiting copy that has none; a later length does not
    // replace it.
    table.setRawChars(listing, 40);
    // The first call already gave both matching entries 40, so this 7 changes nothing.
    table.setRawChars(listing, 7);
    const std::optional<BrowserPendingMetric> first = table.take(listing);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->record.durationMs, 1);
    EXPECT_EQ(first->rawChars, 40);
    EXPECT_EQ(table.take(listing)->record.durationMs, 2);
    EXPECT_FALSE(table.take(listing)) << "the keys' order is part of the map";
    // What remains is the entry with the swapped keys, the oldest one when the table is filled
    // below.
    EXPECT_EQ(table.size(), 1);

    // Results that never reach the model drop out, oldest first.
    for (int i = 0; i < BrowserPendingMetricTable::kCapacity; ++i)
        table.put(Json{{"i", i}}, metric(100 + i));
    // One leftover plus 64 puts makes 65, so the last put evicts the leftover and the 64 new
    // entries all remain, from duration 100 to 163.
    EXPECT_EQ(table.size(), BrowserPendingMetricTable::kCapacity);
    EXPECT_FALSE(table.take(Json::parse(R"({"summary":"none","pages":[]})")));
    EXPECT_EQ(table.take(Json{{"i", 0}})->record.durationMs, 100);
    EXPECT_EQ(table.take(Json{{"i", 63}})->record.durationMs, 163);
}

TEST(BrowserToolMetricsTest, KeepsTheNewestFiftyOnlyWhileThePromptLogIsOn)
{
    resetFeatureFlagsForTests();
    // Uses the default predicate, which reads the prompt log flag; after the reset it is off, so
    // the first record is not kept.
    BrowserAgentMetrics metrics;
    BrowserAgentRecord record;
    record.operation = QStringLiteral("browser_click");
    metrics.record(record);
    EXPECT_TRUE(metrics.records().isEmpty());

    // The same metrics object picks up the override because the predicate is asked again for each
    // record.
    setFeatureFlagLocalOverride(QStringLiteral("ai_prompt_log"), true);
    for (int i = 0; i < 51; ++i) {
        record.durationMs = i;
        metrics.record(record);
    }
    // Reset before the assertions, since a failing ASSERT_EQ returns at once and would leave the
    // override set for later tests. The records already kept are not affected.
    resetFeatureFlagsForTests();
    ASSERT_EQ(metrics.records().size(), 50);
    // 51 records with durations 0 to 50 went in, so only duration 0 was pushed out.
    EXPECT_EQ(metrics.records().first().durationMs, 1);
    EXPECT_EQ(metrics.records().last().durationMs, 50);
}

} // namespace
