/*
 * Checks bucket hashing, targeting, caching, notification and the typed settings against the
 * process-wide flag state. Each test starts from a reset state with its own in-memory preferences,
 * installs a source or local overrides, runs the load to its end and then reads flags
 * synchronously. One test goes through the real backend client and a loopback server; the others
 * need no network.
 */
#include "feature_flags.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

class FeatureFlagsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFeatureFlagsForTests();
        setFeatureFlagPreferences(&prefs);
    }
    // Runs before the members are destroyed, so the state never keeps a pointer to a dead prefs.
    void TearDown() override { resetFeatureFlagsForTests(); }

    void serve(Json rows)
    {
        // The rows are captured by value, so the source can be called again for later loads after
        // serve has returned.
        setFeatureFlagSource([rows]() -> Task<Json> { co_return rows; });
    }

    InMemoryPreferenceStore prefs;
};

TEST_F(FeatureFlagsTest, RolloutBucketHashesUserAndKey)
{
    EXPECT_EQ(featureFlagRolloutBucket(QStringLiteral("abc"), QStringLiteral("x")), 12);
    // Long ids wrap at 31 bits rather than overflowing.
    const QString longId(500, QChar(0x4E2D));
    const int bucket = featureFlagRolloutBucket(longId, QStringLiteral("flag"));
    // Signed overflow could give a negative remainder, hence the lower bound as well as the upper
    // one.
    EXPECT_GE(bucket, 0);
    EXPECT_LT(bucket, 100);
}

TEST_F(FeatureFlagsTest, LoadsThroughTheBackendClientAndTargetsPlatformAndRollout)
{
    test::LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/rest/v1/feature_flags"),
                 test::HttpReply::json(200, R"([
                    {"key":"mac_only","value":true,"target_platforms":["macos"],"rollout_percentage":null},
                    {"key":"everywhere","value":true,"target_platforms":[],"rollout_percentage":null},
                    {"key":"x","value":true,"target_platforms":null,"rollout_percentage":13},
                    {"key":"dup","value":1,"target_platforms":null,"rollout_percentage":null},
                    {"key":"dup","value":2,"target_platforms":null,"rollout_percentage":null}
                 ])"));
    BackendClient client(BackendConfig{server.url().toString().chopped(1), QStringLiteral("anon")});
    // The lambda refers to client, a local of this test; TearDown drops the source before another
    // test can load through it.
    setFeatureFlagSource([&client]() -> Task<Json> {
        co_return co_await client.from(QStringLiteral("feature_flags"))
            .select(QStringLiteral("key,value,target_platforms,rollout_percentage"))
            .eq(QStringLiteral("enabled"), true)
            .execute();
    });
    // "abc" and "x" fall in bucket 12, below 13.
    const QString user = QStringLiteral("abc");
    test::runTask(onFeatureFlagsAuthChanged(user));

    EXPECT_FALSE(isFeatureEnabled(QStringLiteral("mac_only")));
    EXPECT_TRUE(isFeatureEnabled(QStringLiteral("everywhere")));
    // Both dup rows pass targeting, so the later one overwrites the first.
    EXPECT_EQ(featureFlagJson(QStringLiteral("dup")), Json(2));
    EXPECT_TRUE(isFeatureEnabled(QStringLiteral("x")));
    ASSERT_EQ(server.requests().size(), 1);
    // Disabled rows are left out by the query itself; the evaluation code never looks at an
    // enabled field.
    EXPECT_TRUE(server.requests().first().query.contains("enabled=eq.true"));
}

TEST_F(FeatureFlagsTest, RolloutIsBelowThePercentage)
{
    // Find keys whose bucket for this user is exactly 29 and 30.
    const QString user = QStringLiteral("user-1");
    QString at29, at30;
    // Tries k0, k1 and so on until both buckets have a key; the bound ends the search if one never
    // turns up.
    for (int i = 0; (at29.isEmpty() || at30.isEmpty()) && i < 10000; ++i) {
        const QString key = QStringLiteral("k%1").arg(i);
        const int b = featureFlagRolloutBucket(user, key);
        if (b == 29 && at29.isEmpty())
            at29 = key;
        if (b == 30 && at30.isEmpty())
            at30 = key;
    }
    // These rows carry no target_platforms, which counts as no restriction, so the percentage
    // alone decides: 29 is below 30 and passes, 30 isn't and fails.
    serve(Json::array({Json{{"key", at29.toStdString()}, {"value", true}, {"rollout_percentage", 30}},
                       Json{{"key", at30.toStdString()}, {"value", true}, {"rollout_percentage", 30}},
                       Json{{"key", "nobody"}, {"value", true}, {"rollout_percentage", 0}},
                       Json{{"key", "everybody"}, {"value", true}, {"rollout_percentage", 100}}}));
    test::runTask(onFeatureFlagsAuthChanged(user));
    EXPECT_TRUE(isFeatureEnabled(at29));
    EXPECT_FALSE(isFeatureEnabled(at30));
    EXPECT_FALSE(isFeatureEnabled(QStringLiteral("nobody")));
    EXPECT_TRUE(isFeatureEnabled(QStringLiteral("everybody")));
}

TEST_F(FeatureFlagsTest, CachesNotifiesOnChangeOnlyAndFallsBackToTheDiskCache)
{
    int calls = 0;
    FeatureFlagsListenerId self = 0;
    // The lambda reads self by reference when called, by which time the id has been assigned.
    // Removing itself in the middle of a round must not cost the next listener its call.
    self = addFeatureFlagsListener([&] {
        ++calls;
        removeFeatureFlagsListener(self);
    });
    int others = 0;
    addFeatureFlagsListener([&] { ++others; });

    serve(Json::array({Json{{"key", "a"}, {"value", "x"}}}));
    test::runTask(loadFeatureFlags());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(others, 1);
    EXPECT_EQ(prefs.getString(QStringLiteral("qv_feature_flags_cache")), QStringLiteral(R"({"a":"x"})"));

    // The same result again: no write, no notification.
    prefs.setString(QStringLiteral("qv_feature_flags_cache"), QStringLiteral(R"({"a":"x","cached":7})"));
    // This load picks up the edited cache first, then gets the same {"a":"x"} from the source.
    // Since nothing is written back, the extra cached entry survives and answers 7 below.
    test::runTask(loadFeatureFlags());
    EXPECT_EQ(others, 1);
    EXPECT_EQ(getFeatureValue<int>(QStringLiteral("cached"), 0), 7);

    // A null evaluated value falls through to the cache, then to the default.
    serve(Json::array({Json{{"key", "cached"}, {"value", nullptr}}, Json{{"key", "gone"}, {"value", nullptr}}}));
    prefs.setString(QStringLiteral("qv_feature_flags_cache"), QStringLiteral(R"({"cached":7})"));
    test::runTask(loadFeatureFlags());
    // Two null entries against the single "a" from before count as a change, so the remaining
    // listener is called a second time.
    EXPECT_EQ(others, 2);
    // The changed map, nulls included, has also replaced the disk cache, so no layer holds a value
    // for this key.
    EXPECT_EQ(getFeatureValue<int>(QStringLiteral("gone"), 5), 5);

    // A failing backend keeps what is known; a value of another type gives the default.
    setFeatureFlagSource([]() -> Task<Json> { throw std::runtime_error("offline"); co_return Json(); });
    setFeatureFlagLocalOverride(QStringLiteral("typed"), "text");
    test::runTask(loadFeatureFlags());
    // The text override is the first non-null value found, and its type doesn't fit, so the
    // default true comes back without a look at lower layers.
    EXPECT_EQ(getFeatureValue<bool>(QStringLiteral("typed"), true), true);
    EXPECT_EQ(others, 2);
}

TEST_F(FeatureFlagsTest, AutoDreamSettings)
{
    struct Case {
        Json flags;
        bool enabled;
        AutoDreamConfig config;
    };
    // Expected values show the fallbacks: a maxTurns of 0 is dropped, 12.7 hours become 12, the
    // text "3" leaves minSessions at 5, and an array in place of the config object counts as no
    // config.
    const Case cases[] = {
        {Json::object(), true, {}},
        {Json{{"auto_dream", false}}, false, {}},
        {Json{{"auto_dream", "no"}, {"auto_dream_config", Json{{"enabled", false}}}}, false, {}},
        {Json{{"auto_dream_config", Json{{"maxTurns", 0}, {"minHours", 12.7}, {"minSessions", "3"}}}},
         true,
         {std::nullopt, 12, 5}},
        {Json{{"auto_dream_config", Json{{"maxTurns", 9}}}}, true, {9, 24, 5}},
        {Json{{"auto_dream_config", Json::array()}}, true, {}},
    };
    for (const Case& c : cases) {
        // Clears the overrides of the case before, which would otherwise leak into this one. Flags
        // are then set as local overrides, so no load is needed.
        resetFeatureFlagsForTests();
        for (auto it = c.flags.begin(); it != c.flags.end(); ++it)
            setFeatureFlagLocalOverride(QString::fromStdString(it.key()), *it);
        EXPECT_EQ(isAutoDreamEnabled(), c.enabled) << c.flags.dump();
        EXPECT_EQ(getAutoDreamConfig(), c.config) << c.flags.dump();
    }
    resetFeatureFlagsForTests();
    // With every layer empty these two show both built-in defaults, one on and one off.
    EXPECT_TRUE(isMemoryExtractEnabled());
    EXPECT_FALSE(isAiPromptLogEnabled());
}

} // namespace
} // namespace tallisk
