#pragma once

#include "types/chat_refs.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What MCP tools hand the model of a result, and where its non-text payloads go.

enum class McpResultType { toolResult, structuredContent, contentArray };
// "McpResultType.toolResult" and so on.
QString mcpResultTypeText(McpResultType type);

struct McpStoredFile {
    QString ext;
    QString filepath;
    qint64 size = 0;
    bool operator==(const McpStoredFile&) const = default;
};

// Writes bytes under an identifier; none when the write failed (already logged).
using McpBinaryOutputStore =
    std::function<Task<std::optional<McpStoredFile>>(QByteArray bytes, std::optional<QString> mimeType, QString identifier)>;

struct McpStoredImage {
    QString mime;
    std::optional<ChatImageRef> ref;
    qint64 size = 0;
};

struct McpTransformResult {
    QList<Json> blocks; // one {"type": "text", "text": line} per line
    QList<ChatImageRef> photoRefs;
    QString text;
};

QString extensionForMimeType(const std::optional<QString>& mimeType);

// Writes into the conversation's spill folder (the project's shared one without a conversation),
// creating it; never overwrites a file.
Task<std::optional<McpStoredFile>> persistMcpBinaryContent(QByteArray bytes, std::optional<QString> mimeType,
                                                           QString identifier, QString projectId, QString userId,
                                                           QString conversationId = {});
// A store bound to whoever is signed in, whichever project is active and the conversation the
// tool call runs for, at each write; an empty user id stores under "anon".
McpBinaryOutputStore mcpBinaryOutputStoreFor(std::function<QString()> userId, std::function<QString()> projectId);

// Identifiers of stored files; both carry a random suffix so that two never meet.
QString mcpBlobIdentifier(const QString& serverName);
QString mcpOversizeIdentifier(const QString& serverName, const QString& toolName);

// Compresses for the model and stores; throws when the image cannot be processed.
Task<McpStoredImage> persistMcpImageForRef(QByteArray bytes, QString serverName, McpBinaryOutputStore store);

// Throws on a payload that is not base64, a mimeType or resource of the wrong type, or an
// image that cannot be processed.
Task<McpTransformResult> transformMcpResultBlocks(QList<Json> blocks, McpBinaryOutputStore store, QString serverName);

// A copy whose "data" and "blob" texts over 128 characters are replaced by a marker.
Json stripMcpBinaryPayload(const Json& block);

QString inferCompactSchema(const Json& value, int depth = 2);
QString getFormatDescription(McpResultType type, const std::optional<QString>& schema);
QString getLargeOutputInstructions(const QString& path, qint64 characterCount, const QString& formatDescription);
QString formatMcpFileSize(qint64 bytes);
QString withThousands(qint64 value);

inline constexpr int kMcpModelTokenLimit = 25000;
inline constexpr int kMcpTruncatedChars = 100000;
// The text within budget characters (kMcpTruncatedChars, the one budget for a result's text, an
// error's included), ending in the note that tells the model it was cut where it was.
QString withinMcpResultBudget(QString text, qsizetype budget = kMcpTruncatedChars);

struct McpLargeOutputOptions {
    std::optional<QList<Json>> persistPayloadBlocks;
    int imageCount = 0;
    bool hasImages = false;
};

// Keeps what the model reads within the token limit: cuts a result with images, stores any
// other oversize one and tells the model how to read the file.
Task<QString> applyMcpLargeOutputPolicy(QString text, std::optional<QString> schema, McpResultType type,
                                        McpLargeOutputOptions options, McpBinaryOutputStore store, QString serverName,
                                        QString toolName);

} // namespace tallisk
