/*
 * Gathers the MCP servers that plugins declare and turns them into entries the client can start.
 * extractMcpServersFromPlugins walks the enabled plugins; for each one loadPluginMcpServers
 * flattens the list from pluginMcpSources into a map keyed by the plugin's own short server names.
 * Each entry then has its placeholders filled and is stored again under a name that carries plugin
 * and marketplace. Names that would clash as tool names are taken out last, when the whole map is
 * known. A server that cannot be resolved becomes an error beside the map, and the others go on.
 */
#include "plugin_system/plugin_mcp_loader.h"

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "services/mcp/env_expansion.h"
#include "services/mcp/mcp_tool_names.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace tallisk {

namespace {

// Values that are not objects are skipped without an error, which lets loadMcpServersFromFile pass
// a whole file here: {"db": {...}, "num": 3} yields only "db".
void addInlineMcpServers(McpServerMap& servers, const Json& object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->is_object())
            continue;
        try {
            servers.put(QString::fromStdString(it.key()), McpServerConfig::fromJson(*it, ConfigScope::dynamic));
        } catch (const std::exception&) {
            // An entry the MCP client cannot read is left out.
        }
    }
}

// The order of calls decides which of two entries with one name stays, so sources have to be added
// in the order pluginMcpSources lists them.
void addMcpServers(McpServerMap& into, const McpServerMap& from)
{
    for (const auto& [name, config] : from)
        into.put(name, config);
}

// No values and an empty object mean different things to the caller: with none,
// resolvePluginMcpEnvironment skips the option pass and placeholders stay as written; with an
// object, even an empty one, the pass runs and a missing option is an error.
std::optional<PluginOptionValues> buildMcpUserConfig(const LoadedPlugin& plugin, const QString& serverName)
{
    std::optional<PluginOptionValues> pluginValues;
    if (plugin.manifest.userConfig)
        pluginValues = loadPluginOptions(plugin.source);
    std::optional<PluginOptionValues> serverValues;
    if (plugin.manifest.channels)
        for (const PluginManifestChannel& channel : *plugin.manifest.channels)
            if (channel.server == serverName) {
                if (channel.userConfig)
                    serverValues = loadMcpServerUserConfig(plugin.source, serverName);
                // The first channel naming the server decides, even when it has no options of its
                // own; later channels for the same server are not looked at.
                break;
            }
    if (!pluginValues && !serverValues)
        return std::nullopt;
    // The channel's values are laid over the plugin's: {"region": "eu"} from the plugin and
    // {"region": "us"} from the channel give "us", while keys only the plugin has stay.
    Json out = pluginValues.value_or(Json::object());
    if (serverValues && serverValues->is_object())
        for (auto it = serverValues->begin(); it != serverValues->end(); ++it)
            out[it.key()] = *it;
    return out;
}

} // namespace

std::optional<McpServerMap> loadMcpServersFromFile(const QString& root, const QString& relativePath, PluginFileReads* reads)
{
    Json json;
    try {
        std::optional<Json> read = readPluginComponentJson(root, relativePath, reads);
        if (!read)
            return std::nullopt;
        json = std::move(*read);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!json.is_object())
        return std::nullopt;
    // Both shapes are read: {"mcpServers": {"db": {...}}} and the bare {"db": {...}}. When
    // "mcpServers" is there but is no object, the file counts as bare and that key is then skipped
    // as a value that is not an object.
    const auto wrapped = json.find("mcpServers");
    McpServerMap servers;
    addInlineMcpServers(servers, wrapped != json.end() && wrapped->is_object() ? *wrapped : json);
    if (servers.isEmpty())
        return std::nullopt;
    return servers;
}

// Bundles are only listed by path, not opened or fetched, so the names a plugin declares can be
// asked for without a download.
QList<PluginMcpSource> pluginMcpSources(const LoadedPlugin& plugin, PluginErrors& errors)
{
    QList<PluginMcpSource> out;
    const auto fromPath = [&](const QString& path) {
        // A file elsewhere could change after the user agreed to what it held.
        const std::optional<QString> inside = pluginPathInside(plugin.path, path);
        if (!inside) {
            errors << PluginError::generic(plugin.source, plugin.name, QStringLiteral("Path escapes the plugin folder: %1 (mcpServers)").arg(path));
            return;
        }
        // The path goes on as the manifest wrote it, not as resolved: the bundle handler derives
        // the name of its metadata file from this very text.
        if (isMcpbSource(path)) {
            out << PluginMcpSource{path, {}};
        } else if (std::optional<McpServerMap> file = loadMcpServersFromFile(plugin.path, path, plugin.reads.get())) {
            out << PluginMcpSource{{}, std::move(*file)};
        }
    };
    const auto inline_ = [&](const Json& object) {
        McpServerMap servers;
        addInlineMcpServers(servers, object);
        if (!servers.isEmpty())
            out << PluginMcpSource{{}, std::move(servers)};
    };
    // Read whether or not the manifest mentions it, and put first so that a manifest entry of the
    // same name comes later and wins.
    if (std::optional<McpServerMap> file = loadMcpServersFromFile(plugin.path, QStringLiteral(".mcp.json"), plugin.reads.get()))
        out << PluginMcpSource{{}, std::move(*file)};
    const Json& declared = plugin.manifest.mcpServers;
    // A string is one path, an array may mix paths and inline maps, an object is one inline map.
    // Anything else, such as a number in the array, is passed over without an error.
    if (declared.is_string()) {
        fromPath(QString::fromStdString(declared.get<std::string>()));
    } else if (declared.is_array()) {
        for (const Json& element : declared) {
            if (element.is_string())
                fromPath(QString::fromStdString(element.get<std::string>()));
            else if (element.is_object())
                inline_(element);
        }
    } else if (declared.is_object()) {
        inline_(declared);
    }
    return out;
}

// The plugin is taken by value because the coroutine can be suspended while a bundle loads, when a
// reference to the caller's object might no longer hold.
Task<PluginMcpServers> loadPluginMcpServers(LoadedPlugin plugin)
{
    PluginMcpServers out;
    for (const PluginMcpSource& source : pluginMcpSources(plugin, out.errors)) {
        // An empty bundle path marks a source whose servers are already in hand.
        if (source.bundle.isEmpty()) {
            addMcpServers(out.servers, source.servers);
            continue;
        }
        // Bundles are awaited one at a time, which keeps the order of the sources. One that fails
        // comes back as errors, and the sources after it are still loaded.
        McpbServers bundle = co_await loadMcpServersFromMcpb(plugin, source.bundle);
        addMcpServers(out.servers, bundle.servers);
        out.errors += bundle.errors;
    }
    co_return out;
}

std::optional<PluginOptionValues> pluginMcpUserConfig(const LoadedPlugin& plugin, const QString& serverName)
{
    // Null stands for "no values" while the result passes through the plugin's reads as plain
    // Json, and becomes none again below. An empty object is not null and stays a value.
    const auto build = [&] { return buildMcpUserConfig(plugin, serverName).value_or(Json()); };
    Json values = plugin.reads ? plugin.reads->options(QStringLiteral("mcp-server:") + serverName, build) : build();
    if (values.is_null())
        return std::nullopt;
    return values;
}

// The result is built field by field from an empty entry, so whatever is not set here does not
// reach the client. A field added to McpServerConfig needs a line here too.
McpServerConfig resolvePluginMcpEnvironment(const McpServerConfig& entry, const LoadedPlugin& plugin, const QString& userId,
                                            const std::optional<PluginOptionValues>& values)
{
    // Each pass works on the output of the one before, so text put in by an earlier pass is read
    // again by the later ones. Changing the order changes results.
    auto resolve = [&](const QString& value) {
        QString out = substitutePluginVariables(value, plugin.path, plugin.source, userId);
        if (values)
            out = substituteUserConfigVariables(out, *values);
        return expandEnvVarsInString(out).expanded;
    };
    McpServerConfig r;
    r.type = entry.type;
    r.scope = ConfigScope::dynamic;
    r.oauth = entry.oauth;
    r.disabled = entry.disabled;
    // A plugin's server always runs with the client's own call timeout.
    r.timeoutMs.reset();
    // Replaces in place when the name is there already, so a variable is listed once and keeps its
    // first position.
    auto set = [&r](const QString& name, const QString& value) {
        for (auto& e : r.env)
            if (e.first == name) {
                e.second = value;
                return;
            }
        r.env.emplace_back(name, value);
    };
    const auto setPluginFolders = [&] {
        set(QStringLiteral("DOVIVO_PLUGIN_ROOT"), plugin.path);
        set(QStringLiteral("DOVIVO_PLUGIN_DATA"), PluginDirectories::pluginDataDir(userId, plugin.source));
    };
    // A server that is not started as a process takes no command, arguments or declared env from
    // its entry; its env stays empty unless a headers helper has to run.
    if (entry.type != McpTransport::stdio) {
        if (entry.url)
            r.url = resolve(*entry.url);
        for (const auto& [name, value] : entry.headers)
            r.headers.emplace_back(name, resolve(value));
        r.headersHelper = entry.headersHelper;
        // The helper's shell line names the plugin's files as a command does: it reads the root
        // from its environment, as a hook does, so the path is never spliced into shell text.
        if (r.headersHelper) {
            setPluginFolders();
            set(QStringLiteral("QV_PLUGIN_ROOT"), plugin.path);
        }
        return r;
    }
    // Set before the entry's own variables, so an entry that declares one of these names replaces
    // the default value.
    setPluginFolders();
    for (const auto& [name, value] : entry.env)
        set(name, resolve(value));
    if (entry.command)
        r.command = resolve(*entry.command);
    for (const QString& a : entry.args)
        r.args << resolve(a);
    return r;
}

// "tools" stays "tools", "a_b" becomes "-a-005fb", "-a" becomes "--002da" and an empty part
// becomes "-". A leading "-" marks the encoded form, and a name kept as it is cannot start with
// one, so the two forms never meet.
QString pluginMcpNamePart(const QString& part)
{
    // ASCII ranges are spelled out because QChar's own letter test also accepts letters of other
    // scripts.
    const auto plain = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); };
    if (!part.isEmpty() && !part.startsWith(u'-') && std::all_of(part.begin(), part.end(), [&](QChar c) { return plain(c) || c == u'-'; }))
        return part;
    QString out = QStringLiteral("-");
    for (const QChar c : part)
        out += plain(c) ? QString(c) : QStringLiteral("-%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
    return out;
}

QString pluginMcpServerName(const LoadedPlugin& plugin, const QString& server)
{
    // The marketplace is part of the name: a plugin of the same name from another marketplace
    // gets rules, tokens and client ids of its own, never this one's. Tool names keep letters,
    // digits, "-" and "_" and make "@" and ":" an "_", so each part is kept to letters, digits
    // and "-": "a@b_c" and "a_b@c" then name tools of their own.
    const ParsedPluginIdentifier id = parsePluginIdentifier(plugin.source);
    // Without a marketplace the second part is "-", which no named marketplace can produce. The
    // server's name is added as written; look-alikes among those are left to refuseLookAlikeNames.
    return QStringLiteral("plugin:") + pluginMcpNamePart(id.name) + u'@' + pluginMcpNamePart(id.marketplace.value_or(QString())) + u':' + server;
}

namespace {

// The name the server had before the marketplace was part of it, which the user's tokens and
// deny and ask rules may still be kept under.
QString formerPluginMcpServerName(const LoadedPlugin& plugin, const QString& server)
{
    return QStringLiteral("plugin:") + plugin.name + u':' + server;
}

} // namespace

QStringList pluginDeclaredMcpServerNames(const LoadedPlugin& plugin)
{
    // Dropped here because loadPluginMcpServers lists the same sources and hands the same errors
    // on.
    PluginErrors ignored;
    QStringList out;
    for (const PluginMcpSource& source : pluginMcpSources(plugin, ignored)) {
        // A bundle that has not been extracted yet has no known name and adds nothing.
        if (!source.bundle.isEmpty())
            if (const std::optional<QString> name = extractedMcpbServerName(plugin.path, source.bundle))
                out << pluginMcpServerName(plugin, *name) << formerPluginMcpServerName(plugin, *name);
        for (const auto& [name, entry] : source.servers)
            out << pluginMcpServerName(plugin, name) << formerPluginMcpServerName(plugin, name);
    }
    // A server declared both in .mcp.json and in the manifest would otherwise give its two names
    // twice.
    out.removeDuplicates();
    return out;
}

namespace {

// Names that read alike once made tool names ("a.b" and "a_b") would share tool names and the
// rules given for them: none of them starts, whichever came first.
void refuseLookAlikeNames(PluginMcpServers& out, const QHash<QString, const LoadedPlugin*>& owners)
{
    // Groups the full names by their tool name form first, so that every member of a clashing
    // group is refused and none stays because of its place in the map.
    QHash<QString, QStringList> byToolName;
    for (const auto& [name, entry] : out.servers)
        byToolName[normalizeNameForMcp(name)] << name;
    for (auto it = byToolName.cbegin(); it != byToolName.cend(); ++it) {
        if (it.value().size() < 2)
            continue;
        // Each refused server gets its own error naming the others. Removing from out.servers does
        // not disturb this loop, which walks the separate group list.
        for (const QString& name : it.value()) {
            const LoadedPlugin* owner = owners.value(name);
            QStringList others = it.value();
            others.removeAll(name);
            out.errors << PluginError::generic(owner ? owner->source : QString(), owner ? owner->name : QString(),
                                               QStringLiteral("MCP server %1 is not started: its tools would be named like those of %2")
                                                   .arg(name, others.join(QStringLiteral(", "))));
            out.servers.remove(name);
        }
    }
}

} // namespace

Task<PluginMcpServers> extractMcpServersFromPlugins(QList<LoadedPlugin> plugins, QString userId)
{
    PluginMcpServers out;
    // Points into the plugins parameter, which lives in the coroutine's frame until the end; the
    // list must not change while these pointers are in use.
    QHash<QString, const LoadedPlugin*> owners;
    for (const LoadedPlugin& plugin : plugins) {
        if (!plugin.enabled)
            continue;
        PluginMcpServers own = co_await loadPluginMcpServers(plugin);
        out.errors += own.errors;
        for (const auto& [name, entry] : own.servers) {
            // Caught per server: an option without a value costs only the server that asks for it.
            try {
                McpServerConfig resolved = resolvePluginMcpEnvironment(entry, plugin, userId, pluginMcpUserConfig(plugin, name));
                resolved.formerNames = QStringList{formerPluginMcpServerName(plugin, name)};
                out.servers.put(pluginMcpServerName(plugin, name), resolved);
                owners.insert(pluginMcpServerName(plugin, name), &plugin);
            } catch (...) {
                out.errors << PluginError::generic(name, plugin.name, failureText(std::current_exception()));
            }
        }
    }
    // Needs the map of all plugins, so it has to stay behind the loop.
    refuseLookAlikeNames(out, owners);
    co_return out;
}

} // namespace tallisk
