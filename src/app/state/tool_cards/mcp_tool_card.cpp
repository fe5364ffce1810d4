/*
 * Turns the stored result of an MCP tool into the row shown in the chat. The fields are unwrapped
 * first, then errors and results without a content array take short exits. Otherwise the content
 * blocks are capped in number, made readable, rendered to text and cut to the length a card may
 * show. Notes on what was dropped are added after the cut, so they stay visible. The token
 * estimate stored on the card is what mcpLargeResponseWarning later reads.
 */
#include "app/state/tool_cards/mcp_tool_card.h"

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_result_display.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"

namespace tallisk {

namespace {

// Returns a reference into the argument, so the caller's map must outlive it. A map without an
// object under data is taken as the data itself.
const Json& mcpResultData(const Json& resultMap)
{
    const auto it = resultMap.find("data");
    return it != resultMap.end() && it->is_object() ? *it : resultMap;
}

ToolCardResult errorCard(const Json& map)
{
    // Only the first line fits the row: "quota\nmore" gives "quota". An empty first line falls
    // back to the error field, as in "Error: McpToolError".
    const QString firstLine = mcpTextField(map, "message").section(u'\n', 0, 0);
    ToolCardResult card = ToolCardResult::withSummary(
        firstLine.isEmpty() ? I(QStringLiteral("Error: {error}"), {{QStringLiteral("error"), mcpTextField(map, "error")}}) : firstLine, true);
    return card;
}

// The first kMcpCardShownChars of text, never half of a character, with a note of the rest.
QString shownOnCard(const QString& text)
{
    if (text.size() <= kMcpCardShownChars)
        return text;
    // Sizes are UTF-16 units, so a character outside the basic plane takes two. With 19999 letters
    // followed by an emoji, unit 19999 is a high surrogate, and the cut moves back from 20000 to
    // 19999.
    qsizetype cut = kMcpCardShownChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return IComposed([head = text.left(cut), cut, total = text.size()]() -> QString {
        return head + u'\n'
               + I(QStringLiteral("[Showing the first {shown} of {total} characters]"),
                   {{QStringLiteral("shown"), QStringLiteral("%L1").arg(cut)}, {QStringLiteral("total"), QStringLiteral("%L1").arg(total)}});
    });
}

} // namespace

std::optional<ToolCardResult> McpToolCardBuilder::buildToolResultCard(const Json& resultMap, bool verbose) const
{
    const Json& map = mcpResultData(resultMap);
    if (map.is_object() && map.contains("error"))
        return errorCard(map);
    const auto content = map.is_object() ? map.find("content") : map.end();
    if (!map.is_object() || content == map.end() || !content->is_array())
        return ToolCardResult::withSummary(I(QStringLiteral("Result received")));
    // A stored result may come from before results were bounded: the card reads as many blocks
    // as a result keeps now, and says how many more there were.
    QList<Json> given;
    // Stopping before the copy keeps the cost tied to the cap, however long the stored array is.
    for (const Json& b : *content) {
        if (given.size() == kMcpMaxResultBlocks)
            break;
        given << b;
    }
    // An unreadable block is replaced by a text block, so the steps below handle the note like any
    // other text.
    QList<Json> blocks = mcpReadableBlocks(given, [](const QString& reason) {
        return Json{{"type", "text"}, {"text", I(QStringLiteral("[A content block that could not be read was left out: {reason}]"),
                                                 {{QStringLiteral("reason"), reason}}).toStdString()}};
    });
    // Said after whatever of the blocks the card shows.
    QString leftOut;
    if (const qsizetype left = qsizetype(content->size()) - given.size(); left > 0)
        leftOut = ICount(left, QStringLiteral("[1 more content block was left out]"), QStringLiteral("[{count} more content blocks were left out]"));
    const auto withLeftOut = [&](const QString& text) { return leftOut.isEmpty() ? text : text.isEmpty() ? leftOut : text + u'\n' + leftOut; };
    if (!verbose) {
        if (const auto sent = mcpChatMessageCompaction(blocks)) {
            ToolCardResult card = ToolCardResult::withSummary(I(QStringLiteral("Sent a message to {recipient}"), {{QStringLiteral("recipient"), sent->first}}));
            card.detail = withLeftOut(shownOnCard(sent->second));
            card.expandable = true;
            return card;
        }
    }
    const QString display = withLeftOut(shownOnCard(formatMcpDisplayText(blocks)));
    // Empty only when the blocks give no text and none were left out.
    if (display.isEmpty())
        return ToolCardResult::noContent();
    ToolCardResult card;
    if (const std::optional<QString> extras = mcpUnwrapExtrasSummary(blocks))
        card.summary = shownOnCard(*extras);
    card.detail = display;
    card.expandable = true;
    if (!verbose)
        card.maxBodyHeight = 200;
    // Estimated from the kept blocks, not from the shortened display, so a cut text still counts
    // in full.
    card.estimatedTokens = estimateMcpContentTokens(blocks);
    return card;
}

std::optional<ToolCardResult> McpToolCardBuilder::buildToolUseErrorMessage(const Json& resultMap, bool) const
{
    // Any other error, such as "Interrupted", gets no card from here.
    if (jsonString(resultMap, "error") != u"McpToolError")
        return std::nullopt;
    return errorCard(resultMap);
}

std::optional<QString> mcpLargeResponseWarning(const ToolCardResult& card)
{
    // Exactly 10000 tokens gives no warning; 10001 does.
    if (!card.estimatedTokens || *card.estimatedTokens <= 10000)
        return std::nullopt;
    return I(QStringLiteral("Large MCP response (~{count} tokens), this can fill up context quickly"), {{QStringLiteral("count"), *card.estimatedTokens}});
}

} // namespace tallisk
