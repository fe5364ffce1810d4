#include "plugin_system/plugin_components.h"

#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_loader.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "utils/files/folder_walk.h"
#include "utils/hooks/hook_config.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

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
    QString target = config.command ? commandLine(config.command, config.args) : config.url.value_or(QString());
    // The helper is a shell command run to make the headers: it runs as much as a server does.
    if (config.headersHelper)
        target += QStringLiteral(" (headersHelper: ") + *config.headersHelper + u')';
    out.mcpServers << name + QStringLiteral(": ") + target;
}

// Markdown files below folder by their base name, links not followed, the walk bounded.
void markdownNames(const QString& folder, QStringList& out)
{
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    FolderWalk::walk(folder, [&](const QFileInfo& e, int) {
        if (e.isSymLink() || e.isHidden())
            return false;
        if (e.isFile() && e.fileName().endsWith(QLatin1String(".md")))
            out << e.completeBaseName();
        return e.isDir();
    });
}

void skillNames(const QString& folder, QStringList& out)
{
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    FolderWalk::walk(folder, [&](const QFileInfo& sub, int) {
        if (sub.isDir() && !sub.isHidden() && QFileInfo(QDir(sub.filePath()).filePath(QStringLiteral("SKILL.md"))).isFile())
            out << sub.fileName();
        return false;
    });
}

void hookLines(const HooksConfig& config, QStringList& out, const QString& prefix = {})
{
    for (const HooksConfigEntry& entry : config)
        for (const HookMatcherGroup& group : entry.groups)
            for (const HookConfigPtr& hook : group.hooks) {
                if (!hook)
                    continue;
                QString what;
                if (const auto* c = dynamic_cast<const CommandHookConfig*>(hook.get()))
                    what = c->command;
                else if (const auto* h = dynamic_cast<const HttpHookConfig*>(hook.get()))
                    what = h->url;
                else
                    what = hook->typeName();
                out << prefix + entry.eventName + QStringLiteral(": ") + what;
            }
}

} // namespace

PluginComponentSummary summarizePluginFolder(const QString& folder, const QString& pluginId, PluginFolderRole role)
{
    LoadedPlugin plugin;
    std::optional<QString> manifest;
    // Installing a folder makes its top-level plugin.json the manifest when it has no other.
    const QString top = QDir(folder).filePath(QStringLiteral("plugin.json"));
    if (role == PluginFolderRole::installSource && !QFileInfo::exists(QDir(folder).filePath(QStringLiteral(".dovivo-plugin/plugin.json")))
        && QFileInfo(top).isFile())
        manifest = top;
    try {
        plugin = createPluginFromPath(folder, pluginId, true, QFileInfo(folder).fileName(), manifest).plugin;
    } catch (const std::exception&) {
        return {};
    }
    return summarizeLoadedPlugin(plugin);
}

PluginComponentSummary summarizeWhatPluginStarts(const LoadedPlugin& plugin)
{
    PluginComponentSummary out;
    if (plugin.hooksConfig)
        hookLines(*plugin.hooksConfig, out.hooks);

    PluginErrors ignored;
    for (const PluginMcpSource& source : pluginMcpSources(plugin, ignored)) {
        if (!source.bundle.isEmpty())
            out.mcpServers << source.bundle;
        for (const auto& [name, config] : source.servers)
            addServer(out, name, config);
    }

    if (const std::optional<LspServerConfigs> servers = loadPluginLspServers(plugin, ignored))
        for (const auto& [name, config] : *servers)
            out.lspServers << name + QStringLiteral(": ") + commandLine(config.command, config.args);
    for (const PluginAgentFile& file : pluginAgentFiles(plugin)) {
        const QString name = QFileInfo(file.path).fileName();
        out.agents << (file.ns + QStringList{name.chopped(3)}).join(u':');
    }
    for (const PromptCommand& command : pluginCommandsAsWritten(plugin)) {
        if (command.hooks)
            hookLines(*command.hooks, out.commandGrants, command.name + QStringLiteral(": hook "));
        for (const QString& tool : command.allowedTools)
            out.commandGrants << command.name + QStringLiteral(": allowed tool ") + tool;
    }
    return out;
}

PluginComponentSummary summarizeLoadedPlugin(const LoadedPlugin& plugin)
{
    PluginComponentSummary out = summarizeWhatPluginStarts(plugin);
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

QString pluginRunsShown(qsizetype hooks, qsizetype mcpServers, qsizetype lspServers, qsizetype agents)
{
    QStringList parts;
    const auto counted = [&parts](qsizetype n, const char* one, const char* many) {
        if (n > 0)
            parts << (n == 1 ? I(QString::fromLatin1(one)) : I(QString::fromLatin1(many), {{QStringLiteral("count"), QString::number(n)}}));
    };
    counted(hooks, "1 hook", "{count} hooks");
    counted(mcpServers, "1 MCP server", "{count} MCP servers");
    counted(lspServers, "1 language server", "{count} language servers");
    counted(agents, "1 agent", "{count} agents");
    return parts.join(I(QStringLiteral(", "), {}, QStringLiteral("list separator")));
}

} // namespace tallisk
