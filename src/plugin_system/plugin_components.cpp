#include "plugin_system/plugin_components.h"

#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "utils/hooks/hook_config.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// Enough to see what a plugin holds; a folder of thousands of files is not listed whole.
constexpr int kMaxListed = 200;

QString commandLine(const std::optional<QString>& command, const QStringList& args)
{
    QStringList parts;
    if (command)
        parts << *command;
    parts << args;
    return parts.join(u' ');
}

void addServer(PluginComponentSummary& out, const QString& name, const McpServerConfig& config)
{
    const QString target = config.command ? commandLine(config.command, config.args) : config.url.value_or(QString());
    out.mcpServers << name + QStringLiteral(": ") + target;
}

// Markdown files below folder, links not followed, by their base name.
void markdownNames(const QString& folder, QStringList& out)
{
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    QDirIterator it(folder, {QStringLiteral("*.md")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext() && out.size() < kMaxListed)
        out << QFileInfo(it.next()).completeBaseName();
}

void skillNames(const QString& folder, QStringList& out)
{
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    for (const QFileInfo& sub : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (out.size() < kMaxListed && QFileInfo(QDir(sub.filePath()).filePath(QStringLiteral("SKILL.md"))).isFile())
            out << sub.fileName();
}

void hookLines(const HooksConfig& config, QStringList& out)
{
    for (const HooksConfigEntry& entry : config)
        for (const HookMatcherGroup& group : entry.groups)
            for (const HookConfigPtr& hook : group.hooks) {
                if (!hook || out.size() >= kMaxListed)
                    continue;
                QString what;
                if (const auto* c = dynamic_cast<const CommandHookConfig*>(hook.get()))
                    what = c->command;
                else if (const auto* h = dynamic_cast<const HttpHookConfig*>(hook.get()))
                    what = h->url;
                else
                    what = hook->typeName();
                out << entry.eventName + QStringLiteral(": ") + what;
            }
}

} // namespace

PluginComponentSummary summarizePluginFolder(const QString& folder, const QString& pluginId)
{
    PluginComponentSummary out;
    LoadedPlugin plugin;
    try {
        plugin = createPluginFromPath(folder, pluginId, true, QFileInfo(folder).fileName()).plugin;
    } catch (const std::exception&) {
        return out;
    }
    if (plugin.hooksConfig)
        hookLines(*plugin.hooksConfig, out.hooks);

    if (const std::optional<McpServerMap> file = loadMcpServersFromFile(folder, QStringLiteral(".mcp.json")))
        for (const auto& [name, config] : *file)
            addServer(out, name, config);
    const Json& declared = plugin.manifest.mcpServers;
    const auto fromPath = [&](const QString& path) {
        if (path.endsWith(QLatin1String(".mcpb"), Qt::CaseInsensitive) || path.endsWith(QLatin1String(".dxt"), Qt::CaseInsensitive)) {
            out.mcpServers << path;
        } else if (const std::optional<McpServerMap> servers = loadMcpServersFromFile(folder, path)) {
            for (const auto& [name, config] : *servers)
                addServer(out, name, config);
        }
    };
    if (declared.is_string()) {
        fromPath(QString::fromStdString(declared.get<std::string>()));
    } else if (declared.is_array()) {
        for (const Json& item : declared)
            if (item.is_string())
                fromPath(QString::fromStdString(item.get<std::string>()));
    } else if (declared.is_object()) {
        for (auto it = declared.begin(); it != declared.end(); ++it) {
            try {
                addServer(out, QString::fromStdString(it.key()), McpServerConfig::fromJson(*it, ConfigScope::dynamic));
            } catch (const std::exception&) {
                out.mcpServers << QString::fromStdString(it.key());
            }
        }
    }

    PluginErrors ignored;
    if (const std::optional<LspServerConfigs> servers = loadPluginLspServers(plugin, ignored))
        for (const auto& [name, config] : *servers)
            out.lspServers << name + QStringLiteral(": ") + commandLine(config.command, config.args);

    if (plugin.agentsPath)
        markdownNames(*plugin.agentsPath, out.agents);
    for (const QString& path : plugin.agentsPaths)
        markdownNames(path, out.agents);
    if (plugin.commandsPath)
        markdownNames(*plugin.commandsPath, out.commands);
    for (const QString& path : plugin.commandsPaths)
        markdownNames(path, out.commands);
    if (plugin.skillsPath)
        skillNames(*plugin.skillsPath, out.commands);
    for (const QString& path : plugin.skillsPaths)
        skillNames(path, out.commands);
    return out;
}

} // namespace tallisk
