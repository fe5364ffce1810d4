/*
 * Checks the exact message text for successes and failures, and when the data of a result is
 * unwrapped. A table of cases feeds JSON texts and stand-alone formatters through
 * formatDispatchedToolResult, so a change of wording or of field order shows up here.
 */
#include "utils/tool_results/tool_result_text.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(ToolResultText, ModelTextOfResults)
{
    const auto json = [](const char* text) { return parseJson(QByteArray(text)); };
    // Returns text that is present but blank, which must lead to the placeholder and not to the
    // JSON fallback.
    const auto blank = [](const Json&) -> std::optional<QString> { return QStringLiteral(" \n "); };
    // Reads "content" as a string without a check, so it suits only cases whose data has one or in
    // which it is not called.
    const auto lines = [](const Json& data) -> std::optional<QString> { return QString::fromStdString(data["content"].get<std::string>()); };
    const auto none = [](const Json&) -> std::optional<QString> { return std::nullopt; };
    using Formatter = std::function<std::optional<QString>(const Json&)>;

    // A null formatter and one that returns none must give the same JSON text. The case without
    // "ok" counts as a failure: its formatter is not run, and with no error or message the text is
    // "Tool error". The case with all fields lists phase and dispatch state last in its JSON, yet
    // they come before details and raw in the text.
    struct Case {
        const char* tool;
        const char* result;
        Formatter formatter;
        const char* text;
    } cases[] = {
        {"Read", R"({"ok":true,"data":{"content":"a\nb"}})", lines, "a\nb"},
        {"Read", R"({"ok":true,"data":{"content":""}})", blank, "(Read completed with no output)"},
        {"Read", R"({"ok":true,"data":{"x":1}})", none, R"({"ok":true,"data":{"x":1}})"},
        {"Read", R"({"ok":true,"data":{"x":1}})", nullptr, R"({"ok":true,"data":{"x":1}})"},
        {"Read", R"({"data":{"x":1}})", lines, "<tool_use_error>Tool error</tool_use_error>"},
        {"Bash", R"({"ok":false,"error":"ExecutionError","message":"boom"})", nullptr, "<tool_use_error>Error calling tool (Bash): boom</tool_use_error>"},
        {"", R"({"ok":false,"error":"ExecutionError","message":"boom"})", nullptr, "<tool_use_error>Error calling tool: boom</tool_use_error>"},
        {"Edit", R"({"ok":false,"error":"InputValidationError","message":"Edit failed"})", nullptr, "<tool_use_error>InputValidationError: Edit failed</tool_use_error>"},
        {"X", R"({"ok":false,"message":"only a message"})", nullptr, "<tool_use_error>only a message</tool_use_error>"},
        {"X", R"({"ok":false,"error":"Tool not found: X","hint":"Available tools: A"})", nullptr,
         "<tool_use_error>Tool not found: X\nAvailable tools: A</tool_use_error>"},
        {"X", R"({"ok":false,"error":"Invalid JSON arguments","details":"bad","raw":"{x","phase":"parse","dispatchState":"queued"})", nullptr,
         "<tool_use_error>Invalid JSON arguments\nPhase: parse\nDispatch: queued\nbad\nraw: {x</tool_use_error>"},
        {"X", R"({"ok":false,"error":"E","message":"","hint":""})", nullptr, "<tool_use_error>E</tool_use_error>"},
    };
    for (const auto& c : cases) {
        // Adds the JSON of the case to a failure report, since all cases share one assertion.
        SCOPED_TRACE(c.result);
        EXPECT_EQ(formatDispatchedToolResult(c.tool, json(c.result), c.formatter), QString::fromUtf8(c.text));
    }
}

TEST(ToolResultText, UnwrapsOnlySuccessData)
{
    EXPECT_EQ(unwrapResultData(Json{{"ok", true}, {"data", {{"a", 1}}}}), (Json{{"a", 1}}));
    // A failure keeps its "data" wrapped, even though it is an object.
    const Json failure{{"ok", false}, {"data", {{"a", 1}}}};
    EXPECT_EQ(unwrapResultData(failure), failure);
    const Json listData{{"ok", true}, {"data", Json::array({1})}};
    EXPECT_EQ(unwrapResultData(listData), listData);
}

} // namespace
