/*
 * Checks how model usage is priced and summed per provider model, and how the totals behave when
 * encoded, decoded from damaged text, copied and reset. Each test builds its own accumulators, so
 * the tests share no state.
 */
#include "services/state/session_cost_accumulator.h"

#include "models/ai_model.h"
#include "services/api/model_cost.h"
#include "services/compact/token_estimation.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

using namespace tallisk;

TEST(SessionCostAccumulator, PricesUsagePerProviderModel)
{
    SessionCostAccumulator acc;
    AiSubModel priced;
    priced.model = QStringLiteral("m-1");
    priced.inputPricePerMtok = 3;
    priced.outputPricePerMtok = 15;
    // 1000 input tokens at 3 per million cost 0.003 and 500 output tokens at 15 cost 0.0075,
    // together 0.0105; the second call adds another 0.003.
    addToTotalSessionCost(acc, priced, UsageSnapshot{1000, 500, 0, 0, 1});
    EXPECT_NEAR(acc.totalCostUSD(), 0.0105, 1e-12);
    addToTotalSessionCost(acc, priced, UsageSnapshot{1000, 0, 0, 0, 0});
    // Another catalog entry on the same provider model shares the record; free models add tokens only.
    AiSubModel free;
    free.model = QStringLiteral("free-model");
    addToTotalSessionCost(acc, free, UsageSnapshot{50, 5, 2, 3, 0});
    ASSERT_EQ(acc.modelUsage().size(), 2);
    // The expected cost is read from the record itself, so this compares the counts exactly and
    // leaves the floating-point cost to the tolerance check below.
    EXPECT_EQ(acc.usageForModel(QStringLiteral("m-1")), (ModelUsage{2000, 500, 0, 0, 1, acc.usageForModel(QStringLiteral("m-1"))->costUSD}));
    EXPECT_NEAR(acc.usageForModel(QStringLiteral("m-1"))->costUSD, 0.0135, 1e-12);
    // The cache counts swap places because the snapshot lists cache creation before cache reads,
    // while ModelUsage lists reads first.
    EXPECT_EQ(acc.usageForModel(QStringLiteral("free-model")), (ModelUsage{50, 5, 3, 2, 0, 0}));
    EXPECT_NEAR(acc.totalCostUSD(), 0.0135, 1e-12);
    // The conversation's own token totals are the clients' to add.
    EXPECT_EQ(acc.totalInputTokens(), 0);
}

TEST(SessionCostAccumulator, JsonRoundTripAndDamagedInput)
{
    SessionCostAccumulator acc;
    acc.addInputTokens(12);
    acc.addApiDuration(250.5);
    acc.addToTotalLinesChanged(3, 1);
    acc.addToTotalCostState(ModelUsage{1, 2, 3, 4, 5, 0.5}, QStringLiteral("m"), 0.5);
    auto back = SessionCostAccumulator::decode(acc.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->totalInputTokens(), 12);
    EXPECT_EQ(back->totalAPIDuration(), 250.5);
    EXPECT_EQ(back->totalLinesAdded(), 3);
    EXPECT_EQ(back->usageForModel(QStringLiteral("m")), (ModelUsage{1, 2, 3, 4, 5, 0.5}));

    // The fractional count is cut to 12 and the entry "a", not an object, is dropped. The duration
    // keeps running from lastDuration, hence the tolerance of 1000 ms.
    auto restored = SessionCostAccumulator::decode(R"({"lastDuration":60000,"totalInputTokens":12.9,"modelUsage":{"a":5,"b":{"inputTokens":2}}})");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->totalInputTokens(), 12);
    EXPECT_NEAR(restored->totalDurationMs(), 60000, 1000);
    EXPECT_EQ(restored->modelUsage().size(), 1);
    EXPECT_FALSE(SessionCostAccumulator::decode(R"({"totalCostUSD":"1"})"));
    EXPECT_FALSE(SessionCostAccumulator::decode("not json"));
    EXPECT_FALSE(SessionCostAccumulator::decode("[]"));

    SessionCostAccumulator copy;
    copy.restoreFrom(*back);
    // Changing the source after the copy shows that the copy holds its own records.
    back->addToTotalCostState(ModelUsage{9, 9, 9, 9, 9, 9}, QStringLiteral("m"), 9);
    EXPECT_EQ(copy.usageForModel(QStringLiteral("m")), (ModelUsage{1, 2, 3, 4, 5, 0.5}));
    copy.reset();
    EXPECT_TRUE(copy.modelUsage().isEmpty());
}
