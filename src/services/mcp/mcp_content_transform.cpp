/*
 * Turns the content blocks of an MCP tool result into text lines and image references, and moves
 * payloads that cannot go inline into files. transformMcpResultBlocks takes the blocks one by one,
 * and the helpers it calls add to one shared LineSink, from which the result is built at the end.
 * Saving goes through an McpBinaryOutputStore passed in by the caller, such as the one
 * mcpBinaryOutputStoreFor builds on top of persistMcpBinaryContent. A store reports failure as an
 * empty optional, which becomes a line of text for the model. applyMcpLargeOutputPolicy is a
 * separate step on finished text: it passes it through, cuts it, or saves it and returns reading
 * instructions. The remaining functions make the file names, sizes and schema summaries those
 * steps print.
 */
#include "services/mcp/mcp_content_transform.h"

#include "services/dodedov_chat/chat_image_store.h"
#include "services/mcp/mcp_result_display.h"
#include "services/mcp/mcp_tool_names.h"
#include "platform/private_temp_folder.h"
#include "query/tool_result_spiller.h"
#include "tool.h"
#include "utils/async/future.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "utils/async/on_worker.h"

#include <algorithm>
#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>

namespace tallisk {

namespace {

// Its own length counts against the budget in withinMcpResultBudget. The limit is spelled out in
// the words, so changing kMcpModelTokenLimit does not change what is said here.
const QString kTruncationNotice = QStringLiteral(
    "\n\n[OUTPUT TRUNCATED - exceeded 25000 token limit]\n\nThe tool output was truncated. If this MCP server provides "
    "pagination or filtering tools, use them to retrieve specific portions of the data. If pagination is not available, "
    "inform the user that you are working with truncated output and results may be incomplete.");

// Compared as whole strings with the declared type of a resource blob. A type outside the list,
// such as image/svg+xml, is saved as a plain file instead of being attached.
const QStringList kImageMimes = {QStringLiteral("image/jpeg"), QStringLiteral("image/png"), QStringLiteral("image/gif"),
                                 QStringLiteral("image/webp")};

// Six draws from 36 characters give about 2.2 billion values. The bound of 36 has to match the
// alphabet's length: one more would reach the terminating zero of the array.
QString randomSuffix()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString s;
    for (int i = 0; i < 6; ++i)
        s += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(36)]);
    return s;
}

QString nowMs()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch());
}

// "mimeType" may be text or missing; any other type fails the transformation.
std::optional<QString> optionalMime(const Json& object)
{
    const auto it = object.find("mimeType");
    // An explicit null counts as missing, so it does not fail the block.
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw JsonTypeError(QStringLiteral("mimeType must be a string"));
    return QString::fromStdString(it->get<std::string>());
}

// Non-empty text, else none.
std::optional<QString> nonEmptyText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The abort option makes a stray character fail the decoding instead of being skipped, which would
// yield silently damaged bytes. transformMcpResultBlocks catches the FormatError and reports that
// block as left out.
QByteArray decodeBase64(const QString& data)
{
    auto decoded = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError(QStringLiteral("Invalid base64 payload in MCP content"));
    return *decoded;
}

// Gathers output while the blocks are walked. An attached image adds a reference and its
// placeholder line together, so references and placeholders stay in the same order.
struct LineSink {
    QStringList lines;
    QList<ChatImageRef> refs;
};

// The sink is held by reference across the suspension, so it must outlive the task; it lives in
// the frame of transformMcpResultBlocks, which awaits this. The other arguments are by value so
// that the coroutine owns them.
Task<void> storeBinaryLine(LineSink& sink, QString prefix, QByteArray bytes, std::optional<QString> mime,
                           McpBinaryOutputStore store, QString serverName)
{
    // Taken before the bytes are moved into the store, because the failure line still needs the
    // size.
    const qint64 decodedSize = bytes.size();
    const std::optional<McpStoredFile> stored = co_await store(std::move(bytes), mime, mcpBlobIdentifier(serverName));
    if (stored) {
        const QString type = mime && !mime->isEmpty() ? *mime : QStringLiteral("unknown type");
        sink.lines << prefix + QStringLiteral("Binary content (") + type + QStringLiteral(", ") + formatMcpFileSize(stored->size) +
                          QStringLiteral(") saved to ") + stored->filepath;
    } else {
        const QString type = mime ? *mime : QStringLiteral("unknown type");
        sink.lines << prefix + QStringLiteral("Binary content (") + type + QStringLiteral(", ") + QString::number(decodedSize) +
                          QStringLiteral(" bytes) could not be saved to disk: write failed");
    }
}

// Adds one line to the sink whether the image is attached, refused or not saved. The reference is
// added just when the store kept the file, so a placeholder does not promise an image that is not
// there.
Task<void> attachImage(LineSink& sink, QByteArray bytes, QString placeholder, McpBinaryOutputStore store, QString serverName)
{
    // An image past the model's limits costs itself, not the rest of the result.
    McpStoredImage image;
    QString refused;
    try {
        image = co_await persistMcpImageForRef(std::move(bytes), serverName, store);
    } catch (const CancelledError&) {
        // Cancellation has to pass through. The handler below would otherwise turn it into a
        // refusal line and the work would carry on.
        throw;
    } catch (...) {
        refused = exceptionText(std::current_exception());
    }
    if (!refused.isEmpty()) {
        sink.lines << QStringLiteral("<image from MCP server \"") + serverName + QStringLiteral("\" left out: ") + refused + u'>';
        co_return;
    }
    if (image.ref) {
        sink.refs << *image.ref;
        sink.lines << placeholder;
    } else {
        // Reached when the image was processed but the store returned nothing. The size is that of
        // the processed image, not of the bytes the server sent.
        sink.lines << QStringLiteral("Binary content (") + image.mime + QStringLiteral(", ") + QString::number(image.size) +
                          QStringLiteral(" bytes) could not be saved to disk: write failed");
    }
}

} // namespace

QString mcpResultTypeText(McpResultType type)
{
    switch (type) {
    case McpResultType::toolResult:
        return QStringLiteral("McpResultType.toolResult");
    case McpResultType::structuredContent:
        return QStringLiteral("McpResultType.structuredContent");
    case McpResultType::contentArray:
        // Leaves the switch so that the return below serves this case and also gives a result for
        // a value outside the enumerators.
        break;
    }
    return QStringLiteral("McpResultType.contentArray");
}

// Parameters after a semicolon, surrounding spaces and letter case are ignored: "Text/HTML;
// charset=utf-8" is cut to "Text/HTML", lowered to "text/html" and gives "html". A missing or
// unlisted type gives "bin".
QString extensionForMimeType(const std::optional<QString>& mimeType)
{
    // Keys must be written in lower case, since the lookup key is lowered first.
    static const QHash<QString, QString> table = {
        {"application/pdf", "pdf"},
        {"application/json", "json"},
        {"text/csv", "csv"},
        {"text/plain", "txt"},
        {"text/html", "html"},
        {"text/markdown", "md"},
        {"application/zip", "zip"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
        {"application/msword", "doc"},
        {"application/vnd.ms-excel", "xls"},
        {"audio/mpeg", "mp3"},
        {"audio/wav", "wav"},
        {"audio/ogg", "ogg"},
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"image/png", "png"},
        {"image/jpeg", "jpg"},
        {"image/gif", "gif"},
        {"image/webp", "webp"},
        {"image/svg+xml", "svg"},
    };
    if (!mimeType)
        return QStringLiteral("bin");
    const QString key = mimeType->section(u';', 0, 0).trimmed().toLower();
    return table.value(key, QStringLiteral("bin"));
}

// Builds a file name without its extension, which persistMcpBinaryContent appends. Several blobs
// of one result can be named within the same millisecond, so the random suffix is what keeps them
// apart.
QString mcpBlobIdentifier(const QString& serverName)
{
    return QStringLiteral("mcp-") + normalizeNameForMcp(serverName) + QStringLiteral("-blob-") + nowMs() + u'-' + randomSuffix();
}

QString mcpOversizeIdentifier(const QString& serverName, const QString& toolName)
{
    // The random part keeps two results of one tool in the same millisecond apart.
    return QStringLiteral("mcp-") + normalizeNameForMcp(serverName) + u'-' + normalizeNameForMcp(toolName) + u'-' + nowMs() +
           u'-' + randomSuffix();
}

// Trouble with choosing the folder or writing the file is logged and comes back as nullopt, so
// callers must test the result before using the path. The arguments are by value because the
// coroutine suspends while the file is written.
Task<std::optional<McpStoredFile>> persistMcpBinaryContent(QByteArray bytes, std::optional<QString> mimeType,
                                                           QString identifier, QString projectId, QString userId,
                                                           QString conversationId)
{
    const QString ext = extensionForMimeType(mimeType);
    QString folder;
    try {
        // The conversation's own spill folder, as for every tool's spilled output: it reads its
        // results back unasked, and another conversation's only when the user agrees.
        folder = ToolResultSpiller::folderFor(userId, projectId, conversationId);
        // Throws into the handler just below, so missing ids take the same logged path as a
        // failure of folderFor. The conversation id is not checked here.
        if (userId.isEmpty() || projectId.isEmpty())
            throw std::invalid_argument("no project folder without a user id and a project id");
    } catch (...) {
        qWarning().noquote() << "[mcp/output] persistBinaryContent failed:" << exceptionText(std::current_exception());
        co_return std::nullopt;
    }
    const QString path = QDir(folder).filePath(identifier + u'.' + ext);
    // The disk work runs on the blocking pool so that the awaiting thread is not held up. The
    // lambda copies what it needs, and the string it returns is the error text, with an empty
    // string meaning success.
    QFuture<QString> work = QtConcurrent::run(blockingWorkPool(), [folder, path, bytes]() -> QString {
        // A tool's result is for this user's eyes only; a result never replaces another's file.
        try {
            ensurePrivateFolder(folder);
        } catch (const std::runtime_error& e) {
            // Turned into the same kind of error text that writePrivateFile returns, so one check
            // after the await covers both steps.
            return QString::fromUtf8(e.what());
        }
        return writePrivateFile(path, bytes);
    });
    const QString error = co_await awaitFuture(std::move(work));
    if (!error.isEmpty()) {
        qWarning().noquote() << "[mcp/output] persistBinaryContent failed:" << error;
        co_return std::nullopt;
    }
    // The size is still valid here because the worker lambda took a copy of the bytes; moving them
    // into it would make this report zero.
    co_return McpStoredFile{ext, path, bytes.size()};
}

// The user, project and conversation ids are asked for at each store call, not when the store is
// built, so one store follows later changes of them.
McpBinaryOutputStore mcpBinaryOutputStoreFor(std::function<QString()> userId, std::function<QString()> projectId)
{
    // This lambda is not a coroutine: it starts persistMcpBinaryContent and returns its task. Its
    // captures are therefore read before it returns, and the task does not depend on the lambda
    // staying alive. Adding co_await here would change that.
    return [userId = std::move(userId), projectId = std::move(projectId)](
               QByteArray bytes, std::optional<QString> mime, QString identifier) -> Task<std::optional<McpStoredFile>> {
        QString user = userId ? userId() : QString();
        // With this fallback the empty-user check in persistMcpBinaryContent does not trigger
        // through this route. A missing or empty project id still makes the store return nullopt.
        if (user.isEmpty())
            user = QStringLiteral("anon");
        return persistMcpBinaryContent(std::move(bytes), std::move(mime), std::move(identifier),
                                       projectId ? projectId() : QString(), user, currentToolConversationId().value_or(QString()));
    };
}

// Stores what compressForModel returns, so the type and size reported describe that output and may
// differ from what the server sent. Exceptions from the compression are left to attachImage, which
// turns them into a line.
Task<McpStoredImage> persistMcpImageForRef(QByteArray bytes, QString serverName, McpBinaryOutputStore store)
{
    const ProcessedChatImage image = co_await compressForModel(std::move(bytes));
    McpStoredImage out;
    out.mime = image.mediaType;
    out.size = image.bytes.size();
    // If the store fails, ref stays unset while mime and size are already filled in, which is what
    // attachImage needs for its failure line.
    const std::optional<McpStoredFile> stored = co_await store(image.bytes, image.mediaType, mcpBlobIdentifier(serverName));
    if (stored) {
        ChatImageRef ref;
        ref.index = 0;
        ref.sourceUrl = QUrl::fromLocalFile(stored->filepath).toString();
        out.ref = ref;
    }
    co_return out;
}

namespace {

// One block of a tool result into the sink; a malformed payload throws FormatError or JsonTypeError.
Task<void> transformBlock(LineSink& sink, const Json& block, const McpBinaryOutputStore& store, const QString& serverName)
{
    const QString kind = mcpTextField(block, "type");
    // A type that matches none of the branches adds nothing to the sink, so such a block
    // disappears without a line.
    if (kind == u"text") {
        const QString text = mcpTextField(block, "text");
        if (!text.isEmpty())
            sink.lines << text;
    } else if (kind == u"audio") {
        const std::optional<QString> data = nonEmptyText(block, "data");
        // Missing, empty or non-text data drops the block silently. Data that is present but
        // cannot be decoded throws instead, and so leaves a "left out" line.
        if (!data)
            co_return;
        const std::optional<QString> mime = optionalMime(block);
        co_await storeBinaryLine(sink, QStringLiteral("[Audio from ") + serverName + QStringLiteral("] "), decodeBase64(*data),
                                 mime, store, serverName);
    } else if (kind == u"image") {
        // The block's own mimeType is not read for images; the type comes from compressForModel.
        const std::optional<QString> data = nonEmptyText(block, "data");
        if (!data)
            co_return;
        co_await attachImage(sink, decodeBase64(*data),
                             QStringLiteral("<image from MCP server \"") + serverName +
                                 QStringLiteral("\" attached as a follow-up user message>"),
                             store, serverName);
    } else if (kind == u"resource_link") {
        QString line = QStringLiteral("[Resource link: ") + mcpTextField(block, "name") + QStringLiteral("] ") +
                       mcpTextField(block, "uri");
        if (const auto d = nonEmptyText(block, "description"))
            line += QStringLiteral(" (") + *d + u')';
        sink.lines << line;
    } else if (kind == u"resource") {
        const auto it = block.find("resource");
        if (it == block.end() || it->is_null())
            co_return;
        if (!it->is_object()) {
            sink.lines << QStringLiteral("[Resource from ") + serverName + QStringLiteral(" left out: it is not an object]");
            co_return;
        }
        const Json& resource = *it;
        const QString uri = mcpTextField(resource, "uri");
        const QString prefix = QStringLiteral("[Resource from ") + serverName + QStringLiteral(" at ") + uri + QStringLiteral("] ");
        // Any string here, even an empty one, wins over a blob in the same resource.
        if (resource.contains("text") && resource.at("text").is_string()) {
            sink.lines << prefix + mcpTextField(resource, "text");
            co_return;
        }
        const std::optional<QString> blob = nonEmptyText(resource, "blob");
        if (!blob)
            co_return;
        const std::optional<QString> mime = optionalMime(resource);
        // Decoded before anything is added to the sink, so a bad payload does not leave a lone
        // prefix line behind.
        QByteArray bytes = decodeBase64(*blob);
        if (mime && kImageMimes.contains(*mime)) {
            // attachImage writes its line without the prefix, so the prefix gets a line of its
            // own. The resource is thus named even when the image is then refused.
            sink.lines << prefix;
            co_await attachImage(sink, std::move(bytes),
                                 QStringLiteral("<image from MCP resource ") + uri +
                                     QStringLiteral(" attached as a follow-up user message>"),
                                 store, serverName);
        } else {
            co_await storeBinaryLine(sink, prefix, std::move(bytes), mime, store, serverName);
        }
    }
}

} // namespace

// The arguments are by value because transformBlock holds references to them across its
// suspensions. Blocks are awaited one after another, which keeps the lines in block order.
Task<McpTransformResult> transformMcpResultBlocks(QList<Json> blocks, McpBinaryOutputStore store, QString serverName)
{
    LineSink sink;
    for (const Json& block : blocks) {
        // An entry that is not an object is skipped without a line.
        if (!block.is_object())
            continue;
        // One malformed block costs only itself: the rest of the result still reaches the model.
        QString leftOut;
        // Just the two exceptions for malformed content are handled here. Anything else, including
        // the cancellation attachImage passes on, ends the whole transformation.
        try {
            co_await transformBlock(sink, block, store, serverName);
        } catch (const FormatError& e) {
            leftOut = QString::fromUtf8(e.what());
        } catch (const JsonTypeError& e) {
            leftOut = QString::fromUtf8(e.what());
        }
        if (!leftOut.isEmpty())
            sink.lines << QStringLiteral("[") + mcpTextField(block, "type") + QStringLiteral(" block from ") + serverName +
                              QStringLiteral(" left out: ") + leftOut + QStringLiteral("]");
    }
    McpTransformResult result;
    // Each line becomes one text block, so the count can differ from the input: a text block
    // followed by a PNG resource gives three lines (text, prefix, placeholder) and one reference.
    for (const QString& line : sink.lines)
        result.blocks.append(Json{{"type", "text"}, {"text", line}});
    result.photoRefs = sink.refs;
    result.text = sink.lines.join(u'\n');
    co_return result;
}

// Works on a copy and leaves the argument alone. A "data" or "blob" string of up to 128 characters
// stays as it is; one of 129 becomes "<base64 omitted: 129 chars>".
Json stripMcpBinaryPayload(const Json& block)
{
    Json copy = block;
    if (!copy.is_object())
        return copy;
    for (const char* key : {"data", "blob"}) {
        auto it = copy.find(key);
        if (it == copy.end() || !it->is_string())
            continue;
        const qsizetype length = QString::fromStdString(it->get<std::string>()).size();
        if (length > 128)
            *it = QString(QStringLiteral("<base64 omitted: ") + QString::number(length) + QStringLiteral(" chars>")).toStdString();
    }
    // Descends through nested "resource" objects, where embedded blobs sit. Arrays and other keys
    // are not searched.
    if (auto it = copy.find("resource"); it != copy.end() && it->is_object())
        *it = stripMcpBinaryPayload(*it);
    return copy;
}

// Describes the shape of a value without its contents. With depth 1, {"a": [1, 2], "b": {"c":
// null}} gives "{a: [number], b: {...}}": the inner object is met at depth 0 and is not opened.
QString inferCompactSchema(const Json& value, int depth)
{
    if (value.is_null())
        return QStringLiteral("null");
    if (value.is_number())
        return QStringLiteral("number");
    if (value.is_string())
        return QStringLiteral("string");
    if (value.is_boolean())
        return QStringLiteral("boolean");
    // The first element stands for the whole array, so mixed arrays show one type. An array uses
    // up a level of depth but is not stopped by it; the limit applies to objects.
    if (value.is_array())
        return value.empty() ? QStringLiteral("[]") : u'[' + inferCompactSchema(value.front(), depth - 1) + u']';
    if (value.is_object()) {
        if (depth < 1)
            return QStringLiteral("{...}");
        QStringList parts;
        int n = 0;
        // Lists at most ten keys. An object with exactly ten ends plainly, while an eleventh key
        // adds ", ..." at the end.
        for (auto it = value.begin(); it != value.end() && n < 10; ++it, ++n)
            parts << QString::fromStdString(it.key()) + QStringLiteral(": ") + inferCompactSchema(it.value(), depth - 1);
        return u'{' + parts.join(QStringLiteral(", ")) + (value.size() > 10 ? QStringLiteral(", ...") : QString()) + u'}';
    }
    return QStringLiteral("object");
}

// The schema is used for the two JSON kinds and ignored for toolResult.
QString getFormatDescription(McpResultType type, const std::optional<QString>& schema)
{
    switch (type) {
    case McpResultType::toolResult:
        return QStringLiteral("Plain text");
    case McpResultType::structuredContent:
        return schema ? QStringLiteral("JSON with schema: ") + *schema : QStringLiteral("JSON");
    case McpResultType::contentArray:
        break;
    }
    return schema ? QStringLiteral("JSON array with schema: ") + *schema : QStringLiteral("JSON array");
}

QString withThousands(qint64 value)
{
    // The sign is taken off first so that it is not counted as a digit; otherwise -123 would come
    // out as "-,123".
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value);
    // Works from the right, so an insertion does not shift the positions still to come: 1234567
    // becomes 1234,567 and then 1,234,567. Stopping above 0 avoids a leading comma for 123.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u',');
    return negative ? u'-' + digits : digits;
}

// The count should be that of the saved content, which may be JSON rather than the text first
// measured; applyMcpLargeOutputPolicy passes it that way.
QString getLargeOutputInstructions(const QString& path, qint64 characterCount, const QString& formatDescription)
{
    return QStringLiteral("Error: result (") + withThousands(characterCount) +
           QStringLiteral(" characters) exceeds maximum allowed tokens. Output has been saved to ") + path + QStringLiteral(".\n") +
           QStringLiteral("Format: ") + formatDescription + u'\n' +
           QStringLiteral("Use offset and limit parameters to read specific portions of the file, search within it for specific "
                          "content, and jq to make structured queries.\n") +
           QStringLiteral("REQUIREMENTS FOR SUMMARIZATION/ANALYSIS/REVIEW:\n") +
           QStringLiteral("- You MUST read the content from the file at ") + path +
           QStringLiteral(" in sequential chunks until 100% of the content has been read.\n") +
           QStringLiteral("- If you receive truncation warnings when reading the file, reduce the chunk size until you have read "
                          "100% of the content without truncation.\n") +
           QStringLiteral("- Before producing ANY summary or analysis, you MUST explicitly describe what portion of the content you "
                          "have read. ***If you did not read the entire content, you MUST explicitly state this.***\n");
}

// Gives "1023 bytes", "1.5KB" for 1536 and "2KB" for 2048, where the ".0" is dropped. Rounding
// comes after the unit is chosen, so 1048575 bytes print as "1024KB", not "1MB".
QString formatMcpFileSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" bytes");
    static const char* const units[] = {"KB", "MB", "GB"};
    double size = double(bytes) / 1024;
    int unit = 0;
    // Stops at the last unit, so larger sizes simply grow in GB and the index stays inside the
    // array.
    while (unit < 2 && size >= 1024) {
        size /= 1024;
        ++unit;
    }
    QString text = QString::number(size, 'f', 1);
    if (text.endsWith(QStringLiteral(".0")))
        text.chop(2);
    return text + QLatin1String(units[unit]);
}

QString withinMcpResultBudget(QString text, qsizetype budget)
{
    if (text.size() <= budget)
        return text;
    // Makes room for the notice so that the total stays within the budget. A budget shorter than
    // the notice leaves no text at all, and the notice alone is returned, longer than the budget.
    text.truncate(std::max<qsizetype>(budget - kTruncationNotice.size(), 0));
    // A pair cut in two would leave half a character.
    if (!text.isEmpty() && text.back().isHighSurrogate())
        text.chop(1);
    return text + kTruncationNotice;
}

// Decides what the model sees of a result that may be too large. Oversized text without images is
// replaced by a message starting "Error: result (", returned as ordinary text whether or not the
// save worked.
Task<QString> applyMcpLargeOutputPolicy(QString text, std::optional<QString> schema, McpResultType type,
                                        McpLargeOutputOptions options, McpBinaryOutputStore store, QString serverName,
                                        QString toolName)
{
    // Counts four characters as one token and adds 1600 per image: 40000 characters with two
    // images give 10000 + 3200 = 13200. An estimate equal to the limit still passes.
    const qint64 estimate = text.size() / 4 + qint64(1600) * options.imageCount;
    if (estimate <= kMcpModelTokenLimit)
        co_return text;
    // With images the text is cut instead of saved. The cut looks at the text's length alone, so
    // short text stays whole even when the images pushed the estimate over the limit.
    if (options.hasImages)
        co_return withinMcpResultBudget(std::move(text));
    QString toStore = text;
    // When payload blocks are given, the file holds them as indented JSON, and the size reported
    // below is that of the JSON, not of the text that was measured.
    if (options.persistPayloadBlocks) {
        Json list = Json::array();
        for (const Json& b : *options.persistPayloadBlocks)
            list.push_back(b);
        toStore = QString::fromUtf8(toJsonBytesPretty(list, 2));
    }
    const std::optional<McpStoredFile> stored =
        co_await store(toStore.toUtf8(), QStringLiteral("text/plain"), mcpOversizeIdentifier(serverName, toolName));
    if (stored)
        co_return getLargeOutputInstructions(stored->filepath, toStore.size(), getFormatDescription(type, schema));
    co_return QStringLiteral("Error: result (") + withThousands(toStore.size()) +
        QStringLiteral(" characters) exceeds maximum allowed tokens. Failed to save output to file: write failed. If this MCP "
                       "server provides pagination or filtering tools, use them to retrieve specific portions of the data.");
}

} // namespace tallisk
