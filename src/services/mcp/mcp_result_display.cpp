/*
 * Turns MCP content blocks into chat text, one-line summaries, token estimates and normalised
 * JSON. Display text goes through a chain of attempts: unwrap one long field, else flatten a small
 * object, else pretty-print the lines that are JSON. The attempts share parseJsonEntries, which
 * sets the size and entry limits, and a refusal hands the text to the next one. The functions keep
 * no state between calls apart from one compiled pattern. Normalising and estimating can throw on
 * wrongly typed fields, and mcpReadableBlocks runs both beforehand to replace such blocks.
 */
#include "services/mcp/mcp_result_display.h"
#include "utils/json_limits.h"

#include "utils/js_regexp.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {

// Leading whitespace stays, so the indentation of a payload's first line survives; a text of
// nothing but spaces becomes empty.
QString trimmedRight(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

// Line breaks count as whitespace too, which keeps a side field on one line.
QString collapseWhitespace(const QString& text)
{
    return text.simplified();
}

// Does not throw on an odd type: a missing one, or a block that is no object, reads as empty, and
// a number reads as its digits. normalizeMcpContentBlock is stricter.
QString typeOf(const Json& block)
{
    return mcpTextField(block, "type");
}

// The host of the chat service whose message links get the compact card.
const char* const kChatArchiveHost = "slack\\.com";

} // namespace

QString mcpTextForm(const Json& value)
{
    if (value.is_null())
        return QString();
    // Strings leave before the JSON step, which would put quotes around them.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return toJsonText(value);
}

QString mcpTextField(const Json& object, const char* key)
{
    if (!object.is_object())
        return QString();
    const auto it = object.find(key);
    return it == object.end() ? QString() : mcpTextForm(*it);
}

// Gives the top-level entries of a text that is one JSON object. The length and the opening brace
// are checked before parsing, so long or plain text is refused cheaply. An empty object is refused
// as well, so callers can count on at least one entry.
std::optional<QList<QPair<QString, Json>>> parseJsonEntries(const QString& text, int maxChars, int maxEntries)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > maxChars || !t.startsWith(u'{'))
        return std::nullopt;
    const std::optional<Json> parsed = tryParsePeerJson(t.toUtf8());
    if (!parsed || !parsed->is_object() || parsed->empty() || int(parsed->size()) > maxEntries)
        return std::nullopt;
    QList<QPair<QString, Json>> entries;
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
        entries.append({QString::fromStdString(it.key()), it.value()});
    return entries;
}

// Finds the one long text in a small object and returns it with the short fields beside it. It
// gives none whenever a field would be lost or the choice of payload is unclear.
std::optional<QPair<QString, QList<McpKeyValue>>> tryUnwrapTextPayload(const QString& text)
{
    const auto entries = parseJsonEntries(text, 200000, 4);
    if (!entries)
        return std::nullopt;
    std::optional<QString> payload;
    QList<McpKeyValue> sides;
    for (const auto& [key, value] : *entries) {
        if (value.is_string()) {
            const QString v = trimmedRight(mcpTextForm(value));
            // Lengths are taken after trailing whitespace is gone. Over 200 characters is a
            // payload, and so is a text with a line break from 51 on. Up to 150 is otherwise a
            // side field, and 151 to 200 without a line break fits neither and refuses the whole
            // object: 160 z's do so.
            const bool isLong = v.size() > 200 || (v.contains(u'\n') && v.size() > 50);
            if (isLong) {
                // With two long texts neither is clearly the payload.
                if (payload)
                    return std::nullopt;
                payload = v;
            } else if (v.size() > 150) {
                return std::nullopt;
            } else {
                sides.append({key, collapseWhitespace(v)});
            }
        } else if (value.is_null()) {
            sides.append({key, QStringLiteral("null")});
        } else if (value.is_number() || value.is_boolean()) {
            sides.append({key, toJsonText(value)});
        } else {
            return std::nullopt;
        }
    }
    if (!payload)
        return std::nullopt;
    return QPair<QString, QList<McpKeyValue>>{*payload, sides};
}

// Lists a small object's fields as key and text. Strings may have any length within the 5000
// characters of the whole text, but a nested value over 120 characters as compact JSON refuses the
// object, which then gets pretty-printed instead.
std::optional<QList<McpKeyValue>> tryFlattenJson(const QString& text)
{
    const auto entries = parseJsonEntries(text, 5000, 12);
    if (!entries)
        return std::nullopt;
    QList<McpKeyValue> out;
    for (const auto& [key, value] : *entries) {
        if (value.is_string()) {
            out.append({key, mcpTextForm(value)});
        } else if (value.is_null()) {
            out.append({key, QStringLiteral("null")});
        } else if (value.is_object() || value.is_array()) {
            const QString compact = toJsonText(value);
            if (compact.size() > 120)
                return std::nullopt;
            out.append({key, compact});
        } else {
            out.append({key, toJsonText(value)});
        }
    }
    return out;
}

QString tryFormatJsonLine(const QString& line)
{
    const std::optional<Json> parsed = tryParsePeerJson(line.toUtf8());
    if (!parsed)
        return line;
    return QString::fromUtf8(toJsonBytesPretty(*parsed, 2));
}

// Lines are parsed one by one, so JSON mixed with plain lines is formatted in place: "header",
// "[1,2]", "footer" changes in its middle line alone. Text above 100000 characters is returned
// untouched, without any parsing.
QString tryFormatJsonContent(const QString& text)
{
    if (text.size() > 100000)
        return text;
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = tryFormatJsonLine(line);
    return lines.join(u'\n');
}

QString formatMcpTextBlock(const QString& text)
{
    // Unwrapping has to come first: an object with a 300-character content and a short status also
    // fits the flattening limits and would be shown with its keys. The side fields dropped here
    // are what mcpUnwrapExtrasSummary returns.
    if (const auto unwrapped = tryUnwrapTextPayload(text))
        return tryFormatJsonContent(unwrapped->first);
    if (const auto flat = tryFlattenJson(text)) {
        // The longest key sets the column: with "id" and "name" the width is 4, giving "id  : 7"
        // above "name: x".
        qsizetype width = 0;
        for (const auto& kv : *flat)
            width = std::max(width, kv.first.size());
        QStringList lines;
        for (const auto& kv : *flat)
            lines << kv.first.leftJustified(width, u' ') + QStringLiteral(": ") + kv.second;
        return lines.join(u'\n');
    }
    return tryFormatJsonContent(text);
}

QString formatMcpDisplayText(const QList<Json>& blocks)
{
    QString out;
    for (const Json& block : blocks) {
        if (typeOf(block) == u"image") {
            out += QStringLiteral("[Image]\n");
            continue;
        }
        // The text field counts whatever the block's type is, so a block without one adds nothing,
        // not even a blank line.
        const QString text = mcpTextField(block, "text");
        if (!text.isEmpty())
            out += formatMcpTextBlock(text) + u'\n';
    }
    return trimmedRight(out);
}

std::optional<QString> mcpUnwrapExtrasSummary(const QList<Json>& blocks)
{
    // Side fields are summed up for a lone text block; with several blocks it would be unclear
    // whose they are.
    if (blocks.size() != 1 || typeOf(blocks[0]) != u"text")
        return std::nullopt;
    const auto unwrapped = tryUnwrapTextPayload(mcpTextField(blocks[0], "text"));
    if (!unwrapped || unwrapped->second.isEmpty())
        return std::nullopt;
    QStringList parts;
    for (const auto& kv : unwrapped->second)
        parts << kv.first + QStringLiteral(": ") + kv.second;
    return parts.join(QStringLiteral(" \u00B7 "));
}

std::optional<QPair<QString, QString>> mcpChatMessageCompaction(const QList<Json>& blocks)
{
    QString text;
    for (const Json& block : blocks) {
        if (typeOf(block) == u"text") {
            text = mcpTextField(block, "text");
            break;
        }
    }
    // A plain search for the quoted key spares most texts the parse.
    if (!text.contains(QStringLiteral("\"message_link\"")))
        return std::nullopt;
    const auto entries = parseJsonEntries(text, 2000, 6);
    if (!entries)
        return std::nullopt;
    for (const auto& [key, value] : *entries) {
        if (key != u"message_link" || !value.is_string())
            continue;
        // Compiled once, on first use. The host is spliced in as pattern source, so its dot must
        // stay escaped. Both ends are anchored, which rules out a query after the digits or
        // another host in front, and group 1 is the channel id in capitals and digits.
        static const JsRegExp pattern = JsRegExp::compile(QStringLiteral("^https://[a-z0-9-]+\\.") +
                                                          QLatin1String(kChatArchiveHost) +
                                                          QStringLiteral("/archives/([A-Z0-9]+)/p\\d+$"));
        const QString link = mcpTextForm(value);
        const auto match = pattern.matchFrom(link, 0);
        if (!match)
            return std::nullopt;
        return QPair<QString, QString>{QStringLiteral("#") + match->captures.value(1), link};
    }
    return std::nullopt;
}

int estimateMcpContentTokens(const QList<Json>& blocks)
{
    int total = 0;
    for (const Json& block : blocks) {
        const QString type = typeOf(block);
        if (type == u"text") {
            // A type of "text" can only have come from an object, so contains() and at() need no
            // further check.
            if (block.contains("text")) {
                // A text that is not text is the caller's fault and throws, as the contract says.
                total += int(QString::fromStdString(block.at("text").get<std::string>()).size() / 4);
            }
        } else if (type == u"image") {
            // A flat figure; the image data is not looked at.
            total += 1600;
        }
    }
    return total;
}

QString summarizeMcpContent(const QList<Json>& blocks, int maxChars)
{
    QString out;
    for (const Json& block : blocks) {
        const QString kind = typeOf(block);
        if (kind == u"text") {
            const QString t = mcpTextField(block, "text");
            if (!t.isEmpty())
                out += t + u'\n';
        } else if (kind == u"resource_link") {
            // The placeholder stands for a missing name; a name that is present but null reads as
            // empty text.
            const bool hasName = block.is_object() && block.contains("name");
            out += QStringLiteral("[resource] ") + (hasName ? mcpTextField(block, "name") : QStringLiteral("(unnamed resource)"));
            const QString uri = mcpTextField(block, "uri");
            if (!uri.isEmpty())
                out += QStringLiteral(" <") + uri + u'>';
            out += u'\n';
        } else if (kind == u"resource") {
            const bool hasUri = block.is_object() && block.contains("uri");
            out += QStringLiteral("[resource] ") + (hasUri ? mcpTextField(block, "uri") : QStringLiteral("(resource)")) + u'\n';
            const QString t = mcpTextField(block, "text");
            if (!t.isEmpty())
                out += t + u'\n';
        } else if (kind == u"image") {
            out += QStringLiteral("[image block]\n");
        } else if (kind == u"audio") {
            out += QStringLiteral("[audio block]\n");
        } else {
            out += u'[' + (kind.isEmpty() ? QStringLiteral("unknown") : kind) + QStringLiteral(" block]\n");
        }
        // Checked after a whole block is added, so the text can run past maxChars here and is cut
        // below. The marker comes on top of maxChars.
        if (out.size() >= maxChars)
            break;
    }
    out = out.trimmed();
    if (out.size() > maxChars)
        out = out.left(maxChars) + QStringLiteral("\n...(truncated)");
    return out;
}

// Builds a block with a trimmed, lower-case type and snake_case keys, such as mimeType to
// mime_type and blob to blob_base64. A missing or null type becomes "unknown".
Json normalizeMcpContentBlock(const Json& block)
{
    QString kind = QStringLiteral("unknown");
    if (block.is_object() && block.contains("type")) {
        const Json& t = block.at("type");
        if (!t.is_null()) {
            // A type that is not text is a malformed block; the caller does not catch it.
            kind = QString::fromStdString(t.get<std::string>()).trimmed().toLower();
        }
    }
    Json out = Json::object();
    out["type"] = kind;
    // Null counts as absent, so readers of the result never meet a null in a copied field.
    auto copy = [&](const char* from, const char* to) {
        if (block.is_object() && block.contains(from) && !block.at(from).is_null())
            out[to] = block.at(from);
    };
    if (kind == u"text") {
        out["text"] = mcpTextField(block, "text");
    } else if (kind == u"image") {
        copy("mimeType", "mime_type");
        copy("data", "data_base64");
        copy("url", "url");
        copy("alt", "alt");
    } else if (kind == u"audio") {
        copy("mimeType", "mime_type");
        copy("data", "data_base64");
        copy("url", "url");
    } else if (kind == u"resource_link") {
        copy("uri", "uri");
        copy("name", "name");
        copy("mimeType", "mime_type");
        copy("description", "description");
    } else if (kind == u"resource") {
        copy("uri", "uri");
        copy("mimeType", "mime_type");
        copy("text", "text");
        copy("blob", "blob_base64");
    }
    // The untouched block goes along, which keeps fields that were not copied within reach.
    out["raw"] = block;
    return out;
}

QList<Json> normalizeMcpContent(const QList<Json>& blocks)
{
    QList<Json> out;
    out.reserve(blocks.size());
    for (const Json& b : blocks)
        out.append(normalizeMcpContentBlock(b));
    return out;
}

QList<Json> mcpReadableBlocks(const QList<Json>& blocks, const std::function<Json(const QString& reason)>& note)
{
    QList<Json> out;
    out.reserve(blocks.size());
    for (const Json& block : blocks) {
        QString failure;
        try {
            // Run just to see whether they throw; the results are dropped. Both are needed:
            // {"type": 3} fails in the first, while {"type": "text", "text": 3} passes it as "3"
            // and fails in the second.
            normalizeMcpContentBlock(block);
            estimateMcpContentTokens({block});
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        // Outside the try, so an exception from note itself reaches the caller.
        out.append(failure.isEmpty() ? block : note(failure));
    }
    return out;
}

} // namespace tallisk
