/*
 * Checks the parsing of amounts, the grouping of digits and the recognition of the continuation
 * message.
 */
#include "utils/token_budget.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(TokenBudget, AmountsCountsAndContinuations)
{
    // The two smallest amounts fix the rounding: 0.0005k is 0.5 and becomes 1, 0.0004k is 0.4 and
    // becomes 0.
    const QList<std::tuple<QString, QString, qint64>> amounts = {
        {"1.5", "K", 1500}, {"0.0005", "k", 1}, {"2", "b", 2000000000}, {"500", "k", 500000},
        {"1.25", "M", 1250000}, {"0.0004", "k", 0},
    };
    for (const auto& [number, suffix, expected] : amounts)
        EXPECT_EQ(parseBudgetMatch(number, suffix), expected) << number.toStdString() << suffix.toStdString();

    EXPECT_EQ(formatTokenCount(1234567), "1,234,567");
    EXPECT_EQ(formatTokenCount(999), "999");
    EXPECT_EQ(formatTokenCount(0), "0");

    const QString message = "Stopped at 80% of token target (" + formatTokenCount(400000) + " / " + formatTokenCount(500000)
        + "). Keep working \u2014 do not summarize.";
    EXPECT_TRUE(isTokenBudgetContinuation(message));
    EXPECT_TRUE(isTokenBudgetContinuation("  \n" + message));
    EXPECT_TRUE(isTokenBudgetContinuation(QStringLiteral(u"\u00A0\u3000") + message));
    // The pattern is case-sensitive and tied to the start of the text, so neither a small "s" nor
    // words in front pass.
    EXPECT_FALSE(isTokenBudgetContinuation("stopped at 80% of token target (1 / 2)."));
    EXPECT_FALSE(isTokenBudgetContinuation("Note: " + message));
}

} // namespace
