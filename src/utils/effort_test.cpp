/*
 * Checks effort parsing and both request mappings with tables of input and expected result. The
 * parser is given JSON values of several types, the mappers optional text, and each failure
 * message names the input.
 */
#include "utils/effort.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(Effort, ParsesLevelsAndNumbers)
{
    using V = std::optional<EffortValue>;
    // Strings and numbers take different paths: "1e3" is text and fails the digit pattern, while
    // 2.0 is a JSON float and passes as a whole number. Case is ignored, but a leading or trailing
    // space is not.
    const QList<std::pair<Json, V>> cases = {
        {Json(), std::nullopt},
        {Json(""), std::nullopt},
        {Json("High"), EffortLevelValue{EffortLevel::high}},
        {Json("MAX"), EffortLevelValue{EffortLevel::max}},
        {Json(" high"), std::nullopt},
        {Json("20000"), EffortNumericValue{20000}},
        {Json("20000 "), std::nullopt},
        {Json("1e3"), std::nullopt},
        {Json(5000), EffortNumericValue{5000}},
        {Json(2.0), EffortNumericValue{2}},
        {Json(2.5), std::nullopt},
        {Json(true), std::nullopt},
        {Json::array({"high"}), std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(parseEffortValue(input), expected) << input.dump();
}

TEST(Effort, MapsToRequestFields)
{
    struct Case {
        std::optional<QString> effort;
        std::optional<qint64> budget;
        std::optional<QString> reasoning;
    };
    // Each row runs through both mappers. "max" has its own budget yet shares "high" as its
    // reasoning level.
    const QList<Case> cases = {
        {"low", std::nullopt, std::nullopt},       {"medium", 4096, "medium"},
        {"High", 16000, "high"},                   {"max", 32000, "high"},
        {"20000", 20000, std::nullopt},            {"fast", std::nullopt, std::nullopt},
        {QString(), std::nullopt, std::nullopt},   {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effortThinkingBudget(c.effort), c.budget) << c.effort.value_or("<none>").toStdString();
        EXPECT_EQ(effortReasoningLevel(c.effort), c.reasoning) << c.effort.value_or("<none>").toStdString();
    }
}

} // namespace
