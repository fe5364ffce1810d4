#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// How MCP content blocks read in the chat and in short summaries. All pure; malformed JSON
// inside a text only makes the JSON-aware steps give none.

using McpKeyValue = QPair<QString, QString>;

// A value as text: strings as they are, null and missing as empty, anything else as compact JSON.
QString mcpTextForm(const Json& value);
// The text form of object[key]; empty when missing.
QString mcpTextField(const Json& object, const char* key);

QString formatMcpDisplayText(const QList<Json>& blocks);
QString formatMcpTextBlock(const QString& text);
std::optional<QList<QPair<QString, Json>>> parseJsonEntries(const QString& text, int maxChars, int maxEntries);
// (payload, side fields)
std::optional<QPair<QString, QList<McpKeyValue>>> tryUnwrapTextPayload(const QString& text);
std::optional<QList<McpKeyValue>> tryFlattenJson(const QString& text);
QString tryFormatJsonContent(const QString& text);
QString tryFormatJsonLine(const QString& line);
std::optional<QString> mcpUnwrapExtrasSummary(const QList<Json>& blocks);
// (channel "#C123", message link) for a message sent to the chat service.
std::optional<QPair<QString, QString>> mcpChatMessageCompaction(const QList<Json>& blocks);
int estimateMcpContentTokens(const QList<Json>& blocks);
QString summarizeMcpContent(const QList<Json>& blocks, int maxChars = 8000);
// Throws on a block whose fields have the wrong type; take the blocks through
// mcpReadableBlocks first.
Json normalizeMcpContentBlock(const Json& block);
QList<Json> normalizeMcpContent(const QList<Json>& blocks);

// The blocks the readers above (estimateMcpContentTokens, normalizeMcpContent) can read, in
// order; each one they would throw on is replaced by the block `note` makes of the reason, so
// one malformed block costs itself and not the result.
QList<Json> mcpReadableBlocks(const QList<Json>& blocks, const std::function<Json(const QString& reason)>& note);

} // namespace tallisk
