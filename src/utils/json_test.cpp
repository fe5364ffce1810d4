#include "utils/json.h"
#include "utils/json_limits.h"

#include <gtest/gtest.h>

#include <ctime>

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

namespace {

QByteArray wideObject(int members, const QByteArray& tail = {})
{
    QByteArray o = "{";
    for (int i = 0; i < members; ++i)
        o += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    return o + tail + '}';
}

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

// The tree is the one the library's own builder makes, repeated keys (a repeat keeps the first
// place and takes the last value) and wide objects included; what the library refuses is refused.
TEST(JsonBuildTest, BuildsWhatTheLibraryBuilds)
{
    const QByteArray readable[] = {
        R"({"a":{"b":[1,2,{"c":null}]},"d":"\u00e9\ud83d\ude00","e":[]})",
        R"({"a":1,"b":2,"a":3})",
        R"([{"x":1,"x":{"y":2}},{},[[]]])",
        R"(18446744073709551615)",
        R"([-9223372036854775808, 1.5e300, -0.0, true, false])",
        " \"text\" ",
        wideObject(100, R"(,"k3":"again","k99":[1])"),
    };
    for (const QByteArray& text : readable) {
        SCOPED_TRACE(text.left(80).toStdString());
        const std::optional<Json> built = tryParseJson(text);
        ASSERT_TRUE(built);
        const Json library = Json::parse(text.constBegin(), text.constEnd());
        EXPECT_EQ(*built, library);
        EXPECT_EQ(toJsonBytes(*built), toJsonBytes(library));
    }
    for (const QByteArray& text : {QByteArray(), QByteArray("{} x"), QByteArray("[1,"), QByteArray(R"({"a" 1})"), QByteArray("1e999999")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(tryParseJson(text));
        EXPECT_THROW(parseJson(text), Json::exception);
    }
}

// An object's width costs time linear in it: the library's builder walked every earlier key for
// each new one, and 100,000 keys held a thread 25 s. The user's own files read with no width cap.
TEST(JsonBuildTest, AWideObjectBuildsInLinearTime)
{
    const QByteArray text = wideObject(400000, R"(,"k7":"last")");
    const qint64 start = threadCpuNs();
    const std::optional<Json> built = tryParseJson(text);
    const qint64 spentMs = (threadCpuNs() - start) / 1000000;
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), 400000u);
    EXPECT_EQ((*built)["k7"], "last");
    EXPECT_EQ(built->begin().key(), "k0");
    EXPECT_LT(spentMs, 5000) << "the build is no longer linear in the object's width";
    EXPECT_FALSE(tryParsePeerJson(text));
}
