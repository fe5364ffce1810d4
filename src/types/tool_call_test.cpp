#include "types/tool_call.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;

namespace {

TEST(ToolCall, JsonForms)
{
    const ToolCall call{"c1", "Read", R"({"a":1})"};
    EXPECT_EQ(toJsonText(call.toJson()), R"({"id":"c1","name":"Read","arguments":"{\"a\":1}"})");
    EXPECT_EQ(toJsonText(call.toOpenAiJson()), R"({"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"a\":1}"}})");
    EXPECT_EQ(ToolCall::fromOpenAiJson(call.toOpenAiJson()), call);
    EXPECT_EQ(ToolCall::fromOpenAiJson(Json{{"id", "c2"}, {"function", {{"name", "Glob"}}}}).arguments, "{}");
    // A call without an id is still a call: the turn gives it an id of its own.
    EXPECT_EQ(ToolCall::fromOpenAiJson(parseJson(QByteArray(R"({"function":{"name":"x"}})"))).id, QString());
    for (const char* bad : {R"({"id":"c","function":"x"})", R"({"id":"c","function":{"name":3}})"})
        EXPECT_THROW(ToolCall::fromOpenAiJson(parseJson(QByteArray(bad))), std::invalid_argument) << bad;
}

} // namespace
