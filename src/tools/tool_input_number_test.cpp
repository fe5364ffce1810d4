#include "tools/tool_input_number.h"

#include "tool.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace tallisk {
namespace {

// What a model may send for a whole number, and what becomes of it in [0, INT_MAX].
TEST(ToolInputNumber, NumbersOutsideTheRangeAreRefused)
{
    const struct {
        Json value;
        std::optional<int> expected; // none: refused
    } cases[] = {
        {Json(7), 7},
        {Json(0), 0},
        {Json(3.0), 3},
        {Json(2147483647), 2147483647},
        {Json(qint64(4294967296)), std::nullopt},
        {Json(qint64(2147483648)), std::nullopt},
        {Json(-1), std::nullopt},
        {Json(std::numeric_limits<quint64>::max()), std::nullopt},
        {Json(1e300), std::nullopt},
        {Json(-1e300), std::nullopt},
        {Json(9.3e18), std::nullopt},
        {Json(2.5), 2},
        {Json(-0.5), 0},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {Json("12"), std::nullopt},
        {Json(true), std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) {
        const Json input{{"n", c.value}};
        if (c.expected) {
            EXPECT_EQ(toolInputInt(input, "n"), c.expected) << c.value.dump();
        } else {
            EXPECT_THROW(toolInputInt(input, "n"), ToolArgumentError) << c.value.dump();
            EXPECT_EQ(toolInputIntForLabel(input, "n"), std::nullopt) << c.value.dump();
        }
    }
    // Parsed text gives non-negative numbers as unsigned: the lower bound holds for them too.
    for (const char* text : {R"({"n":0})", R"({"n":-3})", R"({"n":18446744073709551615})", R"({"n":1e300})"})
        EXPECT_THROW(toolInputInt(Json::parse(text), "n", 1), ToolArgumentError) << text;
    EXPECT_EQ(toolInputInt(Json::parse(R"({"n":1})"), "n", 1), 1);
    // Over the whole range the float 2^63 is one past the largest value, not the largest value.
    const auto whole = [](const Json& v) { return toolInputInteger(Json{{"n", v}}, "n", LLONG_MIN, LLONG_MAX, std::nullopt); };
    EXPECT_THROW(whole(Json(0x1p63)), ToolArgumentError);
    EXPECT_THROW(whole(Json(-0x1p64)), ToolArgumentError);
    EXPECT_EQ(whole(Json(-0x1p63)), LLONG_MIN);
    EXPECT_EQ(whole(Json(0x1p62)), qint64(1) << 62);
    EXPECT_EQ(toolInputInt(Json::object(), "n"), std::nullopt);
    EXPECT_EQ(toolInputInt(Json{{"n", nullptr}}, "n"), std::nullopt);
    try {
        toolInputInt(Json{{"head_limit", 1e300}}, "head_limit");
        FAIL();
    } catch (const ToolArgumentError& e) {
        EXPECT_EQ(e.message(), "head_limit must be a whole number from 0 to 2147483647");
    }
}

} // namespace
} // namespace tallisk
