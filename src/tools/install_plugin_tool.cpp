#include "tools/install_plugin_tool.h"

#include "plugin_system/plugin_installation.h"
#include "utils/failures.h"

#include <QtCore/QFileInfo>

namespace tallisk {

namespace {
Json failedWith(const QString& error) { return Json{{"ok", false}, {"error", error}}; }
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

std::optional<QString> InstallPluginTool::renderToolUseMessage(const Json& input, bool) const
{
    const QString path = jsonString(input, "path");
    if (path.isEmpty())
        return QString();
    return QFileInfo(path).fileName();
}

Task<Json> InstallPluginTool::executeData(Json input)
{
    const QString path = jsonString(input, "path").trimmed();
    if (path.isEmpty())
        co_return failedWith(QStringLiteral("Missing required field \"path\""));
    const std::optional<QString> userId = callbacks_.userId ? callbacks_.userId() : std::nullopt;
    if (!userId || userId->isEmpty())
        co_return failedWith(QStringLiteral("Not signed in — cannot install plugins"));
    const QString scopeName = jsonString(input, "scope");
    const PluginScope scope = scopeName == u"project" ? PluginScope::project : scopeName == u"local" ? PluginScope::local : PluginScope::user;
    std::optional<QString> projectPath;
    if (scope != PluginScope::user && callbacks_.projectFolder)
        projectPath = callbacks_.projectFolder();
    QString pluginId;
    QString failure;
    try {
        if (path.toLower().endsWith(QLatin1String(".zip"))) {
            pluginId = PluginInstallation::installFromZip(*userId, path, projectPath, scope);
        } else {
            PluginInstallation::DirectoryInstallOptions options;
            options.scope = scope;
            options.projectPath = projectPath;
            pluginId = PluginInstallation::installPluginFromDirectory(*userId, path, options);
        }
        if (callbacks_.afterInstall)
            co_await callbacks_.afterInstall(pluginId, scope);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!failure.isEmpty())
        co_return failedWith(QStringLiteral("Plugin install failed: ") + failure);
    co_return Json{{"ok", true}, {"name", pluginId.section(u'@', 0, 0)}, {"pluginId", pluginId}};
}

} // namespace tallisk
