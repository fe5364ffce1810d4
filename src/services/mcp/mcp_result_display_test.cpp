/*
 * Feeds hand-built blocks to the display, summary, estimate and normalising functions and compares
 * whole results. Many inputs sit just beyond a limit or differ from an accepted one in a single
 * detail, so a shifted threshold or a loosened pattern shows up. Expected texts also fix the order
 * of fields, which follows the order they were written in.
 */
#include "services/mcp/mcp_result_display.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

Json text(const QString& t)
{
    return Json{{"type", "text"}, {"text", t}};
}

TEST(McpResultDisplay, DisplayTextOfJsonAnswers)
{
    // Over the 200 characters that make a text a payload without a line break.
    const QString long300(300, u'x');
    const struct {
        const char* name;
        QList<Json> blocks;
        QString expected;
    } cases[] = {
        {"a long field is unwrapped, side fields hidden",
         {text(QString::fromStdString(Json{{"content", long300.toStdString()}, {"status", "ok"}}.dump()))},
         long300},
        {"small objects flatten into aligned lines", {text(R"({"id": 7, "name": "x"})")}, "id  : 7\nname: x"},
        {"nested small values stay compact", {text(R"({"a": [1, 2], "b": null, "c": true})")}, "a: [1,2]\nb: null\nc: true"},
        {"only JSON lines are pretty-printed", {text("header\n[1,2]\nfooter  ")}, "header\n[\n  1,\n  2\n]\nfooter"},
        {"images show as a line", {Json{{"type", "image"}, {"data", "AAAA"}}, text("after")}, "[Image]\nafter"},
        {"blocks without text add nothing", {Json{{"type", "audio"}}, Json{{"type", "resource_link"}, {"uri", "x"}}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatMcpDisplayText(c.blocks), c.expected) << c.name;

    // Thirteen entries are too many to flatten: the line is pretty-printed as one value.
    Json thirteen = Json::object();
    // One more than the 12 entries flattening takes, while the text stays far below its 5000
    // characters, so the count alone decides.
    for (int i = 0; i < 13; ++i)
        thirteen["k" + std::to_string(i)] = i;
    const QString shown = formatMcpDisplayText({text(QString::fromStdString(thirteen.dump()))});
    EXPECT_TRUE(shown.startsWith("{\n  \"k0\": 0,\n")) << shown.toStdString();
}

TEST(McpResultDisplay, UnwrapRefusals)
{
    const std::string long300(300, 'y');
    EXPECT_FALSE(tryUnwrapTextPayload(QString::fromStdString(Json{{"a", long300}, {"b", long300}}.dump())))
        << "two long texts";
    EXPECT_FALSE(tryUnwrapTextPayload(QString::fromStdString(Json{{"a", long300}, {"b", {{"c", 1}}}}.dump())))
        << "an object value";
    // 160 is too long for a side field (150) and too short for a payload (over 200).
    EXPECT_FALSE(tryUnwrapTextPayload(QString::fromStdString(Json{{"a", long300}, {"b", std::string(160, 'z')}}.dump())))
        << "a medium text";
    EXPECT_FALSE(tryUnwrapTextPayload("{\"a\": \"short\"}")) << "no payload";
    EXPECT_FALSE(tryUnwrapTextPayload("{not json")) << "malformed";
    // A text with a line break counts as long from 51 characters.
    const auto unwrapped = tryUnwrapTextPayload(QString::fromStdString(
        Json{{"body", std::string(30, 'a') + "\n" + std::string(30, 'b') + "   "}, {"n", 2}, {"note", "two  words"}}.dump()));
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->first, QString(30, 'a') + "\n" + QString(30, 'b'));
    EXPECT_EQ(unwrapped->second, (QList<McpKeyValue>{{"n", "2"}, {"note", "two words"}}));
    EXPECT_EQ(mcpUnwrapExtrasSummary({text(QString::fromStdString(
                  Json{{"content", long300}, {"status", "ok"}, {"count", 3}}.dump()))}),
              QString::fromUtf8("status: ok \xC2\xB7 count: 3"));
    // A payload without side fields has nothing to sum up, so the result is none and not an empty
    // text.
    EXPECT_FALSE(mcpUnwrapExtrasSummary({text(QString::fromStdString(Json{{"content", long300}}.dump()))}));
}

TEST(McpResultDisplay, ChatMessageCompaction)
{
    const auto sent = mcpChatMessageCompaction(
        {text(R"({"ok": true, "message_link": "https://acme-dev.slack.com/archives/C0123ABC/p1700000000123456"})")});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->first, "#C0123ABC");
    EXPECT_EQ(sent->second, "https://acme-dev.slack.com/archives/C0123ABC/p1700000000123456");
    // Each differs from an accepted link in one way: a lower-case channel, a query at the end,
    // http, the host moved into the path, and another key, which stops before any parsing.
    for (const char* other : {R"({"message_link": "https://acme.slack.com/archives/c0123/p1"})",
                              R"({"message_link": "https://acme.slack.com/archives/C0123/p1?x=1"})",
                              R"({"message_link": "http://acme.slack.com/archives/C0123/p1"})",
                              R"({"message_link": "https://evil.example/acme.slack.com/archives/C0123/p1"})",
                              R"({"link": "https://acme.slack.com/archives/C0123/p1"})"})
        EXPECT_FALSE(mcpChatMessageCompaction({text(other)})) << other;
}

TEST(McpResultDisplay, TokenEstimateAndSummary)
{
    // 9 / 4 gives 2 and 7 / 4 gives 1, each rounded down on its own; the image adds 1600 and the
    // audio nothing.
    EXPECT_EQ(estimateMcpContentTokens({text(QString(9, 'a')), text(QString(7, 'b')), Json{{"type", "image"}}, Json{{"type", "audio"}}}),
              2 + 1 + 1600);
    // Covers the fallbacks: a link without a name, a resource without a uri whose text still
    // follows, a type with no branch of its own, and a block with no type. The last line break is
    // trimmed.
    EXPECT_EQ(summarizeMcpContent({text("hello"), Json{{"type", "resource_link"}, {"uri", "file:///a"}},
                                   Json{{"type", "resource"}, {"text", "inner"}}, Json{{"type", "image"}}, Json{{"type", "audio"}},
                                   Json{{"type", "video"}}, Json{{"other", 1}}}),
              "hello\n[resource] (unnamed resource) <file:///a>\n[resource] (resource)\ninner\n[image block]\n[audio block]\n"
              "[video block]\n[unknown block]");
    QList<Json> many;
    // Each block adds 101 characters with its line break, so the loop stops after the 80th at
    // 8080. The cut leaves 8000, and the marker adds 15 with its own line break.
    for (int i = 0; i < 100; ++i)
        many << text(QString(100, QChar(u'a' + i % 26)));
    const QString cut = summarizeMcpContent(many);
    EXPECT_EQ(cut.size(), 8000 + 15);
    EXPECT_TRUE(cut.endsWith("\n...(truncated)"));
}

TEST(McpResultDisplay, NormalisedBlocks)
{
    // Without a type nothing but the raw block is carried over, even though uri and text are
    // there.
    const Json entry = {{"uri", "file:///x"}, {"text", "t"}};
    EXPECT_EQ(normalizeMcpContentBlock(entry), (Json{{"type", "unknown"}, {"raw", entry}}));
    // The padded capitals become "image" and the null alt is left out, while raw keeps both as
    // they came.
    const Json image = {{"type", " IMAGE "}, {"mimeType", "image/png"}, {"data", "AA"}, {"alt", nullptr}};
    EXPECT_EQ(normalizeMcpContentBlock(image), (Json{{"type", "image"}, {"mime_type", "image/png"}, {"data_base64", "AA"}, {"raw", image}}));
    // Fields are taken from the top level alone, so the nested text shows up just inside raw.
    const Json res = {{"type", "resource"}, {"uri", "u"}, {"blob", "B"}, {"resource", {{"text", "nested"}}}};
    EXPECT_EQ(normalizeMcpContentBlock(res), (Json{{"type", "resource"}, {"uri", "u"}, {"blob_base64", "B"}, {"raw", res}}));
    // A text block gets a text even when it had none; other kinds leave missing fields out.
    EXPECT_EQ(normalizeMcpContentBlock(Json{{"type", "text"}}), (Json{{"type", "text"}, {"text", ""}, {"raw", {{"type", "text"}}}}));
    EXPECT_ANY_THROW(normalizeMcpContentBlock(Json{{"type", 3}}));
    // Normalised blocks still have a type, so the summary can read them too.
    EXPECT_EQ(summarizeMcpContent(normalizeMcpContent({entry})), "[unknown block]");
}

} // namespace
} // namespace tallisk
