#include "plugin_system/plugin_components.h"

#include "plugin_system/dxt/dxt_manifest.h"
#include "plugin_system/dxt/dxt_zip.h"
#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_loader.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/files/folder_walk.h"
#include "utils/hooks/hook_config.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>
#include <optional>

namespace tallisk {

namespace {

// Each part as a shell would need it, so that ["a", "b c"] and ["a b", "c"] never read alike.
QString commandLine(const std::optional<QString>& command, const QStringList& args)
{
    QStringList parts;
    if (command)
        parts << *command;
    parts << args;
    for (QString& part : parts) {
        const bool plain = !part.isEmpty() && std::none_of(part.begin(), part.end(), [](QChar c) {
            return c.isSpace() || c == u'\'' || c == u'"' || c == u'\\' || c.category() == QChar::Other_Control;
        });
        if (!plain)
            part = u'\'' + QString(part).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
    }
    return parts.join(u' ');
}

// The fields of a loader's output that say only when or how long it runs, never what runs.
const QSet<QString>& whenOnlyFields()
{
    static const QSet<QString> fields{
        // hooks
        QStringLiteral("matcher"), QStringLiteral("if"), QStringLiteral("timeout"), QStringLiteral("statusMessage"),
        QStringLiteral("once"), QStringLiteral("async"), QStringLiteral("asyncRewake"),
        // MCP servers
        QStringLiteral("timeoutMs"),
        // language servers
        QStringLiteral("extensionToLanguage"), QStringLiteral("startupTimeout"), QStringLiteral("shutdownTimeout"),
        QStringLiteral("restartOnCrash"), QStringLiteral("maxRestarts"), QStringLiteral("scope"), QStringLiteral("source"),
    };
    return fields;
}

} // namespace

QString consentLineRest(Json output, const QStringList& shown)
{
    if (!output.is_object())
        return {};
    for (const QString& key : shown)
        output.erase(key.toStdString());
    for (const QString& key : whenOnlyFields())
        output.erase(key.toStdString());
    // The transport everyone starts with is said by showing a command.
    for (const char* key : {"type", "transport"})
        if (output.contains(key) && output[key] == "stdio")
            output.erase(key);
    return output.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(output.dump());
}

namespace {

// An option a field takes is shown with the value it starts with: an option changed since the
// consent (the settings sync them) makes another line, which asks again.
struct ShownOptions {
    std::optional<PluginOptionValues> values;
    const LoadedPlugin& plugin;
    QSet<QString> held;
    QString operator()(const QString& text) const
    {
        return substituteUserConfigShown(text, values, plugin.manifest.userConfig, held);
    }
};

// Every file of the plugin a command may reach, however it names it (through the root, a
// relative path, an interpreter's operand) and whatever that loads or reads (a skill's markdown,
// the manifest's text): one digest of every regular file of the folder, each hashed as a bundle
// is (once per version, never on the loop), so an update that changes any file asks again.
// Lines that run something here are marked as they are made and given the digest once everything
// is read. Only the manifest's version, when it is a plain version, is left out: it can carry
// nothing a program could run. A folder past the limits is not half-hashed: its lines say so
// and the load refuses the plugin.
class PluginTreeDigest {
public:
    explicit PluginTreeDigest(const LoadedPlugin& plugin) : plugin_(plugin) {}
    void runsHere(QStringList& lines) { marked_.append({&lines, lines.size() - 1}); }
    // Whether the folder was past what is hashed; known once apply ran.
    bool pastLimits() const { return pastLimits_; }
    void apply()
    {
        if (marked_.isEmpty())
            return;
        const QString suffix = compute();
        for (const auto& [lines, index] : marked_)
            (*lines)[index] += suffix;
    }

private:
    QString manifestDigest(const QString& relative) const
    {
        static const QRegularExpression plainVersion(QStringLiteral(R"(^\d{1,9}\.\d{1,9}\.\d{1,9}(?:-[0-9A-Za-z.-]{1,64})?(?:\+[0-9A-Za-z.-]{1,64})?$)"));
        const std::optional<QString>& version = plugin_.manifest.version;
        if (!version || !plainVersion.match(*version).hasMatch() || !plugin_.reads)
            return pluginFileSha256(plugin_, relative);
        // The bytes the loaders read, so that what is hashed is what they parsed.
        const RegularFileRead read = plugin_.reads->read(QDir(plugin_.path).filePath(relative), plugin_.path, kMaxPluginJsonBytes);
        if (!read.ok())
            return pluginFileSha256(plugin_, relative);
        const QString text = QString::fromUtf8(read.bytes);
        if (text.toUtf8() != read.bytes)
            return pluginFileSha256(plugin_, relative);
        const QRegularExpression field(QStringLiteral(R"("version"\s*:\s*"%1")").arg(QRegularExpression::escape(*version)));
        return sha256OfText(QString(text).replace(field, QStringLiteral(R"("version":"")")));
    }

    QString compute()
    {
        if (plugin_.path.isEmpty() || !QFileInfo(plugin_.path).isDir())
            return {};
        const QDir root(plugin_.path);
        const QDir real(QFileInfo(plugin_.path).canonicalFilePath());
        QStringList entries;
        qint64 bytes = 0;
        // Wider than a content walk: a server's packages come with the plugin.
        const FolderWalkReport report = FolderWalk::walk(
            plugin_.path,
            [&](const QFileInfo& e, int depth) {
                const QString relative = root.relativeFilePath(e.filePath());
                // The checkout's own records and the cache's orphan mark are not what runs.
                if (depth == 0 && (e.fileName() == u".git" || e.fileName() == u".orphaned_at"))
                    return false;
                // A link inside the plugin by what it leads to (hashed in its own place).
                if (e.isSymLink()) {
                    entries << relative + QChar(0) + QStringLiteral("link ") + real.relativeFilePath(e.canonicalFilePath());
                    return false;
                }
                if (e.isDir())
                    return true;
                if (e.isFile()) {
                    bytes += e.size();
                    if (bytes > kMaxHashedBytes)
                        return false;
                    const bool manifest = relative == u".dovivo-plugin/plugin.json" || relative == u"plugin.json";
                    // A folder whose manifest is its top-level plugin.json is installed with it in
                    // the manifest's place: the same bytes read alike in both.
                    const bool topManifest = relative == u"plugin.json" && !QFileInfo::exists(root.filePath(QStringLiteral(".dovivo-plugin/plugin.json")));
                    entries << (topManifest ? QStringLiteral(".dovivo-plugin/plugin.json") : relative) + QChar(0)
                                   + (manifest ? manifestDigest(relative) : pluginFileSha256(plugin_, relative));
                } else {
                    entries << relative + QChar(0) + QStringLiteral("special");
                }
                return false;
            },
            FolderWalkLimits{.maxDepth = kMaxHashedDepth, .maxEntries = kMaxHashedEntries});
        if (report.cut || bytes > kMaxHashedBytes) {
            pastLimits_ = true;
            return QStringLiteral(" (plugin files past what is checked: more than %1 entries, %2 folders deep or %3 MB; refused)")
                .arg(kMaxHashedEntries)
                .arg(kMaxHashedDepth)
                .arg(kMaxHashedBytes >> 20);
        }
        // A link that leads out of the plugin is told by where it leads.
        for (const QString& refused : report.refused)
            entries << QStringLiteral("refused ") + root.relativeFilePath(refused);
        entries.sort();
        const QString digest = sha256OfText(entries.join(u'\n'));
        return QStringLiteral(" (plugin files SHA-256 %1)").arg(digest);
    }

    // As much as a bundle may unpack to.
    static constexpr int kMaxHashedEntries = 100000;
    static constexpr int kMaxHashedDepth = 256;
    static constexpr qint64 kMaxHashedBytes = qint64(1) << 30;

    const LoadedPlugin& plugin_;
    QList<std::pair<QStringList*, qsizetype>> marked_;
    bool pastLimits_ = false;
};

void addServer(PluginComponentSummary& out, const QString& name, McpServerConfig config, const ShownOptions& shown, PluginTreeDigest& files)
{
    if (config.command)
        config.command = shown(*config.command);
    for (QString& arg : config.args)
        arg = shown(arg);
    if (config.url)
        config.url = shown(*config.url);
    for (McpStringMap* pairs : {&config.env, &config.headers})
        for (auto& [key, value] : *pairs)
            value = shown(value);
    // Every other field (the environment, headers, the headers helper, the sign-in) is part of the
    // line: each changes what starts or where its tokens go.
    const QString target = config.command ? commandLine(config.command, config.args) : config.url.value_or(QString());
    out.mcpServers << name + QStringLiteral(": ") + target
                          + consentLineRest(config.toJson(), {QStringLiteral("command"), QStringLiteral("args"), QStringLiteral("url")});
    // A program or a helper's shell line runs here: either is bound to the plugin's files.
    if (config.command || config.headersHelper)
        files.runsHere(out.mcpServers);
}

// A bundle by its file and the SHA-256 its load read (one fetched from a URL pins its own), so
// a bundle whose content changed after consent asks again.
QString pluginMcpBundleLine(const LoadedPlugin& plugin, const QString& bundle)
{
    // The options a bundle's manifest takes into its command are known only once it is read: the
    // plain values the plugin's servers have now are part of the line, so a change asks again.
    const Json options = plainMcpServerOptions(plugin.source);
    const QString taken = options.empty() ? QString() : QStringLiteral(" options ") + QString::fromStdString(options.dump());
    if (isMcpbUrl(bundle))
        return bundle + taken;
    return bundle + QStringLiteral(" (SHA-256 ") + mcpbBundleSha256(plugin, bundle) + u')' + taken;
}

// A line that runs files of the plugin is bound to their bytes (each named through the plugin's
// root), as a bundle is: a new version whose script changed reads as a new line and asks again.
QString withFilesRun(const LoadedPlugin& plugin, const QString& line)
{
    static const QRegularExpression named(QStringLiteral(R"(\$\{(?:DOVIVO|QV)_PLUGIN_ROOT\}((?:/[^\s'"\\;|&<>()`$]+)+))"));
    QStringList seen;
    QString out = line;
    for (auto it = named.globalMatch(line); it.hasNext();) {
        const QString relative = QDir::cleanPath(it.next().captured(1).mid(1));
        if (relative.isEmpty() || relative == u".." || relative.startsWith(QLatin1String("../")) || seen.contains(relative))
            continue;
        seen << relative;
        const QFileInfo file(QDir(plugin.path).filePath(relative));
        if (file.isFile() && !file.isSymLink())
            out += QStringLiteral(" (SHA-256 %1 %2)").arg(relative, pluginFileSha256(plugin, relative));
    }
    return out;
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

void hookLines(const HooksConfig& config, QStringList& out, PluginTreeDigest& files, const QString& prefix = {})
{
    for (const HooksConfigEntry& entry : config)
        for (const HookMatcherGroup& group : entry.groups)
            for (const HookConfigPtr& hook : group.hooks) {
                if (!hook)
                    continue;
                QString what;
                bool runs = false;
                if (const auto* c = dynamic_cast<const CommandHookConfig*>(hook.get())) {
                    what = c->command;
                    runs = true;
                }
                else if (const auto* h = dynamic_cast<const HttpHookConfig*>(hook.get()))
                    what = h->url;
                else
                    what = hook->typeName();
                // A shell, headers, a prompt: whatever else the hook holds is part of the line.
                out << prefix + entry.eventName + QStringLiteral(": ") + what
                           + consentLineRest(hook->toJson(), {QStringLiteral("type"), QStringLiteral("command"), QStringLiteral("url")});
                if (runs)
                    files.runsHere(out);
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
    PluginTreeDigest files(plugin);
    if (plugin.hooksConfig)
        hookLines(*plugin.hooksConfig, out.hooks, files);

    PluginErrors ignored;
    for (const PluginMcpSource& source : pluginMcpSources(plugin, ignored)) {
        if (!source.bundle.isEmpty()) {
            out.mcpServers << pluginMcpBundleLine(plugin, source.bundle);
            if (!isMcpbUrl(source.bundle))
                out.bundleFiles.append({out.mcpServers.last(), QDir(plugin.path).filePath(source.bundle)});
        }
        for (const auto& [name, config] : source.servers)
            addServer(out, name, config, ShownOptions{pluginMcpUserConfig(plugin, name), plugin, heldSecretKeys(plugin.source)}, files);
    }

    if (const std::optional<LspServerConfigs> servers = loadPluginLspServers(plugin, ignored))
        for (auto [name, config] : *servers) {
            const ShownOptions shown{plugin.manifest.userConfig ? std::optional(pluginOptionsAsRead(plugin)) : std::nullopt, plugin,
                                     heldSecretKeys(plugin.source)};
            config.command = shown(config.command);
            for (QString& arg : config.args)
                arg = shown(arg);
            for (QString& value : config.env)
                value = shown(value);
            out.lspServers << name + QStringLiteral(": ") + commandLine(config.command, config.args)
                                  + consentLineRest(pluginLspServerConfigToJson(config), {QStringLiteral("command"), QStringLiteral("args")});
            files.runsHere(out.lspServers);
        }
    for (const PluginAgentFile& file : pluginAgentFiles(plugin)) {
        // Read now, so that the agent loads from what was there when this was checked, under the
        // name it loads under.
        try {
            out.agents << pluginAgentName(plugin, file);
        } catch (const std::exception&) {
        }
    }
    for (const PromptCommand& command : pluginCommandsAsWritten(plugin)) {
        if (command.hooks)
            hookLines(*command.hooks, out.commandGrants, files, command.name + QStringLiteral(": hook "));
        // What a grant lets run unasked is the command's own text and whatever it runs of the
        // plugin: a changed body or script asks again, as a hook's does.
        for (const QString& tool : command.allowedTools) {
            out.commandGrants << command.name + QStringLiteral(": allowed tool ") + tool;
            files.runsHere(out.commandGrants);
        }
    }
    files.apply();
    out.filesPastLimits = files.pastLimits();
    for (QStringList* lines : {&out.hooks, &out.mcpServers, &out.lspServers, &out.commandGrants})
        for (QString& line : *lines)
            line = withFilesRun(plugin, line);
    for (auto& [line, file] : out.bundleFiles)
        line = withFilesRun(plugin, line);
    return out;
}

QString mcpbBundleRunsShown(const QString& archive)
{
    try {
        const DxtArchiveListing listing = scanDxtArchive(archive);
        if (!listing.manifest)
            return {};
        const McpbManifest manifest = parseAndValidateManifestFromBytes(*listing.manifest);
        if (!manifest.server.mcpConfig)
            return {};
        const McpbMcpConfig& config = *manifest.server.mcpConfig;
        const auto environment = [](const McpbStringMap& env) {
            QStringList parts;
            for (const auto& [name, value] : env)
                parts << commandLine(name + u'=' + value, {});
            return parts.isEmpty() ? QString() : QStringLiteral(" env ") + parts.join(u' ');
        };
        QString out = commandLine(config.command, config.args) + environment(config.env);
        for (const auto& [platform, variant] : config.platformOverrides)
            out += QStringLiteral("; %1: ").arg(platform) + commandLine(variant.command ? variant.command : config.command, variant.args.value_or(config.args))
                   + environment(variant.env.value_or(config.env));
        return out;
    } catch (const std::exception&) {
        return {};
    }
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
