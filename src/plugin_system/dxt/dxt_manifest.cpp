/*
 * Turns a manifest.json into an McpbManifest, or throws FormatError with the offending field in
 * the message. Bytes are decoded as UTF-8, the text is parsed as JSON, the required fields are
 * checked, and only then are the name, version, start description and user configuration copied
 * out. The helpers for optional fields share one rule: absent or null is left out, while a wrong
 * type ends the parse.
 */
#include "plugin_system/dxt/dxt_manifest.h"

#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/failures.h"

#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

// Never returns, so the code after a failed check can rely on the type that was checked.
[[noreturn]] void invalidManifest(const QString& what)
{
    throw FormatError(QStringLiteral("Invalid manifest: ") + what);
}

// The type is tested before the string is read, because reading another type as a string throws a
// JSON error instead of the manifest message. Blanks are not trimmed, so " " counts as text.
bool nonEmptyText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

// Absent or null is none; another type than a text ends the parse.
std::optional<QString> manifestOptText(const Json& object, const char* key, const QString& where)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        invalidManifest(where + QStringLiteral(" must be a string"));
    return QString::fromStdString(it->get<std::string>());
}

// Only the array itself is checked. Its elements may be of another type than string, since
// optionValueText() supplies the text for each.
QStringList textList(const Json& value, const QString& where)
{
    if (!value.is_array())
        invalidManifest(where + QStringLiteral(" must be an array"));
    QStringList out;
    for (const Json& e : value)
        out << optionValueText(e);
    return out;
}

McpbStringMap textMap(const Json& value, const QString& where)
{
    if (!value.is_object())
        invalidManifest(where + QStringLiteral(" must be an object"));
    McpbStringMap out;
    for (auto it = value.begin(); it != value.end(); ++it)
        out.append({QString::fromStdString(it.key()), optionValueText(*it)});
    return out;
}

// The where argument is the dotted path of this override and prefixes its errors, as in
// "server.mcp_config.platform_overrides.win32.args must be an array".
McpbPlatformOverride parseOverride(const Json& value, const QString& where)
{
    if (!value.is_object())
        invalidManifest(where + QStringLiteral(" must be an object"));
    McpbPlatformOverride o;
    o.command = manifestOptText(value, "command", where + QStringLiteral(".command"));
    if (const auto it = value.find("args"); it != value.end() && !it->is_null())
        o.args = textList(*it, where + QStringLiteral(".args"));
    if (const auto it = value.find("env"); it != value.end() && !it->is_null())
        o.env = textMap(*it, where + QStringLiteral(".env"));
    return o;
}

// Expects an object, which the caller has checked. The overrides are collected beside the base
// values and not merged into them.
McpbMcpConfig parseMcpConfig(const Json& value)
{
    McpbMcpConfig c;
    c.command = manifestOptText(value, "command", QStringLiteral("server.mcp_config.command"));
    if (const auto it = value.find("args"); it != value.end() && !it->is_null())
        c.args = textList(*it, QStringLiteral("server.mcp_config.args"));
    if (const auto it = value.find("env"); it != value.end() && !it->is_null())
        c.env = textMap(*it, QStringLiteral("server.mcp_config.env"));
    if (const auto it = value.find("platform_overrides"); it != value.end() && !it->is_null()) {
        if (!it->is_object())
            invalidManifest(QStringLiteral("server.mcp_config.platform_overrides must be an object"));
        // Platform names are kept as written and not compared with the running system, so a
        // malformed override for another platform ends the parse too.
        for (auto p = it->begin(); p != it->end(); ++p) {
            const QString platform = QString::fromStdString(p.key());
            c.platformOverrides.append({platform, parseOverride(*p, QStringLiteral("server.mcp_config.platform_overrides.") + platform)});
        }
    }
    return c;
}

} // namespace

McpbManifest parseAndValidateManifestFromBytes(const QByteArray& bytes)
{
    // Stateless decoding treats a character cut off at the end of the bytes as an error, instead
    // of holding it back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works only when its result is converted to a QString, so this line must name the
    // type and come before hasError().
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 in manifest.json"));
    return parseAndValidateManifestFromText(text);
}

McpbManifest parseAndValidateManifestFromText(const QString& text)
{
    Json json;
    try {
        json = parsePluginJson(text.toUtf8());
    } catch (const std::exception& e) {
        // Rethrown as FormatError to match the other rejections, with the parser's own message
        // kept.
        throw FormatError(QStringLiteral("Invalid JSON in manifest.json: ") + QString::fromUtf8(e.what()));
    }
    if (!json.is_object())
        invalidManifest(QStringLiteral("not a JSON object"));
    // A wrong type is reported like a missing field: a numeric 1.0 as version gives "version is
    // required". The value of manifest_version is not compared with anything.
    if (!nonEmptyText(json, "manifest_version"))
        invalidManifest(QStringLiteral("manifest_version is required"));
    if (!nonEmptyText(json, "name"))
        invalidManifest(QStringLiteral("name is required"));
    if (!nonEmptyText(json, "version"))
        invalidManifest(QStringLiteral("version is required"));
    // An empty description passes, unlike an empty name. contains() comes first because operator[]
    // on a mutable object would insert a null for a missing key.
    if (!json.contains("description") || !json["description"].is_string())
        invalidManifest(QStringLiteral("description is required"));
    if (!json.contains("author") || !json["author"].is_object())
        invalidManifest(QStringLiteral("author is required"));
    if (!json.contains("server") || !json["server"].is_object())
        invalidManifest(QStringLiteral("server is required"));
    // The email and url of the author are read only to check their type; the values are dropped.
    const Json& author = json["author"];
    if (!nonEmptyText(author, "name"))
        invalidManifest(QStringLiteral("author.name is required"));
    (void)manifestOptText(author, "email", QStringLiteral("author.email"));
    (void)manifestOptText(author, "url", QStringLiteral("author.url"));
    const Json& server = json["server"];
    if (!nonEmptyText(server, "type"))
        invalidManifest(QStringLiteral("server.type is required"));
    (void)manifestOptText(server, "entry_point", QStringLiteral("server.entry_point"));

    McpbManifest m;
    m.name = QString::fromStdString(json["name"].get<std::string>());
    m.version = QString::fromStdString(json["version"].get<std::string>());
    // Any other value than an object counts as no start description.
    if (const auto it = server.find("mcp_config"); it != server.end() && it->is_object())
        m.server.mcpConfig = parseMcpConfig(*it);
    // A null is passed on here too, unlike in the optional fields above, so parseUserConfigMap()
    // decides what to make of it.
    if (const auto it = json.find("user_config"); it != json.end())
        m.userConfig = parseUserConfigMap(*it);
    return m;
}

} // namespace tallisk
