#include "utils/json.h"
#include "utils/json_limits.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QByteArray nested(int depth, const QByteArray& inner = "1")
{
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

} // namespace

TEST(JsonLimitTest, OutsideJsonNestsAtMostToTheOneLimit)
{
    struct Case {
        const char* name;
        QByteArray text;
        bool readable;
    };
    const Case cases[] = {
        {"at the limit", nested(kMaxJsonDepth), true},
        {"one past it", nested(kMaxJsonDepth + 1), false},
        {"objects count too", "{\"a\":" + nested(kMaxJsonDepth) + "}", false},
        {"far past it", nested(50000), false},
        // Brackets inside strings, escaped quotes included, are text, not nesting.
        {"brackets in a string", "[\"\\\"" + QByteArray(2000, '[') + "\"]", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tryParseJson(c.text).has_value(), c.readable) << c.name;
        if (c.readable)
            EXPECT_NO_THROW(parseJson(c.text)) << c.name;
        else
            EXPECT_THROW(parseJson(c.text), Json::parse_error) << c.name;
    }
}
