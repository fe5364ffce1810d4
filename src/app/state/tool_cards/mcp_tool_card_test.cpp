#include "app/state/tool_cards/mcp_tool_card.h"

#include "services/mcp/mcp_client.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

Json ok(Json content)
{
    return Json{{"ok", true}, {"data", {{"content", std::move(content)}}}};
}

Json text(const std::string& t)
{
    return Json{{"type", "text"}, {"text", t}};
}

TEST(McpToolCard, ResultRows)
{
    const McpToolCardBuilder b;
    const std::string long300(300, 'x');
    const ToolCardResult unwrapped =
        *b.buildToolResultCard(ok(Json::array({text(Json{{"content", long300}, {"status", "ok"}}.dump())})), false);
    EXPECT_EQ(unwrapped.summary, "status: ok");
    EXPECT_EQ(unwrapped.detail, QString::fromStdString(long300));
    EXPECT_TRUE(unwrapped.expandable);
    EXPECT_EQ(unwrapped.maxBodyHeight, 200);
    EXPECT_EQ(unwrapped.estimatedTokens, int(Json{{"content", long300}, {"status", "ok"}}.dump().size() / 4));
    EXPECT_FALSE(b.buildToolResultCard(ok(Json::array({text("plain")})), true)->maxBodyHeight) << "verbose keeps the card's default";

    const Json link = ok(Json::array({text(R"({"ok":true,"message_link":"https://team.slack.com/archives/C42/p123"})")}));
    const ToolCardResult sent = *b.buildToolResultCard(link, false);
    EXPECT_EQ(sent.summary, "Sent a message to #C42");
    EXPECT_EQ(sent.detail, "https://team.slack.com/archives/C42/p123");
    EXPECT_NE(b.buildToolResultCard(link, true)->summary, "Sent a message to #C42") << "verbose shows the answer itself";

    EXPECT_EQ(b.buildToolResultCard(ok(Json::array()), false)->summary, "(No content)");
    EXPECT_EQ(b.buildToolResultCard(Json{{"ok", true}, {"data", {{"structured", 1}}}}, false)->summary, "Result received");
    const ToolCardResult failed =
        *b.buildToolUseErrorMessage(Json{{"ok", false}, {"error", "McpToolError"}, {"message", "quota\nmore"}}, false);
    EXPECT_EQ(failed.summary, "quota");
    EXPECT_TRUE(failed.isError);
    EXPECT_EQ(b.buildToolUseErrorMessage(Json{{"ok", false}, {"error", "McpToolError"}, {"message", ""}}, false)->summary,
              "Error: McpToolError");
    EXPECT_FALSE(b.buildToolUseErrorMessage(Json{{"ok", false}, {"error", "Interrupted"}}, false));

    Json many = Json::array();
    for (int i = 0; i < 7; ++i)
        many.push_back(Json{{"type", "image"}, {"data", "AA"}});
    const ToolCardResult big = *b.buildToolResultCard(ok(many), false);
    EXPECT_EQ(mcpLargeResponseWarning(big), "Large MCP response (~11200 tokens), this can fill up context quickly");
    EXPECT_FALSE(mcpLargeResponseWarning(unwrapped));
}

// A block the readers cannot take (a field of the wrong type) costs itself: the card keeps the
// rest and says what it left out.
TEST(McpToolCard, AMalformedBlockBecomesANoteAndTheRestStays)
{
    const McpToolCardBuilder b;
    const Json malformed[] = {
        Json{{"type", "text"}, {"text", 42}},
        Json{{"type", 7}, {"text", "x"}},
        Json{{"type", Json::array()}},
    };
    for (const Json& bad : malformed) {
        SCOPED_TRACE(bad.dump());
        std::optional<ToolCardResult> card;
        ASSERT_NO_THROW(card = b.buildToolResultCard(ok(Json::array({text("before"), bad, text("after")})), false));
        ASSERT_TRUE(card);
        const QStringList lines = card->detail.value_or(QString()).split(u'\n');
        ASSERT_EQ(lines.size(), 3) << card->detail.value_or(QString()).toStdString();
        EXPECT_EQ(lines[0], "before");
        EXPECT_TRUE(lines[1].startsWith("[A content block that could not be read was left out: ")) << lines[1].toStdString();
        EXPECT_EQ(lines[2], "after");
        EXPECT_TRUE(card->estimatedTokens);
    }
}

// A stored result of very many unreadable blocks (kept before results were bounded) builds a
// card of the blocks a result keeps and one note for the rest, at a cost that follows them.
TEST(McpToolCard, AResultOfManyBlocksShowsTheFirstOnesAndCountsTheRest)
{
    const McpToolCardBuilder b;
    Json blocks = Json::array({text("first")});
    for (int i = 0; i < 200000; ++i)
        blocks.push_back(Json{{"type", 1}});
    const std::optional<ToolCardResult> card = b.buildToolResultCard(ok(std::move(blocks)), true);
    ASSERT_TRUE(card);
    const QStringList lines = card->detail.value_or(QString()).split(u'\n');
    // The notes of the blocks kept are more text than a card shows: it cuts them, and says so.
    ASSERT_GE(lines.size(), 3);
    EXPECT_LE(card->detail->size(), kMcpCardShownChars + 200);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_TRUE(lines[lines.size() - 2].startsWith("[Showing the first ")) << lines[lines.size() - 2].toStdString();
    EXPECT_EQ(lines.back().toStdString(), QStringLiteral("[%1 more content blocks were left out]").arg(200001 - kMcpMaxResultBlocks).toStdString());
}

// A single text block of megabytes: the card shows its first characters and says how many there
// were, never half of a character at the cut; a text within the bound is shown whole.
TEST(McpToolCard, AVeryLongTextShowsItsFirstCharactersWithANote)
{
    const McpToolCardBuilder b;
    const std::string emoji = "\xF0\x9F\x98\x80";
    const struct {
        const char* what;
        std::string text;
        qsizetype total;
    } cases[] = {
        {"at the bound", std::string(size_t(kMcpCardShownChars), 'a'), 0},
        {"20 MB in one line", std::string(20u << 20, 'a'), qsizetype(20u << 20)},
        {"a pair across the cut", std::string(size_t(kMcpCardShownChars - 1), 'a') + emoji + "tail", kMcpCardShownChars + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<ToolCardResult> card = b.buildToolResultCard(ok(Json::array({text(c.text)})), false);
        ASSERT_TRUE(card && card->detail);
        const QString& shown = *card->detail;
        if (c.total == 0) {
            EXPECT_EQ(shown.size(), kMcpCardShownChars);
            continue;
        }
        EXPECT_LE(shown.size(), kMcpCardShownChars + 100);
        const QString note = shown.section(u'\n', -1);
        EXPECT_TRUE(note.contains(QStringLiteral("%L1").arg(c.total))) << note.toStdString();
        const QString body = shown.section(u'\n', 0, 0);
        EXPECT_FALSE(body.back().isHighSurrogate());
    }
}

} // namespace
} // namespace tallisk
