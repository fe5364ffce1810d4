#include "utils/query_profiler.h"

#include "feature_flags.h"
#include "utils/profiler_base.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

class QueryProfilerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFeatureFlagsForTests();
        setQueryProfilerClock([this] { return nowUs; });
    }
    void TearDown() override
    {
        setQueryProfilerClock({});
        resetFeatureFlagsForTests();
    }
    void at(double ms, const char* name)
    {
        nowUs = qint64(ms * 1000);
        queryCheckpoint(QString::fromLatin1(name));
    }
    qint64 nowUs = 0;
};

TEST_F(QueryProfilerTest, OffRecordsNothing)
{
    // Whatever an earlier profile left stays as it was.
    const QString before = queryProfileReport();
    startQueryProfile();
    queryCheckpoint(QStringLiteral("query_end"));
    EXPECT_EQ(queryProfileReport(), before);
}

TEST_F(QueryProfilerTest, ReportShowsMarksMarkersTtftAndPhases)
{
    setFeatureFlagLocalOverride(QStringLiteral("ai_prompt_log"), true);
    nowUs = 0;
    startQueryProfile();
    at(1000, "query_context_loading_start");  // +1000 exactly: SLOW, not VERY SLOW
    at(1100, "query_context_loading_end");    // +100 exactly: no marker
    at(1160, "query_tool_schema_build_start"); // +60 and a name rule
    at(1160.001, "query_tool_schema_build_end");
    at(1200, "query_api_request_sent");
    at(1800, "query_first_chunk_received");
    const QString report = queryProfileReport();
    const QStringList lines = report.split('\n');
    ASSERT_GE(lines.size(), 8);
    const QString title = QStringLiteral("QUERY PROFILING REPORT - Query #");
    ASSERT_TRUE(lines[1].startsWith(title));
    const int firstQuery = lines[1].mid(title.size()).toInt();
    EXPECT_GE(firstQuery, 1);
    EXPECT_EQ(lines[4], QStringLiteral("[+     0.000ms] (+    0.000ms) query_user_input_received"));
    EXPECT_EQ(lines[5], QStringLiteral("[+  1000.000ms] (+ 1000.000ms) query_context_loading_start [SLOW]"));
    EXPECT_EQ(lines[6], QStringLiteral("[+  1100.000ms] (+  100.000ms) query_context_loading_end"));
    EXPECT_TRUE(lines[7].endsWith(QStringLiteral("query_tool_schema_build_start [tool schemas]")));
    EXPECT_TRUE(report.contains(QStringLiteral("Total TTFT: 1800.000ms\n  - Pre-request overhead: 1200.000ms (66.7%)\n"
                                               "  - Network latency: 600.000ms (33.3%)")));
    EXPECT_TRUE(report.contains(QStringLiteral("  Context loading           100.000ms ") + QString(10, QChar(0x2588)) + '\n'));
    EXPECT_TRUE(report.contains(QStringLiteral("  Tool schemas                0.001ms ") + QString(1, QChar(0x2588)) + '\n'));
    EXPECT_TRUE(report.contains(QStringLiteral("  Network TTFB              600.000ms ") + QString(50, QChar(0x2588)) + '\n'));
    EXPECT_TRUE(report.endsWith(QStringLiteral("  Total pre-API overhead   1200.000ms\n") + QString(80, '=')));

    // A new start discards the marks; without TTFT the total time is shown.
    nowUs = 5000000;
    startQueryProfile();
    at(5002, "query_end");
    const QString second = queryProfileReport();
    EXPECT_EQ(second.split('\n').value(1), title + QString::number(firstQuery + 1));
    EXPECT_TRUE(second.contains(QStringLiteral("Total time: 2.000ms\n\nPHASE BREAKDOWN:\n") + QString(80, '=')));
    EXPECT_EQ(formatMs(12.3454), QStringLiteral("12.345"));
}

} // namespace
} // namespace tallisk
