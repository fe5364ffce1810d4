/*
 * Checks the exit and start-up events by putting a recording callback in the sink and comparing
 * what arrives. The fixture appends events to a list in sending order, and the tests play the
 * previous process by marking a session start and saving a cost record under the same ids. Crash
 * recovery and process state are global, so they are reset on both sides of each test. One test
 * goes through reportOnce; the other two call reportExit directly, because the once-per-process
 * flag has no reset here.
 */
#include "app/startup_analytics.h"

#include "bootstrap/state.h"
#include "services/crash_recovery.h"
#include "services/stats_store.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

struct Sent {
    QString event;
    Json parameters;
};

class StartupAnalyticsTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    QList<Sent> sent;

    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        CrashRecovery::resetForTests();
        processstate::resetForTests();
        // The lambda holds a pointer to this fixture, so TearDown has to replace the sink before
        // the fixture is destroyed; an event sent later would otherwise write into a dead list.
        setAnalyticsEventSink([this](const QString& event, const Json& parameters) { sent.append({event, parameters}); });
    }
    void TearDown() override
    {
        setAnalyticsEventSink({});
        CrashRecovery::resetForTests();
        processstate::resetForTests();
    }
};

// The previous process's last session is reported once, with its stored totals, then this
// start's durations; a second admission in the same process reports nothing.
TEST_F(StartupAnalyticsTest, TheFirstAdmissionReportsTheLastSessionAndThisStart)
{
    runTask(CrashRecovery::markSessionStart(QStringLiteral("s-1"), QStringLiteral("u-1")));
    SessionCostRecord cost;
    cost.totalCostUSD = 0.25;
    cost.totalAPIDuration = 1200;
    cost.lastDuration = 60000;
    cost.totalInputTokens = 10;
    cost.totalOutputTokens = 20;
    cost.totalCacheReadTokens = 30;
    cost.totalCacheCreationTokens = 40;
    runTask(saveSessionCost(cost, QStringLiteral("s-1"), QStringLiteral("u-1")));
    // Two of the three checkpoints are taken on purpose: init_start and supabase_ready give one
    // duration, while the total stays out for want of init_complete.
    processstate::profileCheckpoint(QStringLiteral("init_start"));
    processstate::profileCheckpoint(QStringLiteral("supabase_ready"));

    runTask(StartupAnalytics::reportOnce(QStringLiteral("u-1")));
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].event, QStringLiteral("d_exit"));
    EXPECT_EQ(sent[0].parameters, (Json{{"last_session_id", "s-1"},
                                        {"last_session_cost", 0.25},
                                        {"last_session_api_duration", 1200},
                                        {"last_session_duration", 60000},
                                        {"last_session_total_input_tokens", 10},
                                        {"last_session_total_output_tokens", 20},
                                        {"last_session_total_cache_read_input_tokens", 30},
                                        {"last_session_total_cache_creation_input_tokens", 40}}));
    // Json equality treats 10 and 10.0 as equal, so the comparison above would not notice a
    // changed number type; these two checks pin the cost as floating point and the token count as
    // integer.
    EXPECT_TRUE(sent[0].parameters["last_session_cost"].is_number_float());
    EXPECT_TRUE(sent[0].parameters["last_session_total_input_tokens"].is_number_integer());
    EXPECT_EQ(sent[1].event, QStringLiteral("d_startup_perf"));
    EXPECT_TRUE(sent[1].parameters.contains("supabase_init_ms"));
    EXPECT_FALSE(sent[1].parameters.contains("init_total_ms")) << "init_complete was never taken";

    runTask(StartupAnalytics::reportOnce(QStringLiteral("u-1")));
    EXPECT_EQ(sent.size(), 2);
}

// Without both ids, or without the session's record, there is nothing to say of the last exit.
TEST_F(StartupAnalyticsTest, NoLastSessionOrNoRecordSendsNoExitEvent)
{
    // Three ways to have nothing to report, in turn: no session marked since the reset, a session
    // without a user, and a session with both ids but no saved cost record.
    runTask(StartupAnalytics::reportExit(QStringLiteral("u-3")));
    runTask(CrashRecovery::markSessionStart(QStringLiteral("s-2"), std::nullopt));
    runTask(StartupAnalytics::reportExit(QStringLiteral("u-3")));
    runTask(CrashRecovery::markSessionStart(QStringLiteral("s-3"), QStringLiteral("u-3")));
    runTask(StartupAnalytics::reportExit(QStringLiteral("u-3")));
    EXPECT_TRUE(sent.isEmpty());
}

// On a machine two accounts share, the last session of one is never reported under the other.
TEST_F(StartupAnalyticsTest, TheExitReportGoesOnlyToTheUserWhoseSessionItWas)
{
    runTask(CrashRecovery::markSessionStart(QStringLiteral("s-4"), QStringLiteral("u-4")));
    SessionCostRecord cost;
    cost.totalCostUSD = 1.5;
    runTask(saveSessionCost(cost, QStringLiteral("s-4"), QStringLiteral("u-4")));
    // Another id, an empty id and one that differs only in case: the match is exact, so U-4 is not
    // u-4. The record exists throughout, which the matching call after the loop proves by sending
    // its event.
    for (const char* other : {"u-5", "", "U-4"}) {
        runTask(StartupAnalytics::reportExit(QString::fromLatin1(other)));
        EXPECT_TRUE(sent.isEmpty()) << other;
    }
    runTask(StartupAnalytics::reportExit(QStringLiteral("u-4")));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].parameters["last_session_id"], "s-4");
}

} // namespace
