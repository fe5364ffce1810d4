#pragma once

#include "plugin_system/plugin_manifest.h"
#include "utils/hooks/hook_config.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

class PluginFileReads;

enum class PluginScope { managed, user, project, local };
QString pluginScopeName(PluginScope scope);
// Exact names only.
std::optional<PluginScope> pluginScopeFromName(const QString& name);

enum class PluginComponent { commands, agents, skills, hooks, outputStyles };
QString pluginComponentName(PluginComponent component); // "commands" … "output-styles"

// One installed plugin as read from its folder; immutable once built.
struct LoadedPlugin {
    QString name;
    PluginManifest manifest;
    QString path;
    QString source; // name@marketplace
    QString repository;
    bool enabled = false;
    bool isBuiltin = false;
    std::optional<QString> sha;
    std::optional<QString> commandsPath;
    QStringList commandsPaths;
    std::optional<QList<std::pair<QString, CommandMetadata>>> commandsMetadata;
    std::optional<QString> agentsPath;
    QStringList agentsPaths;
    std::optional<QString> skillsPath;
    QStringList skillsPaths;
    std::optional<HooksConfig> hooksConfig;
    std::optional<Json> mcpServers;
    // The plugin's files as this load first read them: the consent is checked on these bytes and
    // the loaders start from them. None for a plugin built by hand: files are read as they are.
    std::shared_ptr<PluginFileReads> reads;
};

// A problem found while loading a plugin. Collected in lists, never thrown.
struct PluginError {
    enum class Kind {
        generic,
        pluginCacheMiss,
        dependencyUnsatisfied,
        mcpbInvalidManifest,
        mcpbExtractFailed,
        mcpbDownloadFailed,
        componentLoadFailed,
        hookLoadFailed,
        lspConfigInvalid,
        pathNotFound,
    };
    Kind kind = Kind::generic;
    QString source; // where it comes from; no message shows it
    QString plugin; // the plugin's name
    // The kind's own fields; each kind reads the ones its message names.
    QString error;
    QString installPath;
    QString dependency;
    QString reason;
    QString mcpbPath;
    QString validationError;
    QString url;
    QString path;
    QString serverName;
    PluginComponent component = PluginComponent::commands;
    bool operator==(const PluginError&) const = default;

    static PluginError pathNotFound(QString source, QString plugin, QString path, PluginComponent component);
    static PluginError hookLoadFailed(QString source, QString plugin, QString reason);
    static PluginError componentLoadFailed(QString source, QString plugin, PluginComponent component, QString path, QString reason);
    static PluginError generic(QString source, QString plugin, QString error);
    static PluginError dependencyUnsatisfied(QString source, QString plugin, QString dependency, QString reason);
};
using PluginErrors = QList<PluginError>;

QString pluginErrorMessage(const PluginError& error);

struct LoadedPluginResult {
    LoadedPlugin plugin;
    PluginErrors errors;
};

struct PluginLoadResult {
    QList<LoadedPlugin> enabled;
    QList<LoadedPlugin> disabled;
    // Enabled plugins that would start what the user did not agree to, kept among the disabled.
    QStringList awaitingConsent;
    // Enabled plugins with a bundle not hashed yet (a load on the loop reads none), kept among the
    // disabled until the read-ahead has them.
    QStringList awaitingBundleHashes;
    // Enabled plugins that run commands from a folder too large to check, kept among the disabled.
    QStringList filesPastLimits;
    // Enabled plugins refused because an enabled plugin of another marketplace, installed
    // earlier, goes by the same name (their commands, skills, agents and language servers would
    // share names): the refused id and the one that holds the name. Kept among the disabled.
    QList<std::pair<QString, QString>> nameTaken;
};

// What the user is told of a plugin refused for a name another marketplace's plugin holds.
QString pluginNameTakenMessage(const QString& pluginId, const QString& holder);

} // namespace tallisk
