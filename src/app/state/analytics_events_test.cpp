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
        sampling(k.entry.is_null() ? Json::object() : Json{{"d_exit", k.entry}});
        EXPECT_EQ(shouldSampleEvent(QStringLiteral("d_exit")), k.rate) << k.entry.dump();
    }
    sampling(Json("garbage"));
    EXPECT_EQ(shouldSampleEvent(QStringLiteral("d_exit")), std::nullopt);

    // Kept exactly when the rate is above the draw.
    sampling(Json{{"d_exit", {{"sample_rate", 0.25}}}});
    const std::pair<double, std::optional<double>> draws[] = {{0.0, 0.25}, {0.2499, 0.25}, {0.25, 0.0}, {0.9999, 0.0}};
    for (const auto& [draw, rate] : draws)
        EXPECT_EQ(shouldSampleEvent(QStringLiteral("d_exit"), [d = draw] { return d; }), rate) << draw;
    // The fresh generator keeps about a quarter.
    int kept = 0;
    for (int i = 0; i < 4000; ++i)
        if (const std::optional<double> r = shouldSampleEvent(QStringLiteral("d_exit")); r && *r > 0)
            ++kept;
    EXPECT_GT(kept, 700);
    EXPECT_LT(kept, 1300);
}

TEST_F(AnalyticsEventsTest, ARowGoesToTheBackendOnlyForTheSignedInUser)
{
    runTask(logEvent(&client, QStringLiteral("d_exit"), Json{{"reason", "signed out"}}));
    ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("events@example.test"), QStringLiteral("password-1"))));
    const BackendSession session = runTask(client.auth().signInWithPassword(QStringLiteral("events@example.test"), QStringLiteral("password-1")));
    EXPECT_TRUE(rows().empty()) << "nothing was sent while signed out";

    sampling(Json{{"d_startup_perf", {{"sample_rate", 0.5}}}, {"d_dropped", {{"sample_rate", 0}}}, {"d_unlucky", {{"sample_rate", 0.5}}}});
    runTask(logEvent(&client, QStringLiteral("d_exit"), Json{{"label", "退出 ok"}}));
    runTask(logEvent(&client, QStringLiteral("d_dropped"), Json::object()));
    const Json metadata{{"total_ms", 812}, {"auth", "Bearer sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"}};
    // Kept by its draw: the rate goes with it, the caller's map stays as it was.
    runTask(logEvent(&client, QStringLiteral("d_startup_perf"), metadata, [] { return 0.1; }));
    runTask(logEvent(&client, QStringLiteral("d_unlucky"), Json::object(), [] { return 0.7; }));
    EXPECT_FALSE(metadata.contains("sample_rate"));

    const Json sent = rows();
    QStringList names;
    for (const Json& row : sent) {
        names << QString::fromStdString(row["event_name"].get<std::string>());
        EXPECT_EQ(row["user_id"], session.userId().toStdString());
    }
    EXPECT_TRUE(names.contains("d_exit"));
    EXPECT_FALSE(names.contains("d_dropped"));
    EXPECT_FALSE(names.contains("d_unlucky"));
    EXPECT_TRUE(names.contains("d_startup_perf"));
    for (const Json& row : sent) {
        if (row["event_name"] == "d_exit") {
            EXPECT_EQ(row["metadata"]["label"], "退出 ok");
            EXPECT_FALSE(row["metadata"].contains("sample_rate"));
        }
        if (row["event_name"] == "d_startup_perf")
        {
            EXPECT_EQ(row["metadata"]["sample_rate"], 0.5);
            EXPECT_EQ(row["metadata"]["total_ms"], 812);
            // A credential in an event never leaves the machine.
            EXPECT_EQ(row["metadata"].dump().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << row["metadata"].dump();
        }
    }

    // Metadata nested 50,000 deep goes cut at the depth every reader takes.
    Json deep = Json::object();
    Json* node = &deep["tree"];
    for (int i = 0; i < 50000; ++i) {
        *node = Json::array();
        node->push_back(Json());
        node = &node->back();
    }
    runTask(logEvent(&client, QStringLiteral("d_deep"), std::move(deep)));
    bool deepSent = false;
    for (const Json& row : rows())
        deepSent = deepSent || row["event_name"] == "d_deep";
    EXPECT_TRUE(deepSent);

    // A backend that refuses (or is gone) never reaches the caller.
    server.stop();
    EXPECT_NO_THROW(runTask(logEvent(&client, QStringLiteral("d_exit"), Json::object()), 20000));
}

} // namespace
