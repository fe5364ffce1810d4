/*
 * Turns the markdown files a plugin ships into subagent definitions. pluginAgentFiles gathers them
 * from the plugin's agents folder and its listed entries; loadPluginAgents passes each to loadOne,
 * which parses it, fills gaps in its frontmatter and substitutes variables into its prompt.
 * Loading and pluginAgentName both build the name through nameBelowPlugin, so they agree on it.
 * That name also goes into the memory key, whose plugin part deletePluginAgentMemory uses to find
 * the notes to remove.
 */
#include "plugin_system/plugin_agents.h"

#include "agents/custom_agent_loader.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_options_storage.h"
#include "skills/frontmatter_parser.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"
#include "utils/files/folder_walk.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

bool isMarkdown(const QString& name) { return name.endsWith(QLatin1String(".md"), Qt::CaseInsensitive); }
// Gives one spelling of a path: agents/../agents/a.md and agents/a.md have the same key. Links are
// not resolved by it.
QString key(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Links count where they resolve inside the plugin's own folder; each real folder once.
void walk(const QString& folder, const QString& pluginRoot, QSet<QString>& seen, QList<PluginAgentFile>& out)
{
    FolderWalk::walk(folder, pluginRoot, [&](const QFileInfo& e, int) {
        if (e.isDir())
            return true;
        if (e.isFile() && isMarkdown(e.fileName()) && !seen.contains(key(e.filePath()))) {
            seen.insert(key(e.filePath()));
            // Taken from the file's folder, not the file: below agents, review/deep/a.md gives
            // review/deep and so the parts review and deep, while a.md directly in agents gives
            // "." and no parts.
            const QString rel = QDir(folder).relativeFilePath(e.path());
            out << PluginAgentFile{e.filePath(), rel == u"." ? QStringList() : rel.split(u'/', Qt::SkipEmptyParts)};
        }
        return false;
    });
}

QString defaultNameOf(const PluginAgentFile& file)
{
    const QString fileName = QFileInfo(file.path).fileName();
    return isMarkdown(fileName) ? fileName.chopped(3) : fileName;
}

QString nameBelowPlugin(const PluginAgentFile& file, const QString& name)
{
    // Sub-folders review and deep with the name lint give review:deep:lint; empty parts are
    // dropped so that no doubled colon appears.
    QStringList parts = file.ns;
    parts << name;
    parts.removeAll(QString());
    return parts.join(u':');
}

std::optional<SubagentDefinition> loadOne(const PluginAgentFile& file, const LoadedPlugin& plugin, const QString& userId)
{
    try {
        const QString text = readPluginPromptFile(file.path, plugin.path, plugin.reads.get());
        const QString defaultName = defaultNameOf(file);
        ParsedAgentFile parsed = parseAgentFile(text, defaultName);
        if (parsed.frontmatterIssue)
            recordFrontmatterIssue(QStringLiteral("agent"), file.path, *parsed.frontmatterIssue);
        // A reference into parsed, so the changes below reach buildAgentDefinition.
        AgentFrontmatter& fm = parsed.frontmatter;
        const QString name = fm.name.value_or(defaultName);
        // A plugin agent without any description still loads, under a generic one.
        if (!fm.description.is_string() && !fm.whenToUse.is_string())
            fm.description = QStringLiteral("Agent from %1 plugin").arg(plugin.name).toStdString();
        else if (!fm.description.is_string())
            fm.description = fm.whenToUse;
        // Servers and hooks named in a plugin agent's frontmatter are not taken over: they are
        // cleared before the definition is built and again on the result.
        fm.mcpServers = nullptr;
        fm.hooks = nullptr;
        std::optional<SubagentDefinition> d = buildAgentDefinition(parsed, SubagentSource::plugin, name);
        if (!d)
            return std::nullopt;
        d->agentType = plugin.name.isEmpty() ? nameBelowPlugin(file, name) : plugin.name + u':' + nameBelowPlugin(file, name);
        d->memoryKey = pluginAgentMemoryKey(plugin.source, nameBelowPlugin(file, name));
        QString prompt = substitutePluginVariables(parsed.body.trimmed(), plugin.path, plugin.source, userId);
        // Runs on text whose plugin variables are already filled in, and only when the manifest
        // declares user options.
        if (plugin.manifest.userConfig)
            prompt = substituteUserConfigInContent(prompt, loadPluginOptions(plugin.source), *plugin.manifest.userConfig,
                                                   heldSecretKeys(plugin.source));
        // Holds its own copy of the finished prompt, so options changed later do not reach a
        // definition that is already loaded.
        d->getSystemPrompt = [prompt] { return prompt; };
        d->fileName = name;
        d->mcpServers.reset();
        d->hooks.reset();
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

QString pluginAgentMemoryKey(const QString& pluginId, const QString& agentName) { return pluginId + u':' + agentName; }

void deletePluginAgentMemory(const QString& userId, const QString& pluginId)
{
    const QString root = FileToolsSandbox::agentMemoryUserPath(userId, QString());
    const QString prefix = sanitizeAgentTypeForPath(pluginAgentMemoryKey(pluginId, QString()));
    // Collected first and removed after the walk, so no folder vanishes while it is being walked.
    QStringList notes;
    FolderWalk::walk(root, [&](const QFileInfo& e, int) {
        if (e.fileName().startsWith(prefix))
            notes << e.filePath();
        return false;
    });
    for (const QString& folder : notes)
        PluginDirectories::removeTreeNoFollow(folder);
}

QList<PluginAgentFile> pluginAgentFiles(const LoadedPlugin& plugin)
{
    // Shared by the agents folder and the listed entries: a file reached through both is kept
    // once, at its first place.
    QSet<QString> seen;
    QList<PluginAgentFile> files;
    auto folder = [&](const QString& path) {
        if (!QFileInfo(path).isDir())
            return;
        walk(path, plugin.path, seen, files);
    };
    if (plugin.agentsPath)
        folder(*plugin.agentsPath);
    // An entry is either a folder to walk or a single markdown file that resolves inside the
    // plugin; anything else is passed over.
    for (const QString& entry : plugin.agentsPaths) {
        const QFileInfo info(entry);
        if (info.isDir()) {
            folder(entry);
        } else if (info.isFile() && isMarkdown(info.fileName()) && FolderWalk::resolvesInside(entry, plugin.path)
                   && !seen.contains(key(entry))) {
            seen.insert(key(entry));
            // A file listed directly has no sub-folders, so its name stands alone below the
            // plugin's.
            files << PluginAgentFile{entry, {}};
        }
    }
    return files;
}

QString pluginAgentName(const LoadedPlugin& plugin, const PluginAgentFile& file)
{
    const QString defaultName = defaultNameOf(file);
    const ParsedAgentFile parsed = parseAgentFile(readPluginPromptFile(file.path, plugin.path, plugin.reads.get()), defaultName);
    return nameBelowPlugin(file, parsed.frontmatter.name.value_or(defaultName));
}

QList<SubagentDefinition> loadPluginAgents(const LoadedPlugin& plugin, const QString& userId)
{
    QList<SubagentDefinition> out;
    for (const PluginAgentFile& f : pluginAgentFiles(plugin))
        if (std::optional<SubagentDefinition> d = loadOne(f, plugin, userId))
            out << std::move(*d);
    return out;
}

} // namespace tallisk
