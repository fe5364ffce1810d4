/*
 * Turns a checked bundle manifest into the stdio server entry that starts its MCP server.
 * getMcpConfigForManifest first merges the win32 override over the base description, then sends
 * the command and env values through dxtSubstitute and each argument through dxtSubstituteArg.
 * Both read user options from the same JSON object. The system folders come in as a parameter,
 * normally built by getSystemDirectories, so the substitution itself never reads the environment.
 */
#include "plugin_system/dxt/dxt_mcp_config.h"

#include "plugin_system/plugin_options_storage.h"
#include "utils/failures.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

// The pointer leads into values and is good only while that object lives. Null covers both a
// missing key and values that are no object.
const Json* optionValue(const Json& values, const QString& key)
{
    if (!values.is_object())
        return nullptr;
    const auto it = values.find(key.toStdString());
    return it == values.end() ? nullptr : &*it;
}

QString joinedText(const Json& value)
{
    if (!value.is_array())
        return optionValueText(value);
    QStringList items;
    for (const Json& e : value)
        items << optionValueText(e);
    return items.join(u',');
}

} // namespace

DxtSystemDirectories getSystemDirectories()
{
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = qEnvironmentVariable("USERPROFILE");
    // With neither variable set every folder stays empty, and dxtSubstitute then leaves the
    // matching placeholder in the text.
    auto under = [&home](const char* name) { return home.isEmpty() ? QString() : home + u'\\' + QLatin1String(name); };
    return {{QStringLiteral("HOME"), home},
            {QStringLiteral("DESKTOP"), under("Desktop")},
            {QStringLiteral("DOCUMENTS"), under("Documents")},
            {QStringLiteral("DOWNLOADS"), under("Downloads")}};
}

QString dxtSubstitute(const QString& text, const QString& folder, const DxtSystemDirectories& systemDirectories, const Json& values)
{
    QString out = text;
    out.replace(QStringLiteral("${__dirname}"), folder);
    out.replace(QStringLiteral("${pathSeparator}"), QStringLiteral("/"));
    out.replace(QStringLiteral("${/}"), QStringLiteral("/"));
    for (const auto& [name, path] : systemDirectories)
        if (!path.isEmpty())
            out.replace(QStringLiteral("${") + name + u'}', path);
    // User options go in last and in a single pass, so a value that itself holds a placeholder is
    // not expanded again.
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{user_config\\.([^}]+)\\}"));
    QString result;
    qsizetype last = 0;
    auto it = placeholder.globalMatch(out);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // For "--dirs=${user_config.paths}" and the list a, b the match spans 7 to 27: "--dirs="
        // is copied, "a,b" appended, and last becomes 27. A key without a value keeps its
        // placeholder text.
        result += QStringView(out).mid(last, m.capturedStart() - last);
        const Json* value = optionValue(values, m.captured(1));
        result += value ? joinedText(*value) : m.captured(0);
        last = m.capturedEnd();
    }
    result += QStringView(out).mid(last);
    return result;
}

QStringList dxtSubstituteArg(const QString& argument, const QString& folder, const DxtSystemDirectories& systemDirectories, const Json& values)
{
    static const QRegularExpression whole(QStringLiteral("^\\$\\{user_config\\.([^}]+)\\}$"));
    // Only a list takes this way, and an empty list yields no argument at all. A single value or
    // an unknown key falls through to dxtSubstitute and stays one argument.
    if (const QRegularExpressionMatch m = whole.match(argument); m.hasMatch()) {
        if (const Json* value = optionValue(values, m.captured(1)); value && value->is_array()) {
            QStringList out;
            for (const Json& e : *value)
                out << optionValueText(e);
            return out;
        }
    }
    return {dxtSubstitute(argument, folder, systemDirectories, values)};
}

McpServerConfig getMcpConfigForManifest(const QString& folder, const McpbManifest& manifest, const DxtSystemDirectories& systemDirectories,
                                        const Json& values)
{
    const QString failed = QStringLiteral("Failed to generate MCP server configuration from manifest \"%1\"").arg(manifest.name);
    if (!manifest.server.mcpConfig)
        throw FormatError(failed);
    const McpbMcpConfig& base = *manifest.server.mcpConfig;
    const McpbPlatformOverride* override = nullptr;
    for (const auto& [platform, o] : base.platformOverrides)
        if (platform == u"win32") {
            override = &o;
            break;
        }
    // The override's command and args replace the base ones whole, while its env is merged by name
    // below. An override command that is present but empty still wins, and is then refused as no
    // command.
    std::optional<QString> command = override && override->command ? override->command : base.command;
    const QStringList args = override && override->args ? *override->args : base.args;
    McpbStringMap env = base.env;
    if (override && override->env)
        for (const auto& [name, value] : *override->env) {
            // A name already in the base keeps its place and takes the new value; a new name goes
            // to the end.
            auto it = std::find_if(env.begin(), env.end(), [&name](const auto& e) { return e.first == name; });
            if (it != env.end())
                it->second = value;
            else
                env.append({name, value});
        }
    if (!command || command->isEmpty())
        throw FormatError(failed + QStringLiteral(": no command"));

    McpServerConfig config;
    config.type = McpTransport::stdio;
    config.scope = ConfigScope::dynamic;
    config.command = dxtSubstitute(*command, folder, systemDirectories, values);
    for (const QString& a : args)
        config.args += dxtSubstituteArg(a, folder, systemDirectories, values);
    for (const auto& [name, value] : env)
        config.env.emplace_back(name, dxtSubstitute(value, folder, systemDirectories, values));
    return config;
}

} // namespace tallisk
