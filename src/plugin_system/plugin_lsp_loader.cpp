/*
 * Collects the language servers that plugins bring and turns them into configurations ready to
 * start. For one plugin, getPluginLspServers loads .lsp.json and the manifest's entries, resolves
 * the placeholders in each config, then adds the plugin's prefix, scope and source; lspServersOf
 * repeats this over a list of plugins and merges the results. Parsing and resolving report bad
 * input by throwing, and the loops around them catch per server, so one bad server does not take
 * the others with it. Resolving has to come before scoping, because it clears the scope and source
 * that scoping sets.
 */
#include "plugin_system/plugin_lsp_loader.h"

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_loader_core.h"
#include "services/mcp/env_expansion.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cstdio>

namespace tallisk {

namespace {

// Being noreturn lets callers use the value right after their type check without an else branch.
[[noreturn]] void lspWrongType(const char* key, const char* type)
{
    throw FormatError(QStringLiteral("LSP \"%1\" must be %2").arg(QLatin1String(key), QLatin1String(type)));
}

// Treats an explicit null like a missing key, so {"args": null} is the same as no "args". The
// pointer leads into json and is valid only while that object lives unchanged.
const Json* lspMember(const Json& json, const char* key)
{
    const auto it = json.find(key);
    return it == json.end() || it->is_null() ? nullptr : &*it;
}

// Absent or null gives nullopt, while a value of another type throws; the two are kept apart so a
// mistyped setting is not taken for an unset one.
std::optional<QString> lspOptText(const Json& json, const char* key)
{
    const Json* v = lspMember(json, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        lspWrongType(key, "a string");
    return QString::fromStdString(v->get<std::string>());
}

std::optional<int> lspOptInt(const Json& json, const char* key)
{
    const Json* v = lspMember(json, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        lspWrongType(key, "a number");
    // Fractions are accepted and cut toward zero: 2500.7 becomes 2500.
    return int(v->get<double>());
}

// Replaces a server of the same name where it stands, so the list keeps the position of the first
// and the config of the last. With [ts, py] in the list, putting ts again still leaves ts in
// front.
void putLspServer(LspServerConfigs& servers, const QString& name, LspServerConfig config)
{
    for (auto& e : servers)
        if (e.first == name) {
            e.second = std::move(config);
            return;
        }
    servers.append({name, std::move(config)});
}

// Gives nullopt when the file cannot be read, is not a JSON object, or holds no valid server. The
// reason is not passed on; the caller decides whether that is an error.
std::optional<LspServerConfigs> loadLspServersFromFile(const QString& root, const QString& relativePath, PluginFileReads* reads)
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
    LspServerConfigs out;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!it->is_object())
            continue;
        // An entry that fails its check is dropped without a report, and the rest of the file
        // still loads.
        try {
            putLspServer(out, QString::fromStdString(it.key()), parsePluginLspServerConfig(*it));
        } catch (const std::exception&) {
        }
    }
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

// serverName also carries a file path when the manifest entry at fault names a file, since no
// server name is known then.
PluginError lspInvalidError(const QString& plugin, const QString& serverName, const QString& validationError)
{
    PluginError e;
    e.kind = PluginError::Kind::lspConfigInvalid;
    e.source = QStringLiteral("plugin");
    e.plugin = plugin;
    e.serverName = serverName;
    e.validationError = validationError;
    return e;
}

// The value may be an object of servers, a path to a JSON file, or an array mixing both. Items are
// handled in order and merged into servers, so a later item overrides an earlier one and also what
// .lsp.json had put there.
void loadLspServersFromManifest(const Json& value, const QString& root, const QString& pluginName, LspServerConfigs& servers,
                                PluginErrors& errors, PluginFileReads* reads)
{
    // A single object or string is wrapped into an array of one, so one loop serves both forms.
    const Json items = value.is_array() ? value : Json::array({value});
    for (const Json& item : items) {
        if (item.is_object()) {
            for (auto it = item.begin(); it != item.end(); ++it) {
                if (!it->is_object())
                    continue;
                const QString name = QString::fromStdString(it.key());
                try {
                    putLspServer(servers, name, parsePluginLspServerConfig(*it));
                } catch (...) {
                    // Unlike entries read from a file, a bad inline entry is reported under its
                    // own name; the loop then goes on with the next.
                    errors << lspInvalidError(pluginName, name, failureText(std::current_exception()));
                }
            }
        } else if (item.is_string()) {
            const QString path = QString::fromStdString(item.get<std::string>());
            // Judged where its links lead, like every other path a manifest names.
            const std::optional<QString> inside = pluginPathInside(root, path);
            if (!inside) {
                errors << lspInvalidError(pluginName, path, QStringLiteral("Invalid path: must be relative and within plugin directory"));
                continue;
            }
            // The loader takes a path relative to the plugin's root, so the checked location is
            // turned back into one rather than passing on the manifest's text.
            const std::optional<LspServerConfigs> file = loadLspServersFromFile(root, QDir(root).relativeFilePath(*inside), reads);
            if (!file) {
                errors << lspInvalidError(pluginName, path, QStringLiteral("Failed to parse JSON file"));
                continue;
            }
            for (const auto& [name, config] : *file)
                putLspServer(servers, name, config);
        }
    }
}

} // namespace

// Only command and extensionToLanguage are required. Checks run from top to bottom and the first
// broken rule throws, so a config with several mistakes reports just one; keys not looked up here
// are ignored.
LspServerConfig parsePluginLspServerConfig(const Json& json)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("LSP server config must be an object"));
    LspServerConfig c;
    const Json* command = lspMember(json, "command");
    if (!command || !command->is_string() || command->get<std::string>().empty())
        throw FormatError(QStringLiteral("LSP \"command\" must be a non-empty string"));
    c.command = QString::fromStdString(command->get<std::string>());
    // A space is taken as a sign of arguments unless the command is an absolute path: "pyls
    // --stdio" is refused, "/opt/my server/ls" passes. The raw text is judged, before placeholders
    // are resolved.
    if (c.command.contains(u' ') && !c.command.startsWith(u'/'))
        throw FormatError(QStringLiteral("Command should not contain spaces. Use args array for arguments."));
    const Json* extensions = lspMember(json, "extensionToLanguage");
    if (!extensions || !extensions->is_object() || extensions->empty())
        throw FormatError(QStringLiteral("extensionToLanguage must have at least one mapping"));
    for (auto it = extensions->begin(); it != extensions->end(); ++it) {
        if (!it->is_string())
            lspWrongType("extensionToLanguage", "an object of strings");
        c.extensionToLanguage.append({QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>())});
    }
    // Without a transport, the default of LspServerConfig stays.
    if (const Json* transport = lspMember(json, "transport")) {
        // A value that is not a string is dumped as JSON so the message can show it: 5 gives
        // "Unknown LSP transport: 5".
        const QString name = transport->is_string() ? QString::fromStdString(transport->get<std::string>()) : QString::fromStdString(transport->dump());
        if (name == u"stdio")
            c.transport = LspTransport::stdio;
        else if (name == u"socket")
            c.transport = LspTransport::socket;
        else
            throw FormatError(QStringLiteral("Unknown LSP transport: ") + name);
    }
    if (const Json* args = lspMember(json, "args")) {
        if (!args->is_array())
            lspWrongType("args", "an array of strings");
        for (const Json& a : *args) {
            if (!a.is_string())
                lspWrongType("args", "an array of strings");
            c.args << QString::fromStdString(a.get<std::string>());
        }
    }
    if (const Json* env = lspMember(json, "env")) {
        if (!env->is_object())
            lspWrongType("env", "an object of strings");
        for (auto it = env->begin(); it != env->end(); ++it) {
            if (!it->is_string())
                lspWrongType("env", "an object of strings");
            c.env.insert(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
        }
    }
    // Here contains() is used rather than lspMember, so an explicit null counts as given, is kept,
    // and is written out again as null. The same goes for settings.
    if (json.contains("initializationOptions"))
        c.initializationOptions = json["initializationOptions"];
    if (json.contains("settings"))
        c.settings = json["settings"];
    c.workspaceFolder = lspOptText(json, "workspaceFolder");
    c.startupTimeout = lspOptInt(json, "startupTimeout");
    c.shutdownTimeout = lspOptInt(json, "shutdownTimeout");
    if (const Json* restart = lspMember(json, "restartOnCrash")) {
        if (!restart->is_boolean())
            lspWrongType("restartOnCrash", "a boolean");
        c.restartOnCrash = restart->get<bool>();
    }
    c.maxRestarts = lspOptInt(json, "maxRestarts");
    c.scope = lspOptText(json, "scope");
    c.source = lspOptText(json, "source");
    return c;
}

// Writes command, extensionToLanguage and transport in all cases, the transport even when the
// config never named one. Empty args and env and unset optionals are left out instead of being
// written as empty or null.
Json pluginLspServerConfigToJson(const LspServerConfig& c)
{
    Json out{{"command", c.command}};
    if (!c.args.isEmpty())
        out["args"] = c.args;
    // Starting from an object makes an empty mapping come out as {} instead of null.
    Json extensions = Json::object();
    for (const auto& [ext, language] : c.extensionToLanguage)
        extensions[ext.toStdString()] = language;
    out["extensionToLanguage"] = extensions;
    out["transport"] = c.transport == LspTransport::socket ? "socket" : "stdio";
    if (!c.env.isEmpty()) {
        Json env = Json::object();
        for (auto it = c.env.begin(); it != c.env.end(); ++it)
            env[it.key().toStdString()] = it.value();
        out["env"] = env;
    }
    if (c.initializationOptions)
        out["initializationOptions"] = *c.initializationOptions;
    if (c.settings)
        out["settings"] = *c.settings;
    if (c.workspaceFolder)
        out["workspaceFolder"] = *c.workspaceFolder;
    if (c.startupTimeout)
        out["startupTimeout"] = *c.startupTimeout;
    if (c.shutdownTimeout)
        out["shutdownTimeout"] = *c.shutdownTimeout;
    if (c.restartOnCrash)
        out["restartOnCrash"] = *c.restartOnCrash;
    if (c.maxRestarts)
        out["maxRestarts"] = *c.maxRestarts;
    if (c.scope)
        out["scope"] = *c.scope;
    if (c.source)
        out["source"] = *c.source;
    return out;
}

std::optional<LspServerConfigs> loadPluginLspServers(const LoadedPlugin& plugin, PluginErrors& errors)
{
    // A missing or unusable .lsp.json counts as an empty list and adds no error, so a plugin may
    // declare its servers in the manifest alone.
    LspServerConfigs servers = loadLspServersFromFile(plugin.path, QStringLiteral(".lsp.json"), plugin.reads.get()).value_or(LspServerConfigs{});
    const Json& spec = plugin.manifest.lspServers;
    if (!spec.is_null())
        loadLspServersFromManifest(spec, plugin.path, plugin.name, servers, errors, plugin.reads.get());
    if (servers.isEmpty())
        return std::nullopt;
    return servers;
}

// Resolves placeholders in env values, command, args and workspaceFolder. The other settings, such
// as initializationOptions and settings, are copied as they are.
LspServerConfig resolvePluginLspEnvironment(const LspServerConfig& config, const LoadedPlugin& plugin, const QString& userId,
                                            const std::optional<PluginOptionValues>& values)
{
    QStringList missing;
    // Plugin variables come first, then the user's options if there are any, and environment
    // variables last, on the text the earlier steps produced. Names missing from the environment
    // are collected once each, and only when report is set.
    auto resolve = [&](const QString& value, bool report) {
        QString out = substitutePluginVariables(value, plugin.path, plugin.source, userId);
        if (values)
            out = substituteUserConfigVariables(out, *values);
        const ExpandResult expanded = expandEnvVarsInString(out);
        if (report)
            for (const QString& name : expanded.missingVars)
                if (!missing.contains(name))
                    missing << name;
        return expanded.expanded;
    };
    LspServerConfig r = config;
    // The plugin's own entries go in after the two built-in ones, so an entry with the same key
    // replaces the built-in value. The loop reads config.env because r.env has just been emptied.
    r.env.clear();
    r.env.insert(QStringLiteral("DOVIVO_PLUGIN_ROOT"), plugin.path);
    r.env.insert(QStringLiteral("DOVIVO_PLUGIN_DATA"), PluginDirectories::pluginDataDir(userId, plugin.source));
    for (auto it = config.env.begin(); it != config.env.end(); ++it)
        r.env.insert(it.key(), resolve(it.value(), true));
    if (!missing.isEmpty())
        std::fprintf(stderr, "Missing environment variables in plugin LSP config: %s\n", qPrintable(missing.join(QStringLiteral(", "))));
    // Unset variables in the command, args and workspace folder are not listed in the message
    // above.
    r.command = resolve(config.command, false);
    r.args.clear();
    for (const QString& a : config.args)
        r.args << resolve(a, false);
    if (config.workspaceFolder)
        r.workspaceFolder = resolve(*config.workspaceFolder, false);
    // Whatever scope or source the plugin wrote for itself is dropped; addPluginScopeToLspServers
    // fills both in.
    r.scope.reset();
    r.source.reset();
    return r;
}

// Server "ts" of plugin "tools" becomes "plugin:tools:ts", which keeps equal server names of
// differently named plugins apart. Call it once per list: a second pass would add the prefix
// again.
LspServerConfigs addPluginScopeToLspServers(const LspServerConfigs& servers, const QString& pluginName)
{
    LspServerConfigs out;
    for (const auto& [name, config] : servers) {
        LspServerConfig scoped = config;
        scoped.scope = QStringLiteral("dynamic");
        scoped.source = pluginName;
        out.append({QStringLiteral("plugin:") + pluginName + u':' + name, std::move(scoped)});
    }
    return out;
}

// Gives nullopt for a disabled plugin, before any of its files are read, and also when no server
// is left after loading and resolving.
std::optional<LspServerConfigs> getPluginLspServers(const LoadedPlugin& plugin, const QString& userId, PluginErrors& errors)
{
    if (!plugin.enabled)
        return std::nullopt;
    const std::optional<LspServerConfigs> servers = loadPluginLspServers(plugin, errors);
    if (!servers)
        return std::nullopt;
    // Stays empty when the manifest declares no userConfig, and resolving then skips the option
    // step.
    std::optional<PluginOptionValues> values;
    if (plugin.manifest.userConfig)
        values = pluginOptionsAsRead(plugin);
    LspServerConfigs resolved;
    for (const auto& [name, config] : *servers) {
        try {
            resolved.append({name, resolvePluginLspEnvironment(config, plugin, userId, values)});
        } catch (...) {
            // The server that failed is left out and reported under its bare name, as the prefix
            // is only added further down.
            errors << PluginError::generic(name, plugin.name, failureText(std::current_exception()));
        }
    }
    if (resolved.isEmpty())
        return std::nullopt;
    return addPluginScopeToLspServers(resolved, plugin.name);
}

namespace {

// The flag told controls only the count messages here; the note about missing environment
// variables is printed either way.
LspServerConfigs lspServersOf(const QList<LoadedPlugin>& plugins, const QString& userId, PluginErrors& errors, bool told)
{
    LspServerConfigs out;
    for (const LoadedPlugin& plugin : plugins) {
        const std::optional<LspServerConfigs> servers = getPluginLspServers(plugin, userId, errors);
        if (!servers)
            continue;
        for (const auto& [name, config] : *servers)
            putLspServer(out, name, config);
        if (told)
            std::fprintf(stderr, "[lsp] Loaded %d LSP server(s) from plugin: %s\n", int(servers->size()), qPrintable(plugin.name));
    }
    // Counted after merging, so the total can be lower than the sum of the counts per plugin when
    // full names coincide.
    if (told)
        std::fprintf(stderr, "[lsp] Total LSP servers loaded: %d\n", int(out.size()));
    return out;
}

} // namespace

LspServerConfigs extractLspServersFromPlugins(const QList<LoadedPlugin>& plugins, const QString& userId, PluginErrors& errors)
{
    return lspServersOf(plugins, userId, errors, true);
}

void retainPluginLspServers(const QList<LoadedPlugin>& enabled, const QString& userId)
{
    PluginErrors ignored; // told where the servers start
    // Goes through the same function as extractLspServersFromPlugins, so both build server names
    // and resolve values by the same rules.
    retainLspServers(lspServersOf(enabled, userId, ignored, false));
}

} // namespace tallisk
