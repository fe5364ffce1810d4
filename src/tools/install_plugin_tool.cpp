/*
 * Installs a plugin or bare skill from a local path and answers with a JSON map whose "ok" tells
 * whether it worked. A call first checks the path and the user, then ties the progress card and
 * both stop signals to one ArchiveWatch, and leaves the disk work to a worker. The callbacks run
 * after that, in a fixed order: forgetting what an older plugin of that id left comes before
 * enabling the new one. An error in the install becomes text in the map, while a cancellation that
 * did not come through the watch is thrown on. The summary of what a folder runs serves both the
 * request's line and the result.
 */
#include "tools/install_plugin_tool.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_components.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_installation.h"
#include "plugin_system/plugin_installers.h"
#include "tool.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFileInfo>

namespace tallisk {

namespace {
Json failedWith(const QString& error) { return Json{{"ok", false}, {"error", error}}; }

// Only exactly 1 takes the singular: 1 gives "1 hook", 2 gives "2 hooks".
QString counted(qsizetype n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
}

// What a folder runs once its plugin is enabled, as the card and the request name it.
QString runsText(const PluginComponentSummary& s)
{
    // A kind without entries is left out, so two hooks and one agent read "2 hooks, 1 agent", and
    // a plugin that runs nothing gives an empty text.
    QStringList parts;
    if (!s.hooks.isEmpty())
        parts << counted(s.hooks.size(), "hook", "hooks");
    if (!s.mcpServers.isEmpty())
        parts << counted(s.mcpServers.size(), "MCP server", "MCP servers");
    if (!s.lspServers.isEmpty())
        parts << counted(s.lspServers.size(), "language server", "language servers");
    if (!s.agents.isEmpty())
        parts << counted(s.agents.size(), "agent", "agents");
    return parts.join(QStringLiteral(", "));
}

Json componentsJson(const PluginComponentSummary& s)
{
    return Json{{"hooks", s.hooks}, {"mcp_servers", s.mcpServers}, {"lsp_servers", s.lspServers}, {"agents", s.agents}, {"runs", runsText(s)}};
}

// One plugin id can have several entries, one per scope and project, so both must match; for the
// user scope the project path is none on both sides. Gives none when the id is unknown or no entry
// fits.
std::optional<QString> installedFolder(const QString& userId, const QString& pluginId, PluginScope scope, const std::optional<QString>& projectPath)
{
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    if (const QList<PluginInstallationEntry>* list = registry.find(pluginId))
        for (const PluginInstallationEntry& e : *list)
            if (e.scope == scope && e.projectPath == projectPath)
                return e.installPath;
    return std::nullopt;
}
} // namespace

InstallPluginTool::InstallPluginTool(InstallPluginToolCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

QString InstallPluginTool::description() const
{
    return QStringLiteral(
        "Install a plugin or a bare skill from a local zip archive or directory. A plugin is a package of one or more skills plus a "
        "plugin.json manifest; a bare skill is a directory containing a SKILL.md (optionally with a skills/ subdirectory). Pass the "
        "absolute path to a downloaded .zip file or to the plugin/skill directory; the installer detects the layout, copies it into the "
        "plugins folder, and reloads the skill registry so its skills are available in this conversation. Use this when the user asks to "
        "\"install this skill/plugin\" and provides a file path. Only install content the user has reviewed or explicitly trusts — an "
        "installed skill's instructions enter the model context.");
}

Json InstallPluginTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"required", Json::array({"path"})},
                {"properties",
                 Json{{"path", Json{{"type", "string"},
                                    {"description", "Absolute path to the plugin .zip archive, or to the plugin/skill directory (a directory "
                                                    "containing plugin.json, or a SKILL.md, or a skills/ subdirectory)."}}},
                      {"scope", Json{{"type", "string"},
                                     {"enum", Json::array({"user", "project", "local"})},
                                     {"description", "Where to install. \"user\" = globally for all projects (default). \"project\" = this "
                                                     "project only. \"local\" = this project only, personal (gitignored)."}}}}}};
}

// Installing copies the archive, or every file below the folder, into the plugins folder.
std::vector<ToolReadPath> InstallPluginTool::readPaths(const Json& input) const
{
    // Trimmed just as executeData trims it, so the path declared as read is the one that gets
    // installed.
    const QString path = jsonString(input, "path").trimmed();
    if (path.isEmpty())
        return {};
    return {{path, true}};
}

std::optional<QString> InstallPluginTool::renderToolUseMessage(const Json& input, bool) const
{
    const QString path = jsonString(input, "path");
    if (path.isEmpty())
        return QString();
    // A folder is on disk already: the request names what it would run, not just its name.
    QString runs;
    // An archive is no directory, so its line stays the bare file name; nothing is unpacked just
    // to show the request.
    if (QFileInfo(path).isDir()) {
        const PluginComponentSummary s = summarizePluginFolder(path, QStringLiteral("plugin@local"), PluginFolderRole::installSource);
        runs = pluginRunsShown(s.hooks.size(), s.mcpServers.size(), s.lspServers.size(), s.agents.size());
    }
    const QString file = QFileInfo(path).fileName();
    // A folder "formatter" with one hook and one agent is named with its counts in brackets; one
    // that runs nothing shows as "formatter" alone.
    return runs.isEmpty() ? file : I(QStringLiteral("{name} (runs {runs})"), {{QStringLiteral("name"), file}, {QStringLiteral("runs"), runs}});
}

Task<Json> InstallPluginTool::executeData(Json input)
{
    const QString path = jsonString(input, "path").trimmed();
    // Bad input is answered as data, not thrown, so the model reads the reason in the result.
    if (path.isEmpty())
        co_return failedWith(QStringLiteral("Missing required field \"path\""));
    // A callback that is not set, one that gives none and one that gives an empty id all count as
    // not signed in.
    const std::optional<QString> userId = callbacks_.userId ? callbacks_.userId() : std::nullopt;
    if (!userId || userId->isEmpty())
        co_return failedWith(QStringLiteral("Not signed in — cannot install plugins"));
    const QString scopeName = jsonString(input, "scope");
    // Any other text, and a missing scope, falls back to the user scope.
    const PluginScope scope = scopeName == u"project" ? PluginScope::project : scopeName == u"local" ? PluginScope::local : PluginScope::user;
    // Stays none for the user scope, and also for the other two when no project is active; the
    // install goes on without a project then.
    std::optional<QString> projectPath;
    if (scope != PluginScope::user && callbacks_.projectFolder)
        projectPath = callbacks_.projectFolder();
    QString pluginId;
    QString failure;
    // The card tells how far unpacking and copying have come; its Cancel stops them.
    const std::optional<QString> useId = currentToolUseId();
    // The tool does not own the reporter. It may be destroyed while the install is suspended, so a
    // QPointer is held, which turns null then, and every later use tests it again.
    const QPointer<McpProgressReporter> reporter = useId && callbacks_.progressReporter ? callbacks_.progressReporter().get() : nullptr;
    std::function<void(const ArchiveProgress&)> onProgress;
    if (reporter) {
        reporter->start(*useId);
        // The id is copied in because the callback is called after this block has ended. A total
        // of 0 is passed on as none: the size is not known.
        onProgress = [reporter, id = *useId](const ArchiveProgress& p) {
            if (reporter)
                reporter->report(id, archiveProgressText(p), double(p.done), p.total > 0 ? std::optional(double(p.total)) : std::nullopt);
        };
    }
    // Its destructor takes the card's entry away on every way out of the coroutine: early return,
    // success, failure or a rethrown cancellation.
    struct EndOfCall {
        QPointer<McpProgressReporter> reporter;
        std::optional<QString> id;
        ~EndOfCall()
        {
            if (reporter && id)
                reporter->clear(*id);
        }
    } end{reporter, useId};
    // Stopping the call or the turn stops the unpacking, which keeps nothing.
    const ArchiveWatch watch(std::move(onProgress));
    // The copies of a watch share one stop: cancelling the copy in this listener is what
    // watch.isCancelled() reports below. The lambda is mutable because cancel() changes the copy
    // it holds.
    if (reporter)
        reporter->registerCancel(*useId, [stopping = watch]() mutable { stopping.cancel(); });
    // Keeps each signal alive together with its listener's id, so that the listeners can be taken
    // off again at the end.
    QList<std::pair<std::shared_ptr<AbortSignal>, AbortListenerId>> listening;
    for (const std::shared_ptr<AbortSignal>& signal : {currentToolCallAbortSignal(), currentToolAbortSignal()}) {
        if (!signal)
            continue;
        // A signal that was aborted before the call got here is acted on at once instead of
        // waiting for a listener. The install then starts with a cancelled watch and ends as
        // stopped.
        if (signal->isAborted())
            ArchiveWatch(watch).cancel();
        else
            listening.append({signal, signal->addAbortListener([stopping = watch]() mutable { stopping.cancel(); })});
    }
    try {
        // Unpacking, copying and the registry's save block on the disk: on a worker.
        std::function<QString()> install = [user = *userId, path, projectPath, scope, watch] {
            // Everything the lambda needs is captured by value, as it runs on another thread.
            QString id;
            // Lower-cased first, so "Helper.ZIP" is taken as an archive too. Any other path is
            // treated as a folder, and a missing one fails in that branch.
            if (path.toLower().endsWith(QLatin1String(".zip"))) {
                id = PluginInstallation::installFromZip(user, path, projectPath, scope, watch);
            } else {
                PluginInstallation::DirectoryInstallOptions options;
                options.scope = scope;
                options.projectPath = projectPath;
                options.watch = watch;
                id = PluginInstallation::installPluginFromDirectory(user, path, options);
            }
            // The request showed the model's call, a path and counts, never to the user as a
            // consent: nothing the plugin runs is agreed to, so it waits for the user's consent
            // in the plugin settings. A plugin of the same name installed before may be another
            // plugin altogether: what was agreed for it goes now, what it stored just after.
            PluginConsent::reset(user, id);
            return id;
        };
        // What the worker throws comes out of this co_await, so the handlers below cover the disk
        // work as well as the callbacks.
        pluginId = co_await onWorker<QString>(std::move(install));
        // Must be finished before afterInstall enables the plugin; run later, it could wipe what
        // the new plugin had just stored.
        if (callbacks_.forgetPluginBefore)
            co_await callbacks_.forgetPluginBefore(pluginId);
        if (callbacks_.afterInstall)
            co_await callbacks_.afterInstall(pluginId, scope);
    } catch (const CancelledError&) {
        // The watch was not stopped, so the cancellation belongs to whoever awaits this call and
        // must reach them. Throwing on skips the clean-up loop further down, hence the same loop
        // here.
        if (!watch.isCancelled()) {
            for (const auto& [signal, id] : listening)
                signal->removeAbortListener(id);
            throw;
        }
        failure = QStringLiteral("stopped; nothing was kept");
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    // Without this a later abort of the same turn would still call into the watch of a finished
    // install.
    for (const auto& [signal, id] : listening)
        signal->removeAbortListener(id);
    if (!failure.isEmpty())
        co_return failedWith(QStringLiteral("Plugin install failed: ") + failure);
    // The id is the name, an "@" and the source: "helper@local" gives the name "helper".
    Json result{{"ok", true}, {"name", pluginId.section(u'@', 0, 0)}, {"pluginId", pluginId}};
    // Reads the installed copy, not the source folder, so an archive gets its components listed
    // too. If no entry matches, the key is left out.
    if (const std::optional<QString> folder = installedFolder(*userId, pluginId, scope, projectPath))
        result["components"] = componentsJson(summarizePluginFolder(*folder, pluginId));
    // The consent was reset during the install, so a plugin with hooks or servers gets this note,
    // and one with plain skills does not.
    if (!PluginConsent::unagreedForInstalled(*userId, pluginId).isEmpty())
        result["note"] = "It runs hooks or servers the user has not allowed yet: it starts nothing until the user switches it on in the plugin "
                         "settings and allows them.";
    co_return result;
}

} // namespace tallisk
