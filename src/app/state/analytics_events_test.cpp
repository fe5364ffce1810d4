/*
 * Checks the sampling decision on its own, by a table of flag values and by counting real draws,
 * and then the stored rows against a local test backend. The flag is set through local overrides,
 * and rows are read back with the same client, and so the same session, that the events are sent
 * with.
 */
#include "app/state/analytics_events.h"

#include "feature_flags.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class AnalyticsEventsTest : public ::testing::Test {
protected:
    // Overrides outlive the fixture object, so they are cleared after each test.
    void TearDown() override { resetFeatureFlagsForTests(); }

    static void sampling(const Json& config) { setFeatureFlagLocalOverride(QStringLiteral("d_event_sampling_config"), config); }

    Json rows()
    {
        BackendQuery q = client.from(QStringLiteral("analytics_events"));
        q.select(QStringLiteral("user_id,event_name,metadata"));
        return runTask(q.execute());
    }

    // Must stay ahead of the client, whose initializer reads the server's address and key; members
    // are built in declaration order.
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
};

TEST_F(AnalyticsEventsTest, TheRateOfAnEventDecidesWhetherAndHowItIsSent)
{
    struct Case {
        Json entry;
        std::optional<double> rate;
    };
    const QList<Case> cases{
        {Json(), std::nullopt},                          // no entry
        {Json{{"sample_rate", 1}}, std::nullopt},        // always, without a rate
        {Json{{"sample_rate", 2}}, std::nullopt},
        {Json{{"sample_rate", 0}}, 0.0},                 // never
        {Json{{"sample_rate", -1}}, 0.0},
        {Json{{"sample_rate", "0.5"}}, std::nullopt},    // a text is no rate
        {Json("not an object"), std::nullopt},
    };
    for (const Case& k : cases) {
        // A null entry stands for an event missing from the configuration, so the whole flag
        // becomes an empty object.
        sampling(k.entry.is_null() ? Json::object() : Json{{"d_exit", k.entry}});
        EXPECT_EQ(shouldSampleEvent(QStringLiteral("d_exit")), k.rate) << k.entry.dump();
    }
    // Here the flag itself is no object, not just one entry in it.
    sampling(Json("garbage"));
    EXPECT_EQ(shouldSampleEvent(QStringLiteral("d_exit")), std::nullopt);

    // At a rate of 0.25, 2000 draws keep 500 on average with a standard deviation of about 19. The
    // bounds lie 150 away, more than seven deviations, so chance practically never fails the test.
    sampling(Json{{"d_exit", {{"sample_rate", 0.25}}}});
    int kept = 0;
    for (int i = 0; i < 2000; ++i)
        if (const std::optional<double> r = shouldSampleEvent(QStringLiteral("d_exit")); r && *r > 0) {
            EXPECT_EQ(*r, 0.25);
            ++kept;
        }
    EXPECT_GT(kept, 350);
    EXPECT_LT(kept, 650);
}

TEST_F(AnalyticsEventsTest, ARowGoesToTheBackendOnlyForTheSignedInUser)
{
    runTask(logAnalyticsEvent(&client, QStringLiteral("d_exit"), Json{{"reason", "signed out"}}));
    ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("events@example.test"), QStringLiteral("password-1"))));
    const BackendSession session = runTask(client.auth().signInWithPassword(QStringLiteral("events@example.test"), QStringLiteral("password-1")));
    EXPECT_TRUE(rows().empty()) << "nothing was sent while signed out";

    // The rate stays just below 1 on purpose: at 1 the event would be sent without a rate, and
    // there would be nothing to check in its metadata.
    sampling(Json{{"d_startup_perf", {{"sample_rate", 0.999999}}}, {"d_dropped", {{"sample_rate", 0}}}});
    runTask(logAnalyticsEvent(&client, QStringLiteral("d_exit"), Json{{"label", "退出 ok"}}));
    runTask(logAnalyticsEvent(&client, QStringLiteral("d_dropped"), Json::object()));
    // Kept by sampling (all but once in a million): the rate goes with it.
    runTask(logAnalyticsEvent(&client, QStringLiteral("d_startup_perf"), Json{{"total_ms", 812}}));

    // The query asks for no order, so rows are found by event name and not by position.
    const Json sent = rows();
    QStringList names;
    for (const Json& row : sent) {
        names << QString::fromStdString(row["event_name"].get<std::string>());
        EXPECT_EQ(row["user_id"], session.userId().toStdString());
    }
    EXPECT_TRUE(names.contains("d_exit"));
    EXPECT_FALSE(names.contains("d_dropped"));
    for (const Json& row : sent) {
        if (row["event_name"] == "d_exit") {
            EXPECT_EQ(row["metadata"]["label"], "退出 ok");
            // This event has no entry in the flag, so it is sent without a rate.
            EXPECT_FALSE(row["metadata"].contains("sample_rate"));
        }
        if (row["event_name"] == "d_startup_perf")
            EXPECT_EQ(row["metadata"]["sample_rate"], 0.999999);
    }

    // A backend that refuses (or is gone) never reaches the caller.
    server.stop();
    // The server is stopped only at the end, since rows() needs it running.
    EXPECT_NO_THROW(runTask(logAnalyticsEvent(&client, QStringLiteral("d_exit"), Json::object()), 20000));
}

} // namespace
